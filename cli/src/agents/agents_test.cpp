// The agents family's pure pieces: the manifest's entries, the sign-in judgement, the server
// entry of an agent's configuration, hermes's outputs, the wizard's menu and choice, the
// browser's words and the sign-in address.

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/agents/agents.hpp"
#include "cli/src/agents/hermes.hpp"
#include "cli/src/agents/integration.hpp"
#include "cli/src/agents/manifest.hpp"
#include "cli/src/agents/signed_in.hpp"
#include "cli/src/agents/unlink.hpp"
#include "cli/src/agents/wizard.hpp"
#include "cli/src/agents/workspace_sign_in.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/agents_fixture.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// With nothing but a kind, the name, the binary and the login command are all derived from it:
// "amp" gives name amp, binary amp and login argv {"amp"}. The probe stays absent and herdr
// defaults to true.
TEST(AgentsManifest, EntriesTakeTheirDefaultsAndOnlyWhatIsWellTyped) {
  const fs::path home = "/h";
  const auto only_kind = parse_agent_kind(json{{"kind", "amp"}}, home);
  ASSERT_TRUE(only_kind);
  EXPECT_EQ(only_kind->name, "amp");
  EXPECT_EQ(only_kind->binary, "amp");
  EXPECT_EQ(only_kind->login_argv, std::vector<std::string>{"amp"});
  EXPECT_FALSE(only_kind->signed_in);
  EXPECT_TRUE(only_kind->herdr);
  // The kind is the one field with no default, so an entry whose kind is a number gives no agent
  // at all rather than a half-filled one.
  EXPECT_FALSE(parse_agent_kind(json{{"kind", 3}}, home));

  struct Case {
    json entry;
    bool herdr;
    std::optional<std::uint64_t> port;
    std::optional<std::int64_t> ok_exit;  // none: no probe
  };
  // A mistyped optional field falls back to its default and does not reject the entry. Port 1.5 or
  // -1 counts as no port, herdr "no" stays true, and ok_exit "1" becomes 0 while its probe
  // survives. An argv of numbers is different: without a usable command the whole probe is
  // dropped.
  const Case cases[] = {
      {{{"kind", "a"}, {"herdr", nullptr}}, true, std::nullopt, std::nullopt},
      {{{"kind", "a"}, {"herdr", "no"}}, true, std::nullopt, std::nullopt},
      {{{"kind", "a"}, {"herdr", false}}, false, std::nullopt, std::nullopt},
      {{{"kind", "a"}, {"login", {{"port", 1.5}}}}, true, std::nullopt, std::nullopt},
      {{{"kind", "a"}, {"login", {{"port", -1}}}}, true, std::nullopt, std::nullopt},
      {{{"kind", "a"}, {"login", {{"port", 1455}}}}, true, 1455, std::nullopt},
      {{{"kind", "a"}, {"signed_in", {{"argv", {"a", "status"}}, {"ok_exit", "1"}}}}, true, std::nullopt, 0},
      {{{"kind", "a"}, {"signed_in", {{"argv", {"a"}}, {"ok_exit", 3}}}}, true, std::nullopt, 3},
      {{{"kind", "a"}, {"signed_in", {{"argv", {1, 2}}}}}, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    const auto kind = parse_agent_kind(c.entry, home);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->herdr, c.herdr);
    EXPECT_EQ(kind->login_port, c.port);
    // The probe is folded into one optional so that "no probe" and "probe with exit 0" compare as
    // different results.
    EXPECT_EQ(kind->signed_in ? std::optional(kind->signed_in->ok_exit) : std::nullopt, c.ok_exit);
  }

  // A trailing slash marks a folder and is then stripped, however many there are, so "a//" becomes
  // folder /h/a. The number 7 is dropped, which leaves three paths out of four.
  const auto paths = parse_agent_kind(json{{"kind", "k"}, {"auth_paths", {".kimi-code/credentials/", "a//", "f", 7}}}, home);
  ASSERT_EQ(paths->auth_paths.size(), 3u);
  EXPECT_EQ(paths->auth_paths[0].path, home / ".kimi-code/credentials");
  EXPECT_TRUE(paths->auth_paths[0].folder);
  EXPECT_EQ(paths->auth_paths[1].path, home / "a");
  EXPECT_TRUE(paths->auth_paths[1].folder);
  EXPECT_FALSE(paths->auth_paths[2].folder);
  // Without a home folder a relative path is kept as it was written instead of being joined to
  // something.
  EXPECT_EQ(parse_agent_kind(json{{"kind", "k"}, {"auth_paths", {"x/y"}}}, std::nullopt)->auth_paths[0].path, "x/y");
}

