#pragma once
// One reviewer put to work on a merge request's head: the pass's host capacity read once, the
// vendor rule, the reviewer's own identity and glab folder, its detached worktree moved to the
// head, and either a new herdr tab with the full brief or the running reviewer prompted again.
// It acts and returns the `review_start` object; the caller appends it to the journal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/admit/admit.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_slots.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

class AgentClone;  // cli/src/base/git/agent_clone.hpp

/// What the round starts of one pass share. `capacity` is filled by the first start of the pass
/// and used as it is by every later one, refusal included.
struct ReviewRoundPass {
  std::optional<CapacityVerdict> capacity;
  /// The portal's capacity reading (`check_capacity` in a real pass); asked at most once.
  std::function<CapacityVerdict()> read_capacity;
  /// The reviewers' identities by vendor name; none when the pass has no bot credentials.
  const std::vector<std::pair<std::string, BotIdentity>>* reviewer_credentials = nullptr;
  AgentAdmission* memory_gate = nullptr;
  std::string gitlab_host;
  std::string gitlab_url;  ///< its scheme goes into the reviewer's glab configuration
  std::uint32_t max_rounds = 3;
  bool local_delivery = false;
  std::uint8_t reviewer_policy = kPolicyOtherVendor;
};

/// One round start's arguments.
struct ReviewRoundRequest {
  std::string project;
  const IssueRecord& issue;
  std::string owner;
  std::string author_kind;
  ReviewerSlot slot;
  std::vector<std::string> available;
  std::uint64_t mr_iid = 0;
  std::string mr_url;
  std::string sha;
  /// The slot's latest recorded start (kind, model, agent name, tab), as the journal replays it.
  std::optional<ReviewSlot> last_start;
  std::uint32_t round = 1;
};

/// HOME, else USERPROFILE, each when set and not empty; else "HOME is not set".
std::expected<std::filesystem::path, std::string> require_home_dir(const Env& env);
/// `<home>/src/<repository>.worktrees/<iid>-<label>`.
std::filesystem::path reviewer_worktree_path(const std::filesystem::path& home, std::string_view repo,
                                             std::uint64_t iid, std::string_view label);
/// The reviewer's clone `worktree` of the shared clone `clone` at `sha` (made a clone of its own
/// where missing, else moved there), as the listing of the shared clone's checkouts then holds it;
/// a `sha` that is no full commit id is refused before git runs.
std::expected<AgentClone, std::string> put_reviewer_worktree_at_head(CommandRunner& runner,
                                                                     const std::filesystem::path& home,
                                                                     const std::filesystem::path& clone,
                                                                     const std::filesystem::path& worktree,
                                                                     std::string_view repo, const std::string& sha);
/// An existing tab of a codex seat with a model alias is reused only when the slot's latest start
/// names codex, the seat's model, this agent and this very tab.
bool codex_tab_is_bound(const ReviewerSlot& slot, const std::optional<ReviewSlot>& last_start,
                        std::string_view agent_label, const std::optional<std::string>& tab);
/// The vendor rule of a start: the reviewer kind has a vendor, and the author's is another one (or
/// the same one under `same-vendor-other-model`).
bool reviewer_vendor_allowed(std::string_view author_kind, std::string_view kind, std::uint8_t policy);

/// Starts or re-prompts the slot's reviewer; the journal object, or the error the caller reports
/// after "the reviewer could not be started: ".
std::expected<nlohmann::json, std::string> start_review_round(CommandRunner& runner, Clock& clock, const Env& env,
                                                              ReviewRoundPass& pass, const ReviewRoundRequest& request);

}  // namespace tavrel
