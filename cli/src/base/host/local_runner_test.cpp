// The real runner against real children: /bin/sh with printf, cat, sleep and head.

#include "cli/src/base/host/local_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "testing/await_file.hpp"
#include "testing/loopback_server.hpp"
#include "testing/ssh_server.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrel-runner-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Env env(Env::Vars extra = {}) {
    Env::Vars vars{{"PATH", "/usr/bin:/bin"}};
    for (auto& [k, v] : extra) vars[k] = v;
    return Env(vars, dir_.string());
  }
  void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  static std::optional<CapturedOutput> sh(CommandRunner& r, const std::string& script,
                                          std::chrono::nanoseconds limit = 10s) {
    return r.run_with_timeout("sh", {"-c", script}, limit);
  }

  fs::path dir_;
};

TEST_F(LocalRunnerTest, CapturesTrimmedStreamsAndExitCodes) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    bool success;
  };
  const Case cases[] = {
      {"printf '  hello\\r\\n'", "hello", "", true},
      {"true", "", "", true},
      {"printf '\\n\\nx y\\n\\n'; printf ' oops \\n' >&2; exit 3", "x y", "oops", false},
      {"printf 'a\\377b'", "a\xEF\xBF\xBD" "b", "", true},
  };
  LocalRunner runner(env());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = sh(runner, c.script);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, c.out);
    EXPECT_EQ(out->stderr_text, c.err);
    EXPECT_EQ(out->success, c.success);
    EXPECT_FALSE(out->exit_code);  // only the input form reports the code
  }
  auto with_code = runner.run_with_input("sh", {"-c", "exit 3"}, "", 10s);
  ASSERT_TRUE(with_code);
  EXPECT_EQ(with_code->exit_code, 3);
}

TEST_F(LocalRunnerTest, ProgramThatCannotStartGivesNone) {
  LocalRunner runner(env());
  EXPECT_FALSE(runner.run_program("tavrel-no-such-program", {}));
  EXPECT_FALSE(runner.spawn_streaming("tavrel-no-such-program", {}));
  EXPECT_FALSE(runner.spawn_detached("tavrel-no-such-program", {}, std::nullopt));
  EXPECT_EQ(runner.run_attached("tavrel-no-such-program", {}), AttachedOutcome::kCouldNotStart);
  EXPECT_FALSE(LocalRunner(Env({}, ".")).run_program("sh", {"-c", "true"}));  // no PATH at all
}

// Every git child whose place lies in a checkout under `<repo>.worktrees` carries the
// configuration that neutralises it, wherever the run names its place and whichever road starts
// it; other programs and other places are left as they are.
TEST_F(LocalRunnerTest, GitInAnAgentsCheckoutCarriesItsGuardWhoeverStartsIt) {
  fs::create_directories(dir_ / "src/app.worktrees/3-x/sub");
  fs::create_directories(dir_ / "src/app");
  fs::create_directory_symlink(dir_ / "src/app.worktrees/3-x", dir_ / "into-checkout");
  const fs::path checkout = dir_ / "src/app.worktrees/3-x";
  struct Case {
    const char* what;
    ChildSpec launch;
    bool guarded;
  };
  const Case cases[] = {
      {"its folder", {"git", {"status"}, {}, checkout}, true},
      {"a folder inside", {"/usr/bin/git", {"status"}, {}, checkout / "sub"}, true},
      {"a link into it", {"git", {"status"}, {}, dir_ / "into-checkout"}, true},
      {"-C", {"git", {"-c", "a=b", "-C", "../app.worktrees/3-x", "status"}, {}, dir_ / "src/app"}, true},
      {"--git-dir=", {"git", {"--git-dir=" + (checkout / ".git").string(), "log"}, {}, dir_}, true},
      {"--work-tree", {"git", {"--work-tree", checkout.string(), "status"}, {}, dir_}, true},
      {"GIT_DIR", {"git", {"log"}, {{"GIT_DIR", (checkout / ".git").string()}}, dir_}, true},
      {"the shared clone", {"git", {"status"}, {}, dir_ / "src/app"}, false},
      {"the checkouts' folder itself", {"git", {"status"}, {}, dir_ / "src/app.worktrees"}, false},
      // git asks the checkout it removes for its status, nested repositories included.
      {"a checkout it removes", {"git", {"worktree", "remove", "../app.worktrees/3-x"}, {}, dir_ / "src/app"}, true},
      {"a checkout it fetches from", {"git", {"fetch", "--upload-pack=git-upload-pack", checkout.string()}, {}, dir_},
       true},
      {"a path of the shared clone after the verb", {"git", {"add", "--", "x.worktrees"}, {}, dir_ / "src/app"}, false},
      {"another program", {"ls", {"-C", checkout.string()}, {}, checkout}, false},
      {"a name only like it", {"git", {"status"}, {}, dir_ / "src/.worktrees/x"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(git_runs_in_agent_checkout(c.launch), c.guarded);
  }
  // What a git there is given, by the runner's run and by a child built by hand; a count of the
  // caller's own comes first, and an ssh command the checkout could name is never the one used.
  write_script(dir_ / "bin/git",
               "echo \"$GIT_CONFIG_COUNT $GIT_CONFIG_KEY_0 $GIT_CONFIG_KEY_1=$GIT_CONFIG_VALUE_1\"; "
               "case \"$GIT_SSH_COMMAND\" in *'config --global --get core.sshCommand'*) echo global;; *) echo other;; esac");
  const Env with_bin = env({{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}});
  LocalRunner runner(with_bin);
  RunRequest request{.program = "git", .args = {"status"}};
  request.cwd = checkout;
  request.env_set = {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"}, {"GIT_CONFIG_VALUE_0", "p"}};
  const auto ran = runner.run(request);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->stdout_text, "15 user.name core.hooksPath=/dev/null\nglobal");
  ChildSpec by_hand = build_command(with_bin.vars(), "git", {"-C", checkout.string(), "status"});
  const auto raw = run_captured(by_hand, CaptureOptions{});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->out, "14 core.hooksPath core.fsmonitor=false\nglobal\n");
  request.cwd = dir_ / "src/app";
  request.env_set.clear();
  const auto elsewhere = runner.run(request);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->stdout_text, "2 http.lowSpeedLimit http.lowSpeedTime=60\nother");
}