TEST(AgentsManifest, AnUnusableManifestGivesTheBuiltInKinds) {
  testing::TempDir dir;
  const std::vector<std::string> builtin = {"claude", "codex", "opencode", "pi", "hermes", "pellow"};
  // Four ways to be unusable: not JSON, not an object, an empty list, and a list in which no entry
  // has a string kind. The last one shows that skipping the bad entries until none is left also
  // leads to the built-in kinds.
  for (const std::string text : {"not json", "[]", R"({"agents": []})", R"({"agents": [{"kind": 1}, 2]})"}) {
    SCOPED_TRACE(text);
    const fs::path file = dir.write("agents.json", text);
    const Env env({{"TAVREL_AGENTS_MANIFEST", file.string()}, {"HOME", "/h"}}, "/");
    std::vector<std::string> kinds;
    for (const AgentKind& kind : load_agents_manifest(env)) kinds.push_back(kind.kind);
    EXPECT_EQ(kinds, builtin);
  }
  // The carried template is pinned by its byte count, so an edit to it must change this number as
  // well, and probably the indexes below.
  EXPECT_EQ(agents_manifest_source().size(), 15283u);
  // The template goes through a file and the variable, the way a person's own manifest would be
  // loaded, so the same parser judges it. It carries 16 kinds, against the six built in.
  const fs::path file = dir.write("agents.json", agents_manifest_source());
  const auto carried = load_agents_manifest(Env({{"TAVREL_AGENTS_MANIFEST", file.string()}, {"HOME", "/h"}}, "/"));
  ASSERT_EQ(carried.size(), 16u);
  // These indexes follow the template's order, which the next test spells out: 8 is cursor, 12 is
  // kimi and 15 is pellow. Inserting an entry before them shifts all three.
  EXPECT_EQ(carried[8].binary, "cursor-agent");
  EXPECT_FALSE(carried[15].herdr);
  EXPECT_EQ(carried[12].auth_paths[0].path, fs::path("/h/.kimi-code/credentials"));
}

// The server entry each carried kind names: the checkout files refuse a template entry whose
// format or key differs from the one they write, so a slip here silently stops an agent's file.
TEST(AgentsManifest, TheCarriedTemplateNamesEachKindsServerEntry) {
  struct Row {
    const char* kind;
    const char* format;  // nullptr: the kind has no "mcp"
    const char* key;
  };
  // The order matters, since row i is compared with entry i of the template. A new kind needs its
  // row at the same position.
  const Row rows[] = {
      {"claude", "json", "mcpServers.tavrel"},   {"codex", "toml", "mcp_servers.tavrel"},
      {"agy", "json", "mcpServers.tavrel"},      {"omp", "json", "mcpServers.tavrel"},
      {"pi", "json", "mcpServers.tavrel"},       {"opencode", "json", "mcp.tavrel"},
      {"gemini", "json", "mcpServers.tavrel"},   {"copilot", "json", "mcpServers.tavrel"},
      {"cursor", "json", "mcpServers.tavrel"},   {"amp", "json", "amp.mcpServers.tavrel"},
      {"droid", "json", "mcpServers.tavrel"},    {"grok", "toml", "mcp_servers.tavrel"},
      {"kimi", "json", "mcpServers.tavrel"},     {"qwen", "json", "mcpServers.tavrel"},
      {"hermes", "yaml", "mcp_servers.tavrel"},  {"pellow", nullptr, nullptr},
  };
  // The template is read here as raw JSON, as write_agent_tool_configs reads it, because the "mcp"
  // object is taken from there and not from the parsed AgentKind.
  const auto source = records::parse_json_value(agents_manifest_source());
  ASSERT_TRUE(source && source->is_object());
  EXPECT_EQ((*source)["version"], 1);
  const json& agents = (*source)["agents"];
  ASSERT_EQ(agents.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const json& entry = agents[i];
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(entry["kind"], row.kind);
    // A row without a format stands for a kind that must have no "mcp" at all. Its absence is what
    // makes the checkout files pass over that kind without naming it.
    if (!row.format) {
      EXPECT_FALSE(entry.contains("mcp"));
      continue;
    }
    ASSERT_TRUE(entry["mcp"].is_object());
    EXPECT_EQ(entry["mcp"]["format"], row.format);
    EXPECT_EQ(entry["mcp"]["key"], row.key);
    // The command key has to be present even when it has no value: null is a valid answer here, a
    // missing key is not.
    EXPECT_TRUE(entry["mcp"].contains("command"));
    EXPECT_TRUE(entry["mcp"]["command"].is_null() || entry["mcp"]["command"].is_array());
  }
}

