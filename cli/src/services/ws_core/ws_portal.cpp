/*
 * Sends workspace requests to the portal and turns the answers into typed workspaces, lists or
 * worded errors. Everything goes out through the two call_portal forms or call_portal_unread,
 * which first set how unreadable answers are worded on the client. Reads are then parsed by
 * read_portal_answer, while a change can also be judged by whether its answer says an expected
 * thing. Listings pass through one filter for ids before anyone sees them. The waiting loop at the
 * end polls a single workspace on top of request_workspace.
 */
#include "cli/src/services/ws_core/ws_portal.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/portal/portal_change.hpp"

namespace tavrel {

// Only the id is handed over as a named value; rest is joined to the pattern itself, so callers
// must pass path text there and not a raw value.
std::expected<std::string, CommandError> workspace_path(std::string_view id, std::string_view rest) {
  return request_path("/api/workspaces/{}" + std::string(rest), {{id, "workspace id"}});
}

// The one wording for an answer that cannot be used. The answer travels along as the error's data;
// callers with no body to show pass nullptr.
CommandError unread_portal_answer_error(std::string_view call, std::string_view why, const nlohmann::json& answer) {
  return with_error_data(
      with_next_hint(new_command_error(exit_code::kUnavailable, "the portal's answer to " + std::string(call) +
                                                                    " is not what this tavrel reads: " + std::string(why)),
                     "tavrel update"),
      answer);
}

namespace {

// A success that is not JSON is worded as every answer this family cannot read.
void word_unreadable_answers(PortalClient& client) {
  // The wording is stored on the client and stays there after the call, so the lambda captures
  // nothing that could go out of scope.
  client.unreadable_wording = [](std::string_view call, std::string_view why, std::string_view) {
    return unread_portal_answer_error(call, why, nullptr);
  };
}

// refine_workspace_error goes along inside the change, which is why the change form of call_portal
// does not apply it itself as the read form does. Any method other than kDelete is sent as a POST.
PortalChange portal_change(const WorkspaceChange& change) {
  return PortalChange{change.method == WorkspaceChange::Method::kDelete ? ChangeMethod::kDelete : ChangeMethod::kPost,
                      change.path, change.body, refine_workspace_error};
}

bool is_said_at(const nlohmann::json& body, const WorkspaceSaid& said) {
  // Each step of the pointer names an object's member; anything else on the way says nothing.
  const nlohmann::json* at = &body;
  std::string_view rest = said.pointer;
  while (!rest.empty()) {
    // Drops the leading slash without looking at it, so a non-empty pointer must begin with one.
    // For "/workspace/id" the first round looks up "workspace" and leaves "/id", the second looks
    // up "id" and leaves nothing.
    rest.remove_prefix(1);
    // At the last step find gives npos, and min turns that into the length of what remains, so
    // remove_prefix below stays within the view.
    const std::size_t end = std::min(rest.find('/'), rest.size());
    at = records::member_at(*at, rest.substr(0, end));
    if (!at) return false;
    rest.remove_prefix(end);
  }
  return is_said(*at, said.kind);
}

WorkspaceAnswer workspace_answer(PortalAnswer answer, Workspace workspace) {
  return WorkspaceAnswer{answer.status, std::move(answer.body), std::move(workspace)};
}

}  // namespace

std::expected<PortalAnswer, CommandError> call_portal(PortalClient& client, std::string_view path) {
  word_unreadable_answers(client);
  auto answer = send_portal_read_answer(client, PortalRead::get(path));
  if (!answer) return fail(refine_workspace_error(std::move(answer.error())));
  return answer;
}

// A 2xx status alone does not count as done here. The answer is judged in order: no body is an
// error, an empty pointer accepts any other body, then the expected value is looked for, and only
// when it is absent does the body's own error text get its turn.
std::expected<PortalAnswer, CommandError> call_portal(PortalClient& client, const WorkspaceChange& change,
                                                      const WorkspaceSaid& said) {
  word_unreadable_answers(client);
  return send_portal_change_answered_by(
      client, portal_change(change), [&](PortalAnswer answer) -> std::expected<PortalAnswer, CommandError> {
        const nlohmann::json& body = answer.body;
        // Comes before the pointer test, so even a change that expects nothing in particular needs
        // a body.
        if (body.is_null()) return fail(unread_portal_answer_error(change.path, "no answer", nullptr));
        if (said.pointer.empty() || is_said_at(body, said)) return answer;
        // The portal's own refusal in a 2xx answer: its words, never a change done.
        const nlohmann::json* error = body.is_object() ? records::member_at(body, "error") : nullptr;
        // An empty error text says nothing to the person, so it falls through to the message that
        // names the missing pointer and kind.
        if (error && error->is_string() && !error->get<std::string>().empty())
          return fail(with_error_data(new_command_error(exit_code::kUnexpected, error->get<std::string>()), body));
        return fail(unread_portal_answer_error(change.path,
                                               fmt::format("no {} {}", said.pointer, said_kind_word(said.kind)), body));
      });
}

// The caller learns only success or failure; no body comes back, so there is no expected value to
// pass.
std::expected<void, CommandError> call_portal_unread(PortalClient& client, const WorkspaceChange& change) {
  word_unreadable_answers(client);
  return send_portal_change_unread(client, portal_change(change));
}

namespace {

// These paths also serve as the name of the call in error messages.
constexpr std::string_view kOwnListing = "/api/workspaces";
constexpr std::string_view kWholeListing = "/api/workspaces?all=true";

// The id of one listed element: the member "id" of an object, the first value of an element
// given as the list of its values; none when it gives none.
const nlohmann::json* listed_id(const nlohmann::json& element) {
  // Both {"id": "ws-a"} and ["ws-a", "running"] give "ws-a". The pointer leads into the element,
  // so it is valid only as long as the element stays in place.
  if (element.is_object()) return records::member_at(element, "id");
  if (element.is_array() && !element.empty()) return &element.front();
  return nullptr;
}

// The listing's one judgement of its ids: each element whose id is no workspace id is left out,
// a warning naming it.
void leave_out_unformed_ids(nlohmann::json& listing, Output& out) {
  // A body of another shape is left as it is; the functions that read it afterwards report that.
  if (!listing.is_object()) return;
  const auto workspaces = listing.find("workspaces");
  if (workspaces == listing.end() || !workspaces->is_array()) return;
  // Erases in place, so the body itself is changed. Returning true drops the element; one with no
  // id at all is kept, since there is nothing to name in a warning.
  std::erase_if(workspaces->get_ref<nlohmann::json::array_t&>(), [&](const nlohmann::json& element) {
    const nlohmann::json* id = listed_id(element);
    if (!id || (id->is_string() && is_workspace_id(id->get_ref<const std::string&>()))) return false;
    // An id that is not a string, such as a number, is dumped to text so that the warning can
    // still show it.
    const std::string text = id->is_string() ? id->get<std::string>() : dump_record(*id);
    out.emit_warning("the portal lists a workspace whose id " + tavrel::quoted(text) +
                     " is not a workspace id: left out");
    return true;
  });
}

// GET of the listing, its ids judged.
std::expected<PortalAnswer, CommandError> read_listing(PortalClient& client, Output& out, std::string_view path) {
  auto answer = TAVREL_TRY(call_portal(client, path));
  // An unreadable answer keeps its body untouched, so the error made from it later carries what
  // was received.
  if (!answer.unreadable) leave_out_unformed_ids(answer.body, out);
  return answer;
}

}  // namespace

std::expected<WorkspaceListAnswer, CommandError> request_workspace_list(PortalClient& client, Output& out, bool all) {
  const std::string_view path = all ? kWholeListing : kOwnListing;
  // The filter runs on the JSON before it is parsed, so the returned body and the typed list leave
  // out the same elements.
  auto answer = TAVREL_TRY(read_listing(client, out, path));
  auto list = TAVREL_TRY(read_portal_answer(answer, path, read_workspace_list));
  return WorkspaceListAnswer{std::move(answer.body), std::move(list)};
}

// Returns the listing as JSON, without parsing each workspace. It does not go through
// read_portal_answer, so it has to check for an unreadable answer and for the list itself.
std::expected<nlohmann::json, CommandError> request_workspace_listing(PortalClient& client, Output& out) {
  auto answer = TAVREL_TRY(read_listing(client, out, kOwnListing));
  if (answer.unreadable) return fail(unread_portal_answer_error(kOwnListing, *answer.unreadable, answer.body));
  // The order matters: operator[] on a non-const object would insert a null for a missing key, and
  // on most other JSON types it would throw.
  if (!answer.body.is_object() || !answer.body.contains("workspaces") || !answer.body["workspaces"].is_array())
    return fail(unread_portal_answer_error(kOwnListing, "no \"workspaces\" list", answer.body));
  return std::move(answer.body);
}

std::expected<WorkspaceAnswer, CommandError> request_workspace(PortalClient& client, std::string_view path) {
  auto answer = TAVREL_TRY(call_portal(client, path));
  auto workspace = TAVREL_TRY(read_portal_answer(answer, path, read_workspace));
  return workspace_answer(std::move(answer), std::move(workspace));
}

std::expected<WorkspaceAnswer, CommandError> request_workspace(PortalClient& client, const WorkspaceChange& change) {
  // What decides here is whether read_workspace can parse the answer, so no particular value is
  // asked for.
  auto answer = TAVREL_TRY(call_portal(client, change, WorkspaceSaid{}));
  auto workspace = TAVREL_TRY(read_portal_answer(answer, change.path, read_workspace));
  // The workspace has to be read before this, because the answer's body is moved away here.
  return workspace_answer(std::move(answer), std::move(workspace));
}

// Goes from cheap to costly: without an argument the environment decides, an argument starting
// with "ws-" is returned as given, and only another word costs a request for the list.
std::expected<std::string, CommandError> find_own_workspace(PortalClient& client, Output& out, const Env& env,
                                                            const std::optional<std::string>& argument) {
  if (!argument) return resolve_workspace_id(env, std::nullopt);
  if (argument->size() > 2 && argument->starts_with("ws-")) return *argument;
  auto listed = TAVREL_TRY(request_workspace_list(client, out));
  for (const Workspace& w : listed.list.workspaces) {
    // The first match in the portal's order wins, so if two workspaces share a name the earlier
    // one is taken. The result is the id even when the name matched.
    if (w.name == *argument || w.id == *argument) return w.id;
  }
  return fail(with_next_hint(new_command_error(exit_code::kUsage, "no workspace " + *argument + " of yours"),
                             "tavrel ws list --json"));
}

std::string workspace_state_text(const Workspace& workspace) {
  std::string state(workspace_state_word(workspace.state));
  // Progress is squeezed into one line because this text ends up in a step message; an empty
  // progress adds no brackets.
  if (workspace.progress && !workspace.progress->empty()) return state + " (" + one_line(*workspace.progress) + ")";
  return state;
}

std::string workspace_failure_text(const Workspace& workspace) {
  // An empty failure text is treated like an absent one, so the result is not blank when the
  // portal recorded nothing.
  if (workspace.failure && !workspace.failure->empty()) return *workspace.failure;
  return "no reason recorded";
}

// Judges an answer, then sleeps and asks again until the state is final or time is up. Passing
// first saves the opening request, and once stops after a single judgement without sleeping. Each
// result carries the last answer, so the caller can explain the outcome.
std::expected<WaitResult, CommandError> wait_for_workspace(PortalClient& client, std::string_view id,
                                                           std::optional<WorkspaceAnswer> first,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           bool once, WaitHost host) {
  const std::string path = TAVREL_TRY(workspace_path(id));
  WorkspaceAnswer last = first ? std::move(*first) : TAVREL_TRY(request_workspace(client, path));
  for (;;) {
    const Workspace& w = last.workspace;
    // An absent ready flag counts as ready; a running workspace that says false is waited for.
    if (w.state == WorkspaceState::kRunning && w.ready.value_or(true)) return WaitResult{WaitOutcome::kReady, std::move(last)};
    if (w.state == WorkspaceState::kError || w.state == WorkspaceState::kMissing)
      return WaitResult{WaitOutcome::kUnusable, std::move(last)};
    if (w.state == WorkspaceState::kFailed) return WaitResult{WaitOutcome::kFailed, std::move(last)};
    // Checked after the final states, so a workspace found ready past the deadline still counts as
    // ready. The sleep is not shortened to fit: with 2 seconds left and an interval of 5, the loop
    // asks once more about 3 seconds late and then gives up.
    if (once || host.clock.steady_now() >= deadline) return WaitResult{WaitOutcome::kNotReady, std::move(last)};
    host.out.emit_step(std::string(id) + ": " + workspace_state_text(w));
    host.clock.sleep_for(std::chrono::seconds(poll_interval_secs(host.env)));
    // A failed request ends the wait with that error; it is not retried. The reference w is bound
    // anew in the next round.
    last = TAVREL_TRY(request_workspace(client, path));
  }
}

}  // namespace tavrel
