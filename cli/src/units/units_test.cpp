// `issues units` on a temporary home with the kit's recording systemctl: the eight texts as
// this build carries them, what status reports, what sync writes, moves, reloads, restarts and
// enables, and the refusals without a user session.

#include "cli/src/units/units.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/units/embedded_units.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// Opened in binary so that a "\r\n" in a unit file reaches the comparison unchanged. A file that
// cannot be opened reads as an empty string, so a missing unit shows up as a failed comparison.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UnitsRun : public ::testing::Test {
 protected:
  // The kit's folder stands first in PATH, so its systemctl is found before the machine's real
  // one. The "fake" folder has to exist before answer() is used, as an output stream makes no
  // folders.
  UnitsRun() {
    fake_.mkdir("fake");
    env_.set("PATH", testing::source_dir() + "/testing/fake_programs/worker:/usr/bin:/bin")
        .set("FAKE_WORKER_DIR", fake_.file("fake").string());
  }
  std::filesystem::path unit_dir() const { return env_.home() / ".config/systemd/user"; }
  std::string unit(const std::string& name) const { return read(unit_dir() / name); }
  // A name may carry a folder, as "tavrel-health.timer.d/b.conf" does for a drop-in, so the parent
  // of the whole path is made and not just the unit folder.
  void put(const std::string& name, const std::string& text) {
    std::filesystem::create_directories((unit_dir() / name).parent_path());
    std::ofstream(unit_dir() / name, std::ios::binary) << text;
  }
  // The file name is the verb and the unit, such as "is-active.tavrel-health.timer", and its
  // content is what systemctl answers. Without such a file the tests see "inactive" and
  // "disabled".
  void answer(const std::string& verb, const std::string& unit, const std::string& lines) {
    std::ofstream(fake_.file("fake/" + verb + "." + unit)) << lines;
  }
  // The log appears with the first systemctl call, so no log reads as no calls.
  std::string calls() const {
    return fake_.exists("fake/systemctl.log") ? fake_.read("fake/systemctl.log") : "";
  }
  // Removing a log that is not there is no error, so this may come before the first run.
  void forget_calls() { std::filesystem::remove(fake_.file("fake/systemctl.log")); }

  // Runs the command in this process. The writers are cleared first, so the checks see the latest
  // run alone, and the environment is built anew each time, so a later env_.set() (PATH in the
  // last test) takes effect. Tests that read result() need json_mode; those that compare plain
  // text pass false.
  Outcome run(UnitsRequest request, bool json_mode = true) {
    out_.clear();
    err_.clear();
    const Env env = env_.build();
    Output output(out_, err_, json_mode);
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.temp().mkdir("config");
    RunContext ctx{output, env, config, services};
    return run_units_command(request, ctx);
  }
  // JSON output is one document a line, and the last line is the command's result; lines before it
  // are parsed and dropped. After a plain text run the parse throws.
  json result() const {
    std::istringstream in(out_.text());
    json last;
    for (std::string line; std::getline(in, line);) last = json::parse(line);
    return last;
  }
  // Throws on an unknown name, so a misspelt unit ends the test instead of comparing against
  // nothing.
  const EmbeddedUnit& embedded(std::string_view name) const {
    for (const auto& unit : embedded_units())
      if (unit.name == name) return unit;
    throw std::runtime_error("no unit");
  }

  testing::TempDir fake_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{1'700'000'000};
  StringWriter out_, err_;
};

