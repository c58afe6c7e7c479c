// The words of the observation commands, the conversion of their matches, and the handlers as
// the command table calls them.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/observe/observe.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

#ifdef _WIN32
// The compiled platform, handed to open_in_browser by `open grafana`. It is settled at build time,
// so the handlers need no #ifdef of their own.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Shared by `logs`, `metrics` and `observability hits`. `open grafana` words its own help, since
// leaving the environment out there means Grafana's home.
constexpr const char* kEnvironmentHelp = "The environment (env-…, ws-…, a Try id); default: all of yours";

// The id is what a handler passes to Matches::value, the long name is what the user types. They
// differ in places: `--for` is read as follow_for, `--type` as kind and `--ref` as git_ref.
Arg text_option(const char* id, const char* long_name, const char* value_name, const char* help) {
  return Arg::option(id, long_name, value_name, help);
}

// The default given here is written again as the fallback in the handler's since_of call, so a
// change to one needs the same change to the other: `changes` has 2h in both.
Arg since_option(const char* fallback, const char* help) {
  return Arg::option("since", "since", "SINCE", help).with_default(fallback);
}

// A count of one optional "+" and decimal digits; anything else is a usage error.
std::expected<std::optional<std::uint64_t>, CommandError> count_value(const Matches& m, const char* id,
                                                                      const char* shown) {
  auto text = m.value(id);
  if (!text) return std::optional<std::uint64_t>();
  auto n = parse_unsigned_decimal(*text);
  if (!n) {
    // This Arg never joins a command. It exists so that number_problem can word the failure by the
    // grammar's rules for an unsigned number with an optional plus sign; the sentence after
    // value_or covers the case where it names no problem.
    Arg count = Arg::option(id, id, "N", "");
    count.value_type = grammar::ValueType::kUnsigned;
    count.plus_sign = true;
    const std::string problem = grammar::number_problem(count, *text).value_or("'" + *text + "' is not a whole number");
    return std::unexpected(usage_error("invalid value '" + *text + "' for '" + shown + "': " + problem));
  }
  return std::optional<std::uint64_t>(*n);
}

// The fallback replaces an absent value, not an empty one: with `metrics --since ""` the text
// stays empty and the request carries no since at all.
std::string since_of(const Matches& m, const char* fallback) { return m.value("since").value_or(fallback); }

}  // namespace

// The ids must stay in step with the ones run_logs_command reads. `--limit` and `--for` are
// declared as text here, and count_value checks them in the handler.
void add_logs_grammar(Command& logs) {
  logs.with_arg(Arg::positional_arg("environment", "ENVIRONMENT", kEnvironmentHelp))
      .with_arg(since_option("1h", "How far back (15m, 1h, 2d)"))
      .with_arg(text_option("level", "level", "LEVEL", "debug, info, warning, error or critical"))
      .with_arg(text_option("grep", "grep", "GREP", "Words or a phrase in the message (case-insensitive)"))
      .with_arg(text_option("app", "app", "APP", "Only this application"))
      .with_arg(text_option("limit", "limit", "LIMIT", "Lines at most (the portal caps it)"))
      .with_arg(Arg::flag("follow", "follow", "Keep printing new lines").with_short('f'))
      .with_arg(text_option("follow_for", "for", "FOLLOW_FOR", "With --follow: stop after this many seconds")
                    .with_default("600"))
      .with_arg(text_option("owner", "owner", "OWNER", "Admins: whose logs"))
      .with_arg(text_option("logsql", "logsql", "LOGSQL", "Admins: a LogsQL query instead of the filters"));
}

// With none of --cpu, --memory and --query the request asks for preset=cpu, so --cpu says what
// already holds. The conflicts are named on all three arguments, so each pair is declared from
// both sides.
void add_metrics_grammar(Command& metrics) {
  metrics.with_arg(Arg::positional_arg("environment", "ENVIRONMENT", kEnvironmentHelp))
      // One reading at a time: two of them together is a usage error.
      .with_arg(Arg::flag("cpu", "cpu", "CPU in use, in cores, per instance (the default)")
                    .with_conflicts({"memory", "query"}))
      .with_arg(Arg::flag("memory", "memory", "Memory in use, in bytes, per instance").with_conflicts({"cpu", "query"}))
      .with_arg(text_option("query", "query", "QUERY",
                            "A PromQL / MetricsQL query (still restricted to your data by the portal)")
                    .with_conflicts({"cpu", "memory"}))
      .with_arg(since_option("1h", ""))
      .with_arg(Arg::flag("instant", "instant", "One value now instead of a range"))
      .with_arg(text_option("owner", "owner", "OWNER", "Admins: whose metrics"));
}

