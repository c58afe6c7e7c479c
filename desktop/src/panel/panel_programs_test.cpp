// The programs the panel starts for the person, found on a test PATH of stubs that record how
// they were started: the terminal of a working session and the database tools.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/ops/db_tools.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "testing/await_file.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;
using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// A stub that writes its arguments, each ended by 0x1f, to NAME.log beside it.
void add_stub(const testing::TempDir& bin, const std::string& name) {
  // The log is appended to, so a second start would show as well, and the closing echo ends the
  // line that started_words waits for. Mode 0755 lets the stub be run as a program.
  bin.write(name,
            "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; echo; } >> \"$(dirname \"$0\")/" + name + ".log\"\n",
            0755);
}

// Waits for the stub's line, because the program is started apart from the call, and splits it at
// each 0x1f. No line gives an empty list, which then fails the caller's comparison.
std::vector<std::string> started_words(const testing::TempDir& bin, const std::string& name) {
  const auto log = testing::await_file_line(bin.file(name + ".log"));
  if (!log) return {};
  std::vector<std::string> words;
  std::string word;
  for (char c : *log) {
    // Exchanging the word for an empty one starts the next, and an argument that was empty still
    // counts as a word.
    if (c == '\x1f') {
      words.push_back(std::exchange(word, {}));
    } else if (c != '\n') {
      word += c;
    }
  }
  return words;
}

// PATH is replaced, not extended, so programs installed on the machine running the tests cannot be
// found. TERMINAL is set only when given, which keeps an empty value apart from an absent one.
void use_path(PanelFixture& f, const testing::TempDir& bin, const std::optional<std::string>& terminal) {
  Env::Vars vars = f.panel->env.vars();
  vars["PATH"] = bin.path().string();
  if (terminal) vars["TERMINAL"] = *terminal;
  f.panel->env = Env(vars, f.home.path().string());
}

// An offer counts a program only by its name as it stands: on Windows neither an extension of
// PATHEXT nor a folder of that name makes "code" present.
TEST(PanelPrograms, AProgramIsPresentOnlyUnderItsOwnName) {
  testing::TempDir dir("present");
  dir.write("cmd/code.cmd", "", 0755);
  dir.write("bare/code", "", 0755);
  dir.mkdir("folder/code");
  struct Case {
    std::string path;
    bool windows;
    bool present;
  };
  const std::string cmd = dir.file("cmd").string(), bare = dir.file("bare").string(), folder = dir.file("folder").string();
  // The separator follows the windows flag, ";" when it is true and ":" when it is false. In both
  // joined cases the folder named "code" comes first and must be passed over for the real file
  // after it.
  for (const Case& c : std::vector<Case>{{cmd, true, false},
                                          {folder, true, false},
                                          {folder + ";" + bare, true, true},
                                          {folder + ":" + bare, false, true},
                                          {"", true, false}}) {
    SCOPED_TRACE(c.path);
    // PATHEXT lists .CMD in every case, so the refusal of code.cmd shows that the extensions are
    // not tried.
    const Env env(Env::Vars{{"PATH", c.path}, {"PATHEXT", ".COM;.EXE;.BAT;.CMD"}}, dir.path().string());
    EXPECT_EQ(program_on_path(env, "code", c.windows), c.present);
  }
  // A full path is looked at directly, without any PATH, and still has to be a file, not a folder.
  EXPECT_TRUE(program_on_path(Env(Env::Vars{}, "/"), dir.file("bare/code").string(), true));
  EXPECT_FALSE(program_on_path(Env(Env::Vars{}, "/"), dir.file("folder/code").string(), true));
}

