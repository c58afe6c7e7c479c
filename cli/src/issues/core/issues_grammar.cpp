/*
 * Declares the command line of `tavrel issues` and turns its matches into one typed record.
 * Control passes through in two halves: `add_issues_grammar` hangs the subcommands and their
 * options on the caller's command, and after the parser has run, `parse_issues_command` picks the
 * record by the matched word and fills it. The halves share no state, only the spelling of
 * subcommand words and argument ids, so a word or id changed in one must change in the other.
 * Ranges, closed value lists and conflicts are settled in the grammar, and the readers below lean
 * on that. `watch_settings_from_args` is a later, separate check that turns the raw watch numbers
 * into durations.
 */
#include <limits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

// The default upper bound of `number`: no limit beyond what 64 bits hold, so a value the parser
// lets through also fits the record's `std::uint64_t` field.
constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
// The upper bound for the options whose record field has 32 bits. `dispatch` narrows those with a
// cast, so without this bound `--max-rounds 4294967296` would wrap round to 0 instead of being
// refused.
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

// Only the help text names the fallback project. The option itself gets no default, so a run
// without `--project` leaves the record's field empty and whoever takes the record can still tell
// "not given" from a project that was typed.
std::string project_help() {
  return "The GitLab project (default: TAVREL_DISPATCH_PROJECT, else " + std::string(kLabMonorepoProject) + ")";
}

// One definition for the subcommands that share this option, so their id stays "project", the key
// the readers below look it up by. `new` spells out its own because its help names a different
// default.
Arg project_arg() { return Arg::option("project", "project", "PROJECT", project_help()); }

// Every number of this tree is unsigned, may carry one leading "+" and has its range checked
// while parsing.
Arg number(std::string id, std::string long_name, std::string value_name, std::string help,
           std::optional<std::uint64_t> fallback, std::uint64_t min = 0, std::uint64_t max = kAny) {
  // The first string is the id the readers use, the second what the user types after the dashes;
  // they often differ, as in "issues" for `--issue`. Both ends of the range are accepted: with 1
  // and 720, both 1 and 720 pass while 0 and 721 are refused.
  Arg arg = Arg::option(std::move(id), std::move(long_name), std::move(value_name), std::move(help))
                .with_unsigned_range(min, max);
  // The default is handed over as text, as if the user had typed it. With no fallback an option
  // that was not given has no value at all, which `unsigned_value` reports as empty;
  // `--cache-limit-gib` and `--passes` need that difference, since for them a missing value means
  // something other than 0.
  if (fallback) arg.with_default(std::to_string(*fallback));
  return arg;
}

// The closed list of two words is what lets `delivery` below test for "local" alone. There is
// deliberately no default here: an unset option must stay distinguishable from an explicit
// `--delivery ci`, because the help promises that TAVREL_DELIVERY is asked in between.
Arg delivery_arg(std::string help) {
  return Arg::option("delivery", "delivery", "DELIVERY", std::move(help))
      .with_values({{"ci", "The merge request pipeline proves the head (today's rule)"},
                    {"local", "No merge request pipeline: the local verify stamp of the head proves it"}});
}

// Required in the grammar, and read again with `required_value` when the record is built, so a
// mismatch of the id "request_file" surfaces as an error rather than as an empty path.
Arg request_file_arg() { return Arg::option("request_file", "request-file", "REQUEST_FILE", "").with_required(); }
// A required positional argument with no help text of its own. The value stays plain text: nothing
// here checks the form of a run or grant id.
Arg operand(std::string id, std::string value_name) {
  return Arg::positional_arg(std::move(id), std::move(value_name), "").with_required();
}

// Gives `dispatch` and `gate` the same watch options under the same ids, which is why one reader,
// `watch`, serves both. The timings are refused without `--watch`. Their range still admits 0:
// `--watch --fallback-secs 0` gets through the parser and is turned down later by
// `watch_settings_from_args`, which also guards the per-minute cap.
void add_watch_args(Command& command) {
  command
      .with_arg(Arg::flag("watch", "watch",
                          "Stay running: a pass at start, one after any wake-up event (debounced) and one every "
                          "--fallback-secs. Needs the machine identity's credentials. Passes never overlap; SIGTERM "
                          "ends it after the pass in progress"))
      .with_arg(number("debounce_secs", "debounce-secs", "DEBOUNCE_SECS",
                       "With --watch: events that arrive within this window of the first one make one pass; two "
                       "passes start at least this far apart (the notes and labels a pass writes come back as events)",
                       5)
                    .with_requires({"watch"}))
      .with_arg(number("fallback_secs", "fallback-secs", "FALLBACK_SECS",
                       "With --watch: a pass this often even when no event came (the poll that always works)", 300)
                    .with_requires({"watch"}))
      .with_arg(number("max_passes_per_min", "max-passes-per-min", "MAX_PASSES_PER_MIN",
                       "With --watch: at most this many passes start in any minute (a pass delayed by it says so in "
                       "the log)",
                       6)
                    .with_requires({"watch"}))
      .with_arg(number("passes", "passes", "PASSES", "With --watch: stop after this many passes (for tests)",
                       std::nullopt)
                    .with_requires({"watch"})
                    .with_hidden());
}