TEST(AgentsManifest, BuiltInCredentialFilesFollowTheAgentsOwnVariables) {
  struct Case {
    Env::Vars vars;
    std::string kind;
    std::optional<fs::path> file;
  };
  // An agent's own variable wins over the home folder, but an empty one counts as unset, so
  // CLAUDE_CONFIG_DIR="" still gives the path under /h. An empty HOME likewise gives way to
  // USERPROFILE. CODEX_HOME without any home folder gives no path, and neither does a kind with no
  // known credential file.
  const Case cases[] = {
      {{{"HOME", "/h"}}, "claude", "/h/.claude/.credentials.json"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", ""}}, "claude", "/h/.claude/.credentials.json"},
      {{{"HOME", "/h"}, {"CODEX_HOME", "/c"}}, "codex", "/c/auth.json"},
      {{{"CODEX_HOME", "/c"}}, "codex", std::nullopt},
      {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "pi", "/u/.pi/agent/auth.json"},
      {{{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}}, "opencode", "/x/opencode/auth.json"},
      {{{"HOME", "/h"}}, "pellow", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(agent_credential_paths(Env(c.vars, "/"), c.kind), c.file);
  }
  // The indexes follow the built-in order checked above: 0 is claude, 1 is codex and 4 is hermes.
  const auto kinds = builtin_agent_kinds(Env({{"HOME", "/h"}}, "/"));
  EXPECT_EQ(kinds[1].login_argv, (std::vector<std::string>{"codex", "login", "--device-auth"}));
  ASSERT_TRUE(kinds[4].signed_in);
  EXPECT_EQ(kinds[4].signed_in->line, "Providers:");
  EXPECT_EQ(kinds[4].signed_in->none, std::vector<std::string>{"none connected"});
  EXPECT_FALSE(kinds[0].signed_in);
}

TEST(AgentsSignIn, ProbeOutputsAndCredentialFilesDecide) {
  // The plain probe names no output line, so its exit code alone decides. The hermes probe reads
  // the value after "Providers:" and compares it with the words for "none" and for "cannot tell".
  SignedInProbe plain{{"claude", "auth", "status"}, 0, std::nullopt, {}, {}};
  SignedInProbe hermes{{"hermes", "status"}, 0, "Providers:", {"none connected"}, {"unknown"}};
  struct Case {
    const SignedInProbe* probe;
    int exit;
    std::string output;
    SignInState state;
  };
  // With a line to look for, "  Providers:  none connected\r\n" loses its indent, its inner blanks
  // and its line ending, and the rest matches the "none" word. An empty value, a missing line or a
  // wrong exit code says nothing either way and gives kCannotTell. For the plain probe exit 1
  // means not signed in, whatever the text says.
  const Case cases[] = {
      {&plain, 0, "", SignInState::kSignedIn},
      {&plain, 1, "signed in", SignInState::kNotSignedIn},
      {&hermes, 0, "Hermes\r\n  Providers:  none connected\r\n", SignInState::kNotSignedIn},
      {&hermes, 0, "Providers: unknown", SignInState::kCannotTell},
      {&hermes, 0, "Providers: anthropic", SignInState::kSignedIn},
      {&hermes, 0, "Providers:", SignInState::kCannotTell},
      {&hermes, 0, "no such line", SignInState::kCannotTell},
      {&hermes, 2, "Providers: anthropic", SignInState::kCannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(judge_probe_output(*c.probe, c.exit, c.output), c.state);
  }

  testing::TempDir dir;
  dir.write("full", "x");
  dir.write("empty", "");
  dir.mkdir("empty_folder");
  dir.write("folder/one", "x");
  fs::create_symlink(dir.file("full"), dir.file("link"));
  struct PathCase {
    std::vector<AuthPath> paths;
    SignInState state;
  };
  // A path counts when it exists as the declared type and holds something: a non-empty file, or a
  // folder with an entry in it. A folder declared as a file does not count. An empty list gives
  // kCannotTell, since there was nothing to look at. The case with three paths has all of them in
  // place, so it does not settle whether one would be enough.
  const PathCase path_cases[] = {
      {{}, SignInState::kCannotTell},
      {{{dir.file("full"), false}, {dir.file("folder"), true}, {dir.file("link"), false}}, SignInState::kSignedIn},
      {{{dir.file("empty"), false}}, SignInState::kNotSignedIn},
      {{{dir.file("empty_folder"), true}}, SignInState::kNotSignedIn},
      {{{dir.file("folder"), false}}, SignInState::kNotSignedIn},
      {{{dir.file("missing"), false}}, SignInState::kNotSignedIn},
  };
  for (const PathCase& c : path_cases) EXPECT_EQ(judge_auth_paths(c.paths), c.state);
}

// A kind can work here only where herdr may start it, its program is found and it is signed in:
// the manifest alone names kinds that cannot run here.
TEST(AgentsSignIn, OnlyKindsHerdrMayStartFoundAndSignedInAreStartable) {
  testing::EnvBuilder env;
  testing::FakeAgents agents(env);
  // Builds an entry whose probe runs "<kind> auth" and takes exit 0 as signed in. The answers
  // below are keyed by the same two words, as "gemini.auth".
  const auto probe = [](const char* kind) {
    return json{{"kind", kind}, {"signed_in", {{"argv", {kind, "auth"}}, {"ok_exit", 0}}}};
  };
  // Installed, and ruled out by herdr being false.
  json hidden = probe("claude");
  hidden["herdr"] = false;
  // The probe exits 0, but the line it must find is never printed, so the result is kCannotTell,
  // which is not enough to be startable.
  json unsure = probe("opencode");
  unsure["signed_in"]["line"] = "Account:";
  env.temp().write("agents.json", json{{"agents", {probe("codex"), probe("gemini"), probe("pi"), hidden, unsure}}}.dump());
  env.set("TAVREL_AGENTS_MANIFEST", env.temp().file("agents.json").string());
  // No answer is set for codex, so the expected result relies on what the fixture's program does
  // by itself.
  for (const char* kind : {"codex", "gemini", "claude", "opencode"}) agents.install(kind);  // pi is not installed
  agents.answer("gemini.auth", "", 1);     // not signed in
  agents.answer("opencode.auth", "", 0);   // no "Account:" line: cannot tell
  // pi would pass its probe, so the missing program is the one reason it is left out.
  agents.answer("pi.auth", "", 0);
  // The environment is built after the manifest variable is set, because the snapshot is what both
  // the runner and the manifest lookup use.
  const Env snapshot = env.build();
  LocalRunner runner(snapshot);
  EXPECT_EQ(startable_agent_kinds(snapshot, runner), std::vector<std::string>{"codex"});
}

// An agent program is one run with all it starts: one that hangs, or that exits but leaves a
// child holding its output, has given no answer at its limit, and nothing of it runs on.
TEST(AgentsProgramRun, AnAnswerNotWholeByTheLimitIsNone) {
  testing::TempDir dir;
  // The scripts are started directly by path, so they need the execute bit as well as the shebang
  // line.
  const auto script = [&](const char* name, const std::string& body) {
    const auto path = dir.write(name, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const std::string pid_file = dir.file("left.pid").string();
  // No exit code means the run gave no whole answer within its limit. The output is then not
  // compared.
  struct Case {
    const char* what;
    fs::path program;
    std::optional<std::int32_t> exit_code;
    std::string output;
  };
  // In the third script the shell exits at once, but its background child still holds the output
  // pipe. The backslashes keep the outer shell from expanding $$, so the inner shell writes its
  // own process id, and exec lets sleep keep that id. The file therefore names the very process
  // that must be gone afterwards. The first script's "noise" goes to stderr, which has to come
  // back empty.
  const Case cases[] = {
      {"answers at once", script("quick", "echo 'Providers: a'; echo noise >&2; exit 3\n"), 3, "Providers: a"},
      {"hangs", script("hang", "exec sleep 30\n"), std::nullopt, ""},
      {"leaves a child holding its output",
       script("orphan", "echo 'Providers: a'\nsh -c \"echo \\$\\$ > '" + pid_file + "'; exec sleep 30\" &\nexit 0\n"), std::nullopt,
       "Providers: a"},
  };
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}}, "/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    // One second is far below the scripts' 30 s sleep, so a run that waited for the child would
    // break the upper bound of five seconds.
    const auto run = run_agent_program(runner, c.program, {}, std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, c.exit_code);
    if (c.exit_code) {
      EXPECT_EQ(run->stdout_text, c.output);
    }
    EXPECT_TRUE(run->stderr_text.empty());
    EXPECT_LT(took, std::chrono::seconds(5));
    // The lower bound shows that the run really waited for its limit and did not give up when the
    // shell exited. It allows 100 ms of slack under the full second.
    if (!c.exit_code) {
      EXPECT_GE(took, std::chrono::milliseconds(900));
    }
  }
  // The child the third one left was ended with the run.
  const pid_t left = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);  // until its new parent reaps it
  // Signal 0 is not delivered; it only asks whether the process id exists. A killed process keeps
  // its id until its parent reaps it, so the check is repeated every 20 ms for up to five seconds.
  while (::kill(left, 0) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(left, 0), 0);
}

// A sign-in probe, a registration or a version asked of an agent program runs the vendor's code:
// the person's GitLab token stays out of its environment.
TEST(AgentsProgramRun, TheAgentGetsNoneOfTheProgramsSecrets) {
  testing::TempDir dir;
  // The form ${NAME-unset} prints "unset" only when the variable is missing. An empty value would
  // print nothing, so this tells a removed token from a blanked one. FOO shows that the rest of
  // the environment is still passed on.
  const auto program = dir.write("agent", "#!/bin/sh\necho \"${TAVREL_GITLAB_TOKEN-unset}|$FOO\"\n");
  fs::permissions(program, fs::perms::owner_all);
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}, {"TAVREL_GITLAB_TOKEN", "glpat-person"}, {"FOO", "bar"}}, "/"));
  const auto run = run_agent_program(runner, program, {}, std::chrono::seconds(5));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_text, "unset|bar");
}

