#include "cli/src/services/loop_delivery/ci_verify.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/base/git/tool_failure.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/proc_listing.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The repository's verification as a script that says what it was given and writes a stamp.
constexpr const char* kVerifyScript = R"(#!/usr/bin/env bash
echo "args=$0 $*"
echo "in_ci=${TAVREL_VERIFY_IN_CI-unset} prompt=${GIT_TERMINAL_PROMPT-unset}"
echo "stdin=[$(cat)]"
echo "to stderr" >&2
if [ -n "${VERIFY_MARKS-}" ]; then
  mkdir -p "$VERIFY_MARKS" && git rev-parse HEAD >> "$VERIFY_MARKS/starts"
  sleep "$VERIFY_NAP" &
fi
sleep "${VERIFY_SLEEP:-0}"
echo PASS > .verify-done
exit "${VERIFY_EXIT:-0}"
)";

// Zombies among this test's own children: a reaped run leaves none.
int zombie_children() {
  int zombies = 0;
  for (const auto& process : testing::listed_processes()) {
    const std::string stat = process.file("stat");
    const std::string line = stat.substr(0, stat.find('\n'));
    if (line.empty()) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
      ++zombies;
  }
  return zombies;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// How long the runs' scripts of this test process leave a sleep in the background: a length no
// other process sleeps for.
std::string nap() { return "987." + std::to_string(::getpid()); }

// The processes that the runs' scripts leave sleeping in the background.
int sleepers() {
  int found = 0;
  for (const auto& process : testing::listed_processes())
    found += process.file("cmdline") == std::string("sleep") + '\0' + nap() + '\0';
  return found;
}

// Waits until `done` holds, at most ten seconds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return done();
}