// Builds the options that `dispatch` reads back by id. Some rules in the help text are not rules
// of this grammar: with neither `--issue` nor `--label` the parse succeeds and the record carries
// two empty lists, and several labels without `--watch` also parse. Whoever consumes the record
// has to hold it to them. The defaults passed here are the ones a command line gets; the
// initialisers in `DispatchArgs` count only for a record built without the parser.
Command dispatch_command() {
  Command c("dispatch",
            "Take trusted issues, claim them as the bot and start an agent on each (stage 1: run by hand; never an "
            "MCP tool)");
  c.with_arg(project_arg())
      .with_arg(number("issues", "issue", "IID",
                       "Work this issue (repeatable). Selection is explicit: --issue or --label is required",
                       std::nullopt)
                    .with_append())
      .with_arg(Arg::option("label", "label", "LABEL",
                            "Work the open issues that carry this label (for example agent::ready); with --issue, "
                            "those that carry it. Repeatable only with --watch: every pass then runs once per label, "
                            "in the order given")
                    .with_append())
      .with_arg(number("max", "max", "MAX", "At most this many new claims in this run", 1))
      .with_arg(number("concurrent", "concurrent", "CONCURRENT", "At most this many issues in agent::working overall", 2))
      .with_arg(number("max_hours", "max-hours", "MAX_HOURS",
                       "Wall-time cap per issue, in hours: past it a working issue becomes agent::blocked", 4))
      .with_arg(number("stall_minutes", "stall-minutes", "STALL_MINUTES",
                       "Minutes an author may sit idle without a merge request before it is nudged once, then "
                       "blocked after as many more minutes",
                       20))
      .with_arg(number("idle_close_minutes", "idle-close-minutes", "IDLE_CLOSE_MINUTES",
                       "Minutes an author may sit idle while its issue is agent::blocked, or its approved merge "
                       "request waits for the gate or a person, before its session is closed (the worktree is kept); "
                       "0 never closes one",
                       30))
      .with_arg(number("stale_hours", "stale-hours", "STALE_HOURS",
                       "Hours an open merge request of the bot may go with no progress (and no green pipeline) before "
                       "it is flagged on its issue; 0 turns the stale sweep off",
                       24))
      .with_arg(number("stale_grace_hours", "stale-grace-hours", "STALE_GRACE_HOURS",
                       "Hours after the flag before a stale merge request is closed, its branch archived and its "
                       "issue sent back",
                       6))
      .with_arg(number("max_open_mrs", "max-open-mrs", "MAX_OPEN_MRS",
                       "Nothing new is claimed while the bot has this many merge requests open", 8))
      .with_arg(number("cache_limit_gib", "cache-limit-gib", "CACHE_LIMIT_GIB",
                       "GiB each shared cargo cache (verify's and the agents') may take before it is pruned (also "
                       "when the disk is at 80%); default: TAVREL_CACHE_LIMIT_GIB, else 120",
                       std::nullopt))
      .with_arg(Arg::option("agent", "agent", "AGENT",
                            "The agent kind: claude, codex…; a comma-separated order of preference (codex,claude) or "
                            "`auto` (codex, then claude) claims with the first vendor that has quota left (pellow's "
                            "quotas, TAVREL_QUOTAS_URL). Default: TAVREL_DEFAULT_AGENT, else claude"))
      .with_arg(Arg::option("gateway", "gateway", "GATEWAY",
                            "Route the author agent through a local gateway (e.g. pellow); default: "
                            "TAVREL_DISPATCH_GATEWAY"))
      .with_arg(Arg::option("gateway_model", "gateway-model", "MODEL",
                            "Model or route to request from the gateway (e.g. deepseek-v3, deepseek/v3); default: "
                            "TAVREL_DISPATCH_GATEWAY_MODEL"))
      .with_arg(Arg::option("reviewer", "reviewer", "REVIEWER",
                            "The agent kind that reviews the bot's merge requests (default, or `auto`: the first "
                            "startable kind other than the author's with quota left, preferring codex, then gemini, "
                            "then claude)"))
      .with_arg(Arg::option("reviewer_model", "reviewer-model", "MODEL",
                            "The requested reviewer model (Claude alias/id or Codex model id); Codex runs its "
                            "configured model only when explicitly set. For same-vendor reviews it must differ from "
                            "the author's known model"))
      .with_arg(number("max_rounds", "max-rounds", "MAX_ROUNDS",
                       "At most this many rounds of review and fixes before the issue becomes agent::blocked", 3, 0,
                       kU32))
      .with_arg(number("max_ci_rounds", "max-ci-rounds", "MAX_CI_ROUNDS",
                       "At most this many CI fix rounds (the author is sent back to work when its merge request's "
                       "pipeline fails in its own area) per issue before it becomes agent::blocked",
                       2, 0, kU32))
      .with_arg(delivery_arg("What proves a merge request's head: `ci` (its pipeline) or `local` (no MR pipeline: the "
                             "`just verify` stamp of the head under TAVREL_VERIFY_DIR); default: TAVREL_DELIVERY, else "
                             "ci"))
      .with_arg(Arg::flag("no_review", "no-review",
                          "Skip the review loop: a green merge request that closes the issue goes straight to "
                          "agent::review"))
      .with_arg(number("min_ready", "min-ready", "MIN_READY",
                       "Refill (#153): with `--label agent::ready`, when fewer than this many open issues carry it, "
                       "one issue of the earliest open milestone with no `agent::` label gets `plan::split` per pass "
                       "and a planner splits it into `agent::ready` issues; 0 turns the refill, the planners and the "
                       "weekly debt pass off",
                       4))
      .with_arg(number("max_split", "max-split", "MAX_SPLIT",
                       "Refill: never more than this many open `plan::split` issues at once", 2))
      .with_arg(number("max_children", "max-children", "MAX_CHILDREN",
                       "A planner creates at most this many child issues per run", 5))
      .with_arg(Arg::flag("dry_run", "dry-run",
                          "Say what would be reconciled, claimed and started and why the rest is skipped; change "
                          "nothing, read no secret"));
  add_watch_args(c);
  return c;
}

