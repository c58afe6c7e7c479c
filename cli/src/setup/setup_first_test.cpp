// The grammar of setup, the lab's facts, the operating-system verdict, git's helper and the
// Netbird sign-in, each against its real boundary: a loopback get server, a fake runner, a
// temporary configuration folder.

#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/lab_facts.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/services/netbird/netbird_sign_in.hpp"
#include "cli/src/setup/os_support.hpp"
#include "cli/src/setup/setup_grammar.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeRunner;
namespace nsi = netbird_sign_in;

// Gathers everything written into one string, so that a test can read the output after the call.
class FirstWriter final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override { text.append(bytes); }
  std::string text;
};

// Parses output that holds one JSON document per line. A final newline adds no entry, but an empty
// line in between would make the parse throw and fail the test.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(json::parse(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// 64 hexadecimal digits, the length of a SHA-256 digest. The parentheses matter: with braces the
// string would hold just two characters.
const std::string kFingerprint(64, 'a');

// Gives a complete, acceptable setup.json. Keys in extra replace the ones here, so a test can
// spoil a single value and know that this value caused the refusal.
json published(json extra = json::object()) {
  json doc{{"format", 1}, {"portal", "https://portal.lab.example"}, {"netbird_management_url", "https://nb.lab.example"},
           {"gitlab_host", "git.lab.example"}, {"ca_sha256", kFingerprint}};
  doc.update(extra);
  return doc;
}

