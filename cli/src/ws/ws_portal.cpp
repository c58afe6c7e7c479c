/*
 * Works out which workspace a command means, sends its requests to the portal and polls until a
 * workspace settles. The id comes from the argument, the environment or the machine's host name,
 * and a plain name is looked up in the portal's list. Requests go through `call_portal`, which
 * rewrites failures with the portal's own words, and the typed readers build on it, keeping the
 * raw JSON beside the parsed value. `wait_for_workspace` repeats such a read against a deadline
 * that `deadline_after` computes.
 */
#include "cli/src/ws/ws_portal.hpp"

#include <limits>

#include "cli/src/store/read_file.hpp"
#include "devkit/src/kit/quoted.hpp"
#include "cli/src/text/percent.hpp"
#include "cli/src/text/time.hpp"
#include "cli/src/text/utf8.hpp"

namespace tavrel {

namespace {

std::expected<std::string, CommandError> checked_id(std::string candidate) {
  if (!is_workspace_id(candidate)) {
    return fail(exit_code::kUsage, kit::quoted(candidate) + " is not a workspace id");
  }
  return candidate;
}

CommandError which_workspace() {
  return with_next_hint(new_command_error(exit_code::kUsage,
                                          "which workspace? not inside one: give --workspace ws-<user>-<name>"),
                        "--workspace ws-<user>-<name> (/workspaces lists them)");
}

// A missing key and a value of another type look the same to the caller, so an oddly shaped error
// body leaves the failure's own text in place.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Accepts 1 to 80 characters of lower-case ASCII letters, digits and hyphens, so a slash or a
// space cannot get through. The "ws-" prefix is not required: "main" passes, "ws-User" fails on
// its capital.
bool is_workspace_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The first source that is present decides: the argument, then TAVREL_WORKSPACE, then the host
// name. A bad value in an earlier source is an error and does not fall through to the next.
std::expected<std::string, CommandError> resolve_workspace_id(const Env& env, const std::optional<std::string>& given,
                                                              const std::filesystem::path& hostname_file) {
  if (given) return checked_id(*given);
  if (auto named = env.get_nonempty("TAVREL_WORKSPACE")) return checked_id(std::string(*named));
  std::optional<std::string> host;
  // A non-empty HOSTNAME settles the host, so the file is not read even when that name is no
  // workspace.
  if (auto name = env.get_nonempty("HOSTNAME")) {
    host = std::string(*name);
  } else if (auto text = read_file_text(hostname_file, 4096)) {
    // Drops the newline that usually ends such a file, which `is_workspace_id` would refuse.
    std::string trimmed(trim_unicode_space(*text));
    if (!trimmed.empty()) host = std::move(trimmed);
  }
  // Only a machine that the portal named as a workspace stands for one; a laptop's name does not.
  if (!host || host->size() < 3 || !host->starts_with("ws-")) return fail(which_workspace());
  return checked_id(std::move(*host));
}

// Puts the portal's explanation in place of the general one. A body with error "busy", reason
// "booting" and code "not_ready" gives the message "busy (reason: booting)" and the pending exit
// code. The reason is used only beside an error text, and unlisted codes leave the exit code
// alone.
CommandError refine_workspace_error(CommandError failure) {
  if (!failure.data || !failure.data->is_object()) return failure;
  const nlohmann::json& body = *failure.data;
  if (auto error = string_member(body, "error")) {
    auto reason = string_member(body, "reason");
    failure.message = reason ? *error + " (reason: " + *reason + ")" : *error;
  }
  if (auto next = string_member(body, "next")) failure.next = *next;
  if (auto code = string_member(body, "code")) {
    if (*code == "not_ready") failure.code = exit_code::kPending;
    if (*code == "not_implemented" || *code == "not_configured") failure.code = exit_code::kUnavailable;
  }
  return failure;
}

std::expected<std::string, CommandError> id_segment(std::string_view id, std::string_view what) {
  return portal_path_segment(id, what);
}

// The list and workspace requests in this file pass through here, so their failures are refined in
// one place.
std::expected<PortalAnswer, CommandError> call_portal(PortalClient& client, std::string_view method,
                                                      std::string_view path,
                                                      const std::optional<nlohmann::json>& body) {
  auto answer = send_portal_request_answer(client, method, path, body);
  if (!answer) return fail(refine_workspace_error(std::move(answer.error())));
  return answer;
}

std::expected<PortalAnswer, CommandError> list_workspaces(PortalClient& client) {
  return call_portal(client, "GET", "/api/workspaces");
}

// The body is parsed before it is moved into the answer, which holds both forms; swapping the two
// steps would parse a moved-from value.
std::expected<WorkspaceListAnswer, CommandError> request_workspace_list(PortalClient& client, std::string_view path) {
  auto answer = TAVREL_TRY(call_portal(client, "GET", path));
  auto list = TAVREL_TRY(read_portal_answer(answer.body, path, read_workspace_list));
  return WorkspaceListAnswer{std::move(answer.body), std::move(list)};
}

std::expected<WorkspaceAnswer, CommandError> request_workspace(PortalClient& client, std::string_view method,
                                                               std::string_view path,
                                                               const std::optional<nlohmann::json>& body) {
  auto answer = TAVREL_TRY(call_portal(client, method, path, body));
  auto workspace = TAVREL_TRY(read_portal_answer(answer.body, path, read_workspace));
  return WorkspaceAnswer{answer.status, std::move(answer.body), std::move(workspace)};
}

// Without an argument the surroundings decide. An argument starting with "ws-" is taken as an id
// with no request, so a workspace whose name starts that way is not found by name. Anything else
// costs one list request, and the first entry whose name or id matches wins.
std::expected<std::string, CommandError> find_own_workspace(PortalClient& client, const Env& env,
                                                            const std::optional<std::string>& argument) {
  if (!argument) return resolve_workspace_id(env, std::nullopt);
  if (argument->size() > 2 && argument->starts_with("ws-")) return *argument;
  auto listed = TAVREL_TRY(request_workspace_list(client, "/api/workspaces"));
  for (const Workspace& w : listed.list.workspaces) {
    if (w.name == *argument || w.id == *argument) return w.id;
  }
  return fail(with_next_hint(new_command_error(exit_code::kUsage, "no workspace " + *argument + " of yours"),
                             "tavrel ws list --json"));
}

std::string workspace_state_text(const Workspace& workspace) {
  std::string state(workspace_state_word(workspace.state));
  if (workspace.progress && !workspace.progress->empty()) return state + " (" + *workspace.progress + ")";
  return state;
}

std::string workspace_failure_text(const Workspace& workspace) {
  if (workspace.failure && !workspace.failure->empty()) return *workspace.failure;
  return "no reason recorded";
}

// Adding a huge count to the clock would overflow, so a count that reaches the whole seconds left
// before the clock's maximum gives that maximum, in effect no deadline. With the clock at 100 s,
// 60 gives 160 s.
std::chrono::steady_clock::time_point deadline_after(Clock& clock, std::uint64_t seconds) {
  const auto now = clock.steady_now();
  using Tp = std::chrono::steady_clock::time_point;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Tp::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Tp::max();
  return now + std::chrono::seconds(seconds);
}

// Judges `first` if given, else a fresh read, and polls until the state settles. With `once` it
// returns after that first look, so `first` and `once` together send no request. A failed request
// ends the wait with its error; it is not retried.
std::expected<WaitResult, CommandError> wait_for_workspace(PortalClient& client, std::string_view id,
                                                           std::optional<WorkspaceAnswer> first,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           bool once, WaitHost host) {
  // Built before anything else, so an id that makes no valid path segment fails without a request.
  const std::string path = "/api/workspaces/" + TAVREL_TRY(id_segment(id, "the workspace id"));
  WorkspaceAnswer last = first ? std::move(*first) : TAVREL_TRY(request_workspace(client, "GET", path));
  for (;;) {
    const Workspace& w = last.workspace;
    // A portal answer without `ready` counts as ready once running; an explicit false keeps the
    // wait going.
    if (w.state == WorkspaceState::kRunning && w.ready.value_or(true)) return WaitResult{WaitOutcome::kReady, std::move(last)};
    if (w.state == WorkspaceState::kError || w.state == WorkspaceState::kMissing)
      return WaitResult{WaitOutcome::kUnusable, std::move(last)};
    if (w.state == WorkspaceState::kFailed) return WaitResult{WaitOutcome::kFailed, std::move(last)};
    // Tested after the states, so a workspace found ready past the deadline is still reported
    // ready. The sleep is not cut short: with 5 s between polls and 12 s allowed, the looks come
    // at about 0, 5, 10 and 15 s, and the last one gives up.
    if (once || host.clock.steady_now() >= deadline) return WaitResult{WaitOutcome::kNotReady, std::move(last)};
    host.out.emit_step(std::string(id) + ": " + workspace_state_text(w));
    host.clock.sleep_for(std::chrono::seconds(poll_interval_secs(host.env)));
    last = TAVREL_TRY(request_workspace(client, "GET", path));
  }
}

}  // namespace tavrel