TEST(AgentsIntegration, TheServerEntryIsTavrelsOnlyAsTavrelWritesIt) {
  const json base = {{"command", "/usr/local/bin/tavrel"}, {"args", {"mcp", "--profile", "dev"}}};
  // Returns the base entry with one key replaced or added, so each case differs from a connected
  // entry in a single point.
  auto with = [&](const char* key, json value) {
    json entry = base;
    entry[key] = std::move(value);
    return json{{"tavrel", entry}};
  };
  struct Case {
    json servers;
    json connected;
  };
  // The result has three values. True is an entry that starts tavrel with "mcp" as its first
  // argument, false is an entry that is switched off or starts something else, and null means
  // there is no readable entry. The program is known by its file name, so another folder or an
  // .exe ending is accepted. A "disabled" that is not a boolean is ignored, while a command that
  // is not a string makes the entry unreadable.
  const Case cases[] = {
      {{{"tavrel", base}}, true},
      {with("command", "C:\\bin\\tavrel.exe"), true},
      {with("command", "/usr/bin/other"), false},
      {with("args", {"serve"}), false},
      {with("args", "mcp"), false},
      {with("disabled", true), false},
      {with("disabled", "yes"), true},
      {with("enabled", false), false},
      {with("command", 3), nullptr},
      {{{"other", base}}, nullptr},
      {json::array(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers.dump());
    EXPECT_EQ(server_entry_connected(c.servers), c.connected);
  }
}

TEST(AgentsIntegration, TheRecordKeepsWhatItDoesNotKnowAndNotesEachThingOnce) {
  testing::TempDir dir;
  // A record of the wrong shape is read as an empty one, so the callers can rely on "agents" being
  // an object.
  for (const std::string text : {"[1]", R"({"agents": 3})"}) {
    dir.write("config/agents-added.json", text);
    EXPECT_EQ(load_agents_added(dir.file("config")).value, (json{{"agents", json::object()}}));
  }
  // Without a config folder there is no path, hence nowhere to save the record.
  EXPECT_FALSE(load_agents_added(std::nullopt).path);
  // The key "keep" is not one the record uses. It has to survive the load and the save, or a
  // rewrite would lose what something else stored there.
  dir.write("config/agents-added.json", R"({"agents": {}, "keep": 1})");
  AgentsAddedRecord record = load_agents_added(dir.file("config"));
  note_agent_added(record, "hermes", "servers", "tavrel");
  note_agent_added(record, "hermes", "servers", "tavrel");
  // A file is the same entry only when its text is the same too. "one" noted twice gives one
  // entry, and "two" under the same name adds a second, so two remain.
  note_agent_file(record, "notes", dir.path(), "AGENTS.md", "one");
  note_agent_file(record, "notes", dir.path(), "AGENTS.md", "one");
  note_agent_file(record, "notes", dir.path(), "AGENTS.md", "two");
  save_agents_added(record);
  const json saved = *records::parse_json_value(dir.read("config/agents-added.json"));
  EXPECT_EQ(saved["keep"], 1);
  EXPECT_EQ(saved["agents"]["hermes"]["servers"], json::array({"tavrel"}));
  ASSERT_EQ(saved["agents"]["notes"]["files"].size(), 2u);
  // The digest is the SHA-256 of the text "one", in lower-case hex.
  EXPECT_EQ(saved["agents"]["notes"]["files"][0]["sha256"],
            "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
  // An empty list and a value of the wrong type both count as nothing added.
  EXPECT_FALSE(has_agent_additions(json{{"servers", json::array()}, {"files", "x"}}));
}

TEST(AgentsHermes, ListAndShowOutputsAreReadLineByLine) {
  // Two of these lines count. The first has the active mark and ends in CRLF; the second is
  // archived, and its "+2" is read as 2. The others are refused: a blank line, a count with no
  // number, brackets without "folder(s)", a negative count, a space after the closing bracket, and
  // a line led by an arrow.
  const auto projects = parse_hermes_project_list(
      "* tavrel-ng  Tavrel NG  [1 folder(s)]\r\n"
      "  old  Old (archived)  [+2 folder(s)]\n"
      "\n"
      "  nocount  No  [ folder(s)]\n"
      "  other  Other  [3 folders]\n"
      "  neg  Neg  [-1 folder(s)]\n"
      "  trailing  Trailing  [4 folder(s)] \n"
      "\xe2\x86\x92 arrow  Arrow  [1 folder(s)]\n");
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0].slug, "tavrel-ng");
  EXPECT_TRUE(projects[0].active);
  EXPECT_EQ(projects[0].folders, 1u);
  EXPECT_TRUE(projects[1].archived);
  EXPECT_EQ(projects[1].folders, 2u);

  // Folders are read from the lines after "folders:". The indent, the star and trailing blanks go,
  // and the empty line between them does not end the list. The "(primary)" mark stays and is left
  // to the matching step.
  EXPECT_EQ(parse_hermes_show_folders("tavrel-ng\nfolders:\n  * C:/Src/Tavrel (primary)\n\n  /x/y  \n"),
            (std::vector<std::string>{"C:/Src/Tavrel (primary)", "/x/y"}));
  // Before comparing, the "(primary)" mark, letter case, the kind of slash and a trailing slash
  // are evened out, so both sides become c:/src/tavrel. The whole path must then match: a
  // subfolder is not the folder itself.
  EXPECT_TRUE(hermes_folder_matches("C:/Src/Tavrel (primary)", "c:\\src\\tavrel\\"));
  EXPECT_TRUE(hermes_folder_matches("/X/Y/", "/x/y"));
  EXPECT_FALSE(hermes_folder_matches("/x/y/sub", "/x/y"));
}

