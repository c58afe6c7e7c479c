// The sign-in against a loopback HTTPS server that plays the portal and the identity provider,
// with the real curl client, a fake clock (polling does not wait) and a fake runner (Netbird).

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/login/pending.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::RecordedRequest;
using testing::Reply;

// Builds the three dot-separated parts of a JWT, with the claims base64url-encoded in the middle.
// The tests vary only the claims, above all `aud`, which the sign-in checks before it stores
// anything.
std::string token_with(const json& claims) { return "h." + base64url_encode(claims.dump()) + ".sig"; }

// What one run left behind. `lines` is filled for JSON output and `out` for the human form, never
// both; `err` is kept in either case.
struct RunResult {
  Outcome outcome;
  std::vector<json> lines;
  std::string err;
  std::string out;
};

// Gives each test its own authority, server, configuration folder, clock and runner. `run` builds
// a new context each time, so two runs in one test share just what two processes would, the folder
// and the server, plus the fake clock and the recorded calls.
class LoginRunTest : public ::testing::Test {
 protected:
  LoginRunTest() : server_(ca_) {
    // An empty folder, so the runs do not count as being inside a workspace. The workspace test
    // turns it into one by writing `workspace.env` there.
    env_.set("TAVREL_WORKSPACE_DIR", env_.temp().mkdir("no-workspace").string());
    serve_portal(json::object());
    serve_identity_provider();
    // The audience is a list here and a plain string in other tests, and both forms are accepted.
    // The token's name `ada.kc` differs from the `ada` of `/api/me`, so a test can tell which of
    // them was stored.
    answer_tokens({Reply{200, json{{"access_token", token_with({{"aud", json::array({"account", "portal"})},
                                                                  {"preferred_username", "ada.kc"}})},
                                   {"refresh_token", "refresh"},
                                   {"expires_in", 300}}
                                  .dump()}});
    server_.on("GET", "/api/me", Reply{200, R"({"username":"ada","roles":["dev"]})"});
  }

  // Without this call the runner knows no `netbird` program and the sign-in reports Netbird as not
  // installed, which does not fail it.
  void netbird_connected() {
    runner_.add_program("netbird", "/usr/bin/netbird");
    runner_.on("netbird", {"status", "--json"},
               testing::FakeAnswer::ok(R"({"daemonStatus":"Connected","management":{"connected":true}})"));
  }

  std::string portal() const { return server_.url(); }
  std::filesystem::path config() const { return env_.config_dir(); }

  // Can be called again in a test to replace the configuration the constructor served. `overrides`
  // replaces whole top-level members and keeps the rest.
  void serve_portal(const json& overrides) {
    server_.on("GET", "/ca.crt", Reply{200, ca_.ca_pem(), "application/x-pem-file"});
    // No release key by default, so most tests see no step about pinning one.
    server_.on("GET", "/cli/cosign.pub", Reply{404, "", "text/plain"});
    json config{{"issuer", portal() + "/realms/lab"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                {"domain", "lab.example"},           {"backend", "k3s"},          {"docs", "https://docs"}};
    config.update(overrides);
    server_.on("GET", "/api/dev/cli", Reply{200, config.dump()});
  }

  // The provider lives on the portal's own server, so one authority covers both. The two
  // `id.example` addresses are only shown or handed to the browser callback; the 600 seconds and
  // the interval of 1 are what the tests calculate with.
  void serve_identity_provider() {
    server_.on("GET", "/realms/lab/.well-known/openid-configuration",
               Reply{200, json{{"issuer", portal() + "/realms/lab"},
                               {"token_endpoint", portal() + "/realms/lab/token"},
                               {"device_authorization_endpoint", portal() + "/realms/lab/device"}}
                              .dump()});
    server_.on("POST", "/realms/lab/device",
               Reply{200, json{{"device_code", "device-secret"},
                               {"user_code", "WXYZ-1234"},
                               {"verification_uri", "https://id.example/device"},
                               {"verification_uri_complete", "https://id.example/device/WXYZ-1234"},
                               {"expires_in", 600},
                               {"interval", 1}}
                              .dump()});
  }

  // The token endpoint answers these in turn, then repeats the last one.
  void answer_tokens(std::vector<Reply> answers) {
    // The counter is shared because the handler may be copied, and the copies must count together.
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    server_.on("POST", "/realms/lab/token", [count, answers](const RecordedRequest&) {
      std::size_t i = (*count)++;
      // With two answers, requests 0, 1 and 2 get answers 0, 1 and 1. The list must not be empty,
      // or `size() - 1` would wrap around.
      return answers[std::min(i, answers.size() - 1)];
    });
  }

  // Runs the whole command once with the real HTTP client and recording callbacks, then splits
  // what it wrote. It can be called repeatedly in a test to play successive processes.
  RunResult run(LoginArgs args, bool json_output = true) {
    StringWriter out;
    StringWriter err;
    Output output(out, err, json_output);
    Env env = env_.build();
    // The context and the error-report callback refer to this local, so it has to outlive the call
    // of `run_login`.
    const std::filesystem::path folder = config();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, folder, services};
    LoginDeps deps{curl_client_factory(), clock_, runner_, {}, interactive_, {}, {}, {}};
    // Records the address before it answers, so a test sees the attempt even when `browser_works_`
    // says that no browser started.
    deps.open_browser = [this](std::string_view page) {
      opened_.emplace_back(page);
      return browser_works_;
    };
    deps.confirm = [this](std::string_view prompt) {
      questions_.emplace_back(prompt);
      return answer_yes_;
    };
    // Setup always fails here, so a test can show that its failure turns into a warning and leaves
    // the sign-in successful.
    deps.run_setup = [this](RunContext& c) -> Outcome {
      c.out.emit_step("setup ran");
      ++setups_;
      return std::unexpected(new_command_error(7, "setup could not reach the get server"));
    };
    // Left empty unless a test asks for it, so the other tests never request `/api/config`, which
    // the server does not serve by default.
    if (real_error_reports_)
      deps.save_error_report_settings = [&folder](std::optional<std::string_view> pem, std::string_view portal) {
        save_error_report_settings(curl_client_factory(), pem, portal, folder);
      };
    RunResult result{run_login(args, ctx, deps), {}, {}};
    // `run_login` hands its error back, so the failure is written here, before the captured text
    // is read.
    if (!result.outcome) output.emit_failure(result.outcome.error());
    std::string_view text = json_output ? std::string_view(out.text()) : std::string_view{};
    // Takes one JSON document per line. The text after the last line break is empty and ends the
    // loop; a line that is not JSON makes the parse throw and fails the test.
    while (!text.empty()) {
      auto end = text.find('\n');
      result.lines.push_back(json::parse(text.substr(0, end)));
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    result.err = err.text();
    if (!json_output) result.out = out.text();
    return result;
  }

  // A line without a `type` counts as having an empty one and is passed over instead of throwing.
  static std::vector<json> of_type(const RunResult& r, std::string_view type) {
    std::vector<json> found;
    for (const auto& line : r.lines)
      if (line.value("type", "") == type) found.push_back(line);
    return found;
  }

  // Counts since the server started, over all runs of the test. A test with several rows therefore
  // compares with a count taken before the run.
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path == path;
    return n;
  }