// Takes each command line through both stages, the grammar and then parse_setup_cli. A mixed form
// may be refused by either one, so a case without an expected value only asks that no SetupCli
// comes out.
TEST(SetupGrammar, ReadsTheFormsAndRefusesMixedOnes) {
  grammar::Command root("tavrel");
  grammar::Command setup("setup", "Join this machine to the lab");
  add_setup_grammar(setup);
  root.with_subcommand(std::move(setup));
  struct Case {
    std::vector<std::string> args;
    std::optional<SetupCli> expected;  // none: a usage error
  };
  // The values of SetupArgs stand for --from, --yes, --skip-os-check and --vm, in that order. The
  // plan keeps its own --from and --vm, so the outer SetupArgs stays at its defaults there. An
  // option of the full run is refused beside a subcommand, whether it comes before it or after it.
  const std::vector<Case> cases{
      {{"setup"}, SetupCli{}},
      {{"setup", "-y", "--vm"}, SetupCli{SetupArgs{std::nullopt, true, false, true}, std::nullopt}},
      {{"setup", "--yes", "--skip-os-check", "--from", "https://get.lab.example"},
       SetupCli{SetupArgs{"https://get.lab.example", true, true, false}, std::nullopt}},
      {{"setup", "plan", "--from", "https://g", "--vm"}, SetupCli{SetupArgs{}, SetupCommand{PlanArgs{"https://g", true}}}},
      {{"setup", "git-identity"}, SetupCli{SetupArgs{}, SetupCommand{GitIdentityArgs{}}}},
      {{"setup", "defender-checkout", "C:\\src\\x"}, SetupCli{SetupArgs{}, SetupCommand{DefenderCheckoutArgs{"C:\\src\\x"}}}},
      {{"setup", "plan", "--yes"}, std::nullopt},
      {{"setup", "plan", "--skip-os-check"}, std::nullopt},
      {{"setup", "--vm", "plan"}, std::nullopt},
      {{"setup", "defender-checkout"}, std::nullopt},
      {{"setup", "git-identity", "--from", "x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    grammar::Parsed parsed;
    auto error = grammar::parse(root, c.args, parsed);
    std::optional<SetupCli> cli;
    if (!error) {
      auto read = parse_setup_cli(*parsed.matches.subcommand());
      // A form the grammar lets through but parse_setup_cli refuses must still end with the usage
      // exit code.
      if (read) cli = *read;
      else EXPECT_EQ(read.error().code, exit_code::kUsage);
    } else {
      EXPECT_FALSE(error->is_request());
    }
    EXPECT_EQ(cli, c.expected);
  }
}

// Checks the three outcomes of normalize_lab_facts: values brought to one plain form, documents
// refused as a whole, and single values refused for their shape.
TEST(LabFacts, NormalisesPublishedDocuments) {
  std::string colons;
  // Builds the fingerprint as certificate tools print it: 32 upper-case pairs joined by 31 colons,
  // 95 characters in all. It has to come out as the 64 lower-case digits in pairs.
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("AB");
  std::string pairs;
  for (int i = 0; i < 32; ++i) pairs += "ab";
  auto facts = normalize_lab_facts(*decode_facts(
      published({{"ca_sha256", colons}, {"portal", " labs.lab.example/ "}, {"gitlab_host", "https://https://git.lab.example//"}})
          .dump()));
  ASSERT_TRUE(facts) << facts.error().message;
  EXPECT_EQ(facts->portal, "https://lab.example");
  EXPECT_EQ(facts->gitlab_host, "git.lab.example");
  EXPECT_EQ(facts->ca_sha256, pairs);

  struct Case {
    json doc;
    int code;
    std::string message;
  };
  const std::vector<Case> refused{
      {json{{"portal", "p"}, {"netbird_management_url", "n"}, {"gitlab_host", "g"}, {"ca_sha256", kFingerprint}}, 1,
       "setup.json is format 0: this tavrel understands 1"},
      {published({{"ca_sha256", "abc"}}), exit_code::kUnavailable,
       "setup.json is incomplete (portal, netbird_management_url, gitlab_host, ca_sha256)"},
      {published({{"gitlab_host", "https:// "}}), exit_code::kUnavailable,
       "setup.json is incomplete (portal, netbird_management_url, gitlab_host, ca_sha256)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.doc.dump());
    auto refusal = normalize_lab_facts(*decode_facts(c.doc.dump()));
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().code, c.code);
    EXPECT_EQ(refusal.error().message, c.message);
  }

  // Values the steps build git's configuration, shown commands and programs' arguments from:
  // anything but the plain forms is refused before it can be stored.
  struct Shape {
    const char* key;
    const char* value;
  };
  // Each case spoils one value of an otherwise good document: a wildcard, a line break, a missing
  // or plain http scheme, a path after the host, a leading dash that a program could read as an
  // option, a port above 65535, a user name, or characters a shell would act on.
  const std::vector<Shape> misshapen{
      {"gitlab_host", "*.example"},
      {"gitlab_host", "git.lab.example\n[credential]"},
      {"gitlab_host", "http://git.lab.example"},
      {"gitlab_host", "git.lab.example/group"},
      {"gitlab_host", "-git.lab.example"},
      {"gitlab_host", "git.lab.example:99999"},
      {"portal", "http://portal.lab.example"},
      {"portal", "https://portal.lab.example/\u001b]8;;x"},
      {"portal", "https://user@portal.lab.example"},
      {"netbird_management_url", "nb.lab.example"},
      {"netbird_management_url", "https://nb.lab.example;id"},
      {"netbird_management_url", "https://nb.lab.example/$(id)"},
      {"netbird_management_url", "https://nb.lab.example /x"},
  };
  for (const auto& c : misshapen) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto refusal = normalize_lab_facts(*decode_facts(published({{c.key, c.value}}).dump()));
    ASSERT_FALSE(refusal);
    EXPECT_EQ(refusal.error().code, exit_code::kUnavailable);
    // The exit code is the same as for an incomplete document, so the start of the message is what
    // shows that the check of this one value refused it.
    EXPECT_TRUE(refusal.error().message.starts_with("setup.json's " + std::string(c.key) + " \"")) << refusal.error().message;
  }
  // Ports and paths are among the accepted forms: a port on the GitLab host, both on the
  // management URL, and a path on the portal. None of these needs quotes in the command that is
  // shown.
  auto plain = normalize_lab_facts(*decode_facts(
      published({{"gitlab_host", "git.lab.example:8443"}, {"netbird_management_url", "https://nb.lab.example:33073/api"},
                 {"portal", "https://lab.example/portal"}})
          .dump()));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(netbird_up_command(plain->netbird_management_url), "netbird up --management-url https://nb.lab.example:33073/api");
  // A value that never passed these checks (an older setup.json) is quoted where it is shown.
  EXPECT_EQ(netbird_up_command("https://nb;id"), "netbird up --management-url 'https://nb;id'");
  // Within single quotes a shell takes an apostrophe only by closing the quotes, adding an escaped
  // apostrophe and opening them again, hence the '\'' in the middle.
  EXPECT_EQ(netbird_extend_command("https://it's"), "netbird login --management-url 'https://it'\\''s' --extend");
  // A key given twice is refused even when both values agree, so no reader has to choose between
  // them.
  EXPECT_FALSE(decode_facts(R"({"format":1,"format":1})"));
}

// An explicit address wins over the stored facts, and the stored facts and config.json each win
// over TAVREL_GET. The file config.json is written only before the last check, so the earlier ones
// run without it.
TEST(LabFacts, ChoosesTheGetUrlInOrder) {
  testing::TempDir dir;
  const auto config = dir.mkdir("config");
  Facts stored;
  stored.from = "https://stored";
  auto env = [](std::vector<std::pair<std::string, std::string>> vars) {
    testing::EnvBuilder b;
    for (auto& [k, v] : vars) b.set(k, v);
    return b.build();
  };
  const Env tavrel_get = env({{"TAVREL_GET", "  https://get.lab.example/cli/stable/ "}});
  // The environment's value is cut down to the server's root: the blanks, the closing slash and
  // the /cli/stable path are gone.
  EXPECT_EQ(resolve_get_url(tavrel_get, config, std::nullopt, std::nullopt), "https://get.lab.example");
  EXPECT_EQ(resolve_get_url(env({{"TAVREL_GET", "ftp://x"}}), config, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_get_url(tavrel_get, config, std::nullopt, stored), "https://stored");
  // The explicit address comes back exactly as given, closing slash included. Trimming it is left
  // to load_lab_facts, as the next tests show.
  EXPECT_EQ(resolve_get_url(tavrel_get, config, "https://from/", stored), "https://from/");
  dir.write("config/config.json", R"({"get_url": "https://configured"})");
  EXPECT_EQ(resolve_get_url(tavrel_get, config, std::nullopt, std::nullopt), "https://configured");
}

// Gives each test its own configuration folder and an https server that signs with the test
// authority. The members depend on their order: server_ is built from ca_, and out_ from the two
// writers before it.
class LoadFactsTest : public ::testing::Test {
 protected:
  LoadFactsTest() {
    std::filesystem::create_directories(env_.config_dir());
    // The get server answers over https with an authority the computer already trusts.
    EXPECT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
  }
  // Builds the Env anew for each call, so a variable set on env_ between two loads is seen by the
  // second.
  std::expected<std::optional<LoadedFacts>, CommandError> load(std::optional<std::string> from, bool workspace = false) {
    return load_lab_facts(out_, env_.build(), env_.config_dir(), curl_client_factory(), from, workspace);
  }
  testing::EnvBuilder env_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  FirstWriter stdout_, stderr_;
  Output out_{stdout_, stderr_, true};
};

// Follows the facts through three runs: fetched and stored, found unchanged and skipped, then
// taken from the folder once the server no longer has the document.
TEST_F(LoadFactsTest, FetchesStoresOnceAndFallsBack) {
  // The document carries a key that setup does not know and a "from" of its own. The first must do
  // no harm, and the second must give way to the address the document was really fetched from.
  server_.on("GET", "/cli/setup.json", testing::Reply{200, published({{"extra", true}, {"from", "ignored"}}).dump()});
  auto loaded = load(server_.url() + "//");
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->facts.from, server_.url());
  EXPECT_EQ(server_.requests().back().target, "/cli/setup.json");

  SetupRun run;
  ASSERT_TRUE(store_lab_facts(out_, run, env_.config_dir(), (*loaded)->facts, (*loaded)->stored));
  const std::string written = env_.temp().read("config/setup.json");
  EXPECT_EQ(written, encode_facts((*loaded)->facts));
  // The file ends without a newline and is exactly what encode_facts returns.
  EXPECT_NE(written.back(), '\n');
  EXPECT_EQ(run.steps.back()["key"], "facts.done");

  // A second run reads the same facts: the step is skipped and the file left alone.
  auto again = load(std::nullopt);
  ASSERT_TRUE(again && *again);
  const auto before = std::filesystem::last_write_time(env_.config_dir() / "setup.json");
  ASSERT_TRUE(store_lab_facts(out_, run, env_.config_dir(), (*again)->facts, (*again)->stored));
  EXPECT_EQ(run.steps.back()["key"], "facts.skip");
  EXPECT_EQ(std::filesystem::last_write_time(env_.config_dir() / "setup.json"), before);

  // The get server loses the document: the stored facts carry on, with a warning.
  server_.on("GET", "/cli/setup.json", testing::Reply{404, "{}"});
  testing::LoopbackServer gone{ca_};
  gone.on("GET", "/cli/setup.json", testing::Reply{404, "{}"});
  auto fallback = load(gone.url());
  ASSERT_TRUE(fallback && *fallback);
  // The facts still name the first server. An address that failed to answer with a document must
  // not replace the one that worked.
  EXPECT_EQ((*fallback)->facts.from, server_.url());
  ASSERT_FALSE(out_.warnings().empty());
  EXPECT_TRUE(out_.warnings().back().ends_with("404 Not Found (is it the lab's get URL?): using the facts of the last setup"));
}

// Covers the loads that end before any request is sent: no address known, a workspace, plain http,
// and an address with characters that do not belong in one.
TEST_F(LoadFactsTest, RefusesWithoutAGetUrlOrOverPlainHttpAndInsideAWorkspaceAnswersNothing) {
  auto none = load(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, exit_code::kUsage);
  EXPECT_EQ(none.error().message, "which lab? setup needs its get URL once");
  ASSERT_TRUE(none.error().next);
  EXPECT_TRUE(none.error().next->starts_with("tavrel setup --from https://"));

  auto workspace = load(std::nullopt, true);
  ASSERT_TRUE(workspace);
  // In a workspace the load succeeds but holds no facts, so a caller has to check both the
  // expected and the optional inside it.
  EXPECT_FALSE(*workspace);

  // No switch of the environment opens plain http: the facts name the authority setup trusts.
  env_.set("TAVREL_TEST_PLAIN_HTTP_GET", "1");
  testing::LoopbackServer plain_server;
  // This server would hand out perfectly good facts. Its empty list of requests therefore shows
  // that the address was refused before any connection, not that the fetch went wrong.
  plain_server.on("GET", "/cli/setup.json", testing::Reply{200, published().dump()});
  auto plain = load(plain_server.url());
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().message.find("must be an https:// address"), std::string::npos);
  EXPECT_TRUE(plain_server.requests().empty());
  for (const char* odd : {"https://get.lab.example\n", "https://get lab.example", "https://get.lab.example/$(id)"}) {
    SCOPED_TRACE(odd);
    auto refused = load(std::string(odd));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, exit_code::kUsage);
  }
  EXPECT_TRUE(server_.requests().empty());
}

