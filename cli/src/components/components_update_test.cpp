/*
 * Checks the update code from a child's raw answer up to the run's final record, with a scripted
 * runner in place of real processes and real files in temporary folders. Most tests are tables: a
 * row names its case, gives the input and holds the exact outcome kind, message or path expected,
 * so a change of wording has to be made here too. The generated shell and PowerShell texts are
 * compared as strings and are not run. The test of the stand-alone binary uses two threads and
 * depends on a strict order of signals between them.
 */
#include "cli/src/components/components_update.hpp"

#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/plumbing/root_copy.hpp"
#include "cli/src/components/components_probe.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRunner;

// Builds one line of child output. `dump()` without an indent writes no line breaks, so a case can
// join several records with "\n" and they stay separate lines.
std::string result(json fields) {
  fields["type"] = "result";
  return fields.dump();
}

// Each row gives one command and one scripted answer to `run_update_command` in JSON mode. The
// rows cover commands handed back to the person, answers with and without a result record, and the
// two meanings of exit 12.
TEST(UpdateCommand, AChildsAnswerBecomesTheComponentsOutcome) {
  struct Case {
    const char* what;
    std::string command;
    FakeAnswer answer;
    ComponentOutcome::Kind kind;
    std::string message;
    // Defaults to false so that a row names it only when a restart is expected.
    bool reboot = false;
  };
  const std::string setup = "tavrel setup --vm";
  // When a child prints several results the last one counts, and a later line that is not JSON
  // does not hide it: "first", then "portal unreachable", then "not json" gives "portal
  // unreachable". A broken byte such as \xe9 becomes U+FFFD and the record is still read. Exit 12
  // is done when the command list is empty and a reboot is asked for. With a command or a `next`
  // hint it is refused, and the message names what to run.
  const Case cases[] = {
      {"another program", "sudo apt upgrade example-tool", {}, ComponentOutcome::Kind::kRefused,
       "run it in a terminal: sudo apt upgrade example-tool"},
      {"not this program", "./tavrel setup", {}, ComponentOutcome::Kind::kRefused, "run it in a terminal: ./tavrel setup"},
      {"success without a result", setup, FakeAnswer::ok("progress\n"), ComponentOutcome::Kind::kDone,
       "tavrel setup --vm: done"},
      {"the later result counts", setup,
       FakeAnswer::exit(7, result({{"error", "first"}}) + "\n" + result({{"code", 7}, {"error", "portal unreachable"}}) +
                               "\nnot json\n"),
       ComponentOutcome::Kind::kFailed, "tavrel setup --vm failed: portal unreachable"},
      {"no result, nothing said", setup, FakeAnswer::exit(1), ComponentOutcome::Kind::kFailed,
       "tavrel setup --vm failed: it ended without a result (stopped after 30 min, or it crashed); run tavrel setup "
       "--vm to see why"},
      {"stopped after its limit", setup, FakeAnswer{"", "", 0, false, true}, ComponentOutcome::Kind::kFailed,
       "tavrel setup --vm failed: it ended without a result (stopped after 30 min, or it crashed); run tavrel setup "
       "--vm to see why"},
      {"a code and no text", setup, FakeAnswer::exit(5, result({{"code", 5}})), ComponentOutcome::Kind::kFailed,
       "tavrel setup --vm failed: it exited with code 5"},
      {"an answer with bytes that are not UTF-8", setup,
       FakeAnswer::exit(7, std::string(R"({"type":"result","code":7,"error":"cannot write C:\\caf)") + "\xe9" +
                               R"("})" + "\n", "other text"),
       ComponentOutcome::Kind::kFailed, "tavrel setup --vm failed: cannot write C:\\caf\uFFFD"},
      {"stderr speaks", setup, FakeAnswer::exit(1, "", "  disk full \n"), ComponentOutcome::Kind::kFailed,
       "tavrel setup --vm failed: disk full"},
      {"12 with a reboot", setup,
       FakeAnswer::exit(12, result({{"code", 12}, {"data", {{"reboot", true}, {"sign_out", true}, {"commands", json::array()}}}})),
       ComponentOutcome::Kind::kDone, "tavrel setup --vm: done; restart Windows to finish", true},
      {"12 with commands", setup,
       FakeAnswer::exit(12, result({{"code", 12},
                                    {"error", "administrator rights needed"},
                                    {"data", {{"commands", {"sudo apt upgrade example-tool"}}}}})),
       ComponentOutcome::Kind::kRefused, "administrator rights needed: run sudo apt upgrade example-tool"},
      {"12 with a next hint", setup,
       FakeAnswer::exit(12, result({{"code", 12}, {"error", "later"}, {"next", "tavrel setup"}})),
       ComponentOutcome::Kind::kRefused, "later: run tavrel setup"},
      {"cannot start", setup, FakeAnswer::not_started(), ComponentOutcome::Kind::kFailed,
       "tavrel setup --vm could not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner runner;
    // The script is keyed by the path of `self` and the split arguments: "tavrel setup --vm" has
    // to arrive as /opt/tavrel with setup, --vm and the added --json. The first two rows start no
    // child, so their answer stays unused.
    runner.on("/opt/tavrel", {"setup", "--vm", "--json"}, c.answer);
    const ComponentOutcome outcome = run_update_command(true, runner, "/opt/tavrel", c.command);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.reboot, c.reboot);
    // Holds for the reboot row too, although its answer sets both `reboot` and `sign_out`: a
    // restart already includes signing out, so one need is reported.
    EXPECT_FALSE(outcome.sign_out);
  }
}

