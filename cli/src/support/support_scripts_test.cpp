// The Linux opening and closing scripts run for real with `sh`, inside a user and mount
// namespace with tmpfs over /var/lib and /etc/systemd/system, and recording stand-ins for the
// programs that would reach the real firewall and units. Never the machine's own.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/support/support_access.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kRecord = "printf '%s\\n' \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n";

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
    const testing::ProgramDriver unshare(testing::require_program("unshare"));
    const auto probe = unshare.run({"-rm", "true"}, Env());
    if (probe.exit_code != 0) GTEST_SKIP() << "user and mount namespaces are refused here: " << probe.err;
    work_.mkdir("stubs");
    work_.write("stubs/systemctl", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                       "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi\n",
                0755);
    work_.write("stubs/nft", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                 "if [ \"$1\" = -f ]; then cat >> \"$NFT_TEXT\"; fi\n",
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
    return unshare.run({"-rm", testing::require_program("dash").string(), "-c", body}, env);
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::istringstream in(work_.exists("calls.log") ? work_.read("calls.log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(work_.file("calls.log"));
    return lines;
  }

  std::string keys() const { return work_.file("home/.ssh/authorized_keys").string(); }

  testing::TempDir work_{"support-ns"};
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
      "systemctl stop tavrel-support-close.timer",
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
      "systemctl stop tavrel-support-close.timer",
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
  EXPECT_EQ(work_.read("after-close1"), "audit-s-1.log\nclose.sh\n");
  EXPECT_NE(work_.read("audit").find("Accepted publickey for alice"), std::string::npos);
  EXPECT_EQ(work_.read("home/.ssh/authorized_keys"), "own key\nother\n");
  EXPECT_EQ(work_.mode("home/.ssh/authorized_keys"), 0640u);
  struct stat info {};
  ASSERT_EQ(::stat(keys().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());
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

}  // namespace
}  // namespace tavrel