// Builds the options that `gate` reads back by id. `--breaker-reset` and `--note` require each
// other, so either one alone is a usage error, and `--area` is accepted only beside them. A reset
// also excludes `--merge` and `--mr`, which keeps clearing the breaker a run of its own.
// `--max-in-flight` starts at 1, since 0 would leave no room for a merge, whereas 0 for
// `--max-per-hour` is the documented way to say "no cap".
Command gate_command() {
  Command c("gate",
            "The deterministic merge gate's evaluation (stage 4): per merge request of an agent::review issue, "
            "whether the gate would merge it and why not (read-only: it never writes to GitLab)");
  c.with_arg(project_arg())
      .with_arg(number("mrs", "mr", "IID", "Evaluate only this merge request (repeatable)", std::nullopt).with_append())
      .with_arg(number("max_lines", "max-lines", "MAX_LINES", "Changed lines at most for tiers 0 and 1", 400))
      .with_arg(number("max_lines_infra", "max-lines-infra", "MAX_LINES_INFRA",
                       "Changed lines at most for tiers 2 and 3", 200))
      .with_arg(number("max_lines_big", "max-lines-big", "MAX_LINES_BIG",
                       "Changed lines at most for a merge request both review lenses approved with a green pipeline "
                       "and green mutation jobs",
                       1000))
      .with_arg(delivery_arg("What proves a merge request's head: `ci` (a green pipeline with its check and mutation "
                             "jobs) or `local` (no MR pipeline: the `just verify` stamp of the head under "
                             "TAVREL_VERIFY_DIR); default: TAVREL_DELIVERY, else ci"))
      .with_arg(Arg::flag("merge", "merge",
                          "Merge what is eligible: the merger's own identity (TAVREL_GATE_CREDENTIALS), at most one "
                          "merge per run"))
      .with_arg(number("max_per_hour", "max-per-hour", "MAX_PER_HOUR",
                       "With --merge: at most this many merges by the merger in the last hour (counted from GitLab); "
                       "0 = no cap (default)",
                       0))
      .with_arg(number("max_in_flight", "max-in-flight", "MAX_IN_FLIGHT",
                       "With --merge: at most this many of the gate's merges with their main pipeline still pending "
                       "(a run merges up to the difference, at most one per owner area, oldest first); 1 is one merge "
                       "at a time",
                       3, 1))
      .with_arg(number("breaker_reverts", "breaker-reverts", "BREAKER_REVERTS",
                       "With --merge: reverts of the gate's merges in one area that open its circuit breaker (no "
                       "merges for that area until it closes)",
                       2))
      .with_arg(number("breaker_days", "breaker-days", "BREAKER_DAYS",
                       "With --merge: the breaker counts reverts of the last this many days (it closes by itself "
                       "after that)",
                       7))
      .with_arg(Arg::flag("breaker_reset", "breaker-reset",
                          "Clear the circuit breaker (the reverts the gate made as a mistake stop counting): a note on "
                          "each counted merge request and a change event; the merger's credentials, like --merge. "
                          "Needs --note; --area limits it")
                    .with_requires({"note"})
                    .with_conflicts({"merge", "mrs"}))
      .with_arg(Arg::option("area", "area", "AREA", "With --breaker-reset: only this area (default: every area)")
                    .with_requires({"breaker_reset"}))
      .with_arg(Arg::option("note", "note", "NOTE", "With --breaker-reset: why (kept in the audit note and the event)")
                    .with_requires({"breaker_reset"}));
  add_watch_args(c);
  return c;
}

