/*
 * Carries out one parsed `env` command against the portal. run_env builds the client, puts it in
 * an EnvRun with the context and dispatches to the function for the record's type. Those that act
 * on one environment follow the same path: resolve the id, build a checked request path, send the
 * request, decode the answer, then emit JSON data together with a text. The JSON mostly carries
 * the portal's answer as it came, while the text is made from the decoded record. TAVREL_TRY ends
 * a command at its first error, before a result is emitted.
 */
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/env/env.hpp"
#include "cli/src/services/env_core/env_model.hpp"
#include "cli/src/services/env_core/env_records.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/app_manifest/dev_recipe.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// What every subcommand works with: the output, the person's client, the clock and the folder
// the command was started in.
struct EnvRun {
  // Held by reference, so an EnvRun must not outlive the context given to run_env. The client is
  // owned here, and requests go through this one instance.
  RunContext& ctx;
  PortalClient client;

  // Unix seconds, the unit in which expires_at is compared when the time left is worked out.
  std::uint64_t now() const { return ctx.services.clock.unix_seconds(); }
  fs::path folder() const { return fs::path(ctx.env.cwd()); }

  // Settles which environment is meant: the given id, or the one of this checkout's branch when
  // none is given. The second needs git in the start folder and the client, so this can fail
  // before the command's own request is sent.
  std::expected<std::string, CommandError> id(const std::optional<std::string>& given) {
    return lab::resolve_env_id(given, ctx.services.runner, folder(), client);
  }
};

// Takes the answer by reference and leaves it intact, so callers can still emit it as it came
// after reading the record from it.
std::expected<lab::DevEnvironment, CommandError> decode_environment(const json& answer) {
  return decode_portal_json(answer, "the environment", lab::read_dev_environment);
}

// A change's answer read as the environment, its success status kept.
struct EnvironmentAnswer {
  // Kept because success alone does not tell what happened: run_start looks for 201 and
  // run_recreate for 202.
  std::uint16_t status = 0;
  // The portal's JSON unchanged, including keys that the record does not know.
  json body;
  lab::DevEnvironment environment;
};

// The answer is decoded inside the callback, so an answer that does not read as an environment is
// an error of the change itself and not a separate step for each caller.
std::expected<EnvironmentAnswer, CommandError> send_environment_change(PortalClient& client,
                                                                       const PortalChange& change) {
  return send_portal_change_answered_by(client, change,
                                        [](PortalAnswer answer) -> std::expected<EnvironmentAnswer, CommandError> {
                                          // Has to come before the return below, which moves the
                                          // body out of the answer.
                                          auto environment = TAVREL_TRY(decode_environment(answer.body));
                                          return EnvironmentAnswer{answer.status, std::move(answer.body),
                                                                   std::move(environment)};
                                        });
}

// A change whose answer is the environment: its value and the environment read from it.
std::expected<std::pair<json, lab::DevEnvironment>, CommandError> change_environment(PortalClient& client,
                                                                                      const PortalChange& change) {
  // For callers that do not need the status. The answer has still been decoded, so one that does
  // not fit the record fails here too.
  auto answer = TAVREL_TRY(send_environment_change(client, change));
  return std::make_pair(std::move(answer.body), std::move(answer.environment));
}

// The two forms use different portal paths and records. The short one returns early and has
// neither times left nor warnings.
Outcome run_ls(EnvRun& run, const EnvLs& ls) {
  if (ls.own_overview) {
    constexpr std::string_view kPath = "/api/dev/own-environments";
    auto own = TAVREL_TRY(get_portal_json(run.client, kPath, lab::read_own_environments));
    return run.ctx.out.emit_result(lab::own_environments_json(own), lab::without_final_newline(lab::format_own_overview(own)));
  }
  auto list = TAVREL_TRY(get_portal_json(run.client, "/api/dev/environments", lab::read_dev_list));
  // Read once, so that the JSON and the text work out the time left from the same moment.
  const std::uint64_t now = run.now();
  json data = lab::dev_list_json(list);
  // Relies on dev_list_json writing the environments in the order of the list: index i has to mean
  // the same environment on both sides.
  for (std::size_t i = 0; i < list.environments.size(); ++i)
    data["environments"][i]["expires_in"] = lab::expires_in_json(list.environments[i], now);
  // Warnings are emitted apart from the result and before it, at most one for each environment.
  for (const auto& environment : list.environments) {
    if (auto warning = lab::expiry_warning(environment)) run.ctx.out.emit_warning(*warning);
  }
  return run.ctx.out.emit_result(data, lab::without_final_newline(lab::env_ls_text(list, now)));
}