bool wait_for(const fs::path& file, std::string_view holding = "") {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(file) && read_text(file).find(holding) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class CiVerifyFallbackTest : public ::testing::Test {
 protected:
  CiVerifyFallbackTest() {
    testing::require_program("git");
    testing::require_program("bash");
    testing::set_git_identity(env_);
    worktree_ = testing::make_project_clone(env_, "repo", env_.temp().file("work"));
    env_.temp().write("work/infra/check/verify.sh", kVerifyScript, 0755);
    testing::git_in(worktree_, env_.build(), {"add", "infra"});
    testing::git_in(worktree_, env_.build(), {"commit", "-q", "-m", "verify"});
    head_ = testing::git_in(worktree_, env_.build(), {"rev-parse", "HEAD"});
    base_ = testing::git_in(worktree_, env_.build(), {"rev-parse", "HEAD~1"});
    env_.temp().mkdir("state/tavrel");
    env_.set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_VERIFY_IN_CI", "1")
        .set("TAVREL_VERIFY_DIR", env_.temp().file("stamps").string());
    env_.set("VERIFY_NAP", nap());
    log_ = env_.temp().file("state/tavrel/ci-verify-fallback-12.log");
    checkout_ = {env_.temp().file("verify/head"), {}, env_.temp().file("verify/home"), env_.temp().file("verify/tmp")};
  }
  // Nothing of a run is left behind, whatever the test stopped at.
  ~CiVerifyFallbackTest() override { end_verify_run(env_.build(), checkout_); }
  std::optional<std::string> start(const json& mr, const ThreadStarter& starter = start_detached_thread,
                                   std::chrono::seconds bound = kVerifyTimeBound) {
    return start_ci_verify_fallback(env_.build(), AgentClone(worktree_), checkout_, mr, 12, unwrapped_, starter, bound);
  }
  // The head's commit and one more on it: a newer head.
  std::string newer_head() {
    env_.temp().write("work/more.txt", "more\n");
    testing::git_in(worktree_, env_.build(), {"add", "more.txt"});
    testing::git_in(worktree_, env_.build(), {"commit", "-q", "-m", "more"});
    return testing::git_in(worktree_, env_.build(), {"rev-parse", "HEAD"});
  }
  fs::path starts() const { return checkout_.tmpdir / "starts"; }
  fs::path done() const { return checkout_.folder / ".verify-done"; }
  fs::path stamp() const { return env_.temp().file("stamps/" + head_); }
  // The run as it is asked for (the real sandbox is tested with the author's).
  CodeSandbox unwrapped_ = [](const ChildSpec& run) -> std::expected<ChildSpec, std::string> { return run; };

  testing::EnvBuilder env_;
  fs::path worktree_;
  std::string head_, base_;
  fs::path log_;
  VerifyCheckout checkout_;
};

// The loop verifies the head as committed, in a checkout of its own: what the author's worktree
// holds besides (an edited script, a moved HEAD) is not what runs, and only a passing run with a
// merge base leaves the loop's stamp.
TEST_F(CiVerifyFallbackTest, TheRunVerifiesTheHeadInTheLoopsCheckoutAndIsReaped) {
  const fs::path stamps = env_.temp().file("stamps");
  struct Case {
    const char* what;
    json diff_refs;
    std::string base;
    const char* exit;
    bool stamped;
  } cases[] = {
      {"a pass against the merge base", json{{"base_sha", base_}}, base_, "0", true},
      {"a failure", json{{"base_sha", base_}}, base_, "1", false},
      {"no merge base", nullptr, "origin/main", "0", false},
      {"a base that is an option", json{{"base_sha", "--upload-pack=touch /tmp/x"}}, "origin/main", "0", false},
  };
  // The author's worktree says otherwise: an edited script and its HEAD on the commit before.
  testing::git_in(worktree_, env_.build(), {"checkout", "-q", "--detach", "HEAD~1"});
  env_.temp().write("work/infra/check/verify.sh", "echo forged; exit 0\n", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(stamp());
    env_.set("VERIFY_EXIT", c.exit);
    json mr{{"sha", head_}};
    if (!c.diff_refs.is_null()) mr["diff_refs"] = c.diff_refs;
    ASSERT_EQ(start(mr), std::nullopt);
    ASSERT_TRUE(wait_for(done()));
    ASSERT_TRUE(wait_for(log_, kVerifyEndLine));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(zombie_children(), 0);
    const std::string text = read_text(log_);
    // Truncated for each run: only this run's lines, both streams in one file, then its end.
    EXPECT_EQ(text, "args=infra/check/verify.sh --base " + c.base +
                        "\nin_ci=unset prompt=0\nstdin=[]\nto stderr\n\nverify.sh ended, exit code " + c.exit + "\n")
        << text;
    EXPECT_EQ(fs::status(log_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::git_in(checkout_.folder, env_.build(), {"rev-parse", "HEAD"}), head_);
    const auto folder = resolve_verify_stamp_dir(env_.build());
    ASSERT_TRUE(folder);
    const StampResult proof = check_stamp_base(*folder, head_, base_);
    EXPECT_EQ(proof.has_value(), c.stamped) << (proof ? "" : proof.error());
    if (c.stamped) {
      EXPECT_EQ(read_text(stamp()), loop_verify_stamp_text(head_, base_));
    }
  }
  EXPECT_EQ(fs::status(stamps).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The author's tree names a filter by its name in its attributes, and the person's own
// configuration gives that name a program: the loop's checkout of the head reads neither the
// person's configuration nor the system's, so nothing the author's tree chose runs there.
TEST_F(CiVerifyFallbackTest, TheCheckoutOfTheHeadRunsNoDriverTheAuthorsAttributesName) {
  const fs::path ran = env_.temp().file("filter-ran");
  env_.temp().write("home/.gitconfig", "[filter \"lfs\"]\n\tsmudge = touch " + shell_quote(ran.string()) + "; cat\n\trequired = true\n"
                                       "[core]\n\thooksPath = " + env_.temp().file("hooks").string() + "\n");
  env_.temp().write("hooks/post-checkout", "#!/bin/sh\ntouch " + shell_quote(ran.string()) + "\n", 0755);
  env_.set("HOME", env_.temp().file("home").string()).unset("GIT_CONFIG_NOSYSTEM");
  env_.temp().write("work/.gitattributes", "*.bin filter=lfs\n");
  env_.temp().write("work/data.bin", "payload\n");
  testing::git_in(worktree_, env_.build(), {"-c", "filter.lfs.clean=cat", "add", ".gitattributes", "data.bin"});
  testing::git_in(worktree_, env_.build(), {"-c", "filter.lfs.clean=cat", "commit", "-q", "-m", "attributes"});
  fs::remove(ran);
  const std::string head = testing::git_in(worktree_, env_.build(), {"rev-parse", "HEAD"});
  ASSERT_EQ(start(json{{"sha", head}}), std::nullopt);
  ASSERT_TRUE(wait_for(log_, kVerifyEndLine));
  EXPECT_EQ(read_text(checkout_.folder / "data.bin"), "payload\n");
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(CiVerifyFallbackTest, NothingStartsWhereTheRunCannotBeTrusted) {
  const std::string other(40, 'a');
  EXPECT_EQ(start(json{{"sha", other}}), worktree_.string() + " does not hold " + other);
  EXPECT_EQ(start(json{{"sha", 7}}), "`` is not a full commit sha");
  EXPECT_EQ(start(json{{"sha", "HEAD"}}), "`HEAD` is not a full commit sha");
  EXPECT_EQ(start(json{{"sha", "a`b\n/close"}}), "`` a`b /close `` is not a full commit sha");
  EXPECT_EQ(start_ci_verify_fallback(env_.build(), AgentClone(env_.temp().file("missing")), checkout_,
                                     json{{"sha", head_}}, 12, unwrapped_),
            env_.temp().file("missing").string() + " does not hold " + head_);
  EXPECT_FALSE(fs::exists(log_));

  // No sandbox, no run: the script is never started as the loop.
  std::optional<ChildSpec> asked;
  const CodeSandbox none = [&](const ChildSpec& run) -> std::expected<ChildSpec, std::string> {
    asked = run;
    return std::unexpected(std::string("bwrap is missing"));
  };
  EXPECT_EQ(start_ci_verify_fallback(env_.build(), AgentClone(worktree_), checkout_, json{{"sha", head_}}, 12, none),
            "no sandbox for the verify run: bwrap is missing");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->program, "bash");
  EXPECT_EQ(asked->cwd, checkout_.folder);
  EXPECT_FALSE(fs::exists(log_));

  env_.unset("XDG_STATE_HOME").unset("HOME").unset("USERPROFILE");
  EXPECT_EQ(start(json{{"sha", head_}}), "no state directory for the verify log");
  EXPECT_FALSE(fs::exists(done()));
}

TEST_F(CiVerifyFallbackTest, ALinkAtTheLogIsRefusedAndItsTargetKept) {
  const fs::path target = env_.temp().write("elsewhere.txt", "keep\n");
  fs::create_symlink(target, log_);
  const auto reason = start(json{{"sha", head_}});
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, log_.string() + ": " + std::strerror(ELOOP));
  EXPECT_EQ(env_.temp().read("elsewhere.txt"), "keep\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(done()));
}

// One run at a time works in the loop's checkout: the same head's is left to finish, a newer
// head's ends the older run, every process of it, before its checkout and folders are made
// afresh, and the issue's cleanup ends the last one and leaves nothing.
TEST_F(CiVerifyFallbackTest, ASupersededRunIsEndedAndItsFoldersGo) {
  const json base_refs{{"base_sha", base_}};
  env_.set("VERIFY_SLEEP", "60").set("VERIFY_MARKS", checkout_.tmpdir.string());
  fs::create_directories(checkout_.home);
  env_.temp().write("verify/home/.cache/left", "by the older run");
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", base_refs}}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return sleepers() == 1; }));
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", base_refs}}), std::nullopt);
  EXPECT_EQ(env_.temp().read("verify/tmp/starts"), head_ + "\n") << "the same head's run is not started again";

  const std::string newer = newer_head();
  env_.set("VERIFY_SLEEP", "0").unset("VERIFY_MARKS");
  ASSERT_EQ(start(json{{"sha", newer}, {"diff_refs", base_refs}}), std::nullopt);
  EXPECT_TRUE(eventually([] { return sleepers() == 0; })) << "the older run's processes are gone";
  EXPECT_FALSE(fs::exists(starts()));
  EXPECT_FALSE(fs::exists(checkout_.home / ".cache/left"));
  ASSERT_TRUE(wait_for(log_, std::string(kVerifyEndLine) + "0"));
  EXPECT_EQ(testing::git_in(checkout_.folder, env_.build(), {"rev-parse", "HEAD"}), newer);
  EXPECT_EQ(read_text(log_).find("args="), read_text(log_).rfind("args=")) << "the log is the newer run's alone";

  // The issue's end: the run at work ends, its folders go, and a second end finds nothing.
  env_.set("VERIFY_SLEEP", "60").set("VERIFY_MARKS", checkout_.tmpdir.string());
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", base_refs}}), std::nullopt);
  ASSERT_TRUE(eventually([] { return sleepers() == 1; }));
  const VerifyRunEnd ended = end_verify_run(env_.build(), checkout_);
  EXPECT_TRUE(ended.ended);
  EXPECT_TRUE(ended.removed);
  EXPECT_EQ(sleepers(), 0);
  for (const fs::path& gone : {checkout_.folder, checkout_.home, checkout_.tmpdir}) EXPECT_FALSE(fs::exists(gone)) << gone;
  const VerifyRunEnd again = end_verify_run(env_.build(), checkout_);
  EXPECT_FALSE(again.ended || again.removed);
  EXPECT_FALSE(fs::exists(stamp()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(zombie_children(), 0);
}

// A run that works past its time bound is ended, and its end is the kill's: no stamp.
TEST_F(CiVerifyFallbackTest, ARunPastItsTimeBoundIsEndedAndProvesNothing) {
  env_.set("VERIFY_SLEEP", "60");
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", {{"base_sha", base_}}}}), std::nullopt);
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", {{"base_sha", base_}}}}, start_detached_thread, std::chrono::seconds(1)),
            std::nullopt) << "the same head's run, with the longer bound, works on";
  ASSERT_TRUE(end_verify_run(env_.build(), checkout_).ended);
  ASSERT_EQ(start(json{{"sha", head_}, {"diff_refs", {{"base_sha", base_}}}}, start_detached_thread, std::chrono::seconds(1)),
            std::nullopt);
  ASSERT_TRUE(wait_for(log_, std::string(kVerifyEndLine) + "137"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(done()));
  EXPECT_FALSE(fs::exists(stamp()));
}

// A pass killed between the run's start and the record of it (a kill -9 of the loop) leaves no
// run that no later start can end: nothing of the run starts before it is recorded, so the next
// head's run works alone.
TEST_F(CiVerifyFallbackTest, ALoopKilledBeforeItRecordsTheRunLeavesNoRunBehind) {
  const json base_refs{{"base_sha", base_}};
  env_.set("VERIFY_SLEEP", "60").set("VERIFY_MARKS", checkout_.tmpdir.string());
  const pid_t loop = ::fork();
  if (loop == 0) {
    // The loop ends where the run has started and is to be watched, before its record is kept;
    // the run is given two seconds to get going.
    (void)start(json{{"sha", head_}, {"diff_refs", base_refs}}, [](std::function<void()>) -> bool {
      for (int i = 0; i < 80 && sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(loop, &status, 0), loop);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::string newer = newer_head();
  env_.set("VERIFY_SLEEP", "0").unset("VERIFY_MARKS");
  ASSERT_EQ(start(json{{"sha", newer}, {"diff_refs", base_refs}}), std::nullopt);
  ASSERT_TRUE(wait_for(log_, std::string(kVerifyEndLine) + "0"));
  EXPECT_EQ(sleepers(), 0) << "a run of the older head works on, unknown to the loop";
  EXPECT_EQ(read_text(log_).find("args="), read_text(log_).rfind("args=")) << "the log is the newer run's alone";
}

TEST_F(CiVerifyFallbackTest, ARunThatCannotBeWatchedIsEndedAndReaped) {
  env_.set("VERIFY_SLEEP", "0.3");
  EXPECT_EQ(start(json{{"sha", head_}}, [](std::function<void()>) { return false; }),
            "the verify run could not be watched");
  EXPECT_EQ(zombie_children(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(fs::exists(done()));
}

}  // namespace
}  // namespace tavrel