TEST_F(LocalRunnerTest, TimeLimitEndsTheWholeGroupAndKeepsEarlierOutput) {
  LocalRunner runner(env());
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipes: ending only the shell would leave us waiting.
  auto out = sh(runner, "sleep 30 & printf partial; sleep 30", 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->success);
  EXPECT_FALSE(out->exit_code);
  EXPECT_EQ(out->stdout_text, "partial");
  EXPECT_LT(took, 3s);

  auto with_input = runner.run_with_input("sh", {"-c", "sleep 30"}, "x", 200ms);
  ASSERT_TRUE(with_input);
  EXPECT_FALSE(with_input->exit_code);
}

// Whether a process is gone (or only a zombie waiting for its new parent to collect it).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(LocalRunnerTest, EndingSignalEndsCapturedAndStreamingChildren) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const fs::path captured_pid = dir_ / ("captured-" + std::to_string(signal_number));
    const fs::path streamed_pid = dir_ / ("streamed-" + std::to_string(signal_number));
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      // The forked copy plays the program: one streaming child, then a captured one it waits on.
      LocalRunner runner(env());
      const std::string write_pid = "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60";
      auto stream = runner.spawn_streaming("sh", {"-c", write_pid, streamed_pid.string()});
      runner.run_with_timeout("sh", {"-c", write_pid, captured_pid.string()}, 60s);
      ::_exit(0);
    }
    auto read_pid = [](const fs::path& file) {
      pid_t pid = 0;
      std::istringstream(testing::await_file_line(file).value_or("")) >> pid;
      return pid;
    };
    const pid_t streamed = read_pid(streamed_pid);
    const pid_t captured = read_pid(captured_pid);
    ASSERT_GT(streamed, 0);
    ASSERT_GT(captured, 0);
    ASSERT_EQ(::kill(program, signal_number), 0);
    const int status = testing::wait_for_exit(program, "the program given signal " + std::to_string(signal_number));
    // The program still ends by the signal itself, as it would without children.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    for (pid_t child : {streamed, captured}) {
      bool gone = false;
      for (int i = 0; i < 2000 && !(gone = process_gone(child)); ++i)
        std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(gone) << child;
      if (!gone) ::kill(child, SIGKILL);
    }
  }
}

// A program killed outright runs no handler: the children that end with it get the kernel's
// parent-death signal, whichever of its threads started them.
TEST_F(LocalRunnerTest, AProgramKilledOutrightTakesItsCapturedChildrenWithIt) {
  for (const bool from_main_thread : {true, false}) {
    SCOPED_TRACE(from_main_thread ? "started from the main thread" : "started from another thread");
    const fs::path child_pid = dir_ / (from_main_thread ? "from-main" : "from-other");
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      LocalRunner runner(env());
      auto start = [&] {
        runner.run_with_timeout("sh", {"-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60",
                                       child_pid.string()}, 60s);
      };
      if (from_main_thread) {
        start();
      } else {
        std::thread other(start);
        other.join();
      }
      ::_exit(0);
    }
    pid_t child = 0;
    std::istringstream(testing::await_file_line(child_pid).value_or("")) >> child;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(program, SIGKILL), 0);
    testing::wait_for_exit(program, "the program killed outright");
    bool gone = false;
    for (int i = 0; i < 2000 && !(gone = process_gone(child)); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(gone) << child;
    if (!gone) ::kill(child, SIGKILL);
  }
}

TEST_F(LocalRunnerTest, DescendantHoldingPipesDoesNotHoldTheCaller) {
  LocalRunner runner(env());
  const auto start = std::chrono::steady_clock::now();
  auto out = sh(runner, "(sleep 30 &) ; printf done", 20s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_text, "done");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(LocalRunnerTest, LargeOutputAndInputMoveWithoutDeadlock) {
  LocalRunner runner(env());
  auto big = sh(runner, "head -c 5000000 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->stdout_text.size(), 5000000u);

  // cat writes back while we still feed it: both pipes fill up unless input and output move
  // together.
  const std::string input(4 << 20, 'z');
  auto echoed = runner.run_with_input("cat", {}, input, 20s);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->stdout_text.size(), input.size());
  EXPECT_EQ(echoed->exit_code, 0);

  auto counted = runner.run_with_input("wc", {"-c"}, "hello", 10s);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->stdout_text, "5");  // input closed, so wc reached its end

  // A child that never reads its input must not break the caller.
  auto ignored = runner.run_with_input("sh", {"-c", "exit 4"}, std::string(1 << 20, 'q'), 10s);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 4);
}

