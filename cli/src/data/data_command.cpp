/*
 * Runs the `data` subcommands: it gets a portal client, parses the arguments into one variant and
 * hands that to the branch for its type. Reads send one request and render the answer, a pack's
 * preparation is started and then polled until it ends or time runs out, and the room's longer
 * operations go through the `follow` callback. The helpers return failures as CommandError values,
 * mostly with a next command to try, and TAVREL_TRY passes them up unchanged. Names and states
 * from the portal are put on one line before most messages show them, while the JSON data keeps
 * them as they came.
 */
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/data/data.hpp"
#include "cli/src/ops/ops.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::data {
namespace {

using nlohmann::json;

// A text of the portal's answer on the one line it is shown in.
std::string line_text_or(const json& value, std::string_view key, std::string fallback) {
  const json& found = records::member_or_null(value, key);
  return found.is_string() ? one_line(found.get_ref<const std::string&>()) : std::move(fallback);
}

CommandError usage(std::string message, std::string next) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::move(next));
}

// A read of the data API; its changes go through the change road with the same rewording.
std::expected<json, CommandError> data_read(PortalClient& client, const std::string& path) {
  return send_portal_read(client, PortalRead::get(path), explain_data_api_refusal);
}

// A preparation is done only when the answer says so: an answer without its state is no state.
const ChangeMember kPreparationSaid{{"state", "step"}, SaidKind::kText};

// Starts the preparation of a pack (the same request again answers its current state).
std::expected<ChangeAnswer, CommandError> start_preparation(PortalClient& client, const std::string& path,
                                                            const json& body) {
  // The accepted answer is read with the same kPreparationSaid as the later polls, so use_pack can
  // treat the first answer and each polled one alike.
  return send_portal_change(client, {ChangeMethod::kPost, path, body, explain_data_api_refusal}, kPreparationSaid);
}

// The preparation's state as the portal reads it now.
std::expected<ChangeAnswer, CommandError> preparation_state(PortalClient& client, const std::string& path) {
  return ChangeAnswer::read(TAVREL_TRY(data_read(client, path)), path, kPreparationSaid);
}

// An id of "." or ".." would stand for the folder itself or the one above it in the path and reach
// another route of the portal, whoever named it (the person or the portal's own list).
std::expected<std::string, CommandError> environment_path(std::string_view env) {
  return request_path("/api/environments/{}/data", {{env, "environment"}});
}

// Picks the environment in a fixed order: a given --env is returned without asking the portal,
// else the person's only environment is used. With none or several it is a usage error, so the
// command never guesses. `command` is the text the hint repeats with --env added.
std::expected<std::string, CommandError> resolve_data_environment(PortalClient& client, const std::string& command,
                                                                  const std::optional<std::string>& env) {
  if (env) return *env;
  const json answer = TAVREL_TRY(data_read(client, "/api/dev/environments"));
  std::vector<std::string> ids;
  const json& list = records::member_or_null(answer, "environments");
  // An answer without a list, or with entries that are not strings, adds no ids and so ends as "no
  // environment" below rather than as a parse failure.
  if (list.is_array())
    for (const json& entry : list)
      if (entry.is_string()) ids.push_back(entry.get<std::string>());  // peer-text-ok: an id, shown by one_line
  if (ids.empty()) {
    return std::unexpected(usage("you have no environment to use data in",
                                 "tavrel dev <service> --target lab in a repository, then run this again"));
  }
  if (ids.size() == 1) return ids.front();
  std::string listed;
  // The separator is left out before the first id, so "a" and "b" become "a, b".
  for (const std::string& id : ids) listed += (listed.empty() ? "" : ", ") + one_line(id);
  CommandError error = usage("you have " + std::to_string(ids.size()) + " environments: say which with --env",
                             command + " --env <id> (ids: " + listed + ")");
  // The data carries the ids unshortened and unjoined, so a caller reading JSON can choose one
  // without taking the hint apart.
  error.data = json{{"environments", ids}};
  return std::unexpected(std::move(error));
}

std::string reason_given(const json& error) {
  return error.is_string() ? one_line(error.get_ref<const std::string&>()) : "no reason given";
}

