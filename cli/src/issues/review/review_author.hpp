#pragma once
// The model an author agent of kind claude runs, chosen once per claim and made visible: read
// back from the bot's first unedited "Dispatcher: author model" note after its claim note, else
// chosen from the author's session, the claim or the launch default, and then recorded as a note,
// a `model::` label and a journal event (nothing written in a dry run).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

/// What an issue's claim recorded about its author agent.
struct AuthorClaim {
  std::optional<std::string> kind, agent_name, pane_id, session_id, model, model_arg;
  std::optional<std::string> gateway_route, gateway_session;  ///< present together
  std::optional<ReasoningEffort> effort;
  std::optional<std::string> branch;  ///< the branch the author was started on
};

/// 1 to 128 letters, digits, ".", "_" or "-", with at most one inner "/".
bool is_gateway_model_name(std::string_view text);
/// The bot's unedited, non-system claim note with the smallest id: its body and id.
std::optional<std::pair<std::string, std::uint64_t>> read_claim_note(const std::vector<nlohmann::json>& notes,
                                                                     std::optional<std::uint64_t> bot_user_id);
/// The first word after "model " of the claim note's part that begins with it, when it is a
/// safe or gateway model name.
std::optional<std::string> read_claim_model(std::string_view claim_body);
/// The note id and model of a "Dispatcher: author model <model> …" note.
std::optional<std::pair<std::uint64_t, std::string>> parse_author_model_note(const nlohmann::json& note);
/// The author model recorded on the issue: the claim note's model, else the first unedited
/// author-model note of the bot after the claim note.
std::optional<std::string> read_review_notes(const std::vector<nlohmann::json>& notes,
                                             std::optional<std::uint64_t> bot_user_id);
/// The `author_model` journal event.
nlohmann::json author_model_event(std::string_view project, std::uint64_t iid, std::string_view model,
                                  std::string_view source);

/// What choosing the author model reads and writes.
struct AuthorModelRun {
  JournalContext* journal = nullptr;  ///< where the event is appended when acting
  const Env& env;
  const GitLabApi& api;
  std::string project;
  std::uint64_t iid = 0;
  std::vector<std::string> labels;
  const std::vector<nlohmann::json>& notes;
  std::optional<std::uint64_t> bot_user_id;
  AuthorClaim claim;
  bool acting = false;
  /// The model the author's session transcript shows, when it can be read.
  std::function<std::optional<std::string>(std::string_view session_id)> session_model;
};
/// Decides and records the claude author's model once per claim; none for another kind or
/// when the recorded model is the claim's. Fails only when GitLab refuses the note or the label.
std::expected<std::optional<nlohmann::json>, CommandError> resolve_author_model(const AuthorModelRun& run);

/// Why a gone author could not be started again, and whether `work` had run.
struct AuthorStartFailure {
  std::string message;
  bool in_work = false;
};

/// Who got the author's text: the kind, the agent name, and whether a new agent was started.
struct AuthorRestart {
  std::string kind;
  std::string agent_name;
  bool restarted = false;
  bool operator==(const AuthorRestart&) const = default;
};

/// What handing a text to the author reads.
struct AuthorRestartRun {
  CommandRunner& runner;
  const Env& env;
  std::string project;
  std::uint64_t iid = 0;
  std::string title;
  std::optional<std::string> branch;
  AuthorClaim claim;
  bool has_bot_credentials = false;
  std::string text;
  /// Starts a gone author again through `work` on the branch, with the kind, the claim's model
  /// and gateway session, and the text as its review round; `work`'s answer, or why it failed.
  std::function<std::expected<nlohmann::json, AuthorStartFailure>(
      std::string_view kind, std::string_view branch, const ModelRoute& route,
      const std::optional<GatewaySession>& gateway)>
      start;
  JournalContext* journal = nullptr;  ///< where a new start is journaled
  /// How long one herdr call may take instead of the session's limit (none: the session's).
  std::optional<std::chrono::nanoseconds> herdr_limit;
};

/// True for the claim's gateway pair when the route is a gateway model name and the session 8 to
/// 64 letters, digits or "-".
bool check_gateway_session(std::string_view route, std::string_view session);

/// Whether the author's agent runs under its name: refused when herdr's inventory cannot be read,
/// when the agent there is of another kind, or (when the claim names a pane) not in that pane.
std::expected<bool, std::string> find_reusable_author_agent(CommandRunner& runner, const HerdrContext& herdr,
                                                            std::string_view agent, std::string_view kind,
                                                            const std::optional<std::string>& pane_id);

/// Types the text into the author's running agent (same kind and, when the claim names one, the
/// same pane, else refused); starts a new author only with the run's bot credentials.
std::expected<AuthorRestart, std::string> restart_author_agent(const AuthorRestartRun& run);

}  // namespace tavrel
