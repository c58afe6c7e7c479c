// The run locks (take, holder line, busy report, release) and the kill switch.

#include "cli/src/services/loop_run/run_lock.hpp"

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr std::string_view kBusyDispatch = "another dispatch is running";

// The rows fix the grammar of a holder line: pid, since and label in that order, with one of two
// lower-case labels and nothing after it. 4294967295 and 18446744073709551615 are the largest
// 32-bit and 64-bit unsigned values; one more in either field refuses the whole line instead of
// wrapping round to 0.
TEST(ParseLockHolder, AcceptsExactlyTheThreeTokens) {
  struct Case {
    std::string text;
    std::optional<LockHolder> holder;
  } cases[] = {
      {"pid=12 since=100 label=gate\n", LockHolder{12, 100, "gate"}},
      {"  pid=+12\tsince=+100 label=dispatch", LockHolder{12, 100, "dispatch"}},
      {"pid=4294967295 since=18446744073709551615 label=gate", LockHolder{4294967295u, 18446744073709551615u, "gate"}},
      {"pid=4294967296 since=1 label=gate", std::nullopt},
      {"pid=1 since=18446744073709551616 label=gate", std::nullopt},
      {"pid=1 since=1 label=gate extra", std::nullopt},
      {"pid=1 since=1 label=other", std::nullopt},
      {"pid=1 since=1 label=Gate", std::nullopt},
      {"pid=+ since=1 label=gate", std::nullopt},
      {"pid=-1 since=1 label=gate", std::nullopt},
      {"pid=1x since=1 label=gate", std::nullopt},
      {"since=1 pid=1 label=gate", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_lock_holder(c.text), c.holder);
  }
}

// One runtime folder, clock and output for a test. Members are built in the order declared: env
// asks dir for a path and out is given both writers, so dir and the writers must come first.
struct LockRun {
  LockRun() : env(testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()}}).build()) {}
  std::string lock_text(std::string_view name) const { return dir.read("run/tavrel/" + std::string(name)); }
  testing::TempDir dir;
  Env env;
  testing::FakeClock clock{1000};
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
};

TEST(RuntimeLock, TakesWritesTheHolderRefusesASecondAndReleasesEmpty) {
  LockRun run;
  RuntimeLock first = try_lock_runtime_file(run.env, run.clock, kGateLockName);
  ASSERT_EQ(first.take, LockTake::kHeld);
  const std::string line = "pid=" + std::to_string(current_process_id()) + " since=1000 label=gate\n";
  EXPECT_EQ(run.lock_text("gate.lock"), line);
  EXPECT_EQ(run.dir.mode("run/tavrel/gate.lock"), 0600u);

  // The lock belongs to the open file: a second take in this very process is busy too.
  EXPECT_EQ(try_lock_runtime_file(run.env, run.clock, kGateLockName).take, LockTake::kBusy);
  // The refused take must leave the file as it was, because a busy run learns from this line who
  // holds the lock.
  EXPECT_EQ(read_lock_holder(run.env, kGateLockName), (LockHolder{current_process_id(), 1000, "gate"}));
  EXPECT_EQ(run.lock_text("gate.lock"), line);

  first.file->release();
  // Release empties the holder line, so a run that has ended is not named afterwards; an empty
  // text parses to no holder.
  EXPECT_EQ(run.lock_text("gate.lock"), "");
  EXPECT_EQ(read_lock_holder(run.env, kGateLockName), std::nullopt);
  EXPECT_EQ(try_lock_runtime_file(run.env, run.clock, kGateLockName).take, LockTake::kHeld);
}