TEST(AgentsWizard, TheMenuFollowsTheAccountsAndTheChoiceIsStrict) {
  const json available = {{{"kind", "claude"}, {"account", "claude"}}, {{"kind", "codex"}, {"account", "chatgpt"}},
                          {{"kind", "gemini"}, {"account", "google"}}, {{"kind", "agy"}, {"account", "google"}},
                          {{"kind", "omp"}, {"account", "own_key"}},   {{"kind", "pi"}, {"account", "claude"}}};
  // Kinds are grouped by account in the order they first appear, so gemini and agy share the
  // google entry. A kind with its own key goes to not_asked. pi uses the claude account, but it is
  // listed neither under that entry nor in not_asked.
  const AccountMenu menu = build_account_menu(available);
  ASSERT_EQ(menu.entries.size(), 3u);
  EXPECT_EQ(menu.entries[0].kinds, std::vector<std::string>{"claude"});
  EXPECT_EQ(menu.entries[2].kinds, (std::vector<std::string>{"gemini", "agy"}));
  EXPECT_EQ(menu.not_asked, std::vector<std::string>{"omp"});

  struct Case {
    std::string answer;
    std::expected<std::vector<std::size_t>, std::string> chosen;
  };
  // Answers count from 1 and results from 0. "3,1 3" gives {2, 0}: commas and blanks both
  // separate, the order typed is kept, and the repeated 3 is dropped. One bad word refuses the
  // whole answer, and a number too large for the integer type is reported like any other out of
  // range. The message shows the word in lower case, so X is named as x.
  const Case cases[] = {
      {"", std::vector<std::size_t>{}},     {" none ", std::vector<std::size_t>{}},
      {"N", std::vector<std::size_t>{}},    {"ALL", std::vector<std::size_t>{0, 1, 2}},
      {"3,1 3", std::vector<std::size_t>{2, 0}}, {"+2", std::vector<std::size_t>{1}},
      {"0", std::unexpected("0 is not one of 1..3")}, {"4", std::unexpected("4 is not one of 1..3")},
      {"-1", std::unexpected("-1 is not one of 1..3")}, {"1;2", std::unexpected("1;2 is not one of 1..3")},
      {"X", std::unexpected("x is not one of 1..3")},
      {"99999999999999999999", std::unexpected("99999999999999999999 is not one of 1..3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parse_account_choice(c.answer, 3), c.chosen);
  }
}

TEST(AgentsBrowser, OnlyHttpsAddressesWithoutBlanksAreOpenedAndBrowserWordsTakeThem) {
  struct UrlCase {
    std::string url;
    bool usable;
  };
  // The scheme has to be lower-case https, and blanks are refused in their Unicode forms too, such
  // as the no-break space and the line separator, as is the DEL character. In the address with an
  // @ before the path, the real host is elsewhere.example and the familiar name is mere user info.
  // An @ in the query is harmless and accepted.
  const UrlCase urls[] = {{"https://x.example/a?b=c", true}, {"http://x.example", false}, {"HTTPS://x", false},
                          {"https://x y", false},            {"https://x\ty", false},     {"https://x\u00a0y", false},
                          {"https://x\u2028", false},        {"https://x\x7f", false},    {"", false},
                          {"https://login.lab.example@elsewhere.example/device", false},
                          {"https://x.example/device?user=a@b", true}};
  for (const UrlCase& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_usable_sign_in_url(c.url), c.usable);
  }
  const std::string url = "https://u";
  // The address replaces %s wherever it stands, also twice within one word. When the command has
  // no %s, the address is added as the last word.
  EXPECT_EQ(browser_words("firefox --new-window %s", url),
            (std::vector<std::string>{"firefox", "--new-window", url}));
  EXPECT_EQ(browser_words("firefox", url), (std::vector<std::string>{"firefox", url}));
  EXPECT_EQ(browser_words(" b  --url=%s,%s ", url), (std::vector<std::string>{"b", "--url=" + url + "," + url}));
  // A command of blanks alone has no program to start, so the result is none and not an empty
  // list.
  EXPECT_EQ(browser_words("   ", url), std::nullopt);
  // Quotes group a program under a folder with a space, and its arguments; a backslash stays.
  EXPECT_EQ(browser_words(R"("C:\Program Files\Mozilla Firefox\firefox.exe" -new-tab "%s")", url),
            (std::vector<std::string>{R"(C:\Program Files\Mozilla Firefox\firefox.exe)", "-new-tab", url}));
  // Quotes may open in the middle of a word, and a pair with nothing inside still makes an empty
  // argument.
  EXPECT_EQ(browser_words("'/opt/My Browser/run' --url='%s' \"\"", url),
            (std::vector<std::string>{"/opt/My Browser/run", "--url=" + url, ""}));
  // A quote that is never closed makes the whole command unusable; it does not run on to the end
  // of the text.
  EXPECT_EQ(browser_words("\"/opt/My Browser/run --new", url), std::nullopt);
}

TEST(AgentsLogin, KindAndWorkspaceBecomeOneSegmentEach) {
  EXPECT_EQ(agent_login_path("ws-a-b", "claude"), "/api/workspaces/ws-a-b/agents/claude/login");
  // The slashes are encoded, so the kind stays a single segment and its dots cannot climb out of
  // the agents path. Left as they are, # and ? would cut the path off at a fragment or a query.
  EXPECT_EQ(agent_login_path("ws-a-b", "x/../y"), "/api/workspaces/ws-a-b/agents/x%2F..%2Fy/login");
  EXPECT_EQ(agent_login_path("ws#a", "claude?x"), "/api/workspaces/ws%23a/agents/claude%3Fx/login");
  // An empty segment, "." and ".." contain nothing that encoding would change, yet they alter the
  // path they stand in, so they are refused. The check is on the start of the message, since the
  // reason after the colon may vary.
  for (const auto& [workspace, kind, message] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ws-a", "", "\"\" is not a usable agent kind: "},
           {"ws-a", "..", "\"..\" is not a usable agent kind: "},
           {".", "claude", "\".\" is not a usable workspace name: "}}) {
    auto path = agent_login_path(workspace, kind);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, 2);
    EXPECT_TRUE(path.error().message.starts_with(message)) << path.error().message;
  }
}