// The shape of the facts is checked on both ways in, when they are fetched and when they are read
// back from the folder.
TEST_F(LoadFactsTest, MisshapenFactsAreNeitherStoredNorUsedFromAnOlderSetup) {
  server_.on("GET", "/cli/setup.json", testing::Reply{200, published({{"gitlab_host", "*.example"}}).dump()});
  auto fetched = load(server_.url());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().code, exit_code::kUnavailable);
  EXPECT_FALSE(env_.temp().exists("config/setup.json"));

  // An older setup kept such facts: the failed fetch does not fall back on them.
  Facts old = *decode_facts(published({{"gitlab_host", "*.example"}}).dump());
  // The stored address leads the second load back to the same server, which still serves the
  // misshapen document. Both sources are then unusable and the load has to fail.
  old.from = server_.url();
  env_.temp().write("config/setup.json", encode_facts(old));
  auto fallback = load(std::nullopt);
  ASSERT_FALSE(fallback);
  EXPECT_TRUE(fallback.error().message.starts_with("setup.json's gitlab_host")) << fallback.error().message;
  EXPECT_EQ(fallback.error().next, std::string(kSetupFromHint));
}

// Runs parsing and judging together, so each case fixes the exact message for a whole os-release
// text, and a change of wording shows up here.
TEST(OsSupport, JudgesDistributions) {
  struct Case {
    std::string release;
    OsVerdict::State state;
    std::string message;
  };
  // "Ubuntu" is lower-cased and has no PRETTY_NAME, so the message shows the id. The "\r" of a
  // Windows line end is trimmed from the version. Mint is judged by its codename: jammy is 22.04
  // and passes, focal is 20.04 and fails. Raspbian resembles Debian, but only Ubuntu's derivatives
  // are traced to a base, so it stays unknown. Keys are case-sensitive: "id" is not read, which
  // leaves the name before the colon empty.
  const std::vector<Case> cases{
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"", OsVerdict::State::kOk,
       "Ubuntu 22.04.4 LTS is supported"},
      {"ID=Ubuntu\nVERSION_ID='22.10'", OsVerdict::State::kOk, "ubuntu is supported"},
      {"ID=ubuntu\nVERSION_ID=20.04\r\nPRETTY_NAME=Ubuntu 20.04", OsVerdict::State::kFail,
       "Ubuntu 20.04 is older than the minimum tavrel setup supports for installing Netbird (Ubuntu 22.04)"},
      {"ID=debian\nVERSION_ID=11", OsVerdict::State::kFail,
       "debian is older than the minimum tavrel setup supports for installing Netbird (Debian 12)"},
      {"ID=debian\nPRETTY_NAME=Debian trixie", OsVerdict::State::kWarn,
       "Debian trixie: its Debian version cannot be read from /etc/os-release; trying anyway"},
      {"ID=fedora\nVERSION_ID=40.", OsVerdict::State::kWarn,
       "fedora: its Fedora version cannot be read from /etc/os-release; trying anyway"},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nUBUNTU_CODENAME=jammy\nPRETTY_NAME=Linux Mint 21.3",
       OsVerdict::State::kOk, "Linux Mint 21.3 (Ubuntu 22.04 base) is supported"},
      {"ID=linuxmint\nID_LIKE=ubuntu\nUBUNTU_CODENAME=focal", OsVerdict::State::kFail,
       "linuxmint (Ubuntu 20.04 base) is older than the minimum tavrel setup supports for installing Netbird (Ubuntu "
       "22.04)"},
      {"ID=raspbian\nID_LIKE=debian\nVERSION_ID=12", OsVerdict::State::kWarn,
       "raspbian: tavrel setup does not know whether the Netbird installer supports it; trying anyway"},
      {"id=ubuntu\nVERSION_ID=24.04.1", OsVerdict::State::kWarn,
       ": tavrel setup does not know whether the Netbird installer supports it; trying anyway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(judge_os_support(parse_os_release(c.release)), (OsVerdict{c.state, c.message}));
  }
  EXPECT_EQ(parse_version_id("24.04.1"), (std::pair<std::uint32_t, std::uint32_t>{24, 4}));
  // The number does not fit in 32 bits, so there is no version at all.
  EXPECT_EQ(parse_version_id("99999999999"), std::nullopt);
}