TEST_F(LocalRunnerTest, EveryCapturedRunIsBoundedByTheRunnersDefaults) {
  // Small defaults stand in for the real ones (16 MiB, 10 minutes) so that the test stays quick.
  LocalRunner runner(env(), CaptureDefaults{300ms, 64 << 10});
  const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' a; echo tail >&2";
  RunRequest request;
  request.program = "sh";
  request.args = {"-c", flood};
  struct Case {
    const char* what;
    std::function<std::optional<CapturedOutput>()> run;
  } cases[] = {
      {"run_program", [&] { return runner.run_program("sh", {"-c", flood}); }},
      {"run_with_timeout", [&] { return runner.run_with_timeout("sh", {"-c", flood}, 10s); }},
      {"run_with_input", [&] { return runner.run_with_input("sh", {"-c", flood}, "x", 10s); }},
      {"run", [&] { return runner.run(request); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = c.run();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->output_over_cap);
    EXPECT_FALSE(out->success);
    EXPECT_FALSE(out->exit_code);
    EXPECT_EQ(out->stdout_text, "");
    EXPECT_EQ(out->stderr_text, "sh printed more than 65536 bytes: it was stopped and its output dropped");
  }

  // A request without a time limit gets the runner's; one that names its own bounds keeps them.
  request.args = {"-c", "printf started; exec sleep 30"};
  auto hung = runner.run(request);
  ASSERT_TRUE(hung);
  EXPECT_FALSE(hung->success);
  EXPECT_FALSE(hung->exit_code);
  EXPECT_EQ(hung->stdout_text, "started");

  request.args = {"-c", flood};
  request.max_output = 2 << 20;
  request.time_limit = 20s;
  auto whole = runner.run(request);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->output_over_cap);
  EXPECT_EQ(whole->stdout_text.size(), 1000000u);
  EXPECT_EQ(whole->exit_code, 0);
}

TEST_F(LocalRunnerTest, APipeBoundsWhatItKeepsAndEndsBothSidesWithinItsLimit) {
  // Small defaults stand in for the real ones (16 MiB); the stream between the two programs is
  // never counted, only what each prints beside it.
  LocalRunner runner(env(), CaptureDefaults{300ms, 64 << 10});
  const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' a";
  auto sh_request = [](std::string script) { return RunRequest{.program = "sh", .args = {"-c", std::move(script)}}; };

  const auto whole = runner.run_pipe(sh_request(flood), sh_request("wc -c"));
  ASSERT_TRUE(whole.consumer);
  EXPECT_EQ(whole.consumer->stdout_text, "1000000");
  EXPECT_TRUE(whole.consumer->success);

  struct Case {
    const char* what;
    std::string producer;
    std::string consumer;
    bool producer_over;  // which side printed too much beside the stream
  };
  for (const Case& c : {Case{"a consumer that floods its errors", "printf x", "cat >/dev/null; " + flood + " >&2", false},
                        Case{"a consumer that floods its output", "printf x", "cat >/dev/null; " + flood, false},
                        Case{"a producer that floods its errors", flood + " >&2; exec sleep 30", "cat >/dev/null", true}}) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const auto piped = runner.run_pipe(sh_request(c.producer), sh_request(c.consumer));
    ASSERT_TRUE(piped.producer);
    ASSERT_TRUE(piped.consumer);
    const CapturedOutput& over = c.producer_over ? *piped.producer : *piped.consumer;
    EXPECT_TRUE(over.output_over_cap);
    EXPECT_FALSE(over.success);
    EXPECT_EQ(over.stderr_text, "sh printed more than 65536 bytes: it was stopped and its output dropped");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }

  // A limit the consumer's request names bounds the whole pipe: a side that hangs, either one,
  // is ended with the other.
  for (const auto& [producer, consumer] : {std::pair{"printf x", "exec sleep 30"}, std::pair{"exec sleep 30", "cat"}}) {
    SCOPED_TRACE(std::string(producer) + " | " + consumer);
    RunRequest second = sh_request(consumer);
    second.time_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    const auto piped = runner.run_pipe(sh_request(producer), second);
    ASSERT_TRUE(piped.producer);
    ASSERT_TRUE(piped.consumer);
    EXPECT_TRUE(piped.consumer->timed_out);
    EXPECT_FALSE(piped.consumer->success);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST_F(LocalRunnerTest, ChildrenGetDefaultSigpipeAndNoStrayDescriptors) {
  auto old = ::signal(SIGPIPE, SIG_IGN);  // as the program itself runs
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  LocalRunner runner(env());
  auto piped = sh(runner, "yes | head -c 3");
  auto fds = sh(runner, "ls /proc/$$/fd");
  ::close(leaked);
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(piped);
  // With SIGPIPE still ignored, `yes` would report a write error on its standard error.
  EXPECT_EQ(piped->stderr_text, "");
  ASSERT_TRUE(fds);
  EXPECT_EQ(fds->stdout_text, "0\n1\n2");
}

TEST_F(LocalRunnerTest, ChildEndsStayVisibleWhenTheStarterIgnoredThem) {
  // A starter that ignores the child-ended signal passes that on through exec.
  auto old = ::signal(SIGCHLD, SIG_IGN);
  LocalRunner runner(env());
  const auto began = std::chrono::steady_clock::now();
  auto captured = runner.run_with_input("sh", {"-c", "exit 3"}, "", 3s);
  auto stream = runner.spawn_streaming("sh", {"-c", "echo hi; exit 1"});
  StreamState state = StreamState::kRunning;
  while (stream && state == StreamState::kRunning && std::chrono::steady_clock::now() - began < 6s) {
    state = stream->poll();
    std::this_thread::sleep_for(10ms);
  }
  const auto spent = std::chrono::steady_clock::now() - began;
  ::signal(SIGCHLD, old);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->exit_code, 3);
  ASSERT_TRUE(stream);
  EXPECT_EQ(state, StreamState::kFailed);
  EXPECT_LT(spent, 2s);
}

