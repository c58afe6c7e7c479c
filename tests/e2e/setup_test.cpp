// Machine setup as a whole process: git's own `git credential fill` asking the built program for
// the lab's GitLab, against an HTTPS fake portal and a git configuration in a temporary folder.

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

constexpr std::uint64_t kNow = 1'800'000'000;

class GitCredentialE2eTest : public ::testing::Test {
 protected:
  GitCredentialE2eTest() : server_(ca_) {
    sign_in_for_test(env_.config_dir(), ca_, server_.url(), kNow);
    env_.temp().write("config/setup.json",
                      json{{"format", 1}, {"portal", server_.url()}, {"netbird_management_url", "https://nb"},
                           {"gitlab_host", "git.lab.example"}, {"ca_sha256", std::string(64, 'a')}, {"from", nullptr}}
                          .dump(2));
    env_.set("TAVREL_NOW_UNIX", std::to_string(kNow)).set("TAVREL_NO_ERROR_REPORTS", "1");
    env_.set("GIT_CONFIG_GLOBAL", env_.temp().file("gitconfig").string()).set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("GIT_TERMINAL_PROMPT", "0").set("HOME", env_.home().string());
    env_.set("PATH", "/usr/bin:/bin");
    // git hands the helper's line to a shell: the program's path is one word wherever the tree lies.
    const std::string helper = "!'" + tavrel_program().string() + "' git-credential";
    env_.temp().write("gitconfig", "[credential \"https://git.lab.example\"]\n\thelper =\n\thelper = " + helper + "\n");
  }
  ProgramResult fill(std::string_view host) {
    ProgramDriver git("/usr/bin/git");
    return git.run({"credential", "fill"}, env_.build(), "protocol=https\nhost=" + std::string(host) + "\n\n");
  }
  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(GitCredentialE2eTest, AnswersTheLabsHostOnly) {
  server_.on("GET", "/api/gitlab/token",
             Reply{200, json{{"access_token", "glpat-secret"}, {"expires_at_unix", kNow + 3600}}.dump()});
  ProgramResult lab = fill("git.lab.example");
  EXPECT_EQ(lab.exit_code, 0) << lab.err;
  EXPECT_NE(lab.out.find("username=oauth2\npassword=glpat-secret\n"), std::string::npos) << lab.out;
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/gitlab/token?host=git.lab.example");
  ProgramResult direct = run_tavrel({"git-credential", "get"}, env_.build(), "protocol=https\nhost=git.lab.example\n");
  EXPECT_EQ(direct.out, "username=oauth2\npassword=glpat-secret\npassword_expiry_utc=1800003600\n");

  // Another host (also the lab's with a port) gets nothing from this helper: git then fails
  // for lack of a password, since it may not prompt.
  for (std::string_view other : {"git.other.example", "git.lab.example:443", "GIT.lab.example"}) {
    SCOPED_TRACE(other);
    ProgramResult result = fill(other);
    EXPECT_EQ(result.out.find("glpat-secret"), std::string::npos);
  }
  EXPECT_EQ(server_.requests().size(), 2u);
}

// A token with a line break in it would tell git another host, or a quit: git gets no answer and
// nothing of the token is shown.
TEST_F(GitCredentialE2eTest, ATokenWithALineBreakGivesGitNothing) {
  server_.on("GET", "/api/gitlab/token",
             Reply{200, json{{"access_token", "glpat-secret\nhost=git.other.example\nusername=root"}}.dump()});
  ProgramResult direct = run_tavrel({"git-credential", "get"}, env_.build(), "protocol=https\nhost=git.lab.example\n");
  EXPECT_EQ(direct.exit_code, 1);
  EXPECT_EQ(direct.out, "");
  EXPECT_EQ(direct.err, "tavrel: the portal's GitLab token holds a line break, which git cannot take as a password\n");
  ProgramResult lab = fill("git.lab.example");
  EXPECT_EQ(lab.out.find("git.other.example"), std::string::npos) << lab.out;
  EXPECT_EQ(lab.out.find("glpat-secret"), std::string::npos) << lab.out;
}

// Stored facts no setup would have kept (a pattern for the host, which git's key would match for
// any host) give no token: the helper says why, and the portal is not asked.
TEST_F(GitCredentialE2eTest, FactsThatFailTheChecksGiveNoToken) {
  server_.on("GET", "/api/gitlab/token", Reply{200, json{{"access_token", "glpat-secret"}}.dump()});
  env_.temp().write("config/setup.json",
                    json{{"format", 1}, {"portal", server_.url()}, {"netbird_management_url", "https://nb"},
                         {"gitlab_host", "*.lab.example"}, {"ca_sha256", std::string(64, 'a')}}
                        .dump(2));
  ProgramResult refused = run_tavrel({"git-credential", "get"}, env_.build(), "protocol=https\nhost=git.lab.example\n");
  EXPECT_EQ(refused.exit_code, 7);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "tavrel: setup.json's gitlab_host \"*.lab.example\" is not a host name (letters, digits, \".\" and \"-\", "
            "with an optional :port): run tavrel setup\n");
  EXPECT_EQ(fill("git.lab.example").out.find("glpat-secret"), std::string::npos);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GitCredentialE2eTest, ReadsGitsLinesOneByOneAndStopsAtAFailedRead) {
  server_.on("GET", "/api/gitlab/token",
             Reply{200, json{{"access_token", "glpat-secret"}, {"expires_at_unix", kNow + 3600}}.dump()});
  struct Case {
    const char* what;
    std::string input;
    bool answered;
  };
  const Case cases[] = {
      {"line ends of either kind", "protocol=https\r\nhost=git.lab.example\n", true},
      {"the last line without its line end", "protocol=https\nhost=git.lab.example", true},
      // A carriage return with no line feed after it belongs to the value: another host.
      {"a carriage return that ends the input", "protocol=https\nhost=git.lab.example\r", false},
      // Bytes that are not UTF-8 end the request before the host.
      {"a line that is not UTF-8", "protocol=https\nuser=\xff\nhost=git.lab.example\n", false},
      {"the host after the empty line", "protocol=https\n\nhost=git.lab.example\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResult result = run_tavrel({"git-credential", "get"}, env_.build(), c.input);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("glpat-secret") != std::string::npos, c.answered) << result.out;
  }
}

TEST_F(GitCredentialE2eTest, SaysWhyThereIsNoToken) {
  server_.on("GET", "/api/gitlab/token",
             Reply{409, json{{"error", "GitLab is not connected"}, {"code", "gitlab_not_connected"}}.dump()});
  ProgramResult direct = run_tavrel({"git-credential", "get", "--json"}, env_.build(),
                                    "protocol=https\nhost=git.lab.example\n\nhost=ignored\n");
  EXPECT_NE(direct.exit_code, 0);
  EXPECT_EQ(direct.out, "");
  EXPECT_EQ(direct.err, "tavrel: GitLab is not connected: /gitlab › Connect GitLab\n");

  ProgramResult store = run_tavrel({"git-credential", "store"}, env_.build());
  EXPECT_EQ(store.exit_code, 0);
  EXPECT_EQ(store.out + store.err, "");

  std::filesystem::remove(env_.config_dir() / "session.json");
  ProgramResult signed_out = run_tavrel({"git-credential", "get"}, env_.build(), "protocol=https\nhost=git.lab.example\n");
  EXPECT_EQ(signed_out.exit_code, 4);
  EXPECT_EQ(signed_out.err, "tavrel: not logged in to the portal: run tavrel login\n");
}

// A whole Linux run: the get server and the portal over HTTPS with the lab's authority (the
// system's roots for the get server through SSL_CERT_FILE), Netbird, pkexec, sudo and the CA store refresh as fake programs, real git.
class SetupRunE2eTest : public ::testing::Test {
 protected:
  SetupRunE2eTest() : portal_(ca_), get_(ca_) {
    sign_in_for_test(env_.config_dir(), ca_, portal_.url(), kNow);
    std::filesystem::remove(env_.config_dir() / "ca.crt");
    std::filesystem::remove(env_.config_dir() / "ca.sha256");
    for (const char* dir : {"nb", "admin", "root/usr/local/share/ca-certificates", "bin", "state"}) env_.temp().mkdir(dir);
    env_.set("TAVREL_NOW_UNIX", std::to_string(kNow)).set("TAVREL_NO_ERROR_REPORTS", "1");
    env_.set("SSL_CERT_FILE", ca_.ca_path().string()).set("TAVREL_DNS_WAIT_SECS", "0").set("TAVREL_LOGIN_WAIT_SECS", "10");
    env_.set("FAKE_NETBIRD_DIR", env_.temp().file("nb").string());
    env_.set("FAKE_PKEXEC_DIR", env_.temp().file("admin").string());
    env_.set("TAVREL_SYSROOT", env_.temp().file("root").string());
    env_.set("XDG_STATE_HOME", env_.temp().file("state").string());
    env_.set("GIT_CONFIG_GLOBAL", env_.temp().file("gitconfig").string()).set("GIT_CONFIG_NOSYSTEM", "1");
    env_.set("HOME", env_.home().string());
    env_.set("TAVREL_GITLAB_BASE_URL", portal_.url());
    env_.set("PATH", env_.temp().file("bin").string() + ":" + ::tavrel::testing::source_dir() +
                         "/testing/fake_programs:/usr/bin:/bin");
    env_.temp().write("nb/status", status("NeedsLogin", false));
    env_.temp().write("nb/status.up", status("Connected", true));

    get_.on("GET", "/cli/setup.json",
            Reply{200, json{{"format", 1}, {"portal", portal_.url()}, {"netbird_management_url", kManagement},
                            {"gitlab_host", "git.lab.example"}, {"ca_sha256", ca_.ca_fingerprint()}}
                           .dump()});
    // The update step asks the get server for the CLI's signing key: this lab publishes none.
    get_.on("GET", "/cli/cosign.pub", Reply{404, "{}"});
    portal_.on("GET", "/ca.crt", Reply{200, ca_.ca_pem(), "application/x-pem-file"});
    portal_.on("GET", "/api/gitlab/token", Reply{200, json{{"access_token", "glpat-secret"}}.dump()});
    portal_.on("GET", "/api/v4/user", Reply{200, json{{"name", "Ada Dev"}, {"email", "ada@lab.example"}}.dump()});
  }
  static std::string status(std::string_view daemon, bool connected) {
    return json{{"daemonStatus", daemon}, {"management", {{"connected", connected}, {"url", kManagement}}}}.dump();
  }
  ProgramResult setup(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    return run_tavrel(args, env_.build());
  }
  static std::vector<std::string> names(const ProgramResult& result) {
    std::vector<std::string> out;
    for (const auto& line : result.json_lines())
      if (line.value("type", "") == "step" && line.contains("name")) out.push_back(line.value("name", "") + "." + line.value("state", ""));
    return out;
  }
  static constexpr const char* kManagement = "https://nb.lab.example";
  TestCa ca_;
  LoopbackServer portal_;
  LoopbackServer get_;
  EnvBuilder env_;
};

TEST_F(SetupRunE2eTest, JoinsTheLabThroughOnePolkitDialogAndThenHasNothingLeft) {
  env_.set("DISPLAY", ":0");
  ProgramResult first = setup({"--from", get_.url() + "/", "--json"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"facts.done", "lab_network.skip", "netbird_install.skip", "netbird_login.done",
                                      "netbird.skip", "ca.done", "ca_store.done", "login.skip", "git_helper.done",
                                      "git_identity.done", "mise.warn"}));
  const json result = first.json_lines().back();
  EXPECT_EQ(result.at("type"), "result");
  EXPECT_EQ(result.at("data").at("admin"),
            (json::array({{{"done", true}, {"id", "lab_ca"}, {"reason", "trust the lab CA in the system's certificate "
                                                                        "store, so browsers and git accept the lab's sites"}}})));
  // One dialog for the batch; the anchor is the pinned authority.
  const std::string pkexec = env_.temp().read("admin/pkexec.log");
  EXPECT_EQ(pkexec.rfind("/bin/sh -s", 0), 0u);
  EXPECT_EQ(pkexec.find("/bin/sh -s", 1), std::string::npos);
  EXPECT_EQ(env_.temp().read("root/usr/local/share/ca-certificates/tavrel-lab.crt"), ca_.ca_pem());
  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());

  const json stored = json::parse(env_.temp().read("config/setup.json"));
  EXPECT_EQ(stored.at("from"), get_.url());
  EXPECT_EQ(stored.at("ca_sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(stored.at("ca_sha256").get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);

  // With mise in place the plan has nothing left, and a second run only skips.
  env_.temp().write("bin/mise", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(env_.temp().file("bin/mise"), std::filesystem::perms::owner_all);
  ProgramResult plan = run_tavrel({"setup", "plan", "--json"}, env_.build());
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  const json data = plan.json_lines().back().at("data");
  EXPECT_EQ(data.at("done"), true) << data.dump();
  EXPECT_EQ(data.at("est_seconds"), 0);
  EXPECT_EQ(data.at("disk_needed"), nullptr);
  ProgramResult human = run_tavrel({"setup", "plan"}, env_.build());
  EXPECT_TRUE(human.out.ends_with("nothing left: setup is done\n")) << human.out;
  ProgramResult vm = run_tavrel({"setup", "plan", "--vm", "--json"}, env_.build());
  EXPECT_EQ(vm.json_lines().back().at("data").at("disk_needed"), (json{{"bytes", 40000000000ull}, {"source", "estimate"}}));

  // Netbird's login ended meanwhile: the second run signs it in again and skips the rest.
  env_.temp().write("nb/status", status("SessionExpired", false));
  const auto before = std::filesystem::last_write_time(env_.config_dir() / "setup.json");
  ProgramResult second = setup({"--json"});
  ASSERT_EQ(second.exit_code, 0) << second.out;
  EXPECT_EQ(names(second), (std::vector<std::string>{"facts.skip", "lab_network.skip", "netbird_install.skip",
                                                     "netbird_login.done", "netbird.skip", "ca.skip", "ca_store.skip",
                                                     "login.skip", "git_helper.skip", "git_identity.skip"}));
  EXPECT_EQ(std::filesystem::last_write_time(env_.config_dir() / "setup.json"), before);
}

// The pin is swapped for another authority while the dialog is up: root checks what it copies and
// installs nothing, and setup hands the step to the person instead of reporting it done.
TEST_F(SetupRunE2eTest, AnAuthoritySwappedWhileTheDialogIsUpIsNotInstalled) {
  env_.set("DISPLAY", ":0");
  TestCa other("Another CA");
  env_.temp().write("other.crt", other.ca_pem());
  env_.temp().write("admin/while-asking",
                    "cp '" + env_.temp().file("other.crt").string() + "' '" + (env_.config_dir() / "ca.crt").string() + "'\n");
  ProgramResult run = setup({"--from", get_.url() + "/", "--json"});
  EXPECT_EQ(run.exit_code, 12) << run.out << run.err;
  const std::vector<std::string> steps = names(run);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "ca_store.manual"), steps.end()) << run.out;
  EXPECT_EQ(std::find(steps.begin(), steps.end(), "ca_store.done"), steps.end()) << run.out;
  EXPECT_FALSE(env_.temp().exists("root/usr/local/share/ca-certificates/tavrel-lab.crt"));
  EXPECT_FALSE(env_.temp().exists("admin/update-ca-certificates.log"));
}

