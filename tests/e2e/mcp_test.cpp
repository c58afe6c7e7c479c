// `tavrel mcp` as an agent starts it: JSON-RPC lines on a pipe, tool calls run inside the server
// against an HTTPS fake portal, and a newer copy of the program installed during a session.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

extern char** environ;

namespace tavrel::testing {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMcpNow = 1'800'000'000;

class McpE2eTest : public ::testing::Test {
 protected:
  McpE2eTest() : server_(ca_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), kMcpNow);
    env_.set("TAVREL_NOW_UNIX", std::to_string(kMcpNow)).set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-ws").string());
    server_.on("GET", "/api/me", Reply{200, R"({"username":"u1","email":"u1@lab"})"});
  }

  // The answers of one session fed `lines`, by id (notifications and blank lines answer nothing).
  std::vector<json> session(const std::vector<std::string>& lines, const std::vector<std::string>& args = {"mcp"}) {
    std::string input;
    for (const auto& line : lines) input += line + "\n";
    last_ = run_tavrel(args, env_.build(), input);
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    return last_.json_lines();
  }

  // The record of the one tool call of a session of all the tools.
  json session_call(const std::string& call) {
    const auto answers = session({call}, {"mcp", "--profile", "all"});
    if (answers.size() != 1) {
      ADD_FAILURE() << last_.out << last_.err;
      return json();
    }
    return record_of(answers[0]);
  }

  static json record_of(const json& answer) {
    return json::parse(answer.at("result").at("content").at(0).at("text").get<std::string>());
  }

  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
  ProgramResult last_;
};

TEST_F(McpE2eTest, ASessionOverAPipeAnswersEachLineAsTheProtocolSays) {
  env_.set("TAVREL_REQUEST_ID", "agent-call-0001");
  const auto answers = session({
      R"({"id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}})",
      "",
      "   ",
      "[]",
      "{",
      "42",
      R"({"method": "tools/call", "params": {"name": "whoami"}})",
      R"({"id": 7})",
      R"({"id": null, "method": "ping"})",
      R"({"id": 8, "method": "notifications/initialized"})",
      R"({"id": 9, "method": "tools/call", "params": {"name": "whoami", "arguments": null}})",
      R"({"id": 10, "method": "tools/call", "params": {"name": "fleet_environments"}})",
      R"({"id": 11, "method": "tools/call", "params": {"name": "nope"}})",
  });
  struct Expected {
    json id;
    std::string member;  // "result" or the error's code
  };
  const std::vector<Expected> expected = {
      {1, "result"}, {nullptr, "-32600"}, {nullptr, "-32700"}, {7, "-32600"}, {nullptr, "result"},
      {8, "-32601"}, {9, "result"},       {10, "result"},      {11, "-32602"},
  };
  ASSERT_EQ(answers.size(), expected.size()) << last_.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(answers[i].dump());
    EXPECT_EQ(answers[i]["id"], expected[i].id);
    EXPECT_EQ(answers[i]["jsonrpc"], "2.0");
    if (expected[i].member == "result")
      EXPECT_TRUE(answers[i].contains("result"));
    else
      EXPECT_EQ(std::to_string(answers[i]["error"]["code"].get<int>()), expected[i].member);
  }
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
  const json whoami = record_of(answers[6]);
  EXPECT_EQ(whoami["ok"], true) << whoami.dump();
  EXPECT_EQ(whoami["data"]["email"], "u1@lab");
  EXPECT_EQ(answers[6]["result"]["isError"], false);
  EXPECT_EQ(record_of(answers[7])["data"]["state"], "hidden");
  // Only the call with an id ran, under the given request id.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/me");
  EXPECT_EQ(requests[0].header("x-request-id").value_or(""), "agent-call-0001");
}

TEST_F(McpE2eTest, EachCallWithoutAUsableRequestIdGetsAFreshOne) {
  env_.set("TAVREL_REQUEST_ID", "abc");
  session({R"({"id": 1, "method": "tools/call", "params": {"name": "whoami"}})",
           R"({"id": 2, "method": "tools/call", "params": {"name": "whoami"}})"});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-request-id").value_or("").size(), 36u);
  EXPECT_NE(requests[0].header("x-request-id").value_or(""), requests[1].header("x-request-id").value_or(""));
}

