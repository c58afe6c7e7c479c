// Whole dispatcher passes (`issues dispatch --label agent::ready`, the machine's identity, a
// loopback HTTPS GitLab and Vault, in this process) over journals of 200,000 and 1,000,000 events
// that the loop could have written: issues claimed, started, reviewed, fixed and cleaned up one
// after the other, a few still open at the end, a vendor pause now and then. Each size is timed
// as a dry pass, a live pass that finds no kept selection beside the journal (so it reads the
// journal whole, as the dry one does) and a live pass that takes the kept selection forward; each
// is the best of its rounds, with the peak memory the pass added. Aims: the live pass over the
// large journal within 1.5x the dry one, and the dry pass linear (the large journal within 6x the
// small one's time). A third journal of the large size spreads the same runs over a year among
// the pass-wide events the loop writes whatever its issues (tool errors, friction digests, disk
// warnings, pauses): its passes, timed the same way, should take no more memory than the plain
// one's. Prints the ratios and fails (exit 1) past an aim. Run by hand:
// build/bench/journal_pass/tavrel_journal_pass_bench [rounds].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "testing/issues_lab_fixture.hpp"

namespace {
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;
const std::size_t kSmall = tavrel::bench::sized<std::size_t>(200'000, 2'000);
const std::size_t kLarge = tavrel::bench::sized<std::size_t>(1'000'000, 10'000);
constexpr std::uint64_t kOpenIssues = 20;

// One issue's run as the loop journals it: eleven events from its claim to its labels' clearing.
void add_issue_run(std::string& text, std::uint64_t iid, std::uint64_t& ts, bool open, std::uint64_t step = 1) {
  const std::string worktree = "/nonexistent/worktrees/monorepo-" + std::to_string(iid) + "-fix";
  const std::string sha(40, static_cast<char>('a' + iid % 6));
  auto add = [&](json event) {
    event["project"] = "g/p";
    event["iid"] = iid;
    tavrel::stamp_journal_event(event, ts);
    ts += step;
    text += tavrel::journal_line(event);
  };
  add({{"event", "claim"}, {"kind", iid % 3 == 0 ? "claude" : "codex"}, {"model", "m"}, {"person", "ann"}});
  add({{"event", "start"}, {"agent_name", "agent-" + std::to_string(iid)}, {"worktree", worktree},
       {"session", "s1"}, {"pane", "p" + std::to_string(iid)}});
  if (open) return;
  add({{"event", "review_start"}, {"label", "review"}, {"kind", "claude"}, {"lens", "general"}, {"sha", sha},
       {"agent_name", "rev-" + std::to_string(iid)}, {"worktree", worktree + "-review"}});
  add({{"event", "fix_round"}, {"sha", sha}, {"lenses", {"general"}}});
  add({{"event", "review_start"}, {"label", "review"}, {"how", "prompted again"}, {"sha", sha}});
  add({{"event", "review_approve"}, {"sha", sha}});
  add({{"event", "gate_round"}, {"sha", sha}, {"round", 1}});
  add({{"event", "idle_seen"}, {"agent_name", "agent-" + std::to_string(iid)}});
  add({{"event", "review"}, {"verdict", "APPROVE"}, {"sha", sha}});
  add({{"event", "cleanup"}, {"kept", json::array()}, {"worktree", worktree}});
  add({{"event", "labels_cleared"}, {"removed", {"agent::review"}}});
}

// A pass-wide event of the housekeeping's, stamped at `ts`.
void add_pass_wide(std::string& text, json event, std::uint64_t& ts, std::uint64_t step) {
  tavrel::stamp_journal_event(event, ts);
  ts += step;
  text += tavrel::journal_line(event);
}

// `events` events: issue runs, and with `pass_wide` after each run six of the pass-wide events
// (four tool errors, a friction digest, a disk warning), the whole spread over a year.
std::string journal_text(std::size_t events, bool pass_wide = false) {
  constexpr std::uint64_t kYear = 365 * 86'400;
  const std::uint64_t step = pass_wide ? kYear / events : 1;
  const std::size_t per_run = pass_wide ? 17 : 11;
  std::string text;
  std::uint64_t ts = kNow - events * step - 10;
  std::uint64_t iid = 1;
  for (std::size_t written = 0; written + per_run + 2 * kOpenIssues < events; written += per_run) {
    add_issue_run(text, iid++, ts, false, step);
    if (iid % 500 == 0) {
      json pause{{"event", "claims_paused"}, {"project", "g/p"}, {"kind", "codex"}, {"until", ts - 1}};
      add_pass_wide(text, pause, ts, step);
    }
    if (!pass_wide) continue;
    for (int i = 0; i < 4; ++i)
      add_pass_wide(text,
                    {{"event", "tool_error"}, {"area", "portal"}, {"signature", "0123456789abcdef"}, {"tool", "Bash"},
                     {"agent", "codex"}, {"excerpt", "exit status 1"}, {"actor", "a"}, {"count", 1}},
                    ts, step);
    add_pass_wide(text, {{"event", "friction_digest"}, {"project", "g/p"}, {"errors", 4}}, ts, step);
    add_pass_wide(text, {{"event", "disk_high"}, {"used_percent", 80}, {"path", "/nonexistent"}}, ts, step);
  }
  for (std::uint64_t open = 0; open < kOpenIssues; ++open) add_issue_run(text, iid++, ts, true, step);
  return text;
}

// The peak of this process's resident memory since the last reset, in MiB.
double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Timing {
  double seconds = 0, added_mib = 0;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::sized(3, 1);
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::FakeGitlab gitlab(server);
  tavrel::testing::FakeVault vault(server);
  tavrel::testing::EnvBuilder env;
  issues_lab::install_machine_identity(env, server, gitlab, vault);
  server.on("GET", "/quotas", tavrel::testing::Reply{200, "[]"});
  if (!save_pinned_ca(env.config_dir(), ca.ca_pem())) return std::fprintf(stderr, "cannot pin the authority\n"), 1;
  env.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
      .set("TAVREL_GITLAB_URL", server.url() + "/")
      .set("TAVREL_PORTAL", server.url())
      .set("XDG_STATE_HOME", env.temp().file("state").string())
      .set("XDG_RUNTIME_DIR", env.temp().mkdir("run").string())
      .set("XDG_CONFIG_HOME", env.temp().file("xdg-config").string())
      .set("TAVREL_QUOTAS_URL", server.url() + "/quotas")
      .set("TAVREL_AGENTS_MANIFEST", env.temp().file("no-agents.json").string())
      .set("TAVREL_WORKSPACE_DIR", env.temp().file("no-workspace").string())
      .set("TAVREL_DISPATCH_PROJECT", "g/p")
      .set("TAVREL_TEST_EVENT_ISOLATION", "1")
      .set("TAVREL_TEST_JOURNAL_PATH", env.temp().file("system-journal").string())
      .set("TAVREL_LOOP_METRICS_PUSH", "off");
  const Env snapshot = env.build();
  LocalRunner runner(snapshot);
  tavrel::testing::FakeClock clock{kNow};
  Services services{clock, runner, curl_client_factory()};
  const fs::path journal = env.temp().file("state/tavrel/dispatch.jsonl");
  fs::create_directories(journal.parent_path());
  const auto selection = pass_journal_selection_path(snapshot, "g/p");

  std::string failure;
  auto pass = [&](bool dry) {
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    RunContext ctx{out, snapshot, env.config_dir(), services};
    issues_lab::Args args{"dispatch", "--label", "agent::ready"};
    if (dry) args.push_back("--dry-run");
    const Outcome outcome = issues_lab::run_issues_line(args, ctx);
    if (!outcome || *outcome != 0) failure = err_text.text() + out_text.text();
  };
  auto time = [&](bool dry, bool keep_selection) {
    Timing best{1e9, 0};
    for (int i = 0; i < rounds; ++i) {
      if (!keep_selection && selection) fs::remove(*selection);
      const double before = resident_mib();
      reset_peak();
      const double seconds = bench::best_seconds(1, [&] { pass(dry); });
      best.seconds = std::min(best.seconds, seconds);
      best.added_mib = std::max(best.added_mib, peak_mib() - before);
    }
    return best;
  };

  struct Size {
    std::size_t events;
    bool pass_wide;
    double journal_mib;
    Timing dry, live_whole, live_kept;
  } sizes[] = {{kSmall, false, 0, {}, {}, {}}, {kLarge, false, 0, {}, {}, {}}, {kLarge, true, 0, {}, {}, {}}};
  for (Size& size : sizes) {
    {
      const std::string text = journal_text(size.events, size.pass_wide);
      size.journal_mib = static_cast<double>(text.size()) / (1 << 20);
      std::ofstream(journal, std::ios::binary | std::ios::trunc) << text;
    }
    size.dry = time(true, false);
    size.live_whole = time(false, false);
    pass(false);  // leaves a selection for the next
    size.live_kept = time(false, true);
    if (!failure.empty()) return std::fprintf(stderr, "a pass failed:\n%s\n", failure.c_str()), 1;
    std::printf("%7zu events%s (%.0f MiB): dry %.2f s +%.0f MiB, live (whole read) %.2f s +%.0f MiB, "
                "live (kept selection) %.2f s +%.0f MiB\n",
                size.events, size.pass_wide ? " over a year with pass-wide events" : "", size.journal_mib, size.dry.seconds, size.dry.added_mib, size.live_whole.seconds,
                size.live_whole.added_mib, size.live_kept.seconds, size.live_kept.added_mib);
  }
  const double live_ratio = sizes[1].live_whole.seconds / sizes[1].dry.seconds;
  const double growth = sizes[1].dry.seconds / sizes[0].dry.seconds;
  std::printf("live / dry over %zu events: %.2f (aim <= 1.50)\n", kLarge, live_ratio);
  std::printf("dry %zu / dry %zu events: %.2f (aim <= 6.00)\n", kLarge, kSmall, growth);
  const double wide_ratio = sizes[2].live_whole.seconds / sizes[2].dry.seconds;
  std::printf("with pass-wide events: live / dry %.2f (aim <= 1.50); memory of the passes %+.0f, %+.0f, %+.0f MiB "
              "against the plain journal's\n",
              wide_ratio, sizes[2].dry.added_mib - sizes[1].dry.added_mib,
              sizes[2].live_whole.added_mib - sizes[1].live_whole.added_mib,
              sizes[2].live_kept.added_mib - sizes[1].live_kept.added_mib);
  return bench::aims_exit(live_ratio <= 1.5 && growth <= 6.0 && wide_ratio <= 1.5);
}
