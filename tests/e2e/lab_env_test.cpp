// The lab environment commands as a whole process: `env`, `dev --target lab`, `up` and `down`
// against an HTTPS fake that plays the portal, the environment and Vault, in a real Git
// checkout, with a fake `netbird` on PATH and a real service process (a small Python HTTP
// server) for the supervised run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/fake_replies.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"
#include "testing/wrong_shapes.hpp"
#include "cli/src/base/host/local_runner.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// Drives tavrel from outside: a test registers answers on server_, prepares a checkout and process
// environment through env_, calls run(), then judges exit code, JSON lines, files and recorded
// requests. Answers must be in place before the run that needs them; registering the same method
// and path again replaces the earlier one, so one test can step through several states. The
// request log grows over the whole test. make_checkout sets repo_, which git() and the file checks
// use. Where the Python service runs, tavrel's check calls the environment's route, the handler
// calls the service, and the service signals tavrel to stop.
constexpr const char* kAccess = "access-token-lab-0123456789abcdef";
// The secrets differ from each other so that a leak can be traced to its source: kAccess sits in
// the session file, kVaultToken comes from the Vault login and kSecret from the Vault read. The
// whole-run test searches both output streams for each of them.
constexpr const char* kVaultToken = "vault-token-lab-0123456789abcdef";
constexpr const char* kSecret = "s3cret-from-vault-0123456789";

// The service of the checkout: answers every GET, and on its first request asks the tavrel
// that runs it to stop, as a person pressing Ctrl-C would.
constexpr const char* kServiceScript = R"py(import http.server, os, signal, sys
port = int(sys.argv[1])
def tavrel_pid():
    pid = os.getppid()
    while pid > 1:
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == "tavrel":
                return pid
        with open("/proc/%d/stat" % pid) as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    return None
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"ok")
        pid = tavrel_pid()
        if pid:
            os.kill(pid, signal.SIGINT)
    def log_message(self, *args):
        print("served", self.path, flush=True)
print("listening on", port, flush=True)
if os.path.exists("config/app.env"):
    for line in open("config/app.env"):
        if line.startswith("APP_SECRET="):
            print("token is", line.split("=", 1)[1].strip().strip('"'), file=sys.stderr, flush=True)
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)py";

