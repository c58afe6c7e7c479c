// The workspace operations: list, create (and wait), start, stop, remove, describe, reach and
// start an agent. Each ends with one result record or one failure.

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/ws/ws_handlers.hpp"
#include "cli/src/services/ws_core/ws_text.hpp"

namespace tavrel {

namespace {

// Gives an empty string for an empty list, which `list` uses as its test for having nothing to
// show.
std::string workspace_lines(const std::vector<Workspace>& workspaces) {
  std::string out;
  for (const auto& w : workspaces) out += workspace_row(w);
  return out;
}

Outcome list(const WsList& c, WsRun& run) {
  auto listed = TAVREL_TRY(request_workspace_list(run.client, run.ctx.out, c.all));
  std::string text = workspace_lines(listed.list.workspaces);
  if (text.empty()) text = "no workspaces listed. For local development run tavrel work targets\n";
  return run.ctx.out.emit_result(listed.value, text);
}

// Sends the request, reports it as accepted, then looks at the workspace until it settles or the
// time is up. Without `--wait` a workspace that is still booting counts as success, because the
// request itself was taken.
Outcome create(const WsCreate& c, WsRun& run) {
  // The keys are read first: a key that cannot be read sends nothing.
  auto keys = TAVREL_TRY(resolve_ssh_keys(c.ssh_keys, run.ctx.env));
  nlohmann::json body = {{"name", c.name}, {"repos", c.repos}, {"ssh_keys", keys}};
  // The field is left out when no template was given, not sent as null.
  if (c.template_name) body["template"] = *c.template_name;
  auto created = TAVREL_TRY(request_workspace(run.client, WorkspaceChange::post("/api/workspaces", body)));
  // A copy, since `created` is moved into the wait below while the id is still needed.
  const std::string id = created.workspace.id;
  // 201 means the workspace exists, 202 that the portal is still making it, so only the second
  // message carries the state. Another successful status reports no action, and the wait still
  // follows.
  if (created.status == 201) {
    run.ctx.out.emit_action(id + ": workspace created", {{"id", id}});
  } else if (created.status == 202) {
    run.ctx.out.emit_action(id + ": being created (" + workspace_state_text(created.workspace) + ")", {{"id", id}});
  }
  // Counted from after the portal's answer, so the time spent on the keys and the request does not
  // use up `--timeout`.
  const auto deadline = deadline_after(run.ctx.services.clock, c.timeout);
  auto waited = TAVREL_TRY(wait_for_workspace(run.client, id, std::move(created), deadline, !c.wait, run.wait_host()));
  const Workspace& w = waited.last.workspace;
  const nlohmann::json& last = waited.last.value;
  // Each failure below carries the last workspace answer as its data, so the caller still gets the
  // id and state of what was created.
  auto failure = [&](int code, std::string message, std::string next) {
    return fail(with_error_data(with_next_hint(new_command_error(code, std::move(message)), std::move(next)), last));
  };
  switch (waited.outcome) {
    // A failed creation is an error with or without `--wait`, unlike the next two cases, which
    // without it fall through to the normal result.
    case WaitOutcome::kFailed:
      return failure(exit_code::kRefused, "creating " + w.id + " failed: " + workspace_failure_text(w),
                     shown_command({"tavrel", "ws", "create", w.name, "--wait"}));
    case WaitOutcome::kUnusable:
      if (c.wait) {
        return failure(exit_code::kRefused, w.id + " is " + std::string(workspace_state_word(w.state)),
                       shown_command({"tavrel", "ws", "describe", w.id, "--json"}));
      }
      break;
    case WaitOutcome::kNotReady:
      if (c.wait) {
        // The deadline's hint names `describe`: the workspace goes on booting after we stop looking.
        return failure(exit_code::kPending, w.id + " is not ready yet (" + workspace_state_text(w) + ")",
                       shown_command({"tavrel", "ws", "describe", w.id, "--json"}));
      }
      break;
    case WaitOutcome::kReady:
      break;
  }
  return run.ctx.out.emit_result(last, workspace_row(w) + "ssh: " + one_line(w.access.ssh) + "\n");
}

// `action` becomes the last part of the request path, so it must be a word the portal knows;
// `OpsVisitor` passes "start" or "stop". The answer to that one request is the result, with no
// wait for the new state.
Outcome start_or_stop(const std::optional<std::string>& workspace, std::string_view action, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, workspace));
  const std::string path = TAVREL_TRY(workspace_path(id, "/" + std::string(action)));
  auto answer = TAVREL_TRY(request_workspace(run.client, WorkspaceChange::post(path)));
  return run.ctx.out.emit_result(answer.value, workspace_row(answer.workspace));
}

// The portal's reply is not used: the result record is built here from the id, and is reached only
// when the request succeeded.
Outcome remove(const WsRm& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  TAVREL_TRY_VOID(call_portal_unread(run.client, WorkspaceChange::remove(TAVREL_TRY(workspace_path(id)))));
  return run.ctx.out.emit_result({{"id", id}, {"removed", true}}, id + " removed\n");
}

Outcome describe(const WsDescribe& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  auto answer = TAVREL_TRY(request_workspace(run.client, TAVREL_TRY(workspace_path(id))));
  const Workspace& w = answer.workspace;
  return run.ctx.out.emit_result(answer.value,
                                 workspace_row(w) + "ssh:   " + one_line(w.access.ssh) + "\nherdr: " +
                                     one_line(w.access.herdr) + "\n");
}

