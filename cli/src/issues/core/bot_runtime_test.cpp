/*
 * Exercises the bot's folder, the git credential answers, the agent's environment, the labels and
 * the capacity verdict on real files in temporary folders. Tables pair an input with the exact
 * text, code or entries expected, and SCOPED_TRACE names the row that failed. Messages and entry
 * lists are written out in full, so a change of wording or order shows up here. Herdr is replaced
 * by a lambda in one test and by a fake program, chosen through the environment, in another.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <sys/stat.h>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/issues/core/agent_brief.hpp"
#include "cli/src/issues/core/issues_ground.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using Entries = std::vector<std::string>;

// The fields are user name, mail address and token. All of them fit check_bot_secret_shape, so a
// test that uses kBot fails for another reason than the secret.
const BotIdentity kBot{"tavrel-agent", "bot@lab.test", "glpat-bot-9Qx"};

// The mask keeps the nine permission bits and drops the file type. If stat fails the test is
// marked failed and the zeroed struct gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Runs the whole preparation once and then checks each result: contents, modes, title, entries and
// helper.
TEST(BotRuntime, TheAuthorsFolderHoldsTheTokenMetaAndGlabConfigOwnerOnly) {
  testing::TempDir dir;
  // With an empty PATH no installed tavrel can be found, so the helper names the running test
  // program. That path varies, which is why only the helper's end is compared below.
  testing::EnvBuilder env(dir, {{"XDG_RUNTIME_DIR", dir.mkdir("run").string()}, {"PATH", ""}});
  auto git = prepare_bot_credentials(env.build(), "group/sub/repo", 42, "gitlab.lab.test", "https://gitlab.lab.test/",
                                     kBot, "Fix the login");
  ASSERT_TRUE(git) << git.error().message;
  const auto folder = dir.file("run/tavrel/bot/group_sub_repo-42");
  EXPECT_EQ(dir.read("run/tavrel/bot/group_sub_repo-42/token"), "glpat-bot-9Qx");
  EXPECT_EQ(dir.read("run/tavrel/bot/group_sub_repo-42/meta.json"),
            R"({"host":"gitlab.lab.test","username":"tavrel-agent"})");
  EXPECT_EQ(dir.read("run/tavrel/bot/group_sub_repo-42/glab/config.yml"),
            "hosts:\n"
            "  gitlab.lab.test:\n"
            "    token: \"glpat-bot-9Qx\"\n"
            "    api_host: gitlab.lab.test\n"
            "    api_protocol: https\n"
            "    git_protocol: https\n");
  // The files must be 0600 and both folders 0700: a wider mode would let other users of the
  // computer at the token.
  for (const char* file : {"token", "meta.json", "glab/config.yml"}) EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "glab"), 0700u);
  EXPECT_EQ(git->title, "Fix the login");
  EXPECT_EQ(git->username, "tavrel-agent");
  // The positions count: the glab folder comes first and the host second, ahead of the request id
  // and the build entries.
  EXPECT_EQ(git->entries[0], "GLAB_CONFIG_DIR=" + folder.string() + "/glab");
  EXPECT_EQ(git->entries[1], "GITLAB_HOST=gitlab.lab.test");
  EXPECT_TRUE(git->credential_helper.ends_with(" issues git-credential --dir '" + folder.string() + "'"));
}

// A run's bot folder, HOME and TMPDIR share one name, and no two projects share it: not where
// "/" and "_" trade places, nor where a "-" of the project's path meets a suffix that holds one.
TEST(BotRuntime, EachProjectsRunsHaveFoldersOfTheirOwn) {
  // A slash becomes "_", so a real "_" has to become %5F, or a/b_c and a_b/c would share a name.
  // The hyphen before the number is plain, so one inside the project is %2D. Bytes beyond ASCII
  // are escaped one by one: C3 A9 gives %C3%A9.
  struct Case {
    const char* project;
    std::uint64_t iid;
    const char* name;
  } cases[] = {
      {"group/sub/repo", 42, "group_sub_repo-42"},
      {"a/b_c", 3, "a_b%5Fc-3"},
      {"a_b/c", 3, "a%5Fb_c-3"},
      {"g/p-3", 4, "g_p%2D3-4"},
      {"g/\xC3\xA9.x", 1, "g_%C3%A9.x-1"},
  };
  testing::TempDir dir;
  const Env env = testing::EnvBuilder(dir, {{"XDG_RUNTIME_DIR", dir.file("run").string()}}).build();
  const std::filesystem::path home = dir.file("home");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    // Four functions build these paths, and the same last part is expected from each, so that one
    // run's folders can be matched by name.
    EXPECT_EQ(resolve_issue_bot_path(env, c.project, c.iid).value(), dir.file("run/tavrel/bot") / c.name);
    EXPECT_EQ(resolve_bot_runtime_dir(env, c.project, std::to_string(c.iid)).value(), dir.file("run/tavrel/bot") / c.name);
    EXPECT_EQ(author_home_path(home, c.project, c.iid), home / ".cache/tavrel/home" / c.name);
    EXPECT_EQ(author_tmpdir_path(home, c.project, c.iid), home / ".cache/tavrel/tmp" / c.name);
  }
  // Unescaped, both pairs would read g_p-3-4: project g/p with suffix 3-4, and project g/p-3 with
  // suffix 4. The next line asks the same of a reviewer's folder.
  EXPECT_NE(run_folder_name("g/p", "3-4"), run_folder_name("g/p-3", "4"));
  EXPECT_NE(reviewer_folder_name("g/p", 3, "4"), run_folder_name("g/p-3", "4"));
}

// Plain http only for a GitLab on this computer's loopback, where the token may go in clear: glab
// sends it to its api_host, so the host itself must be that address. A named host reached
// through a loopback tunnel gets https, or glab would send the token to http://<host> in clear.
TEST(BotRuntime, ProtocolFollowsTheUrl) {
  // The one pairing here that earns http: host and address are the same loopback address, and the
  // address says http.
  EXPECT_NE(glab_config_text("127.0.0.1:8080", "http://127.0.0.1:8080", "t").find("api_protocol: http\n    git_protocol: http\n"),
            std::string::npos);
  // Each row lacks something: a named host behind a tunnel, a different loopback address, an https
  // address, a named host over http, or text that is no complete address. All fall back to https.
  const std::pair<const char*, const char*> cases[] = {
      {"gitlab.lab.test", "http://127.0.0.1:8080"}, {"127.0.0.2:8080", "http://127.0.0.1:8080"},
      {"h", "https://h"}, {"h", "http://h"}, {"h", "http:/"}, {"h", "h"}};
  for (const auto& [host, url] : cases) {
    SCOPED_TRACE(std::string(host) + " at " + url);
    EXPECT_NE(glab_config_text(host, url, "t").find("api_protocol: https\n    git_protocol: https\n"), std::string::npos);
  }
}

// glab reads its configuration as YAML: the host and the token read back there as written,
// whatever YAML would make of them plain or between bare quotes (an address in brackets, a
// backslash, a control character).
TEST(BotRuntime, GlabReadsTheHostAndTokenAsWritten) {
  // Plain in YAML, the brackets would open a list and "*" would name an alias. The third token
  // holds real backslashes, which must not turn into a tab or the letter A on the way back.
  const std::pair<const char*, const char*> cases[] = {{"gitlab.lab.test", "glpat-bot-9Qx"},
                                                       {"[::1]:8080", "glpat-bot-9Qx"},
                                                       {"gitlab.lab.test", "glpat-a\\tb\\u0041"},
                                                       {"gitlab.lab.test", "glpat-a\x01" "b"},
                                                       {"*gitlab.lab.test", "glpat-bot-9Qx"}};
  for (const auto& [host, token] : cases) {
    SCOPED_TRACE(std::string(host) + " " + token);
    const std::string text = glab_config_text(host, "https://gitlab.lab.test", token);
    const auto read = records::parse_yaml_strict(text);
    // The entry is looked up only after the parse succeeded and the host is known to be there.
    // continue skips the checks that would need it and lets the remaining rows run.
    if (!read || !(*read)["hosts"].contains(host)) {
      ADD_FAILURE() << (read ? "no entry of the host" : read.error().message) << "\n" << text;
      continue;
    }
    const auto& entry = (*read)["hosts"][host];
    EXPECT_EQ(entry.value("token", ""), token);
    EXPECT_EQ(entry.value("api_host", ""), host);
    EXPECT_EQ(entry.value("api_protocol", ""), "https");
  }
}

// Each row must fail before anything is created, whether the secret or the runtime folder is at
// fault.
TEST(BotRuntime, ABadShapeOrNoRuntimeFolderWritesNothing) {
  struct Case {
    const char* name;
    BotIdentity bot;
    std::string host;
    bool runtime;
    int code;
  };
  // Code 6 is the refusal of the secret's shape and 2 the missing runtime folder. Every other row
  // spoils one field only, so the refusal can be traced to that field.
  const Case cases[] = {
      {"token with a line end", {"bot", "e", "tok\n"}, "h", true, 6},
      {"user name with a space", {"the bot", "e", "tok"}, "h", true, 6},
      {"a quote in the token", {"bot", "e", "to\"k"}, "h", true, 6},
      {"a single quote in the host", {"bot", "e", "tok"}, "h'x", true, 6},
      {"a no-break space", {"bot", "e", "to\xC2\xA0k"}, "h", true, 6},
      {"empty token", {"bot", "e", ""}, "h", true, 6},
      {"empty host", {"bot", "e", "tok"}, "", true, 6},
      {"no runtime folder", kBot, "h", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::EnvBuilder env(dir);
    // The empty text stands for an unset variable, as get_nonempty treats both alike.
    env.set("XDG_RUNTIME_DIR", c.runtime ? dir.mkdir("run").string() : "");
    auto git = prepare_bot_credentials(env.build(), "g/p", 1, c.host, "https://h", c.bot, std::nullopt);
    ASSERT_FALSE(git);
    EXPECT_EQ(git.error().code, c.code);
    // This message and its hint are pinned in full, since they tell the user what to do next.
    if (c.code == 2) {
      EXPECT_EQ(git.error().message,
                "XDG_RUNTIME_DIR is not set: the bot's token is only ever written to a tmpfs, never to a persistent "
                "disk");
      EXPECT_EQ(git.error().next, "run it in the workspace's login session (XDG_RUNTIME_DIR=/run/user/<uid>)");
    }
    // The test itself made "run", so the check is for the tavrel folder that the code would have
    // put inside.
    EXPECT_FALSE(std::filesystem::exists(dir.file("run/tavrel")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("home")));
  }
  // A space in the mail address is accepted, as that field is not part of the check.
  EXPECT_TRUE(check_bot_secret_shape({"bot", "has space@x", "tok"}, "h"));
}

// Each folder is one state of the files: a complete, b without a name, c with a blank token, d
// with broken JSON, e and f with a line break inside a value. An empty answer is expected wherever
// something does not fit.
TEST(GitCredentialAnswer, OnlyGetForTheFoldersOwnHost) {
  testing::TempDir dir;
  dir.write("a/meta.json", R"({"host":"gitlab.lab.test","username":"tavrel-agent"})");
  // The spaces and the line break around the token must not reach git: the answer expected is
  // password=glpat-x.
  dir.write("a/token", "  glpat-x \n");
  dir.write("b/meta.json", R"({"host":"gitlab.lab.test"})");
  dir.write("b/token", "glpat-y");
  dir.write("c/meta.json", R"({"host":"gitlab.lab.test"})");
  dir.write("c/token", " \n\t");
  dir.write("d/meta.json", "not json");
  dir.write("d/token", "glpat-z");
  // A line break inside the token or the name would add attributes of git's description.
  dir.write("e/meta.json", R"({"host":"gitlab.lab.test"})");
  dir.write("e/token", "glpat-e\nhost=other.test\n");
  dir.write("f/meta.json", R"({"host":"gitlab.lab.test","username":"bot\nquit=1"})");
  dir.write("f/token", "glpat-f");
  struct Case {
    const char* folder;
    const char* op;
    const char* request;
    std::string answer;
    // The default spares the rows that use https; only the two for a GitLab over plain http name
    // it.
    const char* protocol = "https";  // the configured GitLab address's scheme
  };
  // The rows keep pointers into this text, so it has to stay alive and unchanged until the loop is
  // done.
  const std::string request = "protocol=https\nhost=gitlab.lab.test\n\n";
  const Case cases[] = {
      {"a", "get", request.c_str(), "username=tavrel-agent\npassword=glpat-x\n"},
      {"a", "get", "protocol=https\r\nhost= gitlab.lab.test \r\n\r\n", "username=tavrel-agent\npassword=glpat-x\n"},
      {"b", "get", request.c_str(), "username=tavrel-agent\npassword=glpat-y\n"},
      {"a", "store", request.c_str(), ""},
      {"a", "erase", request.c_str(), ""},
      {"a", "gets", request.c_str(), ""},
      {"a", "get", "protocol=https\nhost=GitLab.lab.test\n", ""},
      {"a", "get", "protocol=https\nhost=other.test\nhost=gitlab.lab.test\n", ""},
      {"a", "get", "protocol=https\n", ""},
      // The token never goes out in the clear, nor to a request that names no scheme.
      {"a", "get", "protocol=http\nhost=gitlab.lab.test\n", ""},
      {"a", "get", "host=gitlab.lab.test\n", ""},
      {"a", "get", "protocol=HTTPS\nhost=gitlab.lab.test\n", ""},
      {"a", "get", "protocol=https\nprotocol=http\nhost=gitlab.lab.test\n", ""},
      // GitLab configured over plain http: that scheme only.
      {"a", "get", "protocol=http\nhost=gitlab.lab.test\n", "username=tavrel-agent\npassword=glpat-x\n", "http"},
      {"a", "get", request.c_str(), "", "http"},
      {"c", "get", request.c_str(), ""},
      {"d", "get", request.c_str(), ""},
      {"missing", "get", request.c_str(), ""},
      {"e", "get", request.c_str(), ""},
      {"f", "get", request.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.op + " " + c.request + " over " + c.protocol);
    EXPECT_EQ(answer_git_credential(dir.file(c.folder), c.op, c.request, c.protocol), c.answer);
  }
  // Plain http only where the secrets rule lets the token go in clear.
  EXPECT_EQ(gitlab_url_protocol("HTTP://127.0.0.1:8080"), "http");
  EXPECT_EQ(gitlab_url_protocol("http://[::1]"), "http");
  // The scheme may be in capitals, but a named host over plain http still gives "https".
  EXPECT_EQ(gitlab_url_protocol("HTTP://gitlab.lab.test"), "https");
  EXPECT_EQ(gitlab_url_protocol("http://127.0.0.2:8080"), "https");
  EXPECT_EQ(gitlab_url_protocol("https://gitlab.lab.test"), "https");
  EXPECT_EQ(gitlab_url_protocol("gitlab.lab.test"), "https");
}

// Feeds the helper whole inputs, where the test above calls answer_git_credential directly. What
// matters here is where reading stops.
TEST(GitCredentialAnswer, TheRequestIsReadUpToItsEmptyLine) {
  testing::TempDir dir;
  // There is no username in this file, so the answers show the default name tavrel-agent.
  dir.write("a/meta.json", R"({"host":"h.test"})");
  dir.write("a/token", "tok");
  struct Case {
    std::string input;
    std::string answer;
  };
  // The two rows with the byte FF differ in what came earlier: in one the bad line is the protocol
  // itself and nothing is left to answer, in the other protocol and host were already read.
  const Case cases[] = {
      {"protocol=https\nhost=h.test\n\nhost=later\n", "username=tavrel-agent\npassword=tok\n"},
      {"protocol=https\n\nhost=h.test\n", ""},                                 // the request ended before the host
      {"protocol=https\nhost=h.test", "username=tavrel-agent\npassword=tok\n"},  // no empty line: the end of input
      {"protocol=\xff\nhost=h.test\n", ""},                                     // cut before the bad line
      {"protocol=https\nhost=h.test\nx=\xff\n", "username=tavrel-agent\npassword=tok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream input(c.input);
    StringWriter out;
    // The result is 0 for the rows without an answer as well.
    EXPECT_EQ(run_git_credential_helper(out, input, dir.file("a"), "get", "https"), 0);
    EXPECT_EQ(out.text(), c.answer);
    // Only the first row has text behind the empty line. Reading on from the same stream shows
    // where the helper stopped.
    if (c.input.starts_with("protocol=https\nhost=h.test\n\n")) {
      std::string rest;
      std::getline(input, rest);
      EXPECT_EQ(rest, "host=later");  // nothing past the empty line was read
    }
  }
}

TEST(AgentEnv, BuildEntries) {
  testing::TempDir dir;
  // The wrapper exists only below "work". A row without it runs from "elsewhere", so the working
  // folder alone decides whether the compiler cache entries appear.
  dir.write("work/infra/check/rustc-wrapper.sh", "#!/bin/sh\n", 0755);
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool wrapper;
    Entries entries;
  };
  // HOME lies inside the temporary folder because build_agent_build_env really creates the cargo
  // folder.
  const std::string home = dir.path().string() + "/h";
  // The rows fix the precedence: CARGO_TARGET_DIR beats TAVREL_AGENT_CARGO_TARGET_DIR, which beats
  // HOME. An empty CARGO_BUILD_JOBS falls back to 2, and a slash at the end of HOME is dropped.
  // Without the wrapper a set SCCACHE_DIR is not passed on, and without HOME the wrapper is
  // ignored.
  const Case cases[] = {
      {"defaults",
       {{"HOME", home + "/"}},
       true,
       {"CARGO_BUILD_JOBS=2", "CARGO_TARGET_DIR=" + home + "/.cache/cargo-target-agents",
        "RUSTC_WRAPPER=" + dir.path().string() + "/work/infra/check/rustc-wrapper.sh",
        "SCCACHE_DIR=" + home + "/.cache/tavrel/sccache", "SCCACHE_CACHE_SIZE=40G"}},
      {"set by the environment",
       {{"HOME", home},
        {"CARGO_BUILD_JOBS", ""},
        {"CARGO_TARGET_DIR", home + "/t1"},
        {"TAVREL_AGENT_CARGO_TARGET_DIR", home + "/t2"},
        {"RUSTC_WRAPPER", "sccache"},
        {"SCCACHE_CACHE_SIZE", "1G"}},
       true,
       {"CARGO_BUILD_JOBS=2", "CARGO_TARGET_DIR=" + home + "/t1", "RUSTC_WRAPPER=sccache",
        "SCCACHE_DIR=" + home + "/.cache/tavrel/sccache", "SCCACHE_CACHE_SIZE=1G"}},
      {"no wrapper", {{"HOME", home}, {"CARGO_BUILD_JOBS", "8"}, {"SCCACHE_DIR", "/x"}}, false,
       {"CARGO_BUILD_JOBS=8", "CARGO_TARGET_DIR=" + home + "/.cache/cargo-target-agents"}},
      {"no home", {{"TAVREL_AGENT_CARGO_TARGET_DIR", home + "/t2"}}, true,
       {"CARGO_BUILD_JOBS=2", "CARGO_TARGET_DIR=" + home + "/t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Vars vars(c.vars.begin(), c.vars.end());
    const Env env(vars, (dir.path() / (c.wrapper ? "work" : "elsewhere")).string());
    // Compares the whole list, so an extra entry or another order fails too.
    EXPECT_EQ(build_agent_build_env(env), c.entries);
  }
  // Naming the folder is not enough; it has to exist afterwards.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.cache/cargo-target-agents"));
}

TEST(AgentEnv, TheCredentialHelperNamesThisProgram) {
  testing::TempDir dir;
  // The space in "bin one" shows that the path stays whole between the helper's quotes.
  dir.write("bin one/tavrel", "", 0755);
  dir.mkdir("bin two/tavrel");  // a folder is no program
  const auto folder = dir.mkdir("run/x-1");
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::filesystem::path> running;
    std::string request_id;
    std::string program;
  };
  // The folder without a program comes first on PATH, so the search has to pass over it to find
  // the right one.
  const std::string bins = dir.file("bin two").string() + ":" + dir.file("bin one").string();
  // The rows follow the order of the search: PATH, then the running program, then the bare name.
  // The second also loses its " (deleted)" ending.
  const Case cases[] = {
      {"found on PATH", bins, std::nullopt, "", dir.file("bin one/tavrel").string()},
      {"the running program", "", dir.file("bin one/tavrel (deleted)"), "", dir.file("bin one/tavrel").string()},
      {"the bare name", "", std::nullopt, "", "tavrel"},
      // git runs the helper in the agent's worktree: a folder of PATH given relative to this
      // run's working folder is named by its full path.
      {"a relative folder on PATH", "bin one", std::nullopt, "", dir.file("bin one/tavrel").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env({{"PATH", c.path}}, dir.path().string());
    auto git = build_agent_git_env(env, folder, "h", kBot, c.running);
    ASSERT_TRUE(git) << git.error().message;
    EXPECT_EQ(git->credential_helper, "!'" + c.program + "' issues git-credential --dir '" + folder.string() + "'");
  }
  // A single quote in a folder's name is legal on disk but would end the quoting of the helper
  // line, so an error is expected instead of a helper.
  dir.write("it's/tavrel", "", 0755);
  auto quoted = build_agent_git_env(Env({{"PATH", dir.file("it's").string()}}, "."), folder, "h", kBot,
                                    dir.file("bin one/tavrel"));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().code, 1);
  EXPECT_EQ(quoted.error().message, "a quote in the executable's or the run's path");
  // The same refusal when the quote is in the run's folder and not in the program's path.
  EXPECT_FALSE(build_agent_git_env(Env(), dir.mkdir("run/o'k"), "h", kBot, std::nullopt));
}

TEST(AgentEnv, RequestIdsAndModelEntries) {
  struct Case {
    std::string id;
    bool used;
  };
  // Lengths 7 and 65 lie just outside the limits and 64 just inside; the underscore is refused
  // although the length fits.
  for (const Case& c : {Case{"abcdefg", false}, Case{std::string(65, 'a'), false}, Case{"abcd_efgh", false},
                        Case{"abcd-1234", true}, Case{std::string(64, 'Z'), true}}) {
    SCOPED_TRACE(c.id);
    auto git = build_agent_git_env(Env({{"TAVREL_REQUEST_ID", c.id}}, "."), "/run/f", "h", kBot, std::nullopt);
    ASSERT_TRUE(git);
    // Looks for the exact entry and not just the variable's name, because a refused id may be
    // replaced by the current request's own.
    const bool named = std::ranges::find(git->entries, "TAVREL_REQUEST_ID=" + c.id) != git->entries.end();
    EXPECT_EQ(named, c.used);
  }
  EXPECT_EQ(build_gateway_agent_env({"deepseek-v3", "run-1234"}),
            (Entries{"ANTHROPIC_BASE_URL=http://127.0.0.1:3425", "ANTHROPIC_AUTH_TOKEN=zorvik",
                     "ANTHROPIC_API_KEY=zorvik", "ANTHROPIC_MODEL=deepseek-v3",
                     "ANTHROPIC_CUSTOM_HEADERS=X-Pellow-Session: run-1234"}));
  // kXhigh comes last in the table of words, so this row would notice an enumerator out of step
  // with it. No model is given, so there is no model entry.
  EXPECT_EQ(build_claude_model_env({"r", std::nullopt, ReasoningEffort::kXhigh}, "claude"),
            (Entries{"CLAUDE_CODE_EFFORT_LEVEL=xhigh"}));
  EXPECT_EQ(build_claude_model_env({"r", "opus", ReasoningEffort::kLow}, "claude"),
            (Entries{"ANTHROPIC_MODEL=opus", "CLAUDE_CODE_EFFORT_LEVEL=low"}));
  // The kind is case-sensitive: "Claude" gets nothing even though a model is set.
  EXPECT_TRUE(build_claude_model_env({"r", "opus", std::nullopt}, "Claude").empty());
}

TEST(AgentLabels, SlugsAndTheReviewerTab) {
  // The space and the dot each become a hyphen, while the colons of the prefix stay as they are.
  EXPECT_EQ(slugify_text("model::", "Claude Opus 4.1"), "model::claude-opus-4-1");
  EXPECT_EQ(slugify_text("", "gpt-5.1-codex"), "gpt-5-1-codex");
  // Each accented letter is two bytes but gives one hyphen, so the count goes by characters.
  EXPECT_EQ(slugify_text("", "\xC3\xA9t\xC3\xA9"), "-t-");
  EXPECT_EQ(slugify_text("author::", "codex"), "author::codex");
  EXPECT_EQ(slugify_text("model::", ""), "model::");

  // herdr is what the lookup will return for the row, and reason is the text expected; nullopt
  // stands for a tab that is ready.
  struct Case {
    nlohmann::json run;
    std::expected<HerdrAgentState, std::string> herdr;
    std::optional<std::string> reason;
  };
  const std::string no_tab = "the exact review run has no recorded tab";
  const std::string cannot = "Herdr cannot confirm the exact reviewer tab is ready";
  const std::string gone = "the exact reviewer tab is no longer ready for input";
  // The first three rows have no usable tab: a number, null and an empty text. The next two leave
  // Herdr's state unknown, by an error and by a missing status. Of the rest, only "done" in the
  // recorded tab t1 passes.
  const Case cases[] = {
      {{{"run_tab", 3}}, HerdrAgentState{"3", "done"}, no_tab},
      {{{"run_tab", nullptr}}, HerdrAgentState{}, no_tab},
      {{{"run_tab", ""}}, HerdrAgentState{}, no_tab},
      {{{"run_tab", "t1"}}, std::unexpected("herdr is not installed"), cannot},
      {{{"run_tab", "t1"}}, HerdrAgentState{"t1", std::nullopt}, cannot},
      {{{"run_tab", "t1"}}, HerdrAgentState{"t1", "done"}, std::nullopt},
      {{{"run_tab", "t1"}}, HerdrAgentState{"t1", "working"}, gone},
      {{{"run_tab", "t1"}}, HerdrAgentState{"t2", "done"}, gone},
      {{{"run_tab", "t1"}}, HerdrAgentState{std::nullopt, "done"}, gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.dump());
    // Counts the lookups: Herdr must not be asked when no tab is recorded, and exactly once
    // otherwise.
    int asked = 0;
    auto reason = check_reviewer_tab_ready(c.run, "reviewer-1", [&](std::string_view agent) {
      ++asked;
      EXPECT_EQ(agent, "reviewer-1");
      return c.herdr;
    });
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(asked, c.reason == no_tab ? 0 : 1);
  }
}

// Runs the real lookup against a fake herdr program, so the command and the reading of its answer
// are covered as well.
TEST(AgentLabels, TheTabCheckAsksTheMachinesHerdr) {
  testing::TempDir dir;
  // The fake program takes its answers from this file: rev-1 is done in t1 and rev-2 still working
  // in t2.
  dir.write("herdr.json", R"({"agents":[{"name":"rev-1","tab_id":"t1","agent_status":"done"},
                                        {"name":"rev-2","tab_id":"t2","agent_status":"working"}],
                              "workspaces":[],"tabs":[]})");
  const Env env({{"TAVREL_HERDR_SESSION", "s1"},
                 {"TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr"},
                 {"FAKE_HERDR_STATE", dir.file("herdr.json").string()},
                 {"TAVREL_WORKSPACE_DIR", dir.file("no-workspace").string()},
                 {"PATH", "/usr/bin:/bin"}},
                dir.path().string());
  LocalRunner runner(env);
  const auto lookup = herdr_agent_lookup(runner, env);
  EXPECT_EQ(check_reviewer_tab_ready({{"run_tab", "t1"}}, "rev-1", lookup), std::nullopt);
  EXPECT_EQ(check_reviewer_tab_ready({{"run_tab", "t2"}}, "rev-2", lookup),
            "the exact reviewer tab is no longer ready for input");
  // An agent that Herdr does not list is an error of the lookup, so the reason is that Herdr
  // cannot confirm, not that the tab is gone.
  EXPECT_EQ(check_reviewer_tab_ready({{"run_tab", "t9"}}, "nobody", lookup),
            "Herdr cannot confirm the exact reviewer tab is ready");
  // Without a session the lookup fails before any herdr command is run, and the reason is the same
  // as for an unknown agent.
  const Env no_session({{"PATH", "/usr/bin:/bin"}, {"TAVREL_WORKSPACE_DIR", dir.file("no-workspace").string()}},
                       dir.path().string());
  EXPECT_EQ(check_reviewer_tab_ready({{"run_tab", "t1"}}, "rev-1", herdr_agent_lookup(runner, no_session)),
            "Herdr cannot confirm the exact reviewer tab is ready");
}

TEST(Capacity, TheReadingOfThePlatformHost) {
  using nlohmann::json;
  struct Case {
    json reading;
    CapacityVerdict verdict;
  };
  // The rows cover the choice of host and each refusal. 2048 is taken from the platform host
  // although a site comes first, and a lone site is used when there is no platform. 1 is the
  // smallest reading accepted. A missing name reads "the platform host", and a missing error text
  // "unreachable".
  const Case cases[] = {
      {json::object(), std::unexpected("the capacity reading has no hosts")},
      {{{"hosts", json::array()}}, std::unexpected("the capacity reading has no hosts")},
      {{{"hosts", {{{"role", "site"}, {"host", "s1"}, {"reachable", true}, {"headroom_mib", 5}},
                   {{"role", "platform"}, {"host", "p1"}, {"reachable", true}, {"headroom_mib", 2048}}}}},
       2048},
      {{{"hosts", {{{"role", "site"}, {"host", "s1"}, {"reachable", true}, {"headroom_mib", 0}}}}},
       std::unexpected("s1 has no headroom (0 MiB)")},
      {{{"hosts", {{{"role", "platform"}, {"reachable", true}, {"headroom_mib", -512}}}}},
       std::unexpected("the platform host has no headroom (-512 MiB)")},
      {{{"hosts", {{{"role", "platform"}, {"host", "p"}, {"reachable", true}, {"headroom_mib", 1}}}}}, 1},
      {{{"hosts", {{{"role", "platform"}, {"host", "p"}, {"reachable", true}, {"headroom_mib", 1.5}}}}},
       std::unexpected("p gave no headroom reading")},
      {{{"hosts", {{{"role", "platform"}, {"host", "p"}, {"reachable", "true"}, {"headroom_mib", 1}}}}},
       std::unexpected("p is not readable (unreachable)")},
      {{{"hosts", {{{"role", "platform"}, {"host", "p"}, {"reachable", false}, {"error", "ssh timed out"}}}}},
       std::unexpected("p is not readable (ssh timed out)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reading.dump());
    // The verdict is compared as a whole, so a row fails on a wrong number, on a wrong message,
    // and on a value where an error is due.
    EXPECT_EQ(parse_capacity_reading(c.reading), c.verdict);
  }
}

}  // namespace
}  // namespace tavrel
