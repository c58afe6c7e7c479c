#pragma once
// The main-red pause: while the newest push pipeline of `main` fails in jobs that may not fail,
// the loop holds claims in the owner areas of those jobs and keeps one P0 issue about it in
// shape; once main is green the issue gets a note and is closed. A dry run computes the same
// pause and writes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

struct MainRedFailure {
  std::uint64_t pipeline_id = 0;
  std::string sha;
  std::vector<std::string> blocking_jobs;
  std::optional<std::pair<std::uint64_t, std::string>> merge_request;  ///< iid and web address
};

/// Why claims are held and in which owner areas; an empty reason is no pause.
struct OwnerAreaPause {
  std::string reason;
  std::set<std::string> areas;
  /// The open main-red issue's GitLab id, when there is one.
  std::optional<std::uint64_t> incident_id;
  bool operator==(const OwnerAreaPause&) const = default;
};

/// The owner areas a failing job belongs to.
std::vector<std::string> owner_areas_of_job(std::string_view job);
std::string render_main_red_reason(const MainRedFailure& failure);
std::string render_main_red_body(const MainRedFailure& failure);

/// The labels that bring the main-red issue back in shape (to add, to remove), or none when it is
/// already so. A busy issue (restart-capped, or being worked) keeps its agent label.
struct LabelUpdate {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  bool operator==(const LabelUpdate&) const = default;
};
std::optional<LabelUpdate> p0_label_update(const IssueRecord& issue, const std::vector<std::string>& wanted,
                                           std::string_view body, bool busy_capped);

/// Reads main's state, then files, updates or closes the main-red issue (only with `apply`),
/// and gives the pause. Without a bot user id no issue is ever recognised as the main-red one.
std::expected<OwnerAreaPause, CommandError> pause_on_red_main(Output& out, std::optional<std::uint64_t> bot_user_id,
                                                              const GitLabApi& api,
                                                              const std::vector<nlohmann::json>& journal,
                                                              std::string_view project, bool apply, std::uint64_t now);

}  // namespace tavrel