// The store's refresh fails: the anchor the batch installed is taken away again, so this run
// hands the step to the person and the next one runs the refresh again instead of skipping it.
TEST_F(SetupRunE2eTest, AFailedRefreshIsNotTrustedAndTheNextRunTriesAgain) {
  env_.set("DISPLAY", ":0");
  env_.temp().write("admin/refresh-fails", "");
  ProgramResult failed = setup({"--from", get_.url() + "/", "--json"});
  EXPECT_EQ(failed.exit_code, 12) << failed.out << failed.err;
  const std::vector<std::string> steps = names(failed);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "ca_store.manual"), steps.end()) << failed.out;
  EXPECT_FALSE(env_.temp().exists("root/usr/local/share/ca-certificates/tavrel-lab.crt"));
  EXPECT_EQ(env_.temp().read("admin/update-ca-certificates.log"), "ran\n");

  // An anchor that was there before stays as it was.
  env_.temp().write("root/usr/local/share/ca-certificates/tavrel-lab.crt", "an older anchor\n");
  env_.temp().write("nb/status", status("NeedsLogin", false));
  ProgramResult kept = setup({"--json"});
  EXPECT_EQ(kept.exit_code, 12) << kept.out << kept.err;
  EXPECT_EQ(env_.temp().read("root/usr/local/share/ca-certificates/tavrel-lab.crt"), "an older anchor\n");

  std::filesystem::remove(env_.temp().file("admin/refresh-fails"));
  env_.temp().write("nb/status", status("NeedsLogin", false));
  ProgramResult again = setup({"--json"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const std::vector<std::string> again_steps = names(again);
  EXPECT_NE(std::find(again_steps.begin(), again_steps.end(), "ca_store.done"), again_steps.end()) << again.out;
  EXPECT_EQ(env_.temp().read("admin/update-ca-certificates.log"), "ran\nran\nran\n");
  EXPECT_EQ(env_.temp().read("root/usr/local/share/ca-certificates/tavrel-lab.crt"), ca_.ca_pem());
}

// The person's own helper for the lab's host, beside a setting of theirs in the same section.
constexpr const char* kPersonsGitConfig = "[credential \"https://git.lab.example\"]\n\thelper = manager\n\tusername = ada\n";

std::vector<std::string> lab_helpers(const Env& env) {
  ProgramResult read =
      ProgramDriver("/usr/bin/git").run({"config", "--global", "--get-all", "credential.https://git.lab.example.helper"}, env);
  return read.lines;
}

TEST_F(SetupRunE2eTest, AnchorsTheInstalledProgramThroughTheRealUpdate) {
  // A copy of the program, installed from the get server's signed release.
  env_.temp().mkdir("installed");
  const std::filesystem::path copy = env_.temp().file("installed/tavrel");
  ::tavrel::testing::copy_tavrel_program(copy);
  const std::string bytes = env_.temp().read("installed/tavrel");
  ::tavrel::testing::TestKey key;
  ::tavrel::testing::ManifestFields fields;
  fields.assets = {{"tavrel-linux-x86_64", sha256_hex(bytes)}};
  const auto release = ::tavrel::testing::sign_release(key, fields);
  env_.temp().write("config/cosign.pub", key.public_pem());
  get_.on("GET", "/cli/SHA256SUMS", Reply{200, release.sums, "text/plain"});
  get_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, release.signature, "text/plain"});
  get_.on("GET", "/cli/release.json", Reply{200, release.manifest});
  get_.on("GET", "/api/version", Reply{404, "{}"});
  env_.set("DISPLAY", ":0");
  // The update step runs before the lab's authority is pinned: this computer trusts it already.
  ASSERT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));

  ProgramResult run = ProgramDriver(copy).run({"setup", "--from", get_.url() + "/", "--json"}, env_.build());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  bool anchored = false;
  for (const json& line : run.json_lines()) anchored = anchored || line.value("key", "") == "update.anchored";
  EXPECT_TRUE(anchored) << run.out;
  const json receipt = json::parse(env_.temp().read("installed/tavrel.promotion.json"));
  EXPECT_EQ(receipt.at("action"), "anchored_existing");
  EXPECT_EQ(receipt.at("installed").at("manifest"), release.manifest);
  EXPECT_EQ(env_.temp().read("installed/tavrel"), bytes);
}