// Starts the preparation once, then reads its state until it is done, failed, queued or past the
// deadline. The state is taken from the answer at the top of each round, so the answer to the
// start request is judged by the same rules as the later reads.
Outcome use_pack(PortalClient& client, RunContext& ctx, const UseArgs& use) {
  std::vector<std::string> words{"tavrel", "data", "use", use.pack};
  if (use.version) words.insert(words.end(), {"--version", *use.version});
  // At this point the words hold no --env, because the hint for several environments adds its own.
  // The chosen one is appended only afterwards, for the hint of a preparation that is still
  // pending.
  const std::string env = TAVREL_TRY(resolve_data_environment(client, shown_command(words), use.env));
  // The portal's list may have named the environment: the command shown pastes as one word of it.
  words.insert(words.end(), {"--env", env});
  const std::string command = shown_command(words);
  json body = {{"pack", use.pack}};
  if (use.version) body["version"] = *use.version;
  const std::string path = TAVREL_TRY(environment_path(env));
  const std::string env_shown = one_line(env);
  ChangeAnswer answer = TAVREL_TRY(start_preparation(client, path, body));
  // Both parts are needed: "changed" false alone could also come with a preparation that is still
  // under way, and "done" alone could be one that this request brought about. An answer without
  // "changed" goes on to the loop and ends there as a normal success.
  if (answer.other("changed") == json(false) && answer.said_text() == "done")
    return answer.emit(ctx.out, "nothing changed: " + env_shown + " already runs on " + use.pack + "\n");
  Clock& clock = ctx.services.clock;
  const auto deadline = deadline_after(clock, use.timeout);
  const auto interval = std::chrono::seconds(poll_interval_secs(ctx.env));
  // Empty at first, so the first state is always printed. After that a step line appears only on a
  // change: "copying", "copying", "done" prints two lines, not three.
  std::optional<std::string> shown;
  while (true) {
    const std::string state = answer.said_text();
    if (state != shown) {
      ctx.out.emit_check_step("data", state, json::object(), use.pack + ": " + one_line(state), std::nullopt);
      shown = state;
    }
    if (state == "failed") {
      CommandError error = with_next_hint(
          new_command_error(exit_code::kUnexpected, "preparing " + use.pack + " in " + env_shown + " failed: " +
                                                        reason_given(answer.other("error"))),
          shown_command({"tavrel", "data", "current", "--env", env}));
      return std::unexpected(answer.with_answer(std::move(error)));
    }
    if (state == "done") return answer.emit(ctx.out, env_shown + " runs on " + use.pack + " now\n");
    // A queued preparation ends the command at once instead of using up the timeout. The deadline
    // is tested only after a state was read and found unfinished, so even a timeout of 0 reports
    // one real state, and a "done" that arrives late still counts as success. Running the hinted
    // command again picks up the current state.
    if (state == "queued" || clock.steady_now() >= deadline) {
      CommandError error =
          with_next_hint(new_command_error(exit_code::kPending, use.pack + " in " + env_shown + " is " + one_line(state)), command);
      return std::unexpected(answer.with_answer(std::move(error)));
    }
    // The sleep is not cut short at the deadline. If requests took no time, a deadline 2.5
    // intervals away would be noticed at the fourth reading, after three full sleeps.
    clock.sleep_for(interval);
    answer = TAVREL_TRY(preparation_state(client, path));
  }
}

// Sends a single load request and does not poll. The pack id is checked before the step line and
// the request, so a mistyped id costs no call to the portal. A refusal goes through
// plan_pack_load, which needs the pack's name to word it.
Outcome load_pack(PortalClient& client, RunContext& ctx, const std::string& pack, const std::string& env) {
  if (!is_valid_pack_id(pack)) {
    return std::unexpected(
        usage(pack + ": a pack id is letters, digits, _ . - and starts with a letter, digit or _", "tavrel data ls"));
  }
  ctx.out.emit_step(pack + ": loading into " + env);
  const std::string path = TAVREL_TRY(request_path("/api/data/packs/{}/load", {{pack, "pack id"}}));
  // The environment the pack went into says the load happened.
  const ChangeAnswer loaded = TAVREL_TRY(send_portal_change(
      client,
      {ChangeMethod::kPost, path, json{{"environment", env}},
       [&pack](CommandError refusal) { return plan_pack_load(std::move(refusal), pack); }},
      {{"environment"}, SaidKind::kText}));
  return loaded.emit(ctx.out, pack + " loaded into " + env + "\n");
}

