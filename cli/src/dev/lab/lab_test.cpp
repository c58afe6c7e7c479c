// The parts of a lab run that need no portal: the toolchain rule, the run's prerequisites, the
// pace of the supervision and the way a supervised service is stopped.

#include <gtest/gtest.h>

#include <utility>

#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/dev/run/run_watch.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::lab {
namespace {

using std::chrono::milliseconds;

// A child that ignores the stop request and ends only when killed.
class StubbornChild final : public SupervisedChild {
 public:
  std::vector<std::string> take_lines() override { return {}; }
  std::optional<ChildEnd> poll() override { return killed ? std::optional(ChildEnd{std::nullopt, 9}) : std::nullopt; }
  void request_stop() override { ++stop_requests; }
  void kill() override { killed = true; }
  int stop_requests = 0;
  bool killed = false;
};

// What a supervision needs besides its child, on the fake clock.
struct Watch {
  testing::FakeClock clock;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  std::vector<std::string> last;
  dev_run::RunWatch of(SupervisedChild& child, std::string service = "") {
    return dev_run::RunWatch{child, {}, clock, out, last, std::move(service)};
  }
};

// A lab run asks Netbird for this machine's address with 10 seconds for the answer; a late or
// missing answer is Netbird not up.
TEST(LabRoute, TheMachinesAddressWaitsTenSecondsForNetbird) {
  testing::FakeRunner runner;
  runner.add_program("netbird", "/usr/bin/netbird");
  runner.on_any("netbird", testing::FakeAnswer::ok(R"({"netbirdIp":"100.64.0.7/16"})"), 1);
  EXPECT_EQ(machine_lab_address(runner, std::nullopt).value(), "100.64.0.7");
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls().back().limit, std::chrono::nanoseconds(std::chrono::seconds(10)));
  testing::FakeAnswer late;
  late.times_out = true;
  runner.on_any("netbird", late);
  const auto down = machine_lab_address(runner, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, 10);
  EXPECT_EQ(down.error().message, "Netbird is not up on this machine");
  EXPECT_EQ(machine_lab_address(runner, std::string("10.0.0.9")).value(), "10.0.0.9");
}

// A service may listen on a replaced service's own port only when it replaces that very entry.
TEST(LabRoute, AReplacedServicesPortCountsOnlyForTheEntryTheServiceReplaces) {
  devkit::Service service;
  service.port = 5000;
  service.replaces = {"api"};
  ReplaceableInfo on_port;
  on_port.site_port = 5000;
  ReplaceableInfo elsewhere;
  elsewhere.site_port = 5001;
  const ReplaceableInfo without_port;
  struct Case {
    std::string name;
    const ReplaceableInfo& entry;
    std::optional<std::string> expected;
  } cases[] = {
      {"api", on_port, "api"},
      {"web", on_port, std::nullopt},
      {"Api", on_port, std::nullopt},
      {"api", elsewhere, std::nullopt},
      {"api", without_port, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaced_service_for_port(c.name, c.entry, service), c.expected);
  }
}