// For groups that do nothing by themselves: the bare word, such as `issues grants`, is refused by
// the parser. `units` is left out of this on purpose of its record, whose action is optional, so
// `issues units` alone is a valid command.
Command with_nested(Command command) { return std::move(command).requiring_subcommand(); }

}  // namespace

// Changes the caller's command in place. Each word added here needs a branch in
// `parse_issues_command` and an alternative in `IssuesCommand`; a word known only to the grammar
// would parse and then fail there as an unknown subcommand.
void add_issues_grammar(Command& issues) {
  issues.placeholder = false;
  issues.subcommand_required = true;
  issues.help_on_empty = true;
  issues.with_subcommand(
      with_nested(Command("authority", "Trusted fenced execution authority (protected controller only)"))
          .with_subcommand(Command("reserve", "Reserve one slot with an explicit idempotency request (protected "
                                              "controller only)")
                               .with_arg(request_file_arg()))
          .with_subcommand(Command("get", "Read a fenced run; a receipt is not permission to launch a process")
                               .with_arg(operand("run", "RUN")))
          .with_subcommand(Command("inventory", "Complete trusted machine inventory (no partial pages)"))
          .with_subcommand(Command("transition", "Apply a closed, fenced transition (protected controller only)")
                               .with_arg(operand("run", "RUN"))
                               .with_arg(request_file_arg()))
          .with_subcommand(Command("task", "Read the server-sealed immutable task for one run").with_arg(operand("run", "RUN"))));
  // The same nesting as `authority`: the inner words are matched one level down, so "get" can
  // exist in both groups without clashing, each with its own operand id ("run" there, "id" here).
  issues.with_subcommand(
      with_nested(Command("grants", "Manage your own scoped execution delegation"))
          .with_subcommand(Command("create", "Explicitly delegate execution of one issue from your signed-in account")
                               .with_arg(request_file_arg()))
          .with_subcommand(Command("list", "List only your own grants"))
          .with_subcommand(Command("get", "Read one of your own grants").with_arg(operand("id", "ID")))
          .with_subcommand(Command("revoke", "Block new work and request protected containment of your grant")
                               .with_arg(operand("id", "ID"))));
  issues.with_subcommand(dispatch_command());
  issues.with_subcommand(
      Command("status",
              "The issues by agent:: label with their merge request, pipeline and the dispatcher's timings (read-only)")
          .with_arg(project_arg()));
  issues.with_subcommand(gate_command());
  // Acting is opt-in: without `--apply` the flag reads as false and the record asks for a dry run.
  // An empty issue list means the run is not narrowed to particular issues.
  issues.with_subcommand(
      Command("repair",
              "Repairs the author worktrees of open agent::blocked, working and review issues: a stale credential "
              "helper or identity is rewritten, a branch with commits not on origin is pushed (never forced), a "
              "missing merge request is opened, and an issue blocked for the push goes back to agent::review. A dry "
              "run unless --apply")
          .with_arg(project_arg())
          .with_arg(number("issues", "issue", "IID", "Repair only this issue (repeatable)", std::nullopt).with_append())
          .with_arg(Arg::flag("apply", "apply",
                              "Act: without it nothing is changed, pushed or written to GitLab (the report says what "
                              "would be)")));
  // The three inner commands treat the milestone differently. `sync` and `status` may leave it out
  // and fall back to the earliest due one, while `close-check` must be told which milestone it
  // judges, so there it is required and its record holds a plain string. `--sha` describes the
  // files given with `--from` and is refused without them.
  issues.with_subcommand(
      with_nested(Command("hardening",
                          "Milestone mode's hardening ledger: sync the nightly mutation run's survivors into it, its "
                          "status, and whether the milestone may close"))
          .with_subcommand(
              Command("sync", "Write the nightly mutation run's survivors into the milestone's ledger issue (created "
                              "when missing)")
                  .with_arg(project_arg())
                  .with_arg(Arg::option("milestone", "milestone", "MILESTONE",
                                        "The milestone (default: the earliest due active milestone, the one the refill "
                                        "plans first)"))
                  .with_arg(Arg::option("from", "from", "SURVIVORS_JSON",
                                        "Read the survivors from these files instead of the latest nightly jobs' "
                                        "artifacts (repeatable)")
                                .with_append())
                  .with_arg(Arg::option("sha", "sha", "SHA",
                                        "With --from: the main commit the files come from (default: unknown, which "
                                        "close-check never accepts)")
                                .with_requires({"from"}))
                  .with_arg(Arg::flag("dry_run", "dry-run", "Say what would change; write nothing")))
          .with_subcommand(Command("status", "The milestone's ledger: its issue, survivor count and the main commit of "
                                             "its run (read-only)")
                               .with_arg(project_arg())
                               .with_arg(Arg::option("milestone", "milestone", "MILESTONE",
                                                     "The milestone (default: the earliest due active milestone)")))
          .with_subcommand(Command("close-check", "Exit 0 only when the milestone may close: no survivor, and the "
                                                  "ledger's run is main's head (read-only)")
                               .with_arg(project_arg())
                               .with_arg(Arg::option("milestone", "milestone", "MILESTONE", "The milestone to close")
                                             .with_required())));
  // `--passes` has no default, so its absence reaches the record as an empty optional and means
  // "run until stopped". Unlike the option of the same name under the watch options, it is shown
  // in the help and does not depend on another flag.
  issues.with_subcommand(
      Command("watch-events",
              "What a coordinator waits on (blocked, needs a person, alerts, merges, an open gate breaker) as one "
              "JSON event per line, each once, surviving restarts (read-only; runs until stopped, or --passes)")
          .with_arg(project_arg())
          .with_arg(number("interval_secs", "interval-secs", "INTERVAL_SECS", "Seconds between two passes", 60))
          .with_arg(number("passes", "passes", "PASSES",
                           "Stop after this many passes and print a result line (default: run until stopped)",
                           std::nullopt)));
  // Title, milestone and owner look optional to the parser because `--template` must work without
  // them; `new_issue` demands them otherwise. `--ready` and `--hold` exclude each other, as they
  // would label the issue with opposite intents. The id "template" fills the field
  // `template_only`, the one place in this record where the two names differ.
  issues.with_subcommand(
      Command("new", "File an issue the loop will take: checks the required sections, resolves the milestone and "
                     "labels the issue")
          .with_arg(Arg::option("title", "title", "TITLE", "The issue's title"))
          .with_arg(Arg::option("milestone", "milestone", "MILESTONE",
                                "The milestone, by its `M0x` prefix (one active milestone must match)"))
          .with_arg(Arg::option("owner", "owner", "OWNER", "The owning area (repeatable): corvexa, portal or miltrane")
                        .with_append())
          .with_arg(Arg::option("severity", "severity", "SEVERITY", "The severity label: P0, P1, P2 or P3"))
          .with_arg(Arg::flag("ready", "ready", "Also label it agent::ready, so the loop takes it"))
          .with_arg(Arg::flag("hold", "hold",
                              "Label it agent::hold instead: the loop leaves it until a person releases it")
                        .with_conflicts({"ready"}))
          .with_arg(Arg::flag("dry_run", "dry-run",
                              "Check everything that needs no network and print what would be filed, writing nothing"))
          .with_arg(Arg::option("body_file", "body-file", "BODY_FILE", "The markdown body (default: stdin)"))
          .with_arg(Arg::flag("template", "template", "Print an empty body with every required section and exit"))
          .with_arg(Arg::option("project", "project", "PROJECT",
                                "The GitLab project path (default: " + std::string(kLabMonorepoProject) + ")")));
  // The window is bounded in the grammar, so the record's `since_hours` lies between 1 and 720
  // whenever it comes from a command line; both 0 and 721 stop at the parser.
  issues.with_subcommand(
      Command("tool-errors",
              "Collect the masked tool errors of the local Claude and Codex transcripts into the observability events")
          .with_arg(number("since_hours", "since-hours", "SINCE_HOURS",
                           "Read transcripts modified in the last N hours (1 to 720)", 24, 1, 720))
          .with_arg(Arg::flag("dry_run", "dry-run", "Print the events and send nothing")));
  // Git calls a credential helper with the operation as its last argument, which is why `op` is
  // positional while the folder is a named option that can be fixed in the configured helper line.
  // The list of values admits git's three operations and nothing else.
  issues.with_subcommand(
      Command("git-credential",
              "git's credential helper of the bot's worktrees (set by dispatch): prints the bot's token from the "
              "run's file")
          .with_hidden()
          .with_arg(Arg::option("dir", "dir", "DIR", "The run's directory (token, meta.json)").with_required())
          .with_arg(Arg::positional_arg("op", "OP", "get (prints the credentials), store or erase (no-ops)")
                        .with_required()
                        .with_values({{"get", ""}, {"store", ""}, {"erase", ""}})));
  // The trailing positional collects everything that remains, dashes included, so the agent's own
  // options are not taken for options of this command. For example `sandbox-run --plan p.json --
  // git --version` yields the plan "p.json" and the command "git", "--version".
  issues.with_subcommand(
      Command("sandbox-run",
              "Start an agent's run in its sandbox as the loop wrote it down, with its way out (set by dispatch: "
              "the launcher of the agent's tab)")
          .with_hidden()
          .with_arg(Arg::option("plan", "plan", "PLAN", "The run's sandbox, as the loop wrote it").with_required())
          .with_arg(Arg::positional_arg("command", "COMMAND", "What runs in the sandbox, with its arguments")
                        .with_required()
                        .with_trailing()));
  // Each `--listen` is kept as one unsplit string, such as "8080=/run/a.sock"; neither the port
  // nor the socket path is checked at this stage. The option may be absent, which gives an empty
  // list, but a command to run is required.
  issues.with_subcommand(
      Command("sandbox-relay",
              "Relay a sandbox's loopback ports to its forwarder's sockets, then run the command (inside the sandbox)")
          .with_hidden()
          .with_arg(Arg::option("listen", "listen", "PORT=SOCKET", "A port of the loopback and the socket it reaches")
                        .with_append())
          .with_arg(Arg::positional_arg("command", "COMMAND", "What runs beside the relays, with its arguments")
                        .with_required()
                        .with_trailing()));
  issues.with_subcommand(
      Command("ci-runners",
              "Whether a trusted runner lent to the project is online (the pre-push hook asks before it skips the "
              "local verify)")
          .with_hidden()
          .with_arg(project_arg()));
  // Not wrapped in `with_nested`: a bare `issues units` parses, and the reader below must
  // therefore cope with a missing inner word.
  issues.with_subcommand(
      Command("units",
              "The dispatcher's systemd user units, kept in step with this CLI (status | sync [--install]; Linux "
              "with systemd)")
          .with_subcommand(Command("status", "Per embedded unit: installed or not, identical or different, its "
                                             "drop-ins, active and enabled (read-only)"))
          .with_subcommand(Command("sync", "Write the units that are missing or different, migrate local options into "
                                           "a drop-in, daemon-reload and restart what was active (never enables a "
                                           "unit)")
                               .with_arg(Arg::flag("install", "install",
                                                   "Also enable the user timer that runs this sync every 10 minutes "
                                                   "(the one unit this command enables)"))));
}