TEST_F(McpE2eTest, AToolReadingStandardInputGetsNothingAndTheSessionGoesOn) {
  env_.set("TAVREL_WORKSPACE", "ws-u1-main");
  const auto answers = session(
      {R"({"id": 1, "method": "tools/call", "params": {"name": "ws_windows_ps", "arguments": {"file": "-"}}})",
       R"({"id": 2, "method": "ping"})"},
      {"mcp", "--profile", "workspace"});
  ASSERT_EQ(answers.size(), 2u) << last_.out;
  const json ps = record_of(answers[0]);
  EXPECT_EQ(ps["error"], "no script") << ps.dump();
  EXPECT_EQ(answers[0]["result"]["isError"], true);
  EXPECT_EQ(answers[1], json::parse(R"({"id": 2, "jsonrpc": "2.0", "result": {}})"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(McpE2eTest, AnInvalidProfileStopsTheServerBeforeItReads) {
  env_.set("TAVREL_MCP_PROFILE", "operations");
  auto result = run_tavrel({"mcp", "--json"}, env_.build(), R"({"id": 1, "method": "ping"})" "\n");
  EXPECT_EQ(result.exit_code, 2);
  auto lines = result.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "TAVREL_MCP_PROFILE=operations: not one of dev, workspace, ops, admin, all");
  EXPECT_EQ(lines[0]["next"], "tavrel mcp --profile dev");
}

TEST_F(McpE2eTest, TheStockClientListsCallsAndIsRefusedAnUnknownTool) {
  const auto node = require_program("node");
  const auto client = std::filesystem::path(source_dir()) / "tests/e2e/mcp_client";
  ASSERT_TRUE(std::filesystem::exists(client / "node_modules/@modelcontextprotocol/sdk"))
      << "the stock client is not installed: scripts/install-deps.sh runs npm ci in " << client;
  const Env server_env = env_.build();
  json child_env = json::object();
  for (const auto& [k, v] : server_env.vars()) child_env[k] = v;
  EnvBuilder node_env;
  node_env.inherit("PATH").set("TAVREL_CHILD_ENV", child_env.dump()).cwd(client);
  auto result = ProgramDriver(node).run({(client / "stock_client.mjs").string(), tavrel_program().string()},
                                        node_env.build());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  auto lines = result.json_lines();
  ASSERT_EQ(lines.size(), 1u) << result.out;
  const json& seen = lines[0];
  EXPECT_EQ(seen["server"]["name"], "tavrel");
  EXPECT_EQ(seen["tools"].size(), 25u);
  EXPECT_EQ(seen["tools"][0], "whoami");
  EXPECT_EQ(seen["tools"][24], "share_stop");
  EXPECT_EQ(seen["whoami"]["isError"], false) << seen.dump();
  EXPECT_EQ(json::parse(seen["whoami"]["content"][0]["text"].get<std::string>())["data"]["email"], "u1@lab");
  EXPECT_EQ(seen["unknown"]["code"], -32602) << seen.dump();
  EXPECT_NE(seen["unknown"]["message"].get<std::string>().find("unknown tool no_such_tool"), std::string::npos);
}

// `support_run` is `support connect` for an agent: a session record whose address ssh would read
// as an option is refused the same way, and no ssh starts.
TEST_F(McpE2eTest, SupportRunRefusesASessionRecordThatSshWouldReadAsAnOption) {
  const std::filesystem::path keys = env_.home() / ".ssh" / "tavrel";
  std::filesystem::create_directories(keys);
  std::ofstream(keys / "laptop_ed25519") << "private";
  std::ofstream(keys / "laptop_ed25519.pub") << "ssh-ed25519 AAAA tavrel-laptop\n";
  env_.set("TAVREL_DEVICE_NAME", "laptop")
      .set("FAKE_SSH_DIR", env_.temp().mkdir("ssh").string())
      .set("PATH", source_dir() + "/testing/fake_programs:/usr/bin:/bin");
  const json support{{"id", "s1"},           {"person", "alice"},       {"host", "pc1"},
                     {"os", "linux"},        {"peer_ip", "-oProxyCommand=touch M"}, {"opened_at", 1},
                     {"expires_at", nullptr}, {"state", "open"}};
  server_.on("GET", "/api/support/sessions/s1", Reply{200, json{{"session", support}, {"events", json::array()}}.dump()});
  const json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                     {"params", {{"name", "support_run"}, {"arguments", {{"id", "s1"}, {"command", {"hostname"}}}}}}};
  const auto answers = session({call.dump()}, {"mcp", "--profile", "ops"});
  ASSERT_EQ(answers.size(), 1u) << last_.out;
  EXPECT_EQ(answers[0].at("result").at("isError"), true);
  const json record = record_of(answers[0]);
  EXPECT_EQ(record.at("code"), 1) << record.dump();
  EXPECT_NE(record.at("error").get<std::string>().find("not an IPv4 address"), std::string::npos) << record.dump();
  EXPECT_FALSE(env_.temp().exists("ssh/calls"));
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "POST") << request.path;
}

