/*
 * Checks the cleaning of failure logs, the mapping from exit codes to outcomes and the text of the
 * nested scripts, without starting a real PowerShell. A FakeRunner supplies the exit code and
 * records the calls, and the tests put the log in place themselves, as the elevated side would.
 * The script test undoes the quoting and the encoding layer by layer to reach the script that went
 * in. mkfifo makes this a test for POSIX systems.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "cli/src/vm/host/elevated_powershell.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

// Feeds whole logs through decoding, cleaning, joining and cutting, then checks the sentence for
// each kind of outcome.
TEST(ElevatedPowerShell, FailureTextOfTheLog) {
  struct Case {
    std::string name;
    std::string log;
    // No value means that the log holds nothing worth showing.
    std::optional<std::string> text;
  };
  // Longer than the limit by 100 characters, so the expected text is the first 600 and the
  // ellipsis.
  const std::string long_line(700, 'x');
  // In the first case the mark, the empty line and the three pointer lines go, which leaves five
  // lines; the last four are joined and the dot after "five" is dropped. The secrets case has
  // "Password" with a capital letter, so the match must ignore case.
  const Case cases[] = {
      {"the last four meaningful lines, without the pointers into the script",
       "\xEF\xBB\xBF" "one\r\ntwo\nAt line:3 char:1\n+ New-VMSwitch -Name 'Tavrel'\n+ ~~~~\nthree\n\n"
       "four\nfive.\n",
       "two | three | four | five"},
      {"nothing printed",
       "powershell.exe exited with code 3 and printed nothing\nelevated as PC\\me\n",
       "powershell.exe exited with code 3 and printed nothing | elevated as PC\\me"},
      {"only dots and blanks", "...\n\n  \n.\n", std::nullopt},
      {"secrets never reach the text",
       "Set-LocalUser : the Password is wrong\nthe token expired\nstill here\n", "still here"},
      {"the prologue is cut to the error",
       "$ProgressPreference = 'SilentlyContinue' : the term 'New-VM' is not recognized\n",
       "the term 'New-VM' is not recognized"},
      {"a prologue line without an error after it stays as it is",
       "$ProgressPreference = 'SilentlyContinue'\nAccess is denied\n",
       "$ProgressPreference = 'SilentlyContinue' | Access is denied"},
      {"cut at 600 characters", long_line, long_line.substr(0, 600) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(elevated_failure_text(c.log), c.text);
  }
  EXPECT_EQ(admin_powershell_failure_text({ElevatedOutcome::Kind::kDone, std::nullopt}), std::nullopt);
  EXPECT_EQ(admin_powershell_failure_text({ElevatedOutcome::Kind::kNotStarted, std::nullopt}),
            "the administrator PowerShell could not be started");
  EXPECT_EQ(admin_powershell_failure_text({ElevatedOutcome::Kind::kDeclined, std::nullopt}),
            "Windows declined the approval");
  EXPECT_EQ(admin_powershell_failure_text({ElevatedOutcome::Kind::kFailed, std::nullopt}),
            "the administrator PowerShell failed without saying why");
  EXPECT_EQ(admin_powershell_failure_text({ElevatedOutcome::Kind::kFailed, "boom"}), "boom");
}

// Each case plants a log, runs once and compares the whole outcome. The cases share one log path,
// so the deletion checked in each round is also what gives the next one a clean start.
TEST(ElevatedPowerShell, OneRunPerScriptAndItsOutcome) {
  testing::TempDir dir;
  const auto log = elevated_log_path(dir.path(), 42, 7);
  EXPECT_EQ(log.filename(), "tavrel-admin-42-7.log");
  struct Case {
    std::string name;
    FakeAnswer answer;
    // An empty string plants an empty file, while no value plants none.
    std::optional<std::string> log;
    ElevatedOutcome outcome;
  };
  const Case cases[] = {
      {"done", FakeAnswer::ok(), "", {ElevatedOutcome::Kind::kDone, std::nullopt}},
      {"declined", FakeAnswer::exit(1223), "", {ElevatedOutcome::Kind::kDeclined, std::nullopt}},
      {"not started", FakeAnswer::not_started(), std::nullopt,
       {ElevatedOutcome::Kind::kNotStarted, std::nullopt}},
      {"failed with its log", FakeAnswer::exit(1), "Add-LocalGroupMember : no such account\n",
       {ElevatedOutcome::Kind::kFailed, "Add-LocalGroupMember : no such account"}},
      {"failed without a log", FakeAnswer::exit(5), std::nullopt,
       {ElevatedOutcome::Kind::kFailed, std::nullopt}},
  };
  // Holds a line break and doubled quotes, the characters that the nesting of scripts has to
  // carry.
  const std::string script = "$ErrorActionPreference = 'Stop'\nEnable-WindowsOptionalFeature 'it''s'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.log) dir.write(log.filename().string(), *c.log);
    FakeRunner runner;
    runner.on_any("powershell", c.answer);
    EXPECT_EQ(run_elevated_powershell(runner, script, log), c.outcome);
    EXPECT_FALSE(std::filesystem::exists(log));  // read and deleted whatever the outcome
    const auto calls = runner.calls_to("powershell");
    // An assertion and not an expectation, because `calls[0]` is read next; the count of arguments
    // below guards `begin() + 5` in the same way.
    ASSERT_EQ(calls.size(), 1u);
    const auto& args = calls[0].args;
    ASSERT_EQ(args.size(), 6u);
    // Compares the five fixed switches; the sixth argument is the outer script, whose text has a
    // test of its own below.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                        "Bypass", "-Command"}));
  }
}

// Something other than a file in the log's place is a failure that says nothing, as a missing log
// is; reading it never throws.
TEST(ElevatedPowerShell, AFolderOrFifoInTheLogsPlaceIsAFailureWithoutText) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"a folder", [](const std::filesystem::path& log) { std::filesystem::create_directory(log); }},
      {"a FIFO", [](const std::filesystem::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps what one case planted out of the way of the next.
    testing::TempDir dir;
    const auto log = elevated_log_path(dir.path(), 42, 7);
    c.plant(log);
    FakeRunner runner;
    runner.on_any("powershell", FakeAnswer::exit(1));
    EXPECT_EQ(run_elevated_powershell(runner, "Get-Item x", log), (ElevatedOutcome{ElevatedOutcome::Kind::kFailed, std::nullopt}));
  }
}

// Takes the outer script apart from the outside in: its start, its decline check, the inner
// literal and at last the encoded command.
TEST(ElevatedPowerShell, TheElevatedSideRunsTheScriptEncoded) {
  const std::string script = "Add-LocalGroupMember -SID S-1-5-32-578 -Member 'O''Brien'";
  // The apostrophe in the folder name makes a missing or wrong level of quoting visible.
  const std::filesystem::path log = "/tmp/it's/tavrel-admin-1-2.log";
  const auto outer = elevated_outer_script(log, script);
  EXPECT_TRUE(outer.starts_with("$ErrorActionPreference = 'Stop'; $l = '/tmp/it''s/tavrel-admin-1-2.log'; "
                                "New-Item -ItemType File -Force -Path $l | Out-Null;"));
  // Both places for the decline code have to be filled, the comparison and the exit.
  EXPECT_NE(outer.find("-eq 1223)) { exit 1223 };"), std::string::npos);
  // The inner script is one single-quoted literal: undo its doubling, then decode the command.
  const auto open = outer.find("[char]34 + '") + 12;
  const auto close = outer.find("' + [char]34", open);
  std::string inner;
  for (std::size_t i = open; i < close; ++i) {
    inner += outer[i];
    // Skips the second quote of each doubled pair, so `''''` in the outer text becomes `''` in the
    // inner one.
    if (outer[i] == '\'') ++i;
  }
  EXPECT_TRUE(inner.starts_with("$l = '/tmp/it''s/tavrel-admin-1-2.log'; $c = 1; try { $o = @(& "
                                "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass "
                                "-EncodedCommand "));
  // 16 is the length of "-EncodedCommand " with its space. Base64 contains no space, so the next
  // one ends the value.
  const auto encoded_at = inner.find("-EncodedCommand ") + 16;
  const auto encoded = inner.substr(encoded_at, inner.find(' ', encoded_at) - encoded_at);
  // The decoded command has the prologue on a line of its own ahead of the script, and the script
  // is unchanged.
  EXPECT_EQ(testing::decode_encoded_command({"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                             "Bypass", "-EncodedCommand", encoded}),
            "$ProgressPreference = 'SilentlyContinue'\n" + script);

  // A script too long for the command line is refused before anything starts.
  FakeRunner runner;
  // PowerShell's encoding is Base64 over UTF-16, so 20,000 letters grow to more than 53,000
  // characters.
  const auto refused = run_elevated_powershell(runner, std::string(20000, 'a'), log);
  EXPECT_EQ(refused, (ElevatedOutcome{ElevatedOutcome::Kind::kFailed,
                                      "an administrator PowerShell script is too long for "
                                      "powershell's command line"}));
  // The refusal has to come before the runner is used; an outcome of kFailed alone would not show
  // that.
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace tavrel
