// `fleet` as a whole process against the fake fleet portal on loopback HTTPS: standard input on a
// real terminal (python3's pty) is refused before anything is read or sent, a piped secret value
// reaches the portal in its one body and nowhere else, a hostile value stays one segment, and a
// followed change whose stream stays silent ends at SIGINT like any other command.

#include <csignal>
#include <ctime>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_fleet_portal.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Runs the program named by its first argument with all three streams on a new terminal, copies
// what it wrote there to standard output and exits with its code.
constexpr const char* kOnTerminal = R"(import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(out)
sys.exit(os.waitstatus_to_exitcode(status))
)";

class FleetE2eTest : public ::testing::Test {
 protected:
  FleetE2eTest() : server_(ca_), portal_(server_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  }

  TestCa ca_;
  LoopbackServer server_;
  FakeFleetPortal portal_;
  EnvBuilder env_;
};

TEST_F(FleetE2eTest, StandardInputOnATerminalIsRefusedBeforeAnythingIsReadOrSent) {
  const auto python = require_program("python3");
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"fleet", "secret", "set", "lab", "apps/web", "--field", "user"},
       "pipe secret values on stdin; interactive input is not supported"},
      {{"fleet", "backends", "set", "lab"}, "pipe a backend JSON object on stdin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words[1]);
    std::vector<std::string> args{"-c", kOnTerminal, tavrel_program().string(), "--json"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const ProgramResult result = ProgramDriver(python).run(args, env_.build());
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
  }
  EXPECT_TRUE(portal_.fleet_calls().empty());
}

TEST_F(FleetE2eTest, APipedSecretReachesOnlyItsBodyAndHostileValuesStayOneSegment) {
  const std::string planted = "pl4nted-e2e-V4lue";
  const std::string target = "/api/fleet/environments/a%2Fb%252F%20c/secrets/apps/web";
  portal_.answer("POST", target, Reply{200, R"({"written":["password"],"pending_path":"pending/apps/web"})"});
  const ProgramResult result = run_tavrel(
      {"fleet", "secret", "set", "a/b%2F c", "apps/web", "--field", "password"}, env_.build(), planted + "\r\n");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Pending secret written to pending/apps/web (waits to be applied).\n");
  EXPECT_EQ(result.err.find(planted), std::string::npos);
  const auto calls = portal_.fleet_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, target);
  EXPECT_EQ(calls[0].body, R"({"values":{"password":")" + planted + R"("}})");

  portal_.answer("GET", "/api/fleet/lab/objects?kind=a%2Fb%3Fc%25%20d", Reply{200, R"({"objects":[]})"});
  const ProgramResult objects = run_tavrel({"--json", "fleet", "objects", "a/b?c% d"}, env_.build());
  EXPECT_EQ(objects.exit_code, 0) << objects.out << objects.err;
  ASSERT_EQ(objects.json_lines().size(), 1u);
  EXPECT_EQ(objects.json_lines()[0]["data"], json::parse(R"({"objects":[]})"));
}

// A refusal that quotes the credentials it was sent, under names that say nothing of a secret, in
// its message and in its data, as a 4xx and as a 5xx: what was piped in is masked wherever the
// program shows the refusal. The addresses beside them stay as they are.
TEST_F(FleetE2eTest, ARefusalThatEchoesThePipedCredentialsShowsNoneOfThem) {
  const std::string first = "pl4nted-e2e-F1rst";
  const std::string second = "pl4nted e2e S3cond";
  const std::string address = "https://vault.lab.example";
  struct Case {
    std::vector<std::string> words;
    std::string target;
    std::string input;
  } cases[] = {
      {{"fleet", "secret", "set", "lab", "apps/web", "--field", "dsn", "--field", "key"},
       "/api/fleet/environments/lab/secrets/apps/web", first + "\n" + second + "\n"},
      {{"fleet", "backends", "set", "lab"}, "/api/fleet/environments/lab/backends",
       json{{"vault", {{"url", address}, {"role_id", first}, {"approle", {{"id", second}}}}}}.dump()},
  };
  const json echo = {{"code", "bad_request"},
                     {"message", "dsn: " + first + " is not accepted at " + address + "; key: " + second + " is too short"},
                     {"detail", {{"values", {{"dsn", first}, {"key", second}}}, {first, true}}}};
  for (const Case& c : cases) {
    for (const int status : {400, 500}) {
      SCOPED_TRACE(c.words[1] + " " + std::to_string(status));
      portal_.answer(c.words[1] == "secret" ? "POST" : "PUT", c.target, Reply{status, echo.dump()});
      for (const bool as_json : {false, true}) {
        std::vector<std::string> words = c.words;
        if (as_json) words.insert(words.begin(), "--json");
        const ProgramResult result = run_tavrel(words, env_.build(), c.input);
        EXPECT_NE(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find("is not accepted at " + address), std::string::npos)
            << result.out << result.err;
        for (const std::string& value : {first, second}) {
          EXPECT_EQ(result.out.find(value), std::string::npos) << result.out;
          EXPECT_EQ(result.err.find(value), std::string::npos) << result.err;
        }
      }
    }
  }
}

TEST_F(FleetE2eTest, AFollowedChangeOnASilentStreamEndsAtSigint) {
  Reply silent{200, "", "text/event-stream"};
  silent.chunks = {": waiting\n\n"};
  silent.hold_open = true;
  portal_.answer("GET", "/api/fleet/environments/lab/changes/42/events", silent);
  const auto out_path = env_.temp().file("follow.out");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(out, 0);
  const pid_t pid = start_tavrel({"fleet", "change", "show", "lab", "42", "--follow"}, env_.build(),
                                 env_.temp().path(), -1, out);
  ::close(out);
  ASSERT_GT(pid, 0);
  // The stream is open once the portal has its request.
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(60)));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  const int status = wait_for_exit(pid, "the stream given SIGINT");
  EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) || (WIFEXITED(status) && WEXITSTATUS(status) == 130))
      << status;
  // Nothing of the run is left: no process of its own, nothing printed for a step never sent.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(read_file(out_path), "");
  server_.stop();
}

}  // namespace
}  // namespace tavrel::testing