TEST(LabRun, AServiceThatIgnoresTheStopRequestIsKilledAfterTenSeconds) {
  StubbornChild child;
  testing::FakeClock clock;
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  std::vector<std::string> last;
  dev_run::RunWatch s{child, {}, clock, out, last};
  const auto started = clock.steady_now();
  dev_run::stop_run_services(s);
  EXPECT_EQ(child.stop_requests, 1);
  EXPECT_TRUE(child.killed);
  EXPECT_GE(clock.steady_now() - started, milliseconds(10'000));
  EXPECT_LT(clock.steady_now() - started, milliseconds(10'200));
}

// A child that printed its lines and ended.
class EndedChild final : public SupervisedChild {
 public:
  explicit EndedChild(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::vector<std::string> take_lines() override { return std::exchange(lines_, {}); }
  std::optional<ChildEnd> poll() override { return ChildEnd{1, 0}; }
  void request_stop() override {}
  void kill() override {}

 private:
  std::vector<std::string> lines_;
};

TEST(LabRun, AFailureQuotesTheLastThreeLinesTrimmedAndShortened) {
  EndedChild child({"one", "   ", "two", "three", std::string(300, 'x'), "  five  ", ""});
  Watch w;
  dev_run::RunWatch s = w.of(child, "web");
  ASSERT_EQ(dev_run::pump_until_exit(s), dev_run::WaitEnd::kEnded);
  EXPECT_EQ(w.last, (std::vector<std::string>{"three", std::string(120, 'x'), "five"}));
  EXPECT_EQ(last_lines_message("app ended", w.last),
            "app ended; its last lines: three | " + std::string(120, 'x') + " | five");
}

TEST(LabRun, AFloodOfOutputIsShownAtTheRateWithTheRestCountedAsSkipped) {
  // 100,000 lines and one of 10 MB without a break, far faster than anyone reads.
  ChildSpec launch{"/bin/sh",
                 {"-c", "seq 1 100000; head -c 10000000 /dev/zero | tr '\\0' a; echo; echo last"},
                 {{"PATH", "/usr/bin:/bin"}},
                 std::nullopt};
  std::string error;
  auto child = spawn_supervised_child(launch, error);
  ASSERT_NE(child, nullptr) << error;
  testing::FakeClock clock;
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  std::vector<std::string> last;
  dev_run::RunWatch s{*child, {}, clock, out, last, "web"};
  const auto started = clock.steady_now();
  ASSERT_EQ(dev_run::pump_until_exit(s), dev_run::WaitEnd::kEnded);
  const auto rated = std::chrono::duration<double>(clock.steady_now() - started).count();
  std::size_t before_drain = 0;
  for (char c : out_text.text()) before_drain += c == '\n';
  EXPECT_LE(before_drain, kDevLogSavedUp + static_cast<std::size_t>(rated * kDevLogPerSecond) + 1);
  // The readers may still be emptying the pipes: take lines until the last one arrived, so
  // that the drain has everything (its second is the fake clock's).
  while (last.empty() || last.back() != "last") dev_run::take_run_lines(s);
  dev_run::drain_run_output(s);
  std::size_t shown = 0, skipped = 0, longest = 0;
  std::string text = out_text.text();
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    const auto record = nlohmann::json::parse(text.substr(start, end - start));
    start = end + 1;
    ASSERT_EQ(record["key"], "dev.log");
    ++shown;
    if (record["args"].contains("skipped")) skipped += record["args"]["skipped"].get<std::size_t>();
    longest = std::max(longest, record["args"]["line"].get<std::string>().size());
  }
  // Whatever the drain could still take was shown; everything else is counted, nothing lost.
  EXPECT_EQ(shown + skipped, 100002u);
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(longest, kDevLogLineBytes);
  EXPECT_EQ(last.back(), "last");
}

TEST(LabRun, LinesAreTakenAsTheyComeNotOnATick) {
  // A real child writes far more lines than the line queue holds before its port would answer.
  // The supervisor must wait on the queue, not sleep its clock between batches: on the fake
  // clock a tick would show as time spent, a half second per 1,024 lines.
  ChildSpec launch{"/bin/sh", {"-c", "seq 1 5000; sleep 0.2"}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  std::string error;
  auto child = spawn_supervised_child(launch, error);
  ASSERT_NE(child, nullptr) << error;
  Watch w;
  testing::FakeClock& clock = w.clock;
  std::vector<std::string>& last = w.last;
  dev_run::RunWatch s = w.of(*child, "web");
  const auto started = clock.steady_now();
  EXPECT_EQ(wait_until_listening(s, 1, [](std::uint16_t) { return false; }), dev_run::WaitEnd::kGoOn);
  EXPECT_TRUE(child->poll().has_value());  // it ended; the listen limit did not pass
  EXPECT_LT(clock.steady_now() - started, milliseconds(500));
  // The readers may still hand over the last lines; none is lost.
  while (last.empty() || last.back() != "5000") dev_run::take_run_lines(s);
}

TEST(LabRun, ThePortIsTriedAtOnceThenTwiceASecond) {
  StubbornChild child;
  Watch w;
  testing::FakeClock& clock = w.clock;
  dev_run::RunWatch s = w.of(child);
  const auto started = clock.steady_now();
  std::vector<milliseconds> tries;
  auto answers_after = [&](milliseconds when) {
    return [&, when](std::uint16_t) {
      const auto at = std::chrono::duration_cast<milliseconds>(clock.steady_now() - started);
      tries.push_back(at);
      return at >= when;
    };
  };
  // Tried at once, then twice a second: a service that listens after 1.2 s is seen at 1.5 s.
  EXPECT_EQ(wait_until_listening(s, 1, answers_after(milliseconds(1'200))), dev_run::WaitEnd::kGoOn);
  EXPECT_EQ(tries, (std::vector<milliseconds>{milliseconds(0), milliseconds(500), milliseconds(1'000),
                                              milliseconds(1'500)}));
}

TEST(LabRun, ThePinsCoverTheWholeRunLineOnEitherPlatform) {
  // mise gets the platform's shell with the line as one argument: a line that starts with a
  // shell word or holds two commands runs under the pins as a whole, and nothing is quoted.
  using Argv = std::pair<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    dev_run::ServiceCommand command;
    bool windows;
    Argv expected;
  };
  const std::string two = "cd web && npm start";
  const Case cases[] = {
      {"no pins", {{}, two}, false, {"sh", {"-c", two}}},
      {"no pins on Windows", {{}, two}, true, {"cmd", {"/C", two}}},
      {"pinned", {{"--no-hooks", "exec", "node@22"}, two}, false,
       {"mise", {"--no-hooks", "exec", "node@22", "--", "sh", "-c", two}}},
      {"pinned on Windows", {{"--no-hooks", "exec", "node@22"}, two}, true,
       {"mise", {"--no-hooks", "exec", "node@22", "--", "cmd", "/C", two}}},
      {"a shell word first", {{"exec"}, "exec python3 'app.py'"}, false,
       {"mise", {"exec", "--", "sh", "-c", "exec python3 'app.py'"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dev_run::service_argv(c.command, c.windows), c.expected);
  }
  EXPECT_EQ((dev_run::ServiceCommand{{"--no-hooks", "exec", "node@22"}, two}).text(), "mise --no-hooks exec node@22 -- " + two);
}

TEST(LabRun, TheToolchainRuleAndThePrerequisites) {
  testing::TempDir root;
  devkit::Service service;
  service.run = "npm run dev";
  service.dir = "web";
  root.mkdir("web");
  testing::FakeRunner runner;
  DevArgs run;
  run.run = true;

  EXPECT_EQ(dev_run::toolchain_command(root.path(), root.file("web"), service), "npm run dev");
  auto missing = check_lab_run_prerequisites(runner, run, root.path(), service);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "npm is not installed on this machine");
  EXPECT_EQ(missing.error().next, "install npm so that it is on PATH, then run the same command again");

  // A folder named like a mise file does not count; a file in the service folder does.
  root.mkdir("mise.toml");
  EXPECT_FALSE(dev_run::find_toolchain_files(root.path(), root.file("web")));
  // The pins a site run writes do not wrap a service that has none.
  root.write("web/mise.local.toml", "[tools]\n");
  EXPECT_FALSE(dev_run::find_toolchain_files(root.path(), root.file("web")));
  std::filesystem::remove(root.file("web/mise.local.toml"));
  root.write("web/.mise.toml", "[tools]\n");
  EXPECT_EQ(dev_run::toolchain_command(root.path(), root.file("web"), service), "mise exec -- npm run dev");
  auto no_mise = check_lab_run_prerequisites(runner, run, root.path(), service);
  ASSERT_FALSE(no_mise);
  EXPECT_EQ(no_mise.error().message, "mise is not installed on this machine");
  runner.add_program("mise", "/usr/bin/mise");
  EXPECT_TRUE(check_lab_run_prerequisites(runner, run, root.path(), service));

  // A database setting is refused on the lab target, except for the check and the release.
  service.config = devkit::Config{};
  service.config->keys["DB"] = devkit::KeySource{devkit::KeySource::Kind::kDb, "main"};
  DevArgs plain;
  EXPECT_EQ(check_lab_run_prerequisites(runner, plain, root.path(), service).error().message,
            "database settings require --target site");
  DevArgs release;
  release.release = true;
  EXPECT_TRUE(check_lab_run_prerequisites(runner, release, root.path(), service));
  DevArgs check;
  check.check = true;
  EXPECT_TRUE(check_lab_run_prerequisites(runner, check, root.path(), service));
}

}  // namespace
}  // namespace tavrel::lab