// Tells backup files from a pack by the .bak extension alone, without looking at the disk. With
// two targets, two .bak names mean an upload, one means a refused mix, and none means a pack load,
// which then fails because it takes exactly one target.
Outcome load(PortalClient& client, RunContext& ctx, const LoadArgs& load, const BetweenPasses& between) {
  std::size_t backups = 0;
  for (const std::string& target : load.targets) backups += has_bak_extension(target) ? 1 : 0;
  // The test for more than zero matters with an empty target list, where 0 == 0 would otherwise
  // count as "all are backups" and start an upload of nothing.
  if (backups > 0 && backups == load.targets.size()) {
    if (load.env) return std::unexpected(usage("--env is for loading a pack, not backup files", "tavrel data load <pack> --env <id>"));
    // Only the person's own backups are stopped here, and --i-know lifts the stop. The check
    // stands before upload_backups, so nothing has been sent when it refuses.
    if (load.mine && !load.i_know && running_in_workspace(ctx.env)) {
      return std::unexpected(usage("this is a workspace: backups never transit one",
                                   "run it from your laptop (tavrel data load --mine <file.bak>), or add --i-know if "
                                   "you are sure"));
    }
    return upload_backups(client, ctx, load.targets, load.mine, between);
  }
  // Uploads of nothing but backups have returned above, so a count over zero here means at least
  // one target is not a .bak file.
  if (backups > 0) {
    return std::unexpected(usage("a pack id and backup files cannot be mixed in one load",
                                 "tavrel data load <pack> --env <id>, or tavrel data load <file.bak>..."));
  }
  if (load.mine) return std::unexpected(usage("--mine is for backup files (*.bak), not for a pack", "tavrel data load --mine <file.bak>"));
  if (load.targets.size() != 1) {
    return std::unexpected(usage("load one pack at a time, or backup files (*.bak), not both",
                                 "to load a pack: tavrel data load <pack> --env <environment id>"));
  }
  // Unlike `data use`, a load does not fall back to the person's only environment; it has to be
  // named.
  if (!load.env) {
    return std::unexpected(usage("loading the pack " + load.targets.front() + " needs the environment to load it into",
                                 "to load a pack: tavrel data load <pack> --env <environment id>"));
  }
  return load_pack(client, ctx, load.targets.front(), *load.env);
}

// Calling an empty std::function would throw std::bad_function_call, so a missing `follow` is
// turned into an ordinary failure first. The arguments are wrapped here as {"args": ...}, so
// callers pass just the inner object.
std::expected<json, CommandError> run_operation(const FollowOpsRun& follow, PortalClient& client, Output& out,
                                                std::string_view op, json args) {
  if (!follow) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, "the room's operations are not available in this build yet"),
        "tavrel help --all"));
  }
  return follow(client, out, op, json{{"args", std::move(args)}});
}

// Shared by describe and learn, whose failed runs can still carry a report. Its lines are written
// before the error is returned, so the person sees how far the run got and the exit code stays
// that of the failure.
Outcome room_report(const FollowOpsRun& follow, PortalClient& client, Output& out, std::string_view op, json args) {
  auto result = run_operation(follow, client, out, op, std::move(args));
  if (!result) return std::unexpected(emit_report_steps(out, std::move(result.error())));
  return out.emit_result(*result, render_learn_report(*result));
}

// The name is checked before it becomes part of the request path, so a name outside the allowed
// form never reaches the portal.
Outcome remove_backup(PortalClient& client, Output& out, const RemoveArgs& remove) {
  if (!is_valid_backup_name(remove.name)) {
    return std::unexpected(usage(remove.name + ": a backup's name is letters, digits, _ . - and ends in .bak",
                                 "tavrel data backups --mine"));
  }
  const std::string path = TAVREL_TRY(request_path("/api/data/room/my-backups/{}", {{remove.name, "backup name"}}));
  // The answer is shown whole: one that says nothing, or the portal's error object, is no removal.
  const ShownChange removed =
      TAVREL_TRY(send_portal_change_shown_whole(client, {ChangeMethod::kDelete, path, std::nullopt, explain_own_backup_refusal}));
  return removed.emit(out, remove.name + " removed from the room\n");
}

}  // namespace

