// `ops`: the portal's operations API (catalogue, targets, overview, capacity, runs started,
// followed and stopped) and the host's two watches.

#include <functional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cli/src/apps/apps.hpp"
#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/ops/ops.hpp"
#include "cli/src/services/machine/machine_client.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using records::member_or_null;
using records::text_member;

// A run started is said by its id, a cancel by the run's state after it.
const ChangeMember kRunIdSaid{{"id"}, SaidKind::kText};
// It has two uses: the answer to a cancel, and each poll of a followed run, where a record without
// a text "state" has to be an error.
const ChangeMember kRunStateSaid{{"state"}, SaidKind::kText};

// Clients built here take their clock and HTTP service from the run context, so whatever the
// caller put there, a fake clock for instance, is what they use.
PortalHost portal_host(RunContext& ctx) { return PortalHost{ctx.services.clock, ctx.services.http}; }

// This is the client for a signed-in person. Callers ask for it after their checks on names,
// arguments and --yes, so those refusals come out even when nobody is signed in.
std::expected<PortalClient, CommandError> person_client(RunContext& ctx) {
  return portal_client(ctx.config_dir, ctx.env, portal_host(ctx));
}

// A read of the operations API.
std::expected<json, CommandError> ops_read(PortalClient& client, const std::string& path) {
  // Reads share the family's wording of failures. No operation name is added here, unlike when a
  // run is started.
  return send_portal_read(client, PortalRead::get(path), apps::ops_error);
}

// A change: its refusal worded by `reword` after the family's own wording, its answer read
// through `said`.
std::expected<ChangeAnswer, CommandError> ops_change(PortalClient& client, const std::string& path,
                                                     const ChangeMember& said, const std::optional<json>& body,
                                                     const std::function<CommandError(CommandError)>& reword) {
  // The adjuster holds `reword` by reference, which works because the change is sent and answered
  // before this function returns. It must not be kept for later use.
  const RefusalAdjuster worded = [&reword](CommandError failure) {
    CommandError ops = apps::ops_error(std::move(failure));
    // An empty `reword` tests false, so a caller that passes {} (the cancel) keeps the family's
    // wording as it is.
    return reword ? reword(std::move(ops)) : ops;
  };
  return send_portal_change(client, {ChangeMethod::kPost, path, body, worded}, said);
}

// Values go out as JSON texts whatever they look like: size=s gives {"args":{"size":"s"}}, and a
// count of 3 would be sent as "3".
json start_body(const std::map<std::string, std::string>& args) {
  // It starts as an object because a default json is null: a start without arguments must send
  // {"args":{}} and not {"args":null}.
  json values = json::object();
  for (const auto& [name, value] : args) values[name] = value;
  return json{{"args", std::move(values)}};
}

// Starts `op` at `path`: a refusal in the operation's words, a run started said by its id.
std::expected<ChangeAnswer, CommandError> start_ops_run(PortalClient& client, std::string_view op,
                                                        const std::string& path,
                                                        const std::map<std::string, std::string>& args) {
  // `op` is captured as a view and is read only while the change is being sent, so the caller's
  // string needs to live no longer than this call.
  return ops_change(client, path, kRunIdSaid, start_body(args),
                    [op](CommandError failure) { return reword_admin_refusal(std::move(failure), op); });
}

// The capacity reading may be taken by the CI capacity identity instead of a person.
std::expected<PortalClient, CommandError> capacity_client(RunContext& ctx) {
  // A failure here returns at once. An identity that is named but cannot be read therefore ends
  // the command and does not fall back to the person's session; only an empty result does that.
  auto machine = TAVREL_TRY(machine_portal_client(ctx.env, ctx.config_dir, "TAVREL_CAPACITY_CREDENTIALS",
                                                  "CI capacity identity", portal_host(ctx), &ctx.out));
  if (machine) return std::move(*machine);
  return person_client(ctx);
}

