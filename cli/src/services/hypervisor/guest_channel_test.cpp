#include "cli/src/services/hypervisor/guest_channel.hpp"

#include <fstream>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

const SshGuestTarget kTarget{"ssh", "Administrator@172.31.250.10",
                             {std::filesystem::path("/keys/device"), "/vms/dev/known_hosts"}};

// The script inside the remote "powershell <encoded arguments>" command line.
std::optional<std::string> remote_script(const std::string& remote) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= remote.size()) {
    auto blank = remote.find(' ', start);
    if (blank == std::string::npos) blank = remote.size();
    words.push_back(remote.substr(start, blank - start));
    start = blank + 1;
  }
  if (words.empty() || words.front() != "powershell") return std::nullopt;
  return testing::decode_encoded_command({words.begin() + 1, words.end()});
}

TEST(GuestChannel, TailLinesAndSshOptions) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string tail;
  };
  const Case cases[] = {
      {"a\n\n b \nc\nd", 3, "b | c | d"},
      {"a\n\n b \nc\nd", 10, "a | b | c | d"},
      {"", 3, ""},
      {" \n\t\r\n", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tail_lines(c.text, c.count), c.tail);
  }
  EXPECT_EQ(vm_ssh_options({std::filesystem::path("/k/id"), "/vm/known_hosts"}),
            (std::vector<std::string>{"-i", "/k/id", "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=\"/vm/known_hosts\""}));
  EXPECT_EQ(vm_ssh_options({std::nullopt, "/vm/known_hosts"}),
            (std::vector<std::string>{"-o", "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=\"/vm/known_hosts\""}));
  // A "%" goes doubled, as ssh reads it back; a path that ssh would fill from its environment
  // is no file at all: no other key is offered, and no host key is taken on first sight.
  EXPECT_EQ(vm_ssh_options({std::filesystem::path("/k/100%/id"), "/vm/a%h/known_hosts"}),
            (std::vector<std::string>{"-i", "/k/100%%/id", "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=\"/vm/a%%h/known_hosts\""}));
  EXPECT_EQ(vm_ssh_options({std::filesystem::path("/k/${HOME}/id"), "/vm/${HOME}/known_hosts"}),
            (std::vector<std::string>{"-o", "IdentityFile=none", "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=yes", "-o", "UserKnownHostsFile=none"}));
}

TEST(GuestChannel, OneArgumentBuilderForEveryCall) {
  FakeRunner runner;
  SshGuestChannel channel(runner, "ssh", "Administrator@172.31.250.10", {"-i", "/k"});
  const std::vector<std::string> options = {"-i", "/k", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15",
                                            "-o", "ServerAliveInterval=15"};
  auto expected = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = options;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  EXPECT_EQ(channel.ssh_arguments({"-T"}, std::nullopt), expected({"-T", "Administrator@172.31.250.10"}));
  EXPECT_EQ(channel.ssh_arguments({}, "tar -x -f - -C 'C:\\src'"),
            expected({"Administrator@172.31.250.10", "tar -x -f - -C 'C:\\src'"}));
  channel.use_master("/run/ctl", false);
  EXPECT_EQ(channel.ssh_arguments({"-O", "check"}, std::nullopt),
            expected({"-o", "ControlPath=\"/run/ctl\"", "-O", "check", "Administrator@172.31.250.10"}));
}

TEST(GuestChannel, ScriptRunsEncodedOverSshWithInputOnStdin) {
  FakeRunner runner;
  runner.on_any("ssh", FakeAnswer::ok("done"));
  auto channel = open_ssh_guest_channel(runner, kTarget);

  ASSERT_EQ(channel->run_script("Write-Output $stdin", StandardInput().secret_line(InputSecret("s3cret"))).value(), "done");
  ASSERT_EQ(channel->run_script("Get-Date", std::nullopt).value(), "done");

  const auto calls = runner.calls_to("ssh");
  ASSERT_EQ(calls.size(), 2u);
  const auto& args = calls[0].args;
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 15),
            (std::vector<std::string>{"-i", "/keys/device", "-o", "IdentitiesOnly=yes", "-o",
                                      "StrictHostKeyChecking=accept-new", "-o",
                                      "UserKnownHostsFile=\"/vms/dev/known_hosts\"", "-o", "BatchMode=yes", "-o",
                                      "ConnectTimeout=15", "-o", "ServerAliveInterval=15",
                                      "Administrator@172.31.250.10"}));
  EXPECT_EQ(calls[0].stdin_bytes, std::optional<std::string>("s3cret\n"));
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find("s3cret"), std::string::npos);
  }
  auto with_input = remote_script(args.back());
  ASSERT_TRUE(with_input);
  EXPECT_TRUE(with_input->starts_with(
      "$ProgressPreference = 'SilentlyContinue'\n$ms = New-Object IO.MemoryStream; "
      "[Console]::OpenStandardInput().CopyTo($ms)\n$stdin = (New-Object Text.UTF8Encoding "
      "$false).GetString($ms.ToArray())\nfunction Invoke-Native("));
  EXPECT_TRUE(with_input->ends_with("Write-Output $stdin"));

  auto without_input = remote_script(calls[1].args.back());
  ASSERT_TRUE(without_input);
  EXPECT_EQ(without_input->find("$stdin"), std::string::npos);
  EXPECT_TRUE(without_input->ends_with("Get-Date"));
  EXPECT_FALSE(calls[1].stdin_bytes);
}

