/*
 * Tests how a server session picks its profile and trace path, which tools each profile offers,
 * and what a trace line and the trace file contain. Most tests run a table of cases, each named
 * through SCOPED_TRACE so that a failure shows which one broke. Environments are built from
 * scratch settings and files live in temporary folders, which keeps the results independent of the
 * computer. The last test appends from a forked child, so that a call that blocks fails the test
 * instead of hanging it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cli/src/mcp/mcp.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(McpProfiles, ResolvesFromTheOptionTheVariableOrTheComputer) {
  testing::TempDir workspace("ws");
  { std::ofstream(workspace.file("workspace.env")) << "TAVREL_WORKSPACE=ws-a-main\n"; }
  struct Case {
    std::string_view name;
    std::optional<std::string_view> option;
    std::optional<std::string_view> variable;
    bool in_workspace;
    // Holds either the profile expected on success or the exact error text expected on failure;
    // the loop picks its assertions by which one is present.
    std::variant<McpProfile, std::string> expected;
  };
  // The cases follow the order of precedence: the computer, then the variable, then the option. An
  // empty variable falls back to the computer, while one of two spaces is an error that quotes
  // those spaces.
  const Case cases[] = {
      {"nothing, elsewhere", std::nullopt, std::nullopt, false, McpProfile::kDev},
      {"nothing, in a workspace", std::nullopt, std::nullopt, true, McpProfile::kWorkspace},
      {"variable in capitals and spaces", std::nullopt, " OPS ", false, McpProfile::kOps},
      {"empty variable", std::nullopt, "", true, McpProfile::kWorkspace},
      {"unknown variable", std::nullopt, "operations", false,
       std::string("TAVREL_MCP_PROFILE=operations: not one of dev, workspace, ops, admin, all")},
      {"spaces only", std::nullopt, "  ", false, std::string("TAVREL_MCP_PROFILE=  : not one of dev, workspace, ops, admin, all")},
      {"option wins", "ops", "admin", false, McpProfile::kOps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder builder;
    // The test machine may be a workspace itself: point the lookup at a folder of our own.
    builder.set("TAVREL_WORKSPACE_DIR", c.in_workspace ? workspace.path().string() : builder.temp().path().string());
    if (c.variable) builder.set("TAVREL_MCP_PROFILE", *c.variable);
    const Env env = builder.build();
    auto got = resolve_mcp_profile(env, c.option);
    if (const auto* profile = std::get_if<McpProfile>(&c.expected)) {
      // ASSERT rather than EXPECT, because reading the value of a failed result on the next line
      // would be invalid.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->profile, *profile);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(McpProfiles, TheTableDecidesByItsFirstMatchingRow) {
  using P = McpProfile;
  struct Case {
    std::string_view tool;
    std::vector<P> profiles;
  };
  // Pairs of names show that order matters: "dev_manifest" has a row ahead of "dev_*", and
  // "vm_list" one ahead of "vm_*", while "vm_update" falls to the wildcard. "develop_tests" checks
  // that "dev_*" needs its underscore.
  const Case cases[] = {
      {"dev_manifest", {P::kDev, P::kWorkspace}},
      {"dev_status", {P::kDev}},
      {"develop_tests", {P::kWorkspace, P::kOps}},
      {"vm_list", {P::kDev, P::kOps}},
      {"vm_update", {P::kOps}},
      {"db_query", {P::kDev, P::kWorkspace, P::kOps}},
      {"db_rows", {P::kWorkspace, P::kOps}},
      {"work_targets", {P::kDev, P::kWorkspace, P::kOps}},
      {"work_start", {P::kWorkspace}},
      {"profile_get", {P::kOps, P::kAdmin}},
      {"admin_invite", {P::kAdmin}},
      {"no_row_matches", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(tool_profiles(c.tool), c.profiles);
    // Each tool is checked against all five profiles, so a profile offering too much fails just as
    // one offering too little does. `all` must accept even the name without a row.
    for (const auto& p : mcp_profiles())
      EXPECT_EQ(tool_in_profile(p.profile, c.tool),
                p.profile == P::kAll || std::find(c.profiles.begin(), c.profiles.end(), p.profile) != c.profiles.end());
  }
  // Equal sizes show that `all` drops nothing from the catalogue, tools without a row included.
  EXPECT_EQ(profile_tool_list(P::kAll).size(), tool_list().size());
}

// Only the endings are compared: for `all` the text stops after the login sentence, and for any
// other profile the sentence about it comes last.
TEST(McpProfiles, InstructionsNameTheProfileExceptForAll) {
  EXPECT_TRUE(mcp_instructions(McpProfile::kAll).ends_with("must log in."));
  EXPECT_TRUE(mcp_instructions(McpProfile::kOps).ends_with(
      " MCP profile ops: the other Tavrel tools are offered by `tavrel mcp --profile all` (or TAVREL_MCP_PROFILE=all)."));
}

TEST(McpTrace, ThePathComesFromTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    bool state_folder;
    std::optional<std::string> expected;  // relative to the temporary folder
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt},
      {"", true, std::nullopt},
      {"0", true, std::nullopt},
      {"1", true, std::string("state/tavrel/mcp-trace.jsonl")},
      {"1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("unset")) + (c.state_folder ? " with state" : " without state"));
    testing::EnvBuilder builder;
    // With these three removed, the case without a state folder has no home to derive one from,
    // and the test does not pick up the real folder of whoever runs it.
    builder.unset("HOME").unset("USERPROFILE").unset("XDG_STATE_HOME");
    if (c.state_folder) builder.set("XDG_STATE_HOME", builder.temp().file("state").string());
    if (c.value) builder.set("TAVREL_MCP_TRACE", *c.value);
    const Env env = builder.build();
    auto got = mcp_trace_path(env);
    if (c.expected) {
      ASSERT_TRUE(got.has_value());
      // The expected path shows that the state folder is "tavrel" beneath XDG_STATE_HOME, with the
      // file name added to it.
      EXPECT_EQ(*got, builder.temp().file(*c.expected));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
  // Any other text is used as the path unchanged, and needs no state folder.
  testing::EnvBuilder other({{"TAVREL_MCP_TRACE", "/x/trace.jsonl"}});
  EXPECT_EQ(mcp_trace_path(other.build()), std::filesystem::path("/x/trace.jsonl"));
}

TEST(McpTrace, LinesKeepArgumentNamesAndTheOutcomeButNoValues) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    json record;
    json expected;  // the members besides at, duration_ms, profile, result_bytes and tool
    bool refused = false;
    bool known_tool = true;
  };
  // Inputs that must not leak carry the word "secret", which the loop searches for in the finished
  // line. The state that is too long has 6 + 59 = 65 characters, one past the limit, and the
  // longest accepted one has exactly 64. The "queued" case holds both a state and a code, which
  // shows that the state wins.
  const Case cases[] = {
      {"success", R"({"b": 1, "a": "secret"})", json::parse(R"({"ok": true, "code": 0, "type": "result"})"),
       json::parse(R"({"arg_keys": ["a", "b"], "code": 0, "ok": true})")},
      {"queued", "{}", json::parse(R"({"ok": false, "code": 3, "data": {"state": "queued", "code": "x"}})"),
       json::parse(R"({"arg_keys": [], "code": 3, "ok": false, "state": "queued"})")},
      {"data code", "{}", json::parse(R"({"ok": false, "code": 5, "data": {"code": "forbidden"}})"),
       json::parse(R"({"arg_keys": [], "code": 5, "ok": false, "state": "forbidden"})")},
      {"refused", "{}", profile_refusal("fleet_environments", McpProfile::kDev),
       json::parse(R"({"arg_keys": [], "code": 2, "ok": false, "state": "hidden"})")},
      {"unknown tool", "{}", tool_failure_record(2, "", ""),
       json::parse(R"({"arg_keys": [], "code": 2, "ok": false, "state": null})")},
      // The state is a word of the program's or the portal's: a text a peer wrote there (one
      // that quotes an argument's value back, say) is no state and is not written.
      {"state not a word", "{}", json::parse(R"({"ok": false, "code": 5, "data": {"state": "no env secret-x here"}})"),
       json::parse(R"({"arg_keys": [], "code": 5, "ok": false, "state": null})")},
      {"code with a line break", "{}", json::parse(R"({"ok": false, "code": 5, "data": {"code": "secret\nx"}})"),
       json::parse(R"({"arg_keys": [], "code": 5, "ok": false, "state": null})")},
      {"state too long", "{}", json{{"ok", false}, {"code", 5}, {"data", {{"state", "secret" + std::string(59, 'x')}}}},
       json::parse(R"({"arg_keys": [], "code": 5, "ok": false, "state": null})")},
      {"longest state", "{}", json{{"ok", false}, {"code", 5}, {"data", {{"state", std::string(64, 'q')}}}},
       json{{"arg_keys", json::array()}, {"code", 5}, {"ok", false}, {"state", std::string(64, 'q')}}},
      {"code not an integer", "{}", json::parse(R"({"ok": false, "code": "7"})"),
       json::parse(R"({"arg_keys": [], "code": 1, "ok": false, "state": null})")},
      // A refused call is traced by its shape: how many names, never the names or the tool's text.
      {"refused arguments", R"({"secret-name": 1, "other": 2})", tool_failure_record(2, "", ""),
       json::parse(R"({"arg_key_count": 2, "arg_keys": [], "code": 2, "ok": false, "state": null})"), true},
      {"unknown tool refused", R"({"secret-name": 1})", tool_failure_record(2, "", ""),
       json::parse(R"({"arg_key_count": 1, "arg_keys": [], "code": 2, "ok": false, "state": null, "tool_bytes": 1})"),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's name is "t" throughout, which is why the unknown tool is expected to give
    // "tool_bytes" 1.
    json line = mcp_trace_line(McpProfile::kOps, "t", json::parse(c.arguments), std::chrono::milliseconds(1500), c.record,
                               1767225661, c.refused, c.known_tool);
    EXPECT_EQ(line["at"], "2026-01-01T00:01:01Z");
    EXPECT_EQ(line["duration_ms"], 1500);
    EXPECT_EQ(line["profile"], "ops");
    EXPECT_EQ(line["tool"], c.known_tool ? json("t") : json(nullptr));
    // The records hold valid text, so a plain dump has the same length as the one made with the
    // replace handler.
    EXPECT_EQ(line["result_bytes"], c.record.dump().size());
    // Members already checked are removed so that the rest can be compared as a whole. An
    // unexpected extra member, such as a "state" on a success, then fails the case.
    for (auto key : {"at", "duration_ms", "profile", "result_bytes", "tool"}) line.erase(key);
    EXPECT_EQ(line, c.expected);
    EXPECT_EQ(line.dump().find("secret"), std::string::npos);
  }
}

TEST(McpTrace, AppendingMakesTheFolderAndANewFileOnlyThePersonReads) {
  testing::TempDir dir("trace");
  // Neither "a" nor "b" exists yet, so the first append has to make both levels; the second must
  // add to the file rather than replace it.
  const auto path = dir.file("a/b/trace.jsonl");
  append_mcp_trace(path, json::parse(R"({"n": 1})"));
  append_mcp_trace(path, json::parse(R"({"n": 2})"));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{\"n\":1}\n{\"n\":2}\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that cannot be made is given up silently.
  { std::ofstream(dir.file("file")) << "x"; }
  // A regular file stands where a folder is needed, so making the folder fails. The call must
  // return without throwing and leave nothing behind.
  append_mcp_trace(dir.file("file/inside/trace.jsonl"), json::object());
  EXPECT_FALSE(std::filesystem::exists(dir.file("file/inside")));
}

// The trace goes to a regular file only: a FIFO (read or not) or a link is given up
// silently, at once, and what it leads to gets nothing.
TEST(McpTrace, AnythingButARegularFileIsGivenUpWithoutWaiting) {
  testing::TempDir dir("trace");
  const auto fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(dir.file("target")) << "kept\n"; }
  std::filesystem::create_symlink(dir.file("target"), dir.file("link"));
  // Appending in a child that must end within five seconds: a wait on a FIFO would not.
  const auto ends_at_once = [](const std::filesystem::path& path) {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips the exit handlers and buffered output it
    // inherited from the test program.
    if (child == 0) {
      append_mcp_trace(path, json::parse(R"({"n": 1})"));
      ::_exit(0);
    }
    int status = 0;
    // Polls 500 times, 10 ms apart, which makes the five seconds. WNOHANG keeps waitpid from
    // blocking; a child still running afterwards is killed and then reaped, so none is left over.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
      ::usleep(10'000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
  };
  // Opening a FIFO for writing normally waits until a reader appears, so this case catches an
  // append that opens it in the plain way.
  EXPECT_TRUE(ends_at_once(fifo)) << "a FIFO no one reads";
  // O_NONBLOCK lets the read end open although no writer exists. With a reader present a plain
  // write would succeed at once, so the next check needs the read below to show that nothing was
  // sent.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(ends_at_once(fifo)) << "a FIFO someone reads";
  char byte = 0;
  // An empty FIFO gives 0 when no writer has it open and -1 when one does; only a byte that
  // arrived gives 1.
  EXPECT_LE(::read(reader, &byte, 1), 0) << "nothing went into the FIFO";
  ::close(reader);
  // The link leads to a regular file that could be written, so the unchanged text shows that the
  // link itself was refused.
  EXPECT_TRUE(ends_at_once(dir.file("link")));
  EXPECT_EQ(testing::read_file(dir.file("target")), "kept\n");
}

}  // namespace
}  // namespace tavrel
