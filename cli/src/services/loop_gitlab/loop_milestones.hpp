#pragma once
// The loop's milestones: GitLab's active milestones earliest due first, the current one, and a
// milestone named by its title or by a short prefix such as M01. Every command that picks a
// milestone goes through these, so that all of them agree.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// A milestone's id and title.
struct MilestoneRef {
  std::uint64_t id = 0;
  std::string title;
  bool operator==(const MilestoneRef&) const = default;
};

/// The titles of `milestones` (GitLab's list), earliest due first; undated ones last, then by
/// id and title. Elements without a text title are left out.
std::vector<std::string> order_milestones(const nlohmann::json& milestones);

/// One page (100) of the project's active milestones, ordered as above.
std::expected<std::vector<std::string>, CommandError> list_active_milestones(const GitLabApi& api);
/// The earliest due active milestone; none when there is no active one.
std::expected<std::optional<std::string>, CommandError> default_loop_milestone(const GitLabApi& api);
/// `given` unchanged when there is one, else the default; "no active milestone: name one"
/// (exit 2) when neither exists.
std::expected<std::string, CommandError> resolve_loop_milestone(const GitLabApi& api,
                                                                const std::optional<std::string>& given);

/// The first element of `milestones` whose text "title" is exactly `title`.
std::optional<nlohmann::json> find_by_title(const nlohmann::json& milestones, std::string_view title);
/// The milestone when its title begins with `prefix` and the prefix ends at a character that is
/// no ASCII letter or digit (or at the title's end), and its id is a non-negative integer.
std::optional<MilestoneRef> find_milestone_by_prefix(const nlohmann::json& milestone, std::string_view prefix);
/// The one milestone of `milestones` that `prefix` names; none or several refuse (exit 2).
std::expected<MilestoneRef, CommandError> resolve_milestone_by_prefix(const nlohmann::json& milestones,
                                                                      std::string_view prefix);

}  // namespace tavrel
