// The boot list and `sessions up` with the test kit's herdr stand-in and a claude stand-in that
// knows only the sessions a test names.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/sessions/sessions.hpp"
#include "testing/env_builder.hpp"
#include "testing/build_dirs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Every test gets a folder of its own with a claude script, a herdr state file and an environment
// that points at both. Commands go through `run`. Afterwards a test reads the JSON answer with
// `result`, the list on disk with `file`, and what herdr was told to do with `herdr`.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest() {
    // `up` calls claude as `claude -p --resume <name>`, so the name is the third argument. The
    // error text matters: `bring_back` looks for "does not match any session title" in the output,
    // and a bare exit 1 would not count as a missing session. FAKE_CLAUDE_KNOWN is left unquoted
    // in the loop, so it can hold several names parted by spaces.
    env_.temp().write("bin/claude",
                      "#!/bin/sh\n# knows the sessions named in FAKE_CLAUDE_KNOWN\n"
                      "for n in $FAKE_CLAUDE_KNOWN; do [ \"$n\" = \"$3\" ] && exit 0; done\n"
                      "echo \"No conversation found: $3 does not match any session title\" >&2\nexit 1\n",
                      0755);
    // The order matters: the folder with the claude script comes first, so it is found before a
    // claude installed on the machine, and the system folders stay at the end because the probe
    // needs `sh`.
    env_.set("PATH", env_.temp().file("bin").string() + ":" + ::tavrel::testing::source_dir() + "/testing/fake_herdr:/usr/bin:/bin")
        .set("FAKE_HERDR_STATE", env_.temp().file("herdr.json").string())
        .set("FAKE_CLAUDE_KNOWN", "coordinator-system")
        .cwd(env_.temp().mkdir("src"));
    // One workspace without tabs: `up` then adds its tabs to w1 instead of making a workspace
    // first.
    herdr({{"workspaces", json::array({{{"workspace_id", "w1"}, {"label", "ops"}, {"tabs", json::array()}}})}});
  }

  // Runs one command with JSON output. Both writers are emptied first, so `result` sees the last
  // command only, and the environment is built anew on each call, so a variable changed with
  // `env_.set` in the middle of a test takes effect on the next run.
  Outcome run(const SessionsCommand& command) {
    out_.clear();
    err_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    LocalRunner runner(env);
    return run_sessions(output, env, runner, command);
  }
  // Parsing throws when the last command left no JSON in `out_`, so check that the command
  // succeeded before calling this.
  json result() const { return json::parse(out_.text()); }
  void herdr(const json& state) { env_.temp().write("herdr.json", state.dump()); }
  json herdr() const { return json::parse(env_.temp().read("herdr.json")); }
  std::string file() const { return env_.temp().read("config/sessions.json"); }

  testing::EnvBuilder env_;
  StringWriter out_, err_;
};