// The same outdated Ubuntu is met three times: with Netbird installed, with the check waived, and
// with neither. Only the last may stop setup.
TEST(OsSupport, StopsSetupOnlyWhenNetbirdMustBeInstalled) {
  testing::TempDir dir;
  dir.write("root/etc/os-release", "ID=ubuntu\nVERSION_ID=20.04\n");
  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  FirstWriter o, e;
  Output out(o, e, true);
  // TAVREL_OS_RELEASE is set but empty and must count as unset, so the file is found below
  // TAVREL_SYSROOT.
  const Env env = testing::EnvBuilder().set("TAVREL_SYSROOT", dir.file("root").string()).set("TAVREL_OS_RELEASE", "").build();

  SetupRun installed;
  EXPECT_TRUE(check_os_support(out, installed, env, host, true, false));
  // With Netbird installed the check returns before it reads the file, so not even an "ok" step is
  // recorded.
  EXPECT_TRUE(installed.steps.empty());

  SetupRun skipped;
  EXPECT_TRUE(check_os_support(out, skipped, env, host, false, true));
  EXPECT_EQ(skipped.steps.at(0)["key"], "os.warn");
  EXPECT_TRUE(skipped.steps.at(0)["message"].get<std::string>().ends_with("; going on (--skip-os-check)"));

  SetupRun stopped;
  auto failure = check_os_support(out, stopped, env, host, false, false);
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, exit_code::kSetupInTerminal);
  EXPECT_EQ(failure.error().data->at("commands"), json::array());
  EXPECT_EQ(failure.error().next, os_unsupported_next());
  EXPECT_NE(failure.error().next->find("/how-to/getting-started#installation"), std::string::npos);

  SetupHost windows{runner, "tavrel", true};
  // The same environment still points to a readable file. The answer is none because the host is
  // Windows.
  EXPECT_EQ(read_os_support(env, windows), std::nullopt);
}

