// A workspace opened in a terminal or an editor over the fake program: what runs, in which
// order, and what the editor is started with.

#include "desktop/src/ops/workspace_editor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/src/core/log.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "testing/await_file.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

// Builds the result line of a successful run. `dump()` without an indent puts no line breaks into
// it, so the whole answer stays one line.
std::string ok_line(const json& data) { return json{{"type", "result"}, {"ok", true}, {"code", 0}, {"data", data}}.dump(); }

// The editors' programs on the search path.
testing::TempDir& editor_programs() {
  // Built on the first call and kept until the process ends, so one directory serves every
  // `Opening`; each of them holds only its path as text.
  static testing::TempDir bin = [] {
    testing::TempDir dir;
    for (const char* program : {"code", "cursor"}) {
      dir.write(program, "#!/bin/sh\n");
      // Mode 0700 sets the owner's execute bit, without which the files could not be run as
      // programs.
      dir.set_mode(program, 0700);
    }
    return dir;
  }();
  return bin;
}

// The surroundings of one opening: the fake program, a search path holding nothing but the two
// editors, and two lists that record what would have been started instead of starting it.
struct Opening {
  testing::FakeTavrel fake;
  Env env{{{"TAVREL_DESKTOP_CLI", testing::FakeTavrel::program()}, {"PATH", editor_programs().path().string()}}, "/"};
  // Initialised from `env`, so it has to stay declared after it: members are initialised in the
  // order of their declaration.
  Cli cli = find_cli(env);
  std::vector<std::vector<std::string>> terminals;
  std::vector<std::pair<std::string, std::vector<std::string>>> started;

  // Both callbacks record and succeed, so a failure text seen by a test never comes from them.
  std::expected<json, std::string> open(std::string_view name, std::string_view how) {
    return open_workspace_editor(
        cli, env, name, how,
        [this](const std::vector<std::string>& line) -> std::expected<void, std::string> {
          terminals.push_back(line);
          return {};
        },
        [this](const PersonProgram& program, const std::vector<std::string>& args) -> std::expected<void, std::string> {
          // Just the file name is kept, because the directory is a temporary one whose path
          // differs from run to run.
          started.emplace_back(program.path().filename().string(), args);
          return {};
        });
  }
  // Scripts the two answers an editor opening needs: the preparing connect, with an empty object
  // as its data, and then the list in which the workspace is looked up.
  void list(const json& workspaces) {
    fake.answer("connect --workspace ws1 --no-connect", ok_line(json::object()));
    fake.answer("ws list", ok_line({{"workspaces", workspaces}}));
  }
};