TEST(RuntimeLock, WithoutARuntimeFolderThereIsNoLockAndNoFile) {
  // "unset" is a marker for removing the variable, not a value given to it. An empty value must
  // end the same way, down to the message.
  for (std::string_view value : {"", "unset"}) {
    SCOPED_TRACE(value);
    testing::TempDir dir;
    testing::EnvBuilder builder(dir);
    if (value == "unset") builder.unset("XDG_RUNTIME_DIR");
    else builder.set("XDG_RUNTIME_DIR", value);
    testing::FakeClock clock;
    RuntimeLock lock = try_lock_runtime_file(builder.build(), clock, kDispatchLockName);
    EXPECT_EQ(lock.take, LockTake::kNoLock);
    EXPECT_FALSE(lock.file);
    EXPECT_EQ(lock.missing, "XDG_RUNTIME_DIR is not set");
    EXPECT_EQ(read_lock_holder(builder.build(), kDispatchLockName), std::nullopt);
    // A live run refuses to go on without it; a dry run takes none.
    StringWriter text, err;
    Output out(text, err, true);
    auto live = take_dispatch_lock(out, builder.build(), clock, true, "g/p", kBusyDispatch, "give --dry-run");
    // Having no lock is an error for a live run, unlike a busy lock, which comes back as a value
    // with an exit code.
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().code, 2);
    EXPECT_EQ(live.error().message,
              "no run lock: XDG_RUNTIME_DIR is not set; a live run never goes on without one, so nothing was done");
    EXPECT_TRUE(take_dispatch_lock(out, builder.build(), clock, false, "g/p", kBusyDispatch, "give --dry-run"));
    EXPECT_EQ(text.text(), "");
  }
}

// A link where the lock's folder or file should be is never written through: the file it names
// keeps its content, and a live run refuses as it does without a runtime folder.
TEST(RuntimeLock, ALinkForTheFolderOrTheFileIsNoLock) {
  struct Case {
    const char* name;
    // A std::string, so that == compares characters and "run/" + link joins them; a const char*
    // would do neither.
    std::string link;    // below the runtime folder
    const char* target;  // below the test's folder
    const char* what, *tail;
  } cases[] = {
      {"the lock file links to a file of the user", "tavrel/dispatch.lock", "keep/settings.json", "the lock file",
       " is not a plain file"},
      {"the lock's folder links to a folder of the user", "tavrel", "keep", "the runtime folder", " is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockRun run;
    run.dir.write("keep/settings.json", "{\"keep\": true}\n");
    // Only the parents of the link are made, since create_symlink fails on a path that exists. For
    // the folder row that is run alone; for the file row run/tavrel is a real folder and the link
    // is the file in it.
    std::filesystem::create_directories(run.dir.file(c.link == "tavrel" ? "run" : "run/tavrel"));
    std::filesystem::create_symlink(run.dir.file(c.target), run.dir.file("run/" + c.link));
    RuntimeLock lock = try_lock_runtime_file(run.env, run.clock, kDispatchLockName);
    EXPECT_EQ(lock.take, LockTake::kNoLock);
    EXPECT_FALSE(lock.file);
    EXPECT_EQ(lock.missing, std::string(c.what) + " " + run.dir.file("run/" + c.link).string() + c.tail);
    auto live = take_dispatch_lock(run.out, run.env, run.clock, true, "g/p", kBusyDispatch, "give --dry-run");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error().code, 2);
    EXPECT_EQ(run.dir.read("keep/settings.json"), "{\"keep\": true}\n");
    // In the folder row, a lock file made through the link would appear here.
    EXPECT_FALSE(std::filesystem::exists(run.dir.file("keep/dispatch.lock")));
  }
}

TEST(TakeDispatchLock, ABusyLiveRunReportsTheHolderAndADryRunTakesNothing) {
  LockRun run;
  // Kept in a named variable so that its file stays open to the end of the test; the busy take and
  // the report further down both need the lock held.
  RuntimeLock holder =
      *take_dispatch_lock(run.out, run.env, run.clock, true, "g/p", kBusyDispatch, "give --dry-run");
  ASSERT_EQ(holder.take, LockTake::kHeld);
  EXPECT_FALSE(holder.exit_code);

  // The lock is held at this point, yet the dry run reports nothing and is not stopped by it.
  RuntimeLock dry =
      *take_dispatch_lock(run.out, run.env, run.clock, false, "g/p", kBusyDispatch, "give --dry-run");
  EXPECT_EQ(dry.take, LockTake::kNoLock);
  EXPECT_EQ(run.out_text.text(), "");

  // The holder took the lock at 1000, so it is now 1042 - 1000 = 42 seconds old, the age_s
  // expected below.
  run.clock.set_unix_seconds(1042);
  RuntimeLock busy =
      *take_dispatch_lock(run.out, run.env, run.clock, true, "g/p", kBusyDispatch, "give --dry-run");
  EXPECT_EQ(busy.take, LockTake::kBusy);
  // Being busy is a skip and not a failure, so the exit code is 0.
  EXPECT_EQ(busy.exit_code, 0);
  const json record = json::parse(run.out_text.text());
  EXPECT_EQ(record["data"], (json{{"dry_run", false},
                                  {"project", "g/p"},
                                  {"skipped", "another dispatch is running"},
                                  {"holder", {{"pid", current_process_id()}, {"age_s", 42}, {"label", "dispatch"}}}}));

  StringWriter human_text, human_err;
  Output human(human_text, human_err, false);
  // The line still says since=1000, so now minus since would be -990; the age stops at 0 instead.
  run.clock.set_unix_seconds(10);  // a holder from the future is 0 s old
  report_lock_busy(human, run.env, run.clock, kDispatchLockName, json::object(), "a dispatch is running");
  EXPECT_EQ(human_text.text(),
            "skipped: a dispatch is running (pid " + std::to_string(current_process_id()) + ", held 0 s)\n");
}