// `suffix` is both the last path segment and the choice of client. The answer goes out whole as
// data, and `render` makes only the text from it.
Outcome read_ops_view(RunContext& ctx, std::string_view suffix, std::string (*render)(const json&)) {
  auto client = TAVREL_TRY(suffix == "capacity" ? capacity_client(ctx) : person_client(ctx));
  const json answer = TAVREL_TRY(call_ops_api(client, suffix));
  return ctx.out.emit_result(answer, render(answer));
}

// The portal is asked for the whole index in either case; picking one operation is done here, on
// the answer.
Outcome run_describe(const OpsDescribe& describe, RunContext& ctx) {
  auto client = TAVREL_TRY(person_client(ctx));
  const json answer = TAVREL_TRY(read_ops_index(client));
  const json& mode = member_or_null(answer, "mode");
  // Only a text counts as a catalogue failure. A null or absent "describe_error" goes on to the
  // listing below.
  if (member_or_null(answer, "describe_error").is_string()) {
    const std::string error = member_or_null(answer, "describe_error").get<std::string>();  // peer-text-ok: shown by one_line
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kUnavailable, "the operation catalog is unavailable: " + one_line(error)),
                       "try again in a minute; if it persists tell the portal's admins"),
        json{{"describe_error", error}, {"mode", mode}}));
  }
  // A missing "describe", or an "ops" that is no array, becomes an empty catalogue: listing it
  // succeeds with "no operations", while asking for one by name is refused.
  const json& listed = member_or_null(member_or_null(answer, "describe"), "ops");
  const json catalogue = listed.is_array() ? listed : json::array();
  json shown = json::array();
  if (!describe.op) {
    shown = catalogue;
  } else {
    std::string names;
    for (const auto& operation : catalogue) {
      const json& name = member_or_null(operation, "name");
      if (!name.is_string()) continue;
      // The first entry wins when two share a name. The loop still runs to its end, so that
      // `names` is complete for the hint if nothing matches.
      if (name.get<std::string>() == *describe.op && shown.empty()) shown.push_back(operation);  // peer-text-ok: compared
      names += (names.empty() ? "" : ", ") + one_line(name.get<std::string>());
    }
    if (shown.empty()) {
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused, fmt::format("no operation {} in the catalog", *describe.op)),
          "one of: " + names));
    }
  }
  const std::string text = shown.empty() ? std::string("no operations\n") : render_op_list(shown);
  return ctx.out.emit_result(json{{"mode", mode}, {"ops", shown}}, text);
}

Outcome run_start(const OpsStartArgs& start, RunContext& ctx) {
  // The path is built first, so a name that cannot be a path segment is a usage error before --yes
  // or the sign-in is looked at.
  const std::string op_path = TAVREL_TRY(request_path("/api/ops/{}", {{start.op, "operation name"}}));
  const auto args = TAVREL_TRY(parse_op_args(start.args));
  if (!start.yes) {
    return fail(with_confirmation_hint(
        new_command_error(exit_code::kRefused, fmt::format("{} changes something: not started without --yes", start.op))));
  }
  auto client = TAVREL_TRY(person_client(ctx));
  // Waiting changes what failure means: a run that ends badly fails the command. Without --wait
  // the command succeeds once the portal names a run, even if that record already says "failed".
  if (start.wait) {
    const json result = TAVREL_TRY(follow_ops_run(client, ctx, start.op, args));
    return ctx.out.emit_result(result, start.op + " finished\n");
  }
  // A run started has its id; its "error" is part of a run record and stays in it.
  const ChangeAnswer run = TAVREL_TRY(start_ops_run(client, start.op, op_path, args));
  return run.emit(ctx.out, ops_run_text(run.said_text(), run.other("op"), run.other("state"), run.other("steps"),
                                        run.other("error")));
}