namespace {

// Reads a number that has a default in the grammar, so the 0 is reached only when the id has no
// value at all. Use it just for such options: take the default away, or misspell the id, and the
// record silently holds 0, which for `idle_close_minutes` or `max_per_hour` switches a limit off.
// Options without a default are read with `unsigned_value` directly.
std::uint64_t count(const Matches& m, std::string_view id) { return m.unsigned_value(id).value_or(0); }

// Reads a repeatable number in the order given, duplicates included: `--issue 7 --issue +12
// --issue 7` gives 7, 12, 7. An option that was never given yields an empty list.
std::vector<std::uint64_t> counts(const Matches& m, std::string_view id) {
  std::vector<std::uint64_t> out;
  for (const auto& text : m.values(id)) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // `std::stoull` throws on text that is not a number or does not fit. The range check during
    // parsing has already refused such values, so this function must only be used for ids declared
    // through `number`.
    out.push_back(std::stoull(std::string(digits)));
  }
  return out;
}

// Empty means the option was not given, so the choice is left to the environment and the built-in
// default. Returning `kCi` here instead would make an unset option override TAVREL_DELIVERY.
std::optional<DeliveryMode> delivery(const Matches& m) {
  auto value = m.value("delivery");
  if (!value) return std::nullopt;
  // Everything but "local" becomes `kCi`. That holds only because `delivery_arg` admits two words;
  // a third mode added there needs its own case here, or it would be read as `ci` without any
  // error.
  return *value == "local" ? DeliveryMode::kLocal : DeliveryMode::kCi;
}