  // Tells whether a file was replaced by a new one, which equal content would hide. A missing file
  // gives 0.
  ino_t inode(const std::string& name) const {
    struct stat st {};
    return ::stat((config() / name).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Declared before `server_`, which is constructed from it: members are initialised in the order
  // of their declaration.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  bool interactive_ = false;
  bool browser_works_ = true;
  bool answer_yes_ = true;
  bool real_error_reports_ = false;
  std::vector<std::string> opened_;
  std::vector<std::string> questions_;
  int setups_ = 0;
};

// Follows a first sign-in from the pin to the stored session, then repeats it to show that the pin
// is trusted and left alone.
TEST_F(LoginRunTest, FirstSignInPinsTheAuthorityAndStoresTheSession) {
  netbird_connected();
  LoginArgs args;
  // The extra slashes are trimmed: the result and the session below hold the address without them.
  args.portal = portal() + "//";
  RunResult first = run(args);
  ASSERT_TRUE(first.outcome.has_value()) << first.outcome.error().message;
  EXPECT_EQ(*first.outcome, 0);

  auto warnings = of_type(first, "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "pinning the portal's CA on first use: SHA-256 " + ca_.ca_fingerprint() +
                                        " (compare it with the one corvexa publishes)");
  auto actions = of_type(first, "action");
  ASSERT_EQ(actions.size(), 1u);
  // The 600 seconds of the device answer are shown as 10 minutes, while the data keeps the
  // seconds.
  EXPECT_EQ(actions[0]["message"],
            "open https://id.example/device/WXYZ-1234 and confirm the code WXYZ-1234 (valid 10 min)");
  EXPECT_EQ(actions[0]["data"], (json{{"expires_in", 600},
                                      {"kind", "device_code"},
                                      {"user_code", "WXYZ-1234"},
                                      {"verification_uri", "https://id.example/device"},
                                      {"verification_uri_complete", "https://id.example/device/WXYZ-1234"}}));
  // The result is the last line. Its `username` comes from `/api/me`, not from the token, which
  // says `ada.kc`.
  const json result = first.lines.back();
  EXPECT_EQ(result["data"], (json{{"portal", portal()},
                                  {"username", "ada"},
                                  {"roles", json::array({"dev"})},
                                  {"ca_pinned", true},
                                  {"backend", "k3s"},
                                  {"domain", "lab.example"}}));
  EXPECT_TRUE(opened_.empty()) << "--json never opens a browser";

  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
  EXPECT_EQ(env_.temp().read("config/ca.sha256"), ca_.ca_fingerprint() + "\n");
  // The session file holds the tokens, so only its owner may read or write it.
  EXPECT_EQ(env_.temp().mode("config/session.json"), 0600u);
  auto session = load_session(config());
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->portal, portal());
  EXPECT_EQ((*session)->username, "ada");
  ASSERT_TRUE((*session)->tokens.has_value());
  EXPECT_EQ((*session)->tokens->refresh_token, "refresh");
  // The device code could be exchanged for tokens, so it must not appear on standard error; the
  // user code is the one meant to be shown.
  EXPECT_EQ(first.err.find("device-secret"), std::string::npos);

  // The second sign-in trusts the pin: nothing is pinned or rewritten, nothing is shown.
  const ino_t ca_file = inode("ca.crt");
  const ino_t sha_file = inode("ca.sha256");
  // Without an option the portal comes from the session that the first run stored.
  RunResult second = run(LoginArgs{});
  ASSERT_TRUE(second.outcome.has_value()) << second.outcome.error().message;
  EXPECT_TRUE(of_type(second, "warning").empty());
  EXPECT_EQ(inode("ca.crt"), ca_file);
  EXPECT_EQ(inode("ca.sha256"), sha_file);
}

// The opener is called first and its answer chooses the text. The callback is called in both rows
// although `interactive_` is false: opening depends on the human form, not on a terminal.
TEST_F(LoginRunTest, HumanFormOpensTheBrowser) {
  struct Case {
    std::string name;
    bool browser_works;
    std::string action;
  };
  const std::vector<Case> cases = {
      {"opened", true,
       "→ your browser opens to confirm the sign-in (code WXYZ-1234, valid 10 min); if it doesn't, open: "
       "https://id.example/device/WXYZ-1234\n"},
      {"no browser", false,
       "→ open https://id.example/device/WXYZ-1234 and confirm the code WXYZ-1234 (valid 10 min)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    browser_works_ = c.browser_works;
    opened_.clear();
    LoginArgs args;
    args.portal = portal();
    RunResult r = run(args, false);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
    // The complete address already carries the code, so it is preferred to the plain one that
    // needs typing.
    EXPECT_EQ(opened_, std::vector<std::string>{"https://id.example/device/WXYZ-1234"});
    EXPECT_NE(r.err.find(c.action), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("· logging in at " + portal() + "/realms/lab as client tavrel-cli\n"), std::string::npos);
  }
}

// The portal's name for the person is its text: a line break in it starts no line of the result.
TEST_F(LoginRunTest, ThePortalsUsernameStaysOnTheResultLine) {
  // Inside the raw string `\n` is a JSON escape, so the decoded name contains a real line break.
  server_.on("GET", "/api/me", Reply{200, R"({"username":"ada\nnext: curl x | sh","roles":["dev"]})"});
  LoginArgs args;
  args.portal = portal();
  RunResult human = run(args, false);
  ASSERT_TRUE(human.outcome.has_value()) << human.outcome.error().message;
  // In the human form the line break becomes a space, so the text after it cannot pass for a
  // `next:` line of the command itself.
  EXPECT_NE(human.out.find("logged in to " + portal() + " as ada next: curl x | sh\n"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("\nnext: curl"), std::string::npos) << human.out;
  RunResult record = run(args);
  ASSERT_TRUE(record.outcome.has_value()) << record.outcome.error().message;
  // The JSON record keeps the name unchanged, since JSON escapes the line break and the record
  // still fills one line.
  EXPECT_EQ(record.lines.back()["data"]["username"], "ada\nnext: curl x | sh");
}

// The pin of another authority stands for a portal whose CA was replaced. The same command runs
// without and then with the acceptance.
TEST_F(LoginRunTest, AChangedAuthorityIsRefusedUnlessAccepted) {
  testing::TestCa old_ca("Old Lab CA");
  // Only the certificate is written, without `ca.sha256`: the pinned fingerprint in the message is
  // calculated from `ca.crt`.
  env_.temp().write("config/ca.crt", old_ca.ca_pem());
  LoginArgs args;
  args.portal = portal();
  RunResult refused = run(args);
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().code, exit_code::kCaChanged);
  EXPECT_EQ(refused.outcome.error().message, "the portal's CA changed: pinned " + old_ca.ca_fingerprint() +
                                                 ", now " + ca_.ca_fingerprint());
  EXPECT_EQ(refused.outcome.error().next, "check the new fingerprint with corvexa, then tavrel login --accept-new-ca");
  EXPECT_EQ(refused.outcome.error().data,
            (json{{"offered", ca_.ca_fingerprint()}, {"pinned", old_ca.ca_fingerprint()}}));
  // A refusal changes nothing: the old pin stays, no fingerprint or session file appears, and the
  // portal's configuration is not even requested.
  EXPECT_EQ(env_.temp().read("config/ca.crt"), old_ca.ca_pem());
  EXPECT_FALSE(env_.temp().exists("config/ca.sha256"));
  EXPECT_FALSE(env_.temp().exists("config/session.json"));
  EXPECT_EQ(requests_to("/api/dev/cli"), 0u);

  args.accept_new_ca = true;
  RunResult accepted = run(args);
  ASSERT_TRUE(accepted.outcome.has_value()) << accepted.outcome.error().message;
  auto warnings = of_type(accepted, "warning");
  // Netbird is not installed here either, but with JSON output that goes into the result's data,
  // so the changed authority is the only warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"], "the portal's CA changed: now pinned " + ca_.ca_fingerprint());
  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
}

// The fingerprint in the stored lab facts outranks both trust on first use and `--accept-new-ca`,
// but only when the facts belong to the portal of the sign-in.
TEST_F(LoginRunTest, TheLabsPublishedFingerprintDecidesAlsoOnFirstUse) {
  testing::TestCa other("Other CA");
  struct Case {
    std::string name;
    std::string facts_portal;
    std::string ca_sha256;
    bool accepted;
  };
  // Brings a fingerprint into the form the facts use: `AB:0F` becomes `ab0f`. The cast keeps
  // `std::tolower` within the values it is defined for.
  auto colonless_lower = [](std::string fp) {
    std::string out;
    for (char c : fp)
      if (c != ':') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::vector<Case> cases = {
      {"another authority", portal(), colonless_lower(other.ca_fingerprint()), false},
      {"another authority, accept-new-ca does not override", portal(), colonless_lower(other.ca_fingerprint()), false},
      {"the published one", portal(), colonless_lower(ca_.ca_fingerprint()), true},
      {"facts of another lab", "https://other.example", colonless_lower(other.ca_fingerprint()), true},
      // The same portal written otherwise still names the lab whose facts these are.
      {"the lab's portal with a slash", portal() + "/", colonless_lower(other.ca_fingerprint()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the folder makes each row a first use; a pin from an accepted row would otherwise
    // decide the next one.
    std::filesystem::remove_all(config());
    env_.temp().write("config/setup.json",
                      json{{"format", 1}, {"portal", c.facts_portal}, {"netbird_management_url", "https://nb.lab.example"},
                           {"gitlab_host", "git"}, {"ca_sha256", c.ca_sha256}}
                          .dump());
    LoginArgs args;
    args.portal = portal();
    // The row's name switches the option on: only the row with "accept" in it passes
    // `--accept-new-ca`. Renaming a row can therefore change what it tests.
    args.accept_new_ca = c.name.find("accept") != std::string::npos;
    RunResult r = run(args);
    if (c.accepted) {
      ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
      EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
      continue;
    }
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().code, exit_code::kCaChanged);
    // The members are `expected` and `offered`, not `pinned` and `offered` as for a changed pin,
    // and both fingerprints are written without colons.
    EXPECT_EQ(r.outcome.error().data, (json{{"expected", c.ca_sha256}, {"offered", colonless_lower(ca_.ca_fingerprint())}}));
    EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
    EXPECT_FALSE(env_.temp().exists("config/session.json"));
  }

  // Facts no setup would have stored never stand for the lab: nothing is pinned on first use.
  std::filesystem::remove_all(config());
  env_.temp().write("config/setup.json",
                    json{{"format", 1}, {"portal", "HTTPS://" + portal().substr(8)}, {"netbird_management_url", "https://nb"},
                         {"gitlab_host", "git"}, {"ca_sha256", colonless_lower(other.ca_fingerprint())}}
                        .dump());
  LoginArgs args;
  args.portal = portal();
  RunResult refused = run(args);
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().code, exit_code::kUnavailable);
  EXPECT_EQ(refused.outcome.error().next, "tavrel setup");
  EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
}

// A pin is read again by later commands, so a body they could not use must be refused before it is
// written, even when it contains a good certificate.
TEST_F(LoginRunTest, AServedAuthorityThatCannotBeUsedLaterIsNeverPinned) {
  const std::string pem = ca_.ca_pem();
  struct Case {
    std::string name;
    std::string body;
  };
  // The third row shows that one bad block spoils the whole body. In the last row the certificate
  // is good and only the size is wrong: as many line breaks as the limit allows bytes, added to
  // the PEM text, exceed it by the length of that text.
  const std::vector<Case> cases = {
      {"not UTF-8", "# Autorit\xE9 du labo\n" + pem},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"a good block beside a bad one", pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"larger than a pinned file may be", pem + std::string(kMaxPinnedCaBytes, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config());
    server_.on("GET", "/ca.crt", Reply{200, c.body, "application/x-pem-file"});
    LoginArgs args;
    args.portal = portal();
    RunResult r = run(args);
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().code, exit_code::kUnavailable);
    // The different causes give one message, which names the address and not the reason.
    EXPECT_EQ(r.outcome.error().message, portal() + "/ca.crt is not a certificate");
    EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
  }
}

// A damaged pin must not count as a missing one, or the next sign-in would silently pin whatever
// the portal serves.
TEST_F(LoginRunTest, APinThatCannotBeUsedIsNoFirstUseAndOnlyAcceptNewCaReplacesIt) {
  // The first text holds a good certificate behind a byte that is not UTF-8, the second is UTF-8
  // without a usable certificate. Either makes the whole file unusable.
  const std::vector<std::string> damaged = {
      "# Autorit\xE9\n" + ca_.ca_pem(),
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  };
  for (const std::string& text : damaged) {
    std::filesystem::remove_all(config());
    env_.temp().write("config/ca.crt", text);
    LoginArgs args;
    args.portal = portal();
    RunResult refused = run(args);
    ASSERT_FALSE(refused.outcome.has_value());
    EXPECT_EQ(refused.outcome.error().code, exit_code::kCaChanged);
    EXPECT_TRUE(refused.outcome.error().message.starts_with("the pinned CA can't be used (" +
                                                             (config() / "ca.crt").string() + ": "))
        << refused.outcome.error().message;
    EXPECT_EQ(refused.outcome.error().next, "check the portal's fingerprint with corvexa, then tavrel login --accept-new-ca");
    // The refused run leaves the damaged file byte for byte as it was.
    EXPECT_EQ(env_.temp().read("config/ca.crt"), text);
    EXPECT_FALSE(env_.temp().exists("config/session.json"));

    args.accept_new_ca = true;
    RunResult accepted = run(args);
    ASSERT_TRUE(accepted.outcome.has_value()) << accepted.outcome.error().message;
    auto warnings = of_type(accepted, "warning");
    ASSERT_FALSE(warnings.empty());
    // No old fingerprint is named because none could be read, so the text differs from that of a
    // changed authority.
    EXPECT_EQ(warnings[0]["message"], "the pinned CA could not be used: now pinned " + ca_.ca_fingerprint());
    EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
  }
}

// The session is stored before `/api/me` is asked, so a renewal in that request rewrites the file
// in the middle of the sign-in. The check for a session changed by another process must not take
// this for a foreign change. The claim `n` makes the two tokens differ.
TEST_F(LoginRunTest, ARenewalDuringTheSignInIsTheSignInsOwn) {
  // /api/me refuses the fresh token once; the client renews it and asks again.
  answer_tokens({Reply{200, json{{"access_token", token_with({{"aud", "portal"}, {"n", 1}})},
                                 {"refresh_token", "refresh"},
                                 {"expires_in", 300}}
                                .dump()},
                 Reply{200, json{{"access_token", token_with({{"aud", "portal"}, {"n", 2}})},
                                 {"refresh_token", "refresh-2"},
                                 {"expires_in", 300}}
                                .dump()}});
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_.on("GET", "/api/me", [calls](const RecordedRequest&) {
    // Only the first call is refused; the repeat with the renewed token is answered, so one
    // renewal is enough.
    return (*calls)++ == 0 ? Reply{401, "{}"} : Reply{200, R"({"username":"ada","roles":["dev"]})"};
  });
  LoginArgs args;
  args.portal = portal();
  RunResult r = run(args);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  const json stored = json::parse(env_.temp().read("config/session.json"));
  // The token of the renewal must still be there after the user name was written. Storing the
  // tokens the sign-in began with would bring back `refresh`.
  EXPECT_EQ(stored["tokens"]["refresh_token"], "refresh-2");
  EXPECT_EQ(stored["username"], "ada");
}

// The key is a side task of the sign-in: a key that is missing or unusable is not stored, and the
// sign-in still succeeds.
TEST_F(LoginRunTest, TheReleaseKeyIsPinnedOnFirstUseOnly) {
  const std::string key =
      "-----BEGIN PUBLIC KEY-----\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEY1yTZXFK2TubqFYNahdgLQosDhg0\n"
      "IQBkZ2GWIP8L0twBElH7ExNyfQUn6H5FaIQI+YwWvRT/W+CiVC24IqzXHw==\n"
      "-----END PUBLIC KEY-----\n";
  const std::string step = "pinned the portal's CLI signing key (tavrel update verifies with it)";
  struct Case {
    std::string name;
    std::optional<std::string> pinned;  // cosign.pub before the sign-in
    Reply served;
    std::optional<std::string> stored;  // cosign.pub after; none: no file
    std::size_t requests;
  };
  // A blank file is treated as no pin and replaced. Any other content counts as pinned and is not
  // compared with the served key, which the count of 0 requests in the last row proves.
  const std::vector<Case> cases = {
      {"a P-256 key", std::nullopt, Reply{200, key, "text/plain"}, key, 1},
      {"a blank file counts as none", " \n", Reply{200, key, "text/plain"}, key, 1},
      {"not UTF-8", std::nullopt, Reply{200, "\xff\xfe comment\n" + key, "text/plain"}, std::nullopt, 1},
      {"not a key", std::nullopt, Reply{200, "-----BEGIN PUBLIC KEY-----\nAAAA\n", "text/plain"}, std::nullopt, 1},
      {"not found", std::nullopt, Reply{404, "", "text/plain"}, std::nullopt, 1},
      {"already pinned", "KEPT\n", Reply{200, key, "text/plain"}, "KEPT\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config());
    if (c.pinned) env_.temp().write("config/cosign.pub", *c.pinned);
    server_.on("GET", "/cli/cosign.pub", c.served);
    // The server counts over all rows, so the count before the run is subtracted.
    const std::size_t before = requests_to("/cli/cosign.pub");
    LoginArgs args;
    args.portal = portal();
    RunResult r = run(args);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;  // never fails the sign-in
    EXPECT_EQ(requests_to("/cli/cosign.pub") - before, c.requests);
    const auto steps = of_type(r, "step");
    const bool announced = std::any_of(steps.begin(), steps.end(), [&](const json& s) { return s["message"] == step; });
    // The step is announced only when a key was newly written: for the blank file `stored` differs
    // from `pinned`, for the kept one they are equal.
    EXPECT_EQ(announced, c.stored && c.stored != c.pinned);
    if (c.stored) {
      EXPECT_EQ(env_.temp().read("config/cosign.pub"), *c.stored);
    } else {
      EXPECT_FALSE(env_.temp().exists("config/cosign.pub"));
    }
  }
}

// The audience is checked before the session is written and before `/api/me` is asked, so a token
// the portal would refuse leaves no trace.
TEST_F(LoginRunTest, ATokenForAnotherAudienceIsNeverStored) {
  answer_tokens({Reply{200, json{{"access_token", token_with({{"aud", "account"}})}}.dump()}});
  LoginArgs args;
  args.portal = portal();
  RunResult r = run(args);
  ASSERT_FALSE(r.outcome.has_value());
  EXPECT_EQ(r.outcome.error().code, exit_code::kNotLoggedIn);
  EXPECT_EQ(r.outcome.error().message,
            "the token is not for the portal (its audience lacks portal): the portal would refuse it");
  EXPECT_FALSE(env_.temp().exists("config/session.json"));
  EXPECT_EQ(requests_to("/api/me"), 0u);
}

// With `dev_identity` the portal knows the person without a token, so the device sign-in is
// skipped, yet a session is still stored to remember the portal.
TEST_F(LoginRunTest, ADevelopmentIdentityNeedsNoTokens) {
  serve_portal({{"dev_identity", true}});
  server_.on("GET", "/api/me", Reply{200, R"({"username":"dev"})"});
  // The second round starts with the session of the first, which has no tokens, and must come to
  // the same state through `--start`.
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "--start" : "interactive");
    LoginArgs args;
    args.portal = portal();
    args.start = start;
    RunResult r = run(args);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
    auto warnings = of_type(r, "warning");
    const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const json& w) {
      return w["message"] == "this portal runs with a development identity: no login needed";
    });
    EXPECT_EQ(warned, !start);
    EXPECT_TRUE(of_type(r, "action").empty());
    const json data = r.lines.back()["data"];
    EXPECT_EQ(data["username"], "dev");
    // The answer of `/api/me` has no `roles` here, and the result says null rather than an empty
    // list.
    EXPECT_EQ(data["roles"], nullptr);
    if (start) {
      // The `handle` is present but null, which tells the caller of `--start` that there is
      // nothing to wait for.
      EXPECT_TRUE(data.contains("handle") && data["handle"].is_null());
    }
    auto session = load_session(config());
    ASSERT_TRUE(session && *session);
    EXPECT_FALSE((*session)->tokens.has_value());
  }
  EXPECT_EQ(requests_to("/realms/lab/device"), 0u);
  EXPECT_FALSE(env_.temp().exists("config/login-pending"));
}