Outcome run_cancel(const OpsRunCancel& cancel, RunContext& ctx) {
  const std::string run_path = TAVREL_TRY(request_path("/api/ops/runs/{}", {{cancel.id, "run id"}}));
  if (!cancel.yes) {
    return fail(refused_without_yes(fmt::format("stopping run {} cannot be undone", cancel.id)));
  }
  auto client = TAVREL_TRY(person_client(ctx));
  // A cancel is said by the run's state as it now stands; an error object is no cancel.
  auto answer = ops_change(client, run_path + "/cancel", kRunStateSaid, std::nullopt, {});
  if (answer) {
    // Both endings of a cancel carry "already_ended", so a reader of the JSON can test one field
    // without asking whether it is there.
    answer->set_other("already_ended", false);
    return answer->emit(ctx.out, cancel.id + " cancelled\n");
  }
  const CommandError& refused = answer.error();
  // The case is told by its code and by the words "already ended" in the message, so the wording
  // applied on the way here must keep those words.
  if (refused.code != exit_code::kRefused || refused.message.find("already ended") == std::string::npos) {
    return fail(refused);
  }
  // The refusal does not say how the run ended, so its record is read as well. If that read fails,
  // its error is what the user gets.
  json run = TAVREL_TRY(ops_read(client, run_path));
  // Indexing a json array or text by key throws, so the mark is set only on an object.
  if (run.is_object()) run["already_ended"] = true;
  return ctx.out.emit_result(run, fmt::format("{} had already ended ({})\n", cancel.id, one_line(text_member(run, "state", "?"))));
}

Outcome run_watch(const WatchResult& result, RunContext& ctx) {
  if (!result) return fail(result.error());
  return ctx.out.emit_result(result->data, result->human);
}

}  // namespace

// The suffix is encoded as one segment, so a slash in it cannot reach a deeper path such as a
// run's.
std::expected<json, CommandError> call_ops_api(PortalClient& client, std::string_view suffix) {
  return ops_read(client, TAVREL_TRY(request_path("/api/ops/{}", {{suffix, "operation view"}})));
}

std::expected<json, CommandError> read_ops_index(PortalClient& client) { return ops_read(client, "/api/ops"); }

// Starts the run, then loops: report new steps, return or fail if the run has ended, otherwise
// sleep and poll. The loop has no time limit of its own; it ends with the run or with a failed
// request.
std::expected<json, CommandError> follow_ops_run(PortalClient& client, RunContext& ctx, std::string_view op,
                                                 const std::map<std::string, std::string>& args) {
  const std::string path = TAVREL_TRY(request_path("/api/ops/{}", {{op, "operation name"}}));
  // A run started is named by its id, and each poll answers a run record, its state a text: any
  // other answer would be followed for ever.
  ChangeAnswer run = TAVREL_TRY(start_ops_run(client, op, path, args));
  // The id is copied now because `run` is overwritten by each poll, and a poll is read through its
  // "state", so its said text is no longer the id.
  const std::string id = run.said_text();
  // Steps are remembered by id and state together: boot running, boot running, boot done gives two
  // lines, not three.
  std::set<std::pair<std::string, std::string>> seen;
  for (;;) {
    const json& steps = run.other("steps");
    if (steps.is_array()) {
      for (const auto& step : steps) {
        // peer-text-ok: a step's words, which the step record puts on one line
        const std::string step_id = text_member(step, "id", "?");
        const std::string state = text_member(step, "state", "?");  // peer-text-ok: as above
        if (!seen.emplace(step_id, state).second) continue;
        std::string label = text_member(step, "title", "");  // peer-text-ok: as above
        if (label.empty()) label = step_id;
        ctx.out.emit_step(fmt::format("{}: {} ({})", op, label, state));
      }
    }
    const json& state = run.other("state");
    // The start answer is only required to have an id, so a missing state counts as still running.
    // Any text other than "running" ends the loop, "queued" included.
    if (!state.is_string() || state.get<std::string>() == "running") {  // peer-text-ok: compared
      ctx.services.clock.sleep_for(std::chrono::seconds(poll_interval_secs(ctx.env)));
      const std::string run_path = TAVREL_TRY(request_path("/api/ops/runs/{}", {{id, "run id"}}));
      // `steps` and `state` were taken from the record replaced here, so neither may be read after
      // this assignment; `continue` takes both afresh.
      run = TAVREL_TRY(ChangeAnswer::read(TAVREL_TRY(ops_read(client, run_path)), run_path, kRunStateSaid));
      continue;
    }
    const std::string ended = state.get<std::string>();  // peer-text-ok: kept whole in the record, shown by one_line
    if (ended == "succeeded") return run.other("result");
    const json& error_text = run.other("error");
    // peer-text-ok: kept whole in the record, shown by one_line
    const std::string error = error_text.is_string() ? error_text.get<std::string>() : "it did not finish";
    const json& locked = run.other("locked");
    // A locked run did not get its turn, so its message leaves the state out ("room-up: it did not
    // finish") and its hint is to wait. Otherwise the state is shown, as in "room-up failed: no
    // disk".
    CommandError failure =
        locked.is_boolean() && locked.get<bool>()
            ? with_next_hint(new_command_error(exit_code::kUnexpected, fmt::format("{}: {}", op, one_line(error))),
                             "wait for the other room operation to end (tavrel data room status), then run it again")
            : with_next_hint(new_command_error(exit_code::kUnexpected, fmt::format("{} {}: {}", op, one_line(ended), one_line(error))),
                             "the steps above say where it stopped; run it again once the cause is fixed");
    return std::unexpected(with_error_data(
        std::move(failure),
        json{{"error", error}, {"result", run.other("result")}, {"run", id}, {"state", ended}, {"steps", run.other("steps")}}));
  }
}