// The five subcommands as the grammar reads them: what parses, into which value, and what is a
// usage error before any handler runs.
TEST(AgentsGrammar, SubcommandsParseIntoTheirValues) {
  grammar::Command root("tavrel");
  grammar::Command agents("agents", "Agents");
  add_agents_grammar(agents);
  root.with_subcommand(std::move(agents.requiring_subcommand()));
  // Runs one command line through the grammar and then through the conversion to a typed command.
  // A failure in either step gives none, so the cases do not tell which one refused it.
  auto parsed_of = [&](std::vector<std::string> args) -> std::optional<AgentsCommand> {
    args.insert(args.begin(), "agents");
    grammar::Parsed parsed;
    if (grammar::parse(root, args, parsed)) return std::nullopt;
    auto command = parse_agents_command(*parsed.matches.subcommand());
    return command ? std::optional(*command) : std::nullopt;
  };
  // Suits login and setup alone: for another subcommand std::get would throw.
  auto timeout_of = [&](std::vector<std::string> args) -> std::optional<std::uint64_t> {
    auto command = parsed_of(std::move(args));
    if (!command) return std::nullopt;
    if (const auto* login = std::get_if<AgentsLogin>(&*command)) return login->timeout;
    return std::get<AgentsSetup>(*command).timeout;
  };
  const struct {
    std::vector<std::string> args;
    std::optional<std::uint64_t> timeout;  // none: a usage error
  } timeouts[] = {
      {{"login", "claude"}, 300},
      {{"login", "claude", "--timeout", "60"}, 60},
      {{"login", "claude", "--timeout", "+5"}, 5},
      {{"login", "claude", "--timeout", "0"}, 0},
      {{"login", "claude", "--timeout", "18446744073709551615"}, UINT64_MAX},
      {{"login", "claude", "--timeout", "18446744073709551616"}, std::nullopt},
      {{"login", "claude", "--timeout", "-1"}, std::nullopt},
      {{"login", "claude", "--timeout", "1.5"}, std::nullopt},
      {{"setup"}, 300},
      {{"setup", "--timeout", "+120"}, 120},
      {{"setup", "--timeout", "18446744073709551615"}, UINT64_MAX},
  };
  for (const auto& c : timeouts) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(timeout_of(c.args), c.timeout);
  }

  auto login = parsed_of({"login", "claude", "--timeout", "60"});
  ASSERT_TRUE(login);
  EXPECT_FALSE(std::get<AgentsLogin>(*login).no_open);
  EXPECT_FALSE(std::get<AgentsLogin>(*login).workspace);
  // Given together, --print and --workspace yield no command.
  EXPECT_FALSE(parsed_of({"login", "claude", "--print", "--workspace", "ws-a-b"}));
  EXPECT_FALSE(parsed_of({"login"}));
  auto skills = parsed_of({"skills", "--check", "--force"});
  ASSERT_TRUE(skills);
  EXPECT_TRUE(std::get<AgentsSkills>(*skills).check && std::get<AgentsSkills>(*skills).force);
  auto unlink = parsed_of({"unlink"});
  ASSERT_TRUE(unlink);
  EXPECT_FALSE(std::get<AgentsUnlink>(*unlink).kind);
  auto setup = parsed_of({"setup"});
  ASSERT_TRUE(setup);
  EXPECT_FALSE(std::get<AgentsSetup>(*setup).no_open);
}