TEST_F(SessionsTest, SetListAndRemoveKeepTheFileAsWritten) {
  // Listing without a file gives an empty list and must not create the file as a side effect.
  ASSERT_TRUE(run(SessionsLs{}));
  EXPECT_EQ(result()["data"]["sessions"], json::array());
  EXPECT_FALSE(env_.temp().exists("config/sessions.json"));

  // With only a name given, the entry gets the herdr session ops, the current folder (`src`, set
  // by the fixture) and an empty prompt. The exact text is compared, so key order, indentation and
  // the final newline are all held fixed.
  ASSERT_TRUE(run(SessionsSet{"triage"}));
  EXPECT_EQ(result()["data"]["changed"], true);
  const std::string src = env_.temp().file("src").string();
  EXPECT_EQ(file(), "{\n  \"sessions\": [\n    {\n      \"name\": \"triage\",\n      \"herdr_session\": \"ops\",\n"
                    "      \"cwd\": \"" + src + "\",\n      \"prompt\": \"\"\n    }\n  ]\n}\n");
  env_.temp().write("config/sessions.json", file() + "\n\n");  // hand-made formatting survives a no-op
  const std::string hand = file();
  ASSERT_TRUE(run(SessionsSet{"triage"}));
  EXPECT_EQ(result()["data"]["changed"], false);
  EXPECT_EQ(file(), hand);

  ASSERT_TRUE(run(SessionsSet{"a-rather-long-name-x", "ops", "~/w", "say \"hi\""}));
  // Setting a name that is already listed replaces the entry where it stands: triage is set last
  // here but is still printed first below.
  ASSERT_TRUE(run(SessionsSet{"triage", "ops", "/x", "/loop"}));
  // `run` asks for JSON each time, so the human form needs an Output of its own, made with false.
  Output human_out(out_, err_, false);
  out_.clear();
  const Env env = env_.build();
  LocalRunner runner(env);
  ASSERT_TRUE(run_sessions(human_out, env, runner, SessionsLs{}));
  // Names are padded to 16 columns plus one space. The second name has 20 characters and is
  // printed whole, pushing its row to the right rather than being cut.
  EXPECT_EQ(out_.text(), "triage           herdr=ops cwd=/x prompt=\"/loop\"\n"
                         "a-rather-long-name-x herdr=ops cwd=~/w prompt=\"say \\\"hi\\\"\"\n");

  // Removing a name that is not listed succeeds and says `removed: false`, so the command can be
  // repeated.
  ASSERT_TRUE(run(SessionsRm{"nobody"}));
  EXPECT_EQ(result()["data"], (json{{"name", "nobody"}, {"removed", false}}));
  ASSERT_TRUE(run(SessionsRm{"triage"}));
  EXPECT_EQ(result()["data"]["removed"], true);
  EXPECT_EQ(file().find("triage"), std::string::npos);

  auto blank = run(SessionsSet{"   "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, 2);

  // A configuration folder that cannot be made fails as the write of the file does.
  env_.temp().write("afile", "");
  env_.set("TAVREL_CONFIG_DIR", env_.temp().file("afile/cfg").string());
  auto unwritable = run(SessionsSet{"y"});
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, 1);
  EXPECT_EQ(unwritable.error().message, "writing " + env_.temp().file("afile/cfg/sessions.json").string() + ": Not a directory");
  // Back to the usual folder, since the broken list written next has to be the one the commands
  // read.
  env_.set("TAVREL_CONFIG_DIR", env_.config_dir().string());

  // The entry has no `cwd`, which makes the whole list invalid; entries without `prompt` or
  // `agent` load well in the tests below. `set` is among the commands that must refuse, because it
  // would otherwise add to a list it could not read.
  env_.temp().write("config/sessions.json", R"({"sessions":[{"name":"x","herdr_session":"ops"}]})");
  for (const SessionsCommand& command : {SessionsCommand{SessionsLs{}}, SessionsCommand{SessionsUp{}},
                                         SessionsCommand{SessionsSet{"y"}}}) {
    auto invalid = run(command);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code, 6);
    EXPECT_EQ(invalid.error().next, "fix the file, or take it away and run `tavrel sessions set` again");
  }
}

