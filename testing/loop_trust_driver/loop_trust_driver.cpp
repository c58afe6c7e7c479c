// A test-only program that runs the select phase's steps from its own process, one JSON line per
// step on standard output:
//   select <iid>... [--bot <id>] [--dry-run]   one pass over the issues: each one's candidate or
//                                               error (the pass stops there), then the skipped list
//   readiness <iid>                             the readiness answer of one issue
//   label-history <iid> --bot <id> --floor <s> --now <s> [--write]
//                                               the person's returns (journaled with --write)
//   state-events <iid>                          the issue's state events, or null
//   refill <iid> --min-ready <n> [--dry-run]    the refill's report (its step line on standard
//                                               error, its journal event unless dry)
// GitLab comes from TAVREL_TEST_GITLAB_URL, _CA_FILE (the authority to trust), _TOKEN and
// _PROJECT; the authority lists and the journal's folder from the usual variables.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/label_history.hpp"
#include "cli/src/services/loop_gitlab/ready_selection.hpp"
#include "cli/src/services/loop_gitlab/state_events.hpp"

namespace {
using namespace tavrel;
using nlohmann::json;

// The shape of an error in a step's output line. `exit` is the same code the step then returns
// from main, so a caller can check the JSON line against the exit status.
json error_json(const CommandError& error) { return {{"message", error.message}, {"exit", error.code}}; }

// dump() without an indent keeps the object on one line, and std::endl flushes it, so the lines of
// earlier issues are already out if a later one ends the run.
void print(const json& line) { std::cout << line.dump() << std::endl; }

// One set of options serves all modes, and a mode reads just the fields it needs. `bot` is
// optional because "no bot given" must stay different from a user ID: label-history answers it
// with an error of its own.
struct Options {
  std::vector<std::uint64_t> iids;
  std::optional<std::uint64_t> bot;
  std::uint64_t floor = 0;
  std::uint64_t now = 0;
  std::uint64_t min_ready = 0;
  bool dry_run = false;
  bool write = false;
};

// Starts at 2 because argv[1] is the mode. A flag with a value consumes the next argument through
// ++i, so `--bot 100 7` gives bot 100 and issue 7. What matches no flag is read as an issue
// number, so flags and numbers may come in any order.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--dry-run") options.dry_run = true;
    else if (arg == "--write") options.write = true;
    else if (arg == "--bot" && i + 1 < argc) options.bot = std::stoull(argv[++i]);
    else if (arg == "--floor" && i + 1 < argc) options.floor = std::stoull(argv[++i]);
    else if (arg == "--now" && i + 1 < argc) options.now = std::stoull(argv[++i]);
    else if (arg == "--min-ready" && i + 1 < argc) options.min_ready = std::stoull(argv[++i]);
    else options.iids.push_back(std::stoull(std::string(arg)));
  }
  return options;
}

// Two failures stay apart here: an error from GitLab is passed on unchanged, while an answer that
// does not read as an issue becomes kUnavailable with the issue's number in the message.
std::expected<IssueRecord, CommandError> read_issue(const GitLabApi& api, std::uint64_t iid) {
  auto answer = get_gitlab_project_list(api, "/issues/" + std::to_string(iid));
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto issue = read_issue_record(*answer);
  if (!issue) return fail(exit_code::kUnavailable, "issue #" + std::to_string(iid) + " does not read");
  return *issue;
}

// The context, with its access level memo, and the pass are built once and shared by all the
// issues, so the skipped records pile up in `pass` across the loop and are printed once at the
// end.
int run_select(const GitLabApi& api, const Env& env, const Options& options) {
  const AuthorityIds ids = read_authority_ids(env);
  AccessLevelMemo memo;
  TrustContext ctx{api, ids, memo};
  SelectionPass pass{options.bot, options.dry_run, {}};
  int status = 0;
  for (std::uint64_t iid : options.iids) {
    auto issue = read_issue(api, iid);
    // Both arms of the conditional need one type, so a failed read is wrapped as the error of a
    // selection. The check below then handles both failures alike.
    auto selected = issue ? select_ready_issues(ctx, pass, *issue)
                          : std::expected<std::optional<ReadyCandidate>, CommandError>(std::unexpected(issue.error()));
    if (!selected) {
      print({{"step", "select"}, {"iid", iid}, {"error", error_json(selected.error())}});
      status = selected.error().code;
      break;
    }
    // A null candidate means the issue was passed over without an error; the reason is then in
    // pass.skipped, not on this line.
    json candidate = nullptr;
    if (*selected) candidate = {{"iid", (*selected)->issue.iid}, {"owner_area", (*selected)->owner_area}};
    print({{"step", "select"}, {"iid", iid}, {"candidate", candidate}});
  }
  // Printed after an error too, so the records of the issues judged before the failure are not
  // lost. For three issues of which the last fails, the output is three select lines and this one.
  print({{"step", "skipped"}, {"skipped", pass.skipped}});
  return status;
}