TEST_F(SetupRunE2eTest, SetupsAtOnceTakeTurnsAndKeepThePersonsHelper) {
  env_.set("DISPLAY", ":0");
  env_.temp().write("gitconfig", kPersonsGitConfig);
  // Once up, Netbird has its address, so that the runs after the first find it healthy.
  json up = json::parse(status("Connected", true));
  up["netbirdIp"] = "10.229.0.7/16";
  env_.temp().write("nb/status.up", up.dump());
  env_.temp().write("nb/ip.json.up", R"([{"ifname":"wt0","addr_info":[{"local":"10.229.0.7"}]}])");
  std::vector<ProgramResult> results(3);
  std::vector<std::thread> runs;
  for (auto& result : results) runs.emplace_back([&result, this] { result = setup({"--from", get_.url(), "--json"}); });
  for (auto& run : runs) run.join();
  for (const auto& result : results) EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // The program's own line comes last, its path quoted for git's shell where it needs to be.
  const auto helpers = lab_helpers(env_.build());
  ASSERT_EQ(helpers.size(), 3u);
  EXPECT_EQ(helpers[0], "");
  EXPECT_EQ(helpers[1], "manager");
  // git hands a helper (with its "!" or, an absolute path, without) to a shell: whatever quoting the
  // program chose, that shell's words are the program and the verb.
  const std::string line = helpers[2].starts_with("!") ? helpers[2].substr(1) : helpers[2];
  const ProgramResult words =
      ProgramDriver("/usr/bin/dash").run({"-c", "printf '%s\\n' " + line}, Env({{"PATH", "/usr/bin:/bin"}}, "."));
  EXPECT_EQ(words.lines, (std::vector<std::string>{tavrel_program().string(), "git-credential"})) << helpers[2];
  EXPECT_NE(env_.temp().read("gitconfig").find("username = ada"), std::string::npos);
}