// The checks run in order: the workspace must be running, it must have a command of the wanted
// kind, and only then is that command printed or, with `--run`, started.
Outcome ssh(const WsSsh& c, WsRun& run) {
  auto id = TAVREL_TRY(find_own_workspace(run.client, run.ctx.out, run.ctx.env, c.workspace));
  auto answer = TAVREL_TRY(request_workspace(run.client, TAVREL_TRY(workspace_path(id))));
  const Workspace& w = answer.workspace;
  // Access details of a workspace in another state are not used, even if the answer holds some;
  // the hint gives the `start` command for the same id.
  if (w.state != WorkspaceState::kRunning) {
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused, id + " is " + std::string(workspace_state_word(w.state))),
                       shown_command({"tavrel", "ws", "start", id, "--json"})),
        answer.value));
  }
  const std::string& command = c.herdr ? w.access.herdr : w.access.ssh;
  if (command.empty()) {
    return fail(with_error_data(new_command_error(exit_code::kUnavailable, "the portal gave no access command"),
                                answer.value));
  }
  // Serves both as a label in the printed data and as the program that `access_command_words`
  // holds the command to.
  const char* kind = c.herdr ? "herdr" : "ssh";
  if (!c.exec) {
    nlohmann::json data = {{"command", command}, {"host", w.access.host}, {"id", id},
                           {"kind", kind},         {"user", w.access.user}};
    // Shown as the words a run would start, each one word when pasted.
    const std::vector<std::string> words = split_white_space(command);
    // A command made only of white space is not empty above but splits into no words, so it is
    // shown as it stands.
    return run.ctx.out.emit_result(data, (words.empty() ? one_line(command) : shown_command(words)) + "\n");
  }
  // The portal's command is cut at white space into an argument vector: it never passes a shell,
  // and it starts only the kind's own program, with no option that would run a local command.
  auto words = access_command_words(command, kind);
  if (!words)
    return fail(with_error_data(with_next_hint(new_command_error(exit_code::kUnavailable, words.error() + ": not run"),
                                               shown_command({"tavrel", "connect", "--workspace", id})),
                                answer.value));
  // Relies on a successful `access_command_words` giving at least one word; the first is the
  // program and the rest are its arguments.
  const std::string program = words->front();
  const std::vector<std::string> args(words->begin() + 1, words->end());
  const StartReason why;
  auto status = run.ctx.services.runner.run_attached_status(program, args);
  if (!status) {
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, program + ": " + why.text()),
                               "install it, or print the command without --run"));
  }
  // The program's exit code becomes this command's own, so a session that ends with 3 makes `ws
  // ssh --run` end with 3. No result record is written on this path.
  return status->exit_code;
}

// The workspace is resolved from the argument and environment without the portal client, so a
// short name is not looked up in the portal's list as it can be for the other operations. The
// started agent is read from the answer for its name, while the result record carries the whole
// body.
Outcome agent_start(const WsAgentStart& c, WsRun& run) {
  auto id = TAVREL_TRY(resolve_workspace_id(run.ctx.env, c.workspace));
  nlohmann::json body = {{"worktree", c.worktree}};
  if (c.kind) body["kind"] = *c.kind;
  if (c.prompt) body["prompt"] = *c.prompt;
  const std::string path = TAVREL_TRY(workspace_path(id, "/agents"));
  auto answer = TAVREL_TRY(call_portal(run.client, WorkspaceChange::post(path, body), WorkspaceSaid{}));
  auto agent = TAVREL_TRY(read_portal_answer(answer, path, read_started_agent));
  return run.ctx.out.emit_result(answer.body, "agent " + one_line(agent.name) + " started\n");
}

// Picks the handler by overload: an exact type wins over the `const auto&` case, which sends
// whatever is left to `run_ws_repo`. A new alternative in `WsCommand` therefore compiles without
// an overload here and lands in `run_ws_repo`.
struct OpsVisitor {
  WsRun& run;
  const WsCommand& command;
  // Needed as its own overload: without it a windows command would match the catch-all and go to
  // `run_ws_repo`.
  Outcome operator()(const WindowsCommand&) const {
    throw std::logic_error("internal error: a `ws windows` case reached the workspace operations");
  }
  Outcome operator()(const WsList& c) const { return list(c, run); }
  Outcome operator()(const WsCreate& c) const { return create(c, run); }
  Outcome operator()(const WsStart& c) const { return start_or_stop(c.workspace, "start", run); }
  Outcome operator()(const WsStop& c) const { return start_or_stop(c.workspace, "stop", run); }
  Outcome operator()(const WsRm& c) const { return remove(c, run); }
  Outcome operator()(const WsSsh& c) const { return ssh(c, run); }
  Outcome operator()(const WsDescribe& c) const { return describe(c, run); }
  // Throws if `AgentCommand` ever holds something other than `WsAgentStart`, so a second agent
  // command needs its own dispatch here.
  Outcome operator()(const AgentCommand& c) const { return agent_start(std::get<WsAgentStart>(c), run); }
  Outcome operator()(const auto&) const { return run_ws_repo(command, run); }
};

}  // namespace

// The command is visited and also kept whole in the visitor, because `run_ws_repo` takes the full
// variant and not the alternative that was matched.
Outcome run_ws_ops(const WsCommand& command, WsRun& run) {
  return std::visit(OpsVisitor{run, command}, command);
}

}  // namespace tavrel
