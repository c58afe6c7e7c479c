// `tavrel login` end to end: the built program against a loopback HTTPS server that plays the
// portal and the identity provider, with an authority the test makes up.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::ProgramResult;
using testing::RecordedRequest;
using testing::Reply;

// Starts each test with an empty configuration and one server that answers for both the portal and
// the identity provider. The server's certificate comes from `ca_`, which the machine doesn't
// know, so a sign-in has to pin it. Tests run the program through `tavrel`, then check its JSON
// lines, the files it kept and the requests the server recorded.
class LoginE2eTest : public ::testing::Test {
 protected:
  LoginE2eTest() : server_(ca_) {
    // Inside a workspace the sign-in asks nothing of Netbird, so no outside program runs.
    env_.temp().write("workspace/workspace.env", "TAVREL_WORKSPACE=1\n");
    env_.set("TAVREL_WORKSPACE_DIR", env_.temp().file("workspace").string());
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");

    server_.on("GET", "/ca.crt", Reply{200, ca_.ca_pem(), "application/x-pem-file"});
    // There is no signing key to fetch here, and the sign-ins below succeed all the same.
    server_.on("GET", "/cli/cosign.pub", Reply{404, "", "text/plain"});
    // Names no error tracker; the test of the error report settings replaces this route.
    server_.on("GET", "/api/config", Reply{200, "{}"});
    // The sign-in learns here where to authenticate and which audience to expect; `backend` and
    // `domain` come back in its result.
    server_.on("GET", "/api/dev/cli",
               Reply{200, json{{"issuer", url() + "/realms/lab"}, {"client_id", "tavrel-cli"},
                               {"audience", "portal"}, {"domain", "lab.example"}, {"backend", "k3s"}}
                              .dump()});
    // This issuer ends in a slash while the one from `/api/dev/cli` doesn't, so the sign-ins pass
    // only if that difference is tolerated.
    server_.on("GET", "/realms/lab/.well-known/openid-configuration",
               Reply{200, json{{"issuer", url() + "/realms/lab/"},
                               {"token_endpoint", url() + "/realms/lab/token"},
                               {"device_authorization_endpoint", url() + "/realms/lab/device"}}
                              .dump()});
    // An interval of 0 lets the program poll without pausing. 599 seconds isn't a whole number of
    // minutes, which shows how the validity is rounded.
    server_.on("POST", "/realms/lab/device",
               Reply{200, json{{"device_code", "device-secret"},
                               {"user_code", "QRST-5678"},
                               {"verification_uri", "https://id.example/device"},
                               {"expires_in", 599},
                               {"interval", 0}}
                              .dump()});
    // Three parts joined by dots, as in a JWT. The middle one is real JSON whose `aud` is a list,
    // with the expected "portal" in second place.
    const std::string token =
        "h." + base64url_encode(json{{"aud", json::array({"account", "portal"})}}.dump()) + ".sig";
    // Shared because the handler outlives this constructor, and atomic because requests may be
    // served on another thread. The count lasts for the whole test: a second sign-in in the same
    // test gets its token on the first poll.
    auto polls = std::make_shared<std::atomic<int>>(0);
    server_.on("POST", "/realms/lab/token", [polls, token](const RecordedRequest&) {
      // The person confirms after the second poll.
      if ((*polls)++ < 2) return Reply{400, R"({"error":"authorization_pending"})"};
      // This token and the device code both contain the word "secret", so one search of the output
      // finds a leak of either.
      return Reply{200, json{{"access_token", token}, {"refresh_token", "refresh-secret"}}.dump()};
    });
    server_.on("GET", "/api/me", Reply{200, R"({"username":"ada","roles":["dev"]})"});
  }

  std::string url() const { return server_.url(); }

  // Runs `tavrel` with `args`.
  ProgramResult tavrel(std::vector<std::string> args) { return testing::run_tavrel(args, env_.build()); }

  // Keeps the order of the output; a line without a `type` counts as "" and is left out.
  static std::vector<json> of_type(const ProgramResult& r, std::string_view type) {
    std::vector<json> found;
    for (const auto& line : r.json_lines())
      if (line.value("type", "") == type) found.push_back(line);
    return found;
  }