TEST_F(SetupRunE2eTest, AHeldSetupLockEndsSetupAndDoctorFixWithExit3) {
  env_.set("TAVREL_SETUP_LOCK_WAIT_SECS", "0");
  auto held = wait_lock_file(env_.config_dir() / "setup.lock", std::chrono::milliseconds(0),
                             new_command_error(exit_code::kUnexpected, "the test could not take the lock"));
  ASSERT_TRUE(held) << held.error().message;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"setup", "--from", get_.url(), "--json"},
                                              std::vector<std::string>{"doctor", "--fix", "--json"}}) {
    SCOPED_TRACE(args[0]);
    ProgramResult run = run_tavrel(args, env_.build());
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    const json failure = run.json_lines().back();
    EXPECT_EQ(failure.at("error"), "another tavrel setup, login or doctor --fix is changing this computer");
    EXPECT_EQ(failure.at("next"), "run the same command again once it has ended");
  }
  EXPECT_FALSE(env_.temp().exists("config/setup.json"));
  EXPECT_TRUE(get_.requests().empty());
}

TEST_F(SetupRunE2eTest, AStepThatFailedEndsTheRunWithAFailure) {
  env_.set("DISPLAY", ":0");
  env_.temp().write("gitconfig", kPersonsGitConfig);
  // Another program is writing git's configuration: the helper cannot be registered now.
  env_.temp().write("gitconfig.lock", "");
  ProgramResult run = setup({"--from", get_.url(), "--json"});
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  const json failure = run.json_lines().back();
  EXPECT_TRUE(failure.at("error").get<std::string>().starts_with("setup did not finish: git_helper")) << failure.dump();
  EXPECT_EQ(failure.at("next"), "tavrel setup");
  EXPECT_EQ(failure.at("data").at("failed").at(0), "git_helper");
  EXPECT_EQ(env_.temp().read("gitconfig"), kPersonsGitConfig);
}

