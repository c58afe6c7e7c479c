#pragma once
// A person's return of a blocked issue: a human authority adding one of the loop's state labels,
// found in GitLab's label history, journaled once as "person_returned" and handed back on every
// pass while it lies inside the caller's window.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// The greatest "ts" of the "blocked" events in `journal`; 0 without one.
std::uint64_t last_blocked_ts(const std::vector<nlohmann::json>& journal, std::string_view project, std::uint64_t iid);

/// True for an "add" of `agent::ready`, `agent::working` or `agent::review` by a human authority
/// who is not the bot.
bool is_human_state_label_add(const nlohmann::json& event, std::string_view label,
                              std::optional<std::uint64_t> bot_user_id, const std::set<std::uint64_t>& human_ids);

/// What `record_label_history` reads and where it writes.
struct LabelHistoryRequest {
  std::string_view project;
  std::uint64_t iid = 0;
  std::uint64_t floor = 0;  ///< events at or before it are ignored (as are those before the last block)
  std::uint64_t now = 0;    ///< events at or after it are ignored
  bool write = false;       ///< whether new returns are journaled
};

/// The person's returns in the whole label history (fetch_notes_paged: a history past
/// its limit fails), each journaled once when `write` is set, each handed back with "ts" = now.
/// Fails with exit 7 "dispatcher identity is unknown" without the bot's id, before any read.
std::expected<std::vector<nlohmann::json>, CommandError> record_label_history(
    JournalContext& ctx, const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
    const std::vector<nlohmann::json>& journal, const LabelHistoryRequest& request);

}  // namespace tavrel
