#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/store/tool_paths.hpp"
#include "cli/src/mcp/mcp.hpp"
#include "testing/address_space.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// A session over text input whose tool calls go to `command`: it gets the command line and
// writes what the command would print.
struct Harness {
  testing::EnvBuilder env_builder;
  Env env;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> request_ids;
  std::function<int(const std::vector<std::string>&, Writer&)> command = [](const std::vector<std::string>&, Writer& out) {
    out.write(R"({"data":{},"ok":true,"type":"result"})" "\n");
    return 0;
  };
  StringWriter out;
  StringWriter err;
  std::string written;  // the answers' text as the last session wrote it
  McpServerConfig config{McpProfile::kDev, std::nullopt};
  std::optional<std::filesystem::path> executable;

  explicit Harness(testing::EnvBuilder::Vars vars = {}) : env_builder(vars), env(env_builder.build()) {}

  std::vector<json> serve(std::string_view input) { return serve_into(input, out); }

  // The same writing the answers to `writer`; the answers are those `out` collected.
  std::vector<json> serve_into(std::string_view input, Writer& writer) {
    std::istringstream in{std::string(input)};
    const NestedRun run = [this](std::span<const std::string> args, Writer& o, Writer&) {
      calls.emplace_back(args.begin(), args.end());
      request_ids.push_back(current_request_id().value_or(""));
      return command(calls.back(), o);
    };
    McpSession session{config, env, in, writer, err, run, executable, [] { return std::uint64_t{1767225600}; }};
    run_mcp_server(session);
    written = out.text();
    std::vector<json> answers;
    std::istringstream lines(out.text());
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    out.clear();
    return answers;
  }

  // The tool result's record of one call.
  json call_record(std::string_view request) {
    auto answers = serve(request);
    if (answers.size() != 1 || !answers[0].contains("result")) {
      ADD_FAILURE() << "no tool result for " << request;
      return json();
    }
    return json::parse(answers[0]["result"]["content"][0]["text"].get<std::string>());
  }
};

