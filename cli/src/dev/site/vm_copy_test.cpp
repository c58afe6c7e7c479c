/*
 * Checks the Windows VM copy without a VM: choosing build inputs from real git repositories,
 * generating the guest scripts, staging packages, exporting changes and swapping the IIS DLL.
 * `FakeChannel` takes the VM's place: a test queues guest answers, calls the function, then reads
 * back which scripts, standard input and files were handed over. Answers are consumed in the order
 * the scripts run, so the queue has to match the call sequence of the code under test.
 * `CheckoutTree` builds the repositories that `VmCopy` copies, while `FakeFeed` or a loopback
 * HTTPS server supplies packages. The staging, package and export tests draw a fixed number
 * instead of a random one, which makes folder names predictable.
 */
#include "cli/src/dev/site/vm_copy.hpp"
#include "cli/src/base/host/start_failure.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::dev_site {
namespace {

namespace fs = std::filesystem;

// Extensions and folder names are matched without regard to case: "Lexovin.CS" counts as a source,
// and "OBJ" is skipped like "obj". A folder rule outranks the extension, so a .cs file under bin,
// .vs or node_modules is refused. Under "packages" the rule turns round: a .dll with a "lib"
// component is taken and a .cs beside it is not.
TEST(WindowsBuildInputs, FilterKeepsSourcesAndPackageLibrariesOnly) {
  struct Case {
    std::string_view path;
    bool input;
  };
  const Case cases[] = {
      {"Back/Lexovin.CS", true},
      {"Back/Lexovin_dev.sln", true},
      {"Web/Views/Home.cshtml", true},
      {"Web/Web.config", false},
      {"README", false},
      {"packages/X/lib/net40/A.dll", true},
      {"packages/X/tools/A.dll", false},
      {"packages/X/lib/net40/A.cs", false},
      {"Web/bin/A.cs", false},
      {"Web/OBJ/A.cs", false},
      {".vs/A.cs", false},
      {"node_modules/a/b.cs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_windows_build_input(c.path), c.input);
  }
}

// The length limit lies between the last two rows: 240 characters pass and 241 do not. Device
// names are refused with an extension ("CON.txt") and with a space before the dot ("con .log"),
// yet "com0" is an ordinary name. The bytes c2 85 are valid UTF-8 for a control character, while
// ff can never occur in UTF-8.
TEST(WindowsBuildInputs, GuestPathRuleRefusesWhatWindowsCannotHold) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"app/Back/A.cs", true},  {"app/com0/console.cs", true}, {"app/Caf\xc3\xa9.cs", true},
      {"app/CON.txt", false},   {"app/con .log", false},       {"app/lpt9", false},
      {"app//A.cs", false},     {"app/../A.cs", false},        {"app/.git/x", false},
      {"app/A.cs.", false},     {"app/A ", false},             {"app/a:b.cs", false},
      {"app/a\\b.cs", false},   {"app/a\x01.cs", false},       {"app/\xc2\x85.cs", false},
      {"app/\xff.cs", false},   {"", false},                   {std::string(241, 'a'), false},
      {std::string(240, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_guest_safe_relative_path(c.path), c.safe);
  }
}

// A lexovin checkout beside its logging sibling, each a git repository with a few tracked files.
struct CheckoutTree : ::testing::Test {
  // Owns the temporary folder that the whole tree lies in, and the environment git runs with. PATH
  // has to be inherited, or neither the fixture nor the code under test would find git.
  testing::EnvBuilder env_builder;
  fs::path parent;
  fs::path app;

  // The tracked files cover each outcome of the listing: a solution and a project that are taken,
  // "VERSION" that has no source extension but is an extra input of this app, and Web.config and
  // bin/Tool.cs that are dropped. Untracked.cs has a source extension but is never added to git,
  // so only the tracked-files rule keeps it out.
  CheckoutTree() {
    env_builder.inherit("PATH");
    testing::set_git_identity(env_builder);
    parent = env_builder.temp().file("src");
    app = parent / "lexovin";
    repo(app, {"Back/Lexovin_dev.sln", "Back/Api/Api.csproj", "Back/Api/Web.config", "VERSION", "Back/bin/Tool.cs"});
    repo(app / "OVLog", {"OVLog/Log.cs", "Samples/Sample.cs"});  // a companion lives inside the checkout
    std::ofstream(app / "Back" / "Untracked.cs") << "x";
  }

  // Each file holds its own path inside the repository as its content, which lets a later test
  // tell from the received bytes which file was sent. Files are added to git by name, so whatever
  // else lies in the folder stays untracked.
  void repo(const fs::path& folder, const std::vector<std::string>& files) {
    const Env env = env_builder.build();
    fs::create_directories(folder);
    testing::git_in(folder, env, {"init", "-q"});
    for (const auto& file : files) {
      fs::create_directories((folder / file).parent_path());
      std::ofstream(folder / file) << file;
      testing::git_in(folder, env, {"add", "--", file});
    }
    testing::git_in(folder, env, {"commit", "-qm", "files"});
  }

  // The runner gets the environment as it is at the time of the call, and the solution is passed
  // in the guest's spelling with a backslash, although the listed paths use "/".
  std::expected<WindowsBuildInputs, CommandError> collect(const fs::path& checkout) {
    LocalRunner runner(env_builder.build());
    return collect_windows_build_inputs(runner, checkout, "lexovin", "Back\\Lexovin_dev.sln");
  }
};

// The app's list is sorted first, so the test does not depend on where the extra input "VERSION"
// lands in it. In "OVLog/OVLog/Log.cs" the first folder is the repository and the second its
// project folder; Samples/Sample.cs is tracked too but lies outside that project folder and is
// left out.
TEST_F(CheckoutTree, CollectsTrackedInputsOfTheAppAndItsSiblings) {
  auto inputs = collect(app);
  ASSERT_TRUE(inputs) << inputs.error().message;
  std::sort(inputs->own.begin(), inputs->own.end());
  EXPECT_EQ(inputs->own, (std::vector<std::string>{"lexovin/Back/Api/Api.csproj", "lexovin/Back/Lexovin_dev.sln",
                                                   "lexovin/VERSION"}));
  EXPECT_EQ(inputs->siblings, std::vector<std::string>{"OVLog/OVLog/Log.cs"});
}