TEST_F(LocalRunnerTest, EnvironmentComesFromTheSnapshot) {
  write_script(dir_ / "bin" / "tavrel-probe", "printf 'probe:%s' \"$1\"");
  LocalRunner runner(env({{"FOO", "bar"}, {"GIT_TERMINAL_PROMPT", "1"}}));
  auto vars = sh(runner, "printf '%s|%s' \"$FOO\" \"$GIT_TERMINAL_PROMPT\"");
  ASSERT_TRUE(vars);
  EXPECT_EQ(vars->stdout_text, "bar|0");

  EXPECT_FALSE(runner.has_program("tavrel-probe"));
  EXPECT_FALSE(runner.run_program("tavrel-probe", {}));
  runner.prepend_to_path(dir_ / "bin");
  EXPECT_TRUE(runner.has_program("tavrel-probe"));
  EXPECT_EQ(runner.find_program("tavrel-probe"), dir_ / "bin" / "tavrel-probe");
  auto probe = runner.run_program("tavrel-probe", {"x y"});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->stdout_text, "probe:x y");
  EXPECT_EQ(runner.snapshot().at("PATH"), (dir_ / "bin").string() + ":/usr/bin:/bin");
}

TEST_F(LocalRunnerTest, EveryChildGetsTheRunsRequestId) {
  LocalRunner runner(env({{"TAVREL_REQUEST_ID", "bad id"}}));
  const std::string show = "printf '%s' \"$TAVREL_REQUEST_ID\"";
  RunRequest request;
  request.program = "sh";
  request.args = {"-c", show};
  {
    RequestScope scope("run-id-0123");
    EXPECT_EQ(sh(runner, show)->stdout_text, "run-id-0123");
    EXPECT_EQ(runner.run(request)->stdout_text, "run-id-0123");
    // A child whose description was made without the runner gets it too.
    auto direct = run_captured(ChildSpec{"sh", {"-c", show}, runner.snapshot(), std::nullopt}, {.limit = 10s});
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->out, "run-id-0123");
  }
  // Outside any run the snapshot's value stays as it was.
  EXPECT_EQ(sh(runner, show)->stdout_text, "bad id");
}

// Code from outside (an installer and what it installs) never sees the person's GitLab token,
// inherited in any letter case or set by the caller; this program's own tools keep it.
TEST_F(LocalRunnerTest, CodeFromOutsideGetsNoneOfTheProgramsSecrets) {
  LocalRunner runner(env({{"TAVREL_GITLAB_TOKEN", "glpat-inherited"}, {"tavrel_gitlab_token", "glpat-lower"},
                          {"FOO", "bar"}}));
  const std::string show = "printf '%s|%s|%s' \"${TAVREL_GITLAB_TOKEN-unset}\" \"${tavrel_gitlab_token-unset}\" \"$FOO\"";
  struct Case {
    ChildCode code;
    std::vector<std::pair<std::string, std::string>> set;
    std::string seen;
  };
  const Case cases[] = {
      {ChildCode::kOwn, {}, "glpat-inherited|glpat-lower|bar"},
      {ChildCode::kOutside, {}, "unset|unset|bar"},
      {ChildCode::kOutside, {{"TAVREL_GITLAB_TOKEN", "glpat-set"}}, "unset|unset|bar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen);
    RunRequest request;
    request.code = c.code;
    request.program = "sh";
    request.args = {"-c", show};
    request.env_set = c.set;
    const auto ran = runner.run(request);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->stdout_text, c.seen);
    // A supervised start of the same request is judged alike: the drop stands at the start itself.
    std::string error;
    auto child = spawn_supervised_child(run_request_child(runner.snapshot(), request), error);
    ASSERT_TRUE(child) << error;
    std::string out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (bool ended = false; !ended;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      ended = child->poll() && child->output_done();
      child->wait_for_lines(50ms);
      for (const std::string& line : child->take_lines()) out += line;
    }
    EXPECT_EQ(out, c.seen);
  }
}

TEST_F(LocalRunnerTest, HasProgramFollowsThePathRules) {
  std::ofstream(dir_ / "bin" / "tool.EXE") << "";  // a file without the execute right
  write_script(dir_ / "bin" / "runs", "true");
  fs::create_directories(dir_ / "bin" / "folder-tool");
  const std::string bin = (dir_ / "bin").string();
  struct Case {
    Env::Vars vars;
    const char* name;
    bool found;
  };
  const Case cases[] = {
      {{{"Path", bin}}, "runs", true},
      {{{"Path", bin}}, "tool.EXE", false},
      {{{"Path", bin}}, "tool", false},  // no extension list outside Windows
      {{{"PATH", bin}, {"pathext", ".EXE"}}, "tool", false},
      {{{"PATH", bin}}, "folder-tool", false},
      {{}, "sh", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LocalRunner(Env(c.vars, ".")).has_program(c.name), c.found);
  }
}

TEST_F(LocalRunnerTest, StreamingCollectsLinesOfBothStreams) {
  LocalRunner runner(env());
  auto running = runner.spawn_streaming("sh", {"-c", "printf 'a\\r\\nb\\n'; printf 'c' >&2; exit 2"});
  ASSERT_TRUE(running);
  StreamState state = StreamState::kRunning;
  for (int i = 0; i < 400 && state == StreamState::kRunning; ++i) {
    state = running->poll();
    if (state == StreamState::kRunning) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state, StreamState::kFailed);
  // The two streams are read apart, so their lines may interleave; each keeps its own order.
  const auto text = running->collected_output();
  const auto a = text.find("a\n"), b = text.find("b\n");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b) << text;
  EXPECT_NE(text.find("c\n"), std::string::npos) << text;
  EXPECT_EQ(text.size(), 6u) << text;  // no line twice, no carriage return left
  EXPECT_EQ(running->poll(), StreamState::kFailed);  // fixed once known

  auto bad = runner.spawn_streaming("sh", {"-c", "printf 'ok\\n\\377\\nlater\\n'"});
  ASSERT_TRUE(bad);
  while (bad->poll() == StreamState::kRunning) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bad->collected_output(), "ok\n");  // the reader stops at the invalid line
}