// Sixteen writers at once, with a reader beside them: every entry is kept, nobody fails, and the
// reader never meets half a list. A linked list stays linked, its target holding the entries.
TEST(SessionsFile, WritersAtOnceEachKeepTheirEntry) {
  struct Case {
    std::string name;
    bool linked;
  };
  const Case cases[] = {{"plain", false}, {"linked", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("sessions-" + c.name);
    const std::filesystem::path path = dir.file("config/sessions.json");
    // The link starts at a file holding `{}`, which has to count as an empty list. The folder is
    // made here because a symlink cannot be created in a folder that is not there; the plain case
    // leaves that to the writers.
    if (c.linked) {
      dir.mkdir("config");
      std::filesystem::create_symlink(dir.write("dotfiles/sessions.json", "{}\n"), path);
    }
    constexpr int kWriters = 16;
    // 17 arrivals, 16 writers and the reader: no thread goes on until all are running, which makes
    // the writes overlap instead of following one another as threads are started.
    std::latch start(kWriters + 1);
    // Tells the reader when to stop. A writer counts itself out after a failure too, or the reader
    // would loop forever and the join below would hang.
    std::atomic<int> writing{kWriters};
    // Sized before the threads start, and each writer touches its own slot only, so no lock is
    // needed. `unread` belongs to the reader alone until the join.
    std::vector<std::optional<CommandError>> failures(kWriters);
    std::vector<std::string> unread;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto changed = upsert_session(path, SessionEntry{"s" + std::to_string(i), "ops", "/w", "", ""});
        if (!changed) failures[i] = changed.error();
        --writing;
      });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (writing > 0) {
        // A read before the first write may find no file at all, and that too must come back as a
        // list, not as an error.
        if (auto read = load_sessions(path); !read) unread.push_back(read.error().message);
      }
    });
    for (auto& thread : threads) thread.join();
    // The message is put together only when the expectation fails, that is when the slot holds an
    // error, so an empty optional is not dereferenced.
    for (int i = 0; i < kWriters; ++i) EXPECT_FALSE(failures[i]) << i << ": " << failures[i]->message;
    EXPECT_EQ(unread, std::vector<std::string>{});
    auto listed = load_sessions(path);
    ASSERT_TRUE(listed) << listed.error().message;
    std::set<std::string> names;
    for (const SessionEntry& entry : *listed) names.insert(entry.name);
    // The set shows that no name was lost, the list size that none was written twice.
    EXPECT_EQ(names.size(), std::size_t{kWriters});
    EXPECT_EQ(listed->size(), std::size_t{kWriters});
    // Renaming a new file over `path` itself would turn the link into a plain file; this catches
    // it.
    EXPECT_EQ(std::filesystem::is_symlink(path), c.linked);
    if (c.linked) {
      EXPECT_EQ(load_sessions(dir.file("dotfiles/sessions.json"))->size(), std::size_t{kWriters});
    }
    ASSERT_TRUE(remove_session(path, "s3"));
    EXPECT_EQ(load_sessions(path)->size(), std::size_t{kWriters - 1});
  }
}

// A name or a first prompt that the agent would read as an option, or a name that carries control
// characters into the pane, never gets into the list, nor out of a hand-edited one; folders are kept and used whole,
// so herdr never reads one against a folder of its own.
TEST_F(SessionsTest, NamesThatMisleadTheAgentAreRefusedAndRelativeFoldersAreMadeAbsolute) {
  // `field` is the wording the error message uses for the refused value, not a JSON key. The cases
  // with bytes such as \xc3 at the end are cut-off UTF-8: a lead byte without the byte that must
  // follow it.
  struct Refused {
    SessionsSet set;
    std::string field;
  } refused_cases[] = {{{"-p"}, "name"},
                       {{"--dangerously-skip-permissions"}, "name"},
                       {{"a\nfake line"}, "name"},
                       {{"a\x1b]8;;x\x07b"}, "name"},
                       {{"a\x7f"}, "name"},
                       {{"a\xff"}, "name"},  // bytes the file's JSON cannot hold
                       {{"s", "ops\xc3", std::nullopt}, "herdr session"},
                       {{"s", "ops", "/w", "go\xe2\x82"}, "prompt"},
                       {{"s", "ops", "/w", "--dangerously-skip-permissions"}, "prompt"}};
  for (const Refused& c : refused_cases) {
    SCOPED_TRACE(c.set.name + " " + c.field);
    auto refused = run(c.set);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_TRUE(refused.error().message.starts_with("the session's " + c.field + " \"")) << refused.error().message;
    // Neither the list nor its lock file exists after a refusal, so the words are checked before
    // anything is written.
    EXPECT_FALSE(env_.temp().exists("config/sessions.json"));
    EXPECT_FALSE(env_.temp().exists("config/sessions.lock"));
  }
  const std::string home = env_.home().string();
  const std::string src = env_.temp().file("src").string();
  // What is given as the folder and what the list must hold: a path with `~` is kept as typed, a
  // relative one is joined to the current folder, an absolute one is untouched, and no folder at
  // all means the current one.
  struct Case {
    std::optional<std::string> cwd;
    std::string stored;
  } cases[] = {{"~", "~"}, {"~/w", "~/w"}, {"rel/x", src + "/rel/x"}, {std::nullopt, src}, {"/abs", "/abs"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(run(SessionsSet{"s", "ops", c.cwd}));
    EXPECT_EQ(result()["data"]["session"]["cwd"], c.stored);
    ASSERT_TRUE(run(CoordinatorNew{"system", "claude", "ops", c.cwd}));
    EXPECT_EQ(result()["data"]["session"]["cwd"], c.stored);
  }

  // herdr is reached as `work` reaches it: TAVREL_HERDR_BIN names the program.
  env_.set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin")
      .set("TAVREL_HERDR_BIN", ::tavrel::testing::source_dir() + "/testing/fake_herdr/herdr");
  // Written straight to disk to get past the checks of `set`. The first two entries must fail
  // without stopping the third, whose folder x is relative.
  env_.temp().write("config/sessions.json",
                    json{{"sessions", {{{"name", "-p"}, {"herdr_session", "ops"}, {"cwd", "/w"}},
                                       {{"name", "s"}, {"herdr_session", "ops"}, {"cwd", "/w"}, {"prompt", "--model=x"}},
                                       {{"name", "coordinator-system"}, {"herdr_session", "ops"}, {"cwd", "x"}}}}}
                        .dump());
  auto up = run(SessionsUp{});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().code, 7);
  const json& outcomes = up.error().data->at("sessions");
  EXPECT_EQ(outcomes[0]["state"], "failed");
  EXPECT_EQ(outcomes[0]["detail"], "the session's name \"-p\" must not begin with \"-\" or hold control characters");
  EXPECT_EQ(outcomes[1]["state"], "failed");
  EXPECT_EQ(outcomes[1]["detail"], "the session's prompt \"--model=x\" must not begin with \"-\": the agent would read "
                                   "it as one of its options");
  // src/x is not made in this test, so the probe's `cd` fails. Claude has then not said that the
  // session is unknown, so the session is started all the same.
  EXPECT_EQ(outcomes[2]["state"], "started");
  const json tabs = herdr()["workspaces"][0]["tabs"];
  // One tab only: the two refused entries were turned down before anything was created for them.
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0]["cwd"], src + "/x");
}