// The steps share one checkout, so the link and the two clashing names are taken out of git's
// index again before the next step. Otherwise an earlier cause could produce the later message.
TEST_F(CheckoutTree, RefusesUnsafeOrAmbiguousCheckouts) {
  const Env env = env_builder.build();
  // The folder is a valid repository, but its name is not the app id "lexovin", and that alone
  // refuses it.
  EXPECT_EQ(collect(app / "OVLog").error().message, "unexpected Windows checkout");

  // A tracked link would send whatever it points at.
  fs::create_symlink("/etc/hostname", app / "Back" / "Link.cs");
  testing::git_in(app, env, {"add", "Back/Link.cs"});
  EXPECT_EQ(collect(app).error().message, "unsafe or missing Windows build input in lexovin");
  // With --cached git forgets the link but leaves it on disk, so it is deleted separately
  // afterwards.
  testing::git_in(app, env, {"rm", "-q", "--cached", "Back/Link.cs"});
  fs::remove(app / "Back" / "Link.cs");

  // Two names that Windows reads as one file.
  std::ofstream(app / "Back" / "api.CS") << "a";
  // Relies on a file system that tells case apart: "api.CS" and "Api.cs" must exist as two files
  // here, though they would overwrite each other in the VM.
  std::ofstream(app / "Back" / "Api.cs") << "b";
  testing::git_in(app, env, {"add", "Back/api.CS", "Back/Api.cs"});
  EXPECT_EQ(collect(app).error().message, "missing solution or conflicting Windows file names");
  // Both files stay on disk. As untracked files they no longer count, which is enough for the next
  // step.
  testing::git_in(app, env, {"rm", "-q", "--cached", "Back/api.CS", "Back/Api.cs"});

  testing::git_in(app, env, {"rm", "-q", "Back/Lexovin_dev.sln"});
  EXPECT_EQ(collect(app).error().message, "missing solution or conflicting Windows file names");

  // A companion folder that is no repository of its own is not read as part of the checkout.
  fs::remove_all(app / "OVLog" / ".git");
  // The solution is still gone from the step above, yet the message is about the sibling: a failed
  // listing ends the collection before the complete list is checked for its solution. Git would
  // otherwise climb to the app's repository around OVLog and answer from there.
  EXPECT_EQ(collect(app).error().message, "cannot list files in OVLog");
}

// An app without a solution gets no script, whereas valdrix has a solution and no pinned packages,
// so it gets a script without restore calls. For the others the order of rows matters beyond the
// script, because the guest later names missing packages by their index in this list.
TEST(NugetRestoreScript, RestoresExactlyThePinnedPackagesOfEachApp) {
  EXPECT_FALSE(write_nuget_restore_script("shop"));
  EXPECT_TRUE(pinned_packages("valdrix").empty());

  const auto lexovin = write_nuget_restore_script("lexovin");
  ASSERT_TRUE(lexovin);
  EXPECT_EQ(lexovin->solution, "Back\\Lexovin_dev.sln");
  EXPECT_TRUE(lexovin->script.starts_with("# tavrel: generated from the application catalog by `tavrel dev`\n"
                                          "# Windows PowerShell 5.1."));
  EXPECT_NE(lexovin->script.find("$app = 'lexovin'\n$solution = Join-Path $PSScriptRoot 'Back\\Lexovin_dev.sln'"),
            std::string::npos);
  EXPECT_EQ(restore_package_lines("lexovin"),
            "    Restore-Package 'Microsoft.NETFramework.ReferenceAssemblies.net35' '1.0.3' "
            "'build\\Microsoft.NETFramework.ReferenceAssemblies.net35.targets'\n"
            "    Restore-Package 'EntityFramework' '6.4.4' 'build\\EntityFramework.targets'\n"
            "    Restore-Package 'Newtonsoft.Json' '13.0.1' 'lib\\net40\\Newtonsoft.Json.dll'\n"
            "    Restore-Package 'Microsoft.NETFramework.ReferenceAssemblies.net40' '1.0.3' "
            "'build\\Microsoft.NETFramework.ReferenceAssemblies.net40.targets'\n");
  // The generated lines must appear in the script unchanged and as one block, so the list checked
  // above is also the one the VM restores.
  EXPECT_NE(lexovin->script.find(restore_package_lines("lexovin")), std::string::npos);
  EXPECT_EQ(pinned_packages("quarlen").front().version, "4.5.11");

  // Digests come from a setting; a malformed one leaves the row unknown (never staged).
  const std::string digest(64, 'a');
  // The key is id and version together, since the setting can name one id with two versions. Of
  // the four entries only the first is well formed: the second digest is upper case, "junk" has no
  // "=", and "abc" is shorter than 64 characters. A bad entry is skipped without spoiling the good
  // one beside it.
  const auto rows = with_nuget_digests(pinned_packages("quarlen"), "Newtonsoft.Json@13.0.1=" + digest +
                                                                       ",EntityFramework@6.4.4=" + std::string(64, 'A') +
                                                                       ",junk,Newtonsoft.Json@4.5.11=abc");
  EXPECT_EQ(rows[2].sha256, digest);
  EXPECT_EQ(rows[0].sha256, "");
  EXPECT_EQ(rows[1].sha256, "");

  const auto valdrix = write_nuget_restore_script("valdrix");
  ASSERT_TRUE(valdrix);
  // The four leading spaces and the quote match only a call with a literal id, so a definition of
  // Restore-Package elsewhere in the script does not count.
  EXPECT_EQ(valdrix->script.find("    Restore-Package '"), std::string::npos);
  // The first "@" has to be the one that opens a PowerShell array "@(". A placeholder such as
  // "@APP@" left before it would be found first and make the two positions differ.
  EXPECT_EQ(valdrix->script.find('@'), valdrix->script.find("@("));  // every placeholder filled
}

// The app's own root comes first and its siblings follow in table order. These are the folder
// names in the VM copy, where the siblings lie beside the app and not inside it.
TEST(ExportScript, NamesTheAppsRootsAndSourceExtensions) {
  const std::string script = export_script("quarlen");
  EXPECT_TRUE(script.starts_with("# Fixed repository roots and source extensions from the CLI."));
  EXPECT_NE(script.find("$extensions = @('.sln','.csproj','.cs',"), std::string::npos);
  EXPECT_NE(script.find("@('quarlen','OVLog','OvCoreDotNet','pelmor')"), std::string::npos);
}