// The names are compared as one list, so a unit added, dropped or moved fails here. The order
// matters beyond this test: sync writes and reports in it.
TEST(EmbeddedUnits, CarryTheEightTextsInTheirOrderWithThisBuildsAddresses) {
  const auto& units = embedded_units();
  std::vector<std::string> names;
  for (const auto& unit : units) names.push_back(unit.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tavrel-dispatch.service", "tavrel-dispatch.timer",
                                             "tavrel-dispatch-watch.service", "tavrel-units-sync.service",
                                             "tavrel-units-sync.timer", "tavrel-health.service", "tavrel-health.timer",
                                             "tavrel-sessions.service"}));
  // Used in the failure message alone: it tells which addresses the golden copies were made with
  // when a build default changes.
  const std::string issues = std::string(kLabGitLabUrl) + "/" + std::string(kLabMonorepoProject) + "/-/issues/";
  for (const auto& unit : units) {
    SCOPED_TRACE(unit.name);
    EXPECT_EQ(unit.text, read(testing::source_dir() + "/cli/src/units/testdata/" + unit.name))
        << "the golden copy holds the addresses " << issues << " and " << kLabVaultAddress;
    // Exactly one line feed ends a text: none and two both fail.
    EXPECT_TRUE(unit.text.ends_with("\n") && !unit.text.ends_with("\n\n"));
    EXPECT_EQ(unit.text.find('\r'), std::string::npos);
    EXPECT_EQ(unit.text.find(" \n"), std::string::npos);
    // The first "@" in the sessions unit must be the one that ends "herdr-session@", which sits 13
    // characters into that word. In the other texts an "@" anywhere fails.
    EXPECT_EQ(unit.text.find('@'), unit.name == "tavrel-sessions.service" ? unit.text.find("herdr-session@") + 13
                                                                         : std::string::npos);
  }
}

// A pass the dispatch unit starts ends a stuck git transfer on its own bound: both of its passes,
// each with one transfer held to the bound, end inside the time the unit gives them together.
TEST(EmbeddedUnits, TheDispatchPassesTransferBoundFitsTheUnitsTime) {
  const auto& units = embedded_units();
  const auto dispatch = std::find_if(units.begin(), units.end(), [](const auto& u) { return u.name == "tavrel-dispatch.service"; });
  ASSERT_NE(dispatch, units.end());
  // All three start at zero, so a line missing from the unit text is caught by the checks below
  // instead of being passed over.
  std::uint64_t passes = 0, bound = 0, timeout = 0;
  std::istringstream lines(dispatch->text);
  for (std::string line; std::getline(lines, line);) {
    passes += line.starts_with("ExecStart=");
    // 40 is the length of the prefix, so what is left is the number of seconds.
    if (line.starts_with("Environment=TAVREL_GIT_TRANSFER_SECONDS=")) bound = std::stoull(line.substr(40));
    // Only a value in minutes is read: "10min" parses as 10, up to the first letter, and gives
    // 600. Any other spelling leaves 0 and fails the check for 600.
    if (line.starts_with("TimeoutStartSec=") && line.ends_with("min")) timeout = 60 * std::stoull(line.substr(16));
  }
  EXPECT_EQ(passes, 2u);
  EXPECT_EQ(timeout, 600u);
  // Has to come before the product: with no bound in the unit, 2 * 0 < 600 would hold and prove
  // nothing.
  ASSERT_GT(bound, 0u);
  // With two passes and 600 seconds, 299 is the largest bound that fits.
  EXPECT_LT(passes * bound, timeout);
}

// A request with neither flag set is a status. Missing units are a finding and not a failure, so
// the run still succeeds.
TEST_F(UnitsRun, StatusOnAFreshMachineListsEveryUnitMissing) {
  ASSERT_EQ(run({}), 0);
  const json data = result()["data"];
  EXPECT_EQ(data["dir"], unit_dir().string());
  EXPECT_EQ(data["in_step"], false);
  ASSERT_EQ(data["units"].size(), 8u);
  for (const auto& unit : data["units"]) {
    EXPECT_EQ(unit["state"], "missing");
    // There is no installed file to hash, while the embedded text has its 16-character hash all
    // the same.
    EXPECT_TRUE(unit["hash"].is_null());
    EXPECT_EQ(unit["drop_ins"], json::array());
    EXPECT_EQ(unit["active"], "inactive");
    EXPECT_EQ(unit["enabled"], "disabled");
    EXPECT_EQ(unit["embedded_hash"].get<std::string>().size(), 16u);
  }
  // The session is probed before anything is asked about a unit, which is what lets a machine
  // without one be refused early.
  EXPECT_EQ(calls().substr(0, calls().find('\n')), "--user show-environment");
}

