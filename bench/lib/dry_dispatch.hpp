#pragma once
// A loopback GitLab and the settings a person's dispatcher run reads, for the benches that time
// `tavrel --json issues dispatch ... --dry-run` (the built program as a process) against curl
// sending the GETs the run sent.

#include <chrono>
#include <functional>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/curl_replay.hpp"
#include "bench/lib/middle_mean.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/ready_issue.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::bench {

constexpr std::uint64_t kDispatchPerson = 7;

/// Project g/p with the token's person and the bot as maintainers, an empty quota list, and the
/// program's settings in `env` pointing at `server`; false when the authority cannot be pinned.
inline bool set_up_dry_dispatch(testing::TestCa& ca, testing::LoopbackServer& server, testing::FakeGitlab& gitlab,
                                testing::EnvBuilder& env) {
  gitlab.accept_token("glpat-bench");
  gitlab.set_token_user(testing::loop_user(kDispatchPerson));
  gitlab.add_user(testing::loop_user(testing::kLoopBotId));
  for (const std::uint64_t id : {kDispatchPerson, testing::kLoopBotId}) {
    nlohmann::json member = testing::loop_user(id);
    member["access_level"] = 40;
    gitlab.add_member("g/p", member);
  }
  server.on("GET", "/quotas", testing::Reply{200, "[]"});
  if (!save_pinned_ca(env.config_dir(), ca.ca_pem())) return false;
  env.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
      .set("TAVREL_GITLAB_URL", server.url() + "/")
      .set("TAVREL_GITLAB_TOKEN", "glpat-bench")
      .set("TAVREL_PORTAL", server.url())
      .set("XDG_STATE_HOME", env.temp().mkdir("state").string())
      .set("XDG_CONFIG_HOME", env.temp().file("xdg-config").string())
      .set("TAVREL_QUOTAS_URL", server.url() + "/quotas")
      .set("TAVREL_AGENTS_MANIFEST", env.temp().file("no-agents.json").string())
      .set("TAVREL_WORKSPACE_DIR", env.temp().file("no-workspace").string())
      .set("TAVREL_DISPATCH_PROJECT", "g/p")
      .set("TAVREL_DISPATCH_HUMAN_IDS", std::to_string(kDispatchPerson))
      .set("TAVREL_DISPATCH_MONITORING_IDS", "50")
      .unset("XDG_RUNTIME_DIR");
  return true;
}

/// The data of a run's result record (its last line); null where the run printed none.
inline nlohmann::json dry_dispatch_data(const std::string& out) {
  std::string_view text = out;
  while (text.ends_with('\n')) text.remove_suffix(1);
  const auto last = text.rfind('\n');
  const auto record = nlohmann::json::parse(last == std::string_view::npos ? text : text.substr(last + 1), nullptr, false);
  return record.is_object() && record.contains("data") ? record["data"] : nlohmann::json();
}

/// One dry-run pass with `args` after `issues dispatch`; its data, or null (the run's output
/// printed) where it failed.
inline nlohmann::json run_dry_dispatch(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> line{"--json", "issues", "dispatch"};
  line.insert(line.end(), args.begin(), args.end());
  line.push_back("--dry-run");
  const auto run = testing::run_tavrel(line, env, {}, std::chrono::minutes(2));
  nlohmann::json data = run.exit_code == 0 ? dry_dispatch_data(run.out) : nlohmann::json();
  if (data.is_null())
    std::fprintf(stderr, "the dry-run pass failed (exit %d): %s%s\n", run.exit_code, run.out.substr(0, 2000).c_str(),
                 run.err.c_str());
  return data;
}

/// The loopback GitLab of a dry-run bench, set up by `set_up_dry_dispatch`.
struct DryDispatchLab {
  testing::TestCa ca;
  testing::LoopbackServer server{ca};
  testing::FakeGitlab gitlab{server};
  testing::EnvBuilder env;
  bool ready = set_up_dry_dispatch(ca, server, gitlab, env);
};

struct DryPassTiming {
  double pass_us = 0;  ///< the middle mean of the passes
  double curl_us = 0;  ///< the middle mean of curl's replays
  std::size_t gets = 0;
};

/// Times `pass` (a run of the program, true when it ended as expected) against curl sending the
/// GETs its first run sent to `server`, `runs` times each, one after the other; none (said on
/// standard error) when a run failed or the dry run wrote.
inline std::optional<DryPassTiming> time_against_curl_replay(const std::function<bool()>& pass,
                                                             testing::LoopbackServer& server, testing::TestCa& ca,
                                                             testing::EnvBuilder& env, int runs) {
  const std::size_t before = server.requests().size();
  if (!pass()) return std::nullopt;
  const auto requests = server.requests();
  for (std::size_t i = before; i < requests.size(); ++i)
    if (requests[i].method != "GET") {
      std::fprintf(stderr, "a dry run wrote: %s\n", requests[i].target.c_str());
      return std::nullopt;
    }
  const CurlReplay replay = curl_replay(requests, before, requests.size(), server.url());
  const auto list = env.temp().write("curl.cfg", replay.config);
  const testing::ProgramDriver curl("/usr/bin/curl");
  const std::vector<std::string> curl_args{"-sS", "--fail", "--cacert", ca.ca_path().string(),
                                           "-H", "Authorization: Bearer glpat-bench", "-K", list.string()};
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!pass()) return std::nullopt;
    ours.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    start = std::chrono::steady_clock::now();
    const auto result = curl.run(curl_args, env.build());
    theirs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (result.exit_code != 0) {
      std::fprintf(stderr, "curl failed: %s\n", result.err.c_str());
      return std::nullopt;
    }
  }
  return DryPassTiming{middle_mean(ours), middle_mean(theirs), replay.gets};
}

}  // namespace tavrel::bench