// There are four rows, so 0 to 3 are valid indices. Both line endings and a leading "+" are
// accepted, and one final line break is ignored. The answer's order is kept: "3" then "+0" gives
// row 3 before row 0. One bad line voids the whole answer, because a partly read list would leave
// a package out unnoticed.
TEST(MissingPackages, AnswerNamesRowsByIndexAndAnythingElseIsRefused) {
  const auto rows = pinned_packages("quarlen");
  struct Case {
    std::string_view answer;
    std::optional<std::vector<std::size_t>> missing;
  };
  const Case cases[] = {
      {"ready", std::vector<std::size_t>{}},
      {"ready\r\n", std::vector<std::size_t>{}},
      {"ready\n3\n+0\n", std::vector<std::size_t>{3, 0}},
      {"ready\r\n1\r\n", std::vector<std::size_t>{1}},
      {"ready\n1\n\n", std::nullopt},  // a trailing blank line
      {"ready\n4", std::nullopt},        // an index equal to the number of rows
      {"ready\n-1", std::nullopt},
      {"ready\n1x", std::nullopt},
      {"Ready\n1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto missing = parse_missing_packages(c.answer, rows);
    ASSERT_EQ(missing.has_value(), c.missing.has_value());
    if (!missing) continue;
    // `PinnedPackage` declares no comparison, so rows are compared as "id@version" text, which
    // also shows the differing package when the test fails.
    std::vector<std::string> got, want;
    for (const auto& row : *missing) got.push_back(row.id + "@" + row.version);
    for (std::size_t i : *c.missing) want.push_back(rows[i].id + "@" + rows[i].version);
    EXPECT_EQ(got, want);
  }
}

// A guest that answers each script in turn and records what it was sent.
struct FakeChannel final : GuestChannel {
  // One entry per script, taken from the front: a value is what the guest printed, an unexpected
  // is the message of a script that failed. An exhausted queue is no error, so tests need to queue
  // only up to the last answer that matters.
  std::deque<std::expected<std::string, std::string>> answers;
  // Each script's text with the standard input it was given, or none if it had no input. The list
  // grows over the life of the channel, so tests that run several cases start each with a new
  // channel.
  std::vector<std::pair<std::string, std::optional<std::string>>> scripts;
  // When set, every send fails with this text. The send is still recorded first, so a test can see
  // what was attempted.
  std::optional<std::string> send_error;
  std::vector<std::string> sent;
  fs::path sent_from;
  std::string sent_to;
  /// Every send in order: the folder on this PC and the paths relative to it.
  std::vector<std::pair<fs::path, std::vector<std::string>>> sends;
  /// What each path sent held when it was packed, as tar reads it: by its path below the folder.
  std::map<std::string, std::string> sent_bytes;
  /// Called with each script before it is answered.
  std::function<void(std::string_view)> on_script;

  // The hook runs before the script is recorded and answered. This lets a test change the checkout
  // at an exact point between two steps of the code under test.
  std::expected<GuestAnswer, std::string> run_script(std::string_view script,
                                                     const std::optional<StandardInput>& given_input) override {
    const std::optional<std::string> input = given_input ? std::optional(given_input->bytes()) : std::nullopt;
    if (on_script) on_script(script);
    scripts.emplace_back(std::string(script), input);
    // A success with a default answer. Scripts whose output the caller does not look at, such as
    // creating or removing a folder, can therefore go without a queued answer.
    if (answers.empty()) return GuestAnswer();
    auto answer = answers.front();
    answers.pop_front();
    if (!answer) return std::unexpected(answer.error());
    return GuestAnswer(std::move(*answer));
  }
  // `sent`, `sent_from` and `sent_to` describe the last send only, while `sends` and `sent_bytes`
  // collect across sends; a lexovin copy makes two.
  std::expected<void, std::string> send_files(const std::vector<std::string>& paths, const fs::path& pc_folder,
                                               std::string_view guest_folder) override {
    sent = paths;
    sent_from = pc_folder;
    sends.emplace_back(pc_folder, paths);
    // Files are read during the call because the sender deletes its local folder afterwards.
    // Opening a path follows links, so if a link were handed over, the bytes of its target would
    // show up in the record.
    for (const auto& path : paths) {
      std::ifstream in(pc_folder / path, std::ios::binary);
      sent_bytes[path] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    sent_to = guest_folder;
    if (send_error) return std::unexpected(*send_error);
    return {};
  }
};

struct VmCopy : CheckoutTree {
  FakeChannel guest;
  // The draw always gives 0xab, which is padded to 16 hex digits: the staging folder becomes
  // "C:\TL0000000000001-00000000000000ab".
  std::expected<std::string, CommandError> prepare(std::string_view app_id = "lexovin") {
    LocalRunner runner(env_builder.build());
    return prepare_vm_checkout(guest, runner, app, app_id, "TL0000000000001",
                               [] { return std::expected<std::uint64_t, CommandError>(0xab); });
  }
};

// A ready folder costs one script and sends nothing. The guest's answer is matched as a whole
// after its line ending is dropped: an empty answer or "ready-ish" counts as occupied, so an
// answer that is not understood never leads to files being written over.
TEST_F(VmCopy, ReadyFolderIsReusedAndOccupiedFolderKept) {
  guest.answers = {"ready\r\n"};
  EXPECT_EQ(prepare().value(), "TL0000000000001/lexovin");
  ASSERT_EQ(guest.scripts.size(), 1u);
  EXPECT_NE(guest.scripts[0].first.find("$root='C:\\TL0000000000001'"), std::string::npos);
  // -ceq compares with case in PowerShell, so a marker that differs from the app id only in case
  // does not make the folder ready.
  EXPECT_NE(guest.scripts[0].first.find("-ceq 'lexovin'"), std::string::npos);
  EXPECT_TRUE(guest.sent_to.empty());

  for (const char* answer : {"occupied", "", "ready-ish"}) {
    SCOPED_TRACE(answer);
    guest.answers = {std::string(answer)};
    EXPECT_EQ(prepare().error().message, "C:\\TL0000000000001 is occupied. Existing files were kept.");
    EXPECT_TRUE(guest.sent_to.empty());
  }
  // The solution is looked up before the checkout is examined: the folder here is still named
  // lexovin, which would otherwise give "unexpected Windows checkout".
  EXPECT_EQ(prepare("shop").error().message, "no Windows solution for this application");
}

// What between `from` and `to` of a guest script sets one of `names` (a "|" list) again: a
// PowerShell variable keeps what a loop or an embedded script last gave it. Empty when none does.
std::string set_again(const std::string& script, std::string_view from, std::string_view to, const std::string& names) {
  // The end marker is searched only after the start marker. If either is absent the result is a
  // non-empty text, so a reworded script fails the calling test instead of passing with nothing
  // examined.
  const auto begin = script.find(from);
  const auto end = script.find(to, begin == std::string::npos ? 0 : begin);
  if (begin == std::string::npos || end == std::string::npos) return "markers missing";
  // Starting one character later drops the "$" of the start marker. With `from` as "$root=" the
  // remaining text begins "root=", so the first, wanted assignment is not reported as a second
  // one.
  const std::string between = script.substr(begin + 1, end - begin - 1);
  std::smatch found;
  // Matches a plain assignment or a foreach variable, ignoring case as PowerShell does for
  // variable names. Only spaces may stand between the name and "=", so "$rootFolder =" does not
  // match "root".
  const std::regex assignment("\\$(" + names + ")\\s*=[^=]|foreach\\s*\\(\\s*\\$(" + names + ")\\b", std::regex::icase);
  return std::regex_search(between, found, assignment) ? found.str() : "";
}

// Index 2 is the third pinned row, Newtonsoft.Json 13.0.1, and the script prints that same number
// when the row's file is not found. An unreadable answer such as "oops" gets a fixed message,
// while the message of a script that failed is passed on as it is.
TEST_F(VmCopy, MissingPackagesAreAskedOfTheCheckoutsPackagesFolder) {
  const auto rows = pinned_packages("lexovin");
  guest.answers = {"ready\n2\n", "oops"};
  const auto missing = find_missing_packages(guest, "lexovin", rows, "TL0000000000001");
  ASSERT_TRUE(missing) << missing.error().message;
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].version, "13.0.1");
  const std::string& script = guest.scripts[0].first;
  EXPECT_NE(script.find("-cne 'lexovin') { throw 'Unknown checkout' }"), std::string::npos);
  EXPECT_NE(script.find("(Join-Path $packages 'Newtonsoft.Json.13.0.1\\lib\\net40\\Newtonsoft.Json.dll') -PathType "
                        "Leaf)) { '2' }"),
            std::string::npos);
  EXPECT_EQ(find_missing_packages(guest, "lexovin", rows, "TL0000000000001").error().message,
            "Cannot check build dependencies in the VM");
  guest.answers = {std::unexpected(std::string("Unknown checkout"))};
  EXPECT_EQ(find_missing_packages(guest, "lexovin", rows, "TL0000000000001").error().message, "Unknown checkout");
}

