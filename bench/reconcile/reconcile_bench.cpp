// The working-issue step of a dispatcher pass as a person runs it (`tavrel --json issues dispatch
// --label agent::ready --dry-run`: the built program as a process) over 50 claimed issues whose
// merge requests wait for their pipelines and no ready candidate, from a loopback HTTPS fake
// GitLab, against `curl --cacert` sending the very GETs the run sent (taken from the server's
// request log), in one process, measured in the same run. No command runs the working-issue step
// alone; the rest of the dry pass is what it costs around it. Aim: at most 1.5x. Run by hand:
// build/bench/reconcile/tavrel_reconcile_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "testing/fake_clock.hpp"

namespace {

using nlohmann::json;
const std::uint64_t kIssues = tavrel::bench::sized<std::uint64_t>(50, 5);

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : bench::sized(20, 1);
  bench::DryDispatchLab lab;
  if (!lab.ready) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  const Env snapshot = lab.env.build();

  // The claims are journaled now, as the program reads its clock.
  testing::FakeClock clock(system_unix_time());
  StringWriter out, err;
  Output output{out, err, true};
  LocalRunner runner(snapshot);
  JournalContext journal{output, snapshot, runner, clock};
  const std::string sha(40, 'a');
  for (std::uint64_t iid = 1; iid <= kIssues; ++iid) {
    lab.gitlab.add_issue("g/p", iid, {{"title", "t"}, {"state", "opened"}, {"labels", {"agent::working", "owner::portal"}}});
    lab.gitlab.add_merge_request("g/p", {{"iid", 100 + iid},
                                     {"sha", sha},
                                     {"source_branch", std::to_string(iid) + "-fix"},
                                     {"target_branch", "main"},
                                     {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(100 + iid)},
                                     {"description", "Closes #" + std::to_string(iid)},
                                     {"author", testing::loop_user(testing::kLoopBotId)},
                                     {"head_pipeline", {{"id", 900 + iid}, {"sha", sha}, {"status", "running"}}}});
    append_dispatch_event(journal, {{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", "codex"}});
  }

  auto pass = [&]() {
    const json data = bench::run_dry_dispatch({"--label", "agent::ready", "--min-ready", "0"}, snapshot);
    if (data.contains("reconciled") && data["reconciled"].size() == kIssues) return true;
    if (!data.is_null()) std::fprintf(stderr, "the dry-run pass did not reconcile the %llu working issues: %s\n",
                                      static_cast<unsigned long long>(kIssues), data.dump().substr(0, 2000).c_str());
    return false;
  };

  const auto timing = bench::time_against_curl_replay(pass, lab.server, lab.ca, lab.env, runs);
  if (!timing) return 1;
  std::printf("dry pass over %llu working issues (%zu GETs) %.0f us, curl %.0f us, ratio %.2f (aim <= 1.50)\n",
              static_cast<unsigned long long>(kIssues), timing->gets, timing->pass_us, timing->curl_us,
              timing->pass_us / timing->curl_us);
  return 0;
}
