// The portal client and the sign-in as a whole process: how answers become exit codes, token
// renewal under the session lock between two runs, damaged session files, and the sign-in's
// refusals, each run through the built `tavrel` against a loopback HTTPS fake.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The four token values differ in full and none contains another, so a search of the output for
// one can't match a different one, and a comparison with a stored or sent token tells an old one
// from a renewed one.
constexpr const char* kAccess = "old-access-0123456789abcdef";
constexpr const char* kRefresh = "old-refresh-0123456789abcdef";
constexpr const char* kFreshAccess = "new-access-0123456789abcdef";
constexpr const char* kFreshRefresh = "new-refresh-0123456789abcdef";
// Compared word for word with the "next" field of the last JSON line, so a change of wording in
// the program has to be made here too.
constexpr const char* kNetworkHint = "check the network (Netbird up?) and the URL, then run the same command again";

// Whole seconds since the epoch, the unit of "expires_at" in the stored session; the tests add or
// subtract seconds to place a token's end.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::size_t count(const std::vector<RecordedRequest>& requests, std::string_view method, std::string_view path) {
  std::size_t n = 0;
  // The comparison is a bool, so each matching request adds 1 and each other one 0. Method and
  // path must both match exactly.
  for (const auto& r : requests) n += r.method == method && r.path == path;
  return n;
}

// A person signed in to the fake portal, with tokens that expire at a time the test chooses.
class PortalClientE2eTest : public ::testing::Test {
 protected:
  PortalClientE2eTest() : server_(ca_) { env_.set("TAVREL_NO_ERROR_REPORTS", "1"); }

  // Builds the session document as it stands on disk. An empty portal means the fake's own URL.
  // The token endpoint stays on the fake even when another portal is given, and the refresh token
  // is kRefresh even when the access token is the fresh one.
  json session(std::uint64_t expires_at, std::string_view access = kAccess,
               std::string_view portal = {}) const {
    // nlohmann::json turns a braced list into an object when each element is a pair that starts
    // with a string, hence the nested braces; nullptr becomes JSON null.
    return {{"portal", portal.empty() ? server_.url() : std::string(portal)},
            {"tokens",
             {{"access_token", access},
              {"refresh_token", kRefresh},
              {"expires_at", expires_at},
              {"refresh_expires_at", nullptr},
              {"token_endpoint", server_.url() + "/token"},
              {"revocation_endpoint", nullptr},
              {"client_id", "tavrel-cli"}}},
            {"username", "ann"}};
  }

  // Tests call this again before each case, because a run that renewed has replaced the old tokens
  // in the session file.
  void sign_in(const json& stored) {
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/session.json", stored.dump(2), 0600);
  }