TEST(PanelPrograms, ASessionOpensInTheChosenTerminal) {
  struct Case {
    std::string label;
    std::vector<std::string> stubs;
    std::optional<std::string> terminal;
    // The stub that must have started, none when nothing may start.
    std::optional<std::string> started;
    std::string error;
  };
  // TERMINAL wins only when it names something that is found. Empty, absent or not found, it falls
  // back to x-terminal-emulator, and without that the call fails.
  const std::vector<Case> cases = {
      {"TERMINAL set and found", {"my-term", "x-terminal-emulator"}, "my-term", "my-term", ""},
      {"TERMINAL empty", {"my-term", "x-terminal-emulator"}, "", "x-terminal-emulator", ""},
      {"TERMINAL absent", {"x-terminal-emulator"}, std::nullopt, "x-terminal-emulator", ""},
      {"TERMINAL naming nothing found", {"x-terminal-emulator"}, "gone-term", "x-terminal-emulator", ""},
      {"neither", {}, std::nullopt, std::nullopt, "no terminal program found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PanelFixture f;
    // A new folder for each case keeps the log of one case from being read as a start in the next.
    testing::TempDir bin("stub-bin");
    for (const auto& stub : c.stubs) add_stub(bin, stub);
    use_path(f, bin, c.terminal);
    // The panel first runs these words itself as a check. The terminal is then given the same
    // words with --launch added, so the two lists have to change together.
    f.fake.answer("work session --vm web2 --user ana.dev --agent claude", result_line(json::object()));
    const auto answer = f.call("site_dev_terminal", {{"vm", "web2"}, {"user", "ana.dev"}, {"kind", "claude"}});
    if (!c.started) {
      EXPECT_EQ(answer.error(), c.error);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"opened", true}}));
    // One word each, the program's own path first, --launch last and never --json.
    EXPECT_EQ(started_words(bin, *c.started),
              (std::vector<std::string>{"-e", testing::FakeTavrel::program(), "work", "session", "--vm", "web2", "--user",
                                        "ana.dev", "--agent", "claude", "--launch"}));
    // This comes after started_words has waited for the chosen stub, so a second terminal started
    // in its place would have had time to show.
    for (const auto& other : c.stubs) {
      if (other != *c.started) {
        EXPECT_FALSE(bin.exists(other + ".log")) << other;
      }
    }
  }
}

TEST(PanelPrograms, ARefusedCheckOpensNoTerminal) {
  PanelFixture f;
  testing::TempDir bin("stub-bin");
  add_stub(bin, "x-terminal-emulator");
  use_path(f, bin, std::nullopt);
  // The refusal carries worktree_busy in its data, and the call turns that into an ordinary answer
  // with busy true, not an error.
  f.fake.answer("work session --dir /tmp --agent claude", refusal_line(5, "in use", {{"code", "worktree_busy"}}));
  EXPECT_EQ(f.call("site_dev_terminal", {{"dir", "/tmp"}, {"kind", "claude"}}).value(), json({{"opened", false}, {"busy", true}}));
  // A terminal starts apart from the call, so a wrongly started stub needs a moment to write its
  // log. Without the pause the check below could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(bin.exists("x-terminal-emulator.log"));
}