  // Tells a kept file from a replaced one even when the content is equal, since a new file moved
  // into place brings its own inode. Gives 0 if the file can't be examined.
  ino_t inode(std::string_view name) const {
    struct stat st {};
    return ::stat(env_.config_dir().append(name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Declared before `server_`, whose constructor takes it.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
};

TEST_F(LoginE2eTest, FirstSignInPinsOnceAndKeepsTheSession) {
  // The portal is given with a trailing slash, and the result below must name it without one.
  ProgramResult first = tavrel({"login", "--portal", url() + "/", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  auto warnings = of_type(first, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "pinning the portal's CA on first use: SHA-256 " + ca_.ca_fingerprint() +
                                        " (compare it with the one corvexa publishes)");
  auto actions = of_type(first, "action");
  ASSERT_EQ(actions.size(), 1u);
  // 599 / 60 is 9.98, shown as 9: rounding down never promises more time than is left.
  EXPECT_EQ(actions[0]["message"], "open https://id.example/device and confirm the code QRST-5678 (valid 9 min)");
  // The device reply had no such address. Indexing a non-const json gives null for a missing key
  // too, so either form passes.
  EXPECT_EQ(actions[0]["data"]["verification_uri_complete"], nullptr);
  const json result = first.json_lines().back();
  EXPECT_EQ(result["type"], "result");
  // Compares the whole object, so an extra field fails as well as a missing one.
  EXPECT_EQ(result["data"], (json{{"portal", url()},
                                  {"username", "ada"},
                                  {"roles", json::array({"dev"})},
                                  {"ca_pinned", true},
                                  {"backend", "k3s"},
                                  {"domain", "lab.example"}}));
  EXPECT_EQ(first.out.find("secret"), std::string::npos);
  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
  EXPECT_EQ(env_.temp().read("config/ca.sha256"), ca_.ca_fingerprint() + "\n");
  // The session holds credentials, so only its owner may read it.
  EXPECT_EQ(env_.temp().mode("config/session.json"), 0600u);
  EXPECT_EQ(json::parse(env_.temp().read("config/session.json"))["username"], "ada");

  // Taken before the second sign-in, to show that it leaves both pinned files alone instead of
  // writing equal ones again.
  const ino_t ca_file = inode("ca.crt");
  const ino_t sha_file = inode("ca.sha256");
  ProgramResult second = tavrel({"login", "--json"});  // the stored session names the portal
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(of_type(second, "warning").empty());
  EXPECT_EQ(inode("ca.crt"), ca_file);
  EXPECT_EQ(inode("ca.sha256"), sha_file);
}

// Every address of the sign-in is the portal's with a path put after it: a portal given with a
// query, a fragment or a user is refused before anything is asked, and nothing is kept.
TEST_F(LoginE2eTest, APortalAddressIsOnlySchemeHostPortAndPath) {
  struct Case {
    std::string portal;
    std::string message;
  };
  const Case cases[] = {
      {url() + "/?x=1", url() + "/?x=1 is not a portal address: it has a query"},
      {url() + "/#a", url() + "/#a is not a portal address: it has a fragment"},
      {url() + "/lab?x=1#a", url() + "/lab?x=1#a is not a portal address: it has a query"},
      {"https://ann:pw@" + url().substr(8), "https://***@" + url().substr(8) + " is not a portal address: it names a user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    ProgramResult refused = tavrel({"login", "--portal", c.portal, "--json"});
    EXPECT_EQ(refused.exit_code, 2) << refused.out << refused.err;
    ASSERT_FALSE(refused.json_lines().empty()) << refused.err;
    EXPECT_EQ(refused.json_lines().back()["error"], c.message);
    // The refused address is echoed in the message, so the password could slip out here.
    EXPECT_EQ(refused.out.find("pw@"), std::string::npos);
  }
  // Checked after all the cases, so none of them reached the server, not even for its certificate.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
  EXPECT_FALSE(env_.temp().exists("config/session.json"));
}

// A pinned authority is replaced only on request: first the sign-in is refused with nothing
// changed, then the same command with `--accept-new-ca` goes through.
TEST_F(LoginE2eTest, AChangedAuthorityNeedsAcceptNewCa) {
  testing::TestCa earlier("Earlier Lab CA");
  // Only the certificate is written, without `ca.sha256`, so the `pinned` fingerprint in the
  // failure has to be worked out from the certificate.
  env_.temp().write("config/ca.crt", earlier.ca_pem());
  ProgramResult refused = tavrel({"login", "--portal", url(), "--json"});
  EXPECT_EQ(refused.exit_code, 9) << refused.out << refused.err;
  const json failure = refused.json_lines().back();
  // Both fingerprints are given, so the person can compare them before accepting.
  EXPECT_EQ(failure["data"], (json{{"offered", ca_.ca_fingerprint()}, {"pinned", earlier.ca_fingerprint()}}));
  EXPECT_EQ(failure["next"], "check the new fingerprint with corvexa, then tavrel login --accept-new-ca");
  // The refusal must leave the old pin in place, or a plain retry would pass.
  EXPECT_EQ(env_.temp().read("config/ca.crt"), earlier.ca_pem());
  EXPECT_FALSE(env_.temp().exists("config/session.json"));

  ProgramResult accepted = tavrel({"login", "--portal", url(), "--accept-new-ca", "--json"});
  ASSERT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
  auto warnings = of_type(accepted, "warning");
  // Exactly one warning: a replaced authority is announced as changed and not also as a first use.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "the portal's CA changed: now pinned " + ca_.ca_fingerprint());
  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
}

TEST_F(LoginE2eTest, SignInStoresThePortalsErrorReportSettings) {
  // Asked trusting the authority the sign-in pinned: the loopback portal is reachable only
  // once it is pinned.
  const std::string earlier = R"({"tunnel":"https://old.example/api/errors"})";
  // The file is compared as text, so key order and the indent of 2 matter; a plain `json` would
  // sort the keys. The portal's relative "/api/errors" becomes a full address, and the `desktop`
  // entry it doesn't name becomes null.
  const std::string stored = nlohmann::ordered_json{{"tunnel", url() + "/api/errors"},
                                                    {"desktop", nullptr},
                                                    {"cli", "https://key@sentry.lab.example/3"},
                                                    {"environment", "lab"}}
                                 .dump(2);
  struct Case {
    std::string name;
    Reply config;
    std::string file;  // error-reports.json afterwards
  };
  const std::vector<Case> cases = {
      {"a tracker is named",
       Reply{200, json{{"errors_tunnel", "/api/errors"},
                       {"errors_dsns", {{"cli", "https://key@sentry.lab.example/3"}}},
                       {"errors_environment", "lab"}}
                      .dump()},
       stored},
      {"a proxy's error page changes nothing and fails nothing",
       Reply{502, "<html>bad gateway</html>", "text/html"}, earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the pin and session of the case before, so each case is a first sign-in; the earlier
    // settings are then put back for it to replace or keep.
    std::filesystem::remove_all(env_.config_dir());
    env_.temp().write("config/error-reports.json", earlier);
    server_.on("GET", "/api/config", c.config);
    // The server's record grows over all the cases, so only requests from this index on belong to
    // this run.
    const std::size_t before = server_.requests().size();
    ProgramResult r = tavrel({"login", "--portal", url(), "--json"});
    // Holds for the 502 as well: failing to get the settings must not fail the sign-in.
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(env_.temp().read("config/error-reports.json"), c.file);
    // Asked with the short client, which sends no default header; the sign-in's own client does.
    const auto requests = server_.requests();
    int asked = 0;
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].path != "/api/config" && requests[i].path != "/api/dev/cli") continue;
      // The header must be there for `/api/dev/cli` and absent for `/api/config`, which tells the
      // two clients apart.
      EXPECT_EQ(requests[i].header("x-request-id").has_value(), requests[i].path == "/api/dev/cli") << requests[i].path;
      // The comparison adds 1 or 0, so `asked` counts the requests for the settings.
      asked += requests[i].path == "/api/config";
    }
    EXPECT_EQ(asked, 1);
  }
}

// Signs in over separate processes: `--start` shows the code and returns, and `--wait` finishes
// later. What they share is a pending file named after the handle.
TEST_F(LoginE2eTest, TwoStepSignIn) {
  ProgramResult started = tavrel({"login", "--portal", url(), "--start", "--json"});
  ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
  ASSERT_EQ(of_type(started, "action").size(), 1u);
  const json data = started.json_lines().back()["data"];
  const std::string handle = data["handle"];
  // The reply carries the complete next command, so a caller needn't build it.
  EXPECT_EQ(data["wait"], "tavrel login --wait " + handle);
  const std::string file = "config/login-pending/" + handle + ".json";
  EXPECT_EQ(env_.temp().mode(file), 0600u);

  // With no time to wait and the provider still answering pending, the run ends with 3 rather than
  // a failure code such as 2. The file must survive, since the same handle is used again below.
  ProgramResult not_yet = tavrel({"login", "--wait", handle, "--timeout", "0", "--json"});
  EXPECT_EQ(not_yet.exit_code, 3) << not_yet.out << not_yet.err;
  EXPECT_EQ(not_yet.json_lines().back()["data"], (json{{"handle", handle}}));
  EXPECT_TRUE(env_.temp().exists(file));

  // The server's poll count carries over from the run before, so this one gets its token by the
  // third poll of the test.
  ProgramResult done = tavrel({"login", "--wait", handle, "--json"});
  ASSERT_EQ(done.exit_code, 0) << done.out << done.err;
  EXPECT_EQ(done.json_lines().back()["data"]["username"], "ada");
  // A finished sign-in uses up its handle, which the first case below relies on.
  EXPECT_FALSE(env_.temp().exists(file));

  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  // Each of these ends with 2, the code for a wrong call. The third mixes the two steps, and the
  // last gives a timeout with no `--wait`; a stored session already names the portal by then, so a
  // missing address isn't what fails it.
  const std::vector<Case> cases = {
      {{"login", "--wait", handle, "--json"}, 2},          // consumed
      {{"login", "--wait", "not-a-handle", "--json"}, 2},  // malformed
      {{"login", "--start", "--wait", handle, "--json"}, 2},
      {{"login", "--timeout", "5", "--json"}, 2},
  };
  for (const auto& c : cases) {
    // The second and third arguments are enough to tell the cases apart in a failure.
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    ProgramResult r = tavrel(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tavrel