// A child with pipes on its standard input and output, read line by line.
class Child {
 public:
  Child(const std::filesystem::path& program, const std::vector<std::string>& args, const Env& env) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env.vars()) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    err_ = err[0];
  }

  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (err_ >= 0) ::close(err_);
    if (pid_ > 0) wait_for_exit(pid_, "the MCP server");
  }

  // Sends one request and waits for its answer line.
  json ask(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    char* answer = nullptr;
    std::size_t size = 0;
    if (::getline(&answer, &size, out_) < 0) {
      std::free(answer);
      ADD_FAILURE() << "no answer to " << line;
      return json();
    }
    json parsed = json::parse(answer);
    std::free(answer);
    return parsed;
  }

  // Sends one request and leaves its answer unread.
  void send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  pid_t pid() const { return pid_; }

  // Closes the input and collects standard error and the exit code.
  int finish(std::string& err_text) {
    ::close(in_);
    in_ = -1;
    err_text += read_until_end(err_, "the MCP server's standard error");
    const int status = wait_for_exit(pid_, "the MCP server");
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  int err_ = -1;
};

TEST_F(McpE2eTest, ANewerProgramInstalledDuringTheSessionIsAnnouncedOnce) {
  TempDir bin("bin");
  const auto program = bin.file("tavrel");
  std::filesystem::copy_file(tavrel_program(), program);
  std::string err_text;
  {
    Child child(program, {"mcp", "--profile", "all"}, env_.build());
    const std::string call = R"({"id": 1, "method": "tools/call", "params": {"name": "describe"}})";
    const json before = child.ask(call);
    EXPECT_EQ(before["result"]["content"].size(), 1u) << before.dump();
    // The update puts a new file in place under the same name.
    const auto fresh = bin.file("tavrel.new");
    std::filesystem::copy_file(tavrel_program(), fresh);
    std::filesystem::last_write_time(fresh, std::filesystem::last_write_time(program) + std::chrono::seconds(10));
    std::filesystem::rename(fresh, program);
    const json ping = child.ask(R"({"id": 2, "method": "ping"})");
    EXPECT_EQ(ping["result"], json::object());
    const json after = child.ask(call);
    ASSERT_EQ(after["result"]["content"].size(), 2u) << after.dump();
    const std::string warning = after["result"]["content"][1]["text"];
    EXPECT_TRUE(warning.starts_with("warning: a newer tavrel was installed at " + program.string())) << warning;
    EXPECT_EQ(child.finish(err_text), 0);
  }
  EXPECT_TRUE(err_text.starts_with("tavrel mcp: a newer tavrel was installed at ")) << err_text;
  EXPECT_EQ(err_text.find("tavrel mcp:", 1), std::string::npos) << err_text;
}