void add_changes_grammar(Command& changes) {
  changes.with_arg(since_option("2h", "How far back (30m, 2h, 7d)"))
      .with_arg(text_option("kind", "type", "KIND", "merge, deploy, apply, build, rollback or revert"))
      .with_arg(text_option("area", "area", "AREA", "corvexa, portal or miltrane"))
      .with_arg(text_option("limit", "limit", "LIMIT", "Changes at most (default 50)"));
}

void add_ci_grammar(Command& ci) {
  ci.with_subcommand(
      Command("failures", "The failed jobs of the project's failed pipelines, each with the last lines of its log")
          .with_arg(text_option("git_ref", "ref", "GIT_REF", "The branch or tag").with_default("main"))
          .with_arg(since_option("24h", "How far back (24h, 3d)"))
          .with_arg(text_option("limit", "limit", "LIMIT", "Failed pipelines at most (default 10)")));
}

void add_open_grammar(Command& open) {
  open.with_subcommand(
      Command("grafana", "Grafana, filtered to an environment when one is given (admins only)")
          .with_arg(Arg::positional_arg("environment", "ENVIRONMENT",
                                        "The environment (env-…, ws-…, a Try id); default: Grafana's home"))
          .with_arg(text_option("owner", "owner", "OWNER", "Whose environment (default: you)"))
          .with_arg(Arg::flag("no_open", "no-open", "Only print the link")));
}

// The three words added here are the ones run_observability_command compares against, so a new
// subcommand needs a branch there too or it ends as an unknown one.
void add_observability_grammar(Command& observability) {
  observability.with_subcommand(Command(
      "describe",
      "What the portal's observability offers you: what is configured, your scope, the limits and every operation "
      "(read-only)"));
  observability.with_subcommand(
      Command("hits", "How many log lines per time bucket, split by level: the data of a chart (read-only)")
          .with_arg(Arg::positional_arg("environment", "ENVIRONMENT", kEnvironmentHelp))
          .with_arg(since_option("1h", "How far back (15m, 1h, 2d)"))
          .with_arg(text_option("step", "step", "STEP", "The bucket width (30s, 5m); default: the range divided by 60"))
          .with_arg(text_option("level", "level", "LEVEL", "debug, info, warning, error or critical"))
          .with_arg(text_option("grep", "grep", "GREP", "Words or a phrase in the message (case-insensitive)"))
          .with_arg(text_option("app", "app", "APP", "Only this application"))
          .with_arg(text_option("owner", "owner", "OWNER", "Admins: whose logs"))
          .with_arg(text_option("logsql", "logsql", "LOGSQL", "Admins: a LogsQL query instead of the filters")));
  observability.with_subcommand(
      Command("friction",
              "The tool-error friction per day, area and signature, with sanitized examples (admins only, read-only)")
          .with_arg(since_option("24h", "How far back (24h, 7d)"))
          .with_arg(text_option("area", "area", "AREA", "corvexa, portal or miltrane; default: every area")));
}

// Both counts are read before observe_fetch_for, so a malformed number ends the command without a
// request. The rest is up to query_logs: one answer, or with --follow a loop driven by the
// FollowHost built here.
Outcome run_logs_command(const Matches& m, RunContext& ctx) {
  const auto limit = TAVREL_TRY(count_value(m, "limit", "--limit <LIMIT>"));
  // The values are matched to the LogsArgs fields by position, so their order matters. The 600
  // holds follow_for until the next statement puts the parsed `--for` there; the grammar's own
  // default is 600 as well.
  LogsArgs args{m.value("environment"), since_of(m, "1h"), m.value("level"), m.value("grep"), m.value("app"),
                limit, m.flag("follow"), 600, m.value("owner"), m.value("logsql")};
  if (auto seconds = TAVREL_TRY(count_value(m, "follow_for", "--for <FOLLOW_FOR>"))) args.follow_for = *seconds;
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  // When follow is off, query_logs returns before it touches the host, so the empty stop callback
  // and the 5 have no effect, and no StopWatcher is set up for a single answer.
  if (!args.follow) {
    FollowHost host{ctx.services.clock, {}, 5};
    return query_logs(args, ctx.out, fetch, host);
  }
  // Declared before the host because the host's callback holds a reference to it: the watcher has
  // to live until query_logs returns. A request to stop ends the follow as "interrupted", with a
  // summary.
  StopWatcher stop;
  FollowHost host{ctx.services.clock, [&stop] { return stop.requested(); }, poll_interval_secs(ctx.env)};
  return query_logs(args, ctx.out, fetch, host);
}

