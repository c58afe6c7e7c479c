// A test-only program that runs one select-phase step of the issue loop against a GitLab
// project, as a dispatcher pass would, and prints its outcome as one JSON line:
//   {"step", "dry_run", "result" | "error", "warnings"}
// Usage: tavrel_loop_steps_driver <step> --gitlab <url> --ca <pem file> --project <path>
//        --token <token> [--dry-run] [step options]
//   unblock  --cap <seconds> [--dispatcher-id <id>] [--human-ids <id,id,...>]
// The journal is the process's own (XDG_STATE_HOME); the exit code is the step's.

#include <fstream>
#include <iostream>
#include <map>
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
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/unblock.hpp"

namespace {
using namespace tavrel;
using json = nlohmann::json;

struct Args {
  std::string step;
  std::map<std::string, std::string> options;
  bool dry_run = false;
  std::optional<std::string> get(const std::string& key) const {
    const auto it = options.find(key);
    return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

std::optional<Args> parse_args(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Args args{argv[1], {}, false};
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--dry-run") {
      args.dry_run = true;
    } else if (word.starts_with("--") && i + 1 < argc) {
      args.options[std::string(word.substr(2))] = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return args;
}

std::set<std::uint64_t> id_set(const std::optional<std::string>& text) {
  std::set<std::uint64_t> ids;
  if (!text) return ids;
  std::stringstream list(*text);
  for (std::string id; std::getline(list, id, ',');)
    if (!id.empty()) ids.insert(std::stoull(id));
  return ids;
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
  if (!args || !args->get("gitlab") || !args->get("ca") || !args->get("project") || !args->get("token")) {
    std::cerr << "usage: tavrel_loop_steps_driver <step> --gitlab <url> --ca <pem file> --project <path> "
                 "--token <token> [--dry-run] [step options]\n";
    return 2;
  }
  const Env env = Env::from_process();
  StringWriter out_text, err_text;
  Output output(out_text, err_text, true);
  LocalRunner runner(env);
  SystemClock clock;
  JournalContext journal{output, env, runner, clock};

  std::ifstream pem_file(*args->get("ca"));
  const std::string pem((std::istreambuf_iterator<char>(pem_file)), std::istreambuf_iterator<char>());
  auto client = build_http_client(curl_client_factory(), pem);
  if (!client) {
    std::cerr << "cannot build the HTTP client\n";
    return 1;
  }
  auto api = new_gitlab_api(*args->get("gitlab"), *args->get("project"), *args->get("token"), *client);
  json line{{"step", args->step}, {"dry_run", args->dry_run}};
  int code = 0;
  const auto report = [&](const auto& outcome) {
    if (outcome) {
      line["result"] = *outcome;
    } else {
      line["error"] = error_json(outcome.error());
      code = outcome.error().code;
    }
  };
  if (!api) {
    report(std::expected<json, CommandError>(std::unexpected(api.error())));
  } else if (args->step == "unblock") {
    UnblockSettings settings;
    settings.project = *args->get("project");
    settings.wall_time_cap = std::stoull(args->get("cap").value_or("0"));
    if (const auto id = args->get("dispatcher-id")) settings.dispatcher_id = std::stoull(*id);
    settings.human_ids = id_set(args->get("human-ids"));
    settings.apply = !args->dry_run;
    report(unblock_answered_issues(journal, *api, settings));
  } else {
    std::cerr << "unknown step \"" << args->step << "\"\n";
    return 2;
  }
  line["warnings"] = output.warnings();
  std::cout << line.dump() << "\n";
  return code;
}