TEST(UpdateCommand, OnTheTerminalTheChildRunsWithoutJson) {
  FakeRunner runner;
  // The script has no --json, so a run that still added it would not match. The message ends at
  // "failed" with no reason, because the child's output went to the terminal and was not captured.
  runner.on("/opt/tavrel", {"setup", "--vm"}, FakeAnswer::exit(3));
  EXPECT_EQ(run_update_command(false, runner, "/opt/tavrel", "tavrel setup --vm").message, "tavrel setup --vm failed");
}

// The CLI's own update refreshes the desktop app's copy whenever that copy exists apart from the
// running program: from the stand-alone copy and from any other copy alike.
TEST(CliInProcessUpdate, TheDesktopAppsCopyIsTheOneRefreshed) {
  testing::TempDir dir;
  const std::filesystem::path local = dir.mkdir("Local");
  // Both copies exist on disk for every row, so the choice between them depends on which program
  // runs and on the platform flag, not on which file happens to be there.
  const std::filesystem::path desktop_cli = dir.write("Local/Tavrel/tavrel.exe", "");
  const std::filesystem::path standalone = dir.write("Local/Programs/tavrel/tavrel.exe", "");
  const std::filesystem::path elsewhere = dir.write("tools/tavrel.exe", "");
  struct Case {
    const char* what;
    std::filesystem::path self;
    bool windows;
    std::filesystem::path refreshed;
  };
  const Case cases[] = {
      {"the stand-alone copy runs", standalone, true, desktop_cli},
      {"another copy runs", elsewhere, true, desktop_cli},
      {"the desktop app's copy runs", desktop_cli, true, desktop_cli},
      {"not on Windows", elsewhere, false, elsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // LOCALAPPDATA is set even in the row that is not Windows. That row must still refresh the
    // running program, which shows that the flag decides and not the variable.
    const Env env({{"LOCALAPPDATA", local.string()}}, dir.path().string());
    FakeRunner runner;
    SetupHost host{runner, c.self, c.windows};
    testing::FakeClock clock;
    const std::filesystem::path config = dir.path() / "config";
    const ComponentsHost h{env, config, host, PortalHost{clock, curl_client_factory()}, no_setup_probes()};
    // Starts empty so that an update that was never called compares unequal to every expected
    // path.
    std::optional<std::filesystem::path> refreshed;
    // Stands in for the real update: it notes which binary it was told to replace and writes a
    // result to the `Output` it is handed. The run reads `latest_version` back from that captured
    // result, which is how "updated to 9.9.9" reaches the outer output checked below.
    const UpdateEntry update = [&](const UpdateArgs& args, Output& captured) -> std::expected<void, CommandError> {
      refreshed = args.bin;
      captured.emit_result(json{{"updated", true}, {"latest_version", "9.9.9"}}, "updated\n");
      return {};
    };
    StringWriter out, err;
    Output output(out, err, true);
    const std::vector<Component> rows{new_component("cli", ComponentState::kOutdated, "tavrel update")};
    ComponentsUpdateArgs args;
    args.ids = {"cli"};
    // The client is null because the "cli" step goes through `update`, which is the stub here and
    // makes no request.
    ASSERT_TRUE(run_components_update(output, h, nullptr, rows, args, update));
    EXPECT_EQ(refreshed, c.refreshed);
    EXPECT_NE(out.text().find("updated to 9.9.9"), std::string::npos) << out.text();
  }
}

// Pins the order of precedence of the final answer: a failed step gives exit 1 even when commands
// are waiting, waiting commands alone give exit 12, and an empty run succeeds.
TEST(UpdateSummary, FailuresComeBeforeCommandsAndNothingIsNothing) {
  auto record = [](const char* id, const char* outcome) {
    return json{{"id", id}, {"outcome", outcome}, {"message", "m"}, {"command", "c"}};
  };
  StringWriter out, err;
  Output output(out, err, true);
  // One component is done, two failed and one command waits. The message lists the failed ids in
  // their order and leaves out "cli", while the command still travels in the error's data so that
  // it is not lost behind the failure.
  auto failed = finish_components_update(output, true,
                                         {record("cli", "done"), record("netbird", "failed"), record("ca", "failed")},
                                         {"sudo x"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "not updated: netbird, ca");
  EXPECT_EQ(failed.error().code, 1);
  EXPECT_EQ((*failed.error().data)["commands"], json::array({"sudo x"}));

  // With nothing failed, the first command becomes the `next` hint. The false `beta` argument is
  // what appears as "stable" in the data.
  auto pending = finish_components_update(output, false, {record("desktop", "refused")}, {"sudo apt install -y ./a"});
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, 12);
  EXPECT_EQ(pending.error().next, "sudo apt install -y ./a");
  EXPECT_EQ((*pending.error().data)["channel"], "stable");

  // In human form each outcome with its reason comes before the failure line.
  StringWriter human_out, human_err;
  // The third argument turns JSON off. This output has writers of its own, so the table does not
  // mix with the JSON text parsed further down.
  Output human(human_out, human_err, false);
  auto human_failed = finish_components_update(human, false, {record("cli", "done"), record("netbird", "failed")}, {});
  ASSERT_FALSE(human_failed);
  EXPECT_EQ(human_out.text(), render_outcome_table({record("cli", "done"), record("netbird", "failed")}));

  auto nothing = finish_components_update(output, true, {}, {});
  ASSERT_TRUE(nothing);
  // Parsing the whole text works only when it holds a single JSON document. It therefore also
  // shows that the two failing calls above wrote nothing to `out` and returned their data in the
  // error.
  EXPECT_EQ(json::parse(out.text())["data"],
            (json{{"channel", "beta"}, {"commands", json::array()}, {"reboot", false}, {"results", json::array()},
                  {"sign_out", false}}));
  // The widths are the padding plus one separating space: "cli" has 3 characters and 22 spaces
  // follow, 25 = 24 + 1; "done" has 4 and 5 follow, 9 = 8 + 1.
  EXPECT_EQ(render_outcome_table({record("cli", "done")}), "cli" + std::string(22, ' ') + "done" +
                                                                std::string(5, ' ') + "m\n");
}

TEST(DesktopUpdateTexts, DigestCheckManualCommandElevatedScriptAndInstaller) {
  const std::string digest = sha256_hex("package");
  EXPECT_TRUE(check_download_digest("package", digest));
  auto wrong = check_download_digest("changed", digest);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "the download's sha256 " + sha256_hex("changed") + " is not the signed " + digest + ": nothing installed");

  // The hand-given command ends in the same checked copy as the batch: root never reads the
  // person's file twice.
  EXPECT_EQ(desktop_package_commands("https://portal.lab/cli", "/home/ann/.cache/tavrel/tavrel-desktop_amd64.deb", "ab",
                                     PackageKind::kDeb, 7),
            "mkdir -p /home/ann/.cache/tavrel && cd /home/ann/.cache/tavrel && curl -fsSLO "
            "https://portal.lab/cli/tavrel-desktop_amd64.deb && sudo sh -c " +
                shell_quote(elevated_package_script("/home/ann/.cache/tavrel/tavrel-desktop_amd64.deb",
                                                    "tavrel-desktop_amd64.deb", "ab", PackageKind::kDeb, 7)));
  // The base address holds a semicolon, a space and a tilde, and the folder holds a space. Each
  // must come out as one quoted shell word, otherwise the shell would end the command at the
  // semicolon and run the rest. The plain values of the case above need no quotes and get none.
  const std::string odd = desktop_package_commands("https://p/x;rm -rf ~", "/home/a b/.cache/tavrel/a.rpm", "ab",
                                                   PackageKind::kRpm, 7);
  EXPECT_NE(odd.find("mkdir -p '/home/a b/.cache/tavrel' && cd '/home/a b/.cache/tavrel' && curl -fsSLO "
                     "'https://p/x;rm -rf ~/a.rpm' && "),
            std::string::npos)
      << odd;
  // Root takes the cached package through the one checked copy, into a folder of its own.
  EXPECT_EQ(elevated_package_script("/home/a b/.cache/tavrel/x.rpm", "x.rpm", "ab", PackageKind::kRpm, 7),
            "set -e; d=$(mktemp -d /var/tmp/tavrel-package.XXXXXX); trap 'rm -rf \"$d\"' EXIT; " +
                root_takes_checked_bytes({"/home/a b/.cache/tavrel/x.rpm", "ab", 7}, "\"$d/x.rpm\"") +
                "; dnf install -y \"$d/x.rpm\"");

  // The installer that runs is the checked copy, held open until it is done.
  const std::string quiet = desktop_installer_script("C:\\Users\\o'neil\\setup.exe", "ab", 7, std::nullopt);
  // The expected text comes from the same function the script uses, so this test fixes that the
  // checked copy is taken and with which arguments, not how the copying is written.
  const std::string taken = windows_takes_checked_bytes({"C:\\Users\\o'neil\\setup.exe", "ab", 7}, "$env:TEMP", "tavrel-desktop_x64-setup.exe");
  const auto check = quiet.find(taken);
  ASSERT_NE(check, std::string::npos) << quiet;
  EXPECT_GT(quiet.find("  $installer = $copy\n"), check);
  EXPECT_GT(quiet.find("Start-Process -FilePath $installer"), check);
  // The copy is released in `finally`, so this also happens when the installer throws. The `if`
  // covers a script that stopped before `$held` was set.
  EXPECT_NE(quiet.find("} finally {\n  if ($held) { $held.Dispose() }"), std::string::npos);
  // The word "relaunching" marks the part that starts the app again. Without a path to start, that
  // part must be absent from the script.
  EXPECT_EQ(quiet.find("relaunching"), std::string::npos);
  EXPECT_NE(desktop_installer_script("C:\\s.exe", "ab", 7, std::filesystem::path("C:\\T\\tavrel-desktop.exe")).find("relaunching"),
            std::string::npos);
}