// Git hands a value that starts with "!" to a shell, so a path with blanks or shell characters has
// to be quoted there. Double quotes do for a blank, an apostrophe or "&". A double quote or a
// dollar sign in the path calls for single quotes, inside which the shell expands nothing. Windows
// backslashes become forward slashes.
TEST(GitHelper, ValueQuotesWhatAShellWouldRead) {
  EXPECT_EQ(credential_helper_value("/home/dev/.local/bin/tavrel"), "/home/dev/.local/bin/tavrel git-credential");
  EXPECT_EQ(credential_helper_value("C:\\Program Files\\tavrel\\tavrel.exe"),
            "!\"C:/Program Files/tavrel/tavrel.exe\" git-credential");
  EXPECT_EQ(credential_helper_value("/opt/it's here/tavrel"), "!\"/opt/it's here/tavrel\" git-credential");
  EXPECT_EQ(credential_helper_value("/opt/a&b/tavrel"), "!\"/opt/a&b/tavrel\" git-credential");
  EXPECT_EQ(credential_helper_value("/opt/a\"b/tavrel"), "!'/opt/a\"b/tavrel' git-credential");
  EXPECT_EQ(credential_helper_value("/tmp/$(touch x)/it's/tavrel"), "!'/tmp/$(touch x)/it'\\''s/tavrel' git-credential");
}

// An empty helper value makes git forget the helpers listed before it. The lab's list must
// therefore begin with one, followed by the person's own helpers and then by tavrel.
TEST(GitHelper, RegistersAfterOneBlankValueKeepingOtherHelpers) {
  testing::EnvBuilder b;
  // These variables keep the real git away from the configuration of whoever runs the tests. PATH
  // is inherited so that git can be found.
  b.set("GIT_CONFIG_GLOBAL", b.temp().file("gitconfig").string()).set("GIT_CONFIG_NOSYSTEM", "1").inherit("PATH");
  b.set("HOME", b.home().string());
  const Env env = b.build();
  LocalRunner runner(env);
  SetupHost host{runner, "/opt/tavrel/bin/tavrel", false};
  FirstWriter o, e;
  Output out(o, e, true);
  Facts facts;
  facts.gitlab_host = "git.lab.example";
  const std::string key = git_helper_key(facts.gitlab_host);
  auto add = [&](const std::string& value) { runner.run_program("git", {"config", "--global", "--add", key, value}); };
  add("manager");
  // A tavrel helper from an earlier place. The expected list below no longer has it, while
  // "manager" is kept: an outdated entry of our own is replaced, a foreign one is not.
  add("/old/place/tavrel git-credential");
  EXPECT_FALSE(git_helper_configured(host, facts.gitlab_host));

  SetupRun run;
  configure_git_helper(out, run, host, facts);
  EXPECT_EQ(run.steps.back()["key"], "git_helper.done");
  EXPECT_EQ(git_config_values(host, key),
            (std::vector<std::string>{"", "manager", "/opt/tavrel/bin/tavrel git-credential"}));
  EXPECT_TRUE(git_helper_configured(host, facts.gitlab_host));
  configure_git_helper(out, run, host, facts);
  EXPECT_EQ(run.steps.back()["key"], "git_helper.skip");

  // The blank value must come first; any blank one before the helper will do.
  runner.run_program("git", {"config", "--global", "--unset-all", key});
  add("/opt/tavrel/bin/tavrel git-credential");
  add("");
  // The same two values in the wrong order: the blank one comes last and would cancel the helper
  // before it.
  EXPECT_FALSE(git_helper_configured(host, facts.gitlab_host));
  runner.run_program("git", {"config", "--global", "--unset-all", key});
  add(" ");
  add("/opt/tavrel/bin/tavrel git-credential");
  EXPECT_TRUE(git_helper_configured(host, facts.gitlab_host));

  // Facts an older setup kept unchecked never reach git's configuration as a pattern.
  facts.gitlab_host = "*.example";
  configure_git_helper(out, run, host, facts);
  EXPECT_EQ(run.steps.back()["key"], "git_helper.fail");
  EXPECT_TRUE(git_config_values(host, git_helper_key("*.example")).empty());
}