TEST_F(SessionsTest, UpBringsEachSessionBackOnceAndOnlyWhatIsMissing) {
  env_.temp().mkdir("home/src/x");
  herdr(json::object());  // no herdr workspace yet: the first session makes one
  // HOME ends in a slash on purpose: the tab's folder, compared below, must come out without a
  // doubled one.
  env_.set("HOME", env_.temp().file("home").string() + "/").set("TAVREL_COORDINATOR_MODEL", "model-a");
  env_.temp().write("config/sessions.json", json{{"sessions",
                                                  {{{"name", "coordinator-system"}, {"herdr_session", "ops"}, {"cwd", "~/src/x"}, {"prompt", "/loop"}},
                                                   {{"name", "it's"}, {"herdr_session", "ops"}, {"cwd", "/w"}, {"agent", "codex"}}}}}
                                                .dump());
  ASSERT_TRUE(run(SessionsUp{})) << out_.text();
  auto data = result()["data"]["sessions"];
  EXPECT_EQ(data[0], (json{{"detail", ""}, {"herdr_session", "ops"}, {"name", "coordinator-system"}, {"state", "started"}}));
  EXPECT_EQ(data[1]["state"], "started");
  json state = herdr();
  auto tab = state["workspaces"][0]["tabs"][0];
  EXPECT_EQ(tab["cwd"], env_.temp().file("home/src/x").string());
  // The whole typed line is compared, since quoting and word order decide what the shell in the
  // pane runs.
  EXPECT_EQ(tab["ran"], json::array({"claude --resume 'coordinator-system' --model 'model-a' '/loop'"}));
  // The second session's tab went into the workspace the first one made; codex was never probed.
  ASSERT_EQ(state["workspaces"].size(), 1u);
  EXPECT_EQ(state["workspaces"][0]["tabs"][1]["ran"], json::array({"'codex' resume 'it'\\''s' --model 'model-a'"}));
  // Calls are counted from 0: the first entry takes `tab list`, `workspace list`, `workspace
  // create` and `pane run` (0 to 3), the second `tab list`, `workspace list` and `tab create` (4
  // to 6).
  EXPECT_EQ(state["calls"][2]["args"][1], "create");
  EXPECT_EQ(state["calls"][2]["args"][0], "workspace");
  EXPECT_EQ(state["calls"][6]["args"][0], "tab");
  const auto calls = state["calls"].size();

  ASSERT_TRUE(run(SessionsUp{}));
  EXPECT_EQ(result()["data"]["sessions"][0]["state"], "present");
  EXPECT_EQ(result()["data"]["sessions"][1]["state"], "present");
  state = herdr();
  EXPECT_EQ(state["calls"].size(), calls + 2);  // one tab list each, nothing sent
}