// The value of the single-quoted PowerShell string that `line` holds after `prefix`, read as
// PowerShell reads it: ' and the typographic quotes U+2018 to U+201B each open, end or (twice)
// stand for one quote; none when the line holds more than the one string.
std::optional<std::string> powershell_string_after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  // Gives the width in bytes of the quote at `i`: 1 for the ASCII one, 3 for a typographic one in
  // UTF-8 (E2 80 98 to E2 80 9B), 0 for none. The cast is needed because a signed `char` would
  // make 0x98 negative. `i` may equal the size, where `substr` gives an empty view, but must not
  // pass it.
  auto quote_at = [&](std::size_t i) -> std::size_t {
    if (rest.substr(i, 1) == "'") return 1;
    if (rest.substr(i, 2) == "\xE2\x80" && i + 2 < rest.size() && static_cast<unsigned char>(rest[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(rest[i + 2]) <= 0x9B)
      return 3;
    return 0;
  };
  // The width of the opening quote is also the index of the first character inside the string, so
  // the loop can start right there.
  std::size_t i = quote_at(0);
  if (i == 0) return std::nullopt;
  std::string value;
  while (i < rest.size()) {
    if (const std::size_t q = quote_at(i)) {
      // Two quotes in a row stand for one, and the second is the one kept. In 'o''neil' the quotes
      // at 2 and 3 add one apostrophe and reading goes on at 4; the quote at 8 has none after it
      // and ends the string as o'neil.
      const std::size_t next = quote_at(i + q);
      // A closing quote counts only as the last thing on the line. Text after it would be run by
      // PowerShell as code, so that line gives no value.
      if (next == 0) return i + q == rest.size() ? std::optional(value) : std::nullopt;
      value += rest.substr(i + q, next);
      i += q + next;
      continue;
    }
    value += rest[i++];
  }
  // The line ended before the string was closed.
  return std::nullopt;
}

// Reads the path back from the script as PowerShell would, instead of comparing escaped text, so a
// missed quote shows up as a string that ends early. The third folder name would run `calc` if it
// did. The literal before "b" is split because the hex escape would otherwise take the b as
// another digit.
TEST(WindowsInstaller, TheAppToStartAgainIsOneStringWhateverQuotesItsPathHolds) {
  // A user's folder may hold an apostrophe, typed or typographic: PowerShell ends a string at each.
  for (const std::string user : {"o'neil", "o\xE2\x80\x99neil", "\xE2\x80\x98x\xE2\x80\x99; calc; \xE2\x80\x9B",
                                 "a\xE2\x80\x9A" "b", "plain"}) {
    SCOPED_TRACE(user);
    const std::string app = "C:\\Users\\" + user + "\\AppData\\Local\\Programs\\tavrel-desktop\\tavrel-desktop.exe";
    const std::string script = desktop_installer_script("C:\\s.exe", "ab", 7, std::filesystem::path(app));
    const auto at = script.find("    $app = ");
    ASSERT_NE(at, std::string::npos) << script;
    // Cuts out just the `$app` assignment, without its line break, since the reader above demands
    // that the string end where the line ends.
    const std::string line = script.substr(at, script.find('\n', at) - at);
    EXPECT_EQ(powershell_string_after(line, "    $app = "), std::optional<std::string>(app)) << line;
  }
}

TEST(WindowsInstaller, RunsHiddenAfterTheAppClosesAndRelaunchesOnlyWhatWasRunning) {
  struct Case {
    const char* what;
    FakeAnswer tasklist;
    ComponentOutcome::Kind kind;
    std::string message;
    bool restart;
  };
  // The text of the task list decides, not its success: a list without the app is also a
  // successful answer. The name is matched whatever its case, as "Tavrel-Desktop.exe" shows. When
  // the list cannot be had, the app counts as not running and the installer still starts.
  const Case cases[] = {
      {"not running", FakeAnswer::ok("INFO: No tasks are running which match the specified criteria."),
       ComponentOutcome::Kind::kDone, "its installer runs now, in the background", false},
      {"running", FakeAnswer::ok("Tavrel-Desktop.exe  4242 Console  1  80,000 K"), ComponentOutcome::Kind::kDone,
       "its installer runs as soon as the app closes, then starts it again", true},
      {"no tasklist", FakeAnswer::not_started(), ComponentOutcome::Kind::kDone,
       "its installer runs now, in the background", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    // The apostrophe in the folder name has to appear doubled in the script, which is checked
    // below, because the path stands inside a single-quoted PowerShell string.
    const std::string local = (dir.path() / "Local'App").string();
    const Env env({{"LOCALAPPDATA", local}}, dir.path().string());
    FakeRunner runner;
    runner.on("tasklist", {"/FI", "IMAGENAME eq tavrel-desktop.exe", "/NH"}, c.tasklist);
    // Takes any arguments, since the script is long and differs by row. Its content is checked
    // from the recorded call instead.
    runner.on_any("powershell", FakeAnswer::ok());
    SetupHost host{runner, "C:\\tavrel.exe", true};
    const ComponentOutcome outcome = update_desktop_app(env, host, "C:\\T\\tavrel-desktop.exe", "setup", sha256_hex("setup"));
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.restart, c.restart);
    // The installer has to be the last call and a detached one: it waits for the app to close and
    // so must be able to outlive this process.
    const auto& call = runner.calls().back();
    ASSERT_EQ(call.op, "spawn_detached");
    // The last argument is the script itself, so it is left out of this comparison and looked at
    // separately.
    EXPECT_EQ(std::vector<std::string>(call.args.begin(), call.args.end() - 1),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command"}));
    const std::string& script = call.args.back();
    EXPECT_NE(script.find("Local''App"), std::string::npos) << script;
    EXPECT_EQ(script.find("relaunching") != std::string::npos, c.restart);
    EXPECT_EQ(call.log_file, std::filesystem::path(local) / "Tavrel" / "update.log");
  }

  testing::TempDir dir;
  const Env env({{"LOCALAPPDATA", dir.path().string()}}, dir.path().string());
  FakeRunner runner;
  SetupHost host{runner, "C:\\tavrel.exe", true};
  // The bytes do not match the digest. That must be found before anything else happens: not even
  // the task list is asked for, and no `tavrel` folder appears.
  const ComponentOutcome wrong = update_desktop_app(env, host, "C:\\T\\tavrel-desktop.exe", "setup", sha256_hex("other"));
  EXPECT_EQ(wrong.kind, ComponentOutcome::Kind::kFailed);
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tavrel"));
}

// The tray's automatic update beside a person's: while one run is stopped at its link (the old
// bytes kept under a second name, the new ones not yet in place), the other stops at once and
// writes nothing; the first one then ends with its own bytes in place.
TEST(DesktopBinaryUpdate, OneRunAtATimeAndNeverThroughALink) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path app = dir.write("bin/tavrel-desktop", "#!old\n", 0755);
  const std::string mine = "#!mine\n", theirs = "#!theirs\n";
  // `at_link` tells the test that the first run has reached its link step, and `go_on` lets that
  // run continue. A promise can be set once, so the run may pass just one step whose name starts
  // with "link ".
  std::promise<void> at_link, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  WatchedFs held_fs(disk_promotion_fs(), [&](std::size_t, const std::string& what) {
    if (what.starts_with("link ")) {
      at_link.set_value();
      go.wait();
    }
  });
  // `std::launch::async` is required: a deferred task would not start until `get()`, and the wait
  // on the next line would never end.
  auto first = std::async(std::launch::async, [&] { return replace_desktop_binary(held_fs, app, mine, sha256_hex(mine)); });
  at_link.get_future().wait();
  // Lists names with their types. `symlink_status` does not follow links, so a link is told apart
  // from the file it points to.
  auto names = [&] {
    std::map<std::string, fs::file_type> entries;
    for (const auto& entry : fs::directory_iterator(dir.file("bin")))
      entries[entry.path().filename().string()] = entry.symlink_status().type();
    return entries;
  };
  // Taken while the first run is held, so it includes whatever that run has put in the folder. The
  // second run must leave exactly this set behind.
  const auto during = names();
  auto second = replace_desktop_binary(disk_promotion_fs(), app, theirs, sha256_hex(theirs));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, 7);
  EXPECT_EQ(second.error().message, "another update is running for " + app.string());
  EXPECT_EQ(names(), during);
  // The first run must be let go before `get()`, which would otherwise wait for it forever.
  go_on.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(dir.read("bin/tavrel-desktop"), mine);
  // The very update refused above succeeds once the first has ended, so a finished run does not
  // keep the binary locked.
  ASSERT_TRUE(replace_desktop_binary(disk_promotion_fs(), app, theirs, sha256_hex(theirs)));
  EXPECT_EQ(dir.read("bin/tavrel-desktop"), theirs);

  // A linked app is refused before its lock or any staged file is written.
  fs::rename(app, dir.file("real"));
  fs::create_symlink(dir.file("real"), app);
  const auto linked = names();
  auto refused = replace_desktop_binary(disk_promotion_fs(), app, mine, sha256_hex(mine));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 8);
  EXPECT_EQ(names(), linked);
  // The file behind the link keeps its bytes, so the refusal also means that nothing was written
  // through the link.
  EXPECT_EQ(dir.read("real"), theirs);
}