// Filled by position, so the order must follow the fields of `WatchArgs`. Three neighbours have
// the same type, and swapping two of them would still compile while, for instance, turning the
// debounce into the fallback. `passes` stays optional: empty means no limit on the number of
// passes.
WatchArgs watch(const Matches& m) {
  return WatchArgs{m.flag("watch"), count(m, "debounce_secs"), count(m, "fallback_secs"), count(m, "max_passes_per_min"),
                   m.unsigned_value("passes")};
}

// Copies the matches field by field and judges nothing. Three kinds of reading matter: `count` for
// numbers with a default, `value` or `unsigned_value` where "not given" must survive, and `counts`
// or `values` for repeatable options, which come out as empty lists when absent.
DispatchArgs dispatch(const Matches& m) {
  DispatchArgs a;
  a.project = m.value("project");
  a.issues = counts(m, "issues");
  a.label = m.values("label");
  a.max = count(m, "max");
  a.concurrent = count(m, "concurrent");
  a.max_hours = count(m, "max_hours");
  a.stall_minutes = count(m, "stall_minutes");
  a.idle_close_minutes = count(m, "idle_close_minutes");
  a.stale_hours = count(m, "stale_hours");
  a.stale_grace_hours = count(m, "stale_grace_hours");
  a.max_open_mrs = count(m, "max_open_mrs");
  // Kept optional rather than read with `count`: an unset limit falls back to
  // TAVREL_CACHE_LIMIT_GIB and then 120, and a 0 in its place would look like a limit the user had
  // asked for.
  a.cache_limit_gib = m.unsigned_value("cache_limit_gib");
  a.agent = m.value("agent");
  a.gateway = m.value("gateway");
  a.gateway_model = m.value("gateway_model");
  a.reviewer = m.value("reviewer");
  a.reviewer_model = m.value("reviewer_model");
  // The cast loses nothing because the grammar caps both round options at the largest 32-bit
  // value. Raising that cap without widening the field would bring truncation back.
  a.max_rounds = static_cast<std::uint32_t>(count(m, "max_rounds"));
  a.max_ci_rounds = static_cast<std::uint32_t>(count(m, "max_ci_rounds"));
  a.delivery = delivery(m);
  a.no_review = m.flag("no_review");
  a.min_ready = count(m, "min_ready");
  a.max_split = count(m, "max_split");
  a.max_children = count(m, "max_children");
  a.dry_run = m.flag("dry_run");
  a.watch = watch(m);
  return a;
}