TEST(GuestChannel, ScriptFailuresAndTheLengthBound) {
  FakeRunner runner;
  runner.on_any("ssh", FakeAnswer::exit(1, "out", "e1\ne2\ne3\ne4\ne5"), 1);
  auto channel = open_ssh_guest_channel(runner, kTarget);
  EXPECT_EQ(without_guest_spans(channel->run_script("throw 'x'", std::nullopt).error()),
            "a guest script failed in the VM (exit code 1):\n    e3\n    e4\n    e5\n    out");

  runner.on_any("ssh", FakeAnswer::not_started("Permission denied"), 1);
  EXPECT_EQ(channel->run_script("x", std::nullopt).error(), "cannot start ssh: Permission denied");

  // A script that ended well without taking its whole input did not get what it was given.
  FakeAnswer cut = FakeAnswer::ok("half");
  cut.input_cut = true;
  runner.on_any("ssh", cut, 1);
  EXPECT_EQ(without_guest_spans(channel->run_script("$stdin", StandardInput().data("rows")).error()),
            "a guest script failed in the VM (exit code 0, its input cut short):\n    half");

  // The longest script whose command line still fits runs (its line within one base64 step of
  // the bound); one more character is refused before anything starts.
  runner.on_any("ssh", FakeAnswer::ok());
  auto runs = [&](std::size_t n) { return channel->run_script(std::string(n, 'a'), std::nullopt); };
  std::size_t low = 1000, high = 40000;  // runs(low) and !runs(high)
  while (high - low > 1) {
    const std::size_t mid = (low + high) / 2;
    (runs(mid) ? low : high) = mid;
  }
  ASSERT_TRUE(runs(low));
  const auto line = runner.calls().back().args.back().size();
  EXPECT_LE(line, kMaxPowerShellCommandLine);
  EXPECT_GT(line + 4, kMaxPowerShellCommandLine);
  const std::size_t before = runner.calls().size();
  EXPECT_EQ(runs(high).error(), "an in-site guest script is too long for powershell's command line");
  EXPECT_EQ(runner.calls().size(), before);
}

class SendFiles : public ::testing::Test {
 protected:
  SendFiles() {
    env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs:/usr/bin:/bin");
    env_.set("FAKE_SSH_DIR", ssh_dir_.path().string());
  }
  std::string calls() { return ssh_dir_.exists("calls") ? ssh_dir_.read("calls") : ""; }

  testing::TempDir pc_;
  testing::TempDir ssh_dir_;
  testing::EnvBuilder env_;
};

TEST_F(SendFiles, NamesWithBlanksAndLettersReachTheGuestUnchanged) {
  pc_.write("site/a b.txt", "one");
  pc_.write("site/ünï/c.txt", "two");
  Env env = env_.build();
  LocalRunner runner(env);
  auto channel = open_ssh_guest_channel(runner, kTarget);
  ASSERT_TRUE(channel->send_files({"a b.txt", "ünï/c.txt"}, pc_.file("site"), "C:\\it's site"));
  EXPECT_EQ(ssh_dir_.read("guest/a b.txt"), "one");
  EXPECT_EQ(ssh_dir_.read("guest/ünï/c.txt"), "two");
  EXPECT_NE(calls().find("Administrator@172.31.250.10\ntar -x -f - -C 'C:\\it''s site'\n--\n"),
            std::string::npos);
}