// The portal's /ca.crt is taken at the first setup, before any pin: a block of another type in
// it would reach the system store whole, so it is refused by name and nothing is pinned.
TEST_F(SetupRunE2eTest, AServedCaWithAnotherBlockIsRefused) {
  env_.set("DISPLAY", ":0");
  TestCa other("Other CA");
  std::string trusted = other.ca_pem();
  for (std::size_t at = 0; (at = trusted.find(" CERTIFICATE-----", at)) != std::string::npos; at += 25)
    trusted.replace(at, 17, " TRUSTED CERTIFICATE-----");
  portal_.on("GET", "/ca.crt", Reply{200, ca_.ca_pem() + trusted, "application/x-pem-file"});
  ProgramResult run = setup({"--from", get_.url(), "--json"});
  EXPECT_EQ(run.exit_code, 7) << run.out << run.err;
  EXPECT_EQ(run.json_lines().back().at("error"),
            portal_.url() + "/ca.crt holds a block of type TRUSTED CERTIFICATE: only CERTIFICATE blocks are pinned");
  EXPECT_FALSE(env_.temp().exists("config/ca.crt"));
  EXPECT_FALSE(env_.temp().exists("root/usr/local/share/ca-certificates/tavrel-lab.crt"));
}

// A pin stored with text around its certificate, and a block of another type after it, is used
// as its certificate: the plan leaves it as it is and writes nothing; setup writes it again in the
// canonical form, and that is what root installs through the one dialog.
TEST_F(SetupRunE2eTest, AnOldPinIsInstalledAsItsCertificatesAlone) {
  env_.set("DISPLAY", ":0");
  std::string trusted = TestCa("Other CA").ca_pem();
  for (std::size_t at = 0; (at = trusted.find(" CERTIFICATE-----", at)) != std::string::npos; at += 25)
    trusted.replace(at, 17, " TRUSTED CERTIFICATE-----");
  const std::string old_pin = "lab CA\n" + ca_.ca_pem() + "\n" + trusted;
  env_.temp().write("config/ca.crt", old_pin);
  env_.temp().write("config/setup.json",
                    json{{"format", 1}, {"portal", portal_.url()}, {"netbird_management_url", kManagement},
                         {"gitlab_host", "git.lab.example"}, {"ca_sha256", ca_.ca_fingerprint()}, {"from", get_.url()}}
                        .dump(2));
  auto folder = [&] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.config_dir()))
      files[entry.path().lexically_relative(env_.config_dir()).string()] =
          entry.is_regular_file() ? sha256_hex(read_file(entry.path())) : std::string("<folder>");
    return files;
  };
  const auto before = folder();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"setup", "plan", "--json"},
                                               std::vector<std::string>{"setup", "plan", "--vm"}}) {
    ProgramResult plan = run_tavrel(args, env_.build());
    ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
    EXPECT_EQ(folder(), before) << args.back();
  }
  EXPECT_EQ(env_.temp().read("config/ca.crt"), old_pin);

  ProgramResult run = setup({"--from", get_.url(), "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(env_.temp().read("config/ca.crt"), ca_.ca_pem());
  EXPECT_EQ(env_.temp().read("root/usr/local/share/ca-certificates/tavrel-lab.crt"), ca_.ca_pem());
  EXPECT_EQ(env_.temp().read("admin/pkexec.log").find("/bin/sh -s", 1), std::string::npos);
  EXPECT_FALSE(env_.temp().exists("config/ca.canonical.crt"));
}

TEST_F(SetupRunE2eTest, LeavesTheRootStepsToThePersonWithoutADisplay) {
  ProgramResult run = setup({"--from", get_.url(), "--json"});
  EXPECT_EQ(run.exit_code, 12) << run.out << run.err;
  const json failure = run.json_lines().back();
  const std::string trust = failure.at("data").at("commands").at(0);
  // The person's command checks the pin's digest before root copies it, and the action record
  // shows that same command.
  EXPECT_TRUE(trust.starts_with("sudo sh -c ")) << trust;
  EXPECT_NE(trust.find(sha256_hex(ca_.ca_pem())), std::string::npos) << trust;
  EXPECT_EQ(failure.at("data").at("action"), "commands");
  EXPECT_EQ(failure.at("data").at("resume"), "tavrel setup");
  bool action = false;
  for (const auto& line : run.json_lines()) {
    if (line.value("type", "") != "action") continue;
    action = true;
    EXPECT_EQ(line.at("data").at("command"), trust);
  }
  EXPECT_TRUE(action);
  EXPECT_FALSE(env_.temp().exists("admin/pkexec.log"));
}

// The MCP tool runs `setup --yes` as the person would: sudo without cached credentials and no
// display leave the root steps to the person, and nothing is downloaded.
TEST_F(SetupRunE2eTest, TheSetupToolLeavesTheRootStepsToThePerson) {
  env_.set("FAKE_SUDO_NO_CREDENTIALS", "1").unset("DISPLAY").unset("WAYLAND_DISPLAY");
  const json call = {{"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", "setup"}, {"arguments", {{"from", get_.url()}}}}}};
  ProgramResult run = run_tavrel({"mcp", "--profile", "ops"}, env_.build(), call.dump() + "\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto answers = run.json_lines();
  ASSERT_EQ(answers.size(), 1u) << run.out;
  EXPECT_EQ(answers[0].at("result").at("isError"), true);
  const json record = json::parse(answers[0].at("result").at("content").at(0).at("text").get<std::string>());
  EXPECT_EQ(record.at("code"), 12) << record.dump();
  EXPECT_TRUE(record.at("data").at("commands").at(0).get<std::string>().starts_with("sudo ")) << record.dump();
  // Whatever sudo is asked never waits for a password.
  const std::string sudo_log = env_.temp().exists("admin/sudo.log") ? env_.temp().read("admin/sudo.log") : "";
  std::istringstream attempts(sudo_log);
  for (std::string line; std::getline(attempts, line);) EXPECT_TRUE(line.starts_with("-n ")) << line;
  EXPECT_FALSE(env_.temp().exists("admin/pkexec.log"));
  for (const auto& request : get_.requests()) EXPECT_EQ(request.path, "/cli/setup.json");
}