// The helper list written against real git in a temporary HOME: neither a run stopped half way
// nor several writers at once may lose the person's own entries.
class GitHelperWriteTest : public ::testing::Test {
 protected:
  // The temporary bin folder comes first on PATH. A script named git placed there stands in for
  // the real one, and removing it brings the real one back.
  GitHelperWriteTest() {
    b_.set("GIT_CONFIG_GLOBAL", b_.temp().file("gitconfig").string()).set("GIT_CONFIG_NOSYSTEM", "1");
    b_.set("HOME", b_.home().string()).set("PATH", b_.temp().file("bin").string() + ":/usr/bin:/bin");
    b_.temp().mkdir("bin");
    facts_.gitlab_host = "git.lab.example";
  }
  void person_has(const std::string& text) { b_.temp().write("gitconfig", text); }
  // git on PATH counts the values added (in bin/git.adds) and fails from the second on.
  void git_refuses_adds_from_the_second(int status) {
    // The count is kept in a file because each git call is a new process. The first --add and
    // everything that is not an --add go on to /usr/bin/git; from the second --add on, the script
    // ends with the given status.
    b_.temp().write("bin/git",
                    "#!/bin/sh\ncase \" $* \" in *\" --add \"*)\n"
                    "  n=$(cat \"$0.adds\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$0.adds\"\n"
                    "  [ $n -ge 2 ] && exit " + std::to_string(status) + " ;;\nesac\nexec /usr/bin/git \"$@\"\n",
                    0755);
  }
  std::vector<std::string> values() {
    const Env env = b_.build();
    LocalRunner runner(env);
    SetupHost host{runner, kSelf, false};
    return git_config_values(host, git_helper_key(facts_.gitlab_host));
  }
  // Runs the step with an environment, runner and output of its own and returns the key of the
  // step it recorded. Threads that call it at once therefore share only the fixture's members and
  // the files on disk.
  std::string configure() {
    const Env env = b_.build();
    LocalRunner runner(env);
    SetupHost host{runner, kSelf, false};
    FirstWriter o, e;
    Output out(o, e, true);
    SetupRun run;
    configure_git_helper(out, run, host, facts_);
    return run.steps.back()["key"];
  }
  static constexpr const char* kSelf = "/opt/tavrel/bin/tavrel";
  // The user name stands in the same section as the helper, so a writer that replaced the whole
  // section instead of the helper values would be noticed.
  static constexpr const char* kPerson = "[credential \"https://git.lab.example\"]\n\thelper = manager\n\tusername = ada\n";
  testing::EnvBuilder b_;
  Facts facts_;
};

// The first value is accepted and the second refused, so the new list is half written when the
// step gives up. The person's file must still be the same, byte for byte, and a later run must be
// able to finish the work.
TEST_F(GitHelperWriteTest, ARunStoppedHalfWayLeavesThePersonsFileAsItWas) {
  person_has(kPerson);
  // git stops at the second value written, as a crash or a full disk would stop it.
  git_refuses_adds_from_the_second(1);
  EXPECT_EQ(configure(), "git_helper.fail");
  EXPECT_EQ(b_.temp().read("gitconfig"), kPerson);
  EXPECT_FALSE(b_.temp().exists("gitconfig.lock"));

  std::filesystem::remove(b_.temp().file("bin/git"));
  EXPECT_EQ(configure(), "git_helper.done");
  EXPECT_EQ(values(), (std::vector<std::string>{"", "manager", std::string(kSelf) + " git-credential"}));
  EXPECT_NE(b_.temp().read("gitconfig").find("username = ada"), std::string::npos);
}

// A setup killed with SIGKILL while git edits the new list (no handler runs) leaves no
// "<file>.lock" behind: git refuses every later change of the person's configuration while one is
// there, and the next setup took it for another writer at work.
TEST_F(GitHelperWriteTest, ARunKilledWhileTheListIsEditedLeavesGitNoLock) {
  person_has(kPerson);
  // On the first --add the script kills its parent, the process that is configuring the helper.
  // The sleep keeps the script from going on to the real git afterwards.
  b_.temp().write("bin/git",
                  "#!/bin/sh\ncase \" $* \" in *\" --add \"*) kill -9 $PPID; sleep 5 ;; esac\n"
                  "exec /usr/bin/git \"$@\"\n",
                  0755);
  // The step runs in a forked child, because SIGKILL cannot be caught and would otherwise end the
  // test program itself.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)configure();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure the child really died from the signal. Had it ended normally, the checks below
  // would pass without showing anything about a killed run.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  std::filesystem::remove(b_.temp().file("bin/git"));
  EXPECT_EQ(b_.temp().read("gitconfig"), kPerson);
  EXPECT_FALSE(b_.temp().exists("gitconfig.lock"));

  EXPECT_EQ(configure(), "git_helper.done");
  EXPECT_EQ(values(), (std::vector<std::string>{"", "manager", std::string(kSelf) + " git-credential"}));
  EXPECT_NE(b_.temp().read("gitconfig").find("username = ada"), std::string::npos);
}

// A blank value left alone under the lab's key would be worse than no change: git would drop the
// person's general "store" helper for this host and have nothing in its place.
TEST_F(GitHelperWriteTest, ASecondValueRefusedLeavesNoBlankHelper) {
  // The person's own helper applies to every host; the lab's key has no values yet.
  const std::string general = "[credential]\n\thelper = store\n";
  person_has(general);
  // git refuses the second value, as it does while another writer holds its lock.
  git_refuses_adds_from_the_second(255);
  EXPECT_EQ(configure(), "git_helper.fail");
  EXPECT_EQ(values(), std::vector<std::string>{});
  // The count of two shows that the second value was really tried. The empty list is thus what
  // remains after a refusal, not a sign that nothing was ever written.
  EXPECT_EQ(b_.temp().read("bin/git.adds"), "2\n");

  std::filesystem::remove(b_.temp().file("bin/git"));
  EXPECT_EQ(configure(), "git_helper.done");
  EXPECT_EQ(values(), (std::vector<std::string>{"", std::string(kSelf) + " git-credential"}));
}