// Pins the order of the checks and what counts as off. A named file takes the place of
// dispatch.off in the config folder even when it is missing, while an empty name leaves the
// folder's file in force. The variables match off in any mix of capitals but not with a trailing
// space, and the reason writes it in lower case.
TEST(CheckKillSwitch, TheOffFileWinsThenEachVariable) {
  testing::TempDir dir;
  // Left empty because the switch goes by the file's presence, not its content.
  const std::string off = dir.write("off", "").string();
  // A folder of this name counts as the switch too: existence is enough, whatever the kind.
  dir.mkdir("config/dispatch.off");
  const fs::path to_nowhere = dir.file("to-nowhere");
  // The target is missing, so a check that followed the link would find nothing; the link itself
  // must count.
  fs::create_symlink(dir.file("none"), to_nowhere);
  const fs::path looping = dir.file("looping");
  // A link to itself cannot be resolved, so looking for a name below it fails with an error other
  // than not found. The expected answer is a reason to stop, not a silent go-ahead.
  fs::create_symlink(looping, looping);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> vars;
    bool config_off;
    std::optional<std::string> reason;
  } cases[] = {
      {"nothing", {}, false, std::nullopt},
      {"the named file", {{"TAVREL_DISPATCH_OFF_FILE", off}, {"TAVREL_DISPATCH", "off"}}, false,
       "the kill switch file " + off + " exists"},
      {"a named file that is missing", {{"TAVREL_DISPATCH_OFF_FILE", dir.file("none").string()}}, true, std::nullopt},
      {"a link to nowhere", {{"TAVREL_DISPATCH_OFF_FILE", to_nowhere.string()}}, false,
       "the kill switch file " + to_nowhere.string() + " exists"},
      {"a name whose presence cannot be read", {{"TAVREL_DISPATCH_OFF_FILE", (looping / "off").string()}}, false,
       "the kill switch file " + (looping / "off").string() + " cannot be looked at: " +
           std::make_error_code(std::errc::too_many_symbolic_link_levels).message()},
      {"an empty name falls back to the folder", {{"TAVREL_DISPATCH_OFF_FILE", ""}}, true,
       "the kill switch file " + (dir.file("config") / "dispatch.off").string() + " exists"},
      {"OFF in capitals", {{"TAVREL_DISPATCH", "OFF"}, {"AGENT_AUTOMERGE", "off"}}, false, "TAVREL_DISPATCH=off"},
      {"automerge", {{"TAVREL_DISPATCH", "off "}, {"AGENT_AUTOMERGE", "oFf"}}, false, "AGENT_AUTOMERGE=off"},
      {"other values", {{"TAVREL_DISPATCH", "0"}, {"AGENT_AUTOMERGE", "false"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder builder(dir);
    for (const auto& [name, value] : c.vars) builder.set(name, value);
    builder.set("TAVREL_CONFIG_DIR", c.config_off ? dir.file("config").string() : dir.file("elsewhere").string());
    EXPECT_EQ(check_kill_switch(builder.build()), c.reason);
  }
}

}  // namespace
}  // namespace tavrel