TEST(PanelPrograms, DatabaseToolsComeInTheirFixedOrder) {
  struct Case {
    std::string label;
    std::vector<std::string> stubs;
    json tools;
  };
  // The stubs are named in another order than the expected tools, so the result cannot simply
  // follow them. The program "code" is reported under the id "vscode".
  const std::vector<Case> cases = {
      {"none", {}, json::array()},
      {"found in order, whatever the PATH holds first", {"code", "dbeaver", "azuredatastudio"}, {"azuredatastudio", "dbeaver", "vscode"}},
      {"one", {"dbeaver"}, {"dbeaver"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PanelFixture f;
    testing::TempDir bin("stub-bin");
    for (const auto& stub : c.stubs) add_stub(bin, stub);
    use_path(f, bin, std::nullopt);
    f.fake.answer("vm db connect web2 Sales --login-only", result_line({{"user", "ana_dev"}}));
    EXPECT_EQ(f.call("site_db_login", {{"vm", "web2"}, {"database", "Sales"}}).value()["tools"], c.tools);
    // Looking is all: no tool is started by the login.
    for (const auto& stub : c.stubs) EXPECT_FALSE(bin.exists(stub + ".log")) << stub;
  }
}

// The candidates are only listed, not looked up on disk, and the system is an argument, so the
// Windows paths can be checked on any machine.
TEST(PanelPrograms, WindowsLooksForEachToolInItsFolders) {
  testing::TempDir home("db-tools");
  Env env({{"ProgramFiles", "C:\\Program Files"}, {"LOCALAPPDATA", "C:\\Users\\ana\\AppData\\Local"}, {"PATH", ""}},
          home.path().string());
  // The order is the order of trying: a tool's known folders first, then its bare name for PATH.
  // Azure Data Studio begins with the person's own folder and DBeaver with Program Files, while
  // Management Studio has no bare name at all.
  std::vector<std::string> tried;
  for (const auto& tool : db_tool_candidates(env, true)) tried.push_back(tool.id + " " + tool.path);
  // Without ProgramFiles(x86), the older versions of Management Studio are not looked for.
  EXPECT_EQ(tried, (std::vector<std::string>{
                       "ssms C:\\Program Files\\Microsoft SQL Server Management Studio 21\\Release\\Common7\\IDE\\SSMS.exe",
                       "azuredatastudio C:\\Users\\ana\\AppData\\Local\\Programs\\Azure Data Studio\\azuredatastudio.exe",
                       "azuredatastudio C:\\Program Files\\Azure Data Studio\\azuredatastudio.exe",
                       "azuredatastudio azuredatastudio",
                       "dbeaver C:\\Program Files\\DBeaver\\dbeaver.exe",
                       "dbeaver C:\\Users\\ana\\AppData\\Local\\DBeaver\\dbeaver.exe",
                       "dbeaver dbeaver",
                       "vscode code"}));
  // Elsewhere only what PATH finds, by its bare name.
  Env linux_env({{"ProgramFiles", "C:\\Program Files"}}, home.path().string());
  // ProgramFiles is set here too, to show that it has no effect when the windows flag is false.
  std::vector<std::string> bare;
  for (const auto& tool : db_tool_candidates(linux_env, false)) bare.push_back(tool.id + " " + tool.path);
  EXPECT_EQ(bare, (std::vector<std::string>{"azuredatastudio azuredatastudio", "dbeaver dbeaver", "vscode code"}));
}

TEST(PanelPrograms, EachToolIsStartedOnTheDatabaseWithItsOwnWords) {
  struct Case {
    std::string id;
    std::string database;
    std::string user;
    // Absent in two kinds of case: with an error text the values are refused, and with an empty
    // one the call succeeds but there are no words to give, as for vscode.
    std::optional<std::vector<std::string>> words;
    std::string error;
  };
  // DBeaver takes the whole connection as one argument with fields parted by "|", so a "|" in a
  // name would add a field: "Sales|host=evil" would bring a second host. The other tools get each
  // value as an argument of its own, which is why "Sales DB" may hold a space.
  const std::vector<Case> cases = {
      {"ssms", "Sales DB", "ana_dev", std::vector<std::string>{"-S", "172.31.250.10,1433", "-d", "Sales DB", "-U", "ana_dev"}, ""},
      {"azuredatastudio", "Sales", "ana_dev",
       std::vector<std::string>{"--server", "172.31.250.10,1433", "--database", "Sales", "--user", "ana_dev",
                                "--authenticationType", "SqlLogin"},
       ""},
      {"dbeaver", "Sales", "ana_dev",
       std::vector<std::string>{"-con", "driver=mssql_jdbc_ms_new|host=172.31.250.10|port=1433|database=Sales|user=ana_dev|"
                                        "name=Sales (my site)|save=false|connect=true|prop.encrypt=true|"
                                        "prop.trustServerCertificate=true"},
       ""},
      {"dbeaver", "Sales|host=evil", "ana_dev", std::nullopt, R"("Sales|host=evil" cannot be handed to DBeaver)"},
      {"dbeaver", "Sales", "ana|save=true", std::nullopt, R"("ana|save=true" cannot be handed to DBeaver)"},
      {"vscode", "Sales", "ana_dev", std::nullopt, ""},
      // The login comes back from a file of the VM's state: a tool reads a value beginning with "-"
      // as an option of its own (a debugger's port, a log file).
      {"azuredatastudio", "Sales", "--inspect-brk=0.0.0.0:9229", std::nullopt,
       R"("--inspect-brk=0.0.0.0:9229" is not a valid value)"},
      {"ssms", "Sales", "-log", std::nullopt, R"("-log" is not a valid value)"},
      {"ssms", "-nosplash", "ana_dev", std::nullopt, R"("-nosplash" is not a valid value)"},
      {"dbeaver", "Sales", "ana\ndev", std::nullopt, R"("ana\ndev" is not a valid value)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.database + " " + c.user);
    const auto words = db_tool_args(c.id, c.database, c.user);
    if (!c.error.empty()) {
      // Asserted, not just expected, because asking a successful result for its error is
      // undefined.
      ASSERT_FALSE(words.has_value()) << "started with its words";
      EXPECT_EQ(words.error(), c.error);
      continue;
    }
    ASSERT_TRUE(words) << words.error();
    // Both sides are optional, so this also proves that vscode gives no words.
    EXPECT_EQ(*words, c.words);
  }
}

}  // namespace
}  // namespace tavrel::desktop