// Three scripts run in a fixed order: check the target folder, create the staging folder, prepare
// and move. Only the first needs a queued answer. The move comes last because the folder counts as
// ready once it has its marker and solution, so an interrupted copy must never be seen under the
// final name.
TEST_F(VmCopy, NewFolderIsStagedPreparedAndMovedIntoPlace) {
  guest.answers = {"new"};
  EXPECT_EQ(prepare().value(), "TL0000000000001/lexovin");
  ASSERT_EQ(guest.scripts.size(), 3u);
  EXPECT_NE(guest.scripts[1].first.find("New-Item -ItemType Directory -Path 'C:\\TL0000000000001-00000000000000ab'"),
            std::string::npos);
  EXPECT_EQ(guest.sent_to, "C:\\TL0000000000001-00000000000000ab");
  // The app's files from beside the checkout, its companion's from inside it: side by side in the VM.
  ASSERT_EQ(guest.sends.size(), 2u);
  EXPECT_NE(std::find(guest.sends[0].second.begin(), guest.sends[0].second.end(), "lexovin/Back/Lexovin_dev.sln"),
            guest.sends[0].second.end());
  EXPECT_EQ(guest.sends[1].second, std::vector<std::string>{"OVLog/OVLog/Log.cs"});
  EXPECT_EQ(guest.sent_bytes["lexovin/Back/Lexovin_dev.sln"], "Back/Lexovin_dev.sln");
  EXPECT_EQ(guest.sent_bytes["OVLog/OVLog/Log.cs"], "OVLog/Log.cs");
  // The files went from a copy of this run's own, gone once they were sent.
  for (const auto& [folder, paths] : guest.sends) {
    EXPECT_NE(folder, fs::canonical(parent));
    EXPECT_FALSE(fs::exists(folder));
  }

  // The build script travels as standard input of the prepare script and is not pasted into its
  // text, so it needs no PowerShell quoting.
  const auto& [prepare_script, input] = guest.scripts[2];
  EXPECT_EQ(input, write_nuget_restore_script("lexovin")->script);
  // The marker and baseline are written before the one move that makes the folder ready.
  const auto marker = prepare_script.find("'.tavrel-checkout'), 'lexovin'");
  const auto baseline = prepare_script.find("'.tavrel-original'), $snapshot");
  const auto move = prepare_script.find("[IO.Directory]::Move($stage, $root)");
  ASSERT_NE(move, std::string::npos);
  EXPECT_LT(marker, baseline);
  EXPECT_LT(baseline, move);
  EXPECT_NE(prepare_script.find(export_script("lexovin")), std::string::npos);
  // The embedded export must not set the folders the move reads, or the checkout lands elsewhere.
  EXPECT_EQ(set_again(prepare_script, "$root=", "[IO.Directory]::Move", "root|stage"), "");
}

TEST_F(VmCopy, FailedCopyOrPrepareRemovesOnlyTheStagingFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> send_error;
    std::deque<std::expected<std::string, std::string>> answers;
    std::string message;
  };
  // In the first case the second answer belongs to the creation of the staging folder, then the
  // send fails. In the second case the send works and the third script fails. The removal that
  // follows finds the queue empty and succeeds.
  const Case cases[] = {
      {"copy", "tar failed", {"new", ""}, "tar failed"},
      {"prepare", std::nullopt, {"new", "", std::unexpected(std::string("Missing solution"))}, "Missing solution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest = FakeChannel{};
    guest.send_error = c.send_error;
    guest.answers = c.answers;
    EXPECT_EQ(prepare().error().message, c.message);
    EXPECT_EQ(guest.scripts.back().first,
              "Remove-Item -LiteralPath 'C:\\TL0000000000001-00000000000000ab' -Recurse -Force");
  }

  // When creating the staging folder itself fails, a removal could hit a folder that this run did
  // not make, so the run has to stop after the second script.
  guest = FakeChannel{};
  guest.answers = {"new", std::unexpected(std::string("access denied"))};
  EXPECT_EQ(prepare().error().message, "access denied");
  EXPECT_EQ(guest.scripts.size(), 2u);  // nothing to remove when the staging folder was not made
  EXPECT_TRUE(guest.sent_to.empty());
}


