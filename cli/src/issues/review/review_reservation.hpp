#pragma once
// The two prompts to a reviewer that must reach it at most once, across crashes and machines: a
// reminder with its receipt note and a continuation with its reservation note. The bot's one
// marker note on the issue is the shared record and a durably written journal event the local
// one; both are reconciled before anything is posted, and a marker either holds is never
// prompted again.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// Whether some journal event's `marker` is this text; "the dispatch journal is missing,
/// unreadable, or malformed" when the journal does not read whole.
std::expected<bool, std::string> journal_has_marker(const Env& env, std::string_view marker);

/// One reviewer prompt guarded by a marker note: the carried event names its `marker`.
struct ReservedPrompt {
  JournalContext& journal;
  const GitLabApi& gitlab;
  std::uint64_t iid = 0;
  std::optional<std::uint64_t> bot_user_id;
  std::string agent_name;
  std::string prompt;
  nlohmann::json event;
};

/// The reminder: its receipt note "Dispatcher: <reason> <marker>." posted and confirmed, then the
/// prompt, then the event (or "review_receipt_rejected" when the prompt failed). The error is the
/// message of the step that stopped it.
std::expected<void, std::string> send_reminder_with_receipt(const ReservedPrompt& run, std::string_view reason);

/// Why the merge request no longer takes a continuation, asked before the note, after it and
/// right before the prompt (`check_merge_request_held` in a pass).
using HeldCheck = std::function<std::optional<std::string>()>;

/// The continuation: its reservation note "Dispatcher: <note>." posted and confirmed, the event
/// with the note's id written durably, the prompt, then "review_resume_prompted".
std::expected<void, std::string> send_reserved_continuation(const ReservedPrompt& run, std::string_view note,
                                                            const HeldCheck& held);

}  // namespace tavrel
