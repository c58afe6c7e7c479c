// The Linux opening and closing scripts run for real with `sh` as root, inside a mount namespace
// with tmpfs over /var/lib and /etc/systemd/system, and recording stand-ins for the programs that
// would reach the real firewall and units. Never the machine's own. The person is a second uid
// that owns the keys' folder; what the person does during a run is done by a stand-in at a fixed
// step, and two runs are ordered with named pipes as gates.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/support/support_access.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kRecord = "printf '%s\\n' \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n";
// Tells the pipe named by SIGNAL, once per test, that the run it was given to got this far.
constexpr std::string_view kSignal =
    "if [ -n \"${SIGNAL:-}\" ] && [ ! -e \"$WORK/signalled\" ]; then : > \"$WORK/signalled\"; echo x > \"$SIGNAL\"; fi\n";
constexpr unsigned kPerson = 4242;

SupportAccessPlan plan_for(std::vector<std::string> addresses, std::optional<std::uint64_t> seconds_left,
                           const std::string& keys_file) {
  SupportAccessPlan plan;
  plan.id = "s-1";
  plan.os_user = "alice";
  plan.account = "alice";
  plan.keys_file = keys_file;
  plan.interface = "wt0";
  plan.admin_addresses = std::move(addresses);
  plan.opened_at = 1700000000;
  if (seconds_left) {
    plan.expires_at = 1700000000 + static_cast<std::int64_t>(*seconds_left);
    plan.seconds_left = seconds_left;
  }
  return plan;
}

class SupportScriptsInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the support scripts run as root here, as in CI";
    const testing::ProgramDriver unshare(testing::require_program("unshare"));
    const auto probe = unshare.run({"-m", "true"}, Env());
    if (probe.exit_code != 0) GTEST_SKIP() << "mount namespaces are refused here: " << probe.err;
    testing::require_program("setpriv");
    work_.mkdir("stubs");
    work_.write("stubs/systemctl", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                       "if [ \"$1\" = start ]; then " + std::string(kSignal) + "fi\n" +
                                       "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi\n",
                0755);
    // A run told to hold stops at its first nft call until the test lets it go on.
    work_.write("stubs/nft", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                 "if [ -e \"$WORK/hold-nft\" ]; then rm \"$WORK/hold-nft\"; echo held > \"$WORK/held\"; "
                                 "read go < \"$WORK/go\"; fi\n"
                                 "if [ \"$1\" = -f ]; then cat >> \"$NFT_TEXT\"; fi\n",
                0755);
    work_.write("stubs/flock",
                std::string("#!/bin/sh\n") + std::string(kSignal) + "exec " + shell_quote(testing::require_program("flock").string()) +
                    " \"$@\"\n",
                0755);
    work_.write("stubs/firewall-cmd", std::string("#!/bin/sh\n") + std::string(kRecord) + "exit 252\n", 0755);
    work_.write("stubs/journalctl",
                std::string("#!/bin/sh\n") + std::string(kRecord) +
                    "echo '1700000100 pc sshd[7]: Accepted publickey for alice from 10.229.0.7 port 5 ssh2: ED25519'\n",
                0755);
    for (const char* name : {"systemd-run", "pkill"})
      work_.write(std::string("stubs/") + name, std::string("#!/bin/sh\n") + std::string(kRecord), 0755);
    work_.mkdir("home/.ssh");
    work_.write("home/.ssh/authorized_keys", "own key\nfrom=\"x\" ssh-ed25519 A tavrel-support:s-1:eve\nother\n", 0640);
    work_.write("elsewhere", "kept tavrel-support:s-1:eve\n");
    std::filesystem::create_symlink(work_.file("elsewhere"), work_.file("home/.ssh/linked_keys"));
    for (const char* name : {"home", "home/.ssh", "home/.ssh/authorized_keys"}) give_to_person(name);
  }

  void give_to_person(const std::string& name) {
    ASSERT_EQ(::lchown(work_.file(name).c_str(), kPerson, kPerson), 0) << name;
  }

  // Runs the steps inside one namespace, each a shell line, with the stand-ins first on PATH.
  testing::ProgramResult run_steps(const std::string& steps) {
    const std::string body = "set -e\nmount -t tmpfs none /var/lib\nmkdir -p /var/lib/tavrel/support\n"
                             "mount -t tmpfs none /etc/systemd/system\n" +
                             steps;
    const Env env(Env::Vars{{"PATH", work_.file("stubs").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                            {"STUB_LOG", work_.file("calls.log").string()},
                            {"NFT_TEXT", work_.file("nft.txt").string()},
                            {"WORK", work_.path().string()}},
                  work_.path().string());
    const testing::ProgramDriver unshare(testing::require_program("unshare"));
    return unshare.run({"-m", testing::require_program("dash").string(), "-c", body}, env);
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(work_.exists("calls.log") ? work_.read("calls.log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(work_.file("calls.log"));
    return lines;
  }

  std::string keys() const { return work_.file("home/.ssh/authorized_keys").string(); }

  testing::TempDir work_ = testing::TempDir::open_to_others("support-ns");
};

TEST_F(SupportScriptsInNamespace, OpenReopenAndCloseTwice) {
  work_.write("open1.sh", *linux_support_script(plan_for({"10.229.0.7", "10.229.1.0/24"}, 3600, keys()), "sshd"));
  work_.write("open2.sh", *linux_support_script(plan_for({"10.229.0.9"}, 90, keys()), "sshd"));
  const auto result = run_steps(
      "sh \"$WORK/open1.sh\" > \"$WORK/open1.out\"\n"
      "cp /var/lib/tavrel/support/state \"$WORK/state1\"\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh \"$WORK/open2.sh\"\n"
      "cp /var/lib/tavrel/support/state \"$WORK/state2\"\n"
      "(. /var/lib/tavrel/support/state; echo \"$ips\" > \"$WORK/ips2\")\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh /var/lib/tavrel/support/close.sh > \"$WORK/close1.out\"\n"
      "ls -A /var/lib/tavrel/support > \"$WORK/after-close1\"\n"
      "cp /var/lib/tavrel/support/audit-s-1.log \"$WORK/audit\"\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh /var/lib/tavrel/support/close.sh > \"$WORK/close2.out\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;

  EXPECT_EQ(work_.read("state1"),
            "id=s-1\nunit=sshd\nwas_active=inactive\nopened_at=1700000000\nperson=\"alice\"\n"
            "ips=\"10.229.0.7 10.229.1.0/24\"\nips=\"10.229.0.7 10.229.1.0/24\"\n");
  EXPECT_EQ(work_.read("ips2"), "10.229.0.9\n");
  EXPECT_TRUE(work_.read("state2").starts_with(work_.read("state1")));
  EXPECT_EQ(work_.read("nft.txt"),
            "table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n"
            "  iifname \"wt0\" ip saddr { 10.229.0.7, 10.229.1.0/24 } tcp dport 22 accept\n  tcp dport 22 drop\n }\n}\n"
            "table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n"
            "  iifname \"wt0\" ip saddr { 10.229.0.9 } tcp dport 22 accept\n  tcp dport 22 drop\n }\n}\n");
  const std::vector<std::string> open_calls = {
      "systemctl is-active sshd.service",
      "systemctl start sshd.service",
      "nft delete table inet tavrel_support",
      "nft -f -",
      "firewall-cmd --state",
      "systemctl stop tavrel-support-close.timer tavrel-support-close.service",
      "systemctl reset-failed tavrel-support-close.service tavrel-support-close.timer",
      "systemctl disable tavrel-support-open.service",
      "systemctl daemon-reload",
      "systemd-run --unit=tavrel-support-close --on-active=3600 --timer-property=AccuracySec=5s /bin/sh "
      "/var/lib/tavrel/support/close.sh",
      "---",
      "systemctl start sshd.service",
      "nft delete table inet tavrel_support",
      "nft -f -",
      "firewall-cmd --state",
      "systemctl stop tavrel-support-close.timer tavrel-support-close.service",
      "systemctl reset-failed tavrel-support-close.service tavrel-support-close.timer",
      "systemctl disable tavrel-support-open.service",
      "systemctl daemon-reload",
      "systemd-run --unit=tavrel-support-close --on-active=90 --timer-property=AccuracySec=5s /bin/sh "
      "/var/lib/tavrel/support/close.sh",
      "---",
      "nft delete table inet tavrel_support",
      "journalctl -u sshd.service --since @1700000000 -o short-unix --no-pager",
      "systemctl stop sshd.service",
      "pkill -x sshd-session",
      "pkill -f ^sshd: ",
      "systemctl stop tavrel-support-close.timer",
      "systemctl disable tavrel-support-open.service",
      "systemctl daemon-reload",
      "---",
      "nft delete table inet tavrel_support",
      "systemctl stop tavrel-support-close.timer",
      "systemctl disable tavrel-support-open.service",
      "systemctl daemon-reload",
  };
  EXPECT_EQ(calls(), open_calls);
  EXPECT_EQ(work_.read("after-close1"), "audit-s-1.log\nclose.sh\nlock\n");
  EXPECT_NE(work_.read("audit").find("Accepted publickey for alice"), std::string::npos);
  EXPECT_EQ(work_.read("home/.ssh/authorized_keys"), "own key\nother\n");
  EXPECT_EQ(work_.mode("home/.ssh/authorized_keys"), 0640u);
  struct stat info {};
  ASSERT_EQ(::stat(keys().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kPerson);
  EXPECT_EQ(work_.read("close1.out"), "");
  EXPECT_EQ(work_.read("close2.out"), "");
}

TEST_F(SupportScriptsInNamespace, UnlimitedSessionKeepsABootServiceUntilClosed) {
  work_.write("open.sh", *linux_support_script(plan_for({"10.229.0.7"}, std::nullopt, keys()), "ssh"));
  const auto result = run_steps(
      "sh \"$WORK/open.sh\"\n"
      "cp /etc/systemd/system/tavrel-support-open.service \"$WORK/unit\"\n"
      "[ -x /var/lib/tavrel/support/reapply.sh ]\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh /var/lib/tavrel/support/reapply.sh\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh /var/lib/tavrel/support/close.sh\n"
      "[ ! -e /etc/systemd/system/tavrel-support-open.service ] && [ ! -e /var/lib/tavrel/support/reapply.sh ]\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("unit"),
            "[Unit]\nDescription=Tavrel remote support (unlimited session)\nAfter=network-online.target "
            "firewalld.service\n[Service]\nType=oneshot\nExecStart=/bin/sh /var/lib/tavrel/support/reapply.sh\n"
            "[Install]\nWantedBy=multi-user.target\n");
  const auto recorded = calls();
  const auto first_split = std::find(recorded.begin(), recorded.end(), "---");
  ASSERT_NE(first_split, recorded.end());
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), first_split).back(),
            "systemctl enable tavrel-support-open.service");
  EXPECT_EQ(std::vector<std::string>(first_split + 1, std::find(first_split + 1, recorded.end(), "---")),
            (std::vector<std::string>{"systemctl start ssh.service", "nft delete table inet tavrel_support", "nft -f -",
                                      "firewall-cmd --state"}));
}

TEST_F(SupportScriptsInNamespace, AKeysFileThatIsALinkIsLeftAsItIs) {
  const std::string linked = work_.file("home/.ssh/linked_keys").string();
  work_.write("close.sh", *linux_support_close_script(linked));
  const auto result = run_steps("sh \"$WORK/close.sh\" > \"$WORK/close.out\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("close.out"), linked + " is a link: its support key lines are left as they are\n");
  EXPECT_EQ(work_.read("elsewhere"), "kept tavrel-support:s-1:eve\n");
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

TEST_F(SupportScriptsInNamespace, ALinkedSshFolderIsNeverWrittenThrough) {
  // The person points ~/.ssh at a folder of root's: root must not strip lines there.
  work_.mkdir("victim");
  work_.write("victim/authorized_keys", "root's key\nssh-ed25519 A tavrel-support:s-1:eve\n", 0600);
  work_.mkdir("home2");
  give_to_person("home2");
  std::filesystem::create_symlink(work_.file("victim"), work_.file("home2/.ssh"));
  const std::string keys2 = work_.file("home2/.ssh/authorized_keys").string();
  work_.write("close.sh", *linux_support_close_script(keys2));
  const auto result = run_steps("sh \"$WORK/close.sh\" > \"$WORK/close.out\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("victim/authorized_keys"), "root's key\nssh-ed25519 A tavrel-support:s-1:eve\n");
  EXPECT_EQ(work_.read("close.out"), work_.file("home2/.ssh").string() + " is a link: the support key lines of " + keys2 +
                                         " are left as they are\n");
}

TEST_F(SupportScriptsInNamespace, AKeysFileSwappedDuringTheRewriteReachesNothingOfRoots) {
  // The person swaps the keys file for a link to a root-only file just before the lines are read.
  work_.write("secret", "root only\n", 0600);
  work_.write("stubs/grep",
              "#!/bin/sh\nln -s \"$WORK/secret\" \"$WORK/home/.ssh/swap\" && mv -f \"$WORK/home/.ssh/swap\" \"$WORK/home/.ssh/authorized_keys\"\n"
              "exec " + shell_quote(testing::require_program("grep").string()) + " \"$@\"\n",
              0755);
  work_.write("close.sh", *linux_support_close_script(keys()));
  const auto result = run_steps("sh \"$WORK/close.sh\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("secret"), "root only\n");
  EXPECT_TRUE(std::filesystem::is_symlink(keys())) << "root replaced the swapped link with its own copy";
  for (const auto& entry : std::filesystem::directory_iterator(work_.file("home/.ssh"))) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    EXPECT_EQ(work_.read(std::filesystem::relative(entry.path(), work_.path()).string()).find("root only"),
              std::string::npos)
        << entry.path();
  }
}

TEST_F(SupportScriptsInNamespace, AStateFolderBelowAFolderOfThePersonIsNotOpened) {
  struct Case {
    std::string name;
    std::string setup;  // run as root in the namespace before the opening
    std::string message;
  };
  const std::vector<Case> cases = {
      {"owned by the person", "chown 4242 /var/lib/tavrel\n",
       "/var/lib/tavrel is not owned by root: remote support is not opened\n"},
      {"a link to the person's folder",
       "rm -rf /var/lib/tavrel && mkdir -p \"$WORK/mine/support\" && chown -R 4242 \"$WORK/mine\" && "
       "ln -s \"$WORK/mine\" /var/lib/tavrel\n",
       "/var/lib/tavrel is a link: remote support is not opened\n"},
  };
  work_.write("open.sh", *linux_support_script(plan_for({"10.229.0.7"}, 3600, keys()), "sshd"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run_steps(c.setup +
                                  "if sh \"$WORK/open.sh\" 2> \"$WORK/open.err\"; then exit 9; fi\n"
                                  "[ ! -e /var/lib/tavrel/support/state ] && [ ! -e \"$WORK/mine/support/state\" ]\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(work_.read("open.err"), c.message);
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }
}

TEST_F(SupportScriptsInNamespace, ATimersCloseAndTheNextOpeningNeverInterleave) {
  // The first session's timer fires and its close is held at its first firewall step; the person
  // opens the next session meanwhile. The opening must wait for the close, not be undone by it.
  work_.write("open1.sh", *linux_support_script(plan_for({"10.229.0.7"}, 3600, keys()), "sshd"));
  SupportAccessPlan next = plan_for({"10.229.0.9"}, 90, keys());
  next.id = "s-2";
  work_.write("open2.sh", *linux_support_script(next, "sshd"));
  const auto result = run_steps(
      "sh \"$WORK/open1.sh\"\n"
      "mkfifo \"$WORK/held\" \"$WORK/go\" \"$WORK/reached\"\n"
      ": > \"$WORK/hold-nft\"\n"
      "sh /var/lib/tavrel/support/close.sh > /dev/null & closing=$!\n"
      "read x < \"$WORK/held\"\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "SIGNAL=\"$WORK/reached\" sh \"$WORK/open2.sh\" & opening=$!\n"
      "read x < \"$WORK/reached\"\n"
      "echo go > \"$WORK/go\"\n"
      "wait $closing\n"
      "wait $opening\n"
      "cp /var/lib/tavrel/support/state \"$WORK/state\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(work_.read("state").starts_with("id=s-2\n")) << work_.read("state");
  const auto recorded = calls();
  const auto split = std::find(recorded.begin(), recorded.end(), "---");
  ASSERT_NE(split, recorded.end());
  // After the held close, its own remaining steps come first, then the whole second opening.
  const std::vector<std::string> after(split + 1, recorded.end());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), "journalctl -u sshd.service --since @1700000000 -o short-unix --no-pager");
  EXPECT_EQ(after.back(),
            "systemd-run --unit=tavrel-support-close --on-active=90 --timer-property=AccuracySec=5s /bin/sh "
            "/var/lib/tavrel/support/close.sh");
  const auto closed = std::find(after.begin(), after.end(), "systemctl daemon-reload");
  const auto started = std::find(after.begin(), after.end(), "systemctl start sshd.service");
  EXPECT_LT(closed - after.begin(), started - after.begin());
}

}  // namespace
}  // namespace tavrel