// The checkout is a coding agent's to change while the copy is made: a file, or a folder on the
// way to one, swapped for a link after the files were listed takes nothing it names into the VM.
TEST_F(VmCopy, ALinkPutInTheCheckoutAfterTheListingSendsNothingItNames) {
  // The outside folder has its own Api/Api.csproj, so the path still resolves to a readable file
  // after the folder "Api" is swapped for a link. The copy then has to notice the link itself; it
  // cannot rely on the file being absent.
  const fs::path outside = env_builder.temp().file("outside");
  fs::create_directories(outside / "Api");
  std::ofstream(outside / "Api" / "Api.csproj") << "the person's key";
  std::ofstream(outside / "key") << "the person's key";
  // Holds the original file or folder while the link takes its place, so that it can be put back
  // for the next case.
  const fs::path moved = env_builder.temp().file("moved");
  const struct {
    const char* name;
    fs::path at;      // what is swapped
    fs::path target;  // for a link to this
  } cases[] = {
      {"a file", app / "Back" / "Api" / "Api.csproj", outside / "key"},
      {"a folder on the way", app / "Back" / "Api", outside / "Api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    guest = FakeChannel{};
    guest.answers = {"new"};
    // The request to create the staging folder comes after the files are listed and before they
    // are sent, so the swap lands between the two. A swap before the listing would give the
    // listing's own message, "unsafe or missing Windows build input in lexovin".
    guest.on_script = [&](std::string_view script) {
      if (script.find("New-Item -ItemType Directory") == std::string_view::npos) return;
      fs::rename(c.at, moved);
      // The original has just been moved, so its kind is read from `moved`, and the link is
      // created as the same kind, folder or file.
      if (fs::is_directory(moved)) fs::create_directory_symlink(c.target, c.at);
      else fs::create_symlink(c.target, c.at);
    };
    const auto prepared = prepare();
    // Runs before the check that the copy failed, so a leaked file is reported by its path even if
    // the copy wrongly succeeds.
    for (const auto& [path, bytes] : guest.sent_bytes) EXPECT_NE(bytes, "the person's key") << path << " was sent";
    ASSERT_FALSE(prepared);
    // Both cases name the same file, because Api.csproj is the listed input that cannot be reached
    // without a link, whether the link is the file or the folder above it.
    EXPECT_NE(prepared.error().message.find("lexovin/Back/Api/Api.csproj was not sent: a link"), std::string::npos)
        << prepared.error().message;
    EXPECT_EQ(guest.scripts.back().first,
              "Remove-Item -LiteralPath 'C:\\TL0000000000001-00000000000000ab' -Recurse -Force");
    // Removing a link leaves its target alone, so the outside folder is intact for the next case.
    fs::remove(c.at);
    fs::rename(moved, c.at);
  }
}

// A feed that answers each URL with a status and a body, handed over in 1 MiB pieces.
struct FakeFeed final : HttpClient {
  // Keyed by the complete URL. A URL without an entry fails like a refused connection, which is a
  // different path through the code than an answer with an error status.
  std::map<std::string, std::pair<std::uint16_t, std::string>> answers;
  std::vector<std::string> asked;
  // Always fails, so a package download that did not go through `stream` would be noticed.
  std::expected<HttpResponse, TransportError> send(const HttpRequest&) override {
    return std::unexpected(TransportError{"not used", {}});
  }
  // A sink that returns false ends the transfer: after the head no body is delivered, and after a
  // piece no further one. The response head is returned even then, so the caller has to remember
  // by itself why it stopped.
  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request, const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    asked.push_back(request.url);
    const auto found = answers.find(request.url);
    if (found == answers.end()) return std::unexpected(TransportError{"connection refused", {}});
    HttpResponseHead head;
    head.status = found->second.first;
    if (!on_head(head)) return head;
    const std::string& body = found->second.second;
    // A piece is 1,048,576 bytes. A body of exactly 40 MiB arrives in 40 pieces, and one byte more
    // makes a 41st piece of a single byte, so the size limit is crossed only at the very end.
    for (std::size_t at = 0; at < body.size(); at += 1 << 20)
      if (!on_chunk(std::string_view(body).substr(at, 1 << 20))) break;
    return head;
  }
};

struct NugetStaging : ::testing::Test {
  testing::EnvBuilder env_builder;
  // Starts out empty and must be declared after `env_builder`, whose temporary folder it lies in.
  fs::path vm_folder = env_builder.temp().file("vms/dev1");
  FakeChannel guest;
  FakeFeed feed;
  // The digests are empty at first, which means unknown. `serve` fills them in, so a row that a
  // test does not serve cannot be staged.
  std::vector<PinnedPackage> rows = {{"EntityFramework", "6.4.4", "build\\EntityFramework.targets", ""},
                                     {"Newtonsoft.Json", "13.0.1", "lib\\net40\\Newtonsoft.Json.dll", ""}};

  NugetStaging() { fs::create_directories(vm_folder); }

  // Pins the row to the digest of the very body it serves. The digest has to be taken before the
  // body is moved into the feed's table.
  void serve(PinnedPackage& row, const std::string& file, std::string body, std::uint16_t status = 200) {
    row.sha256 = sha256_hex(body);
    feed.answers["https://feed.test/v3-flatcontainer/" + file] = {status, std::move(body)};
  }
  std::expected<std::string, CommandError> stage() {
    return stage_nuget_packages(guest, feed, vm_folder, "TQ0000000000001", rows, "https://feed.test/v3-flatcontainer",
                                [] { return std::expected<std::uint64_t, CommandError>(0x1f); });
  }
  bool staging_left() const { return !fs::is_empty(vm_folder); }
};

// The first package is exactly at the size limit and still accepted. The URL is all lower case,
// but the file keeps the id's own spelling in the VM feed.
TEST_F(NugetStaging, VerifiedPackagesReachTheVmFeedFolder) {
  serve(rows[0], "entityframework/6.4.4/entityframework.6.4.4.nupkg", std::string(kMaxNugetPackageBytes, 'e'));
  serve(rows[1], "newtonsoft.json/13.0.1/newtonsoft.json.13.0.1.nupkg", "json");
  EXPECT_EQ(stage().value(), "C:\\TQ0000000000001\\.nuget-000000000000001f");
  EXPECT_EQ(guest.scripts[0].first,
            "$ErrorActionPreference='Stop'; New-Item -ItemType Directory -Path 'C:\\TQ0000000000001\\.nuget-000000000000001f' "
            "| Out-Null");
  EXPECT_EQ(guest.sent, (std::vector<std::string>{"EntityFramework.6.4.4.nupkg", "Newtonsoft.Json.13.0.1.nupkg"}));
  EXPECT_EQ(guest.sent_to, "C:\\TQ0000000000001\\.nuget-000000000000001f");
  EXPECT_FALSE(staging_left());

  // A new channel but the same feed, so the packages verify again and only the send fails. The VM
  // feed folder already exists by then and is removed, and the temporary folder on this PC goes
  // too.
  guest = FakeChannel{};
  guest.send_error = "tar failed";
  EXPECT_EQ(stage().error().message, "tar failed");
  EXPECT_EQ(guest.scripts.back().first,
            "Remove-Item -LiteralPath 'C:\\TQ0000000000001\\.nuget-000000000000001f' -Recurse -Force");
  EXPECT_FALSE(staging_left());
}