// The counterpart of `gate_command`, with the same split between defaulted and optional values as
// `dispatch`. The combinations of merge, reset, area and note are not checked again, since the
// parser has refused the forbidden ones by the time this runs.
GateArgs gate(const Matches& m) {
  GateArgs a;
  a.project = m.value("project");
  a.mrs = counts(m, "mrs");
  a.max_lines = count(m, "max_lines");
  a.max_lines_infra = count(m, "max_lines_infra");
  a.max_lines_big = count(m, "max_lines_big");
  a.delivery = delivery(m);
  a.merge = m.flag("merge");
  a.max_per_hour = count(m, "max_per_hour");
  a.max_in_flight = count(m, "max_in_flight");
  a.breaker_reverts = count(m, "breaker_reverts");
  a.breaker_days = count(m, "breaker_days");
  a.breaker_reset = m.flag("breaker_reset");
  a.area = m.value("area");
  a.note = m.value("note");
  a.watch = watch(m);
  return a;
}

// Fills the record by position, in the field order of `NewArgs`; the flags sit side by side, so a
// reordered struct could swap them without a compile error. What follows checks presence only, not
// the content of a title or whether a milestone exists.
std::expected<NewArgs, CommandError> new_issue(const Matches& m) {
  NewArgs a{m.value("title"), m.value("milestone"), m.values("owner"), m.value("severity"),
            m.flag("ready"),  m.flag("hold"),       m.flag("dry_run"),   m.value("body_file"),
            m.flag("template"), m.value("project")};
  if (!a.template_only) {
    // Without --template the three describe the issue and must be given, each refused in the
    // filing's own words: the two that name the issue point to the template, which shows what a
    // filing needs.
    if (!a.title || !a.milestone)
      return fail(with_next_hint(new_command_error(exit_code::kUsage, "--title and --milestone are required"),
                                 "--template"));
    // Reached only once title and milestone are there, so a call with none of the three reports
    // the missing title and milestone first and the owner on the next attempt. The hint shows a
    // usable value because the template would not help with this option.
    if (a.owner.empty())
      return fail(with_next_hint(new_command_error(exit_code::kUsage, "at least one --owner is required"),
                                 "--owner portal"));
  }
  return a;
}

// Resolves one more level of subcommand and hands its word and matches to `parse`. The return type
// is spelled out from the call because the body also returns early with the error when no inner
// word was matched, and plain deduction could not reconcile the two. `parse` must therefore return
// a `std::expected` that can carry a `CommandError`.
template <typename Parse>
auto nested(const Matches& m, Parse&& parse) -> decltype(parse(std::string(), m)) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(m));
  return parse(word, *sub);
}

}  // namespace