// The terminal is started as any program for the person: its failure names it with the system's
// reason, and a start is logged with the program.
TEST(Terminal, TheChosenTerminalGetsItsLeadingWordsAndAFailedStartNamesIt) {
  testing::TempDir dir;
  const auto terminal = dir.file("term.sh");
  // The script writes each argument on a line of its own to a file named after itself, here
  // "term.sh.args", so the test can read back how the words were split.
  dir.write("term.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  // Without an execute bit the system refuses to run the file, which gives the "Permission denied"
  // expected below.
  dir.set_mode("term.sh", 0600);
  const Env env{{{"TERMINAL", terminal.string()}, {"PATH", "/nonexistent"}}, "/"};
  const auto refused = open_in_terminal(env, {"/opt/tavrel", "connect", "--workspace", "ws1"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), terminal.string() + " could not be started: Permission denied");
  dir.set_mode("term.sh", 0700);
  ASSERT_TRUE(open_in_terminal(env, {"/opt/tavrel", "connect", "--workspace", "ws1"}).has_value());
  EXPECT_EQ(recent_log_lines().back(), "started " + terminal.string());
  // "-e" comes first, then the program line word by word; a line joined into one argument would
  // show up as a single row.
  const std::string words = "-e\n/opt/tavrel\nconnect\n--workspace\nws1\n";
  // The terminal runs on its own once the call has returned, so its file is awaited, not read at
  // once.
  EXPECT_EQ(testing::await_file_equal(dir.file("term.sh.args"), words), words);
  // Neither TERMINAL nor PATH leads to an existing program here, so there is no name to report and
  // the general text is given.
  EXPECT_EQ(open_in_terminal(Env{{{"TERMINAL", "/nonexistent/term"}, {"PATH", "/nonexistent"}}, "/"}, {"x"}).error(),
            "no terminal program found");
}

// The connect belongs to the terminal window: the opener gets the full line with the program
// first, and the fake program records no call, neither a preparing connect nor a list.
TEST(WorkspaceEditor, ATerminalRunsTheInteractiveConnectAlone) {
  Opening o;
  ASSERT_EQ(o.open("ws1", "terminal").value(), json({{"opened", "terminal"}}));
  EXPECT_EQ(o.terminals, (std::vector<std::vector<std::string>>{{testing::FakeTavrel::program(), "connect", "--workspace", "ws1"}}));
  EXPECT_EQ(o.fake.calls(), "") << "no connect of its own";
}

// Each case lists some workspaces, opens "ws1" and expects either an error with nothing started or
// one started editor. The command's first word is dropped from the arguments: "code --remote
// ssh-remote+ws1 /work" leaves three, and "code" alone leaves none.
TEST(WorkspaceEditor, AnEditorStartsWithThePortalsWordsAfterConnectPrepares) {
  struct Case {
    const char* name;
    json workspaces;
    std::string how;
    std::string error;  // empty: opens
    // What the editor is started with, program excluded; not looked at when `error` is set.
    std::vector<std::string> args;
  };
  // Well formed, but neither its id "w-9" nor its name "other" is "ws1", so its case can fail on
  // the lookup alone.
  const json good = {{"id", "w-9"}, {"name", "other"}, {"access", {{"vscode", "code --remote ssh-remote+ws1 /work"}}}};
  // A workspace matches by id or by name, and the first match decides: an entry without a command
  // is not skipped in favour of a later one that has it. In the error texts a quoted word has its
  // backslashes doubled, so two leading backslashes appear as four.
  const Case cases[] = {
      {"found by its id", json::array({{{"id", "ws1"}, {"name", "n"}, {"access", {{"vscode", "code --remote ssh-remote+ws1 /work"}}}}}),
       "cursor", "", {"--remote", "ssh-remote+ws1", "/work"}},
      {"the single word code", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code"}}}}}), "vscode", "", {}},
      {"the first match wins, without a command", json::array({{{"name", "ws1"}}, {{"id", "ws1"}, {"access", {{"vscode", "code x"}}}}}),
       "vscode", "the portal gave no editor command for this workspace", {}},
      {"no such workspace", json::array({good}), "vscode", "the portal gave no editor command for this workspace", {}},
      {"another program", json::array({{{"name", "ws1"}, {"access", {{"vscode", "bash -c 'rm -rf ~'"}}}}}), "vscode",
       "the portal's editor command is not `code \u2026`", {}},
      {"a window and a folder", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code -n --folder-uri vscode-remote://x/w"}}}}}),
       "vscode", "", {"-n", "--folder-uri", "vscode-remote://x/w"}},
      // The person's editor takes no option that installs or runs something of the portal's.
      {"an extension to install", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --install-extension evil.x"}}}}}),
       "vscode", "the portal's editor command gives the editor the option --install-extension, which is not passed on", {}},
      {"an option as the remote", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --remote --extensions-dir=/tmp/x"}}}}}),
       "vscode", "the portal's editor command gives the editor the option --remote, which is not passed on", {}},
      {"a remote user and host", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --remote ssh-remote+coder@ws1.lab /home/coder/src"}}}}}),
       "vscode", "", {"--remote", "ssh-remote+coder@ws1.lab", "/home/coder/src"}},
      // A host the remote extension hands to ssh must not be one of ssh's options (a proxy command
      // runs on this computer), and no path may name another computer's share, which Windows signs
      // in to: the words the editor takes are those of a remote's name and a path on it.
      {"a remote host that is an ssh option",
       json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --remote ssh-remote+-oProxyCommand=touch${IFS}/tmp/owned /work"}}}}}),
       "vscode", "the portal's editor command gives the editor \"ssh-remote+-oProxyCommand=touch${IFS}/tmp/owned\", which is not passed on", {}},
      {"a folder on a remote host that is an ssh option",
       json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --folder-uri vscode-remote://ssh-remote+-oProxyCommand=x/w"}}}}}),
       "vscode", "the portal's editor command gives the editor \"vscode-remote://ssh-remote+-oProxyCommand=x/w\", which is not passed on", {}},
      {"a folder of another scheme", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --folder-uri file://attacker/share"}}}}}),
       "vscode", "the portal's editor command gives the editor \"file://attacker/share\", which is not passed on", {}},
      {"a share as the path", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code \\\\attacker\\share"}}}}}),
       "vscode", "the portal's editor command gives the editor \"\\\\\\\\attacker\\\\share\", which is not passed on", {}},
      {"a share written with slashes", json::array({{{"name", "ws1"}, {"access", {{"vscode", "code --remote ssh-remote+ws1 //attacker/share"}}}}}),
       "vscode", "the portal's editor command gives the editor \"//attacker/share\", which is not passed on", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so neither scripted answers nor recorded starts carry over.
    Opening o;
    o.list(c.workspaces);
    const auto answer = o.open("ws1", c.how);
    if (!c.error.empty()) {
      // The streamed part is evaluated only when the assertion fails, which is when `answer` holds
      // a value to dump.
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_TRUE(o.started.empty());
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"opened", c.how}}));
    // Has to stop the test on a mismatch, since the next lines index the first element.
    ASSERT_EQ(o.started.size(), 1u);
    // The program follows `how`, not the command's first word: the first case has a command
    // starting with "code" and still starts "cursor".
    EXPECT_EQ(o.started[0].first, c.how == "cursor" ? "cursor" : "code") << "the chosen editor's program";
    EXPECT_EQ(o.started[0].second, c.args);
    // Searched for within the recorded calls, because the workspace list is asked for as well.
    EXPECT_NE(o.fake.calls().find("connect --workspace ws1 --no-connect --json"), std::string::npos) << o.fake.calls();
  }
}

// The name and the word for the editor are checked before the program is called; a failed connect
// then ends the opening before any editor starts.
TEST(WorkspaceEditor, RefusalsComeBeforeAnythingRuns) {
  Opening o;
  // With its leading dash the name could be read as an option on the program's command line.
  EXPECT_EQ(o.open("-ws", "vscode").error(), "\"-ws\" is not a plain name");
  EXPECT_EQ(o.open("ws1", "emacs").error(), "cannot open in emacs");
  // Covers both refusals above: the fake program has not been called by either.
  EXPECT_EQ(o.fake.calls(), "");
  // The preparing connect now fails, and its own error text has to reach the caller unchanged.
  o.fake.answer("connect --workspace ws1 --no-connect",
                json{{"type", "result"}, {"ok", false}, {"code", 5}, {"error", "the workspace is stopped"}}.dump());
  EXPECT_EQ(o.open("ws1", "vscode").error(), "the workspace is stopped");
  EXPECT_TRUE(o.started.empty());
  EXPECT_TRUE(o.terminals.empty());
}

}  // namespace
}  // namespace tavrel::desktop