// Each case spoils the first row only; the second row never has a digest here. Every refusal must
// come before the first script, so the guest records neither a script nor a send.
TEST_F(NugetStaging, NothingReachesTheVmUnlessEveryPackageIsVerified) {
  struct Case {
    const char* name;
    std::function<void(NugetStaging&)> setup;
    std::string message;
  };
  const std::string ef = "entityframework/6.4.4/entityframework.6.4.4.nupkg";
  const Case cases[] = {
      {"one byte over 40 MiB",
       [&](NugetStaging& t) { t.serve(t.rows[0], ef, std::string(kMaxNugetPackageBytes + 1, 'e')); },
       "Oversized NuGet package"},
      {"another body",
       [&](NugetStaging& t) {
         // "good" and "evil" have the same length, so only the digest can tell them apart.
         t.serve(t.rows[0], ef, "good");
         t.feed.answers["https://feed.test/v3-flatcontainer/" + ef].second = "evil";
       },
       "NuGet checksum mismatch for EntityFramework.6.4.4.nupkg"},
      {"unknown digest", [&](NugetStaging&) {}, "NuGet checksum mismatch for EntityFramework.6.4.4.nupkg"},
      {"not found",
       [&](NugetStaging& t) { t.serve(t.rows[0], ef, "gone", 404); },
       "Cannot download EntityFramework.6.4.4.nupkg from NuGet on this PC"},
      {"no connection",
       [&](NugetStaging& t) { t.rows[0].sha256 = std::string(64, '0'); },
       "Cannot download EntityFramework.6.4.4.nupkg from NuGet on this PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and `serve` writes into its rows, so a digest left from the case
    // before would hide the "unknown digest" case.
    rows[0].sha256.clear();
    feed = FakeFeed{};
    guest = FakeChannel{};
    c.setup(*this);
    EXPECT_EQ(stage().error().message, c.message);
    EXPECT_TRUE(guest.scripts.empty());
    EXPECT_TRUE(guest.sent_to.empty());
    EXPECT_FALSE(staging_left());
  }
  EXPECT_TRUE(feed.asked.size() <= 1u);  // the first refused row stops the staging
}

// The staging against an HTTPS feed on loopback through the program's own client: the feed's
// authority is trusted only because SSL_CERT_FILE of the run's environment names it as the
// system's roots; with other roots the feed is refused and nothing reaches the VM.
TEST(NugetStagingOverHttps, SizesDigestsAndTrustDecideBeforeTheVm) {
  struct Case {
    const char* name;
    std::size_t size;
    bool pinned_digest;  // false: the row pins the digest of another body
    bool trusted;
    std::string error;   // empty: staged
  };
  const Case cases[] = {
      {"exactly 40 MiB", kMaxNugetPackageBytes, true, true, ""},
      {"one byte more", kMaxNugetPackageBytes + 1, true, true, "Oversized NuGet package"},
      {"another body than the pinned one", 4096, false, true, "NuGet checksum mismatch for EntityFramework.6.4.4.nupkg"},
      {"the feed's authority is not among the roots", 4096, true, false,
       "Cannot download EntityFramework.6.4.4.nupkg from NuGet on this PC"},
  };
  const std::string path = "/v3-flatcontainer/entityframework/6.4.4/entityframework.6.4.4.nupkg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's certificate comes from `ca`. In the untrusted case the client's root file names
    // `other` instead, so the body and the pinned digest are right and only the certificate check
    // can refuse the feed.
    testing::TestCa ca;
    testing::TestCa other;
    testing::LoopbackServer feed(ca);
    const std::string body(c.size, 'p');
    feed.on("GET", path, testing::Reply{200, body, "application/octet-stream"});
    testing::EnvBuilder env_builder;
    env_builder.set("SSL_CERT_FILE", (c.trusted ? ca : other).ca_path().string());
    const fs::path vm_folder = env_builder.temp().mkdir("vms/dev1");
    auto http = curl_client_factory().make(nuget_client_settings(env_builder.build()));
    ASSERT_TRUE(http);
    // For the mismatch case the row pins the digest of the text "other" while the server sends
    // 4096 times "p".
    std::vector<PinnedPackage> rows = {{"EntityFramework", "6.4.4", "build\\EntityFramework.targets",
                                        sha256_hex(c.pinned_digest ? body : std::string("other"))}};
    FakeChannel guest;
    const auto staged =
        stage_nuget_packages(guest, **http, vm_folder, "TQ0000000000001", rows,
                             "https://127.0.0.1:" + std::to_string(feed.port()) + "/v3-flatcontainer",
                             [] { return std::expected<std::uint64_t, CommandError>(0x2a); });
    if (c.error.empty()) {
      ASSERT_TRUE(staged) << staged.error().message;
      EXPECT_EQ(*staged, "C:\\TQ0000000000001\\.nuget-000000000000002a");
      EXPECT_EQ(guest.sent, std::vector<std::string>{"EntityFramework.6.4.4.nupkg"});
    } else {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().message, c.error);
      EXPECT_TRUE(guest.scripts.empty()) << "nothing reaches the VM";
      EXPECT_TRUE(guest.sent_to.empty());
    }
    EXPECT_TRUE(fs::is_empty(vm_folder)) << "the local staging folder is gone";
    const auto asked = feed.requests();
    // Requests are checked only where the TLS handshake can succeed. One request then means that
    // neither an oversized nor a mismatching package is asked for again.
    if (c.trusted) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].path, path);
    }
  }
}

// One line of a snapshot as the guest script writes it. The path starts with the repository root,
// as in "quarlen/Web/A.cs". Base64 has no ":", "|" or "!", so those characters can serve as
// separators around it.
std::string snapshot_line(const std::string& path, const std::string& bytes) {
  return base64_encode(path) + ":" + base64_encode(bytes) + "\n";
}

struct Export : ::testing::Test {
  testing::EnvBuilder env_builder;
  FakeChannel guest;
  // Hands out the fixture's own channel. The export gets a plain pointer and must not outlive the
  // fixture.
  GuestConnector connect = [this]() -> std::expected<GuestChannel*, CommandError> { return &guest; };
  fs::path home = env_builder.temp().file("home");