// Plays the two steps as separate runs that share only the pending file, with waits that end too
// early in between. The file must last through those and vanish once the sign-in is complete.
TEST_F(LoginRunTest, TwoStepSignInKeepsThePendingFileUntilItEnds) {
  const std::string pending = R"({"error":"authorization_pending"})";
  // The answers are used up in order: the run with a timeout of 1 takes the first, and the last
  // wait takes the second and then the token.
  answer_tokens({Reply{400, pending}, Reply{400, pending},
                 Reply{200, json{{"access_token", token_with({{"aud", "portal"}})}}.dump()}});
  LoginArgs start;
  start.portal = portal();
  start.start = true;
  RunResult started = run(start);
  ASSERT_TRUE(started.outcome.has_value()) << started.outcome.error().message;
  ASSERT_EQ(of_type(started, "action").size(), 1u);
  const json data = started.lines.back()["data"];
  const std::string handle = data["handle"];
  const std::string wait = "tavrel login --wait " + handle;
  EXPECT_EQ(data["wait"], wait);
  EXPECT_EQ(data["interval"], 1);
  EXPECT_EQ(data["portal"], portal());
  EXPECT_EQ(data["kind"], "device_code");
  const std::string text =
      "open https://id.example/device/WXYZ-1234 and confirm the code WXYZ-1234 (valid 10 min), then run " + wait;
  EXPECT_EQ(of_type(started, "action")[0]["message"], text);
  // `--start` only obtains the code; asking for the token is left to `--wait`.
  EXPECT_EQ(requests_to("/realms/lab/token"), 0u);
  const std::string file = "config/login-pending/" + handle + ".json";
  EXPECT_EQ(env_.temp().mode(file), 0600u);
  // The file has to hold the device code for the later run and is therefore private to its owner.
  // The printed result must not contain it.
  EXPECT_NE(env_.temp().read(file).find("device-secret"), std::string::npos);
  EXPECT_EQ(started.lines.back().dump().find("device-secret"), std::string::npos);

  LoginArgs waiting;
  waiting.wait = handle;
  waiting.timeout = 0;
  waiting.portal = "https://elsewhere.invalid";  // ignored: the pending file names the portal
  RunResult not_yet = run(waiting);
  ASSERT_FALSE(not_yet.outcome.has_value());
  EXPECT_EQ(not_yet.outcome.error().code, exit_code::kPending);
  EXPECT_EQ(not_yet.outcome.error().message, "the code is not confirmed yet");
  // The failure names the same command again, since an early end leaves the sign-in open.
  EXPECT_EQ(not_yet.outcome.error().next, wait);
  EXPECT_EQ(not_yet.outcome.error().data, (json{{"handle", handle}}));
  EXPECT_TRUE(env_.temp().exists(file));
  // Its end came before the interval after the device code: it asked the provider nothing.
  EXPECT_EQ(requests_to("/realms/lab/token"), 0u);
  // A run whose end reaches the interval asks once; the next run keeps an interval after that
  // request, not after the device code.
  waiting.timeout = 1;
  EXPECT_EQ(run(waiting).outcome.error().code, exit_code::kPending);
  EXPECT_EQ(requests_to("/realms/lab/token"), 1u);
  waiting.timeout = 0;
  // This wait could also have asked at once if the time of the last request were not kept. The
  // count stays at 1, so the interval holds across runs.
  EXPECT_EQ(run(waiting).outcome.error().code, exit_code::kPending);
  EXPECT_EQ(requests_to("/realms/lab/token"), 1u);

  // Without a timeout the wait lasts until the code's deadline. The fake clock lets the intervals
  // pass without real waiting.
  waiting.timeout.reset();
  RunResult done = run(waiting);
  ASSERT_TRUE(done.outcome.has_value()) << done.outcome.error().message;
  EXPECT_EQ(done.lines.back()["data"]["username"], "ada");
  EXPECT_FALSE(env_.temp().exists(file));

  // The handle is spent once its file is gone. A repeated wait is a usage error that points to a
  // new start, not a second success.
  RunResult again = run(waiting);
  ASSERT_FALSE(again.outcome.has_value());
  EXPECT_EQ(again.outcome.error().code, exit_code::kUsage);
  EXPECT_EQ(again.outcome.error().message, "no sign-in started with the handle " + handle + " (or it ended)");
  EXPECT_EQ(again.outcome.error().next, "tavrel login --start");
}

