// The PC's checks before an open and the small operations on its files: the account forms, the
// OpenSSH version that allows expiring keys, the session paths and the keys file.

#include "cli/src/support/support_local.hpp"

#include <gtest/gtest.h>

#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;

TEST(SupportLocal, ReadsTheOpenSshVersion) {
  struct Case {
    std::string text;
    bool accepts;
  };
  const Case cases[] = {
      {"OpenSSH_9.5p1, OpenSSL 3.0", true},  {"OpenSSH_8.9p1 Ubuntu", true},
      {"OpenSSH_8.7", true},                 {"OpenSSH_8.10p1", true},
      {"OpenSSH_8.6p1", false},              {"OpenSSH_7.4p1", false},
      {"OpenSSH_for_Windows_9.5p1", true},   {"OpenSSH_for_Windows_8.1p1", false},
      {"OpenSSH_9", false},                  {"OpenSSH_9.", false},
      {"OpenSSH_x.9", false},                {"ssh: command not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ssh_version_accepts_expiry(c.text), c.accepts);
  }
}

TEST(SupportLocal, PreparesTheAccountOfEachSystem) {
  struct Case {
    std::string name;
    bool windows;
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<FakeAnswer> whoami_user;
    std::string os_user;
    std::string account;
  };
  const Case cases[] = {
      {"LOGNAME when USER is empty", false, {{"USER", ""}, {"LOGNAME", "bob"}}, std::nullopt, "bob", "bob"},
      {"the SID from whoami", true, {{"USERNAME", "ana"}, {"USERDOMAIN", "LAB"}},
       FakeAnswer::ok("\"lab\\ana\",\"S-1-5-21-1-2-3-1001\"\r\n"), "ana", "*S-1-5-21-1-2-3-1001"},
      {"the domain without a SID", true, {{"USERNAME", "ana"}, {"USERDOMAIN", "LAB"}}, FakeAnswer::exit(1), "ana",
       "LAB\\ana"},
      {"a workgroup falls back to the computer", true,
       {{"USERNAME", "ana"}, {"USERDOMAIN", "WORKGROUP"}, {"COMPUTERNAME", "PC7"}},
       FakeAnswer::ok("\"pc7\\ana\",\"not-a-sid\"\n"), "ana", "PC7\\ana"},
      {"the bare user", true, {{"USERNAME", "ana"}}, FakeAnswer::not_started(), "ana", "ana"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    testing::FakeRunner runner;
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(R"({"netbirdIp":"10.229.0.5/16"})"));
    runner.on("systemctl", {"cat", "sshd.service"}, FakeAnswer::exit(1));
    runner.on("systemctl", {"cat", "ssh.service"}, FakeAnswer::ok());
    if (c.whoami_user) runner.on("whoami", {"/user", "/fo", "csv", "/nh"}, *c.whoami_user);
    runner.on("whoami", {"/groups", "/fo", "csv", "/nh"}, FakeAnswer::ok("\"BUILTIN\\Administrators\",\"S-1-5-32-544\""));
    auto facts = prepare_support_open(env.build(), env.config_dir(), runner, c.windows, 100);
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    EXPECT_EQ(facts->os_user, c.os_user);
    EXPECT_EQ(facts->account, c.account);
    EXPECT_EQ(facts->admin, c.windows);
    EXPECT_EQ(facts->ssh_unit, c.windows ? std::nullopt : std::optional<std::string>("ssh"));
    EXPECT_EQ(facts->keys_file, env.home() / ".ssh" / "authorized_keys");
  }
}

TEST(SupportLocal, RefusesAnOpenThatCannotWork) {
  // A keys file that is a link would be replaced by a plain copy, and the closing script leaves
  // a linked file's lines in place: the open is refused instead.
  testing::TempDir linked("support-linked");
  linked.mkdir("home/.ssh");
  linked.write("elsewhere", "own key\n");
  std::filesystem::create_symlink(linked.file("elsewhere"), linked.file("home/.ssh/authorized_keys"));
  const std::string linked_keys = linked.file("home/.ssh/authorized_keys").string();
  struct Case {
    std::string name;
    bool vpn;
    bool ssh_server;
    std::string home;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"VPN down", false, true, "", 10, "the Tavrel VPN is not connected: the administrators reach this PC through it"},
      {"no SSH server", true, false, "", 12,
       "this PC has no SSH server: tavrel does not install one by itself; install openssh-server, then ask for help "
       "again"},
      {"a home the closing script cannot carry", true, true, "/home/x\nTAVREL_SUPPORT_CLOSE\nid", 2, ""},
      {"a keys file that is a link", true, true, linked.file("home").string(), 1,
       linked_keys + " is a link: the administrators' keys go only into a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder env({{"USER", "alice"}});
    if (!c.home.empty()) env.set("HOME", c.home);
    testing::FakeRunner runner;
    runner.add_program("netbird", "/usr/bin/netbird");
    runner.on("netbird", {"status", "--json"}, FakeAnswer::ok(c.vpn ? R"({"netbirdIp":"10.229.0.5/16"})" : "{}"));
    runner.on("systemctl", {"cat", "sshd.service"}, c.ssh_server ? FakeAnswer::ok() : FakeAnswer::exit(1));
    runner.on("systemctl", {"cat", "ssh.service"}, FakeAnswer::exit(1));
    auto facts = prepare_support_open(env.build(), env.config_dir(), runner, false, 100);
    ASSERT_FALSE(facts.has_value());
    EXPECT_EQ(facts.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(facts.error().message, c.message);
    }
  }
}

TEST(SupportLocal, NamesWhyAnAdministratorStepFailed) {
  using Kind = AdminStepOutcome::Kind;
  struct Case {
    AdminStepOutcome outcome;
    std::string open;
    std::string close;
  };
  const Case cases[] = {
      {{Kind::kNotDone, ""},
       "the administrator approval was refused or did not work: nothing was left open and the session was withdrawn",
       "the administrator approval was refused"},
      {{Kind::kDeclined, ""}, "Windows declined the approval: nothing was changed and the session was withdrawn",
       "the administrator approval was refused"},
      {{Kind::kCouldNotStart, ""},
       "the session could not be opened: the administrator PowerShell could not be started; nobody can connect and "
       "the session was withdrawn",
       "the SSH server could not be closed: the administrator PowerShell could not be started"},
      {{Kind::kFailedWithoutReason, ""},
       "the session could not be opened: the administrator PowerShell failed without saying why; nobody can connect "
       "and the session was withdrawn",
       "the SSH server could not be closed: the administrator PowerShell failed without saying why"},
      {{Kind::kFailedWithReason, "Port 22 is in use by wslhost (PID 4) instead of Windows sshd."},
       "the session could not be opened: Port 22 is in use by wslhost (PID 4) instead of Windows sshd.; nobody can "
       "connect and the session was withdrawn",
       "the SSH server could not be closed: Port 22 is in use by wslhost (PID 4) instead of Windows sshd."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    EXPECT_EQ(open_failure_text(c.outcome), c.open);
    EXPECT_EQ(close_failure_text(c.outcome), c.close);
  }
}

TEST(SupportLocal, PathsTimesAndTheKeysFile) {
  EXPECT_EQ(support_session_path(std::string(64, 'a')).value(), "/api/support/sessions/" + std::string(64, 'a'));
  for (const std::string& bad : {std::string(65, 'a'), std::string("a.b"), std::string("a/b"), std::string()}) {
    SCOPED_TRACE(bad);
    const auto path = support_events_path(bad);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().code, 2);
    EXPECT_TRUE(path.error().message.ends_with("\": not a support session id"));
  }
  EXPECT_EQ(support_until_text(0), "00:00 UTC");

  testing::TempDir dir;
  const auto plain = dir.write("plain", "a\nb\n");
  EXPECT_FALSE(remove_support_keys(plain));
  EXPECT_FALSE(remove_support_keys(dir.file("missing")));
  const auto mixed = dir.write("mixed", "a\nk tavrel-support:s1:eve\nk tavrel-support:s0:bob\nb");
  EXPECT_TRUE(remove_support_keys(mixed));
  EXPECT_EQ(dir.read("mixed"), "a\nb\n");
}

// A support.json that is not exactly one record counts as no open session.
TEST(SupportLocal, ReadsTheSessionRecordStrictly) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool read;
  };
  const std::string rest = R"("opened_at":1,"expires_at":null,"os_user":"alice","user_keys":"")";
  const Case cases[] = {
      {"a whole record", R"({"id":"s1",)" + rest + "}", true},
      {"without posted or expires_at", R"({"id":"s1","opened_at":1,"os_user":"alice","user_keys":""})", true},
      {"an id given twice", R"({"id":"s1","id":"s2",)" + rest + "}", false},
      {"without user_keys", R"({"id":"s1","opened_at":1,"os_user":"alice"})", false},
      {"not JSON", "{", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.text) dir.write("support.json", *c.text);
    EXPECT_EQ(read_support_record(dir.path()).has_value(), c.read);
  }
}

}  // namespace
}  // namespace tavrel