// What the environment does with a routed request: it passes it on to this machine's port.
bool forward_to_service(int port) {
  // The result says that the connection was made and the request went out whole; the service's
  // status is not looked at. A port nobody listens on gives false, which the route handlers turn
  // into a 502.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string request = "GET /app/ HTTP/1.0\r\n\r\n";
  // The write is skipped after a failed connect, and a short write counts as a failure.
  ok = ok && ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buf[256];
  // Reads until the service closes the connection, which an HTTP/1.0 server does after one answer.
  // The service sends its signal before it returns from the request, so by the end of this loop
  // the stop has normally been asked for already. The bytes themselves are dropped.
  while (ok && ::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return ok;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that need
// to prove a file was not written therefore ask std::filesystem::exists instead.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so registered answers, the request log, the
// temporary folder and the checkout are not carried from one test to the next. Within a test they
// stay from run to run, and several tests depend on that.
class LabE2eTest : public ::testing::Test {
 protected:
  LabE2eTest() : server_(ca_) {
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    // A signed-in session for the user ann at this server. The expiry lies far ahead of the clock,
    // so the access token can be used as it is; the token and revocation addresses are named, but
    // no test registers an answer for them.
    json session{{"portal", server_.url()},
                 {"tokens",
                  {{"access_token", kAccess},
                   {"refresh_token", "refresh-token-lab-0123456789abcdef"},
                   {"expires_at", 4102444800u},
                   {"refresh_expires_at", nullptr},
                   {"token_endpoint", server_.url() + "/token"},
                   {"revocation_endpoint", server_.url() + "/revoke"},
                   {"client_id", "tavrel-cli"}}},
                 {"username", "ann"}};
    env_.temp().write("config/session.json", session.dump(2), 0600);
    env_.temp().mkdir("workspace");
    env_.set("TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string());
    env_.set("TAVREL_CATALOG", "builtin");
    // No pause between polls, so the tests that wait for a queued or preparing environment do not
    // spend real time on it.
    env_.set("TAVREL_POLL_SECONDS", "0");
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");
    // The temporary bin folder comes first, so a `netbird` written there wins over an installed
    // one. The system folders stay for sh, git and python3. The Python test later puts a virtual
    // environment in front of this list.
    env_.set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin");
    env_.temp().mkdir("bin");
  }

  // A checkout "shop" on branch feature-x with this devfile committed.
  void make_checkout(const std::string& devfile) {
    // repo_ has to be set before the first git() call, which passes it to -C. The literal "shop"
    // in the writes below is the same folder, relative to the temporary one.
    repo_ = env_.temp().file("shop");
    env_.temp().write("shop/.tavrel/dev.yaml", devfile);
    env_.temp().write("shop/service.py", kServiceScript);
    // The branch name matters beyond Git: the signed-in user ann and the branch feature-x give
    // ann-feature-x, the id that environment() and most registered paths use.
    git("init -q -b feature-x");
    // The two files are named one by one, so nothing else becomes tracked. The configuration file
    // must stay untracked here, because a tracked one makes the run refuse to write it.
    git("add .tavrel/dev.yaml service.py");
    // The identity is given on the command line, so the commit works on a machine without a Git
    // user. The message is a single word because git() splits its argument at blanks and knows no
    // quotes.
    git("-c user.name=t -c user.email=t@lab commit -q -m recipe");
    env_.cwd(repo_);
  }

  // git in the test's repository; `args` are plain words parted by blanks (the folder goes on its own).
  void git(const std::string& args) {
    std::vector<std::string> words = {"-C", repo_.string()};
    std::istringstream split(args);
    for (std::string word; split >> word;) words.push_back(word);
    // Git runs with the test process's own environment, not with env_, so the PATH and settings
    // prepared for tavrel do not affect the setup of the repository.
    const ProgramResult ran = ProgramDriver(require_program("git")).run(words, Env::from_process());
    // An ASSERT leaves just this helper, not the test that called it: the failure is recorded and
    // the caller goes on with its next line. It also requires the function to return void.
    ASSERT_EQ(ran.exit_code, 0) << args << ": " << ran.err;
  }

  void fake_netbird(const std::string& ip) {
    env_.temp().write("bin/netbird", "#!/bin/sh\necho '{\"netbirdIp\":\"" + ip + "\"}'\n", 0755);
  }

  // A devfile with one service `app` on `port`, its route /app and a configuration (dotenv unless
  // `format` says another).
  std::string devfile(int port, const std::string& keys, const std::string& format = "dotenv") const {
    // The caller's keys are appended as they are under `keys:`, which stands at six blanks. Each
    // line of them must therefore be indented deeper, eight blanks in these tests, and end with a
    // line break, or the YAML gets another structure.
    return "version: 1\nenvironment: shop\nservices:\n  app:\n    routes:\n      - path: /app\n    port: " +
           std::to_string(port) + "\n    run: python3 service.py " + std::to_string(port) +
           "\n    config:\n      file: config/app.env\n      format: " + format + "\n      render: app\n      keys:\n" +
           keys;
  }

  json environment(const std::string& state, const json& patch = json::object()) const {
    json e{{"id", "ann-feature-x"}, {"owner", "ann"},        {"branch", "feature-x"},
           {"definition", "shop"},  {"profile", "full"},     {"state", state},
           {"host", "lab1"},        {"url", server_.url() + "/env"}, {"simulated", false},
           {"need_bytes", 1},       {"created_at", 1},       {"active_at", 2}};
    // The patch follows the JSON merge rules: a key it names replaces the default, a new key is
    // added, an array is replaced whole and a null removes the key. So {"id": "ann-b"} changes the
    // id and leaves owner, branch and the rest alone.
    e.merge_patch(patch);
    return e;
  }

  // Without a patch the portal names no Vault and allows the ports 1024 to 65535, which covers
  // both the fixed 4200 and a free port. Tests narrow `laptop_ports` or add `vault` through
  // `extra`; calling this again in the same test replaces the whole answer, so an earlier patch
  // does not linger.
  void portal_cli(const json& extra = json::object()) {
    json cli{{"issuer", server_.url()}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
             {"domain", "lab"},         {"backend", "keycloak"},     {"laptop_ports", "1024-65535"}};
    cli.merge_patch(extra);
    server_.on("GET", "/api/dev/cli", Reply{200, cli.dump()});
  }

  // A ready environment that routes app to this machine and answers 503 through its route.
  void ready_environment_that_cannot_reach(int port) {
  fake_netbird("100.64.0.7");
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  // The request is still handed to the service and the outcome ignored. That way one request gives
  // the run both its 503 and, through the service's signal, its stop. The port is captured by
  // value because the handler is called after this function has returned.
  server_.on("GET", "/env/app/", [port](const RecordedRequest&) {
    forward_to_service(port);
    return Reply{503, "unreachable"};
  });
  }

  // A run writes the configuration, the person adds a line of their own to it, and the checkout
  // is then moved to `other` (or reached through `other`, a link to it): the runs to come find it
  // there.
  void edit_moved_checkout(const std::filesystem::path& other, bool move) {
    // A rename onto a folder with content fails, and so does making a link where something already
    // exists, so the destination is cleared first.
    std::filesystem::remove_all(other);
    env_.temp().write("shop/.git/info/exclude", "/config/app.env\n");
    // This run has to come before the edit and at the old path: it leaves the file that counts as
    // the run's own, against which the later run compares. The portal's answers and `netbird` must
    // already be set up by the caller.
    auto first = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const std::string written = read_text(repo_ / "config/app.env");
    // Without this check a first run that wrote nothing would go unnoticed, and the later "kept"
    // warning would no longer be about an edited file of the run.
    ASSERT_NE(written.find("Written by `tavrel dev app"), std::string::npos) << written;
    env_.temp().write("shop/config/app.env", written + "MY_OWN=keep-me\n");
    if (move) {
      std::filesystem::rename(repo_, other);
    } else {
      std::filesystem::create_directory_symlink(repo_, other);
    }
    // From here on run() starts in the new path and the file checks read from it. For a link, the
    // checkout itself stays where it was and both paths lead to the same files.
    repo_ = other;
    env_.cwd(repo_);
  }

  ProgramResult run(const std::vector<std::string>& args) {
    // The environment is built anew for each call, so a set() or cwd() between two runs takes
    // effect in the second.
    return run_tavrel(args, env_.build(), {}, std::chrono::seconds(60));
  }

  // Picks requests by method and by the start of their path, in the order they were recorded, over
  // all runs of the test so far. Use back() for the latest one, and compare sizes when a single
  // run is meant. The path is the decoded form; the raw one is in `target`.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& prefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  // Steps and warnings come back in one list in the order they were printed. A test that finds a
  // text here has therefore not shown which of the two it was.
  static std::vector<std::string> step_messages(const ProgramResult& result) {
    std::vector<std::string> out;
    for (const auto& line : result.json_lines())
      if (line.value("type", "") == "step" || line.value("type", "") == "warning") out.push_back(line.value("message", ""));
    return out;
  }

  // Compares the whole message, not a part of it, so a changed word or an added ending makes the
  // expectation fail.
  static bool has_line(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  // Must stay above server_, whose constructor takes it: members are built in the order of their
  // declaration and destroyed in reverse, so the certificate authority is there for the server's
  // whole life.
  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
  // Empty until make_checkout runs. Tests that never make a checkout must not use git() or build
  // paths from it.
  std::filesystem::path repo_;
};

// Goes through three answers of the same address: no environments, two environments with and
// without a known expiry, and a record the program cannot accept. No checkout is needed, as the
// list does not depend on a branch.
TEST_F(LabE2eTest, EnvListsTheQueueWithExpiryTextsInBothForms) {
  server_.on("GET", "/api/dev/environments",
             Reply{200, R"({"environments":[],"queue":{"host":"lab1","max_running":2,"running":[],"waiting":[]}})"});
  auto empty = run({"env", "ls"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "no lab environments (local: tavrel dev <service>, lab: tavrel dev <service> --target lab)\n"
            "your environments on lab1: 0 running, 0 waiting\n");

  // Taken before the runs, so the program's own clock reads the same or later. The expiry is 90060
  // seconds ahead: 90000 is exactly 1 day and 1 hour, and the extra 60 seconds let the runs take
  // up to a minute before the text would drop to a lower hour.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // The first environment has an expiry of 0, which stands for unknown: "?" for people, null in
  // JSON. It also carries `cost`, a key the JSON list must leave out. The second one is marked as
  // expiring and has a queue place with an estimate.
  json list{{"environments",
             {environment("ready", {{"expires_at", 0}, {"cost", 1}}),
              environment("queued", {{"id", "ann-b"},
                                     {"expires_at", now + 90000 + 60},
                                     {"expiring", true},
                                     {"queue", {{"position", 2}, {"ahead", json::array()}, {"running", json::array()},
                                                {"estimated_wait_seconds", 125}, {"reason", "the host is full"}}}})}},
            {"queue", {{"host", "lab1"}, {"max_running", 2}, {"running", json::array()}, {"waiting", json::array()}}}};
  server_.on("GET", "/api/dev/environments", Reply{200, list.dump()});
  auto human = run({"env", "ls"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_NE(human.out.find("ready  " + server_.url() + "/env  expires in ?\n"), std::string::npos) << human.out;
  // The estimate is rounded up to whole minutes: 125 seconds is a little over 2 minutes and is
  // shown as "about 3 min".
  EXPECT_NE(human.out.find("queued, position 2, about 3 min (the host is full)  " + server_.url() +
                           "/env  expires in 1d 1h\n"),
            std::string::npos)
      << human.out;
  // In the human form the warning goes to the error stream, which keeps the list on standard
  // output clean for a pipe. In the JSON form the same warning is in the `warnings` of the last
  // record, one entry because just ann-b is marked as expiring.
  EXPECT_NE(human.err.find("warning: ann-b expires soon: tavrel env recreate ann-b"), std::string::npos) << human.err;

  auto record = run({"env", "ls", "--json"});
  auto lines = record.json_lines();
  ASSERT_FALSE(lines.empty());
  const json& data = lines.back()["data"];
  EXPECT_EQ(data["environments"][0]["expires_in"], nullptr);
  EXPECT_FALSE(data["environments"][0].contains("cost"));
  EXPECT_GE(data["environments"][1]["expires_in"].get<std::uint64_t>(), 90000u);
  EXPECT_EQ(lines.back()["warnings"].size(), 1u);

  server_.on("GET", "/api/dev/environments",
             Reply{200, R"({"environments":[{"id":"x","state":"stopping"}],"queue":{}})"});
  // A record with nothing but an id and a state, next to an empty queue, is refused as a whole
  // rather than shown in part. The advice is to update, as for an answer from a newer portal.
  auto refused = run({"env", "ls", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.json_lines().back()["next"], "update tavrel");
}

TEST_F(LabE2eTest, EnvLifeCycleAnswersAtOnce) {
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  // The status decides what the command reports: 201 means the environment was made by this
  // request, 200 that it was there before. The body has the same form in both cases.
  server_.on("POST", "/api/dev/environments", Reply{201, environment("queued").dump()});
  auto created = run({"env", "start", "--definition", "shop"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  // The two blanks after the comma are expected: this queued environment has no `queue` object, so
  // the place where its position would stand is empty.
  EXPECT_EQ(created.out, "ann-feature-x: created,  (tavrel env show ann-feature-x)\n");
  // Both sides are parsed before they are compared, so the order of the keys does not matter. The
  // branch comes from the checkout, since no --branch was given.
  EXPECT_EQ(json::parse(requests("POST", "/api/dev/environments").back().body),
            json::parse(R"({"branch":"feature-x","definition":"shop","repo":"shop"})"));
  // The portal's id in the command to copy is one quoted word.
  json hostile = environment("queued");
  hostile["id"] = "ann-x; rm -rf ~";
  server_.on("POST", "/api/dev/environments", Reply{201, hostile.dump()});
  EXPECT_EQ(run({"env", "start", "--definition", "shop"}).out,
            "ann-x; rm -rf ~: created,  (tavrel env show 'ann-x; rm -rf ~')\n");

  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready", {{"extra", 7}}).dump()});
  auto there = run({"env", "start", "--definition", "shop", "--branch", "b", "--json"});
  const json data = there.json_lines().back()["data"];
  EXPECT_EQ(data["created"], false);
  // The answer as it came, keys this program does not know included.
  EXPECT_EQ(data["environment"]["extra"], 7);

  server_.on("POST", "/api/dev/environments/ann-feature-x/stop", Reply{204, ""});
  // No id is given and the server has no answer that names one, so the program works it out from
  // the signed-in user and the checked-out branch. The 204 means that the environment was still
  // waiting: there is no record to show, hence `left_queue` true and `environment` null.
  auto left = run({"env", "stop", "--json"});
  EXPECT_EQ(left.exit_code, 0) << left.err;
  EXPECT_EQ(left.json_lines().back()["data"], json::parse(R"({"id":"ann-feature-x","left_queue":true,"environment":null})"));

  server_.on("DELETE", "/api/dev/environments/ann-gone", Reply{404, R"({"error":"no such environment"})"});
  // A 404 on a removal counts as success, because the wanted end is reached; repeating the command
  // does no harm. A 403 is different and gives exit code 5.
  auto gone = run({"env", "rm", "ann-gone"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_EQ(gone.out, "ann-gone was not there\n");
  server_.on("DELETE", "/api/dev/environments/ann-feature-x", Reply{200, ""});
  EXPECT_EQ(run({"env", "rm"}).out, "ann-feature-x removed\n");
  server_.on("DELETE", "/api/dev/environments/ann-locked", Reply{403, R"({"error":"not yours"})"});
  EXPECT_EQ(run({"env", "rm", "ann-locked"}).exit_code, 5);
}

// A stop or a removal is done only on an answer it can read: a success that is not JSON (a
// sign-in page, a body cut short, a compressed body no one asked for) is an unexpected answer,
// never "stopped" or "removed"; a removal's empty body is its success, a stop's only a 204.
TEST_F(LabE2eTest, EnvStopAndRmAreDoneOnlyOnAnAnswerTheyCanRead) {
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  // One answer is given to both commands, which may judge it differently, so each case holds two
  // expected exit codes.
  struct Case {
    std::string name;
    Reply reply;
    int stop_exit;
    int rm_exit;
  };
  std::vector<Case> cases;
  for (const UnreadableReply& page : unreadable_replies()) {
    // A body cut short is a failed transfer and gives 7; a body that arrived whole but cannot be
    // read is an unexpected answer and gives 1.
    const int exit = page.reply.cut ? 7 : 1;
    cases.push_back({page.name, page.reply, exit, exit});
  }
  // Here the two commands part: a removal has nothing to report, so an empty 200 is enough, while
  // a stop must show the environment it changed. With a 204 both succeed.
  cases.push_back({"an empty body", Reply{200, ""}, 1, 0});
  cases.push_back({"no content", Reply{204, ""}, 0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("POST", "/api/dev/environments/ann-feature-x/stop", c.reply);
    server_.on("DELETE", "/api/dev/environments/ann-feature-x", c.reply);
    for (const auto& [word, exit_code] : {std::pair<const char*, int>{"stop", c.stop_exit}, {"rm", c.rm_exit}}) {
      SCOPED_TRACE(word);
      auto ran = run({"env", word, "--json"});
      EXPECT_EQ(ran.exit_code, exit_code) << ran.out << ran.err;
      // back() on an empty vector is undefined, so a run that printed no JSON gives a null value
      // here instead.
      const json last = ran.json_lines().empty() ? json() : ran.json_lines().back();
      if (exit_code == 0) {
        EXPECT_EQ(last["data"]["id"], "ann-feature-x") << last.dump();
      } else {
        // A failed run must not carry the key that would claim success. The error has to begin
        // with the request's path; the shorter path is a prefix of the stop's one as well, so one
        // check serves both commands.
        EXPECT_FALSE(last.contains("data") && last["data"].contains("removed")) << last.dump();
        EXPECT_EQ(last.value("error", "").rfind("/api/dev/environments/ann-feature-x", 0), 0u) << last.dump();
      }
      if (exit_code == 1) {
        EXPECT_NE(last.value("error", "").find(": unexpected answer ("), std::string::npos) << last.dump();
      }
    }
  }
  // The stop's answer is shown as the environment, so it must show a change and name the one
  // asked for; the removal's is not read, but its error object says it failed.
  struct Body {
    // All these bodies are valid JSON under a 200, and the stop must fail on each, so just the
    // removal's outcome varies.
    std::string body;
    bool rm_done;
  };
  std::vector<Body> bodies = {{"{}", true},
                              {"[]", true},
                              {"null", true},
                              {R"({"id":"ann-other","state":"stopped"})", true},
                              {R"({"state":"stopped"})", true},
                              {R"({"error":"the queue is locked"})", false},
                              {R"({"error":"the queue is locked","code":"locked"})", false},
                              {R"({"error":{"message":"locked"}})", false}};
  // These shapes are built for the stop's answer. The removal does not read its body beyond an
  // error object, so it is expected to succeed on all of them.
  for (const WrongShape& shape : wrong_whole_answers("/api/dev/environments/ann-feature-x/stop"))
    bodies.push_back({shape.body, true});
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.body);
    server_.on("POST", "/api/dev/environments/ann-feature-x/stop", Reply{200, b.body});
    server_.on("DELETE", "/api/dev/environments/ann-feature-x", Reply{200, b.body});
    auto stopped = run({"env", "stop", "--json"});
    EXPECT_EQ(stopped.exit_code, 1) << stopped.out << stopped.err;
    const json last = stopped.json_lines().empty() ? json() : stopped.json_lines().back();
    EXPECT_FALSE(last.contains("data") && last["data"].is_object() && last["data"].contains("left_queue")) << last.dump();
    EXPECT_EQ(run({"env", "rm"}).exit_code, b.rm_done ? 0 : 1);
  }
  // The counterpart to the loops: same address and status, but the record names the environment
  // asked for and a changed state. Without it, a stop that refused everything would pass the test.
  server_.on("POST", "/api/dev/environments/ann-feature-x/stop", Reply{200, R"({"id":"ann-feature-x","state":"stopped"})"});
  auto stopped = run({"env", "stop"});
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "ann-feature-x stopped (tavrel dev with --target lab resumes it)\n");
}

// Every command names its environment, so no checkout is made: an id on the command line has to be
// enough.
TEST_F(LabE2eTest, EnvRoutesAndConfigurationGoToOneEncodedSegmentEach) {
  server_.on("PUT", "/api/dev/environments/ann-x/routes/web", Reply{200, environment("ready").dump()});
  auto set = run({"env", "route", "set", "web", "ann-x", "--path", "/a", "--path", "/b", "--except", "/a/x",
                  "--address", "100.64.0.7", "--port", "4200"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  // The id printed is the one from the command line, ann-x, although the answer's record says
  // ann-feature-x. "none" follows from a record without a `replaced` list.
  EXPECT_EQ(set.out, "ann-x: web /a, /b -> 100.64.0.7:4200 (stopped in the environment: none)\n");
  // One --except holds for both --path options: /a/x is listed under /a and under /b alike.
  EXPECT_EQ(json::parse(requests("PUT", "/api/dev/").back().body),
            json::parse(R"({"paths":[{"path":"/a","except":["/a/x"]},{"path":"/b","except":["/a/x"]}],
              "address":"100.64.0.7","port":4200,"replaces":[]})"));

  server_.on("GET", "/api/dev/environments/ann-x/config/web",
             Reply{200, R"({"app":"web","keys":{"b":"2","A":"1"},"simulated":true,"more":1})"});
  auto config = run({"env", "config", "web", "ann-x"});
  // The keys are sorted by their bytes, not in the order they were sent: "A" comes before "b"
  // because capitals have the lower codes.
  EXPECT_EQ(config.out, "ann-x: web (2 keys, simulated)\n  A = 1\n  b = 2\n");

  // An id with a slash stays one segment; dot segments are refused before anything is sent.
  server_.on("GET", "/api/dev/environments/a/b", Reply{200, environment("ready").dump()});
  auto slash = run({"env", "show", "a/b", "--json"});
  // The decoded path would read a/b either way, so the check has to look at the raw target, where
  // the slash must appear as %2F.
  EXPECT_EQ(requests("GET", "/api/dev/environments/a").back().target, "/api/dev/environments/a%2Fb");
  EXPECT_EQ(slash.exit_code, 0);
  // The count taken here shows that the refusals below send nothing. Encoding would not help
  // against dot segments: a percent-encoded dot means the same as a plain one, and a client or
  // server may resolve ".." to the folder above.
  const std::size_t before = server_.requests().size();
  EXPECT_EQ(run({"env", "show", ".."}).exit_code, 2);
  EXPECT_EQ(run({"env", "route", "rm", ".", "ann-x"}).exit_code, 2);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(LabE2eTest, DevWithoutWaitingStopsAtTheQueue) {
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  portal_cli();
  // The queue gives the waiting text, and the alternative with `fits_now` gives the offer to start
  // at once. Both the step lines and the final advice are built from this one record.
  json queued = environment(
      "queued", {{"queue", {{"position", 3}, {"ahead", json::array()}, {"running", json::array()},
                            {"estimated_wait_seconds", 125}, {"reason", "the host is full"}}},
                 {"alternatives", {{{"profile", "linux"}, {"title", "Linux only"}, {"need_bytes", 1}, {"fits_now", true}}}}});
  server_.on("POST", "/api/dev/environments", Reply{201, queued.dump()});
  auto result = run({"dev", "app", "--target", "lab", "--no-wait", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 3) << result.err;
  auto steps = step_messages(result);
  EXPECT_TRUE(has_line(steps, "queued, position 3, about 3 min (the host is full)"));
  EXPECT_TRUE(has_line(steps, "Linux only would start now: tavrel dev app --target lab --profile linux"));
  const json failure = result.json_lines().back();
  EXPECT_EQ(failure["error"], "ann-feature-x is queued");
  EXPECT_EQ(failure["next"],
            "tavrel dev app --target lab (it resumes), or tavrel dev app --target lab --profile linux now; leave the "
            "queue: tavrel env rm ann-feature-x");
  EXPECT_EQ(failure["data"]["state"], "queued");
  // With --no-wait the answer to the POST is the last word: the environment is not asked for
  // again. The slash at the end of the prefix limits the search to requests for a single
  // environment.
  EXPECT_TRUE(requests("GET", "/api/dev/environments/").empty());

  // The portal's id and profile are its words: in a command given to copy, each is quoted as a
  // shell reads it, so that neither can end the command and start another.
  queued["id"] = "ann-x; rm -rf ~";
  queued["alternatives"][0]["profile"] = "linux$(id)";
  server_.on("POST", "/api/dev/environments", Reply{201, queued.dump()});
  auto hostile = run({"dev", "app", "--target", "lab", "--no-wait", "--repo-devfile", "--json"});
  EXPECT_EQ(hostile.exit_code, 3) << hostile.err;
  EXPECT_TRUE(has_line(step_messages(hostile), "Linux only would start now: tavrel dev app --target lab --profile 'linux$(id)'"));
  EXPECT_EQ(hostile.json_lines().back()["next"],
            "tavrel dev app --target lab (it resumes), or tavrel dev app --target lab --profile 'linux$(id)' now; leave "
            "the queue: tavrel env rm 'ann-x; rm -rf ~'");
}

// The longest wait the option takes still waits: the deadline never wraps round to the past.
TEST_F(LabE2eTest, TheLongestTimeoutWaitsForTheEnvironment) {
  // 18446744073709551615 is the largest unsigned 64-bit number, so adding it to any current time
  // would overflow.
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{201, environment("queued").dump()});
  // The first look at the environment already shows an end state, so the wait is over after one
  // poll and the run gives exit code 7 with the portal's reason.
  server_.on("GET", "/api/dev/environments/ann-feature-x",
             Reply{200, environment("failed", {{"error", "disk full"}}).dump()});
  auto result = run({"dev", "app", "--target", "lab", "--timeout", "18446744073709551615", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 7) << result.err;
  EXPECT_EQ(result.json_lines().back()["error"], "ann-feature-x is failed: disk full");
  // The single request is the proof that the run waited. With a deadline in the past it would have
  // given up before asking even once.
  EXPECT_EQ(requests("GET", "/api/dev/environments/ann-feature-x").size(), 1u);
}

TEST_F(LabE2eTest, PortsAndTheMachineAddressAreCheckedBeforeRouting) {
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  portal_cli({{"laptop_ports", "3000-3999,8080"}});
  // Besides the laptop ports, a replaced service's own port is allowed, and the definitions say
  // which those are. An empty list leaves just 3000-3999 and 8080, so 4200 is refused.
  server_.on("GET", "/api/dev/definitions", Reply{200, R"({"definitions":[]})"});
  auto refused = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.json_lines().back()["error"],
            "port 4200 cannot be reached from the environment: a laptop serves on 3000-3999,8080 (the Netbird "
            "policy), or on a replaced service's own port");
  // The port is checked before the environment is asked for, so a refusal leaves nothing behind at
  // the portal.
  EXPECT_TRUE(requests("POST", "/api/dev/environments").empty());

  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  // The port now passes, but no `netbird` was put on the PATH, so there is no address to route to.
  // The environment may exist by then; what must not happen is the PUT of a route.
  auto no_vpn = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_EQ(no_vpn.exit_code, 10) << no_vpn.err;
  EXPECT_EQ(no_vpn.json_lines().back()["error"], "Netbird is not up on this machine");
  EXPECT_TRUE(requests("PUT", "/api/dev/").empty());
}

TEST_F(LabE2eTest, AWholeRunRoutesConfiguresSupervisesAndStopsOnCtrlC) {
  // The service really listens in this test, so the port must be free; a fixed one could clash
  // with another program or a parallel test.
  const int port = free_tcp_port();
  // One key comes from the environment's render and one from Vault. `{id}` is replaced by the
  // environment's id, so the secret is looked up at dev/ann-feature-x/app under the mount kv, and
  // `#token` picks the field.
  make_checkout(devfile(port, "        APP_BASE: {render: basepath}\n        APP_SECRET: {vault: \"{id}/app#token\"}\n"));
  fake_netbird("100.64.0.7/16");
  portal_cli({{"vault", {{"addr", server_.url() + "/vault"}, {"auth_mount", "jwt"}, {"role", "dev"},
                          {"kv_mount", "kv"}, {"prefix", "dev"}}}});
  // The environment starts as preparing and is ready at the next look, which takes the run through
  // its waiting step.
  server_.on("POST", "/api/dev/environments", Reply{201, environment("preparing").dump()});
  server_.on("GET", "/api/dev/environments/ann-feature-x", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app",
             Reply{200, environment("ready", {{"replaced", {"app"}}}).dump()});
  server_.on("DELETE", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  server_.on("GET", "/api/dev/environments/ann-feature-x/config/app",
             Reply{200, R"({"app":"app","keys":{"basepath":"/app"},"simulated":false})"});
  server_.on("POST", "/vault/v1/auth/jwt/login", Reply{200, json{{"auth", {{"client_token", kVaultToken}}}}.dump()});
  // The doubled `data` is the form of Vault's versioned key-value store: the outer one wraps the
  // answer, the inner one holds the secret's fields.
  server_.on("GET", "/vault/v1/kv/data/dev/ann-feature-x/app", Reply{200, json{{"data", {{"data", {{"token", kSecret}}}}}}.dump()});
  server_.on("POST", "/vault/v1/auth/token/revoke-self", Reply{204, ""});
  // The answer depends on the real service: 502 while nothing listens yet, 200 once the request
  // got through. The first request that does get through is also the one that makes the service
  // send its interrupt.
  server_.on("GET", "/env/app/", [port](const RecordedRequest&) {
    return Reply{forward_to_service(port) ? 200 : 502, "routed"};
  });

  // Returns when the service has been asked, has signalled tavrel and the run has shut down. An
  // interrupt is the normal end of a supervised run, hence exit code 0.
  auto result = run({"dev", "app", "--target", "lab", "--run", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  auto steps = step_messages(result);
  EXPECT_TRUE(has_line(steps, "preparing ann-feature-x"));
  EXPECT_TRUE(has_line(steps, "/app → 100.64.0.7:" + std::to_string(port) + " (stopped in the environment: app)"));
  EXPECT_TRUE(has_line(steps, "config/app.env holds secrets: excluded from git (.git/info/exclude)")) << result.out;
  EXPECT_TRUE(has_line(steps, server_.url() + "/env/app answers through the environment")) << result.out;
  // The address has lost its "/16". The outer parentheses are needed because the preprocessor
  // would otherwise take the commas between the braces as separate macro arguments.
  EXPECT_EQ(json::parse(requests("PUT", "/api/dev/").back().body),
            (json{{"paths", {{{"path", "/app"}}}}, {"address", "100.64.0.7"}, {"port", port}, {"replaces", json::array()}}));
  // The Vault token is given back exactly once, although the run goes on to supervise the service
  // after the secrets have been read.
  EXPECT_EQ(requests("POST", "/vault/v1/auth/token/revoke-self").size(), 1u);

  const json data = result.json_lines().back()["data"];
  EXPECT_EQ(data["stopped"], true);
  EXPECT_EQ(data["config"], json::parse(R"({"file":"config/app.env","keys":["APP_BASE","APP_SECRET"]})"));
  EXPECT_EQ(data["check"]["answers"][0], json::parse(R"({"path":"/app","status":200})"));
  EXPECT_EQ(data["browse"], server_.url() + "/env/app");

  const auto file = repo_ / "config/app.env";
  const std::string text = read_text(file);
  EXPECT_NE(text.find("Written by `tavrel dev app --target lab` for ann-feature-x (" + server_.url() + "/env)."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Secrets from Vault, under your identity: never commit this file."), std::string::npos);
  EXPECT_NE(text.find(kSecret), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The file holds a secret, so its
  // owner alone may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(repo_ / ".git/info/exclude").find("/config/app.env"), std::string::npos);
  // The service's lines keep their streams, and the secret it prints is masked.
  std::map<std::string, std::string> streams;
  for (const json& line : result.json_lines())
    if (line.value("key", "") == "dev.log") streams[line["args"]["line"]] = line["args"]["stream"];
  // Looking up a line that was not printed gives an empty string, so a lost line fails here just
  // as one on the wrong stream does.
  EXPECT_EQ(streams["listening on " + std::to_string(port)], "stdout") << result.out;
  // The service prints this from the configuration file when it starts, so the line also shows
  // that the file was written before the service was started.
  EXPECT_EQ(streams["token is ***"], "stderr") << result.out;
  // No secret reaches the output.
  for (const char* secret : {kAccess, kVaultToken, kSecret}) {
    EXPECT_EQ(result.out.find(secret), std::string::npos);
    EXPECT_EQ(result.err.find(secret), std::string::npos);
  }
  // Ctrl-C stops the service but leaves the route in place. Taking it back is a step of its own,
  // --release, which the rest of the test covers.
  EXPECT_TRUE(requests("DELETE", "/api/dev/").empty());

  auto released = run({"dev", "app", "--target", "lab", "--release", "--repo-devfile"});
  EXPECT_EQ(released.exit_code, 0) << released.err;
  EXPECT_EQ(released.out, "app is no longer routed to this machine; the environment runs its own copy again\n");
  EXPECT_EQ(requests("DELETE", "/api/dev/environments/ann-feature-x/routes/app").size(), 1u);
}

TEST_F(LabE2eTest, AServiceTheEnvironmentCannotReachEndsTheRunWithExit8) {
  const int port = free_tcp_port();
  make_checkout(devfile(port, "        APP_MODE: {value: dev}\n"));
  ready_environment_that_cannot_reach(port);
  auto result = run({"dev", "app", "--target", "lab", "--run", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 8) << result.out << result.err;
  const json failure = result.json_lines().back();
  EXPECT_NE(failure["error"].get<std::string>().find(
                "/env/app/ answers 503 Service Unavailable: the environment cannot reach this machine"),
            std::string::npos)
      << failure.dump();
  // The service did run and was stopped by its signal; the exit code 8 comes from the check
  // through the environment, which is stronger than the otherwise normal end.
  EXPECT_EQ(failure["data"]["stopped"], true);
}

// A service may start the program that serves its port and end at once: a port that already
// answers when the run starts is no refusal, and the run goes on to the check through the
// environment and ends with the service.
TEST_F(LabE2eTest, AServiceThatEndsWhileAnotherProgramServesItsPortIsCheckedAndEnds) {
  const int port = free_tcp_port();
  // The test process itself holds the port. It never accepts a connection, but the kernel
  // completes connections up to the backlog of a listening socket, so the port answers to anyone
  // who tries it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  // The quotes around true are for YAML, which would read the bare word as a boolean instead of
  // the command that ends at once with status 0. There is no `config` section, so no file is
  // written.
  const std::string recipe = "version: 1\nenvironment: shop\nservices:\n  app:\n    routes:\n      - path: /app\n    port: " +
                             std::to_string(port) + "\n    run: \"true\"\n";
  make_checkout(recipe);
  fake_netbird("100.64.0.7");
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  server_.on("GET", "/env/app/", Reply{200, "served"});

  auto result = run({"dev", "app", "--target", "lab", "--run", "--repo-devfile", "--json"});
  ::close(listener);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  const json data = result.json_lines().back()["data"];
  // The service ended by itself, so nothing was stopped: false here together with the exit status
  // 0 tells this end apart from one by Ctrl-C.
  EXPECT_EQ(data["stopped"], false) << result.out;
  EXPECT_EQ(data["exit_status"], 0);
  EXPECT_EQ(data["check"]["answers"][0], json::parse(R"({"path":"/app","status":200})"));
  EXPECT_TRUE(has_line(step_messages(result), server_.url() + "/env/app answers through the environment")) << result.out;
}

// A Python service of the devfile runs as the interpreter the run verified (the probe puts the
// guard into that virtual environment), never as the line through the shell; without a virtual
// environment to verify it does not start at all.
TEST_F(LabE2eTest, APythonServiceRunsAsItsVerifiedInterpreter) {
  const int port = free_tcp_port();
  const std::string recipe = "version: 1\nenvironment: shop\nservices:\n  app:\n    routes:\n      - path: /app\n    port: " +
                             std::to_string(port) + "\n    python: true\n    run: python -m service " + std::to_string(port) + "\n";
  make_checkout(recipe);
  fake_netbird("100.64.0.7");
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  server_.on("GET", "/env/app/", [port](const RecordedRequest&) {
    return Reply{forward_to_service(port) ? 200 : 502, "routed"};
  });

  // Only the system's Python on PATH: the probe refuses and nothing listens.
  std::filesystem::create_symlink("/usr/bin/python3", env_.temp().file("bin/python"));
  // The link to the system's interpreter gives the run a `python` to find, so the refusal is about
  // the missing virtual environment and not about a missing program. That no request reached the
  // route shows that it came before the check.
  auto refused = run({"dev", "app", "--target", "lab", "--run", "--repo-devfile", "--json"});
  EXPECT_EQ(refused.exit_code, 6) << refused.out << refused.err;
  EXPECT_EQ(refused.json_lines().back().value("error", "").rfind("guarded Python needs an active virtual environment", 0), 0u)
      << refused.out;
  EXPECT_TRUE(requests("GET", "/env/app/").empty());

  const std::filesystem::path venv = env_.temp().file("venv");
  LocalRunner maker(Env::from_process());
  // Made with the test process's environment, since env_ belongs to tavrel. Leaving out pip makes
  // it quicker, and nothing here installs packages.
  const auto made = maker.run_program("python3", {"-m", "venv", "--without-pip", venv.string()});
  ASSERT_TRUE(made && made->success) << (made ? made->stderr_text : "python3 did not start");
  // The virtual environment must come before the temporary bin folder, whose `python` link would
  // otherwise be found first and be refused again.
  env_.set("PATH", (venv / "bin").string() + ":" + env_.temp().file("bin").string() + ":/usr/bin:/bin");
  auto result = run({"dev", "app", "--target", "lab", "--run", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_EQ(result.json_lines().back()["data"]["stopped"], true) << result.out;
  bool guarded = false;
  std::error_code ec;
  // The walk is recursive because the folder below lib carries the Python version in its name. If
  // lib cannot be opened, the error code leaves the walk empty, and the test fails at the
  // expectation below instead of on an exception.
  for (const auto& e : std::filesystem::recursive_directory_iterator(venv / "lib", ec))
    guarded = guarded || e.path().filename() == "tavrel_dev_guard.pth";
  EXPECT_TRUE(guarded);
}

// The result keeps `up`'s own checks beside the run's: inside a workspace Netbird is not asked.
TEST_F(LabE2eTest, UpInAWorkspaceSkipsNetbirdAndKeepsItsCheckInTheResult) {
  const int port = free_tcp_port();
  make_checkout(devfile(port, "        APP_MODE: {value: dev}\n"));
  // This file in the workspace folder is what marks the machine as a workspace. A `netbird` that
  // answers is still put on the PATH by the next call, so the skip comes from the workspace and
  // not from a missing program.
  env_.temp().write("workspace/workspace.env", "TAVREL_WORKSPACE_ID=ann-1\n");
  ready_environment_that_cannot_reach(port);
  // No service is named: the devfile has a single one, so `up` can choose it. With two services it
  // asks instead, as a later test shows.
  auto result = run({"up", "--repo-devfile", "--json"});
  EXPECT_EQ(result.exit_code, 8) << result.out << result.err;
  EXPECT_EQ(result.json_lines().back()["data"]["steps"],
            json::parse(R"([{"name":"netbird","status":"skip","message":"a workspace is already in the lab","next":null}])"));
  // The kept record says what the printed check line says, under the same keys.
  bool printed = false;
  for (const json& line : result.json_lines()) {
    if (line.value("type", "") != "step" || line.value("name", "") != "netbird") continue;
    EXPECT_EQ(line["status"], "skip") << line.dump();
    // Without this flag the loop would pass when no such line was printed at all.
    printed = true;
  }
  EXPECT_TRUE(printed) << result.out;
}

TEST_F(LabE2eTest, VaultAndRenderedKeysThatAreMissing) {
  make_checkout(devfile(4200, "        APP_BASE: {render: basepath}\n        APP_SECRET: {vault: \"{id}/app#token\"}\n"));
  fake_netbird("100.64.0.7");
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  server_.on("GET", "/api/dev/environments/ann-feature-x/config/app",
             Reply{200, R"({"app":"app","keys":{},"simulated":false})"});

  // No Vault named and the render lacks the key: a live environment is refused, nothing written.
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  // Both keys are reported in one message, each with its source, so a person can mend them
  // together. The check comes before the file is opened for writing, so not even an empty one is
  // left.
  auto live = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_EQ(live.exit_code, 6) << live.err;
  EXPECT_EQ(live.json_lines().back()["error"],
            "not available: APP_BASE (rendered basepath), APP_SECRET (Vault ann-feature-x/app#token)");
  EXPECT_FALSE(std::filesystem::exists(repo_ / "config/app.env"));

  // The same for a simulated environment: a warning, and the file without them.
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready", {{"simulated", true}}).dump()});
  auto simulated = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_EQ(simulated.exit_code, 0) << simulated.err;
  EXPECT_TRUE(has_line(step_messages(simulated),
                       "not available: APP_BASE (rendered basepath), APP_SECRET (Vault ann-feature-x/app#token); left "
                       "out (simulated environment)"));
  // The list holds the keys that were really written, so it is empty when both were left out.
  EXPECT_EQ(simulated.json_lines().back()["data"]["config"]["keys"], json::array());

  // A Vault read that fails ends the run with its message, and the token is still given back.
  portal_cli({{"vault", {{"addr", server_.url() + "/vault"}, {"auth_mount", "jwt"}, {"role", "dev"},
                          {"kv_mount", "kv"}, {"prefix", "dev"}}}});
  server_.on("GET", "/api/dev/environments/ann-feature-x/config/app",
             Reply{200, R"({"app":"app","keys":{"basepath":"/app"},"simulated":false})"});
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("POST", "/vault/v1/auth/jwt/login", Reply{200, json{{"auth", {{"client_token", kVaultToken}}}}.dump()});
  // The login works and the read fails, so at this point the run holds a token that it must hand
  // back on its way out.
  server_.on("GET", "/vault/v1/kv/data/dev/ann-feature-x/app", Reply{500, R"({"errors":["sealed"]})"});
  server_.on("POST", "/vault/v1/auth/token/revoke-self", Reply{204, ""});
  auto broken = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_NE(broken.exit_code, 0);
  EXPECT_EQ(broken.json_lines().back()["error"].get<std::string>().rfind("Vault", 0), 0u) << broken.out;
  // The count covers the whole test. The earlier runs had no Vault named and got no token, so the
  // one request belongs to this failed run.
  EXPECT_EQ(requests("POST", "/vault/v1/auth/token/revoke-self").size(), 1u);

  // A tracked configuration file is never written.
  env_.temp().write("shop/config/app.env", "OLD=1\n");
  // -f adds the file even if an ignore rule covers it. It is not committed: being in the index is
  // enough to count as tracked.
  git("add -f config/app.env");
  auto tracked = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  EXPECT_EQ(tracked.exit_code, 6);
  // Vault still answers 500 here, yet the error names the tracked file. So this check comes first,
  // and no secret is fetched for a file that may not be written.
  EXPECT_EQ(tracked.json_lines().back()["error"],
            "the repository tracks config/app.env, a file tavrel writes secrets into: it is not written");
  EXPECT_EQ(read_text(repo_ / "config/app.env"), "OLD=1\n");
}

// A committed link may send the configuration folder anywhere: the rendered file is only written
// where every step of its path stays inside the checkout.
TEST_F(LabE2eTest, AConfigurationFolderThatLeadsOutOfTheCheckoutIsNotWritten) {
  make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
  const auto outside = env_.temp().mkdir("elsewhere");
  // The link is committed below, as part of the repository's content, so it stands for what a
  // person gets with a plain clone. It is relative to nothing: the target is the full path of the
  // other folder.
  std::filesystem::create_symlink(outside, repo_ / "config");
  git("add config");
  git("-c user.name=t -c user.email=t@lab commit -q -m link");
  fake_netbird("100.64.0.7");
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  auto result = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
  ASSERT_EQ(result.exit_code, 6) << result.out << result.err;
  const std::string error = result.json_lines().back()["error"];
  // The message goes on with a path that changes with the temporary folder, so just its start is
  // compared.
  EXPECT_TRUE(error.starts_with("config/app.env is not written: config leads outside ")) << error;
  // The whole folder is checked, not one name in it, so a temporary file left there would be
  // noticed too.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

// The configuration file goes through the one writer of checkouts: a person's own file is kept
// with the word the site target gives, and a committed link inside the checkout cannot lead the
// secrets into a tracked file.
TEST_F(LabE2eTest, TheConfigurationFileReplacesOnlyTheRunsOwnAndNoTrackedFileBehindALink) {
  // `arrange` runs after the checkout has been made and puts it into the state the case is about.
  // A `kept_text` that ends with a line break is the full content of the file; without one it is a
  // part that must still be in it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int exit_code;
    std::string said;  // the warning, or the error
    std::filesystem::path kept;
    std::string kept_text;
  };
  // The first three cases end well with a warning, because the person's file wins over the run's.
  // The last one fails: writing through the link would put secrets into a tracked file, and the
  // error names that real file, settings/app.env, not the path in the devfile.
  const Case cases[] = {
      {"a person's own ignored file",
       [&] {
         env_.temp().write("shop/config/app.env", "MINE=1\n");
         env_.temp().write("shop/.git/info/exclude", "/config/app.env\n");
       },
       0,
       "kept config/app.env: it is not the file the last run wrote, so it may hold keys of your own; the run would "
       "have written APP_MODE (move the file aside to let the run write it)",
       "config/app.env", "MINE=1\n"},
      {"a person's line, then the checkout moved",
       [&] { edit_moved_checkout(env_.temp().file("shop-moved"), true); }, 0,
       "kept config/app.env: it is not the file the last run wrote, so it may hold keys of your own; the run would "
       "have written APP_MODE (move the file aside to let the run write it)",
       "config/app.env", "MY_OWN=keep-me"},
      {"a person's line, then a second path to the checkout",
       [&] { edit_moved_checkout(env_.temp().file("shop-link"), false); }, 0,
       "kept config/app.env: it is not the file the last run wrote, so it may hold keys of your own; the run would "
       "have written APP_MODE (move the file aside to let the run write it)",
       "config/app.env", "MY_OWN=keep-me"},
      {"a tracked link to a tracked file",
       [&] {
         // The link's target is relative, and a relative target is resolved from the folder that
         // holds the link, so `config` leads to the checkout's own `settings`. Everything stays
         // inside the checkout; what counts is that the file behind it is tracked.
         env_.temp().write("shop/settings/app.env", "OLD=1\n");
         std::filesystem::create_directory_symlink("settings", repo_ / "config");
         git("add config settings/app.env");
         git("-c user.name=t -c user.email=t@lab commit -q -m settings");
       },
       6, "the repository tracks settings/app.env, a file tavrel writes secrets into: it is not written",
       "settings/app.env", "OLD=1\n"},
  };
  // Set up before the loop because two of the cases call tavrel themselves while they arrange the
  // checkout.
  fake_netbird("100.64.0.7");
  portal_cli();
  server_.on("POST", "/api/dev/environments", Reply{200, environment("ready").dump()});
  server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, environment("ready").dump()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder must go first: with the old repository still there, the same files would leave
    // nothing to commit, and the commit would fail.
    std::filesystem::remove_all(env_.temp().file("shop"));
    make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n"));
    c.arrange();
    // repo_ may differ from the path make_checkout set, as the moved and linked cases change it.
    // run() and the reads below follow it.
    auto result = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    if (c.exit_code == 0) {
      EXPECT_TRUE(has_line(step_messages(result), c.said)) << result.out;
    } else {
      EXPECT_EQ(result.json_lines().back()["error"], c.said);
    }
    if (c.kept_text.ends_with('\n')) {
      EXPECT_EQ(read_text(repo_ / c.kept), c.kept_text);
    } else {
      EXPECT_NE(read_text(repo_ / c.kept).find(c.kept_text), std::string::npos) << read_text(repo_ / c.kept);
    }
  }
}

// The environment's address and id come from the portal: one that holds a line break or another
// control character would give the configuration file a line of the portal's own (a Python line
// that runs, a key of its choosing), so nothing is written, in any format.
TEST_F(LabE2eTest, ThePortalsTextIsNeverALineOfTheConfigurationFile) {
  struct Case {
    const char* format;
    std::string url;
  };
  const std::string base = server_.url() + "/env";
  // The cases cover a line feed, a carriage return, a break at the very end, an escape character
  // and the line separator U+2028, which is the three bytes e2 80 a8 in UTF-8. That literal is
  // split in two because a hex escape takes every hex digit that follows, and the A of APP_ADMIN
  // is one.
  const Case cases[] = {
      {"py", base + "\nimport os; os.system('touch PWNED')  #"},
      {"dotenv", base + "\nAPP_ADMIN=yes  #"},
      {"ini", base + "\r[admin]"},
      {"json", base + "\n"},
      {"py", base + "\x1b[2J"},
      {"dotenv", base + "\xe2\x80\xa8" "APP_ADMIN=yes"},
  };
  fake_netbird("100.64.0.7");
  portal_cli();
  for (const Case& c : cases) {
    // Dumped as a JSON string, the line breaks and the escape character show up as escapes in the
    // failure message instead of breaking it up.
    SCOPED_TRACE(std::string(c.format) + " " + json(c.url).dump());
    std::filesystem::remove_all(env_.temp().file("shop"));
    // A fresh checkout for each case, so that a file found afterwards can only come from the run
    // just made.
    make_checkout(devfile(4200, "        APP_MODE: {value: dev}\n", c.format));
    const json ready = environment("ready", {{"url", c.url}});
    // Both answers carry the same address, so it makes no difference which of the two records the
    // header is made from.
    server_.on("POST", "/api/dev/environments", Reply{200, ready.dump()});
    server_.on("PUT", "/api/dev/environments/ann-feature-x/routes/app", Reply{200, ready.dump()});
    auto result = run({"dev", "app", "--target", "lab", "--repo-devfile", "--json"});
    ASSERT_EQ(result.exit_code, 6) << result.out << result.err;
    EXPECT_EQ(result.json_lines().back()["error"],
              "config/app.env is not written: the portal's environment record puts a line break or another control "
              "character into its header (the environment's id or url)");
    EXPECT_FALSE(std::filesystem::exists(repo_ / "config/app.env"));
  }
}

TEST_F(LabE2eTest, UpChecksTheMachineAndDownReleasesInServiceOrder) {
  // The devfile names web before api on purpose: the expected texts and requests below have api
  // first, which shows that the services are taken by name and not in the order of the text.
  make_checkout("version: 1\nenvironment: shop\nservices:\n  web:\n    routes:\n      - path: /w\n    port: 4300\n"
                "    run: python3 service.py 4300\n  api:\n    routes:\n      - path: /api\n    port: 4301\n"
                "    run: python3 service.py 4301\n");
  auto which = run({"up", "--repo-devfile", "--json"});
  EXPECT_EQ(which.exit_code, 2);
  EXPECT_EQ(which.json_lines().back()["next"], "tavrel up <service> (one of: api, web)");

  auto unjoined = run({"up", "web", "--repo-devfile", "--json"});
  EXPECT_EQ(unjoined.exit_code, 12);
  auto lines = unjoined.json_lines();
  ASSERT_GE(lines.size(), 2u);
  // The failed check is the last line but one, since the last is the run's own failure record. The
  // size check above keeps this index from going below zero. The reference points into `lines`,
  // which must not change while it is used.
  const json& check = lines[lines.size() - 2];
  EXPECT_EQ(check["name"], "setup");
  EXPECT_EQ(check["status"], "fail");
  EXPECT_EQ(check["next"], "tavrel setup");
  EXPECT_EQ(lines.back()["error"], "this machine is not joined to the lab");

  json routes = json::array();
  // The environment routes three services, but "other" is not in the devfile. `down` may release
  // just the checkout's own, so that route has to stay.
  for (const char* service : {"web", "api", "other"})
    routes.push_back({{"service", service}, {"paths", json::array()}, {"address", "a"}, {"port", 1}, {"updated_at", 1}});
  json list{{"environments", {environment("ready", {{"routes", routes}})}},
            {"queue", {{"host", "lab1"}, {"max_running", 2}, {"running", json::array()}, {"waiting", json::array()}}}};
  server_.on("GET", "/api/dev/environments", Reply{200, list.dump()});
  // The prefix answers any route's removal with success, so a wrong removal of "other" would not
  // fail the command. It would show in the count of requests below.
  server_.on_prefix("DELETE", "/api/dev/environments/ann-feature-x/routes/", Reply{200, environment("ready").dump()});
  server_.on("POST", "/api/dev/environments/ann-feature-x/stop", Reply{200, environment("stopped").dump()});
  // The routes are released and then the environment is stopped. Without --stop it would not be
  // the command's business to end it.
  auto down = run({"down", "--stop", "--repo-devfile"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.out,
            "ann-feature-x: released api, web; the environment is stopping (tavrel dev with --target lab resumes it)\n");
  auto deletes = requests("DELETE", "/api/dev/");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].path, "/api/dev/environments/ann-feature-x/routes/api");
  EXPECT_EQ(deletes[1].path, "/api/dev/environments/ann-feature-x/routes/web");
  EXPECT_EQ(requests("POST", "/api/dev/environments/ann-feature-x/stop").size(), 1u);

  server_.on("GET", "/api/dev/environments",
             Reply{200, R"({"environments":[],"queue":{"host":"lab1","max_running":2,"running":[],"waiting":[]}})"});
  const std::size_t before = server_.requests().size();
  auto missing = run({"down", "--stop", "--repo-devfile", "--json"});
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.json_lines().back()["data"], json::parse(R"({"released":[],"stopped":false})"));
  // One request more means that just the list was asked for: with no environment for the branch
  // there is nothing to release, and --stop sends nothing either.
  EXPECT_EQ(server_.requests().size(), before + 1);
}

}  // namespace
}  // namespace tavrel::testing
