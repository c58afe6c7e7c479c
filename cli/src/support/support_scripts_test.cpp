// The Linux opening and closing scripts run for real with `sh` as root, inside a mount namespace
// with tmpfs over /var/lib and /etc/systemd/system, and recording stand-ins for the programs that
// would reach the real firewall and units. Never the machine's own. The person is a second uid
// that owns the keys' folder; what the person does during a run is done by a stand-in at a fixed
// step, and two runs are ordered with named pipes as gates.

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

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

// The call is flattened to one line: $* joins the arguments with single spaces, so "systemctl
// start sshd.service" is logged just so, quoting between arguments is lost, and a trailing space
// inside an argument survives, as in "pkill -f ^sshd: ". Expected calls in the tests must be
// spelled in this flat form.
constexpr std::string_view kRecord = "printf '%s\\n' \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n";
// Tells the pipe named by SIGNAL, once per test, that the run it was given to got this far.
constexpr std::string_view kSignal =
    "if [ -n \"${SIGNAL:-}\" ] && [ ! -e \"$WORK/signalled\" ]; then : > \"$WORK/signalled\"; echo x > \"$SIGNAL\"; fi\n";
// Must stay a uid other than root's. The state folder test repeats the number as a literal 4242 in
// its shell lines, so change both together.
constexpr unsigned kPerson = 4242;

// A plan of the session s-1 for alice, ending `seconds_left` from now (none: unlimited).
SupportAccessPlan plan_for(std::vector<std::string> addresses, std::optional<std::uint64_t> seconds_left,
                           const std::string& keys_file) {
  // The end is set in both forms or in neither: expires_at as wall-clock seconds and seconds_left
  // as a duration. timer_call dereferences expires_at, so it may be given only a plan that has
  // seconds_left.
  SupportAccessPlan plan;
  plan.id = "s-1";
  plan.os_user = "alice";
  plan.account = "alice";
  plan.keys_file = keys_file;
  plan.interface = "wt0";
  for (const std::string& address : addresses) plan.admin_addresses.push_back(read_ipv4_source(address, true).value());
  // A fixed moment, so that the tests can expect "opened_at=1700000000" in the state and "--since
  // @1700000000" in the journalctl call word for word.
  plan.opened_at = 1700000000;
  if (seconds_left) {
    plan.expires_at = static_cast<std::int64_t>(::time(nullptr)) + static_cast<std::int64_t>(*seconds_left);
    plan.seconds_left = seconds_left;
  }
  return plan;
}

// The closing timer's start as the stand-in records it: at the end's wall-clock time, as `date`
// writes it.
std::string timer_call(const SupportAccessPlan& plan) {
  // The real date program does the formatting, run outside the namespace: the end 1700000000
  // becomes "2023-11-14 22:13:20 UTC". Its trailing newline has to go, because the text lands in
  // the middle of one expected log line.
  const testing::ProgramDriver date(testing::require_program("date"));
  std::string at =
      date.run({"-u", "-d", "@" + std::to_string(*plan.expires_at), "+%Y-%m-%d %H:%M:%S UTC"}, Env()).out;
  while (!at.empty() && at.back() == '\n') at.pop_back();
  return "systemd-run --unit=tavrel-support-close --on-calendar=" + at +
         " --timer-property=AccuracySec=5s /bin/sh /var/lib/tavrel/support/close.sh";
}

class SupportScriptsInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns from it at once, and the test body is then not run, so nothing below
    // may be relied on for cleanup.
    if (::geteuid() != 0) GTEST_SKIP() << "the support scripts run as root here, as in CI";
    const testing::ProgramDriver unshare(testing::require_program("unshare"));
    // Being root is not enough: a container can refuse new mount namespaces to root too. The
    // harmless "true" finds that out before any script is tried.
    const auto probe = unshare.run({"-m", "true"}, Env());
    if (probe.exit_code != 0) GTEST_SKIP() << "mount namespaces are refused here: " << probe.err;
    testing::require_program("setpriv");
    work_.mkdir("stubs");
    // The SSH server ran before the session when the test leaves "sshd-active".
    work_.write("stubs/systemctl", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                       "if [ \"$1\" = start ]; then " + std::string(kSignal) + "fi\n" +
                                       "if [ \"$1\" = is-active ] && [ -e \"$WORK/sshd-active\" ]; then echo active; exit 0; fi\n"
                                       "if [ \"$1\" = is-active ]; then echo inactive; exit 3; fi\n",
                0755);
    // A run told to hold stops at its first nft call until the test lets it go on; one told to
    // fail has its table refused.
    work_.write("stubs/nft", std::string("#!/bin/sh\n") + std::string(kRecord) +
                                 "if [ -e \"$WORK/hold-nft\" ]; then rm \"$WORK/hold-nft\"; echo held > \"$WORK/held\"; "
                                 "read go < \"$WORK/go\"; fi\n"
                                 "if [ \"$1\" = -f ] && [ -e \"$WORK/nft-fails\" ]; then echo 'Error: syntax error' >&2; exit 1; fi\n"
                                 "if [ \"$1\" = -f ]; then cat >> \"$NFT_TEXT\"; fi\n",
                0755);
    work_.write("stubs/flock",
                std::string("#!/bin/sh\n") + std::string(kSignal) + "exec " + shell_quote(testing::require_program("flock").string()) +
                    " \"$@\"\n",
                0755);
    // firewalld runs when the test leaves "firewalld": its runtime rules are the lines of "rules".
    work_.write("stubs/firewall-cmd",
                std::string("#!/bin/sh\n") + std::string(kRecord) +
                    "[ -e \"$WORK/firewalld\" ] || exit 252\n"
                    "for a in \"$@\"; do case \"$a\" in\n"
                    "  --get-zone-of-interface=*) echo public ;;\n"
                    "  --add-rich-rule=*) echo \"${a#--add-rich-rule=}\" >> \"$WORK/rules\" ;;\n"
                    "  --remove-rich-rule=*) grep -vxF -- \"${a#--remove-rich-rule=}\" \"$WORK/rules\" > \"$WORK/rules.new\"; "
                    "mv \"$WORK/rules.new\" \"$WORK/rules\" ;;\n"
                    "esac; done\nexit 0\n",
                0755);
    // One fixed login line, so that a test can find it again in the audit file that a close
    // writes.
    work_.write("stubs/journalctl",
                std::string("#!/bin/sh\n") + std::string(kRecord) +
                    "echo '1700000100 pc sshd[7]: Accepted publickey for alice from 10.229.0.7 port 5 ssh2: ED25519'\n",
                0755);
    // These two are just logged. The namespace covers mounts and, if asked, the network, but not
    // processes, so a real pkill here would end SSH sessions of the machine running the tests.
    for (const char* name : {"systemd-run", "pkill"})
      work_.write(std::string("stubs/") + name, std::string("#!/bin/sh\n") + std::string(kRecord), 0755);
    work_.mkdir("home/.ssh");
    // One line with the support marker between two of the person's own: a right close leaves "own
    // key" and "other" in that order. The unusual mode 0640 shows later whether a rewrite kept the
    // file's mode.
    work_.write("home/.ssh/authorized_keys", "own key\nfrom=\"x\" ssh-ed25519 A tavrel-support:s-1:eve\nother\n", 0640);
    // Carries the marker as well, so a close that followed the link below would strip this line
    // and the test would see it.
    work_.write("elsewhere", "kept tavrel-support:s-1:eve\n");
    std::filesystem::create_symlink(work_.file("elsewhere"), work_.file("home/.ssh/linked_keys"));
    // Done last, as root writes the files first. The link linked_keys and its target stay root's.
    for (const char* name : {"home", "home/.ssh", "home/.ssh/authorized_keys"}) give_to_person(name);
  }

  void give_to_person(const std::string& name) {
    // lchown changes a link itself and not what it points to. A failed assertion here leaves just
    // this helper; the caller goes on, with the failure recorded.
    ASSERT_EQ(::lchown(work_.file(name).c_str(), kPerson, kPerson), 0) << name;
  }

  // Runs the steps inside one namespace (a network of its own too with `own_network`), each a
  // shell line, with the stand-ins first on PATH.
  testing::ProgramResult run_steps(const std::string& steps, bool own_network = false) {
    // Both tmpfs mounts are made anew for each call and vanish with the namespace, so each run
    // starts with an empty state folder, and whatever a test wants to look at must be copied to
    // $WORK by its steps. With set -e a failing step ends the run, which the caller sees as a
    // nonzero exit code.
    const std::string body = "set -e\nmount -t tmpfs none /var/lib\nmkdir -p /var/lib/tavrel/support\n"
                             "mount -t tmpfs none /etc/systemd/system\n" +
                             steps;
    const Env env(Env::Vars{{"PATH", work_.file("stubs").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                            {"STUB_LOG", work_.file("calls.log").string()},
                            {"NFT_TEXT", work_.file("nft.txt").string()},
                            {"WORK", work_.path().string()}},
                  work_.path().string());
    const testing::ProgramDriver unshare(testing::require_program("unshare"));
    std::vector<std::string> args{"-m"};
    // A new network namespace starts with its loopback down and without firewall tables. Tests
    // that load a real table or listen on port 22 need it to keep both off the machine's own
    // network.
    if (own_network) args.push_back("-n");
    args.insert(args.end(), {testing::require_program("dash").string(), "-c", body});
    return unshare.run(args, env);
  }

  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    // A missing log reads as no calls, which is how a test sees that a script stopped before its
    // first recorded step.
    std::istringstream in(work_.exists("calls.log") ? work_.read("calls.log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Removing the log makes the next calls() return just what ran since. The test that loops over
    // cases depends on this, and removing a log that was not written is no error.
    std::filesystem::remove(work_.file("calls.log"));
    return lines;
  }

  std::string keys() const { return work_.file("home/.ssh/authorized_keys").string(); }

  testing::TempDir work_ = testing::TempDir::open_to_others("support-ns");
};

TEST_F(SupportScriptsInNamespace, OpenReopenAndCloseTwice) {
  // Both plans carry the id s-1, so the second is a reopening of the same session with another
  // address and a shorter end, without a close between.
  const SupportAccessPlan first = plan_for({"10.229.0.7", "10.229.1.0/24"}, 3600, keys());
  const SupportAccessPlan second = plan_for({"10.229.0.9"}, 90, keys());
  work_.write("open1.sh", *linux_support_script(first, "sshd"));
  work_.write("open2.sh", *linux_support_script(second, "sshd"));
  // The "---" lines cut the log into four parts: opening, reopening, close, second close. The
  // state is copied after each opening because the close removes it, and it is sourced in a
  // subshell so that its variables do not leak into the steps.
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

  // The state is a list of shell assignments that grows at its end, so id and ips stand twice
  // after one opening. Whoever sources it gets the last value.
  EXPECT_EQ(work_.read("state1"),
            "id=s-1\nunit=sshd\nwas_active=inactive\nopened_at=1700000000\nperson=\"alice\"\n"
            "ips=\"10.229.0.7 10.229.1.0/24\"\nid=s-1\nips=\"10.229.0.7 10.229.1.0/24\"\n");
  EXPECT_EQ(work_.read("ips2"), "10.229.0.9\n");
  // A reopening appends and leaves the first lines as they were. So was_active still tells how the
  // server stood before the session, and the close can stop a server that the first opening
  // started.
  EXPECT_TRUE(work_.read("state2").starts_with(work_.read("state1")));
  EXPECT_EQ(work_.read("nft.txt"),
            "table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n"
            "  iifname \"wt0\" ip saddr { 10.229.0.7, 10.229.1.0/24 } tcp dport 22 accept\n  tcp dport 22 drop\n }\n}\n"
            "table inet tavrel_support {\n chain input {\n  type filter hook input priority -5; policy accept;\n"
            "  iifname \"wt0\" ip saddr { 10.229.0.9 } tcp dport 22 accept\n  tcp dport 22 drop\n }\n}\n");
  // The old table is deleted before the new one is loaded, as loading into an existing table would
  // add to its rules; likewise the old timer is stopped before its unit name is used again. The
  // reopening does not ask is-active again: it would find the server the first opening started.
  // The second close finds no state, so it reads no journal and stops no server.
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
      timer_call(first),
      "---",
      "systemctl start sshd.service",
      "nft delete table inet tavrel_support",
      "nft -f -",
      "firewall-cmd --state",
      "systemctl stop tavrel-support-close.timer tavrel-support-close.service",
      "systemctl reset-failed tavrel-support-close.service tavrel-support-close.timer",
      "systemctl disable tavrel-support-open.service",
      "systemctl daemon-reload",
      timer_call(second),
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
  // The state is gone, but close.sh stays, which is why it can be run a second time, and so do the
  // lock and the audit log.
  EXPECT_EQ(work_.read("after-close1"), "audit-s-1.log\nclose.sh\nlock\n");
  EXPECT_NE(work_.read("audit").find("Accepted publickey for alice"), std::string::npos);
  EXPECT_EQ(work_.read("home/.ssh/authorized_keys"), "own key\nother\n");
  // The close runs as root and rewrites the person's file, so mode and owner are checked apart
  // from the text: a file simply made anew would belong to root.
  EXPECT_EQ(work_.mode("home/.ssh/authorized_keys"), 0640u);
  struct stat info {};
  ASSERT_EQ(::stat(keys().c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kPerson);
  EXPECT_EQ(work_.read("close1.out"), "");
  EXPECT_EQ(work_.read("close2.out"), "");
}

TEST_F(SupportScriptsInNamespace, UnlimitedSessionKeepsABootServiceUntilClosed) {
  // A plan without an end gets no closing timer. The service name given here is "ssh" instead of
  // "sshd", and it must come through to the calls as ssh.service.
  work_.write("open.sh", *linux_support_script(plan_for({"10.229.0.7"}, std::nullopt, keys()), "ssh"));
  // The reapply script is run by hand in place of a boot. The last line makes the run fail unless
  // the close took away both the unit and the script, since either left behind could open the
  // access again.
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
  // The opening ends with enabling the boot service, where a limited session ends with the
  // systemd-run call.
  EXPECT_EQ(std::vector<std::string>(recorded.begin(), first_split).back(),
            "systemctl enable tavrel-support-open.service");
  // The part between the two "---" lines: a boot starts the server and loads the firewall again,
  // but does not ask is-active, since the answer from before the session is already kept.
  EXPECT_EQ(std::vector<std::string>(first_split + 1, std::find(first_split + 1, recorded.end(), "---")),
            (std::vector<std::string>{"systemctl start ssh.service", "nft delete table inet tavrel_support", "nft -f -",
                                      "firewall-cmd --state"}));
}

TEST_F(SupportScriptsInNamespace, AKeysFileThatIsALinkIsLeftAsItIs) {
  const std::string linked = work_.file("home/.ssh/linked_keys").string();
  // The close script runs alone here, with no opening before it and so no state: stripping the
  // keys file does not depend on one.
  work_.write("close.sh", *linux_support_close_script(linked, "alice"));
  const auto result = run_steps("sh \"$WORK/close.sh\" > \"$WORK/close.out\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("close.out"), linked + " is a link: its support key lines are left as they are\n");
  EXPECT_EQ(work_.read("elsewhere"), "kept tavrel-support:s-1:eve\n");
  // Writing a new file and renaming it over the name would leave the target's text whole but turn
  // the link into a plain file, so this is checked too.
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

TEST_F(SupportScriptsInNamespace, ALinkedSshFolderIsNeverWrittenThrough) {
  // The person points ~/.ssh at a folder of root's: root must not strip lines there.
  work_.mkdir("victim");
  // Has a line with the marker, so a close that went through the linked folder would change the
  // text.
  work_.write("victim/authorized_keys", "root's key\nssh-ed25519 A tavrel-support:s-1:eve\n", 0600);
  work_.mkdir("home2");
  give_to_person("home2");
  std::filesystem::create_symlink(work_.file("victim"), work_.file("home2/.ssh"));
  const std::string keys2 = work_.file("home2/.ssh/authorized_keys").string();
  work_.write("close.sh", *linux_support_close_script(keys2, "alice"));
  const auto result = run_steps("sh \"$WORK/close.sh\" > \"$WORK/close.out\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("victim/authorized_keys"), "root's key\nssh-ed25519 A tavrel-support:s-1:eve\n");
  // The message names the folder as the link and the keys file as what is left, unlike the message
  // for a keys file that is itself a link.
  EXPECT_EQ(work_.read("close.out"), work_.file("home2/.ssh").string() + " is a link: the support key lines of " + keys2 +
                                         " are left as they are\n");
}

TEST_F(SupportScriptsInNamespace, AKeysFileSwappedDuringTheRewriteReachesNothingOfRoots) {
  // The person swaps the keys file for a link to a root-only file just before the lines are read.
  work_.write("secret", "root only\n", 0600);
  // Every grep call makes the swap first and then runs the real grep by its path. The link is made
  // under another name and renamed over the keys file, so there is no moment without a file, and
  // the swap comes after any check the script made before that grep.
  work_.write("stubs/grep",
              "#!/bin/sh\nln -s \"$WORK/secret\" \"$WORK/home/.ssh/swap\" && mv -f \"$WORK/home/.ssh/swap\" \"$WORK/home/.ssh/authorized_keys\"\n"
              "exec " + shell_quote(testing::require_program("grep").string()) + " \"$@\"\n",
              0755);
  work_.write("close.sh", *linux_support_close_script(keys(), "alice"));
  const auto result = run_steps("sh \"$WORK/close.sh\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("secret"), "root only\n");
  EXPECT_TRUE(std::filesystem::is_symlink(keys())) << "root replaced the swapped link with its own copy";
  // Looks through the other files too, because a temporary copy left beside the keys file would
  // give the person root's text just as well.
  for (const auto& entry : std::filesystem::directory_iterator(work_.file("home/.ssh"))) {
    // The link test is needed as well: is_regular_file follows links, so the swapped keys file
    // would count as regular, and reading it would find the secret in its rightful place.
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
  // Whoever owns the parent folder can rename or replace the support folder inside it, even while
  // that one is root's. So the check has to cover /var/lib/tavrel itself, both its owner and
  // whether it is a link.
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
    // The opening is expected to fail, and the if keeps set -e from ending the run over that; exit
    // 9 marks an opening that wrongly went through. The state is looked for under both paths, as
    // the link case could put it in the person's folder.
    const auto result = run_steps(c.setup +
                                  "if sh \"$WORK/open.sh\" 2> \"$WORK/open.err\"; then exit 9; fi\n"
                                  "[ ! -e /var/lib/tavrel/support/state ] && [ ! -e \"$WORK/mine/support/state\" ]\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(work_.read("open.err"), c.message);
    // Refused before the first recorded step: no server started and no firewall touched.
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
  // Shows that the opening began on an empty state. Over a state not yet removed it would have
  // appended, and the first line would still be id=s-1.
  EXPECT_TRUE(work_.read("state").starts_with("id=s-2\n")) << work_.read("state");
  const auto recorded = calls();
  const auto split = std::find(recorded.begin(), recorded.end(), "---");
  ASSERT_NE(split, recorded.end());
  // After the held close, its own remaining steps come first, then the whole second opening.
  const std::vector<std::string> after(split + 1, recorded.end());
  ASSERT_FALSE(after.empty());
  // The held nft delete was logged before the "---", so the close's next step is the first one
  // after it.
  EXPECT_EQ(after.front(), "journalctl -u sshd.service --since @1700000000 -o short-unix --no-pager");
  EXPECT_EQ(after.back(), timer_call(next));
  // The first daemon-reload after the split is the last step of the close, so a server start found
  // behind it belongs to the second opening.
  const auto closed = std::find(after.begin(), after.end(), "systemctl daemon-reload");
  const auto started = std::find(after.begin(), after.end(), "systemctl start sshd.service");
  EXPECT_LT(closed - after.begin(), started - after.begin());
}

// An opening that stops at its firewall step, the SSH server already started, undoes itself:
// no state, no table, no timer, and the server stopped as it was before.
TEST_F(SupportScriptsInNamespace, AnOpeningThatStopsPartWayIsUndone) {
  work_.write("open.sh", *linux_support_script(plan_for({"10.229.0.7"}, 3600, keys()), "sshd"));
  // Makes the loading of the table fail, while deleting a table still succeeds, so the opening
  // stops after the server was started and before a timer exists.
  work_.write("nft-fails", "");
  const auto result = run_steps(
      "if sh \"$WORK/open.sh\" 2> \"$WORK/open.err\"; then exit 9; fi\n"
      "ls -A /var/lib/tavrel/support > \"$WORK/left\"\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // A finished close leaves close.sh behind, but an undone opening does not. The lock and the
  // audit log remain.
  EXPECT_EQ(work_.read("left"), "audit-s-1.log\nlock\n");
  EXPECT_EQ(work_.read("open.err"), "Error: syntax error\n");
  const auto recorded = calls();
  const auto started = std::find(recorded.begin(), recorded.end(), "systemctl start sshd.service");
  ASSERT_NE(started, recorded.end());
  const std::vector<std::string> after(started + 1, recorded.end());
  // The first two calls are the opening's own. From the second delete on, the steps are those of
  // an ordinary close, in the same order.
  EXPECT_EQ(after, (std::vector<std::string>{"nft delete table inet tavrel_support", "nft -f -",
                                             "nft delete table inet tavrel_support",
                                             "journalctl -u sshd.service --since @1700000000 -o short-unix --no-pager",
                                             "systemctl stop sshd.service", "pkill -x sshd-session", "pkill -f ^sshd: ",
                                             "systemctl stop tavrel-support-close.timer",
                                             "systemctl disable tavrel-support-open.service", "systemctl daemon-reload"}));
  EXPECT_EQ(work_.read("home/.ssh/authorized_keys"), "own key\nother\n");
}

// The real nft reads the table as the plan wrote it: each address in the one form it was read as.
TEST_F(SupportScriptsInNamespace, TheFirewallTakesTheAddressesAsTheyWereRead) {
  testing::require_program("nft");
  std::filesystem::remove(work_.file("stubs/nft"));
  // Odd but accepted spellings of the prefix: "/+32" must come out as the plain address and "/016"
  // as "/16". nft would have to make sense of the raw text if it were passed on unread.
  work_.write("open.sh", *linux_support_script(plan_for({"100.64.0.7/+32", "10.229.0.0/016"}, 3600, keys()), "sshd"));
  const auto result = run_steps(
      "sh \"$WORK/open.sh\"\n"
      "nft list table inet tavrel_support > \"$WORK/table\"\n",
      true);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(work_.read("table").find("iifname \"wt0\" ip saddr { 10.229.0.0/16, 100.64.0.7 } tcp dport 22 accept"),
            std::string::npos)
      << work_.read("table");
}

// Closing ends the administrators' sessions from the state's addresses when the SSH server ran
// before the session and so stays: the real sshd, an administrator's session kept open, then close.
TEST_F(SupportScriptsInNamespace, ClosingEndsTheAdministratorsSessions) {
  testing::require_program("ss");
  const std::string sshd = testing::require_program("sshd").string();
  const std::string ssh = testing::require_program("ssh").string();
  const std::string keygen = testing::require_program("ssh-keygen").string();
  // The state then records the server as active, so the close must not stop it and has to end the
  // administrator's connection by itself.
  work_.write("sshd-active", "");
  // The administrator's public key file serves directly as the list of allowed keys. StrictModes
  // is off because the files lie in a test folder whose owners and modes sshd might refuse.
  work_.write("sshd_config", "Port 22\nListenAddress 127.0.0.1\nHostKey \"" + work_.file("host_key").string() +
                                 "\"\nAuthorizedKeysFile \"" + work_.file("admin_key.pub").string() + "\"" +
                                 "\nPermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n");
  work_.write("open.sh", *linux_support_script(plan_for({"127.0.0.1"}, 3600, keys()), "sshd"));
  const auto result = run_steps(
      "ip link set lo up\n"
      "mount -t tmpfs none /run && mkdir -p /run/sshd\n" +
          keygen + " -q -t ed25519 -N '' -f \"$WORK/host_key\"\n" + keygen +
          " -q -t ed25519 -N '' -f \"$WORK/admin_key\"\n" + sshd +
          " -D -f \"$WORK/sshd_config\" -E \"$WORK/sshd.log\" & server=$!\n"
          "for i in $(seq 100); do ss -Htln | grep -q '127.0.0.1:22 ' && break; sleep 0.1; done\n" +
          ssh +
          " -F /dev/null -i \"$WORK/admin_key\" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
          "BatchMode=yes root@127.0.0.1 'echo up; sleep 60' > \"$WORK/session\" 2>/dev/null & client=$!\n"
          "for i in $(seq 100); do grep -q up \"$WORK/session\" && break; sleep 0.1; done\n"
          "grep -q up \"$WORK/session\"\n"
          "sh \"$WORK/open.sh\"\n"
          "sh /var/lib/tavrel/support/close.sh > /dev/null\n"
          "for i in $(seq 100); do kill -0 $client 2>/dev/null || break; sleep 0.1; done\n"
          "if kill -0 $client 2>/dev/null; then echo open > \"$WORK/after\"; kill $client; else echo ended > \"$WORK/after\"; fi\n"
          "if kill -0 $server 2>/dev/null; then echo running > \"$WORK/server\"; fi\n"
          "kill $server\n",
      true);
  ASSERT_EQ(result.exit_code, 0) << result.err << (work_.exists("sshd.log") ? work_.read("sshd.log") : "");
  EXPECT_EQ(work_.read("after"), "ended\n");
  EXPECT_EQ(work_.read("server"), "running\n") << "the SSH server ran before the session: it stays";
}

// With firewalld: a session runs out, the next one opens over it from another address, then the
// close removes every rule any opening of the state added.
TEST_F(SupportScriptsInNamespace, AReopenLeavesNoOldAdministratorsRule) {
  work_.write("firewalld", "");
  work_.write("rules", "");
  SupportAccessPlan next = plan_for({"10.229.0.9"}, 90, keys());
  next.id = "s-2";
  work_.write("open1.sh", *linux_support_script(plan_for({"10.229.0.7"}, 3600, keys()), "sshd"));
  work_.write("open2.sh", *linux_support_script(next, "sshd"));
  const auto result = run_steps(
      "sh \"$WORK/open1.sh\"\n"
      "sh \"$WORK/open2.sh\"\n"
      "cp \"$WORK/rules\" \"$WORK/rules-open\"\n"
      "sh /var/lib/tavrel/support/close.sh > /dev/null\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The reopening adds its rule beside the old one, so both are there until the close.
  EXPECT_EQ(work_.read("rules-open"),
            "rule family=ipv4 source address=10.229.0.7 port port=22 protocol=tcp accept\n"
            "rule family=ipv4 source address=10.229.0.9 port port=22 protocol=tcp accept\n");
  EXPECT_EQ(work_.read("rules"), "");
}

// The PC's one support state belongs to the account that opened it: another account's opening
// or closing is refused before anything changes, and undoes nothing of it; the holder's own
// closing (the timer's too) goes on.
TEST_F(SupportScriptsInNamespace, AnotherAccountsOpeningOrClosingChangesNothing) {
  // Differs from the holder's plan in account, session, address and keys file, so a trace of it in
  // the state or in close.sh would show in the comparisons.
  SupportAccessPlan bobs = plan_for({"10.229.0.9"}, 90, work_.file("bob_keys").string());
  bobs.id = "s-2";
  bobs.os_user = "bob";
  bobs.account = "bob";
  work_.write("bob_keys", "bob's own\n");
  work_.write("open1.sh", *linux_support_script(plan_for({"10.229.0.7"}, 3600, keys()), "sshd"));
  work_.write("open2.sh", *linux_support_script(bobs, "sshd"));
  work_.write("close2.sh", *linux_support_close_script(bobs.keys_file, "bob"));
  // The cmp lines end the run on any difference. close.sh matters as much as the state: the
  // holder's timer runs it, and one rewritten for bob would clean bob's keys file instead of
  // alice's.
  const auto result = run_steps(
      "sh \"$WORK/open1.sh\"\n"
      "cp /var/lib/tavrel/support/state \"$WORK/state1\"\n"
      "cp /var/lib/tavrel/support/close.sh \"$WORK/close1\"\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "if sh \"$WORK/open2.sh\" 2> \"$WORK/open2.err\"; then exit 9; fi\n"
      "if sh \"$WORK/close2.sh\" 2> \"$WORK/close2.err\"; then exit 9; fi\n"
      "cmp /var/lib/tavrel/support/state \"$WORK/state1\"\n"
      "cmp /var/lib/tavrel/support/close.sh \"$WORK/close1\"\n"
      "cp \"$WORK/home/.ssh/authorized_keys\" \"$WORK/keys-after-bob\"\n"
      "echo --- >> \"$STUB_LOG\"\n"
      "sh /var/lib/tavrel/support/close.sh > /dev/null\n"
      "[ ! -e /var/lib/tavrel/support/state ]\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(work_.read("open2.err"), "the account alice holds this PC's support access: remote support is not opened\n");
  EXPECT_EQ(work_.read("close2.err"), "the account alice holds this PC's support access: remote support is not closed\n");
  // An opening that fails part way strips the support key lines as it undoes itself. A refused one
  // must not get that far, so alice's line is still there.
  EXPECT_NE(work_.read("keys-after-bob").find("tavrel-support:s-1:eve"), std::string::npos);
  EXPECT_EQ(work_.read("home/.ssh/authorized_keys"), "own key\nother\n");
  const auto recorded = calls();
  const auto split = std::find(recorded.begin(), recorded.end(), "---");
  ASSERT_NE(split, recorded.end());
  // Two "---" lines in a row mean that neither of bob's scripts reached a recorded program.
  EXPECT_EQ(*(split + 1), "---") << "another account's opening or closing ran a step";
}

}  // namespace
}  // namespace tavrel