// Whether the process is gone: ended, or ended and not yet reaped by whoever adopted it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// A probe a tool call started ends with the server, even when the server is killed outright.
TEST_F(McpE2eTest, AProbeEndsWithAServerKilledDuringIt) {
  TempDir bin("bin");
  const auto started = bin.file("netbird.pid");
  bin.write("netbird", "#!/bin/sh\necho $$ > " + shell_quote(started.string()) + "\nexec sleep 30\n", 0755);
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  Child child(tavrel_program(), {"mcp", "--profile", "all"}, env_.build());
  child.send(R"({"id": 1, "method": "tools/call", "params": {"name": "components"}})");
  pid_t probe = 0;
  for (int i = 0; i < 200 && probe == 0; ++i) {
    std::ifstream in(started);
    if (!(in >> probe)) {
      probe = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_NE(probe, 0) << "the probe did not start";
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool gone = process_gone(probe);
  if (!gone) ::kill(probe, SIGKILL);
  EXPECT_TRUE(gone) << "the probe outlived the server";
}

// Over MCP a tool's file never reaches the program's own files: the session file as the fields
// of a fleet object is refused and nothing is sent; a fields file an agent wrote in the temporary
// folder is sent.
TEST_F(McpE2eTest, AFleetObjectsFieldsFileNeverNamesTheProgramsOwnFiles) {
  server_.on("PUT", "/api/fleet/lab/objects/server/web1", Reply{200, R"({"url":"https://gitlab.lab/fleet/-/merge_requests/3"})"});
  const std::string session = (env_.config_dir() / "session.json").string();
  const auto fields = env_.temp().write("tmp/fields.json", R"({"name":"web1"})");
  const auto call = [](const std::string& file) {
    return json{{"id", 1}, {"method", "tools/call"},
                {"params", {{"name", "fleet_object_set"}, {"arguments", {{"kind", "server"}, {"id", "web1"}, {"file", file}}}}}}
        .dump();
  };
  const auto refused = session_call(call(session));
  EXPECT_EQ(refused["code"], 2) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("file \"" + session + "\" lies inside this program's own folders"),
            std::string::npos)
      << refused.dump();
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "PUT") << request.path;

  const auto sent = session_call(call(fields.string()));
  EXPECT_EQ(sent["ok"], true) << sent.dump();
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().back().method, "PUT");
  EXPECT_EQ(json::parse(server_.requests().back().body), (json{{"fields", {{"name", "web1"}}}}));
}

// An agent's `support_open` on a PC without a graphical session, where sudo needs no password:
// the step that would open the PC runs only with an approval the person answers, so nothing runs,
// the session is withdrawn and the command is handed back.
TEST_F(McpE2eTest, SupportOpenAsAToolCallRunsNothingWithoutThePersonsApproval) {
  TempDir bin("bin");
  const auto ran = bin.file("ran.log");
  for (const char* name : {"sh", "sudo", "pkexec"})
    bin.write(name, std::string("#!/bin/sh\necho \"$0 $*\" >> ") + shell_quote(ran.string()) + "\n", 0755);
  bin.write("netbird", "#!/bin/sh\n[ \"$1\" = status ] && echo '{\"netbirdIp\":\"10.229.0.5/16\"}'\nexit 0\n", 0755);
  bin.write("systemctl", "#!/bin/sh\n[ \"$1\" = cat ] && [ \"$2\" = sshd.service ]\n", 0755);
  bin.write("ssh", "#!/bin/sh\necho 'OpenSSH_9.2p1 Debian-2' >&2\n", 0755);
  env_.temp().write("config/setup.json",
                    json{{"format", 1}, {"portal", server_.url()}, {"netbird_management_url", "https://netbird.lab"},
                         {"gitlab_host", "git.lab"}, {"ca_sha256", "00"}, {"from", nullptr}}
                        .dump());
  env_.set("PATH", bin.path().string() + ":/usr/bin:/bin")
      .set("USER", "alice")
      .set("TAVREL_DEVICE_NAME", "pc1")
      .set("TAVREL_SUPPORT_ROOT_DIR", env_.temp().mkdir("support").string())
      .unset("DISPLAY")
      .unset("WAYLAND_DISPLAY");
  const json opened{{"id", "s1"},     {"person", "alice"},       {"host", "pc1"},   {"os", "linux"},
                    {"peer_ip", "10.229.0.5"}, {"opened_at", kMcpNow}, {"expires_at", kMcpNow + 1800},
                    {"state", "open"}, {"admin_keys", {{{"admin", "eve"}, {"peer_ips", {"10.229.0.7"}},
                                                        {"pubkey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0"}}}}};
  server_.on("POST", "/api/support/sessions", Reply{200, opened.dump()});
  server_.on_prefix("POST", "/api/support/sessions/", Reply{200, "{}"});
  server_.on_prefix("DELETE", "/api/support/sessions/", Reply{204, ""});
  const auto record = session_call(
      R"({"id": 1, "method": "tools/call", "params": {"name": "support_open", "arguments": {"minutes": 30}}})");
  EXPECT_EQ(record["code"], 12) << record.dump();
  ASSERT_TRUE(record["data"]["commands"].is_array()) << record.dump();
  EXPECT_NE(record["data"]["commands"][0].get<std::string>().find("sudo -n sh -c"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(ran)) << read_file(ran);
  std::vector<std::string> seen;
  for (const auto& request : server_.requests())
    if (request.path.starts_with("/api/support/")) seen.push_back(request.method + " " + request.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /api/support/sessions", "POST /api/support/sessions/s1/events",
                                            "DELETE /api/support/sessions/s1"}));
}

}  // namespace
}  // namespace tavrel::testing