// A tool's path argument never names the program's own files: inside its configuration, state
// or runtime folders, through a link too, the call is refused (code 2, naming the argument) and
// nothing runs; a file elsewhere goes on to the command as it was given.
TEST(McpServer, APathArgumentInsideTheProgramsFoldersIsRefused) {
  Harness h;
  const testing::TempDir& temp = h.env_builder.temp();
  const std::filesystem::path config = h.env_builder.config_dir();
  const std::filesystem::path state = temp.file("state");
  const std::filesystem::path runtime = temp.file("run");
  h.env_builder.set("XDG_STATE_HOME", state.string()).set("XDG_RUNTIME_DIR", runtime.string());
  h.env = h.env_builder.build();
  h.config.profile = McpProfile::kAll;
  temp.write("config/session.json", R"({"access_token":"secret"})");
  temp.write("state/tavrel/dispatch.jsonl", "");
  temp.write("run/tavrel/gate.lock", "");
  const auto fields = temp.write("fields.json", R"({"name":"web1"})");
  std::filesystem::create_symlink(config / "session.json", temp.file("linked.json"));
  std::filesystem::create_symlink(config, temp.file("linked-config"));
  const auto call = [](std::string_view tool, const json& arguments) {
    return json{{"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump();
  };
  struct Case {
    std::string tool;
    json arguments;
    std::string named;  // the refused argument and value; empty: the call runs
    std::string word = {};  // when it runs: a word of its command line
  };
  const std::string session = (config / "session.json").string();
  const std::string linked = temp.file("linked.json").string();
  const std::string through_folder = (temp.file("linked-config") / "session.json").string();
  const std::string journal = (state / "tavrel" / "dispatch.jsonl").string();
  const std::string lock_folder = (runtime / "tavrel").string();
  // The device's own SSH key, with which this computer reaches workspaces and support sessions.
  const std::string device_key = temp.write("home/.ssh/tavrel/laptop_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----").string();
  std::filesystem::create_symlink(h.env_builder.home() / ".ssh", temp.file("linked-ssh"));
  const std::string linked_key = (temp.file("linked-ssh") / "tavrel" / "laptop_ed25519").string();
  const std::string own_key = temp.write("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----").string();
  // A ".." after a link goes up from where the link leads: into the configuration folder.
  temp.write("config/profiles/default.json", "{}");
  std::filesystem::create_directory_symlink(config / "profiles", temp.file("into-config"));
  const std::string dotted = (temp.file("into-config") / ".." / "session.json").string();
  const Case cases[] = {
      {"fleet_object_set", {{"kind", "server"}, {"id", "web1"}, {"file", dotted}}, "file \"" + dotted + "\""},
      {"fleet_object_set", {{"kind", "server"}, {"id", "web1"}, {"file", session}}, "file \"" + session + "\""},
      {"fleet_object_new", {{"kind", "server"}, {"id", "web1"}, {"file", linked}}, "file \"" + linked + "\""},
      {"ws_windows_ps", {{"file", through_folder}}, "file \"" + through_folder + "\""},
      {"vm_restore", {{"files", {fields.string(), journal}}}, "files \"" + journal + "\""},
      // The command reads a first word that is no VM name as a backup file.
      {"vm_restore", {{"name", session}}, "name \"" + session + "\""},
      {"work_remove", {{"worktree", lock_folder}}, "worktree \"" + lock_folder + "\""},
      {"ws_windows_ps", {{"file", device_key}}, "file \"" + device_key + "\""},
      {"fleet_object_new", {{"kind", "server"}, {"id", "web1"}, {"file", linked_key}}, "file \"" + linked_key + "\""},
      // The person's own files elsewhere in their SSH folder are theirs to name.
      {"vm_restore", {{"name", "dev1"}, {"files", {fields.string(), own_key}}}, "", own_key},
      {"fleet_object_set", {{"kind", "server"}, {"id", "web1"}, {"file", fields.string()}}, "", "--file=" + fields.string()},
      {"vm_restore", {{"name", "dev1"}, {"files", {fields.string()}}}, "", "dev1"},
  };
  // While a call runs, the command's opening of a file it named is judged against the same
  // folders: a link swapped in after the first judgement (the opened file then is the session)
  // is refused too.
  std::optional<CommandError> at_open;
  h.command = [&](const std::vector<std::string>&, Writer& out) {
    at_open = ToolCallPaths::refusal_of_opened(fields, config / "session.json");
    out.write(R"({"data":{},"ok":true,"type":"result"})" "\n");
    return 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    at_open.reset();
    const std::size_t runs = h.calls.size();
    const json record = h.call_record(call(c.tool, c.arguments));
    if (c.named.empty()) {
      ASSERT_EQ(h.calls.size(), runs + 1);
      const auto& words = h.calls.back();
      EXPECT_NE(std::find(words.begin(), words.end(), c.word), words.end());
      ASSERT_TRUE(at_open.has_value());
      EXPECT_EQ(at_open->message.rfind(c.tool + ": ", 0), 0u) << at_open->message;
      EXPECT_NE(at_open->message.find(" \"" + fields.string() +
                                      "\" lies inside this program's own folders (configuration, state, runtime or SSH keys), "
                                      "which a tool call may not name"),
                std::string::npos)
          << at_open->message;
      continue;
    }
    EXPECT_EQ(h.calls.size(), runs);
    EXPECT_EQ(record["code"], 2);
    EXPECT_EQ(record["error"], c.tool + ": " + c.named +
                                   " lies inside this program's own folders (configuration, state, runtime or SSH keys), which a "
                                   "tool call may not name");
  }
}

TEST(McpServer, AnswersEachProtocolCaseAsJsonRpcSays) {
  struct Case {
    std::string_view line;
    std::optional<std::string_view> answer;  // none: nothing is written
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"7", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"method": "ping"})", std::nullopt},
      {"[]", R"({"error": {"code": -32600, "message": "batches are not supported"}, "id": null, "jsonrpc": "2.0"})"},
      {R"([{"id": 1, "method": "ping"}])",
       R"({"error": {"code": -32600, "message": "batches are not supported"}, "id": null, "jsonrpc": "2.0"})"},
      {R"({"id": 7})", R"({"error": {"code": -32600, "message": "invalid request"}, "id": 7, "jsonrpc": "2.0"})"},
      {R"({"id": "a", "method": 3})",
       R"({"error": {"code": -32600, "message": "invalid request"}, "id": "a", "jsonrpc": "2.0"})"},
      {R"({"id": null, "method": "ping"})", R"({"id": null, "jsonrpc": "2.0", "result": {}})"},
      {R"({"id": 2, "method": "notifications/initialized"})",
       R"({"error": {"code": -32601, "message": "method not found: notifications/initialized"}, "id": 2, "jsonrpc": "2.0"})"},
      {R"({"id": 3, "method": "tools/call"})",
       R"({"error": {"code": -32602, "message": "params.name is required"}, "id": 3, "jsonrpc": "2.0"})"},
      {R"({"id": 3, "method": "tools/call", "params": {"name": "try_list", "arguments": []}})",
       R"({"error": {"code": -32602, "message": "params.arguments must be an object"}, "id": 3, "jsonrpc": "2.0"})"},
      {R"({"id": 4, "method": "tools/call", "params": {"name": "no_such_tool"}})",
       R"({"error": {"code": -32602, "message": "unknown tool no_such_tool"}, "id": 4, "jsonrpc": "2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Harness h;
    // A ping after each line shows the session went on.
    auto answers = h.serve(std::string(c.line) + "\n" + R"({"id": "next", "method": "ping"})" + "\n");
    ASSERT_EQ(answers.size(), c.answer ? 2u : 1u);
    if (c.answer) {
      EXPECT_EQ(answers[0], json::parse(*c.answer));
    }
    EXPECT_EQ(answers.back(), json::parse(R"({"id": "next", "jsonrpc": "2.0", "result": {}})"));
    EXPECT_TRUE(h.calls.empty());
  }

  Harness parse;
  auto broken = parse.serve("{\n");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0]["error"]["code"], -32700);
  EXPECT_TRUE(broken[0]["id"].is_null());
  EXPECT_TRUE(broken[0]["error"]["message"].get<std::string>().starts_with("parse error: "));
}