Outcome run_metrics_command(const Matches& m, RunContext& ctx) {
  // Filled by position: cpu and memory are neighbouring bools, so swapping them would compile and
  // ask for the wrong reading.
  const MetricsArgs args{m.value("environment"), m.flag("cpu"), m.flag("memory"), m.value("query"), since_of(m, "1h"),
                         m.flag("instant"), m.value("owner")};
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  auto answer = TAVREL_TRY(fetch(metrics_path(args)));
  return ctx.out.emit_result(answer, metrics_text(answer));
}

// Runs like the metrics handler, but with the limit checked first: `changes --limit 1x` ends
// before a client is made.
Outcome run_changes_command(const Matches& m, RunContext& ctx) {
  const auto limit = TAVREL_TRY(count_value(m, "limit", "--limit <LIMIT>"));
  const ChangesArgs args{since_of(m, "2h"), m.value("kind"), m.value("area"), limit};
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  auto answer = TAVREL_TRY(fetch(changes_path(args)));
  return ctx.out.emit_result(answer, changes_text(answer));
}

Outcome run_ci_command(const Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word != "failures") return std::unexpected(unknown_subcommand(word));
  const Matches& m = *sub;
  const auto limit = TAVREL_TRY(count_value(m, "limit", "--limit <LIMIT>"));
  const CiFailuresArgs args{m.value("git_ref").value_or("main"), since_of(m, "24h"), limit};
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  auto answer = TAVREL_TRY(fetch(ci_failures_path(args)));
  return ctx.out.emit_result(answer, ci_failures_text(answer));
}

// The fetch and the browser step are passed in, so this function reaches neither directly. Whether
// the browser opened is reported in the data and does not turn the command into a failure.
Outcome show_grafana_link(const GrafanaArgs& args, Output& out, const ObserveFetch& fetch,
                          const std::function<bool(std::string_view)>& open_link) {
  auto answer = fetch(observe_path("/api/observability/grafana-link", {{"environment", args.environment},
                                                                       {"owner", args.owner}}));
  if (!answer) {
    CommandError failure = std::move(answer.error());
    if (failure.data && failure.data->is_object()) {
      auto code = failure.data->find("code");
      // The fetch from observe_fetch_for has already put the portal's words into message and next.
      // For the code `forbidden` both are replaced, so the user is pointed to the commands that
      // work without Grafana; other refusals, and failures without an object body, pass unchanged.
      if (code != failure.data->end() && code->is_string() && code->get<std::string>() == "forbidden") {
        failure.message = "Grafana is for admins only";
        failure.next = "ask an admin; the logs and metrics are in `tavrel logs` and `tavrel metrics`";
      }
    }
    return std::unexpected(std::move(failure));
  }
  // The portal always answers an object; anything else is taken as an empty one.
  nlohmann::json data = answer->is_object() ? std::move(*answer) : nlohmann::json::object();
  auto link_at = data.find("grafana_link");
  const std::string link = link_at != data.end() && link_at->is_string() ? link_at->get<std::string>() : "";
  // The order of the && matters: with --no-open the browser callback is not called at all. The
  // assignment replaces any `opened` the portal sent, so a reply with "opened":"x" comes out as a
  // boolean.
  data["opened"] = !args.no_open && open_link(link);
  return out.emit_result(data, one_line(link) + "\n");
}

Outcome run_open_command(const Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word != "grafana") return std::unexpected(unknown_subcommand(word));
  const GrafanaArgs args{sub->value("environment"), sub->value("owner"), sub->flag("no_open")};
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  return show_grafana_link(args, ctx.out, fetch, [&ctx](std::string_view link) {
    return open_in_browser(ctx.services.runner, kWindows, ctx.env, link);
  });
}

// Each known word picks a path and the renderer that belongs to it; the request and the output
// below are shared. An unknown word returns before the fetch is made, so text is set whenever it
// is called.
Outcome run_observability_command(const Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  std::string path;
  std::string (*text)(const nlohmann::json&) = nullptr;
  if (word == "describe") {
    // A plain path, because observe_path would append a `?` even without pairs.
    path = "/api/observability";
    text = describe_text;
  } else if (word == "hits") {
    path = hits_path(HitsArgs{m.value("environment"), since_of(m, "1h"), m.value("step"), m.value("level"),
                              m.value("grep"), m.value("app"), m.value("owner"), m.value("logsql")});
    text = hits_text;
  } else if (word == "friction") {
    path = friction_path(FrictionArgs{since_of(m, "24h"), m.value("area")});
    text = friction_text;
  } else {
    return std::unexpected(unknown_subcommand(word));
  }
  auto fetch = TAVREL_TRY(observe_fetch_for(ctx));
  auto answer = TAVREL_TRY(fetch(path));
  return ctx.out.emit_result(answer, text(answer));
}

}  // namespace tavrel