// Each recorded hermes project is archived within a minute of its own: a slow hermes that used
// up one project's time does not fail the next.
TEST(AgentsUnlink, EachHermesProjectHasItsOwnTime) {
  testing::TempDir dir;
  // The file only has to be found on the PATH as an executable. Its body never runs, because the
  // fake runner answers for that path.
  const fs::path hermes = dir.write("bin/hermes", "#!/bin/sh\n", 0755);
  const Env env({{"HOME", dir.file("home").string()}, {"PATH", dir.file("bin").string()}}, dir.path().string());
  const fs::path config = dir.mkdir("config");
  AgentsAddedRecord record = load_agents_added(config);
  // The projects are noted and saved first, since unlink_agents gets the config folder and not
  // this record.
  for (const char* slug : {"tavrel-a", "tavrel-b"}) note_agent_added(record, "hermes", "projects", json{{"slug", slug}});
  save_agents_added(record);

  testing::FakeClock clock;
  testing::FakeRunner runner;
  std::vector<std::chrono::nanoseconds> limits;
  runner.on_respond(
      hermes.string(), [](const testing::FakeCall&) { return true; },
      [&](const testing::FakeCall& call) {
        // A call made without a limit is stored as zero, so it would fail the comparison at the
        // end.
        limits.push_back(call.limit.value_or(std::chrono::nanoseconds::zero()));
        // Two calls per project take 50 s, which fits in its own minute. With a single minute for
        // both projects, the third call would find 10 s left instead of its full 20 s, and the
        // fourth none.
        clock.advance(std::chrono::seconds(25));  // each hermes call takes 25 s
        // "show" answers with the slug and an empty folder list; the other call needs no output,
        // just success.
        return testing::FakeAnswer::ok(call.args[1] == "show" ? call.args[2] + "\nfolders:\n" : "");
      });
  StringWriter out, err;
  Output output(out, err, false);
  Services services{clock, runner, curl_client_factory()};
  RunContext ctx{output, env, config, services};
  auto outcome = unlink_agents(ctx, std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(out.text(), "removed  hermes  project tavrel-a\nremoved  hermes  project tavrel-b\n");
  // Four calls, two for each project, all with the full 20 s limit.
  EXPECT_EQ(limits, std::vector<std::chrono::nanoseconds>(4, std::chrono::seconds(20)));
}

TEST(AgentsUnlink, LinesPadWithoutCutting) {
  // The outcome column takes nine characters with its gap, so "removed" and "kept" line up.
  // "opencode" is longer than the kind column, so it pushes the rest one place to the right and is
  // not cut.
  EXPECT_EQ(format_unlink_line(json{{"outcome", "removed"}, {"kind", "hermes"}, {"what", "server"}, {"name", "tavrel"}}),
            "removed  hermes  server tavrel\n");
  EXPECT_EQ(format_unlink_line(json{{"outcome", "kept"}, {"kind", "opencode"}, {"what", "file"}, {"name", "/a"}}),
            "kept     opencode file /a\n");
}

}  // namespace
}  // namespace tavrel