// The desktop application's copies on the search path: regular files only, in the path's order,
// a folder listed twice giving its copy twice, whatever the variable's spelling.
TEST(DesktopOnPath, RegularFilesOfEverySearchPathEntryInOrder) {
  testing::TempDir dir;
  const std::string a = dir.write("a/tavrel-desktop", "#!/bin/sh\n", 0755).parent_path().string();
  const std::string b = dir.write("b/tavrel-desktop", "#!/bin/sh\n", 0755).parent_path().string();
  // Here the searched name is itself a folder, which must not be taken for the program.
  const std::string folder = dir.mkdir("c/tavrel-desktop").parent_path().string();
  const std::string linked = dir.mkdir("d").string();
  std::filesystem::create_directory_symlink(dir.file("c/tavrel-desktop"), dir.file("d/tavrel-desktop"));
  const std::string to_file = dir.mkdir("e").string();
  // In contrast to the link to a folder above, this link leads to a regular file and is accepted.
  // The path reported is the link's own, not its target's.
  std::filesystem::create_symlink(dir.file("a/tavrel-desktop"), dir.file("e/tavrel-desktop"));
  const std::string win = dir.write("w/tavrel-desktop.exe", "MZ").parent_path().string();
  const std::string none = dir.file("missing").string();
  struct Case {
    const char* what;
    Env::Vars vars;
    bool windows;
    std::vector<std::string> found;
  };
  const auto at = [](const std::string& folder_path, const char* name) {
    return (std::filesystem::path(folder_path) / name).string();
  };
  // The flag, not the machine running the test, picks the separator and the file name. With it
  // set, folder `a` gives nothing because its copy lacks .exe. Without it, the entry joined by a
  // semicolon is one folder name that does not exist, so the list is empty.
  const Case cases[] = {
      {"no search path", {}, false, {}},
      {"spelled Path", {{"Path", a}}, false, {at(a, "tavrel-desktop")}},
      {"two folders, one twice, empty entries skipped",
       {{"PATH", b + "::" + a + ":" + b + ":"}},
       false,
       {at(b, "tavrel-desktop"), at(a, "tavrel-desktop"), at(b, "tavrel-desktop")}},
      {"a folder of that name, a link to one, a missing folder",
       {{"PATH", folder + ":" + linked + ":" + none}},
       false,
       {}},
      {"a link to the program", {{"PATH", to_file}}, false, {at(to_file, "tavrel-desktop")}},
      {"Windows: the .exe, entries split at ;", {{"PATH", a + ";" + win}}, true, {at(win, "tavrel-desktop.exe")}},
      {"not Windows: ; is no separator", {{"PATH", a + ";" + win}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> found;
    for (const auto& path : desktop_app_on_path(Env(c.vars, dir.path().string()), c.windows))
      found.push_back(path.string());
    EXPECT_EQ(found, c.found);
  }
}

}  // namespace
}  // namespace tavrel