// Each branch returns, so the order of the tests does not matter, except that the last line takes
// whatever is left. Arguments are parsed only once there is a client, so a usage error is reported
// only to someone with a session.
Outcome run_data_command(const grammar::Matches& matches, RunContext& ctx, const FollowOpsRun& follow,
                         const BetweenPasses& between) {
  // The session comes first: without one every subcommand ends with exit 4.
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  const DataCommand command = TAVREL_TRY(parse_data_command(matches));
  Output& out = ctx.out;
  if (const auto* ls = std::get_if<LsArgs>(&command)) {
    std::string query;
    if (ls->app) query += "app=" + percent_encode_strict(*ls->app);
    // The "&" is added only after an app: app "crm" with scale "small" gives
    // "app=crm&scale=small", and scale alone gives "scale=small". The std::string is needed
    // because two character pointers cannot be joined with +.
    if (ls->scale) query += (query.empty() ? "" : "&") + std::string("scale=") + percent_encode_strict(*ls->scale);
    const json answer = TAVREL_TRY(data_read(client, "/api/data/packs" + (query.empty() ? "" : "?" + query)));
    return out.emit_result(answer, describe_data_pack(answer));
  }
  if (const auto* use = std::get_if<UseArgs>(&command)) return use_pack(client, ctx, *use);
  if (const auto* current = std::get_if<CurrentArgs>(&command)) {
    // No environment given works here as it does for `data use`; with several, the hint reads
    // "tavrel data current --env <id>".
    const std::string env = TAVREL_TRY(resolve_data_environment(client, "tavrel data current", current->env));
    const json answer = TAVREL_TRY(data_read(client, TAVREL_TRY(environment_path(env))));
    return out.emit_result(answer, render_current_pack(answer, env));
  }
  if (const auto* room = std::get_if<RoomCommand>(&command)) {
    if (std::holds_alternative<RoomStatus>(*room)) {
      const json status = TAVREL_TRY(call_ops_api(client, "room-status"));
      return out.emit_result(status, render_room_status(status));
    }
    if (const auto* up = std::get_if<RoomUp>(room)) {
      const json result = TAVREL_TRY(run_operation(follow, client, out, "room-up", json{{"learner", up->learner}}));
      return out.emit_result(result, "the room is up: tavrel data backups\n");
    }
    // RoomCommand has three alternatives and the other two have returned, so this is RoomDown. A
    // fourth one added without its own branch would land here and delete the room.
    const json result = TAVREL_TRY(run_operation(follow, client, out, "room-down", json::object()));
    return out.emit_result(result, "the room is deleted (the backups volume stays)\n");
  }
  if (const auto* backups = std::get_if<BackupsArgs>(&command)) {
    if (backups->mine) {
      const json answer =
          TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/data/room/my-backups"), explain_own_backup_refusal));
      return out.emit_result(answer, list_room_backups(answer));
    }
    const json status = TAVREL_TRY(call_ops_api(client, "room-status"));
    // The JSON result is cut down to the two fields about backups, while the text is rendered from
    // the whole status so that it can say why there are none.
    return out.emit_result(json{{"instance", records::member_or_null(status, "instance")}, {"backups", records::member_or_null(status, "backups")}},
                           render_room_backups(status));
  }
  if (const auto* remove = std::get_if<RemoveArgs>(&command)) return remove_backup(client, out, *remove);
  if (const auto* describe = std::get_if<DescribeArgs>(&command)) {
    // Describe and learn build their arguments with room_operation_args because some are optional:
    // without --database the operation gets an object holding only "backup", not a null.
    return room_report(follow, client, out, "room-describe",
                       room_operation_args({{"backup", describe->backup}, {"database", describe->database}}));
  }
  if (const auto* learn = std::get_if<LearnArgs>(&command)) {
    return room_report(follow, client, out, "room-learn",
                       room_operation_args({{"backup", learn->backup},
                                            {"rules", learn->rules},
                                            {"database", learn->database},
                                            {"revision", learn->revision}}));
  }
  if (const auto* push = std::get_if<PushArgs>(&command)) {
    const json result =
        TAVREL_TRY(run_operation(follow, client, out, "profile-push", json{{"backup", push->backup}}));
    // The repository is named from the result when it is there as text; otherwise the fixed
    // wording stands in, so a missing field does not fail a push that has finished.
    return out.emit_result(result, "profile of " + push->backup + " pushed to " +
                                       line_text_or(result, "repository", "Ruriva's inbox") + "\n");
  }
  // std::get throws std::bad_variant_access for another type, so a new alternative in DataCommand
  // needs its own branch above this line.
  return load(client, ctx, std::get<LoadArgs>(command), between);
}

}  // namespace tavrel::data