TEST_F(SendFiles, FailuresOfEitherSideAndTheEmptyList) {
  pc_.write("site/a.txt", "one");
  Env env = env_.build();
  LocalRunner runner(env);
  auto channel = open_ssh_guest_channel(runner, kTarget);

  EXPECT_TRUE(channel->send_files({}, pc_.file("site"), "C:\\site"));
  auto missing = channel->send_files({"a.txt", "gone.txt"}, pc_.file("site"), "C:\\site");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "tar could not pack the files: gone.txt is not a file here");
  EXPECT_EQ(calls(), "");  // nothing half-packed was sent

  ssh_dir_.write("exit", "3");
  ssh_dir_.write("stderr", "l1\nl2\nl3\nl4\n");
  EXPECT_EQ(without_guest_spans(channel->send_files({"a.txt"}, pc_.file("site"), "C:\\site").error()),
            "the files could not be unpacked in the VM (exit code 3):\n    l2\n    l3\n    l4");
}

// Two programs start for one copy: each that cannot start is named with its own start's reason.
TEST_F(SendFiles, EachSideThatCannotStartGivesItsOwnReason) {
  pc_.write("site/a.txt", "one");
  pc_.write("not_a_program", "echo\n");  // no execute bit
  struct Case {
    const char* name;
    std::string path;  // the PC's search path
    std::string ssh;
    std::string expected;
  };
  const std::string kit = ::tavrel::testing::source_dir() + "/testing/fake_programs";
  for (const Case& c : {Case{"no tar on the path", kit, "ssh", "cannot start tar: No such file or directory"},
                        Case{"an ssh that is no program", kit + ":/usr/bin:/bin", pc_.file("not_a_program").string(),
                             "cannot start ssh: Permission denied"}}) {
    SCOPED_TRACE(c.name);
    env_.set("PATH", c.path);
    Env env = env_.build();
    LocalRunner runner(env);
    SshGuestChannel channel(runner, c.ssh, "guest", {});
    const auto sent = channel.send_files({"a.txt"}, pc_.file("site"), "C:\\site");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), c.expected);
  }
  // A runner that plays programs passes the stream through memory: its ssh's reason is ssh's too.
  FakeRunner played;
  played.on_any("tar", FakeAnswer::ok("archive"));
  played.on_any("ssh", FakeAnswer::not_started("Connection refused"));
  SshGuestChannel channel(played, "ssh", "guest", {});
  EXPECT_EQ(channel.send_files({"a.txt"}, pc_.file("site"), "C:\\site").error(), "cannot start ssh: Connection refused");
}

TEST_F(SendFiles, TheArchiveStreamsWithoutBeingHeldInMemory) {
  // A 256 MiB file (sparse: it takes no disk) to a guest side that only counts what it reads.
  constexpr std::uintmax_t kSize = std::uintmax_t{256} << 20;
  pc_.write("site/big.bin", "");
  std::filesystem::resize_file(pc_.file("site/big.bin"), kSize);
  ssh_dir_.write("count", "#!/bin/sh\nwc -c > \"$(dirname \"$0\")/received\"\n", 0755);
  Env env = env_.build();
  LocalRunner runner(env);
  SshGuestChannel channel(runner, ssh_dir_.file("count").string(), "guest", {});
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(channel.send_files({"big.bin"}, pc_.file("site"), "C:\\site"));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_GT(std::stoull(ssh_dir_.read("received")), kSize);  // the whole file and tar's headers
  // The peak of this process grew by far less than the archive (ru_maxrss counts KiB).
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024);
}

// A guest script's answer may be far longer than a captured run's usual bound (a source export
// carries up to two 64 MiB texts), and so may a hypervisor program's: both come back whole.
class LongAnswers : public SendFiles {};

TEST_F(LongAnswers, PastTheUsualCaptureBoundComeBackWhole) {
  constexpr std::size_t kLength = kCapturedOutputCap + (std::size_t{1} << 20);
  const std::string print = "head -c " + std::to_string(kLength) + " /dev/zero | tr '\\000' a\n";
  ssh_dir_.write("long", "#!/bin/sh\n" + print, 0755);
  Env env = env_.build();
  LocalRunner runner(env);

  SshGuestChannel channel(runner, ssh_dir_.file("long").string(), "guest", {});
  auto answer = channel.run_script("Write-Output $long", std::nullopt);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(*answer == std::string(kLength, 'a'));

  SystemClock clock;
  SystemVmRunner vm_runner(runner, clock);
  auto run = vm_runner.run(ssh_dir_.file("long").string(), {}, std::nullopt);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success) << run->stderr_text;
  EXPECT_EQ(run->stdout_text.size(), kLength);
}