TEST_F(LocalRunnerTest, AStreamThatFloodsKeepsItsFirstLinesAndIsStillReadToItsEnd) {
  // Lines past the bound, and a line longer than it, are read and dropped: the child is never
  // held at a full pipe and the copy stays bounded however long it prints.
  LocalRunner runner(env());
  auto running = runner.spawn_streaming(
      "sh", {"-c", "printf 'first\\n'; head -c 24000000 /dev/zero | tr '\\0' a | fold -w 1000; "
                   "head -c 3000000 /dev/zero | tr '\\0' b >&2; printf 'last\\n'"});
  ASSERT_TRUE(running);
  StreamState state = StreamState::kRunning;
  for (int i = 0; i < 6000 && state == StreamState::kRunning; ++i) {
    state = running->poll();
    if (state == StreamState::kRunning) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(state, StreamState::kSucceeded);
  const auto text = running->collected_output();
  EXPECT_EQ(text.rfind("first\n", 0), 0u);
  EXPECT_LE(text.size(), kStreamedOutputCap);
  EXPECT_EQ(text.find('b'), std::string::npos);
}

TEST_F(LocalRunnerTest, StopEndsARunningStream) {
  LocalRunner runner(env());
  auto running = runner.spawn_streaming("sh", {"-c", "echo started; sleep 30"});
  ASSERT_TRUE(running);
  EXPECT_EQ(running->poll(), StreamState::kRunning);
  const auto start = std::chrono::steady_clock::now();
  running->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(running->poll(), StreamState::kFailed);
}

TEST_F(LocalRunnerTest, DetachedChildWritesToItsLogInANewFolder) {
  LocalRunner runner(env());
  const fs::path log = dir_ / "logs" / "deep" / "run.log";
  ASSERT_TRUE(runner.spawn_detached("sh", {"-c", "echo out; echo err >&2"}, log));
  std::string content;
  for (int i = 0; i < 300 && content.find("err") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(log);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(content.find("out\n"), std::string::npos);
  EXPECT_NE(content.find("err\n"), std::string::npos);
}

// The handle follows the child it started, whatever that child becomes: one that hands over to a
// program of another name still runs until that program ends.
TEST_F(LocalRunnerTest, ADetachedStartCanBeAskedWhetherItHasEnded) {
  LocalRunner runner(env());
  const fs::path pid_file = dir_ / "pid";
  auto handed_over = runner.start_detached("sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pid_file.string()}, std::nullopt);
  auto exits = runner.start_detached("sh", {"-c", "exit 3"}, std::nullopt);
  ASSERT_TRUE(handed_over && exits);
  EXPECT_FALSE(runner.start_detached("tavrel-no-such-program", {}, std::nullopt));
  auto wait_end = [](DetachedProgram& program) {
    for (int i = 0; i < 500; ++i) {
      if (program.ended() == true) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_end(*exits));
  EXPECT_EQ(exits->ended(), true);  // asked again once its end is collected
  pid_t pid = 0;
  std::istringstream(testing::await_file_line(pid_file).value_or("")) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(handed_over->ended(), false);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(wait_end(*handed_over));
}

TEST_F(LocalRunnerTest, DetachedChildGetsItsInputOnStandardInput) {
  LocalRunner runner(env());
  const fs::path got = dir_ / "got.txt";
  const fs::path done = dir_ / "done";
  // The input is not on the command line; the child reads it to its end, then says so.
  ASSERT_TRUE(runner.spawn_detached_with_input("sh", {"-c", "cat > \"$0\"; : > \"$1\"", got.string(), done.string()},
                                               "s3cret\n"));
  ASSERT_TRUE(testing::await_file(done));
  std::ifstream in(got);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "s3cret\n");
  EXPECT_FALSE(runner.spawn_detached_with_input("tavrel-no-such-program", {}, "x"));
}

TEST_F(LocalRunnerTest, AttachedRunsReportTheirStatus) {
  LocalRunner runner(env());
  auto status = runner.run_attached_status("sh", {"-c", "exit 7"});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success);
  EXPECT_EQ(status->exit_code, 7);
  EXPECT_FALSE(status->signaled);
  auto killed = runner.run_attached_status("sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->exit_code, 137);
  EXPECT_TRUE(killed->signaled);
  EXPECT_EQ(runner.run_attached("true", {}), AttachedOutcome::kSucceeded);
}

TEST_F(LocalRunnerTest, MinimalEnvRunsSeeOnlyTheAllowList) {
  LocalRunner runner(env({{"HOME", "/home/x"}, {"SECRET_TOKEN", "s3"}, {"NODE_OPTIONS", "--x"}}));
  struct Case {
    const char* script;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"printf '%s|%s|%s' \"$HOME\" \"${SECRET_TOKEN-unset}\" \"${NODE_OPTIONS-unset}\"",
       "/home/x|unset|unset"},
      {"printf kept; echo noise >&2; exit 3", "kept"},
      {"head -c 100000 /dev/zero | tr '\\0' a", std::nullopt},  // more than 64 KiB
      {"printf '\\377'", std::nullopt},                          // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = runner.run_with_minimal_env("sh", {"-c", c.script});
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (!out) continue;
    EXPECT_EQ(out->stdout_text, *c.out);
    EXPECT_EQ(out->stderr_text, "");
  }
}

// The observe call owns everything its program starts: the answer is the program's whole output
// once it and its outputs are done, and nothing it started outlives the call.
TEST_F(LocalRunnerTest, MinimalEnvRunsEndEverythingTheyStarted) {
  CaptureDefaults bounds;
  bounds.observe_limit = std::chrono::milliseconds(400);
  LocalRunner runner(env(), bounds);
  const std::string pid_file = (dir_ / "started.pid").string();
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"overruns the output limit", "sleep 60 & echo $! >" + pid_file + "; head -c 100000 /dev/zero | tr '\\0' a",
       std::nullopt},
      {"closes its output and runs on", "echo $$ >" + pid_file + "; exec >&-; exec sleep 60", std::nullopt},
      {"leaves a program with an output of its own", "sleep 60 >/dev/null & echo $! >" + pid_file + "; printf answer",
       "answer"},
      {"exits while its program holds the output", "sleep 60 & echo $! >" + pid_file + "; printf answer",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    auto out = runner.run_with_minimal_env("sh", {"-c", c.script});
    ASSERT_EQ(out.has_value(), c.out.has_value());
    if (out) {
      EXPECT_EQ(out->stdout_text, *c.out);
    }
    std::ifstream in(pid_file);
    pid_t started = 0;
    ASSERT_TRUE(in >> started);
    bool gone = false;
    for (int i = 0; i < 400 && !(gone = process_gone(started)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(gone) << "pid " << started;
    if (!gone) ::kill(started, SIGKILL);
  }
}

// A prompt that git or ssh hands to the person's askpass program (a dialogue on the desktop or in
// an editor, with nobody there to answer it in a captured run) fails at once instead.
TEST_F(LocalRunnerTest, ACapturedRunHandsNoPromptToAnAskpassProgram) {
  testing::LoopbackServer http;
  http.on_prefix("GET", "/", testing::Reply{401, "", "text/plain", {{"WWW-Authenticate", "Basic realm=\"lab\""}}});
  testing::LoopbackSshd sshd;
  const fs::path asked = dir_ / "asked";
  const fs::path askpass = dir_ / "bin" / "askpass";
  write_script(askpass, "echo \"$1\" >> '" + asked.string() + "'; sleep 30; echo yes");
  const fs::path global = dir_ / "gitconfig";
  std::ofstream(global) << "[core]\n\taskPass = " << askpass.string() << "\n";
  const fs::path known = dir_ / "known_hosts";
  std::ofstream{known};
  const std::vector<std::string> git = {"ls-remote", http.url() + "/lab.git"};
  const std::vector<std::string> ssh = {"-F", "/dev/null", "-o", "UserKnownHostsFile=" + known.string(),
                                        "-o", "GlobalKnownHostsFile=/dev/null", "-p", std::to_string(sshd.port()),
                                        "127.0.0.1", "true"};
  struct Case {
    const char* what;
    Env::Vars vars;
    std::string program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"git's askpass", {{"GIT_ASKPASS", askpass.string()}}, "git", git},
      {"core.askPass of the person's configuration", {{"GIT_CONFIG_GLOBAL", global.string()}}, "git", git},
      {"ssh's askpass, which git takes too", {{"SSH_ASKPASS", askpass.string()}, {"DISPLAY", ":0"}}, "git", git},
      {"ssh's askpass for an unknown host key", {{"SSH_ASKPASS", askpass.string()}, {"DISPLAY", ":0"}}, "ssh", ssh},
      {"ssh's askpass required by the person",
       {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}},
       "ssh",
       ssh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(asked);
    Env::Vars vars = c.vars;
    vars["HOME"] = dir_.string();
    LocalRunner runner(env(vars));
    RunRequest request;
    request.program = c.program;
    request.args = c.args;
    request.time_limit = 8s;
    const auto began = std::chrono::steady_clock::now();
    auto ran = runner.run(request);
    const auto spent = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->success);
    EXPECT_FALSE(ran->timed_out);
    EXPECT_LT(spent, 5s);
    std::ostringstream questions;
    questions << std::ifstream(asked).rdbuf();
    EXPECT_FALSE(fs::exists(asked)) << questions.str();
  }
}

// Runs `work` in a child process whose controlling terminal is a pseudo-terminal of its own, with
// the child in the terminal's foreground, as a person's shell runs a command in a terminal window;
// gives the child's exit code, or -1 when it had to be killed after `limit`. The child starts no
// thread before `work`: the test process forks it before the runner makes any.
int run_on_a_terminal(const std::function<int()>& work, std::chrono::seconds limit) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -2;
  const std::string slave = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    const int tty = ::open(slave.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(3);
    ::_exit(work());
  }
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t ended = 0;
  char drained[256];
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    while (::read(master, drained, sizeof drained) > 0) {
    }
    std::this_thread::sleep_for(20ms);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ::close(master);
  return ended == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A captured git whose ssh would ask the person on their terminal (an unknown host key here, a
// key's passphrase alike), where the prompt stops the run's group for good and nobody can answer
// it, fails at once instead.
TEST_F(LocalRunnerTest, ACapturedGitOverSshAsksNothingOnThePersonsTerminal) {
  testing::LoopbackSshd sshd;
  const fs::path known = dir_ / "known_hosts";
  std::ofstream{known};
  // ssh reads its configuration from the user's real home folder, whatever HOME says.
  const fs::path global = dir_ / "gitconfig";
  std::ofstream(global) << "[core]\n\tsshCommand = ssh -F /dev/null -o UserKnownHostsFile=" << known.string()
                        << " -o GlobalKnownHostsFile=/dev/null\n";
  const Env snapshot = env({{"HOME", dir_.string()}, {"GIT_CONFIG_GLOBAL", global.string()}});
  const std::string url = "ssh://127.0.0.1:" + std::to_string(sshd.port()) + "/lab.git";
  const int code = run_on_a_terminal(
      [&] {
        LocalRunner runner(snapshot);
        RunRequest request;
        request.program = "git";
        request.args = {"ls-remote", url};
        request.time_limit = 8s;
        const auto began = std::chrono::steady_clock::now();
        const auto ran = runner.run(request);
        const bool at_once = std::chrono::steady_clock::now() - began < 5s;
        return ran && !ran->success && !ran->timed_out && at_once ? 0 : 1;
      },
      20s);
  EXPECT_EQ(code, 0);
}

// Any child whose output the run reads that turns to the person's terminal, to read it or to set
// it up, does so in the background, where the terminal stops it for good: a password prompt of a
// program that knows no batch mode (sudo, a credential helper), a key's passphrase. It is ended at
// once instead, as a failure, whether its output is captured or read line by line.
TEST_F(LocalRunnerTest, AChildThatTurnsToTheTerminalEndsAtOnce) {
  const std::string read_it = "printf 'Password: ' > /dev/tty; read -r answer < /dev/tty; echo \"$answer\"";
  const std::string set_it_up = "stty -echo < /dev/tty; echo set";
  const struct {
    const char* what;
    std::string script;
    bool streamed;
  } cases[] = {
      {"a question read on the terminal", read_it, false},
      {"the terminal set up for a passphrase", set_it_up, false},
      {"a question of a child read line by line", read_it, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalRunner runner(env());
    const int code = run_on_a_terminal(
        [&] {
          const auto began = std::chrono::steady_clock::now();
          const auto spent = [&] { return std::chrono::steady_clock::now() - began; };
          if (c.streamed) {
            const auto child = runner.spawn_streaming("sh", {"-c", c.script});
            if (!child) return 2;
            StreamState state = StreamState::kRunning;
            while ((state = child->poll()) == StreamState::kRunning && spent() < 8s) std::this_thread::sleep_for(20ms);
            return state == StreamState::kFailed && spent() < 5s ? 0 : 1;
          }
          const auto ran = sh(runner, c.script, 8s);
          return ran && !ran->success && !ran->timed_out && ran->stdout_text.empty() && spent() < 5s &&
                         ran->stderr_text.find("sh turned to the terminal") != std::string::npos
                     ? 0
                     : 1;
        },
        20s);
    EXPECT_EQ(code, 0);
  }
}

// A program of the person's own that outlives the run (a browser, a database tool's window) is the
// person's: what it starts may still ask through the person's askpass.
TEST_F(LocalRunnerTest, APersonsOwnProgramKeepsThePersonsAskpass) {
  const fs::path seen = dir_ / "seen";
  LocalRunner runner(env({{"GIT_ASKPASS", "/person/askpass"}, {"SSH_ASKPASS", "/person/ssh-askpass"}}));
  // Its line ends with "." once written whole; the last field says whether git's ssh may ask.
  const std::string script =
      "case \"$GIT_SSH_COMMAND\" in *BatchMode=yes*) s=batch;; *) s=asks;; esac; "
      "printf '%s|%s|%s|%s.' \"$GIT_ASKPASS\" \"$SSH_ASKPASS\" \"${SSH_ASKPASS_REQUIRE-unset}\" \"$s\" > \"$0\"";
  const auto read_seen = [&] {
    std::string text;
    for (int i = 0; i < 500 && !text.ends_with('.'); ++i) {
      std::this_thread::sleep_for(10ms);
      std::ostringstream read;
      read << std::ifstream(seen).rdbuf();
      text = read.str();
    }
    fs::remove(seen);
    return text;
  };
  const auto opener = runner.spawn_quiet("sh", {"-c", script, seen.string()});
  ASSERT_TRUE(opener);
  EXPECT_EQ(read_seen(), "/person/askpass|/person/ssh-askpass|unset|asks.");
  const auto window = runner.start_detached("sh", {"-c", script, seen.string()}, std::nullopt);
  ASSERT_TRUE(window);
  EXPECT_EQ(read_seen(), "/person/askpass|/person/ssh-askpass|unset|asks.");
  // A captured run asks nobody.
  RunRequest request;
  request.program = "sh";
  request.args = {"-c", script, seen.string()};
  ASSERT_TRUE(runner.run(request));
  EXPECT_EQ(read_seen(), "||never|batch.");
}

TEST_F(LocalRunnerTest, GeneralRunTakesFolderEnvironmentChangesAndInput) {
  LocalRunner runner(env({{"DROP_ME", "1"}, {"KEEP", "k"}}));
  RunRequest request;
  request.program = "sh";
  request.args = {"-c", "printf '%s|%s|%s|%s|' \"$(pwd)\" \"${DROP_ME-gone}\" \"$KEEP\" \"$NEW\"; cat"};
  request.cwd = dir_;
  request.env_remove = {"DROP_ME"};
  request.env_set = {{"NEW", "n"}, {"GIT_TERMINAL_PROMPT", "1"}};
  request.stdin_bytes = "in";
  auto out = runner.run(request);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_text, fs::canonical(dir_).string() + "|gone|k|n|in");
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(LocalRunnerTest, ADialogueAnswersLineByLineAndEndsWithItsInput) {
  LocalRunner runner(env({{"KEEP", "k"}}));
  RunRequest request;
  request.program = "sh";
  request.args = {"-c", "while read -r line; do echo \"$KEEP $line\"; echo noise >&2; printf 'cr\\r\\n'; done; echo bye"};
  auto dialogue = runner.start_dialogue(request);
  ASSERT_TRUE(dialogue);
  for (std::string word : {"one", "two"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(dialogue->send(word + "\n"));
    EXPECT_EQ(dialogue->read_line(100), "k " + word);
    EXPECT_EQ(dialogue->read_line(100), "cr");
  }
  // A line past the caller's bound is no answer, and nothing after it is read as one.
  ASSERT_TRUE(dialogue->send(std::string(300, 'x') + "\n"));
  EXPECT_EQ(dialogue->read_line(100), std::nullopt);
  EXPECT_FALSE(dialogue->send("three\n"));
  dialogue.reset();

  // A program that hangs, neither answering nor taking its input, costs each wait its limit; one
  // that stays after its input closed is ended.
  RunRequest hung = request;
  hung.args = {"-c", "trap '' TERM; exec sleep 60"};
  hung.time_limit = 300ms;
  for (bool answer_first : {true, false}) {
    SCOPED_TRACE(answer_first ? "an answer" : "a send");
    auto silent = runner.start_dialogue(hung);
    ASSERT_TRUE(silent);
    const auto asked = std::chrono::steady_clock::now();
    if (answer_first) EXPECT_EQ(silent->read_line(100), std::nullopt);
    else EXPECT_FALSE(silent->send(std::string(4 << 20, 'x')));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(silent->read_line(100), std::nullopt);
    const auto ending = std::chrono::steady_clock::now();
    silent.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s);
  }
  request.program = (dir_ / "missing").string();
  EXPECT_FALSE(runner.start_dialogue(request));
}

TEST_F(LocalRunnerTest, DiscardedOutputIsNeitherKeptNorWaitedFor) {
  LocalRunner runner(env());
  RunRequest request;
  request.program = "sh";
  // Reads its input, answers on both streams and leaves a child behind on standard output, as a
  // clipboard program does.
  request.args = {"-c", "cat >/dev/null; printf out; printf err >&2; (sleep 30 &)"};
  request.stdin_bytes = "text";
  request.discard_stdout = true;
  auto out = runner.run(request);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "err");
}

TEST_F(LocalRunnerTest, RelativeProgramInARelativeFolderIsTheOneInThatFolder) {
  // The child changes into its folder before it starts the program; a relative folder must not
  // be applied twice.
  write_script(dir_ / "bin" / "here.sh", "printf here");
  const fs::path before = fs::current_path();
  fs::current_path(dir_.parent_path());
  LocalRunner runner(env());
  struct Case {
    const char* name;
    std::string program;
  };
  for (const Case& c : std::vector<Case>{{"program with a folder part", "./bin/here.sh"},
                                         {"bare name", "here.sh"}}) {
    SCOPED_TRACE(c.name);
    RunRequest request;
    request.program = c.program;
    request.cwd = dir_.filename();
    if (c.program == "here.sh") request.env_set = {{"PATH", "bin:/usr/bin:/bin"}};
    auto out = runner.run(request);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "here");
  }
  fs::current_path(before);
}

TEST_F(LocalRunnerTest, FileTailAndProcessStamp) {
  std::ofstream(dir_ / "log.txt") << "first\nsecond\xff";
  LocalRunner runner(env());
  EXPECT_EQ(runner.read_file_tail(dir_ / "log.txt", 7), "second\xEF\xBF\xBD");
  EXPECT_EQ(runner.read_file_tail(dir_ / "log.txt", 1000), "first\nsecond\xEF\xBF\xBD");
  EXPECT_FALSE(runner.read_file_tail(dir_ / "missing", 10));

  const auto mine = process_start_stamp(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine, process_start_stamp(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_start_stamp(0));

  struct Case {
    const char* line;
    std::optional<std::uint64_t> ticks;
  };
  const Case cases[] = {
      {"42 (a b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20", 987654},
      {"42 (zombie) Z 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20", std::nullopt},
      {"42 (short) S 1 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(start_ticks_from_proc_stat(c.line), c.ticks);
  }
}

TEST_F(LocalRunnerTest, ProcessStampIsNoneOnceTheProcessEnded) {
  LocalRunner runner(env());
  auto out = sh(runner, "echo $$");
  ASSERT_TRUE(out);
  // The child has been reaped by now, so its id names no running process.
  EXPECT_FALSE(process_start_stamp(static_cast<std::uint32_t>(std::stoul(out->stdout_text))));
}

TEST(NetworkInterfaces, OneEntryPerInterfaceWithItsAddressTexts) {
  const auto interfaces = LocalRunner(Env({}, ".")).network_interfaces();
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    for (std::size_t j = i + 1; j < interfaces.size(); ++j) EXPECT_NE(interfaces[i].name, interfaces[j].name);
  }
  // The loopback address is listed once, under the interface the raw list names for it.
  const auto addresses = list_interface_addresses();
  const auto raw = std::find_if(addresses.begin(), addresses.end(),
                                [](const InterfaceAddress& a) { return a.ipv4 && a.address == 0x7F000001; });
  ASSERT_NE(raw, addresses.end());
  EXPECT_EQ(raw->text, "127.0.0.1");
  EXPECT_EQ(raw->netmask, 0xFF000000u);
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterface& n) { return n.name == raw->interface; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_EQ(std::count(lo->addresses.begin(), lo->addresses.end(), "127.0.0.1"), 1);
}

TEST(MinimalEnv, AllowListIgnoresLetterCase) {
  const Env::Vars vars{{"Path", "p"}, {"path", "q"}, {"HTTPS_PROXY", "x"}, {"lang", "C"}};
  EXPECT_EQ(minimal_env(vars), (Env::Vars{{"Path", "p"}, {"path", "q"}, {"lang", "C"}}));
}

TEST(NetbirdFolders, EachFolderOnceWithAFallback) {
  struct Case {
    Env::Vars vars;
    std::vector<fs::path> folders;
  };
  const Case cases[] = {
      {{{"ProgramFiles", "C:\\PF"}, {"ProgramW6432", "C:\\PF"}},
       {"C:\\PF\\NetBird", "C:\\PF\\Netbird"}},
      {{{"ProgramFiles(x86)", "C:\\X"}}, {"C:\\X\\NetBird", "C:\\X\\Netbird"}},
      {{}, {"C:\\Program Files\\NetBird"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders.front().string());
    EXPECT_EQ(netbird_install_folders(c.vars), c.folders);
  }
}

}  // namespace
}  // namespace tavrel
