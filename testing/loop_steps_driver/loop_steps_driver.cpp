// A test-only program that runs one select-phase step of the issue loop against a GitLab
// project, as a dispatcher pass would, and prints its outcome as one JSON line:
//   {"step", "dry_run", "result" | "error", "warnings"}
// Usage: tavrel_loop_steps_driver <step> --gitlab <url> --ca <pem file> --project <path>
//        --token <token> [--dry-run] [step options]
//   unblock       --cap <seconds> [--dispatcher-id <id>] [--human-ids <id,id,...>]
//   refill        --min-ready <n> --max-split <n> [--bot-id <id>] [--human-ids <id,id,...>]
//   incidents     [--dispatcher-id <id>] [--monitoring-ids <id,id,...>]
//   planner-gate  --iid <iid> --now <unix seconds>   (the run gate over this machine's journal
//                                                     and the refill gate)
// The person check stands in for the loop's authority settings: a listed id is a configured
// person, any other is refused with the settings' texts.
// The journal is the process's own (XDG_STATE_HOME); the exit code is the step's.

#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/incidents.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/planner_gates.hpp"
#include "cli/src/services/loop_gitlab/refill.hpp"
#include "cli/src/services/loop_gitlab/unblock.hpp"

namespace {
using namespace tavrel;
using json = nlohmann::json;

// The command line after the program name. The keys of `options` have no leading dashes (`--cap
// 7200` is stored as "cap" → "7200"), and an option given twice keeps its last value. `get`
// returns nothing for an absent option, which is how main finds a missing required one and how the
// steps fall back to a default or to "no identity".
struct Args {
  std::string step;
  std::map<std::string, std::string> options;
  bool dry_run = false;
  std::optional<std::string> get(const std::string& key) const {
    const auto it = options.find(key);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// Gives nothing, and so the usage text, when the step is missing, when a word lacks the leading
// `--`, or when an option stands last without its value.
std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args args{argv[1], {}, false};
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Tested before the general option, because it takes no value and would otherwise swallow the
    // word after it.
    if (word == "--dry-run") {
      args.dry_run = true;
    } else if (word.starts_with("--") && i + 1 < argc) {
      // The increment consumes the value, so the next round starts at the following option. The
      // value is taken as it stands, even if it begins with dashes.
      args.options[std::string(word.substr(2))] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return args;
}

// Turns "7,8" into {7, 8}. Empty pieces are skipped, so "7,,8" gives the same set, and an absent
// option gives the empty set.
std::set<std::uint64_t> id_set(const std::optional<std::string>& text) {
  std::set<std::uint64_t> ids;
  if (!text) return ids;
  std::stringstream list(*text);
  for (std::string id; std::getline(list, id, ',');)
    if (!id.empty()) ids.insert(std::stoull(id));
  return ids;
}

// An absent option stays empty rather than becoming 0, so a step can tell "no identity given" from
// an ID.
std::optional<std::uint64_t> optional_id(const std::optional<std::string>& text) {
  return text ? std::optional<std::uint64_t>(std::stoull(*text)) : std::nullopt;
}

// The returned check owns its set, so it can outlive this call. It answers nothing for an accepted
// author and the refusal text for any other. Zero is tested first, so listing 0 would not admit
// it.
AuthorAuthority listed_persons(std::set<std::uint64_t> ids) {
  return [ids = std::move(ids)](std::uint64_t author) -> std::optional<std::string> {
    if (author == 0) return "the issue author has no valid numeric GitLab user ID";
    if (ids.contains(author)) return std::nullopt;
    return "GitLab user ID " + std::to_string(author) +
           " is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership and bot=false are insufficient";
  };
}

// Plan carries no reason. The last line relies on alert being what remains once plan and skip are
// ruled out; std::get would throw for anything else.
json decision_json(const PlannerDecision& decision) {
  if (std::holds_alternative<PlannerPlan>(decision)) return {{"decision", "plan"}};
  if (const auto* skip = std::get_if<PlannerSkip>(&decision)) return {{"decision", "skip"}, {"reason", skip->reason}};
  return {{"decision", "alert"}, {"reason", std::get<PlannerAlert>(decision).reason}};
}

// The planner's two gates on one issue as GitLab has it now.
std::expected<json, CommandError> planner_gate(const Env& env, const GitLabApi& api, const std::string& project,
                                               std::uint64_t iid, std::uint64_t now) {
  const json found = TAVREL_TRY(get_gitlab_project_list(api, "/issues/" + std::to_string(iid)));
  const auto issue = read_issue_record(found);
  if (!issue) return fail(exit_code::kUnavailable, "GitLab gave no readable issue " + std::to_string(iid));
  // Both gates are asked whatever the other says, so one call shows the two answers side by side.
  // A null `refill` means that gate found no blocker.
  const auto refill = split_refill_blocker(*issue);
  json out = decision_json(decide_planner_run(*issue, read_dispatch_journal(env), project, now));
  out["refill"] = refill ? json(*refill) : json(nullptr);
  return out;
}

std::expected<json, CommandError> refill(const GitLabApi& api, const Args& args) {
  // Numbers left out count as 0. The dry-run flag is inverted here because the step takes "apply".
  // An error from the step leaves this function as a CommandError, which main reports with its
  // exit code.
  const auto outcome = TAVREL_TRY(plan_split_issues(
      api, std::stoull(args.get("min-ready").value_or("0")), std::stoull(args.get("max-split").value_or("0")),
      !args.dry_run, optional_id(args.get("bot-id")), listed_persons(id_set(args.get("human-ids")))));
  json out{{"record", outcome.record}};
  // These two keys are added just when the step set them, so a reader must test for the key and
  // not for null.
  if (outcome.chosen) out["chosen"] = {{"iid", outcome.chosen->iid}, {"labels", outcome.chosen->labels}};
  if (outcome.label_event_floor) out["label_event_floor"] = *outcome.label_event_floor;
  return out;
}

json error_json(const CommandError& error) {
  json out{{"message", error.message}, {"code", error.code}};
  if (error.next) out["next"] = *error.next;
  if (error.data) out["data"] = *error.data;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  // Checks the options shared by the steps; a step's own options are read later, with defaults.
  // Nothing goes to standard output on this path.
  if (!args || !args->get("gitlab") || !args->get("ca") || !args->get("project") || !args->get("token")) {
    std::cerr << "usage: tavrel_loop_steps_driver <step> --gitlab <url> --ca <pem file> --project <path> "
                 "--token <token> [--dry-run] [step options]\n";
    return 2;
  }
  const Env env = Env::from_process();
  // What the steps print is caught in memory, so that standard output carries the one JSON line
  // and nothing else.
  StringWriter out_text, err_text;
  Output output(out_text, err_text, true);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext journal{output, env, runner, clock};

  std::ifstream pem_file(*args->get("ca"));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
  auto client = build_http_client(curl_client_factory(), pem);
  if (!client) {
    std::cerr << "cannot build the HTTP client\n";
    return 1;
  }
  auto api = new_gitlab_api(*args->get("gitlab"), *args->get("project"), *args->get("token"), *client);
  json line{{"step", args->step}, {"dry_run", args->dry_run}};
  int code = 0;
  // Generic because the steps return different expected types. It fills either `result` or
  // `error`, not both, and an error's code becomes the exit code: a write GitLab answers with 500
  // ends in 7 in the tests.
  const auto report = [&](const auto& outcome) {
    if (outcome) {
      line["result"] = *outcome;
    } else {
      line["error"] = error_json(outcome.error());
      code = outcome.error().code;
    }
  };
  if (!api) {
    // The value type is spelled out because report also compiles the branch that stores the value
    // as JSON, which the API object is not meant for.
    report(std::expected<json, CommandError>(std::unexpected(api.error())));
  } else if (args->step == "unblock") {
    UnblockSettings settings;
    settings.project = *args->get("project");
    settings.wall_time_cap = std::stoull(args->get("cap").value_or("0"));
    settings.dispatcher_id = optional_id(args->get("dispatcher-id"));
    settings.human_ids = id_set(args->get("human-ids"));
    // A dry run makes the same decisions with writing turned off.
    settings.apply = !args->dry_run;
    report(unblock_answered_issues(journal, *api, settings));
  } else if (args->step == "incidents") {
    const IncidentAuthorities who{optional_id(args->get("dispatcher-id")), id_set(args->get("monitoring-ids"))};
    report(std::expected<json, CommandError>(
        handle_incidents(journal, *api, *args->get("project"), who, !args->dry_run)));
  } else if (args->step == "refill") {
    report(refill(*api, *args));
  } else if (args->step == "planner-gate") {
    // The time comes from the command line and not from the clock, so a cooldown can be tested
    // with fixed numbers. This step takes no notice of `--dry-run`.
    report(planner_gate(env, *api, *args->get("project"), std::stoull(args->get("iid").value_or("0")),
                        std::stoull(args->get("now").value_or("0"))));
  } else {
    // Reached after the client is built, so the shared options must be valid before a wrong step
    // name is noticed. It prints no JSON line.
    std::cerr << "unknown step \"" << args->step << "\"\n";
    return 2;
  }
  // Read after the step has run, since the steps add warnings as they go. A failed step's line has
  // them too.
  line["warnings"] = output.warnings();
  std::cout << line.dump() << "\n";
  return code;
}