// Uses the first issue number and ignores others. main refuses an empty list before it gets here,
// so at(0) finds an element.
int run_readiness(const GitLabApi& api, const Options& options) {
  auto issue = read_issue(api, options.iids.at(0));
  if (!issue) {
    print({{"step", "readiness"}, {"error", error_json(issue.error())}});
    return issue.error().code;
  }
  // An empty answer means ready. That is why `ready` is its negation, and why `needs_spec` tests
  // it first before looking inside.
  const auto not_ready = check_issue_readiness(api, *issue);
  print({{"step", "readiness"},
         {"ready", !not_ready},
         {"reason", not_ready ? json(not_ready->reason) : json()},
         {"needs_spec", not_ready && not_ready->needs_spec}});
  return 0;
}

int run_label_history(const GitLabApi& api, const Env& env, const Options& options, std::string_view project) {
  FdWriter out(1), err(2);
  Output output(out, err, true);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext ctx{output, env, runner, clock};
  // The journal is read before the call and handed in with the options. A second run with --write
  // therefore sees the returns that the first one recorded and adds no duplicates, yet still
  // prints them.
  const auto journal = read_dispatch_journal(env);
  auto returned = record_label_history(ctx, api, options.bot, journal,
                                       {project, options.iids.at(0), options.floor, options.now, options.write});
  if (!returned) {
    print({{"step", "label_history"}, {"error", error_json(returned.error())}});
    return returned.error().code;
  }
  print({{"step", "label_history"}, {"returned", *returned}});
  return 0;
}

int run_state_events(const GitLabApi& api, const Options& options) {
  auto events = get_gitlab_project_list(api, "/issues/" + std::to_string(options.iids.at(0)) + "/resource_state_events");
  if (!events) {
    print({{"step", "state_events"}, {"error", error_json(events.error())}});
    return events.error().code;
  }
  // null and an empty array say different things: null means the answer did not read as state
  // events, an empty array that the issue has none.
  json list = nullptr;
  if (auto read = read_issue_state_events(*events)) {
    list = json::array();
    for (const auto& event : *read)
      list.push_back({{"id", event.id}, {"created_at", event.created_at}, {"user_id", event.user_id}, {"reopened", event.reopened}});
  }
  print({{"step", "state_events"}, {"events", list}});
  return 0;
}

// Takes no GitLab handle, because the report works from the options alone. `!options.dry_run`
// tells it whether the change was applied, and 41 is a fixed floor that the test looks for in the
// journal event as label_event_floor.
int run_refill(const Env& env, const Options& options, std::string_view project) {
  FdWriter out(1), err(2);
  Output output(out, err, false);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext ctx{output, env, runner, clock};
  report_planner_refill(ctx, !options.dry_run, project, options.iids.at(0), options.min_ready, 41);
  // A warning is the one sign of trouble this step can turn into an exit code, since no result is
  // taken from the call above.
  return output.warnings().empty() ? 0 : 1;
}

// A path that does not open gives an empty string rather than an error.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The process exits with what the chosen step returns: 0, or the code of the error it printed. Bad
// usage gives 2 and a missing HTTP client 1. `project` and `client` are locals declared before
// `api`, so they outlive the steps that use them.
int main(int argc, char** argv) {
  const Env env = Env::from_process();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const Options options = parse_options(argc, argv);
  auto setting = [&](std::string_view name) { return std::string(env.get(name).value_or("")); };
  const std::string project = setting("TAVREL_TEST_GITLAB_PROJECT");
  // Checked before any step runs, since four of the steps take the first number without looking.
  if (options.iids.empty() && mode != "") {
    std::cerr << "an issue number is needed\n";
    return 2;
  }
  auto client = build_http_client(curl_client_factory(), file_text(setting("TAVREL_TEST_GITLAB_CA_FILE")));
  if (!client) {
    std::cerr << "no HTTP client\n";
    return 1;
  }
  auto api = new_gitlab_api(setting("TAVREL_TEST_GITLAB_URL"), project, setting("TAVREL_TEST_GITLAB_TOKEN"), *client);
  if (!api) {
    std::cerr << api.error().message << "\n";
    return 2;
  }
  if (mode == "select") return run_select(*api, env, options);
  if (mode == "readiness") return run_readiness(*api, options);
  if (mode == "label-history") return run_label_history(*api, env, options, project);
  if (mode == "state-events") return run_state_events(*api, options);
  if (mode == "refill") return run_refill(env, options, project);
  std::cerr << "usage: tavrel_loop_trust_driver select|readiness|label-history|state-events|refill <iid>... [options]\n";
  return 2;
}