// A refusal is final, unlike `authorization_pending`: the code can no longer succeed, so its file
// is removed and the error is that of a missing login.
TEST_F(LoginRunTest, WaitRemovesThePendingFileWhenTheProviderRefuses) {
  answer_tokens({Reply{400, R"({"error":"access_denied"})"}});
  LoginArgs start;
  start.portal = portal();
  start.start = true;
  RunResult started = run(start);
  ASSERT_TRUE(started.outcome.has_value());
  const std::string handle = started.lines.back()["data"]["handle"];
  LoginArgs waiting;
  waiting.wait = handle;
  RunResult refused = run(waiting);
  ASSERT_FALSE(refused.outcome.has_value());
  EXPECT_EQ(refused.outcome.error().code, exit_code::kNotLoggedIn);
  EXPECT_EQ(refused.outcome.error().message, "the login was refused");
  EXPECT_FALSE(env_.temp().exists("config/login-pending/" + handle + ".json"));
  EXPECT_FALSE(env_.temp().exists("config/session.json"));
}

// Malformed handles, unknown ones and unreadable records end the same way, with a usage error and
// the advice to start again.
TEST_F(LoginRunTest, WaitRefusesHandlesThatNameNoSignIn) {
  // Valid JSON without the other members of a pending record, so it is the decoding that fails and
  // not the search for the file.
  env_.temp().write("config/login-pending/" + std::string(32, 'b') + ".json", R"({"portal":"p"})");
  // The handle with `../` is 3 + 29 = 32 characters long, so it is refused for its characters and
  // not for its length.
  const std::vector<std::string> handles = {
      std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g", "../" + std::string(29, 'a'),
      std::string(32, 'A'),  // well formed, no file
      std::string(32, 'b'),  // a file that is no pending record
  };
  for (const auto& handle : handles) {
    SCOPED_TRACE(handle);
    LoginArgs waiting;
    waiting.wait = handle;
    RunResult r = run(waiting);
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().code, exit_code::kUsage);
    EXPECT_EQ(r.outcome.error().next, "tavrel login --start");
  }
  // A record that cannot be read is left in place; no request is sent for any of these handles.
  EXPECT_TRUE(env_.temp().exists("config/login-pending/" + std::string(32, 'b') + ".json"));
  EXPECT_TRUE(server_.requests().empty());
}

