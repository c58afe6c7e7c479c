#include "cli/src/dev/product/product_phases.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/lines.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel::dev_product {
namespace {

using nlohmann::json;

struct Phase {
  testing::FakeClock clock;
  StringWriter out, err;
  std::mutex lock;
  std::vector<std::string> log;

  void note(std::string entry) {
    std::lock_guard guard(lock);
    log.push_back(std::move(entry));
  }
  std::vector<json> records() const {
    std::vector<json> all;
    for (auto line : text_lines(out.text()))
      if (line.starts_with("{")) all.push_back(json::parse(line));
    return all;
  }
};

const std::vector<std::string> kPhaseServices{"api", "web", "jobs"};

TEST(DependenciesPhase, JobsRunTogetherAndEachOutputComesWhole) {
  Phase p;
  Output output(p.out, p.err, true);
  std::latch together(3);
  auto result = run_dependencies_phase(output, p.clock, kPhaseServices, [] { return false; },
                                       [&](std::size_t i, Output& own) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
                                         p.note("start");
                                         own.emit_step("installing " + kPhaseServices[i]);
                                         together.arrive_and_wait();
                                         own.emit_step("installed " + kPhaseServices[i]);
                                         p.note("end");
                                         return std::vector<devkit::EnvPair>{{"SERVICE", kPhaseServices[i]}};
                                       });
  ASSERT_TRUE(std::holds_alternative<std::vector<std::vector<devkit::EnvPair>>>(result));
  const auto& pairs = std::get<std::vector<std::vector<devkit::EnvPair>>>(result);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2][0].value, "jobs");
  EXPECT_EQ(std::vector<std::string>(p.log.begin(), p.log.begin() + 3), (std::vector<std::string>(3, "start")));

  // Each job's two lines stand together; the phase's own records follow in the product's order.
  std::vector<std::string> messages;
  for (const auto& r : p.records()) messages.push_back(r.value("message", ""));
  for (const auto& s : kPhaseServices) {
    SCOPED_TRACE(s);
    auto at = std::ranges::find(messages, "installing " + s);
    ASSERT_NE(at, messages.end());
    EXPECT_EQ(*(at + 1), "installed " + s);
  }
  const std::vector<std::string> tail(messages.end() - 4, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"dependencies: api in 0 ms", "dependencies: web in 0 ms",
                                            "dependencies: jobs in 0 ms", "dependencies done"}));
  EXPECT_EQ(messages.front(), "dependencies started");
}

TEST(DependenciesPhase, TheFirstFailureInOrderDecides) {
  Phase p;
  Output output(p.out, p.err, true);
  auto result = run_dependencies_phase(output, p.clock, kPhaseServices, [] { return false; },
                                       [&](std::size_t i, Output&) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
                                         if (i == 0) return std::vector<devkit::EnvPair>{};
                                         return std::unexpected(new_command_error(6, kPhaseServices[i] + " broke"));
                                       });
  ASSERT_TRUE(std::holds_alternative<CommandError>(result));
  EXPECT_EQ(std::get<CommandError>(result).message, "web broke");
  std::vector<json> services;
  json last;
  for (const auto& r : p.records()) {
    if (r.value("key", "") == "dev.dependencies.service") services.push_back(r["args"]);
    last = r;
  }
  EXPECT_EQ(services, (std::vector<json>{{{"elapsed_ms", 0}, {"ok", true}, {"service", "api"}},
                                         {{"elapsed_ms", 0}, {"ok", false}, {"service", "web"}}}));
  EXPECT_EQ(last["message"], "dependencies failed: web");

  // In human form no per-service line is written.
  Phase human;
  Output plain(human.out, human.err, false);
  run_dependencies_phase(plain, human.clock, kPhaseServices, [] { return false; },
                         [](std::size_t, Output&) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
                           return std::vector<devkit::EnvPair>{};
                         });
  EXPECT_EQ(human.err.text().find("dependencies: "), std::string::npos);
}

TEST(DependenciesPhase, AStopBeforeItRunsNoJob) {
  Phase p;
  Output output(p.out, p.err, true);
  bool ran = false;
  auto result = run_dependencies_phase(output, p.clock, kPhaseServices, [] { return true; },
                                       [&](std::size_t, Output&) -> std::expected<std::vector<devkit::EnvPair>, CommandError> {
                                         ran = true;
                                         return std::vector<devkit::EnvPair>{};
                                       });
  EXPECT_TRUE(std::holds_alternative<PhaseStopped>(result));
  EXPECT_FALSE(ran);
  ASSERT_EQ(p.records().size(), 1u);
  EXPECT_EQ(p.records()[0]["message"], "dependencies started");
}

}  // namespace
}  // namespace tavrel::dev_product