// Works through the command's alternatives one by one. The watches come first and use the runner,
// not a portal client.
Outcome run_ops(const OpsCommand& command, RunContext& ctx) {
  WatchSettings settings;
  settings.take_lock = true;
  // The callback holds `ctx` by reference, and `settings` lives only for this call, so a watch
  // must not keep it.
  settings.warn = [&](std::string_view message) { ctx.out.emit_warning(message); };
  if (const auto* c = std::get_if<OpsDiskWatch>(&command)) {
    return run_watch(run_disk_watch(ctx.services.runner, watch_host_name(ctx.env), ctx.env,
                                    DiskWatchArgs{c->threshold, c->path}, settings),
                     ctx);
  }
  if (const auto* c = std::get_if<OpsMainWatch>(&command))
    return run_watch(run_main_watch(ctx.services.runner, ctx.env, MainWatchArgs{c->pipelines}, settings), ctx);
  if (std::holds_alternative<OpsCapacity>(command)) return read_ops_view(ctx, "capacity", render_capacity_text);
  if (std::holds_alternative<OpsTargets>(command)) return read_ops_view(ctx, "targets", targets_text);
  if (std::holds_alternative<OpsOverview>(command)) {
    auto client = TAVREL_TRY(person_client(ctx));
    const json answer = TAVREL_TRY(read_ops_index(client));
    return ctx.out.emit_result(answer, overview_text(answer));
  }
  if (const auto* c = std::get_if<OpsDescribe>(&command)) return run_describe(*c, ctx);
  // What is left must be a run command. An alternative added to OpsCommand without a branch above
  // would make std::get throw here.
  const auto& run = std::get<OpsRunCommand>(command);
  if (const auto* c = std::get_if<OpsStartArgs>(&run)) return run_start(*c, ctx);
  if (const auto* c = std::get_if<OpsRunCancel>(&run)) return run_cancel(*c, ctx);
  // The same holds one level down: after start and cancel, only show can remain.
  const auto& show = std::get<OpsRunShow>(run);
  const std::string run_path = TAVREL_TRY(request_path("/api/ops/runs/{}", {{show.id, "run id"}}));
  auto client = TAVREL_TRY(person_client(ctx));
  const json answer = TAVREL_TRY(ops_read(client, run_path));
  return ctx.out.emit_result(answer, run_text(answer));
}

Outcome run_ops_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_ops_command(matches));
  return run_ops(command, ctx);
}

}  // namespace tavrel