TEST_F(UnitsRun, StatusTellsIdenticalFromDifferentAndNamesTheDropIns) {
  put("tavrel-dispatch.timer", embedded("tavrel-dispatch.timer").text);
  put("tavrel-health.timer", embedded("tavrel-health.timer").text + "\n");  // one line feed more
  // Written b before a, so the sorted "a.conf, b.conf" below does not come from the order of
  // creation.
  put("tavrel-health.timer.d/b.conf", "x");
  put("tavrel-health.timer.d/a.conf", "y");
  answer("is-active", "tavrel-health.timer", "active\n");
  ASSERT_EQ(run({}, false), 0);
  // Names are padded to 32 columns and one space follows: 21 characters and 12 blanks here, 19 and
  // 14 for the health timer.
  EXPECT_NE(out_.text().find("  tavrel-dispatch.timer            identical active=inactive enabled=disabled\n"),
            std::string::npos)
      << out_.text();
  EXPECT_NE(out_.text().find("  tavrel-health.timer              different active=active enabled=disabled drop-ins: "
                             "a.conf, b.conf\n"),
            std::string::npos)
      << out_.text();
  EXPECT_TRUE(out_.text().ends_with("next: tavrel issues units sync\n"));
}

TEST_F(UnitsRun, SyncWritesOnlyWhatDiffersReloadsOnceAndRestartsOnlyActiveChangedUnits) {
  // Starts with everything in step and then spoils three units, so each write in the result has
  // its cause here.
  for (const auto& unit : embedded_units()) put(unit.name, unit.text);
  put("tavrel-dispatch.service", "old\r\n");
  put("tavrel-dispatch.timer", "old\n");
  put("tavrel-health.timer", "old\n");
  // The service is active and changed, yet it is neither restarted nor asked about in the log
  // below: only the timers are.
  answer("is-active", "tavrel-dispatch.service", "active\n");
  answer("is-active", "tavrel-dispatch.timer", "active\n");
  forget_calls();
  ASSERT_EQ(run({.sync = true}), 0);
  const json data = result()["data"];
  EXPECT_EQ(data["written"], json({"tavrel-dispatch.service", "tavrel-dispatch.timer", "tavrel-health.timer"}));
  EXPECT_EQ(data["restarted"], json({"tavrel-dispatch.timer"}));
  EXPECT_EQ(data["daemon_reload"], true);
  EXPECT_EQ(data["enabled"], json::array());
  // The whole log is compared because the order counts: systemd has to reload before a restart, or
  // the timer would start again from its old text. The health timer is asked about too, but it is
  // inactive and stays so.
  EXPECT_EQ(calls(),
            "--user show-environment\n--user daemon-reload\n--user is-active tavrel-dispatch.timer\n"
            "--user restart --no-block tavrel-dispatch.timer\n--user is-active tavrel-health.timer\n");
  // The loop variable hides the fixture's unit(), hence the explicit this.
  for (const auto& unit : embedded_units()) EXPECT_EQ(this->unit(unit.name), unit.text) << unit.name;

  // A second sync finds nothing to write, so nothing is reloaded or asked beyond the session
  // probe.
  forget_calls();
  ASSERT_EQ(run({.sync = true}, false), 0);
  EXPECT_EQ(out_.text(), "units already in step with this CLI\n");
  EXPECT_EQ(calls(), "--user show-environment\n");
}