TEST_F(SessionsTest, UpReportsMissingSessionsAndSilentHerdr) {
  // /tmp exists, so the probe's `cd` works and claude really gets to answer that it has no ghost.
  env_.temp().write("config/sessions.json",
                    json{{"sessions", {{{"name", "ghost"}, {"herdr_session", "ops"}, {"cwd", "/tmp"}}}}}.dump());
  auto missing = run(SessionsUp{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 5);
  EXPECT_EQ(missing.error().message, "ghost            missing_session Claude has no session named ghost in /tmp");
  EXPECT_TRUE(herdr()["workspaces"][0]["tabs"].empty());

  env_.temp().write("config/sessions.json",
                    json{{"sessions", {{{"name", "ghost"}, {"herdr_session", "ops"}, {"cwd", "/w"}},
                                       {{"name", "coordinator-system"}, {"herdr_session", "ops"}, {"cwd", "/w"}}}}}
                        .dump());
  // `tab list` is the first step for an entry, so ghost fails here before claude is asked and is
  // not reported as missing. Both entries appear in the data: one failure does not end the run.
  herdr({{"modes", {{"tab_list", "fail"}}}});
  auto silent = run(SessionsUp{});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, 7);
  EXPECT_EQ(silent.error().data->at("sessions").size(), 2u);
  EXPECT_NE(silent.error().message.find("herdr session ops does not answer"), std::string::npos);
}

TEST_F(SessionsTest, CoordinatorNewIsMadeOnceFromTheTemplate) {
  const std::string home = env_.home().string();
  ASSERT_TRUE(run(CoordinatorNew{"system"}));
  const std::string folder = home + "/.local/state/tavrel/coordinators/coordinator-system";
  EXPECT_EQ(env_.temp().read("home/.local/state/tavrel/coordinators/coordinator-system/memory.md"),
            "# Memory of the system coordinator\n");
  auto data = result()["data"];
  EXPECT_EQ(data["changed"], true);
  EXPECT_EQ(data["session"]["prompt"], "You are the system coordinator. Read " + folder + "/memory.md and " + folder +
                                           "/decisions.md first; never ask again what decisions.md answers, and keep both up to date.");
  // claude is the default agent and is left out of the entry; `bring_back` reads an absent agent
  // as claude.
  EXPECT_FALSE(data["session"].contains("agent"));

  // Stands for what a coordinator has written since. Making it a second time must leave the notes
  // alone, not lay the template over them.
  env_.temp().write("home/.local/state/tavrel/coordinators/coordinator-system/memory.md", "my notes\n");
  ASSERT_TRUE(run(CoordinatorNew{"system"}));
  EXPECT_EQ(result()["data"]["changed"], false);
  EXPECT_EQ(env_.temp().read("home/.local/state/tavrel/coordinators/coordinator-system/memory.md"), "my notes\n");

  // `up` only resumes sessions, so the answer has to tell the user to start this one by hand the
  // first time.
  ASSERT_TRUE(run(CoordinatorNew{"web-portal", "codex"}));
  EXPECT_EQ(result()["data"]["first_start"],
            "start a codex session named `coordinator-web-portal` once by hand; after that `tavrel sessions up` brings it back");

  // The scope becomes part of a folder name and of the session's name, hence the narrow alphabet;
  // the empty scope is refused as well.
  for (const std::string scope : {"Web", "a b", "a_b", "a.b", ""}) {
    SCOPED_TRACE(scope);
    auto bad = run(CoordinatorNew{scope});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 2);
    EXPECT_EQ(bad.error().message, "the scope \"" + scope + "\" must be lowercase letters, digits and `-`");
  }
}

}  // namespace
}  // namespace tavrel