// Fills the request from the options first and from the checkout second. An error in reading the
// checkout is not fatal by itself; it matters only when the branch has to come from there.
Outcome run_start(EnvRun& run, const EnvStart& start) {
  auto& runner = run.ctx.services.runner;
  // Without a checkout the branch must be given; the root only names the repository then.
  auto root = devkit::read_repo_devfile(runner, run.folder());
  lab::DevStartRequest request;
  request.definition = start.definition;
  request.profile = start.profile;
  // A given branch wins even inside a checkout. The last case may use the root without a check,
  // because the one before it has returned when there is none.
  if (start.branch) {
    request.branch = *start.branch;
  } else if (!root) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "not in a git repository"), "pass --branch"));
  } else {
    request.branch = TAVREL_TRY(lab::current_git_branch(runner, *root));
  }
  // With neither an option nor a checkout the repository stays unset, and the request body then
  // has no "repo" key.
  if (start.repo) {
    request.repo = start.repo;
  } else if (root) {
    request.repo = lab::repository_name(*root);
  }
  auto [status, body, environment] = TAVREL_TRY(send_environment_change(
      run.client, PortalChange{ChangeMethod::kPost, "/api/dev/environments", lab::dev_start_request_json(request)}));
  // Another success status means that the environment was there before; the text then says
  // "already there", and the command still succeeds.
  const bool created = status == 201;
  json data{{"id", environment.id},
            {"created", created},
            {"environment", body},
            {"expires_in", lab::expires_in_json(environment, run.now())}};
  return run.ctx.out.emit_result(data, fmt::format("{}: {}, {} ({})", environment.id,
                                                   created ? "created" : "already there",
                                                   lab::state_label(environment),
                                                   shown_command({"tavrel", "env", "show", environment.id})));
}

// Only the id is handed to request_path as a value; rest becomes part of the template. Callers
// therefore pass either a fixed suffix or a name that has been through checked_path_segment. For
// example, "/routes/" and "web" give the template "/api/dev/environments/{}/routes/web".
std::expected<std::string, CommandError> environment_path(std::string_view id, std::string_view rest = {}) {
  return request_path("/api/dev/environments/{}" + std::string(rest), {{id, "environment id"}});
}

// One read serves both outputs: the answer goes into the data as it came, and the record decoded
// from it gives the text and the time left.
Outcome run_show(EnvRun& run, const EnvShow& show) {
  const std::string id = TAVREL_TRY(run.id(show.id));
  const std::string path = TAVREL_TRY(environment_path(id));
  auto answer = TAVREL_TRY(send_portal_read(run.client, PortalRead::get(path)));
  auto environment = TAVREL_TRY(decode_environment(answer));
  json data{{"id", environment.id}, {"environment", answer}, {"expires_in", lab::expires_in_json(environment, run.now())}};
  return run.ctx.out.emit_result(data, lab::env_show_text(environment));
}

// Has two good outcomes: a queued environment leaves the queue, and another one is stopped. The
// pair carries which of them it was, with the JSON to show.
Outcome run_stop(EnvRun& run, const EnvStop& stop) {
  const std::string id = TAVREL_TRY(run.id(stop.id));
  const std::string path = TAVREL_TRY(environment_path(id, "/stop"));
  // The answer is not read as a record but shown: a 204 when the environment left the queue,
  // else one that shows the change and names the environment asked for.
  auto [left, answer] = TAVREL_TRY(send_portal_change_answered_by(
      run.client, PortalChange{ChangeMethod::kPost, path},
      [&](PortalAnswer sent) -> std::expected<std::pair<bool, json>, CommandError> {
        // A 204 has no body, so it must be handled before the body is read. The data then has null
        // as its environment.
        if (sent.status == 204) return std::make_pair(true, json(nullptr));
        const ShownChange stopped = TAVREL_TRY(ShownChange::read(std::move(sent.body), path));
        // An answer without an "id" yields null here, which differs from the string, so it is
        // refused just like an answer about another environment.
        if (records::member_or_null(stopped.whole(), "id") != json(id))
          return std::unexpected(unexpected_answer_error(path, "it names no environment " + id));
        return std::make_pair(false, stopped.whole());
      }));
  json data{{"id", id}, {"left_queue", left}, {"environment", answer}};
  return run.ctx.out.emit_result(
      data, left ? id + " left the queue" : id + " stopped (tavrel dev with --target lab resumes it)");
}