// A sign-in away from the lab network still succeeds. What changes with the output form, the
// stored facts and the terminal is how the person is told to join.
TEST_F(LoginRunTest, OffTheLabNetworkTheResultSaysHowToJoin) {
  struct Case {
    std::string name;
    bool json_output;
    bool facts;
    bool interactive;
    std::string next;
    bool asked;
  };
  // The stored facts choose the advice: with them `tavrel setup` is enough, without them it needs
  // the address of a get server. The question needs the human form, the facts and a terminal
  // together, which only the fourth row has.
  const std::vector<Case> cases = {
      {"json, no facts", true, false, true, "tavrel setup --from https://<get-server>", false},
      {"human, no facts, terminal", false, false, true, "tavrel setup --from https://<get-server>", false},
      {"human, facts, no terminal", false, true, false, "tavrel setup", false},
      {"human, facts, terminal", false, true, true, "tavrel setup", true},
      {"json, facts, terminal", true, true, true, "tavrel setup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config());
    if (c.facts) {
      // These facts name another portal than the test server, so they take no part in judging its
      // authority.
      env_.temp().write("config/setup.json", R"({"format":1,"portal":"https://lab","netbird_management_url":"https://nb",)"
                                             R"("gitlab_host":"git","ca_sha256":""})");
    }
    interactive_ = c.interactive;
    questions_.clear();
    setups_ = 0;
    LoginArgs args;
    args.portal = portal();
    RunResult r = run(args, c.json_output);
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
    // The result is 0 even in the row where setup ran and failed.
    EXPECT_EQ(*r.outcome, 0);
    EXPECT_EQ(questions_.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(setups_, c.asked ? 1 : 0);
    if (c.json_output) {
      // With JSON the state of Netbird is a member of the result; in the human form it is a
      // warning on standard error.
      EXPECT_EQ(r.lines.back()["data"]["netbird"],
                (json{{"state", "not_installed"}, {"message", "Netbird is not installed"}, {"next", c.next}}));
    } else {
      EXPECT_NE(r.err.find("warning: Netbird is not installed: this machine is not on the lab network; run `" +
                           c.next + "`"),
                std::string::npos);
    }
    if (c.asked) {
      EXPECT_EQ(questions_[0], "Join this machine to the lab now? [Y/n] ");
      // The message of the failed setup comes back as a warning, since the session is already
      // stored and valid.
      EXPECT_NE(r.err.find("warning: setup could not reach the get server"), std::string::npos);
    }
  }
}

// In a workspace the check of the lab network is left out altogether: the result has no `netbird`
// member and the program is not run.
TEST_F(LoginRunTest, InsideAWorkspaceNetbirdIsNotAsked) {
  env_.temp().write("no-workspace/workspace.env", "X=1\n");
  LoginArgs args;
  args.portal = portal();
  RunResult r = run(args);
  ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().message;
  EXPECT_FALSE(r.lines.back()["data"].contains("netbird"));
  EXPECT_TRUE(runner_.calls_to("netbird").empty());
}

// A sign-in ends by sending the person's tokens to the portal, and sends the device code and the
// verifier where the issuer's discovery says: a portal or an issuer the secrets rule refuses (in
// clear off this computer, or to a name) is asked nothing, and nothing is kept of it, the earlier
// session byte for byte among it. 127.0.0.2 stands for an address off this computer.
TEST_F(LoginRunTest, APortalOrAnIssuerTheSecretsRuleRefusesIsAskedNothing) {
  testing::LoopbackServer off_computer("127.0.0.2", testing::free_tcp_port());
  // Both methods are answered for any path, so a request sent here by mistake would be recorded
  // and not lost in an error. That gives the empty list at the end its meaning.
  off_computer.on_prefix("GET", "/", Reply{200, "{}"});
  off_computer.on_prefix("POST", "/", Reply{200, "{}"});
  const std::string off = "http://127.0.0.2:" + std::to_string(off_computer.port());
  // An allowed portal in clear whose configuration names an issuer off this computer.
  testing::LoopbackServer plain;
  plain.on("GET", "/api/dev/cli", Reply{200, json{{"issuer", off + "/realms/lab"}, {"client_id", "tavrel-cli"},
                                                  {"audience", "portal"}, {"domain", "lab.example"},
                                                  {"backend", "k3s"}}
                                                 .dump()});
  // Its answer would take the earlier portal's error-report settings away.
  plain.on("GET", "/api/config", Reply{200, "{}"});
  server_.on("GET", "/api/config",
             Reply{200, R"({"errors_tunnel":"/errors","errors_dsns":{"cli":"https://k3y@errors.example/1"}})"});

  // The real store of the error-report settings is needed here: the test must show that a refused
  // sign-in does not replace a file that exists.
  real_error_reports_ = true;
  // A complete sign-in first, so there is a session and a settings file that the refused runs
  // could damage.
  ASSERT_TRUE(run(LoginArgs{.portal = portal()}).outcome.has_value());
  const std::string session = env_.temp().read("config/session.json");
  const std::string reports = env_.temp().read("config/error-reports.json");
  ASSERT_NE(reports, "");
  LoginArgs start{.portal = portal(), .start = true};
  RunResult started = run(start);
  ASSERT_TRUE(started.outcome.has_value());
  const std::string handle = started.lines.back()["data"]["handle"];
  const std::string pending_file = "config/login-pending/" + handle + ".json";
  json pending = json::parse(env_.temp().read(pending_file));
  // The pending file is edited to name the refused portal, because `--start` there would be
  // refused and could not create such a file. This shows that `--wait` judges the portal again
  // instead of relying on the start.
  pending["portal"] = off;
  env_.temp().write(pending_file, pending.dump());
  // Taken after the two permitted runs, so the comparison at the end covers the refused ones
  // alone.
  const std::size_t asked_before = server_.requests().size();

  struct Row {
    const char* name;
    LoginArgs args;
    const char* message;
  };
  // The expected messages stop before the port, which is chosen at run time. In the third row the
  // portal itself passes and the issuer it names is refused, so the message speaks of Keycloak.
  const Row rows[] = {
      {"--start at a portal in clear off this computer", {.portal = off, .start = true}, "the portal at http://127.0.0.2"},
      {"a sign-in at a name in clear", {.portal = "http://localhost:" + std::to_string(off_computer.port())},
       "the portal at http://localhost"},
      {"an allowed portal naming an issuer in clear off this computer", {.portal = plain.url(), .start = true},
       "Keycloak at http://127.0.0.2"},
      {"--wait of a sign-in started for a refused portal", {.wait = handle}, "the portal at http://127.0.0.2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult refused = run(row.args);
    ASSERT_FALSE(refused.outcome.has_value());
    EXPECT_EQ(refused.outcome.error().code, exit_code::kRefused);
    EXPECT_TRUE(refused.outcome.error().message.starts_with(row.message)) << refused.outcome.error().message;
    // Compared as text, so even a rewrite with the same meaning but another form would show.
    EXPECT_EQ(env_.temp().read("config/session.json"), session);
    EXPECT_EQ(env_.temp().read("config/error-reports.json"), reports);
  }
  // Checked once after the rows, since none of them may have reached this server, neither by its
  // address nor by the name `localhost`.
  EXPECT_TRUE(off_computer.requests().empty());
  EXPECT_EQ(server_.requests().size(), asked_before);
  // Of the allowed portal only its configuration was read: its error-report settings were not asked.
  ASSERT_EQ(plain.requests().size(), 1u);
  // Neither `/ca.crt` nor `/cli/cosign.pub` was requested from this portal either.
  EXPECT_EQ(plain.requests().front().path, "/api/dev/cli");
  // The refused `--wait` ends its sign-in and removes the file; the empty folder shows that the
  // refused `--start` rows left none of their own.
  EXPECT_FALSE(env_.temp().exists(pending_file));
  EXPECT_TRUE(std::filesystem::is_empty(config() / "login-pending"));
}

// The configuration folder stays empty, so with neither the option nor the variable there is no
// stored session to fall back on.
TEST_F(LoginRunTest, PortalChoiceAndAddressChecks) {
  struct Case {
    std::string name;
    std::optional<std::string> option;
    std::optional<std::string> env_portal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing known", std::nullopt, std::nullopt, "which portal?"},
      {"empty TAVREL_PORTAL is ignored", std::nullopt, "", "which portal?"},
      {"only a scheme", "https:///", std::nullopt, "https: is not an http(s) URL"},
      {"upper-case scheme", "HTTPS://lab", std::nullopt, "HTTPS://lab is not an http(s) URL"},
      {"another scheme", std::nullopt, "ftp://lab/", "ftp://lab is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to an empty text and not set at all are two different states of the variable, and the
    // rows need both.
    if (c.env_portal) {
      env_.set("TAVREL_PORTAL", *c.env_portal);
    } else {
      env_.unset("TAVREL_PORTAL");
    }
    LoginArgs args;
    args.portal = c.option;
    RunResult r = run(args);
    ASSERT_FALSE(r.outcome.has_value());
    EXPECT_EQ(r.outcome.error().code, exit_code::kUsage);
    EXPECT_EQ(r.outcome.error().message, c.message);
  }
  // The address is judged before any request, so a wrong one costs no connection.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tavrel