TEST_F(SetupRunE2eTest, RefusesALabAuthorityThatIsNotThePublishedOne) {
  TestCa other("Another CA");
  env_.temp().write("config/ca.crt", other.ca_pem());
  get_.on("GET", "/cli/setup.json",
          Reply{200, json{{"format", 1}, {"portal", portal_.url()}, {"netbird_management_url", kManagement},
                          {"gitlab_host", "git.lab.example"}, {"ca_sha256", std::string(64, 'b')}}
                         .dump()});
  ProgramResult run = setup({"--from", get_.url(), "--json"});
  EXPECT_EQ(run.exit_code, 9) << run.out;
  EXPECT_EQ(run.json_lines().back().at("data").at("expected"), std::string(64, 'b'));
  EXPECT_EQ(env_.temp().read("config/ca.crt"), other.ca_pem());
}

// A computer joined to one lab keeps that lab's facts when a run for another lab refuses that
// lab's authority: git's helper, doctor, vpn and the next setup still serve the lab it is on.
TEST_F(SetupRunE2eTest, ARefusedLabLeavesTheFactsOfTheLabItWasJoinedTo) {
  const std::string joined =
      json{{"format", 1}, {"portal", "https://lab-a.example"}, {"netbird_management_url", "https://nb.lab-a.example"},
           {"gitlab_host", "git.lab-a.example"}, {"ca_sha256", std::string(64, 'a')}, {"from", "https://get.lab-a.example"}}
          .dump(1);
  get_.on("GET", "/cli/setup.json",
          Reply{200, json{{"format", 1}, {"portal", portal_.url()}, {"netbird_management_url", kManagement},
                          {"gitlab_host", "git.lab.example"}, {"ca_sha256", std::string(64, 'b')}}
                         .dump()});
  for (const bool had_facts : {true, false}) {
    SCOPED_TRACE(had_facts);
    env_.temp().write("nb/status", status("NeedsLogin", false));
    if (had_facts) env_.temp().write("config/setup.json", joined);
    ProgramResult run = setup({"--from", get_.url(), "--json"});
    EXPECT_EQ(run.exit_code, 9) << run.out;
    if (had_facts) {
      EXPECT_EQ(env_.temp().read("config/setup.json"), joined);
      std::filesystem::remove(env_.config_dir() / "setup.json");
    } else {
      EXPECT_FALSE(env_.temp().exists("config/setup.json"));
    }
  }
}