  Export() {
    env_builder.inherit("PATH");
    testing::set_git_identity(env_builder);
    env_builder.set("HOME", home.string());
    fs::create_directories(home);
  }
  // Queues one answer and draws 0x2a, so each run in a test aims at the same folder
  // "Tavrel-quarlen-000000000000002a". Recorded scripts add up over several runs.
  std::expected<ExportedChanges, CommandError> run(std::string answer, bool windows = false) {
    guest.answers = {std::move(answer)};
    LocalRunner runner(env_builder.build());
    return export_vm_changes(env_builder.build(), runner, connect, "quarlen", "TQ0000000000001", windows,
                             [] { return std::expected<std::uint64_t, CommandError>(0x2a); });
  }
};

// The answer is the baseline snapshot, "|", the current snapshot and a closing "!"; a line ending
// after it is ignored. The count of 3 covers the current side only, not the two baseline files.
// OVLog is the same on both sides, so it gets its folders but no patch, while the changed A.cs and
// the added New.cs make one for quarlen.
TEST_F(Export, WritesAfterAndBeforeAndAPatchGitCanApply) {
  const std::string before = snapshot_line("quarlen/Web/A.cs", "class A {\n\n  int x;\n\n}\n") +
                             snapshot_line("OVLog/OVLog/Log.cs", "log\n");
  const std::string after = snapshot_line("quarlen/Web/A.cs", "class A {\n\n  int y;\n\n}\n") +
                            snapshot_line("quarlen/Web/New.cs", "new\n") + snapshot_line("OVLog/OVLog/Log.cs", "log\n");
  const auto exported = run(before + "|" + after + "!\r\n");
  ASSERT_TRUE(exported) << exported.error().message;
  const fs::path directory = home / "Tavrel-quarlen-000000000000002a";
  EXPECT_EQ(exported->data["directory"], directory.string());
  EXPECT_EQ(exported->data["files"], 3);
  EXPECT_EQ(exported->data["baseline"], true);
  EXPECT_EQ(exported->data["patches"], nlohmann::json::array({"quarlen"}));
  EXPECT_EQ(exported->message, "Saved 3 source files in " + directory.string() +
                                   ". Review each changes.patch before applying it.\n");
  EXPECT_FALSE(fs::exists(directory / "OVLog" / "changes.patch"));
  EXPECT_TRUE(fs::is_regular_file(directory / "quarlen" / "after" / "Web" / "New.cs"));
  // The patch applies to the reviewed sources as they were.
  testing::git_in(directory / "quarlen" / "before", env_builder.build(), {"apply", "--check", "-p1", "../changes.patch"});
  EXPECT_NE(guest.scripts[0].first.find("$dir='C:\\TQ0000000000001'"), std::string::npos);
  // The baseline is read from `$dir` after the embedded export has run, so nothing in between may
  // give `$dir` another value.
  EXPECT_EQ(set_again(guest.scripts[0].first, "$dir=", "'.tavrel-original'", "dir"), "");

  // A second export never reuses the folder.
  EXPECT_TRUE(run(before + "|" + after + "!").error().message.starts_with("cannot save VM sources: "));
}

// Git that cannot start: the message carries the system's reason.
TEST_F(Export, AGitThatCannotStartSaysWhy) {
  // Points PATH at a folder that does not exist. The two snapshots differ, so the export does need
  // git for the diff and cannot finish without it.
  env_builder.set("PATH", env_builder.temp().file("no-programs").string());
  const auto exported = run(snapshot_line("quarlen/Web/A.cs", "a\n") + "|" + snapshot_line("quarlen/Web/A.cs", "b\n") + "!");
  ASSERT_FALSE(exported);
  EXPECT_TRUE(exported.error().message.starts_with("cannot save VM sources: ")) << exported.error().message;
  EXPECT_EQ(exported.error().message.find("git cannot start"), std::string::npos) << exported.error().message;
  EXPECT_EQ(exported.error().message.find(kNoStartReason), std::string::npos) << exported.error().message;
}

// The word "legacy" in the baseline's place stands for a copy that has none, so no patch can be
// made. The empty USERPROFILE also shows the fallback: on Windows an empty value counts as unset
// and HOME is used.
TEST_F(Export, WithoutBaselineOnlyTheAfterFoldersAreWritten) {
  env_builder.set("USERPROFILE", "");
  const auto exported = run("legacy|" + snapshot_line("quarlen/Web/A.cs", "a") + "!", true);
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->data["baseline"], false);
  EXPECT_EQ(exported->data["patches"], nlohmann::json::array());
  EXPECT_TRUE(exported->message.ends_with("No baseline available. Compare the after folders manually.\n"));
  EXPECT_TRUE(fs::exists(home / "Tavrel-quarlen-000000000000002a" / "quarlen" / "after" / "Web" / "A.cs"));
}