Outcome run_rm(EnvRun& run, const EnvRm& rm) {
  const std::string id = TAVREL_TRY(run.id(rm.id));
  const std::string path = TAVREL_TRY(environment_path(id));
  // The answer is not read; "not there" is the portal's own 404.
  const bool removed = TAVREL_TRY(send_portal_removal(run.client, PortalChange{ChangeMethod::kDelete, path}));
  // An environment that is already gone is a result, not an error, so the command can be repeated.
  // Scripts tell the two apart by "removed".
  if (!removed) return run.ctx.out.emit_result(json{{"id", id}, {"removed", false}}, id + " was not there");
  return run.ctx.out.emit_result(json{{"id", id}, {"removed", true}}, id + " removed");
}

// The answer is the environment after the change, so the time left and the label describe its new
// state and no second request is needed.
Outcome run_touch(EnvRun& run, const EnvTouch& touch) {
  const std::string id = TAVREL_TRY(run.id(touch.id));
  const std::string path = TAVREL_TRY(environment_path(id, "/touch"));
  auto [answer, environment] = TAVREL_TRY(change_environment(run.client, PortalChange{ChangeMethod::kPost, path}));
  json data{{"id", environment.id}, {"environment", answer}, {"expires_in", lab::expires_in_json(environment, run.now())}};
  return run.ctx.out.emit_result(data, fmt::format("{}: active now, {}", environment.id, lab::state_label(environment)));
}

Outcome run_recreate(EnvRun& run, const EnvRecreate& recreate) {
  const std::string id = TAVREL_TRY(run.id(recreate.id));
  const std::string path = TAVREL_TRY(environment_path(id, "/recreate"));
  auto [status, body, environment] =
      TAVREL_TRY(send_environment_change(run.client, PortalChange{ChangeMethod::kPost, path}));
  // 202 means that this request began the work. Another success status is reported as a recreation
  // already under way, and the command succeeds in both cases.
  const bool started = status == 202;
  json data{{"id", id},
            {"recreated", started},
            {"environment", body},
            {"expires_in", lab::expires_in_json(environment, run.now())}};
  const std::string label = lab::state_label(environment);
  return run.ctx.out.emit_result(
      data, started ? fmt::format("{}: a fresh one from the current baseline, {} (its routes kept; tavrel dev with "
                                  "--target lab resumes the service)",
                                  id, label)
                    : fmt::format("{} is already being recreated: {}", id, label));
}

// Gives `route set` and `route rm` the same shape of data. The id comes from the portal's answer
// and is empty when the answer has none.
Outcome emit_route_result(EnvRun& run, const std::string& service, const json& answer, std::string_view text) {
  json data{{"environment", answer}, {"id", member_or(answer, "id", "")}, {"service", service}};
  return run.ctx.out.emit_result(data, text);
}