// The person is asked before anything else changes: a no, and a run ended at the question
// (Ctrl-C), leave the facts of the lab the computer is joined to; a yes stores the new ones.
TEST_F(SetupRunE2eTest, TheQuestionLeavesTheFactsOfTheLabItWasJoinedTo) {
  const std::string joined =
      json{{"format", 1}, {"portal", "https://lab-a.example"}, {"netbird_management_url", "https://nb.lab-a.example"},
           {"gitlab_host", "git.lab-a.example"}, {"ca_sha256", std::string(64, 'a')}, {"from", "https://get.lab-a.example"}}
          .dump(1);
  env_.temp().write("config/setup.json", joined);
  env_.temp().write("nb/status", status("NeedsLogin", false));
  ProgramResult declined = run_tavrel({"setup", "--from", get_.url()}, env_.build(), "n\n");
  EXPECT_EQ(declined.exit_code, 1) << declined.err;
  EXPECT_NE(declined.err.find("cancelled: nothing else was changed"), std::string::npos) << declined.err;
  EXPECT_EQ(env_.temp().read("config/setup.json"), joined);

  testing::BackgroundProgram asking(tavrel_program(), {"setup", "--from", get_.url()}, env_.build(), true);
  for (std::optional<std::string> line = asking.read_err_line(); line && *line != "tavrel setup will:";
       line = asking.read_err_line()) {
  }
  EXPECT_EQ(env_.temp().read("config/setup.json"), joined);
  ASSERT_EQ(::kill(asking.pid(), SIGINT), 0);
  const int status = asking.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(env_.temp().read("config/setup.json"), joined);

  ProgramResult accepted = run_tavrel({"setup", "--from", get_.url()}, env_.build(), "y\n");
  EXPECT_NE(accepted.err.find("Go ahead? [y/N] "), std::string::npos) << accepted.err;
  EXPECT_EQ(json::parse(env_.temp().read("config/setup.json")).at("from"), get_.url()) << accepted.err;
}

// The first IPv4 network of this computer's own interfaces that is not the loopback's, as
// "a.b.c.0/24"; none on a computer with no other.
std::optional<std::string> own_network() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t address = ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if ((address >> 24) == 127 || std::string_view(entry->ifa_name).starts_with("wt")) continue;
    found = std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
            std::to_string((address >> 8) & 0xff) + ".0/24";
  }
  freeifaddrs(list);
  return found;
}

// A run that stops where the person has a step to take keeps the new lab's facts: the resume
// starts from them.
TEST_F(SetupRunE2eTest, ARunStoppedAtTheOverlapKeepsTheNewLabForItsResume) {
  const std::optional<std::string> network = own_network();
  if (!network) GTEST_SKIP() << "this computer has no network but the loopback's";
  get_.on("GET", "/cli/setup.json",
          Reply{200, json{{"format", 1}, {"portal", portal_.url()}, {"netbird_management_url", kManagement},
                          {"gitlab_host", "git.lab.example"}, {"ca_sha256", ca_.ca_fingerprint()},
                          {"lab_networks", {*network}}}
                         .dump()});
  env_.temp().write("config/setup.json", "{\"format\":1}");
  ProgramResult run = setup({"--from", get_.url(), "--json"});
  ASSERT_EQ(run.exit_code, 12) << run.out;
  const std::vector<std::string> steps = names(run);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "lab_network.fail"), steps.end()) << run.out;
  const json stored = json::parse(env_.temp().read("config/setup.json"));
  EXPECT_EQ(stored.at("from"), get_.url());
  EXPECT_EQ(stored.at("lab_networks"), json::array({*network}));
}