// A hypervisor program that takes only part of its input (a script, a domain's XML) has not
// answered it: the run is none, as one that could not start, whatever the program printed.
TEST(SystemVmRunner, AnswersOnlyForAProgramThatTookItsWholeInput) {
  testing::TempDir dir;
  LocalRunner local(Env({{"PATH", "/usr/bin:/bin"}}, dir.path().string()));
  SystemClock clock;
  SystemVmRunner runner(local, clock);
  const std::string big(4 << 20, 'q');
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    std::optional<std::string> out;  // none: no record
  };
  const Case cases[] = {
      {"closes its input at once", "exec 0<&-; sleep 0.2; echo done", big, std::nullopt},
      {"reads a little and ends", "head -c 10 >/dev/null; echo done", big, std::nullopt},
      {"reads it all", "wc -c", big, std::to_string(big.size())},
      {"an empty input ends at once", "wc -c", std::string(), "0"},
      {"no input reads the null device", "wc -c", std::nullopt, "0"},
  };
  for (const auto& c : cases) {
    auto run = runner.run("sh", {"-c", c.script}, c.input);
    ASSERT_EQ(run.has_value(), c.out.has_value()) << c.name;
    if (run) {
      EXPECT_EQ(run->stdout_text, *c.out) << c.name;
    }
  }
}

// The program's output comes back as it wrote it, white space and a failing exit code too; only
// `run`, the form of callers that read a value out of it, trims it.
TEST(SystemVmRunner, GivesEverythingTheProgramWroteAndTrimsOnlyThroughRun) {
  testing::TempDir dir;
  LocalRunner local(Env({{"PATH", "/usr/bin:/bin"}}, dir.path().string()));
  SystemClock clock;
  SystemVmRunner runner(local, clock);
  const std::vector<std::string> args = {"-c", "printf '  a\\377\\n\\n'; printf ' e\\n' >&2; exit 1"};
  struct Case {
    const char* name;
    std::optional<CapturedOutput> run;
    std::string out, err;
  };
  const Case cases[] = {
      {"whole", runner.run_program("sh", args, std::nullopt), "  a\uFFFD\n\n", " e\n"},
      {"trimmed", runner.run("sh", args, std::nullopt), "a\uFFFD", "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.run);
    EXPECT_EQ(c.run->stdout_text, c.out);
    EXPECT_EQ(c.run->stderr_text, c.err);
    EXPECT_EQ(c.run->exit_code, 1);
    EXPECT_FALSE(c.run->success);
  }
}

// A derived runner sets its pairs on every child, a later pair for a name winning, and one
// derived from it again keeps them; the runner it came from is unchanged.
TEST(SystemVmRunner, DerivedRunnersSetTheirVariablesOnEveryChild) {
  testing::TempDir dir;
  LocalRunner local(Env({{"PATH", "/usr/bin:/bin"}, {"B", "from the run"}}, dir.path().string()));
  SystemClock clock;
  SystemVmRunner base(local, clock);
  auto first = base.with_env({{"A", "one"}, {"A", "two"}});
  auto second = first->with_env({{"B", "three"}});
  struct Case {
    const char* name;
    VmRunner& runner;
    std::string out;
  };
  const Case cases[] = {
      {"the runner made from the run", base, "[] [from the run]"},
      {"the later pair wins", *first, "[two] [from the run]"},
      {"derived again", *second, "[two] [three]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = c.runner.run("sh", {"-c", "echo \"[$A] [$B]\""}, std::nullopt);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_text, c.out);
  }
}

TEST(GuestChannel, DroppingEndsTheMasterAndRemovesItsSocket) {
  testing::TempDir dir;
  struct Case {
    bool started;
    std::size_t ssh_runs;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.started);
    dir.write("ctl", "");
    dir.write("ctl.err", "");
    FakeRunner runner;
    runner.on_any("ssh", FakeAnswer::exit(255, "", "no master"));
    {
      auto channel = open_ssh_guest_channel(runner, kTarget);
      channel->use_master(dir.file("ctl"), c.started);
    }
    const auto calls = runner.calls_to("ssh");
    ASSERT_EQ(calls.size(), c.ssh_runs);
    if (c.started) {
      const auto& args = calls[0].args;
      ASSERT_GE(args.size(), 5u);
      EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
                (std::vector<std::string>{"-o", "ControlPath=\"" + dir.file("ctl").string() + "\"", "-O",
                                          "exit", "Administrator@172.31.250.10"}));
    }
    EXPECT_FALSE(dir.exists("ctl"));
    EXPECT_FALSE(dir.exists("ctl.err"));
  }
  // Missing files and an ssh that does not start leave the clean-up silent.
  FakeRunner runner;
  runner.on_any("ssh", FakeAnswer::not_started());
  auto channel = open_ssh_guest_channel(runner, kTarget);
  channel->use_master(dir.file("absent"), true);
  close_ssh_guest_channel(*channel);
  EXPECT_EQ(runner.calls_to("ssh").size(), 1u);
}

}  // namespace
}  // namespace tavrel