  // The token endpoint renews with the fresh pair.
  void serve_renewal() {
    // "expires_in" is a lifetime counted from the answer, while the session file holds an absolute
    // time. 300 seconds is well above the 30-second limit, so a token just renewed isn't due for
    // renewal again.
    server_.on("POST", "/token",
               Reply{200, json{{"access_token", kFreshAccess},
                               {"refresh_token", kFreshRefresh},
                               {"expires_in", 300}}
                              .dump()});
  }

  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }

  static void expect_no_secret(const ProgramResult& result) {
    for (const char* secret : {kAccess, kRefresh, kFreshAccess, kFreshRefresh}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << result.out;
      EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
  }

  // Members are built in the order they are declared, and server_ takes ca_ in its constructor, so
  // ca_ has to stay first.
  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(PortalClientE2eTest, PortalAnswersBecomeExitCodesInOnePlace) {
  // This expiry lies far beyond now_seconds(), so no renewal here comes from an old token: those
  // counted below are caused by the portal's 401.
  sign_in(session(4102444800u));
  serve_renewal();
  struct Case {
    int status;
    int exit_code;
    std::size_t renewals;  // a 401 renews the session and asks once more
  };
  const std::vector<Case> cases = {
      {401, 4, 1}, {403, 5, 0}, {404, 5, 0}, {500, 7, 0}, {501, 7, 0}, {503, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The 401 case ends with the fresh pair in the session file; writing the old session back
    // gives each case the same start.
    sign_in(session(4102444800u));
    // The fake keeps its record across cases. The length before the run marks where this run's
    // requests begin, and the earlier ones are cut off the copy below.
    const std::size_t before = server_.requests().size();
    server_.on("GET", "/api/me", Reply{c.status, R"({"detail":"no"})"});
    auto result = run({"whoami", "--json"});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
    auto requests = server_.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(count(requests, "POST", "/token"), c.renewals);
    // For 401 this is 1 + 1 = 2: the first request, then one more with the renewed token, which is
    // refused again and ends in exit 4. For the other statuses it is 1 + 0 = 1, so a 5xx answer is
    // not retried.
    EXPECT_EQ(count(requests, "GET", "/api/me"), 1 + c.renewals);
    expect_no_secret(result);
  }

  // Nothing listens on the stored portal's port any more.
  std::string gone;
  {
    // The block closes the server before the run, but its URL was copied out, so the session names
    // a loopback port that had a server and now refuses connections.
    LoopbackServer closed(ca_);
    gone = closed.url();
  }
  // The token is still valid, so the run has no need to renew first and the failure comes from the
  // request to the portal itself.
  sign_in(session(4102444800u, kAccess, gone));
  auto unreachable = run({"whoami", "--json"});
  EXPECT_EQ(unreachable.exit_code, 7) << unreachable.out << unreachable.err;
  auto lines = unreachable.json_lines();
  // back() on an empty vector is undefined, so the test stops here if the run printed no JSON
  // line.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["next"], kNetworkHint);
  expect_no_secret(unreachable);
}

TEST_F(PortalClientE2eTest, TokensAreRenewedWhenThirtySecondsOrLessAreLeft) {
  // Accepts the fresh token and nothing else. A request without the header compares unequal too
  // and gets 401, so exit 0 shows that the renewed token was really sent.
  server_.on("GET", "/api/me", [](const RecordedRequest& r) {
    return r.header("authorization") == std::string("Bearer ") + kFreshAccess
               ? Reply{200, R"({"username":"ann"})"}
               : Reply{401, "{}"};
  });
  serve_renewal();
  struct Case {
    std::string name;
    std::int64_t left;  // seconds of validity when the run starts
    bool renewed;
  };
  // The first two cases renew before asking the portal; the third sends the old token, gets 401,
  // renews and asks again. Time passing during the start can only lower what is left, so 29 stays
  // under the limit of 30, while a value just above it could slip below.
  const std::vector<Case> cases = {
      {"expired", -60, true},
      {"29 seconds left", 29, true},
      {"plenty left, but the portal refuses the token: renewed and asked again", 3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum is made with signed numbers because "left" may be negative: -60 gives a token that
    // ended a minute ago. The result goes back to the unsigned type session() takes.
    sign_in(session(static_cast<std::uint64_t>(static_cast<std::int64_t>(now_seconds()) + c.left)));
    const std::size_t before = server_.requests().size();
    auto result = run({"whoami", "--json"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    auto requests = server_.requests();
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(count(requests, "POST", "/token"), 1u);
    const json stored = json::parse(env_.temp().read("config/session.json"));
    // Both halves of the new pair must reach the disk. Keeping the old refresh token beside the
    // new access token would fail the next check.
    EXPECT_EQ(stored["tokens"]["access_token"], kFreshAccess);
    EXPECT_EQ(stored["tokens"]["refresh_token"], kFreshRefresh);
    // The rewrite must keep the file readable and writable by its owner alone, as sign_in() made
    // it.
    EXPECT_EQ(env_.temp().mode("config/session.json"), 0600u);
    expect_no_secret(result);
  }

  // With more than 30 seconds left the stored token is sent as it is.
  sign_in(session(now_seconds() + 3600, kFreshAccess));
  // The loop has already left three renewals in the record, one for each case, so the check
  // compares with this count and not with zero. The fresh token is stored because the handler
  // would answer the old one with 401 and so cause a renewal.
  const std::size_t renewals = count(server_.requests(), "POST", "/token");
  auto valid = run({"whoami", "--json"});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(count(server_.requests(), "POST", "/token"), renewals);
}

TEST_F(PortalClientE2eTest, AWaitingRunRefusesTheSessionAnotherRunRenewedAndTheNextRunUsesIt) {
  server_.on("GET", "/api/me", Reply{200, R"({"username":"ann"})"});
  // The token has already expired, so the run has to renew and therefore needs the session lock.
  sign_in(session(now_seconds() - 60));
  env_.temp().mkdir("config");

  // Another run holds the session lock while it renews.
  const auto lock_path = env_.config_dir() / "session.lock";
  // An flock belongs to the open file description, which a child process would share if it
  // inherited the descriptor. O_CLOEXEC keeps it out of the started `tavrel`; otherwise closing it
  // here might not release the lock.
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ProgramResult result;
  // The run blocks on the lock, so it needs its own thread while this one plays the other run. The
  // thread writes result, which must not be read before the join.
  std::jthread waiting([&] { result = run({"whoami", "--json"}); });
  // Gives the process time to start, read the expired session and reach the lock. If the file were
  // replaced before that read, the run would find a valid session and have no change to report.
  std::this_thread::sleep_for(1500ms);
  // Written beside the session file and then renamed over it, so a reader sees the old file or the
  // new one, never half of one. Both steps come before the lock is released, since the waiting run
  // may go on at that moment. With 300 seconds left, the next run needs no renewal.
  env_.temp().write("config/session.json.renewed", session(now_seconds() + 300, kFreshAccess).dump(2), 0600);
  std::filesystem::rename(env_.config_dir() / "session.json.renewed", env_.config_dir() / "session.json");
  ::close(held);
  waiting.join();

  // The waiting run takes nothing over: it asks to be run again, sending nothing.
  EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
  ASSERT_FALSE(result.json_lines().empty());
  EXPECT_EQ(result.json_lines().back()["error"], "The session changed; retry the command");
  EXPECT_TRUE(server_.requests().empty()) << "neither the spent refresh token nor the other run's token is sent";
  // Run again, it uses the renewed session.
  const auto again = run({"whoami", "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(count(server_.requests(), "POST", "/token"), 0u);
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("authorization"), std::string("Bearer ") + kFreshAccess);
}

TEST_F(PortalClientE2eTest, ALockHeldTooLongIsReportedAsUnavailable) {
  sign_in(session(now_seconds() - 60));
  const auto lock_path = env_.config_dir() / "session.lock";
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The lock is held for the whole call, so this returns only because `tavrel` gives up waiting by
  // itself. The exit code is 7, as for an unreachable portal, and not the 4 of a changed session.
  auto result = run({"whoami", "--json"});
  ::close(held);
  EXPECT_EQ(result.exit_code, 7) << result.out << result.err;
  auto lines = result.json_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["error"], "Session lock unavailable");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PortalClientE2eTest, ADamagedSessionFileIsUnreadableAndKept) {
  // Apart from the damage added below, this session is complete and far from expiry, so a refusal
  // can only come from the damage.
  const std::string good = session(4102444800u).dump(2);
  struct Case {
    std::string name;
    std::string text;
  };
  // substr(1) drops the opening brace of the good text, and the prefix supplies a new one with a
  // first "username", so the object holds that key twice: "x", then "ann". The second case is a
  // complete document followed by another.
  const std::vector<Case> cases = {
      {"duplicate key", R"({"username":"x",)" + good.substr(1)},
      {"trailing text", good + "\n{}"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/session.json", c.text, 0600);
    // Both commands run on the one file written above, which works because neither may change it:
    // logout must not remove a session it can't read.
    for (std::vector<std::string> args : {std::vector<std::string>{"whoami", "--json"}, {"logout", "--json"}}) {
      SCOPED_TRACE(args[0]);
      auto result = run(args);
      EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
      auto lines = result.json_lines();
      ASSERT_FALSE(lines.empty());
      // A missing "error" gives an empty string, so the comparison below fails with a message
      // instead of throwing.
      const std::string message = lines.back().value("error", "");
      const std::string prefix = (env_.config_dir() / "session.json").string() + ": unreadable (";
      // Only the start is compared, because the reason in the parentheses depends on the damage. A
      // message shorter than the prefix is taken whole and simply compares unequal.
      EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
      EXPECT_EQ(lines.back()["next"], "tavrel login");
      EXPECT_EQ(env_.temp().read("config/session.json"), c.text);
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PortalClientE2eTest, ASessionIdThatKeepsNoCharacterNeverNamesAnotherRoute) {
  sign_in(session(4102444800u));
  // Only letters, digits, "-" and "_" stand in a session id: anything else is refused, never
  // filtered into another id.
  for (std::string id : {"..", ".", "/", " ", "%2e%2e/"}) {
    SCOPED_TRACE(id);
    auto result = run({"profile", "revoke", id, "--yes", "--json"});
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  }
  EXPECT_TRUE(server_.requests().empty());

  // "2e2e" is what "%2e%2e/" would become if the program dropped the characters it doesn't allow.
  // The loop showed that nothing was sent for that id; typed as it is, the same text is a valid id
  // and reaches this route.
  server_.on("DELETE", "/api/me/sessions/2e2e", Reply{200, R"({"revoked":"2e2e"})"});
  auto plain = run({"profile", "revoke", "2e2e", "--yes", "--json"});
  EXPECT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  auto requests = server_.requests();
  // The refused ids sent nothing, so this one request is the whole record since the test began.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/me/sessions/2e2e");
}

TEST_F(PortalClientE2eTest, TheCatalogueDeadlineCoversRenewalAndTheRetry) {
  struct Case {
    std::string name;
    std::int64_t left;   // the stored token's validity when the run starts
    bool refuse_first;   // the portal refuses the first token, so the catalogue is asked twice
  };
  // Either way the answers take 3 s for the renewal and 3 s for the catalogue, 6 s together. Each
  // is under the 5 s deadline alone, so a deadline that started anew for each request would let
  // the portal's answer through.
  const std::vector<Case> cases = {
      {"a slow renewal", -60, false},
      {"a slow renewal after a refusal", 3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in(session(static_cast<std::uint64_t>(static_cast<std::int64_t>(now_seconds()) + c.left)));
    // Unlike serve_renewal(), this answer brings no new refresh token, and the run must still go
    // on to ask for the catalogue.
    Reply slow{200, json{{"access_token", kFreshAccess}, {"expires_in", 300}}.dump()};
    slow.delay = 3s;
    server_.on("POST", "/token", slow);
    // The handler stays in the server after this pass of the loop, so it keeps its own copy of the
    // flag and no reference to the case.
    server_.on("GET", "/api/catalog/apps", [refuse = c.refuse_first](const RecordedRequest& r) {
      // The refusal comes without delay, so the second case spends its time on the renewal and the
      // retry, just like the first.
      if (refuse && r.header("authorization") != std::string("Bearer ") + kFreshAccess)
        return Reply{401, "{}"};
      Reply late{200, R"({"apps":[],"source":{"kind":"git","location":"main"}})"};
      late.delay = 3s;  // with the renewal, past the deadline
      return late;
    });
    const auto start = std::chrono::steady_clock::now();
    auto result = run({"catalog", "apps", "--json"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Missing the deadline is no failure for this command: it exits with 0, and its first line
    // names the built-in catalogue and the reason.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    auto lines = result.json_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["key"], "catalog.builtin");
    EXPECT_EQ(lines[0]["args"]["reason"], "no answer in 5 s");
    // Leaves 2.5 s on top of the 5 s deadline for starting the process and its other work.
    EXPECT_LT(took, 7500ms) << "the deadline, not the portal, ends the wait";
    expect_no_secret(result);
  }
}

// The sign-in's refusals: the fake is the portal and its identity provider.
class SignInRefusalE2eTest : public ::testing::Test {
 protected:
  SignInRefusalE2eTest() : server_(ca_) {
    env_.temp().write("workspace/workspace.env", "TAVREL_WORKSPACE=1\n");
    env_.set("TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string());
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");
    server_.on("GET", "/ca.crt", Reply{200, ca_.ca_pem(), "application/x-pem-file"});
    // No key is served here, and that alone doesn't stop a sign-in: the development identity test
    // ends with exit 0 on the same reply.
    server_.on("GET", "/cli/cosign.pub", Reply{404, "", "text/plain"});
    server_.on("GET", "/api/config", Reply{200, "{}"});
    serve_cli_config(false);
    // OpenID Connect discovery puts this document under the issuer's own URL, so the path and the
    // "issuer" value here must match the issuer that serve_cli_config() gives. The addresses are
    // built at run time because they depend on the server's URL.
    server_.on("GET", "/realms/lab/.well-known/openid-configuration",
               Reply{200, json{{"issuer", url() + "/realms/lab"},
                               {"token_endpoint", url() + "/realms/lab/token"},
                               {"device_authorization_endpoint", url() + "/realms/lab/device"}}
                              .dump()});
    // An interval of 0 asks for no pause between polls of the token endpoint. The user code is
    // meant for the person's eyes; the device code is not, and a test searches the output for it.
    server_.on("POST", "/realms/lab/device",
               Reply{200, json{{"device_code", "device-secret"},
                               {"user_code", "ABCD-1234"},
                               {"verification_uri", "https://id.example/device"},
                               {"expires_in", 600},
                               {"interval", 0}}
                              .dump()});
    server_.on("GET", "/api/me", Reply{200, R"({"username":"ada"})"});
  }

  // The constructor calls this with false; a later call replaces that reply, so a test can switch
  // to a development identity before it runs the login.
  void serve_cli_config(bool dev_identity) {
    server_.on("GET", "/api/dev/cli",
               Reply{200, json{{"issuer", url() + "/realms/lab"}, {"client_id", "tavrel-cli"},
                               {"audience", "portal"}, {"domain", "lab.example"}, {"backend", "k3s"},
                               {"dev_identity", dev_identity}}
                              .dump()});
  }

  // Shaped like a JWT: three parts joined by dots, of which only the middle one carries JSON. For
  // the array ["account"] it encodes {"aud":["account"]}. Nothing here is signed, so the token
  // serves just for reading the audience.
  static std::string token_for(const json& aud) { return "h." + base64url_encode(json{{"aud", aud}}.dump()) + ".s"; }

  std::string url() const { return server_.url(); }

  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(SignInRefusalE2eTest, RefusedSignInsEndInExitFourAndStoreNothing) {
  struct Case {
    std::string name;
    Reply token;
    std::string error;
    std::string next;
  };
  // The first two cases are errors from the token endpoint. The last two are successful answers
  // whose token is refused by the program: one names "account" where serve_cli_config() asks for
  // "portal", the other has no dots and so no claims, which counts as lacking the audience.
  const std::vector<Case> cases = {
      {"the person refused", Reply{400, R"({"error":"access_denied"})"}, "the login was refused", "tavrel login"},
      {"the code expired", Reply{400, R"({"error":"expired_token"})"}, "the code expired", "tavrel login"},
      {"a token for another audience",
       Reply{200, json{{"access_token", token_for(json::array({"account"}))}, {"refresh_token", "r"}}.dump()},
       "the token is not for the portal (its audience lacks portal): the portal would refuse it",
       "corvexa: add the audience mapper to the CLI's Keycloak client"},
      {"a token whose claims don't read", Reply{200, R"({"access_token":"opaque","refresh_token":"r"})"},
       "the token is not for the portal (its audience lacks portal): the portal would refuse it",
       "corvexa: add the audience mapper to the CLI's Keycloak client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts as a first sign-in, with nothing kept from the case before. For a directory
    // that doesn't exist yet, remove_all does nothing and reports no error.
    std::filesystem::remove_all(env_.config_dir());
    server_.on("POST", "/realms/lab/token", c.token);
    auto result = run_tavrel({"login", "--portal", url(), "--json"}, env_.build());
    EXPECT_EQ(result.exit_code, 4) << result.out << result.err;
    auto lines = result.json_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["error"], c.error);
    EXPECT_EQ(lines.back()["next"], c.next);
    EXPECT_FALSE(env_.temp().exists("config/session.json"));
    EXPECT_EQ(result.out.find("device-secret"), std::string::npos);
  }
  // Counted over all four cases: a refused sign-in ends before any request for the person's name,
  // so a token for another audience is never sent there.
  EXPECT_EQ(count(server_.requests(), "GET", "/api/me"), 0u);
}

TEST_F(SignInRefusalE2eTest, AnAnswerThatDoesNotDecodeAsksForANewerProgram) {
  // The three bodies fail in different ways: JSON with a field missing, text that isn't JSON, and
  // a field of the wrong type. The exit code is 1, not the 4 of a refused sign-in.
  for (std::string body : {R"({"issuer":"x"})", "not json", R"({"issuer":"x","client_id":1})"}) {
    SCOPED_TRACE(body);
    std::filesystem::remove_all(env_.config_dir());
    server_.on("GET", "/api/dev/cli", Reply{200, body});
    auto result = run_tavrel({"login", "--portal", url(), "--json"}, env_.build());
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    auto lines = result.json_lines();
    ASSERT_FALSE(lines.empty());
    const std::string message = lines.back().value("error", "");
    // rfind with position 0 looks at the start alone, so this is a starts-with test; the reason in
    // the parentheses may differ by body.
    EXPECT_EQ(message.rfind("/api/dev/cli: unexpected answer (", 0), 0u) << message;
    EXPECT_EQ(lines.back()["next"], "update tavrel");
    EXPECT_FALSE(env_.temp().exists("config/session.json"));
  }
}

TEST_F(SignInRefusalE2eTest, AnAuthorityOtherThanTheLabsIsRefusedOnFirstUse) {
  TestCa other("Other Lab CA");
  std::string published;
  // Turns a fingerprint such as "AB:CD" into "abcd". The cast to unsigned char is needed because
  // std::tolower is undefined for negative values other than EOF.
  for (char ch : other.ca_fingerprint())
    if (ch != ':') published += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The setup file pins the fingerprint of the other authority for this very portal URL, while the
  // server hands out ca_ at /ca.crt, so the two can't agree.
  env_.temp().write("config/setup.json", json{{"format", 1},
                                               {"portal", url()},
                                               {"netbird_management_url", "https://nb.lab.example"},
                                               {"gitlab_host", "git.lab.example"},
                                               {"ca_sha256", published},
                                               {"from", nullptr}}
                                              .dump(2));
  // The flag must not override the pinned fingerprint, so both runs end in 9. The second needs no
  // cleanup, because the first may leave neither a certificate nor a session behind.
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "--accept-new-ca" : "first use");
    std::vector<std::string> args{"login", "--portal", url(), "--json"};
    if (accept) args.push_back("--accept-new-ca");
    auto result = run_tavrel(args, env_.build());
    EXPECT_EQ(result.exit_code, 9) << result.out << result.err;
    EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
    EXPECT_FALSE(env_.temp().exists("config/session.json"));
  }
  // In both runs the refusal comes before a device code is asked for.
  EXPECT_EQ(count(server_.requests(), "POST", "/realms/lab/device"), 0u);
}

TEST_F(SignInRefusalE2eTest, ADevelopmentIdentitySignsInWithoutTokens) {
  serve_cli_config(true);
  auto result = run_tavrel({"login", "--portal", url(), "--json"}, env_.build());
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  bool warned = false;
  // The place of the warning among the lines isn't fixed, so the loop looks at each one; a line
  // without "message" counts as empty text.
  for (const auto& line : result.json_lines())
    warned |= line.value("message", "") == "this portal runs with a development identity: no login needed";
  EXPECT_TRUE(warned) << result.out;
  const json stored = json::parse(env_.temp().read("config/session.json"));
  // The name comes from the fake's /api/me, which is asked here although there is no token to
  // send.
  EXPECT_EQ(stored["username"], "ada");
  EXPECT_TRUE(stored["tokens"].is_null());
  EXPECT_EQ(env_.temp().mode("config/session.json"), 0600u);
  EXPECT_EQ(count(server_.requests(), "POST", "/realms/lab/device"), 0u);
  // header() gives an optional, so this checks that the header is absent, not merely empty, on
  // each request of the sign-in.
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("authorization").has_value()) << r.path;
}

}  // namespace
}  // namespace tavrel::testing