TEST_F(UnitsRun, SyncOnAFreshMachineWritesAllEightAndInstallEnablesThree) {
  // One of the three is enabled already, so install leaves it alone and reports the other two.
  answer("is-enabled", "tavrel-health.timer", "enabled\n");
  ASSERT_EQ(run({.sync = true, .install = true}, false), 0);
  EXPECT_EQ(out_.text(),
            "written: tavrel-dispatch.service, tavrel-dispatch.timer, tavrel-dispatch-watch.service, "
            "tavrel-units-sync.service, tavrel-units-sync.timer, tavrel-health.service, tavrel-health.timer, "
            "tavrel-sessions.service; restarted: none; enabled: tavrel-units-sync.timer, tavrel-sessions.service\n");
  const std::string log = calls();
  // The timer is enabled and started at once; the sessions service below is enabled without --now.
  EXPECT_NE(log.find("--user enable --now tavrel-units-sync.timer\n"), std::string::npos);
  EXPECT_EQ(log.find("enable --now tavrel-health.timer"), std::string::npos);
  EXPECT_NE(log.find("--user enable tavrel-sessions.service\n"), std::string::npos);
  EXPECT_EQ(log.find("enable tavrel-dispatch"), std::string::npos);
  // Nothing made the unit folder before this run, so its presence shows that sync creates it.
  struct stat info{};
  ASSERT_EQ(::stat(unit_dir().c_str(), &info), 0);
}

