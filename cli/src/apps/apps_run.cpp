// The apps command tree and its one request per run. The closure's entries are read before any
// identity is loaded, so a bad entry reads the same signed in or not; the fleet reads and writes
// word their refusals for operators, the dependency views keep the portal client's.

#include <limits>

#include "cli/src/apps/apps.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::apps {

namespace {

using grammar::Arg;
using grammar::Command;
using nlohmann::json;

// Marks each positional as required, which lets `request_of` and `deps_request` dereference
// `m.value(...)` without a check. An operand made optional here would need a test at its reader
// first.
Arg operand(const char* id, const char* value_name, const char* help = "") {
  return Arg::positional_arg(id, value_name, help).with_required();
}

// Gives `timeline` and `migrations-issue` the same three operands in the same order. The ids set
// here are the ones `request_of` reads back for both commands.
Command server_app_command(const char* word, const char* help) {
  return Command(word, help)
      .with_arg(operand("environment", "ENVIRONMENT", "The fleet environment"))
      .with_arg(operand("host", "HOST", "The fleet server"))
      .with_arg(operand("app", "APP", "The application as the server's agent names it"));
}

// What each operand is called when it is refused as a path segment.
std::string_view operand_noun(std::string_view id) {
  // Ids without a noun of their own, such as "host", come back unchanged. The result is then a
  // view of the caller's own characters, so the id has to outlive it; the literals passed here do.
  if (id == "app") return "application";
  if (id == "id") return "run id";
  return id;
}

// The applications API's paths keep "~" as it is, like its query values.
PathValue app_segment(std::string_view value, std::string_view what) {
  return PathValue{.value = value, .what = what, .keep_tilde = true};
}

// A change of the applications API with the member of its answer that says it was made.
struct SaidChange {
  FleetChange change;
  // Held by reference, so it must name an object that outlives the request; `kIssueSaid` at
  // namespace scope does.
  const ChangeMember& said;
};

// All that the command line decides about a run, worked out before an identity is loaded.
// `run_apps_command` picks the sending path from the alternative held in `sent`.
struct Request {
  // A read (a GET, or the closure's POST, which changes nothing), or a change and its proof.
  std::variant<PortalRead, SaidChange> sent;
  // Null only for `deps show`, whose answer is printed as indented JSON under `deps_show` instead.
  std::string (*render)(const json&) = nullptr;
  bool operations = true;  // refusals worded by `ops_error`
  std::string deps_show;   // `deps show`: the name as typed, heading the answer
};

// The issue's address says the issue was opened (or noted).
const ChangeMember kIssueSaid{{"url"}, SaidKind::kText};

// Relies on `deps` requiring a subcommand in the grammar: the pointer is dereferenced unchecked.
// Whatever is neither `graph` nor `show` is read as `closure`, so a further subcommand needs its
// branch before that point.
std::expected<Request, CommandError> deps_request(const grammar::Matches& deps) {
  const std::string word = deps.subcommand_name().value_or("");
  const grammar::Matches& m = *deps.subcommand();
  if (word == "graph") return Request{PortalRead::get("/api/dependencies"), render_deps_graph, false, ""};
  if (word == "show") {
    const std::string app = *m.value("app");
    std::string path = TAVREL_TRY(request_path("/api/applications/{}/dependencies", {app_segment(app, operand_noun("app"))}));
    return Request{PortalRead::get(std::move(path)), nullptr, false, app};
  }
  // The values are stored under the id "apps" although the option is typed `--app`. Entries "a=1"
  // and "b=2" give the body {"apps":{"a":"1","b":"2"},"include_prereleases":false}; a bad entry
  // returns from here with no request built.
  auto apps = TAVREL_TRY(parse_closure_apps(m.values("apps")));
  json body = {{"apps", json(std::move(apps))}, {"include_prereleases", m.flag("include_prereleases")}};
  return Request{PortalRead::asked("/api/dependencies/closure", std::move(body)), render_closure_readiness, false, ""};
}

// Turns the matched word into a request without sending anything; a refused path segment returns
// as the failure. The last case is reached by elimination and is a change, so a new subcommand
// must be given its own branch above it, or it would be built as the migrations issue's POST.
std::expected<Request, CommandError> request_of(const std::string& word, const grammar::Matches& m) {
  if (word == "deps") return deps_request(m);
  if (word == "list")
    return Request{PortalRead::get(m.flag("refresh") ? "/api/applications?refresh=1" : "/api/applications"),
                   render_apps_list};
  if (word == "show") {
    std::string path = TAVREL_TRY(request_path("/api/applications/{}", {app_segment(*m.value("app"), operand_noun("app"))}));
    return Request{PortalRead::get(std::move(path)), render_app_show};
  }
  if (word == "events") {
    std::string path =
        TAVREL_TRY(app_run_events_path(*m.value("app"), *m.value("host"), *m.value("id"), m.unsigned_value("after")));
    return Request{PortalRead::get(std::move(path)), render_app_run_events};
  }
  if (word == "timeline") {
    TimelineQuery query{m.value("since"), m.value("before"), std::nullopt, m.value("kind")};
    // The grammar caps the option at the largest 32-bit value, so the cast cannot cut a number
    // short.
    if (auto limit = m.unsigned_value("limit")) query.limit = static_cast<std::uint32_t>(*limit);
    std::string path = TAVREL_TRY(app_timeline_path(*m.value("environment"), *m.value("host"), *m.value("app"), query));
    return Request{PortalRead::get(std::move(path)), render_app_timeline};
  }
  // Only `migrations-issue` is left here, the one command of this tree sent as a change and
  // checked against `kIssueSaid`.
  std::string path = TAVREL_TRY(request_path(
      "/api/applications/servers/{}/{}/apps/{}/migrations-issue",
      {app_segment(*m.value("environment"), "environment"), app_segment(*m.value("host"), "host"),
       app_segment(*m.value("app"), "application")}));
  return Request{SaidChange{{ChangeMethod::kPost, std::move(path), std::nullopt}, kIssueSaid}, render_migrations_issue};
}

}  // namespace