// A request that gives a key twice (an argument, the tool's name, the method, the id) is not
// carried out with either value: the agent's host may have shown the person the other one.
TEST(McpServer, ARequestGivingAKeyTwiceIsRefusedAndNothingRuns) {
  const std::string_view lines[] = {
      R"({"id": 1, "method": "tools/call", "params": {"name": "docs_page", "arguments": {"topic": "sql", "topic": "agents"}}})",
      R"({"id": 1, "method": "tools/call", "params": {"name": "whoami", "name": "doctor"}})",
      R"({"id": 1, "method": "ping", "method": "tools/call", "params": {"name": "whoami"}})",
      R"({"id": 1, "id": 2, "method": "tools/call", "params": {"name": "whoami"}})",
  };
  for (std::string_view line : lines) {
    SCOPED_TRACE(line);
    Harness h;
    auto answers = h.serve(std::string(line) + "\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["error"]["code"], -32700);
    EXPECT_TRUE(answers[0]["id"].is_null());
    EXPECT_NE(answers[0]["error"]["message"].get<std::string>().find("duplicate field"), std::string::npos);
    EXPECT_TRUE(h.calls.empty());
  }
}

TEST(McpServer, InitializeAndListAnswerForTheProfile) {
  Harness h;
  auto answers = h.serve(R"({"id": 1, "method": "initialize", "params": {"protocolVersion": "1999-01-01"}})" "\n"
                         R"({"id": 2, "method": "tools/list", "params": {"cursor": "x"}})" "\n");
  ASSERT_EQ(answers.size(), 2u);
  const json& init = answers[0]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["capabilities"], json::parse(R"({"tools": {"listChanged": false}})"));
  EXPECT_EQ(init["serverInfo"]["name"], "tavrel");
  EXPECT_EQ(init["instructions"], mcp_instructions(McpProfile::kDev));
  std::vector<std::string> names;
  for (const auto& t : answers[1]["result"]["tools"]) names.push_back(t["name"]);
  // The profile's own list, in catalogue order (the drift test pins the dev profile's names).
  std::vector<std::string> expected;
  for (const auto& tool : profile_tool_list(McpProfile::kDev)) expected.emplace_back(tool.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(names.size(), 25u);
}

TEST(McpServer, ToolCallsRunTheCommandAndTakeItsLastResultLine) {
  struct Case {
    std::string_view name;
    std::string printed;
    int exit_code;
    json record;
    bool is_error;
  };
  const Case cases[] = {
      {"result after progress", "{\"type\":\"step\",\"text\":\"a\"}\n{\"ok\":true,\"type\":\"result\",\"n\":1}\n", 0,
       json::parse(R"({"ok": true, "type": "result", "n": 1})"), false},
      {"two results: the last", "{\"ok\":false,\"type\":\"result\",\"n\":1}\r\n{\"ok\":true,\"type\":\"result\",\"n\":2}\n",
       0, json::parse(R"({"ok": true, "type": "result", "n": 2})"), false},
      {"ok as a string", "{\"ok\":\"true\",\"type\":\"result\"}\n", 0, json::parse(R"({"ok": "true", "type": "result"})"),
       true},
      {"no result, exit 0", "not json\n[1]\n", 0,
       tool_failure_record(1, "the command printed no result", "tavrel describe --json"), true},
      {"no result, exit 3", "", 3, tool_failure_record(3, "the command printed no result", "tavrel describe --json"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.command = [&](const std::vector<std::string>&, Writer& out) {
      out.write(c.printed);
      return c.exit_code;
    };
    auto answers = h.serve(R"({"id": 1, "method": "tools/call", "params": {"name": "whoami", "arguments": null}})" "\n");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"]["isError"], c.is_error);
    EXPECT_EQ(json::parse(answers[0]["result"]["content"][0]["text"].get<std::string>()), c.record);
    EXPECT_EQ(h.calls, (std::vector<std::vector<std::string>>{{"tavrel", "--json", "whoami"}}));
  }
}

TEST(McpServer, RefusesToolsOutsideTheProfileAndBadArgumentsWithoutRunning) {
  Harness h;
  const json refused = h.call_record(R"({"id": 1, "method": "tools/call", "params": {"name": "fleet_environments"}})");
  EXPECT_EQ(refused["code"], 2);
  EXPECT_EQ(refused["next"], "tavrel mcp --profile all");
  EXPECT_EQ(refused["data"]["state"], "hidden");
  EXPECT_EQ(refused["data"]["profiles"], json::parse(R"(["ops"])"));
  const json bad = h.call_record(R"({"id": 2, "method": "tools/call", "params": {"name": "whoami", "arguments": {"x": 1}}})");
  EXPECT_EQ(bad, tool_failure_record(2, "whoami: unknown argument x", "tools/list gives each tool's inputSchema"));
  EXPECT_TRUE(h.calls.empty());

  Harness all;
  all.config.profile = McpProfile::kAll;
  all.call_record(R"({"id": 1, "method": "tools/call", "params": {"name": "fleet_environments"}})");
  EXPECT_EQ(all.calls, (std::vector<std::vector<std::string>>{{"tavrel", "--json", "fleet", "envs"}}));
}

TEST(McpServer, ACommandThatThrowsIsAnsweredAndTheSessionGoesOn) {
  Harness h;
  h.command = [](const std::vector<std::string>&, Writer&) -> int { throw std::runtime_error("boom"); };
  auto answers = h.serve(R"({"id": 1, "method": "tools/call", "params": {"name": "whoami"}})" "\n"
                         R"({"id": 2, "method": "ping"})" "\n");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(json::parse(answers[0]["result"]["content"][0]["text"].get<std::string>()),
            tool_failure_record(1, "internal error: boom", "tavrel describe --json"));
  EXPECT_EQ(answers[0]["result"]["isError"], true);
  EXPECT_EQ(answers[1]["id"], 2);
}

TEST(McpServer, CopiesANumericIdAsItsDigitsWereWritten) {
  for (std::string_view id : {"12345678901234567890123", "18446744073709551616", "1.50", "1E2", "-0.0", "7",
                              "-12", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    Harness h;
    h.serve(R"({"id": )" + std::string(id) + R"(, "method": "ping"})" "\n" R"({"id": )" + std::string(id) + "}\n");
    EXPECT_EQ(h.written, R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":{}})" "\n"
                         R"({"error":{"code":-32600,"message":"invalid request"},"id":)" + std::string(id) +
                             R"(,"jsonrpc":"2.0"})" "\n");
  }
  // The request's own id, and not a number of the same name deeper down before it.
  Harness h;
  h.serve(R"({"params": {"id": 2.5}, "id": 3.25, "method": "ping"})" "\n");
  EXPECT_EQ(h.written, R"({"id":3.25,"jsonrpc":"2.0","result":{}})" "\n");
}

TEST(McpServer, ALineLongerThanTheBoundGetsOneErrorAndTheNextIsAnswered) {
  const std::string head = R"({"id": 1, "method": "ping", "pad": ")";
  auto line_of = [&](std::size_t size) { return head + std::string(size - head.size() - 2, 'x') + "\"}"; };
  Harness h;
  auto answers = h.serve(line_of(kMcpMaxLineBytes) + "\n" + line_of(kMcpMaxLineBytes + 1) + "\n" +
                         R"({"id": 2, "method": "ping"})" "\n" + line_of(kMcpMaxLineBytes + 1));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["id"], 1);
  const json too_long = json::parse(
      R"({"error": {"code": -32600, "message": "the request line is longer than 16 MiB"}, "id": null, "jsonrpc": "2.0"})");
  EXPECT_EQ(answers[1], too_long);
  EXPECT_EQ(answers[2]["id"], 2);
  EXPECT_EQ(answers[3], too_long) << "also a last line without its line feed";
}

// A request's budget of values, sized to a tool call, holds for the whole line, keys counted: a
// line of many small values is refused before anything is built, whatever its objects' widths,
// and what the refusal takes stays near the line's own bytes (a child whose address space may grow by no more than four
// lines' worth, where Python's reader takes 74 to 448 MB on these lines). An object wider than a
// thousand members is read when the line is within the budget.
TEST(McpServer, ALineOfTooManyValuesIsRefusedBeforeItIsRead) {
  const auto repeated = [](std::string_view item, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text.append(i > 0 ? "," : "").append(item);
    return text;
  };
  const auto members = [](std::size_t count) {
    std::string text = R"("k\":{\"":"[{:,")";
    for (std::size_t i = 1; i < count; ++i) text += ",\"k" + std::to_string(i) + "\":1";
    return "{" + text + "}";
  };
  const auto call_with = [](const std::string& arguments) {
    return R"({"id": 1, "method": "tools/call", "params": {"name": "whoami", "arguments": )" + arguments + "}}\n";
  };
  struct Case {
    std::string name;
    std::string line;
    bool refused;
  };
  const Case cases[] = {
      {"1,500 objects of 1,000 members", call_with("{\"a\":[" + repeated(members(1000), 1500) + "]}"), true},
      {"an object of a million members", call_with(members(1'000'001)), true},
      {"7.8 M zeros", call_with("{\"a\":[" + repeated("0", 7'800'000) + "]}"), true},
      {"5.59 M empty objects in arguments", call_with("{\"a\":[" + repeated("{}", 5'590'000) + "]}"), true},
      // Within the budget of any other line, 6 MB that a DOM makes 314 MB of (Python: 41 MB).
      {"1,999,900 empty strings in arguments.x", call_with("{\"x\":[" + repeated("\"\"", 1'999'900) + "]}"), true},
      {"an object of 1,025 members", call_with(members(1025)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.line.size(), kMcpMaxLineBytes);
    Harness harness;
    auto answers = harness.serve(c.line);
    ASSERT_EQ(answers.size(), 1u);
    if (!c.refused) {
      EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
      continue;
    }
    const json refusal = {
        {"error", {{"code", -32600}, {"message", "the request holds more than 65536 JSON values"}}},
        {"id", nullptr},
        {"jsonrpc", "2.0"}};
    EXPECT_EQ(answers[0], refusal);
    EXPECT_TRUE(harness.calls.empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    Harness bounded;
    EXPECT_TRUE(testing::holds_within(4 * c.line.size() + (std::size_t{16} << 20), [&] {
      auto within = bounded.serve(c.line);
      return within.size() == 1 && within[0] == refusal;
    }));
#endif
  }
}

// A writer whose reader has gone after the first answer.
class ClosedAfterOneWriter final : public Writer {
 public:
  explicit ClosedAfterOneWriter(Writer& first) : first_(first) {}
  void write(std::string_view bytes) noexcept override {
    if (writes_++ == 0) first_.write(bytes);
  }
  bool failed() const noexcept override { return writes_ > 1; }

 private:
  Writer& first_;
  int writes_ = 0;
};

TEST(McpServer, AnAnswerThatCannotBeWrittenEndsTheSession) {
  Harness h;
  ClosedAfterOneWriter closed(h.out);
  std::string input;
  for (int id = 1; id <= 6; ++id)
    input += R"({"id": )" + std::to_string(id) + R"(, "method": "tools/call", "params": {"name": "whoami"}})" "\n";
  auto answers = h.serve_into(input, closed);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(h.calls.size(), 2u) << "the call whose answer was lost, and none after it";
}

TEST(McpServer, EndsAtALineThatIsNotUtf8) {
  Harness h;
  auto answers = h.serve(R"({"id": 1, "method": "ping"})" "\n" "\xff\xfe\n" R"({"id": 2, "method": "ping"})" "\n");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 1);
}

TEST(McpServer, EachCallRunsUnderTheGivenRequestIdOrAFreshOne) {
  const std::string calls = R"({"id": 1, "method": "tools/call", "params": {"name": "whoami"}})" "\n"
                            R"({"id": 2, "method": "tools/call", "params": {"name": "whoami"}})" "\n";
  Harness fixed({{"TAVREL_REQUEST_ID", "agent-call-0001"}});
  fixed.serve(calls);
  EXPECT_EQ(fixed.request_ids, (std::vector<std::string>{"agent-call-0001", "agent-call-0001"}));

  Harness short_id({{"TAVREL_REQUEST_ID", "abc"}});
  short_id.serve(calls);
  ASSERT_EQ(short_id.request_ids.size(), 2u);
  EXPECT_EQ(short_id.request_ids[0].size(), 36u);
  EXPECT_NE(short_id.request_ids[0], short_id.request_ids[1]);
}

TEST(McpServer, WarnsOnceWhenTheExecutableIsReplacedAndMarksEveryLaterResult) {
  Harness h;
  const auto binary = h.env_builder.temp().file("tavrel");
  { std::ofstream(binary) << "old"; }
  h.executable = binary;
  int call = 0;
  h.command = [&](const std::vector<std::string>&, Writer& out) {
    // The first call's command installs a newer copy.
    if (++call == 1) std::filesystem::last_write_time(binary, std::filesystem::last_write_time(binary) + std::chrono::seconds(5));
    out.write(R"({"ok":true,"type":"result"})" "\n");
    return 0;
  };
  auto answers = h.serve(R"({"id": 1, "method": "tools/call", "params": {"name": "whoami"}})" "\n"
                         R"({"id": 2, "method": "ping"})" "\n"
                         R"({"id": 3, "method": "tools/call", "params": {"name": "whoami"}})" "\n");
  ASSERT_EQ(answers.size(), 3u);
  const std::string message = "a newer tavrel was installed at " + binary.string() + " after this MCP server started";
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i]["result"]["content"].size(), 2u);
    EXPECT_TRUE(answers[i]["result"]["content"][1]["text"].get<std::string>().starts_with("warning: " + message));
  }
  EXPECT_EQ(answers[1]["result"], json::object());
  EXPECT_TRUE(h.err.text().starts_with("tavrel mcp: " + message));
  EXPECT_EQ(h.err.text().find("tavrel mcp:", 1), std::string::npos);
}