// A refused answer must not be taken for a small export, so a single bad line or a lost end
// refuses all of it.
TEST_F(Export, RefusesAnAnswerThatIsCutOrNamesWhatIsNoSource) {
  const std::string good = snapshot_line("quarlen/Web/A.cs", "a");
  struct Case {
    const char* name;
    std::string answer;
  };
  // Each answer breaks one rule. The upper-case .DLL shows that libraries are refused in any case,
  // even under packages/…/lib, where the build input filter would take them. In the base64 row
  // only the path half is plain text; "YQ==" is a valid "a".
  const Case cases[] = {
      {"cut short", "legacy|" + good},
      {"no separator", good + "!"},
      {"unknown root", "legacy|" + snapshot_line("other/Web/A.cs", "a") + "!"},
      {"a library", "legacy|" + snapshot_line("quarlen/packages/X/lib/A.DLL", "a") + "!"},
      {"a path out of the folder", "legacy|" + snapshot_line("quarlen/../A.cs", "a") + "!"},
      {"no base64", "legacy|quarlen/Web/A.cs:YQ==\n!"},
      {"nothing exported", "legacy|!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder name is the same for each case, and a folder left by an earlier one would fail
    // the export with "cannot save VM sources" instead.
    fs::remove_all(home / "Tavrel-quarlen-000000000000002a");
    EXPECT_EQ(run(c.answer).error().message, "invalid or incomplete VM source export");
  }
  // The guest's own text, here "Unknown checkout", is replaced by one fixed message that tells the
  // person what to check.
  guest.answers = {std::unexpected(std::string("Unknown checkout"))};
  LocalRunner runner(env_builder.build());
  EXPECT_EQ(export_vm_changes(env_builder.build(), runner, connect, "quarlen", "TQ0000000000001", false)
                .error()
                .message,
            "Could not read the VM project. Check the SSH connection and prepare the project first.");
  EXPECT_EQ(export_vm_changes(env_builder.build(), runner, connect, "shop", "x", false).error().message,
            "unsupported Windows project");

  // The session opens only for a project that can be exported, and its failure is the export's.
  int opened = 0;
  const GuestConnector refused = [&]() -> std::expected<GuestChannel*, CommandError> {
    ++opened;
    return std::unexpected(new_command_error(exit_code::kIncomplete, "this PC has no device SSH key (k)"));
  };
  EXPECT_EQ(export_vm_changes(env_builder.build(), runner, refused, "shop", "x", false).error().message,
            "unsupported Windows project");
  EXPECT_EQ(opened, 0);
  // Unlike a failed script, a failed connection keeps both its message and its exit code.
  const auto keyless = export_vm_changes(env_builder.build(), runner, refused, "quarlen", "TQ0000000000001", false);
  EXPECT_EQ(keyless.error().message, "this PC has no device SSH key (k)");
  EXPECT_EQ(keyless.error().code, exit_code::kIncomplete);
}


// Whether an answer is valid depends on the action: "build_failed" belongs to a preview and
// "restored" to a restore, and each is unexpected for the other. "inactive" is a success, since
// there is nothing to put back. Known refusals carry the guest's answer as data, while an
// unexpected answer or a failed script carries none.
TEST(IisPreview, GuestAnswersMapToOutcomes) {
  struct Case {
    std::string_view action;
    std::expected<std::string, std::string> answer;
    std::string message;  // the success text, or the error's
    bool ok;
    bool data;
  };
  const Case cases[] = {
      {"preview", "preview\r\n", "Replaced the local IIS web DLL. Use --iis restore to put the installed version back.", true, true},
      {"restore", "restored", "Restored the original IIS web DLL.", true, true},
      {"restore", "inactive", "No local IIS preview to restore.", true, true},
      {"preview", "build_failed", "Build failed. Check C:\\TV0000000000001\\build.log in the VM.", false, true},
      {"restore", "changed", "The installed DLL or its backup changed. Kept both.", false, true},
      {"preview", "changed", "The installed DLL or its backup changed. Kept both.", false, true},
      {"restore", "build_failed", "Unexpected response from the VM", false, false},
      {"preview", "restored", "Unexpected response from the VM", false, false},
      {"preview", std::unexpected(std::string("Concurrent update")),
       "Could not verify local IIS. Check the VM, installed application and project.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeChannel guest;
    guest.answers = {c.answer};
    const auto outcome = preview_iis_dll(guest, "valdrix", c.action, "", "TV0000000000001");
    ASSERT_EQ(outcome.has_value(), c.ok);
    EXPECT_EQ(c.ok ? outcome->message : outcome.error().message, c.message);
    if (!c.ok) {
      EXPECT_EQ(outcome.error().code, 1);
      EXPECT_EQ(outcome.error().data.has_value(), c.data);
    }
    const auto& [script, input] = guest.scripts.at(0);
    EXPECT_TRUE(script.starts_with("# Runs only on the paired Windows VM. Never publish project configuration.\n"));
    EXPECT_EQ(input.has_value(), c.action == "preview");  // the build script rides on standard input
    for (const char* placeholder : {"@APP@", "@BASE@", "@ACTION@", "@SITE@", "@WEB@", "@DLL@", "@SOURCE@"})
      EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    EXPECT_NE(script.find("$action = '" + std::string(c.action) + "'"), std::string::npos);
    EXPECT_NE(script.find("'Ovantis Labs\\Valdrix\\Valdrix\\bin\\Valdrix.dll'"), std::string::npos);
  }
  // An unknown app or action is refused before the guest is contacted, so no script may be
  // recorded.
  FakeChannel guest;
  EXPECT_EQ(preview_iis_dll(guest, "shop", "preview", "", "x").error().code, 2);
  EXPECT_EQ(preview_iis_dll(guest, "valdrix", "swap", "", "x").error().message, "expected preview or restore");
  EXPECT_TRUE(guest.scripts.empty());
}

TEST(IisPreview, PackagesAreStagedOnlyForALexovinOrQuarlenPreviewThatLacksThem) {
  std::vector<std::vector<PinnedPackage>> staged;
  const auto stage = [&staged](const std::vector<PinnedPackage>& missing) -> std::expected<std::string, CommandError> {
    staged.push_back(missing);
    return std::string("C:\\TL0000000000001\\.nuget-0000000000000001");
  };
  // Cuts out what stands between "& $script " (10 characters) and " -Preview" in the preview
  // script. That script is the second one if a package check ran before it, otherwise the first.
  // Without a source the two markers touch and the result is empty.
  const auto source_of = [](const FakeChannel& guest) {
    const std::string& script = guest.scripts.at(guest.scripts.size() > 1 ? 1 : 0).first;
    const auto at = script.find("& $script ");
    return script.substr(at + 10, script.find(" -Preview", at) - at - 10);
  };

  FakeChannel valdrix;
  valdrix.answers = {"preview"};
  ASSERT_TRUE(run_iis_action(valdrix, "valdrix", "preview", "TV0000000000001", stage));
  EXPECT_EQ(valdrix.scripts.size(), 1u);  // no package check
  EXPECT_EQ(source_of(valdrix), "");

  // "ready" without an index means no package is lacking, so the stage function is not called and
  // the build uses the script's own `$base` as its source.
  FakeChannel present;
  present.answers = {"ready", "preview"};
  ASSERT_TRUE(run_iis_action(present, "lexovin", "preview", "TL0000000000001", stage));
  EXPECT_EQ(source_of(present), "-Source $base");
  EXPECT_TRUE(staged.empty());

  // Index 0 names the first pinned row, which is handed to the stage function. The build then
  // fails, and the feed folder must be removed all the same; the third answer is for that removal.
  FakeChannel lacking;
  lacking.answers = {"ready\n0", "build_failed", ""};
  EXPECT_EQ(run_iis_action(lacking, "lexovin", "preview", "TL0000000000001", stage).error().message,
            "Build failed. Check C:\\TL0000000000001\\build.log in the VM.");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].at(0).id, "Microsoft.NETFramework.ReferenceAssemblies.net35");
  EXPECT_EQ(source_of(lacking), "-Source 'C:\\TL0000000000001\\.nuget-0000000000000001'");
  EXPECT_EQ(lacking.scripts.back().first,
            "Remove-Item -LiteralPath 'C:\\TL0000000000001\\.nuget-0000000000000001' -Recurse -Force");

  // A restore builds nothing, so it skips the package check and runs a single script, although
  // quarlen has pinned packages.
  FakeChannel restore;
  restore.answers = {"inactive"};
  ASSERT_TRUE(run_iis_action(restore, "quarlen", "restore", "TQ0000000000001", stage));
  EXPECT_EQ(restore.scripts.size(), 1u);
}

}  // namespace
}  // namespace tavrel::dev_site