// Handles both alternatives of the route command: `set` returns from within the first block, so
// what follows it can only be `rm`.
Outcome run_route(EnvRun& run, const EnvRoute& route) {
  if (const auto* set = std::get_if<EnvRouteSet>(&route.command)) {
    const std::string id = TAVREL_TRY(run.id(set->id));
    // The checked name goes into the path, while the data and the text show the service as it was
    // typed.
    const std::string service = TAVREL_TRY(checked_path_segment(set->service, "service name"));
    const std::string path = TAVREL_TRY(environment_path(id, "/routes/" + service));
    lab::RouteRequest request;
    // The exceptions are not matched to single paths: each path gets the whole list. With `--path
    // /a --path /b --except /b/x`, both "/a" and "/b" carry "/b/x". The false leaves the prefix in
    // place.
    for (const auto& p : set->paths) request.paths.push_back(lab::RoutePath{p, false, set->except});
    request.address = set->address;
    request.port = set->port;
    request.replaces = set->replaces;
    auto [answer, environment] = TAVREL_TRY(
        change_environment(run.client, PortalChange{ChangeMethod::kPut, path, lab::route_request_json(request)}));
    // The text lists the copies that the portal's answer names as replaced, not those asked for
    // with `--replaces`, so it shows the state after the change.
    return emit_route_result(run, set->service, answer,
                             fmt::format("{}: {} {} -> {}:{} (stopped in the environment: {})", id, set->service,
                                         join_texts(set->paths, ", "), set->address, set->port,
                                         environment.replaced.empty() ? "none" : join_texts(environment.replaced, ", ")));
  }
  const auto& rm = std::get<EnvRouteRm>(route.command);
  const std::string id = TAVREL_TRY(run.id(rm.id));
  const std::string service = TAVREL_TRY(checked_path_segment(rm.service, "service name"));
  const std::string path = TAVREL_TRY(environment_path(id, "/routes/" + service));
  // Only the JSON half of the pair is needed, but the answer must still have read as an
  // environment for this line to succeed.
  auto answer = TAVREL_TRY(change_environment(run.client, PortalChange{ChangeMethod::kDelete, path})).first;
  return emit_route_result(run, rm.service, answer,
                           fmt::format("{}: {} is no longer routed; the environment runs its own copy", id, rm.service));
}

// Both names are checked before the request is sent: the application's by checked_path_segment,
// the id within environment_path.
Outcome run_config(EnvRun& run, const EnvConfig& config) {
  const std::string id = TAVREL_TRY(run.id(config.id));
  const std::string app = TAVREL_TRY(checked_path_segment(config.app, "application name"));
  const std::string path = TAVREL_TRY(environment_path(id, "/config/" + app));
  auto answer = TAVREL_TRY(send_portal_read(run.client, PortalRead::get(path)));
  auto rendered = TAVREL_TRY(decode_portal_json(answer, "the configuration", lab::read_rendered_config));
  // The heading counts the keys, as in "ann-main: web (2 keys, simulated)", and the keys follow
  // one to a line. The last newline is taken off before the text is emitted.
  std::string text = fmt::format("{}: {} ({} keys{})\n", id, rendered.app, rendered.keys.size(),
                                 rendered.simulated ? ", simulated" : "");
  text += lab::format_config_keys(rendered.keys);
  return run.ctx.out.emit_result(json{{"id", id}, {"config", answer}}, lab::without_final_newline(text));
}

}  // namespace

// The client comes first, so a failure to set it up ends the command before a subcommand has run.
Outcome run_env(const EnvCommand& command, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  EnvRun run{ctx, std::move(client)};
  return std::visit(
      [&](const auto& sub) -> Outcome {
        using T = std::decay_t<decltype(sub)>;
        // T has lost the const and the reference of sub, without which none of these comparisons
        // would match. The last branch stands for EnvRecreate without naming it: a new alternative
        // in EnvCommand needs its own branch above, or it lands in run_recreate and does not
        // compile.
        if constexpr (std::is_same_v<T, EnvLs>) return run_ls(run, sub);
        else if constexpr (std::is_same_v<T, EnvStart>) return run_start(run, sub);
        else if constexpr (std::is_same_v<T, EnvShow>) return run_show(run, sub);
        else if constexpr (std::is_same_v<T, EnvStop>) return run_stop(run, sub);
        else if constexpr (std::is_same_v<T, EnvRm>) return run_rm(run, sub);
        else if constexpr (std::is_same_v<T, EnvTouch>) return run_touch(run, sub);
        else if constexpr (std::is_same_v<T, EnvRoute>) return run_route(run, sub);
        else if constexpr (std::is_same_v<T, EnvConfig>) return run_config(run, sub);
        else return run_recreate(run, sub);
      },
      command);
}

}  // namespace tavrel