// Tests the matched word against each subcommand in turn and returns on the first hit. For example
// `issues authority get r1` matches "authority" here, "get" inside `nested`, and ends as an
// `AuthorityArgs` holding an `AuthorityGet` whose run is "r1". Nothing is carried out and no file
// is opened; the result is only the record.
std::expected<IssuesCommand, CommandError> parse_issues_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  // From here on, ids are looked up in the subcommand's own matches. Reading them from `matches`,
  // one level up, would miss the options given after the word.
  const Matches& m = *sub;
  // The lambda names its return type because its branches return different things, a record or a
  // failure, which both have to convert to the same `std::expected`.
  if (word == "authority")
    return nested(m, [](const std::string& w, const Matches& s) -> std::expected<IssuesCommand, CommandError> {
      if (w == "reserve") return AuthorityArgs{AuthorityReserve{TAVREL_TRY(required_value(s, "request_file"))}};
      if (w == "get") return AuthorityArgs{AuthorityGet{TAVREL_TRY(required_value(s, "run"))}};
      if (w == "inventory") return AuthorityArgs{AuthorityInventory{}};
      if (w == "task") return AuthorityArgs{AuthorityTask{TAVREL_TRY(required_value(s, "run"))}};
      // The two values are taken one after the other, so when both are missing the error names the
      // run. Held in locals first, they can then be moved into the record.
      if (w == "transition") {
        auto run = TAVREL_TRY(required_value(s, "run"));
        auto request_file = TAVREL_TRY(required_value(s, "request_file"));
        return AuthorityArgs{AuthorityTransition{std::move(run), std::move(request_file)}};
      }
      // Only reached when the grammar offers a word that has no branch above, so it reports a
      // disagreement between the two halves rather than a typing mistake, which the parser catches
      // earlier.
      return fail(unknown_subcommand(w));
    });
  if (word == "grants")
    return nested(m, [](const std::string& w, const Matches& s) -> std::expected<IssuesCommand, CommandError> {
      if (w == "create") return GrantArgs{GrantCreate{TAVREL_TRY(required_value(s, "request_file"))}};
      if (w == "list") return GrantArgs{GrantList{}};
      if (w == "get") return GrantArgs{GrantGet{TAVREL_TRY(required_value(s, "id"))}};
      if (w == "revoke") return GrantArgs{GrantRevoke{TAVREL_TRY(required_value(s, "id"))}};
      return fail(unknown_subcommand(w));
    });
  if (word == "dispatch") return dispatch(m);
  if (word == "status") return StatusArgs{m.value("project")};
  if (word == "gate") return gate(m);
  if (word == "repair") return RepairArgs{m.value("project"), counts(m, "issues"), m.flag("apply")};
  if (word == "hardening")
    return nested(m, [](const std::string& w, const Matches& s) -> std::expected<IssuesCommand, CommandError> {
      if (w == "sync")
        return HardeningArgs{HardeningSyncArgs{s.value("project"), s.value("milestone"), s.values("from"),
                                               s.value("sha"), s.flag("dry_run")}};
      // Shares no record with `close-check`: the optional milestone in `LedgerArgs` lets the
      // default apply, while `CloseArgs` cannot be built without one.
      if (w == "status") return HardeningArgs{LedgerArgs{s.value("project"), s.value("milestone")}};
      if (w == "close-check") {
        auto milestone = TAVREL_TRY(required_value(s, "milestone"));
        return HardeningArgs{CloseArgs{s.value("project"), std::move(milestone)}};
      }
      return fail(unknown_subcommand(w));
    });
  if (word == "watch-events")
    return WatchEventsArgs{m.value("project"), count(m, "interval_secs"), m.unsigned_value("passes")};
  // Unwraps the result first, so a refused filing returns its own usage error and a good one
  // converts from `NewArgs` into the variant.
  if (word == "new") return TAVREL_TRY(new_issue(m));
  if (word == "tool-errors") return ToolErrorsArgs{count(m, "since_hours"), m.flag("dry_run")};
  if (word == "git-credential") {
    auto dir = TAVREL_TRY(required_value(m, "dir"));
    auto op = TAVREL_TRY(required_value(m, "op"));
    return HelperArgs{std::move(dir), std::move(op)};
  }
  if (word == "ci-runners") return CiRunnersArgs{m.value("project")};
  // The plan is checked again here, but the command is passed on as it was matched. That it is not
  // empty rests on the grammar, where the trailing positional is required.
  if (word == "sandbox-run") return SandboxRunArgs{TAVREL_TRY(required_value(m, "plan")), m.values("command")};
  if (word == "sandbox-relay") return SandboxRelayArgs{m.values("listen"), m.values("command")};
  if (word == "units") {
    UnitsArgs units;
    // Asks for the name directly instead of using `matched_subcommand`, which fails when there is
    // none. With a bare `issues units` the body is skipped and the action stays empty, so the
    // record tells "no word given" apart from an explicit `status`.
    if (const auto& action = m.subcommand_name()) {
      if (*action == "status") units.action = UnitsStatus{};
      else if (*action == "sync") units.action = UnitsSyncArgs{m.subcommand()->flag("install")};
      else return fail(unknown_subcommand(*action));
    }
    return units;
  }
  return fail(unknown_subcommand(word));
}

// Looks only at the numbers, not at `args.watch`, so it is meant for a run that is going to watch.
// A debounce of 0 is allowed. `wait_seconds` turns the unsigned counts into chrono's signed
// seconds, and `passes` is not carried over: a caller that honours it must read it from `args`.
std::expected<WatchSettings, CommandError> watch_settings_from_args(const WatchArgs& args) {
  // By the meaning of the options, a zero fallback would leave no pause between polls and a zero
  // cap would let no pass start in any minute. One message covers both, so it does not say which
  // of the two was wrong.
  if (args.fallback_secs == 0 || args.max_passes_per_min == 0)
    return fail(exit_code::kUsage, "--fallback-secs and --max-passes-per-min must be at least 1");
  return WatchSettings{wait_seconds(args.debounce_secs), wait_seconds(args.fallback_secs),
                       args.max_passes_per_min};
}

}  // namespace tavrel
