// The panel's My site listing over 8 fake VMs, each VM's `vm users` and `vm config show`
// answering after 50 ms, against the same 17 runs of the fake (the listing, then the two
// questions of each VM) started directly, all at once; prints the ratio at the end (aim: under
// 1.3x: the listing asks every VM at once, uncapped).

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"
#include "bench/lib/ratio_reporter.hpp"

#include "desktop/src/core/runner.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "testing/fake_tavrel.hpp"

namespace {

constexpr int kVms = 8;

const tavrel::testing::FakeTavrel& fake() {
  static const auto* f = [] {
    auto* made = new tavrel::testing::FakeTavrel();
    std::string list = R"({"type":"result","ok":true,"code":0,"data":{"vms":[)";
    for (int i = 0; i < kVms; ++i) {
      const std::string name = "vm" + std::to_string(i);
      list += (i ? "," : "") + std::string(R"({"name":")") + name + R"(","running":true})";
      made->answer("vm users " + name, "@sleep 50\n" R"({"type":"result","ok":true,"code":0,"data":{"url":"https://x","users":[]}})");
      made->answer("vm config show " + name, "@sleep 50\n" R"({"type":"result","ok":true,"code":0,"data":{"current":{"apps":{}}}})");
    }
    made->answer("vm list", list + "]}}");
    return made;
  }();
  return *f;
}

std::vector<std::vector<std::string>> all_runs() {
  std::vector<std::vector<std::string>> runs = {{"vm", "list", "--json"}};
  for (int i = 0; i < kVms; ++i) {
    const std::string name = "vm" + std::to_string(i);
    runs.push_back({"vm", "users", name, "--json"});
    runs.push_back({"vm", "config", "show", name, "--json"});
  }
  return runs;
}

void BM_SeventeenRunsAtOnce(benchmark::State& state) {
  (void)fake();
  const auto runs = all_runs();
  for (auto _ : state) {
    std::vector<tavrel::desktop::CountedChild> children;
    for (const auto& args : runs) {
      auto child = tavrel::desktop::CountedChild::start(tavrel::desktop::Cli{}, tavrel::testing::FakeTavrel::program(), args);
      if (!child) {
        state.SkipWithError("start failed");
        return;
      }
      children.push_back(std::move(*child));
    }
    for (auto& child : children) {
      while (child->read_some(std::chrono::milliseconds(200))) {
      }
      (void)child->wait();
    }
  }
}
BENCHMARK(BM_SeventeenRunsAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SiteState(benchmark::State& state) {
  (void)fake();
  tavrel::desktop::Cli cli;
  cli.path = tavrel::testing::FakeTavrel::program();
  for (auto _ : state) {
    auto listing = tavrel::desktop::read_site_state(cli, true, false);
    if (!listing || listing->at("vms").size() != kVms) {
      state.SkipWithError("listing failed");
      return;
    }
  }
}
BENCHMARK(BM_SiteState)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::initialize_benchmarks(argc, argv);
  tavrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("BM_SeventeenRunsAtOnce", "BM_SiteState", "site_state / the same 17 runs at once", "1.3x");
  benchmark::Shutdown();
  return 0;
}