// The order of the steps matters: the answer's own error becomes the message, that message is
// tested for the group's name, and the answer's own hint goes on last. A refusal with data
// {"error":"needs tavrel-devs","next":"see the wiki"} ends with the operators' sentence as message
// and "see the wiki" as hint.
CommandError ops_error(CommandError failure) {
  // Missing data, data that is no object, an absent key and a value that is no string all count as
  // "not given", so the failure keeps what it had.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!failure.data || !failure.data->is_object()) return std::nullopt;
    auto it = failure.data->find(key);
    if (it == failure.data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto error = text_member("error")) failure.message = one_line(*error);
  // Without an "error" member this searches the message the failure arrived with. Both the exit
  // code and the name must match; other refusals keep their wording.
  if (failure.code == exit_code::kRefused && failure.message.find("tavrel-devs") != std::string::npos) {
    failure.message = "the portal refused: tavrel ops needs an admin or operator";
    failure.next = "ask an admin";
  }
  // Comes after the fixed hint so that the answer's more specific one replaces "ask an admin".
  if (auto next = text_member("next")) failure.next = *next;
  return failure;
}

// Stops at the first bad entry and returns no partial map. An empty list gives an empty map; on
// the command line the grammar's required `--app` rules that out.
std::expected<std::map<std::string, std::string>, CommandError> parse_closure_apps(
    const std::vector<std::string>& entries) {
  std::map<std::string, std::string> apps;
  for (const std::string& entry : entries) {
    const auto equals = entry.find('=');
    // The three tests catch "shop" (no sign), "=1.0" (no name) and "shop=" (no version: sign at 4,
    // size 5). "shop=1=2" passes, with "1=2" as its version.
    if (equals == std::string::npos || equals == 0 || equals + 1 == entry.size())
      return fail(exit_code::kUsage, tavrel::quoted(entry) + ": expected app=version");
    // Assignment, not insertion, makes the later of two entries win: "a=1" then "a=2" leaves a at
    // "2".
    apps[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return apps;
}

std::expected<std::string, CommandError> app_run_events_path(const std::string& app, const std::string& host,
                                                             const std::string& id, std::optional<std::uint64_t> after) {
  std::string path = TAVREL_TRY(request_path("/api/applications/{}/runs/{}/{}/events",
                                             {app_segment(app, "application"), app_segment(host, "host"),
                                              app_segment(id, "run id")}));
  // Tests whether a cursor was given, not its value, so `--after 0` still sends "?after=0".
  if (after) path += "?after=" + std::to_string(*after);
  return path;
}

std::expected<std::string, CommandError> app_timeline_path(const std::string& environment, const std::string& host,
                                                           const std::string& app, const TimelineQuery& query) {
  std::string pairs;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    // The first pair present gets "?" and later ones "&", whichever options are missing: only
    // `before` x and `limit` 5 give "?before=x&limit=5".
    if (auto pair = query_pair({key, value})) pairs += (pairs.empty() ? "?" : "&") + *pair;
  };
  add("since", query.since);
  add("before", query.before);
  add("limit", query.limit ? std::optional<std::string>(std::to_string(*query.limit)) : std::nullopt);
  add("kind", query.kind);
  return TAVREL_TRY(request_path("/api/applications/servers/{}/{}/apps/{}/timeline",
                                 {app_segment(environment, "environment"), app_segment(host, "host"),
                                  app_segment(app, "application")})) +
         pairs;
}

// The words and ids declared here are looked up as plain strings by `request_of` and
// `deps_request`, so a rename has to be made on both sides.
void add_apps_grammar(Command& apps) {
  apps.with_subcommand(
      Command("list", "Every application of the fleet: desired version, status per host (operators and admins)")
          .with_arg(Arg::flag("refresh", "refresh", "Read the hosts again instead of the portal's cache")));
  apps.with_subcommand(Command("show", "One application: hosts, links, configuration keys and update history")
                           .with_arg(operand("app", "APP", "The application's name (`apps list`)")));
  apps.with_subcommand(
      Command("events", "One update of an application on a server as it runs: its summary and the events after a cursor")
          .with_arg(operand("app", "APP"))
          .with_arg(operand("host", "HOST", "The fleet host (SITE-...)"))
          .with_arg(operand("id", "ID", "The run's id"))
          .with_arg(Arg::option("after", "after", "AFTER", "Only the events after this sequence (the previous answer's `next`)")
                        .with_type(grammar::ValueType::kUnsigned)));
  apps.with_subcommand(
      server_app_command("timeline",
                         "One application's evidence on one server: its events newest first, its incidents and its "
                         "release health")
          .with_arg(Arg::option("since", "since", "SINCE", "Only events at or after this RFC 3339 time"))
          .with_arg(Arg::option("before", "before", "BEFORE",
                                "Only events before this RFC 3339 time (the previous answer's `next_before`)"))
          .with_arg(Arg::option("limit", "limit", "LIMIT", "At most this many events, 1 to 1000 (200)")
                        .with_type(grammar::ValueType::kUnsigned)
                        .with_unsigned_range(0, std::numeric_limits<std::uint32_t>::max()))
          .with_arg(Arg::option("kind", "kind", "KIND",
                                "Only these kinds, separated by commas (health, reconcile, action, deployment, error, "
                                "started, exited)")));
  apps.with_subcommand(server_app_command(
      "migrations-issue",
      "A GitLab issue for developers when an application's migrations check fails on a server (a read-only "
      "diagnosis; asking again adds a note to the open one)"));
  // Requiring a subcommand is what allows `deps_request` to dereference it.
  Command deps = Command("deps", "The dependency graph of the applications").requiring_subcommand();
  deps.with_subcommand(Command("graph", "Every application, its dependency edges, databases and compatibility findings"));
  deps.with_subcommand(Command("show", "One application's dependencies and dependents").with_arg(operand("app", "APP")));
  deps.with_subcommand(
      Command("closure", "Everything that must be installed with the given applications at the given versions")
          .with_arg(Arg::option("apps", "app", "APPS", "An application at a version, `app=1.14.0` (repeatable, 1 to 32)")
                        .with_append()
                        .with_required())
          .with_arg(Arg::flag("include_prereleases", "include-prereleases",
                              "Compare pre-releases (merge-request builds) by precedence only")));
  // Moved in last, once its three subcommands are attached; anything added to `deps` afterwards
  // would not reach the tree.
  apps.with_subcommand(std::move(deps));
}

Outcome run_apps_command(const grammar::Matches& matches, RunContext& ctx) {
  const grammar::Matches* sub = matches.subcommand();
  // Guards the two dereferences in the next statement when the matches hold no subcommand.
  if (!sub) return fail(usage_error("a subcommand is required but one was not provided"));
  // Everything the command line decides comes first: nothing is loaded for a bad entry.
  Request request = TAVREL_TRY(request_of(*matches.subcommand_name(), *sub));
  auto client = TAVREL_TRY(load_apps_identity(ctx.env, ctx.config_dir, PortalHost{ctx.services.clock, ctx.services.http}, &ctx.out));
  // The dependency views get an empty adjuster, which leaves their refusals as they come.
  const RefusalAdjuster reword = request.operations ? RefusalAdjuster(ops_error) : RefusalAdjuster();
  // This branch always returns, so the `std::get` below can only meet the other alternative, a
  // read.
  if (const auto* change = std::get_if<SaidChange>(&request.sent)) {
    const ChangeAnswer made = TAVREL_TRY(send_fleet_change(client, change->change, change->said, reword, nullptr));
    return made.emit(ctx.out, made.shown(request.render));
  }
  const json body = TAVREL_TRY(read_fleet_portal(client, std::get<PortalRead>(request.sent), reword, nullptr));
  // The replacing error handler keeps the dump from throwing on invalid UTF-8 in the answer, which
  // the JSON library's default handler would do.
  const std::string text =
      request.render ? request.render(body)
                     : one_line(request.deps_show) + "\n" + body.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  return ctx.out.emit_result(body, text);
}

}  // namespace tavrel::apps