TEST(McpResults, RewritesTheFourToolsRecords) {
  struct Case {
    std::string_view tool;
    std::string_view arguments;
    std::string_view record;
    std::string_view expected;
  };
  const Case cases[] = {
      {"admin_invite", "{}", R"({"ok": true, "data": {"role": "dev", "temporary_password": "p", "link": "l"}})",
       R"({"ok": true, "data": {"role": "dev"}})"},
      {"admin_invite", "{}", R"({"ok": false, "data": {"code": "c", "next": "n", "role": "dev"}})",
       R"({"ok": false, "data": {"code": "c", "next": "n"}})"},
      {"admin_users_create", "{}", R"({"ok": true, "data": {"id": 1, "temporary_password": "p"}})",
       R"({"ok": true, "data": {"id": 1}})"},
      {"admin_users_reset_password", "{}", R"({"ok": false, "data": {"temporary_password": "p"}})",
       R"({"ok": false, "data": {}})"},
      {"try_remove", R"({"id": "t-1"})", R"({"ok": true, "data": [1, 2]})",
       R"({"ok": true, "data": {"id": "t-1", "removed": true}})"},
      {"try_remove", R"({"id": "t-1"})", R"({"ok": false, "data": {"x": 1}})", R"({"ok": false, "data": {"x": 1}})"},
      {"whoami", "{}", R"({"ok": true, "data": {"temporary_password": "p"}})",
       R"({"ok": true, "data": {"temporary_password": "p"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.record));
    json record = json::parse(c.record);
    redact_tool_result(c.tool, json::parse(c.arguments), record);
    EXPECT_EQ(record, json::parse(c.expected));
  }
}

}  // namespace
}  // namespace tavrel