TEST_F(UnitsRun, AnOldDispatcherCopysLocalOptionsMoveIntoADropInOnce) {
  struct Case {
    const char* name;
    std::string old_exec;  // the two ExecStart= lines' tail after --json
    std::optional<std::string> local_conf;
    std::optional<std::string> moved;  // the words the dispatcher is to get; none: no migrated.conf
    bool warned;
    std::optional<std::string> written = std::nullopt;  // how the drop-in words them, when not as `moved`
  } cases[] = {
      {"an option on both lines moves once", " --reviewer claude", std::nullopt, "--reviewer claude", false},
      {"only known words move nothing", " --no-review $TAVREL_DISPATCH_EXTRA", std::nullopt, std::nullopt, false},
      {"a drop-in that sets the extra blocks the move", " --reviewer claude",
       "[Service]\nEnvironment=\"TAVREL_DISPATCH_EXTRA=--agent auto\"\n", std::nullopt, true},
      // The words as systemd passed them, written so that the variable gets them again: a bare
      // quote would end the assignment, a backslash start an escape. A "%" stays as the copy wrote
      // it: systemd fills in Environment='s "%" sequences as it did the command line's.
      {"quotes, escapes and a doubled % are read as systemd reads them", R"( --note 'a"b' --path c\\d --cut 50%%)",
       std::nullopt, R"(--note a"b --path c\d --cut 50%%)", false, R"(--note a\"b --path c\\d --cut 50%%)"},
      {"a continued line's options move too", " \\\n  --reviewer claude", std::nullopt, "--reviewer claude", false},
      // The variable is split at blanks and reads no quote: one argument with a blank cannot pass.
      {"an argument with a blank stays where it was", R"( --reviewer "claude opus")", std::nullopt, std::nullopt, true},
      {"a \"%\" sequence moves as systemd fills it in", " --state %h/d", std::nullopt, "--state %h/d", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty unit folder; a migrated.conf from the case before would
    // otherwise count for this one.
    std::filesystem::remove_all(unit_dir());
    // Both lines carry the same tail, and "moves once" means that it reaches the drop-in a single
    // time. The labels and "--max 2" differ between the lines and are never among the moved words.
    put("tavrel-dispatch.service", "[Service]\nExecStart=-tavrel issues dispatch --label alert --max 2 --json" +
                                       c.old_exec + "\nExecStart=-tavrel issues dispatch --label agent::ready --json" +
                                       c.old_exec + "\n");
    if (c.local_conf) put("tavrel-dispatch.service.d/local.conf", *c.local_conf);
    ASSERT_EQ(run({.sync = true}), 0);
    const json data = result()["data"];
    const auto migrated = unit_dir() / "tavrel-dispatch.service.d/migrated.conf";
    EXPECT_EQ(std::filesystem::exists(migrated), c.moved.has_value());
    if (c.moved) {
      EXPECT_EQ(read(migrated),
                "# Written by `tavrel issues units sync`: the local options the old copy of tavrel-dispatch.service "
                "carried.\n# Edit or replace it (local.conf is the place for your own).\n[Service]\n"
                "Environment=\"TAVREL_DISPATCH_EXTRA=" + c.written.value_or(*c.moved) + "\"\n");
      // The report holds the words as the dispatcher gets them, the file their escaped form: a"b
      // here is a\"b there.
      EXPECT_EQ(data["migrated"], json::array({{{"unit", "tavrel-dispatch.service"},
                                                {"file", migrated.string()},
                                                {"options", *c.moved}}}));
    }
    EXPECT_EQ(result()["warnings"].size(), c.warned ? 1u : 0u);
    // The old copy is replaced even when its options could not be moved; the warning then tells of
    // them.
    EXPECT_EQ(unit("tavrel-dispatch.service"), embedded("tavrel-dispatch.service").text);
  }
}

TEST_F(UnitsRun, FailuresOfTheSessionTheReloadAndTheWritesAreTheirOwn) {
  // The recording systemctl goes by the presence of the file; its content is empty.
  std::ofstream(fake_.file("fake/no-session")) << "";
  auto outcome = run({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message,
            "units need a Linux session with systemd: `systemctl --user` does not answer (no user session bus)");
  std::filesystem::remove(fake_.file("fake/no-session"));

  std::ofstream(fake_.file("fake/fail.daemon-reload")) << "";
  outcome = run({.sync = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "systemctl --user daemon-reload failed");
  EXPECT_EQ(outcome.error().next, "systemctl --user status");
  std::filesystem::remove(fake_.file("fake/fail.daemon-reload"));

  // A folder where a unit belongs: that write fails, the ones before it stay, nothing reloads.
  std::filesystem::remove_all(unit_dir());
  // This unit is third in the order, so two good writes come before the one that fails.
  std::filesystem::create_directories(unit_dir() / "tavrel-dispatch-watch.service");
  forget_calls();
  outcome = run({.sync = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 1);
  EXPECT_EQ(outcome.error().message,
            "writing " + (unit_dir() / "tavrel-dispatch-watch.service").string() + ": Is a directory");
  // Second in the order and written in full: a failed sync does not take back what it wrote.
  EXPECT_EQ(unit("tavrel-dispatch.timer"), embedded("tavrel-dispatch.timer").text);
  EXPECT_EQ(calls().find("daemon-reload"), std::string::npos);

  // The temporary file is "." + the unit's name + ".tmp" + the process's id: one already there
  // (another writer's, or a planted link) fails the write and is left as it is.
  std::filesystem::remove_all(unit_dir());
  std::filesystem::create_directories(unit_dir());
  // The command runs in this process, so getpid() gives the very name its write will pick.
  const auto planted = unit_dir() / (".tavrel-dispatch.service.tmp" + std::to_string(::getpid()));
  std::filesystem::create_symlink(fake_.file("elsewhere"), planted);
  outcome = run({.sync = true});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "writing " + (unit_dir() / "tavrel-dispatch.service").string() + ": File exists");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  // The link's target did not exist, so a write that followed the link would have created it.
  EXPECT_FALSE(std::filesystem::exists(fake_.file("elsewhere")));
  std::filesystem::remove(planted);

  // Left to the end, as the changed PATH holds for every later run of this test. The message
  // differs from the one for a systemctl that is there but does not answer.
  env_.set("PATH", "/nowhere");
  outcome = run({});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "units need a Linux session with systemd: systemctl was not found");
}

}  // namespace
}  // namespace tavrel