TEST_F(GitHelperWriteTest, WritersAtOnceNeverDropThePersonsHelper) {
  // How the writers overlap differs from run to run, so several rounds give a clash more chances
  // to show. Each round starts again from the person's file.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    person_has(kPerson);
    // The vector has its full size before any thread starts. Each thread writes to its own element
    // through a reference, which growing the vector would invalidate.
    std::vector<std::string> keys(4);
    std::vector<std::thread> writers;
    for (auto& key : keys) writers.emplace_back([&key, this] { key = configure(); });
    for (auto& writer : writers) writer.join();
    // Each writer either did the work, found it done or failed without touching the file.
    for (const auto& key : keys) EXPECT_TRUE(key == "git_helper.done" || key == "git_helper.skip" || key == "git_helper.fail") << key;
    EXPECT_NE(std::find(keys.begin(), keys.end(), "git_helper.done"), keys.end());
    // However many writers got through, the helper is listed once and "manager" is still there.
    EXPECT_EQ(values(), (std::vector<std::string>{"", "manager", std::string(kSelf) + " git-credential"}));
    EXPECT_FALSE(b_.temp().exists("gitconfig.lock"));
  }
}

// Drives sign_in_netbird with a scripted netbird program, a fixed time and a browser that never
// opens, so each test decides what Netbird reports and what it prints.
class SignInTest : public ::testing::Test {
 protected:
  static constexpr const char* kUrl = "https://nb.lab.example";
  static std::string status(std::string_view daemon, bool connected) {
    return json{{"daemonStatus", daemon}, {"management", {{"connected", connected}, {"url", kUrl}}}}.dump();
  }
  SignInTest() {
    runner_.add_program("netbird", "/usr/bin/netbird");
    env_.set("TAVREL_NOW_UNIX", "1700000000");
  }
  // The Output is a member, replaced at each call, so it outlives the call. The browser callback
  // returns false, and the sign-in has to report the page as not opened.
  NetbirdSignInOutcome sign_in(SignInOptions options, bool json = true) {
    json_out_ = std::make_unique<Output>(out_, err_, json);
    const Env env = env_.build();
    NetbirdSignInHost ctx{*json_out_, host_, env, dir_.path(), clock_, [](std::string_view) { return false; }};
    return sign_in_netbird(ctx, kUrl, options);
  }
  // Lists only the sign-in commands, which are started as streaming programs. Status queries and
  // "down" are left out.
  std::vector<std::vector<std::string>> spawns() const {
    std::vector<std::vector<std::string>> args;
    for (const auto& call : runner_.calls())
      if (call.op == "spawn_streaming") args.push_back(call.args);
    return args;
  }
  testing::TempDir dir_;
  testing::EnvBuilder env_;
  FakeRunner runner_;
  SetupHost host_{runner_, "tavrel", false};
  testing::FakeClock clock_;
  FirstWriter out_, err_;
  std::unique_ptr<Output> json_out_;
};

// Default options do not allow a sign-in under --json. The person gets the command to run, and
// neither a program nor any output is started on their behalf.
TEST_F(SignInTest, HandsTheCommandBackUnderJsonAndDoesNothingWithoutNeed) {
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("NeedsLogin", false)));
  auto outcome = sign_in({});
  auto* failed = std::get_if<nsi::Failed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "your Tavrel VPN needs a login: run the command and sign in on the page it opens");
  EXPECT_EQ(failed->commands, std::vector<std::string>{"netbird up --management-url https://nb.lab.example"});
  EXPECT_EQ(failed->code, 12);
  EXPECT_TRUE(spawns().empty());
  EXPECT_TRUE(out_.text.empty());

  FakeRunner missing;
  SetupHost no_netbird{missing, "tavrel", false};
  const Env env;
  Output out(out_, err_, true);
  NetbirdSignInHost ctx{out, no_netbird, env, std::nullopt, clock_, {}};
  // This runner knows no netbird program. Without Netbird there is nothing to sign in to, which is
  // not a failure.
  EXPECT_TRUE(std::holds_alternative<nsi::NotNeeded>(sign_in_netbird(ctx, kUrl, {})));
}

// Netbird first reports a failed login and later a connection. The failed state has to be cleared
// with "down" before "up" starts the new sign-in.
TEST_F(SignInTest, ResetsAFailedLoginAnnouncesThePageAndRecordsTheSignIn) {
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("LoginFailed", false)), 1);
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("Connected", true)));
  runner_.on("netbird", {"down"}, FakeAnswer::ok());
  runner_.on_any("netbird", FakeAnswer::ok("Please open https://id.lab.example/device?user_code=ABCD to log in"));
  auto outcome = sign_in({.json_may_sign_in = true, .connect_when_down = true});
  auto* done = std::get_if<nsi::Done>(&outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message, "Netbird needed a login; signed in");
  EXPECT_EQ(spawns(), (std::vector<std::vector<std::string>>{{"up", "--management-url", kUrl, "--no-browser"}}));
  auto lines = json_lines(out_.text);
  // One line each for the reset, the start of the sign-in and the page to open, in that order, so
  // a program reading the output learns the address while the sign-in is still waiting.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["key"], "netbird.reset");
  EXPECT_EQ(lines[1]["key"], "netbird.signing_in");
  EXPECT_EQ(lines[2]["data"]["url"], "https://id.lab.example/device?user_code=ABCD");
  EXPECT_EQ(lines[2]["data"]["opened"], false);
  // The recorded time is the one set in TAVREL_NOW_UNIX, not the computer's clock.
  EXPECT_EQ(json::parse(dir_.read("netbird-login.json")), (json{{"logged_at_unix", 1'700'000'000}}));
}

// Older clients reject an option they do not know, and name one at a time. The first try has
// --extend and --no-browser, the second drops --extend, and the third drops --no-browser too,
// which makes three starts.
TEST_F(SignInTest, RetriesOlderClientsWithoutTheirUnknownOptions) {
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("Connected", true)), 1);
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("Connected", true)), 2);
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("Connected", true)));
  runner_.on("netbird", {"login", "--management-url", kUrl, "--extend", "--no-browser"},
             FakeAnswer::exit(1, "", "Error: unknown flag: --extend"));
  runner_.on("netbird", {"login", "--management-url", kUrl, "--no-browser"},
             FakeAnswer::exit(1, "", "Error: unknown flag: --no-browser"));
  runner_.on("netbird", {"login", "--management-url", kUrl}, FakeAnswer::ok("open https://id.lab.example/x"));
  auto outcome = sign_in({.extend = true, .json_may_sign_in = true}, false);
  auto* done = std::get_if<nsi::Done>(&outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->message, "your Tavrel VPN login was renewed before it expired");
  EXPECT_EQ(spawns().size(), 3u);
  EXPECT_EQ(std::count(err_.text.begin(), err_.text.end(), '\n') >= 3, true);
  // Without --no-browser Netbird opens the page itself, so the text must say so instead of asking
  // the person to open it.
  EXPECT_NE(err_.text.find("Netbird opened the sign-in page in your browser: "), std::string::npos);
}

