// Two long answers of the panel against the runner alone over the same fake program: a page of
// 1,000 rows of 20 columns (about 1 MB) through `site_db_rows` to the JSON text the window hands
// the page (aim: under 1.3x the runner reading and parsing it), and a followed change of
// 10,000 progress lines through `fleet_change_follow` to its "fleet-progress" events (aim:
// under 1.5x the runner with an observer that does nothing).

#include <atomic>
#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/lib/benchmark_args.hpp"
#include "bench/lib/ratio_reporter.hpp"

#include "desktop/src/panel/panel.hpp"
#include "testing/fake_tavrel.hpp"

namespace {

using nlohmann::json;
// The first number is the full size and the second that of a small run. BM_FollowToEvents expects
// exactly this many events, so the fake's answer and that check must share the constant.
const int kSteps = tavrel::bench::sized(10000, 100);
const int kRows = tavrel::bench::sized(1000, 10);

// Built on the first call and kept for the whole process, since nothing deletes it. Each benchmark
// calls this ahead of its timed loop, so building the answers is never measured.
const tavrel::testing::FakeTavrel& fake() {
  static const auto* f = [] {
    auto* made = new tavrel::testing::FakeTavrel();
    json rows = json::array();
    for (int r = 0; r < kRows; ++r) {
      json row = json::array();
      // A cell such as "value 999.19" plus 36 x's is 48 characters, about 51 with quotes and
      // comma; 20 cells by 1,000 rows gives the 1 MB.
      for (int c = 0; c < 20; ++c) row.push_back("value " + std::to_string(r) + "." + std::to_string(c) + std::string(36, 'x'));
      rows.push_back(row);
    }
    json data = {{"columns", json::array()}, {"rows", rows}};
    // The key is the command line word for word. The limit stays 1000 in a small run too, where
    // the answer holds only 10 rows.
    made->answer("vm db rows Sales Orders --vm web2 --limit 1000",
                 json{{"type", "result"}, {"ok", true}, {"code", 0}, {"data", data}}.dump());
    std::string follow;
    for (int i = 0; i < kSteps; ++i) {
      // The newline sits in an ordinary literal joined to the raw one, because a raw string would
      // keep the backslash and the n as two characters.
      follow += R"({"progress":{"at":"2026-03-29T02:30:00Z","step":"install","server":"s)" + std::to_string(i % 50) +
                R"(","status":"running","code":null,"params":{"n":1},"text":"installing"}})" "\n";
    }
    // This closing line carries no "progress", and the exact count in BM_FollowToEvents leaves no
    // room for an event from it.
    follow += R"({"change":{"id":"c7","state":"done"}})" "\n";
    made->answer("fleet change show prod c7 --follow", follow);
    return made;
  }();
  return *f;
}

tavrel::desktop::Cli fake_cli() {
  tavrel::desktop::Cli cli;
  cli.path = tavrel::testing::FakeTavrel::program();
  return cli;
}

std::shared_ptr<tavrel::desktop::Panel> fake_panel(std::atomic<int>* events) {
  auto panel = std::make_shared<tavrel::desktop::Panel>(fake_cli(), tavrel::Env({{"PATH", "/usr/bin:/bin"}}, "/"));
  // Counts events whatever their name. The hook keeps a bare pointer, so the counter must outlive
  // the panel; callers declare it first.
  panel->hooks.emit = [events](std::string_view, const json& payload) {
    benchmark::DoNotOptimize(payload);
    events->fetch_add(1);
  };
  return panel;
}

// What the window does with an answer: the page receives its JSON text.
std::string call_to_text(const std::shared_ptr<tavrel::desktop::Panel>& panel, std::string_view name, const json& args) {
  // The callback holds this local promise by reference, which works because get() blocks until the
  // answer is set. The callback must come exactly once: a second set_value would throw, and none
  // at all would block forever.
  std::promise<std::string> text;
  auto future = text.get_future();
  tavrel::desktop::dispatch_panel_command(panel, name, args, [&text](std::expected<json, std::string> answer) {
    // Invalid UTF-8 is replaced instead of making dump throw. An error gets a leading "!", which
    // no JSON text can start with, so callers can tell the two apart.
    text.set_value(answer ? answer->dump(-1, ' ', false, json::error_handler_t::replace) : "!" + answer.error());
  });
  return future.get();
}

void BM_RunnerReadsRows(benchmark::State& state) {
  (void)fake();
  const auto cli = fake_cli();
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {"vm", "db", "rows", "Sales", "Orders", "--vm", "web2", "--limit", "1000"},
                                        std::nullopt, std::chrono::seconds(120), {});
    if (!run || !run->ok) {
      state.SkipWithError("rows failed");
      return;
    }
    benchmark::DoNotOptimize(run->data);
  }
}
// Wall time, because the fake runs as a separate process whose work this thread's CPU time would
// miss.
BENCHMARK(BM_RunnerReadsRows)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SiteDbRows(benchmark::State& state) {
  (void)fake();
  std::atomic<int> events{0};
  const auto panel = fake_panel(&events);
  // These must lead to the same command line that BM_RunnerReadsRows spells out, or the fake's
  // rows answer would not match.
  const json args = {{"vm", "web2"}, {"database", "Sales"}, {"table", "Orders"}, {"page", {{"limit", 1000}}}};
  for (auto _ : state) {
    const std::string text = call_to_text(panel, "site_db_rows", args);
    if (text.starts_with("!")) {
      state.SkipWithError(text.c_str());
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SiteDbRows)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunnerFollowsQuietly(benchmark::State& state) {
  (void)fake();
  const auto cli = fake_cli();
  for (auto _ : state) {
    auto run = tavrel::desktop::run_cli(cli, {"fleet", "change", "show", "prod", "c7", "--follow"}, std::nullopt,
                                        tavrel::desktop::RunLimit::task(), [](const json&) {});
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_RunnerFollowsQuietly)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FollowToEvents(benchmark::State& state) {
  (void)fake();
  std::atomic<int> events{0};
  const auto panel = fake_panel(&events);
  for (auto _ : state) {
    // Reset each round, so that a surplus in one cannot hide a shortfall in another.
    events = 0;
    const std::string text = call_to_text(panel, "fleet_change_follow", {{"env", "prod"}, {"id", "c7"}});
    // Read as soon as the answer arrives, so every event has to be emitted before it; a duplicate
    // fails the check as a lost one does.
    if (events.load() != kSteps) {
      state.SkipWithError("events missing");
      return;
    }
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_FollowToEvents)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::initialize_benchmarks(argc, argv);
  tavrel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The baseline's name comes first and is the divisor. Both names must match the registered
  // functions, and the run must come before, as the reporter collects the times there.
  reporter.print_ratio("BM_RunnerReadsRows", "BM_SiteDbRows", "site_db_rows / the runner reading the same rows", "1.3x");
  reporter.print_ratio("BM_RunnerFollowsQuietly", "BM_FollowToEvents", "fleet_change_follow / the runner alone", "1.5x");
  benchmark::Shutdown();
  return 0;
}
