#pragma once
// The layer between the workspace commands and the portal's /api/workspaces calls: one request
// with the portal's own explanation of a refusal, the reading of answers into records, the
// workspace a command is about, and waiting for a workspace to become usable. Callable without
// the command line: `connect` and `doctor` use the same functions.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/services/ws_core/ws_records.hpp"

namespace tavrel {

/// "/api/workspaces/<id><rest>" with the id as one percent-encoded segment; an empty, "." or
/// ".." id is refused (exit 2) before anything is sent.
std::expected<std::string, CommandError> workspace_path(std::string_view id, std::string_view rest = {});

/// A workspace request that changes something, by its type never a read: so every change of the
/// family goes through the change forms of `call_portal` below, which read its answer.
struct WorkspaceChange {
  enum class Method { kPost, kDelete };
  Method method = Method::kPost;
  std::string path;
  std::optional<nlohmann::json> body = std::nullopt;

  static WorkspaceChange post(std::string path, std::optional<nlohmann::json> body = std::nullopt) {
    return WorkspaceChange{Method::kPost, std::move(path), std::move(body)};
  }
  static WorkspaceChange remove(std::string path) { return WorkspaceChange{Method::kDelete, std::move(path)}; }
};

/// One workspace read (GET `path`) with the person's client: the 2xx answer's status and body, or
/// the refusal refined by `refine_workspace_error` (a transport failure passes unchanged).
std::expected<PortalAnswer, CommandError> call_portal(PortalClient& client, std::string_view path);

/// How a change's answer says the change happened: the member at `pointer` (a JSON pointer such
/// as "/ssh/written_at") of its kind, or, with no pointer, the record the command's reader makes
/// of the answer (`read_portal_answer` after the call), which refuses any other shape.
struct WorkspaceSaid {
  std::string_view pointer = {};
  SaidKind kind = SaidKind::kText;
};

/// One change whose answer the command reads, as `call_portal` of a read: a 2xx answer that
/// does not say the change happened (`said`) fails as an answer this tavrel cannot read ("the
/// portal's answer to <path> is not what this tavrel reads: no <pointer> <kind>", exit 7), or
/// with the portal's words when it is its error object.
std::expected<PortalAnswer, CommandError> call_portal(PortalClient& client, const WorkspaceChange& change,
                                                      const WorkspaceSaid& said);

/// One change whose answer is not read: any 2xx answer is the change done but the portal's error
/// object, which fails in its words.
std::expected<void, CommandError> call_portal_unread(PortalClient& client, const WorkspaceChange& change);

/// "the portal's answer to <call> is not what this tavrel reads: <why>", exit 7, next "tavrel
/// update", the answer as data.
CommandError unread_portal_answer_error(std::string_view call, std::string_view why, const nlohmann::json& answer);

/// Reads `answer` with `read`; a mismatch fails with `unread_portal_answer_error` and the
/// decode text.
template <class Fn>
auto read_portal_answer(const nlohmann::json& answer, std::string_view call, Fn&& read)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  auto record = records::read_record(answer, std::forward<Fn>(read));
  if (!record) return fail(unread_portal_answer_error(call, record.error().message, answer));
  return std::move(*record);
}

/// As above for a whole answer: a body that was no JSON at all names its parse error.
template <class Fn>
auto read_portal_answer(const PortalAnswer& answer, std::string_view call, Fn&& read)
    -> std::expected<typename std::invoke_result_t<Fn&, const records::Node&>::value_type, CommandError> {
  if (answer.unreadable) return fail(unread_portal_answer_error(call, *answer.unreadable, answer.body));
  return read_portal_answer(answer.body, call, std::forward<Fn>(read));
}

/// An answer with the workspace it was read as.
struct WorkspaceAnswer {
  std::uint16_t status = 0;
  nlohmann::json value;
  Workspace workspace;
};

/// An answer with the workspace list it was read as.
struct WorkspaceListAnswer {
  nlohmann::json value;
  WorkspaceList list;
};

/// The person's workspace listing, GET /api/workspaces (with `all`, ?all=true: every workspace
/// the person may see), is read only through the two calls below, which judge each element's id
/// once, as the listing is read: an element whose `id` is there but is no workspace id
/// (`is_workspace_id`) is left out of the answer they give, with the warning "the portal lists a
/// workspace whose id <the id, quoted> is not a workspace id: left out". Every id the listing
/// hands on can then go into a path, a line or a command as it stands.

/// The listing read as a `WorkspaceList`; the answer is the portal's less the elements left out.
std::expected<WorkspaceListAnswer, CommandError> request_workspace_list(PortalClient& client, Output& out,
                                                                        bool all = false);

/// The listing as plain JSON, as received less the elements left out: an object whose
/// "workspaces" is an array, its other elements unread (a reader skips the one it cannot use);
/// any other answer fails as an answer this tavrel does not read.
std::expected<nlohmann::json, CommandError> request_workspace_listing(PortalClient& client, Output& out);

/// GET `path`, read as a `Workspace`.
std::expected<WorkspaceAnswer, CommandError> request_workspace(PortalClient& client, std::string_view path);
/// The change, its answer read as a `Workspace`.
std::expected<WorkspaceAnswer, CommandError> request_workspace(PortalClient& client, const WorkspaceChange& change);

/// A workspace argument as an id: none → `resolve_workspace_id` (the workspace this program runs
/// in); "ws-…" (more than two characters) as it is; else the first of the person's listed
/// workspaces (`request_workspace_list`, its warnings on `out`) whose name or id equals it, or
/// "no workspace <arg> of yours" (exit 2, next "tavrel ws list --json").
std::expected<std::string, CommandError> find_own_workspace(PortalClient& client, Output& out, const Env& env,
                                                            const std::optional<std::string>& argument);

/// The workspace's state word, with " (<progress>)" when the portal gives a progress text (on
/// one line).
std::string workspace_state_text(const Workspace& workspace);
/// The workspace's failure text, or "no reason recorded".
std::string workspace_failure_text(const Workspace& workspace);

/// How a wait for a workspace ended.
enum class WaitOutcome { kReady, kFailed, kUnusable, kNotReady };

/// The end of a wait with the last answer observed.
struct WaitResult {
  WaitOutcome outcome = WaitOutcome::kNotReady;
  WorkspaceAnswer last;
};

/// What a wait needs of the run.
struct WaitHost {
  Output& out;
  const Env& env;
  Clock& clock;
};

/// Reads workspace `id` until it is ready, can no longer become ready, or `deadline` (on the
/// clock's steady time) has passed; `first` is taken as the first observation when given;
/// `once` checks a single time. Writes the step "<id>: <state text>" before each pause of
/// TAVREL_POLL_SECONDS (default 5). A failed poll ends the wait with its failure.
std::expected<WaitResult, CommandError> wait_for_workspace(PortalClient& client, std::string_view id,
                                                           std::optional<WorkspaceAnswer> first,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           bool once, WaitHost host);

}  // namespace tavrel