// With a wait of 0 seconds and a status that stays at NeedsLogin, the sign-in runs out of time at
// once. This ends with code 10, unlike the 12 of a command handed back unrun.
TEST_F(SignInTest, BoundedWaitEndsWithWhatNetbirdSaidMasked) {
  env_.set("TAVREL_LOGIN_WAIT_SECS", "0");
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("NeedsLogin", false)));
  runner_.on("netbird", {"status", "-d"}, FakeAnswer::ok("Daemon status: NeedsLogin"));
  runner_.on_any("netbird", FakeAnswer::ok("waiting token=s3cr3t for http://x/cb?code=1"));
  auto outcome = sign_in({.json_may_sign_in = true});
  auto* failed = std::get_if<nsi::Failed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 10);
  // What Netbird said is quoted to explain the failure, but the token's value is replaced and the
  // address loses its query, where the code was.
  EXPECT_EQ(failed->message,
            "your Tavrel VPN needs a login and the sign-in did not finish (Netbird said: waiting token=… for "
            "http://x/cb): run the command and sign in on the page it opens");
}

// Signing in again cannot help while the profile has no owner, so the commands handed over are
// those that claim it, not the usual "up".
TEST_F(SignInTest, AskForTheProfileClaimWhenNetbirdHasNoOwner) {
  runner_.on("netbird", {"status", "--json"}, FakeAnswer::ok(status("NeedsLogin", false)));
  runner_.on_any("netbird", FakeAnswer::exit(1, "", "profile has no owner on record"));
  auto outcome = sign_in({.json_may_sign_in = true});
  auto* failed = std::get_if<nsi::Failed>(&outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 12);
  EXPECT_EQ(failed->commands, profile_claim_commands(false));
}

TEST(SignInText, MasksLogWordsAndFindsTheNewestCause) {
  struct Case {
    std::string word;
    std::string masked;
  };
  // An address loses its query and fragment. A value is hidden when its key sounds secret, in
  // upper or lower case, so "color" stays readable. A bare run of 24 letters is hidden as a
  // possible token, while 23 are kept; the word of 29 letters ending in a colon is kept as well.
  const std::vector<Case> cases{
      {"https://id.example/a?code=1#f", "https://id.example/a"},
      {"Client_Secret=abc", "Client_Secret=…"},
      {"color=blue", "color=blue"},
      {std::string(24, 'a'), "…"},
      {std::string(23, 'a'), std::string(23, 'a')},
      {std::string(29, 'a') + ":", std::string(29, 'a') + ":"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_log_word(c.word), c.masked) << c.word;

  FakeRunner runner;
  SetupHost host{runner, "tavrel", false};
  // The status query cannot even start, so the cause has to come from Netbird's log file.
  runner.on("netbird", {"status", "-d"}, FakeAnswer::not_started());
  // The first log line has the word "attempt" and speaks of access but has nothing to do with a
  // login. The cause must be taken from the second.
  runner.add_file("/var/log/netbird/client.log",
                  "bind: an attempt was made to access a socket\nERRO login is already in progress state=xyz\n");
  auto cause = find_login_cause(host, "https://nb");
  ASSERT_TRUE(cause);
  EXPECT_EQ(format_login_cause(*cause),
            "another Netbird sign-in (the Netbird app?) replaced this one (Netbird's log: ERRO login is already in "
            "progress state=…): quit the Netbird app (its tray icon, Exit) and run tavrel setup again");
  // Blanks, tabs and line breaks shrink to single spaces, and output made only of them counts as
  // none. Text beyond 400 characters is cut there and marked with an ellipsis, so 401 characters
  // lose the last one.
  EXPECT_EQ(summarize_program_output(" a \n\tb "), "a b");
  EXPECT_EQ(summarize_program_output(" \n"), std::nullopt);
  EXPECT_EQ(summarize_program_output(std::string(401, 'x')), std::string(400, 'x') + "…");
}

}  // namespace
}  // namespace tavrel