TEST_F(SetupRunE2eTest, ChecksTheSystemBeforeInstallingNetbird) {
  env_.set("PATH", "/usr/bin:/bin");
  env_.temp().write("os-release", "ID=ubuntu\nVERSION_ID=20.04\nPRETTY_NAME=\"Ubuntu 20.04.6 LTS\"\n");
  env_.set("TAVREL_OS_RELEASE", env_.temp().file("os-release").string());
  ProgramResult old = setup({"--from", get_.url(), "--json"});
  EXPECT_EQ(old.exit_code, 12);
  EXPECT_NE(old.json_lines().back().at("next").dump().find("--skip-os-check"), std::string::npos)
      << old.json_lines().back().dump();

  ProgramResult anyway = setup({"--skip-os-check", "--json"});
  EXPECT_EQ(anyway.exit_code, 12);
  const auto steps = names(anyway);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "os.warn"), steps.end());
  EXPECT_EQ(anyway.json_lines().back().at("data").at("commands").at(0),
            "curl -fsSL https://pkgs.netbird.io/install.sh | SKIP_UI_APP=true sh");

  ProgramResult none = run_tavrel({"setup", "--json"}, EnvBuilder().set("TAVREL_NO_ERROR_REPORTS", "1").build());
  EXPECT_EQ(none.exit_code, 2);
}

// `setup --vm` on Linux after the lab's own steps. The stand-ins on PATH keep every root command
// of the VM preparation away from the real system (the tests may run as root).
class SetupVmE2eTest : public SetupRunE2eTest {
 protected:
  void fake(const std::string& name, const std::string& body) {
    env_.temp().write("bin/" + name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(env_.temp().file("bin/" + name), std::filesystem::perms::owner_all);
  }
  static json step_named(const ProgramResult& result, std::string_view name) {
    for (const auto& line : result.json_lines())
      if (line.value("type", "") == "step" && line.value("name", "") == name) return line;
    return nullptr;
  }
};

TEST_F(SetupVmE2eTest, LibvirtThatCannotBeInstalledLeavesTheJoinedCommandToThePerson) {
  for (const char* program : {"virsh", "virt-install"}) {
    if (ProgramDriver("/usr/bin/dash").run({"-c", "command -v \"$1\"", "sh", program}, Env::from_process()).exit_code == 0)
      GTEST_SKIP() << program << " is installed on this machine";
  }
  fake("qemu-img", "exit 0\n");
  fake("certutil", "exit 0\n");
  // The package manager refuses: the install is left to the person.
  fake("apt-get", "echo \"$@\" >> \"$FAKE_PKEXEC_DIR/apt-get.log\"; exit 100\n");
  ProgramResult run = setup({"--from", get_.url(), "--vm", "--json"});
  EXPECT_EQ(run.exit_code, 12) << run.out << run.err;
  const std::string install =
      "sudo apt-get update && sudo apt-get install -y libvirt-daemon-system libvirt-clients "
      "qemu-system-x86 qemu-utils virtinst ovmf libnss3-tools";
  const json libvirt = step_named(run, "libvirt");
  EXPECT_EQ(libvirt.at("state"), "manual") << libvirt.dump();
  EXPECT_EQ(libvirt.at("message"), "libvirt is not installed: virsh, virt-install missing");
  EXPECT_EQ(libvirt.at("next"), install);
  EXPECT_EQ(step_named(run, "vm_network").at("message"),
            "the host-only network needs libvirt, which is not installed");
  EXPECT_EQ(step_named(run, "libvirt_session"), nullptr);  // not tried while programs are missing
  const json commands = run.json_lines().back().at("data").at("commands");
  EXPECT_NE(std::find(commands.begin(), commands.end(), install), commands.end()) << commands.dump();
  EXPECT_EQ(env_.temp().read("admin/apt-get.log"), "update\n");  // the joined line stopped at its first failure
  // The libvirt install was announced up front with the lab's administrator steps.
  std::vector<std::string> planned;
  for (const auto& line : run.json_lines())
    if (line.value("type", "") == "admin_plan")
      for (const auto& item : line.at("admin")) planned.push_back(item.at("id"));
  EXPECT_NE(std::find(planned.begin(), planned.end(), "hypervisor"), planned.end()) << run.out;
}

TEST_F(SetupVmE2eTest, ALibvirtSessionThatDoesNotAnswerEndsSetupWithExit6) {
  for (const char* program : {"virt-install", "qemu-img", "certutil"}) fake(program, "exit 0\n");
  // libvirt has a network of that name that is not this program's: it is left alone.
  fake("virsh",
       "case \"$*\" in\n"
       "  *net-dumpxml*) echo \"<network><name>tavrel</name><ip address='172.31.250.1' prefix='24'><dhcp/></ip></network>\" ;;\n"
       "  *qemu:///session*) echo 'error: failed to connect to the hypervisor' >&2; exit 1 ;;\n"
       "esac\n");
  ProgramResult run = setup({"--from", get_.url(), "--vm", "--json"});
  EXPECT_EQ(run.exit_code, 6) << run.out << run.err;
  const json failure = run.json_lines().back();
  EXPECT_EQ(failure.at("error"), "libvirt does not answer on qemu:///session");
  const json commands = failure.at("data").at("commands");
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      "sudo virsh -c qemu:///system net-destroy tavrel; sudo virsh -c qemu:///system "
                      "net-undefine tavrel"),
            commands.end())
      << commands.dump();
  EXPECT_EQ(step_named(run, "vm_network").at("state"), "manual");
  EXPECT_EQ(step_named(run, "libvirt").at("state"), "skip");
  EXPECT_EQ(failure.at("data").at("steps").back().at("name"), "libvirt_session");
}

}  // namespace
}  // namespace tavrel::testing
