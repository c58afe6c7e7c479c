/*
 * Tests the network code in three ways. Readings come from a fake runner's prepared answers and a
 * fixed interface list, so no libvirt is needed. The two commands that edit files are run by a
 * real sh on scratch files, and the result is compared byte for byte. The Windows fragments and
 * the setup step are compared as text. The probe tests build their expected file commands with the
 * same functions the code uses, so what those commands do is checked only by the tests that run
 * them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/vm/host/hostonly_network.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

// Written out in full rather than built, so that a change to the probe's text shows up here. Once
// C++ has read it, the inner quotes still carry a backslash for the outer shell.
const std::string kDefine =
    "sh -c \"echo '<network><name>tavrel</name><bridge name=\\\"virbr-tavrel\\\" stp=\\\"on\\\" "
    "delay=\\\"0\\\"/><ip address=\\\"172.31.250.1\\\" prefix=\\\"24\\\"/></network>' | virsh -c "
    "qemu:///system net-define /dev/stdin\"";

// The full argument lists as the runner gets them: the words the probe passes, after -r (virsh's
// read-only mode) and the connection. The fake answers are keyed on them, so a changed query in
// the probe needs the same change here.
const std::vector<std::string> kDumpXml{"-r", "-c", "qemu:///system", "net-dumpxml", "tavrel"};
const std::vector<std::string> kAutostarted{"-r", "-c", "qemu:///system", "net-list", "--all",
                                            "--autostart", "--name"};
const std::vector<std::string> kActive{"-r", "-c", "qemu:///system", "net-list", "--name"};

// Hands out whatever `addresses` holds at the time of the call, so a test can change the list
// between two checks and keep the same lister.
class FixedInterfaces final : public InterfaceLister {
 public:
  std::vector<InterfaceAddress> addresses;
  std::vector<InterfaceAddress> interface_addresses() override { return addresses; }
};

// `cidr` must be a valid prefix: the parsed value is used without a test.
InterfaceAddress address(std::string name, std::string_view cidr) {
  auto parsed = parse_ipv4_prefix(cidr);
  // For /24 the shift is 8 and the mask 0xFFFFFF00. A prefix of 0 is handled apart because
  // shifting a 32-bit value by 32 is undefined in C++.
  const std::uint32_t mask = parsed->second == 0 ? 0 : ~std::uint32_t{0} << (32 - parsed->second);
  return {std::move(name), true, parsed->first, mask};
}

TEST(HostOnlyNetwork, FreshLinuxNeedsEveryCommandInOrder) {
  // Nothing is set up: the dump fails, both virsh lists come back empty, no bridge.conf is added,
  // and the helper lacks its set-user-ID bit. Every check of the probe therefore adds its command.
  FakeRunner runner;
  runner.on("virsh", kDumpXml, FakeAnswer::exit(1, "", "error: network not found"));
  runner.on_any("virsh", FakeAnswer::ok(""));
  runner.on_any("stat", FakeAnswer::ok("-rwxr-xr-x"));
  SetupHost host{runner, "tavrel", false};
  const auto state = probe_libvirt_hostonly(host);
  EXPECT_EQ(state.commands,
            (std::vector<std::string>{
                kDefine, "virsh -c qemu:///system net-autostart tavrel",
                "virsh -c qemu:///system net-start tavrel",
                "virsh -c qemu:///system net-autostart default",
                "virsh -c qemu:///system net-start default",
                bridge_allow_command("/etc/qemu/bridge.conf", "virbr-tavrel"),
                bridge_allow_command("/etc/qemu/bridge.conf", "virbr0"),
                "chmod u+s /usr/libexec/qemu-bridge-helper"}));
  EXPECT_FALSE(state.ready);
  EXPECT_FALSE(state.conflict);
  // The first helper path answered, so the second must not be asked about.
  EXPECT_EQ(runner.calls_to("stat").size(), 1u);
}

TEST(HostOnlyNetwork, ExistingNetworkBridgeFileAndHelper) {
  struct Case {
    std::string name;
    std::string xml;
    std::string stat_first;  // "" = the first path does not answer
    std::string stat_second;
    bool ready;
    std::vector<std::string> commands;
    bool conflict;
    bool helper_missing;
  };
  // Double quotes and a netmask, where the foreign network below has single quotes and a prefix:
  // between them the rows use both spellings the probe accepts.
  const std::string ours =
      "<network>\n  <name>tavrel</name>\n  <bridge name=\"virbr-tavrel\" stp=\"on\"/>\n  <ip "
      "address=\"172.31.250.1\" netmask=\"255.255.255.0\"/>\n</network>";
  // The files and the virsh lists are in order in each row, so only the XML and the two stat
  // answers decide the outcome. With no helper at all the state is not ready although no command
  // is left, and the dhcp row has everything else right, so the dhcp element alone makes the
  // conflict.
  const Case cases[] = {
      {"ours with double quotes and a netmask", ours, "-rwsr-xr-x", "", true, {}, false, false},
      {"a capital S is not set-user-ID", ours, "-rwSr-xr-x", "", false,
       {"chmod u+s /usr/libexec/qemu-bridge-helper"}, false, false},
      {"the second helper path answers", ours, "", "-rwxr-xr-x", false,
       {"chmod u+s /usr/lib/qemu/qemu-bridge-helper"}, false, false},
      {"no helper at all", ours, "", "", false, {}, false, true},
      {"dhcp makes it foreign",
       "<network><name>tavrel</name><bridge name='virbr-tavrel'/><ip address='172.31.250.1' "
       "prefix='24'><dhcp/></ip></network>",
       "-rwsr-xr-x", "", false, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    // An indented begin line and a block with nothing in it must still be found, which sets
    // old_hosts_block in each row.
    runner.add_file("/etc/hosts", "127.0.0.1 localhost\n  # tavrel vm begin\n# tavrel vm end\n");
    // The blanks around "allow all" must be trimmed, and the one line has to serve both bridges,
    // or allow commands would turn up in the rows.
    runner.add_file("/etc/qemu/bridge.conf", "# allowed\n   allow all  \n");
    runner.on("virsh", kDumpXml, FakeAnswer::ok(c.xml));
    runner.on("virsh", kAutostarted, FakeAnswer::ok("default\ntavrel\n"));
    // Blanks around a name and a last line without its line break must not hide an active network.
    runner.on("virsh", kActive, FakeAnswer::ok(" tavrel \ndefault"));
    runner.on("stat", {"-L", "-c", "%A", "/usr/libexec/qemu-bridge-helper"},
              c.stat_first.empty() ? FakeAnswer::exit(1) : FakeAnswer::ok(c.stat_first));
    // The two paths fail in different ways, one with an exit code and one by not starting at all.
    // The probe has to pass over both.
    runner.on("stat", {"-L", "-c", "%A", "/usr/lib/qemu/qemu-bridge-helper"},
              c.stat_second.empty() ? FakeAnswer::not_started() : FakeAnswer::ok(c.stat_second));
    SetupHost host{runner, "tavrel", false};
    const auto state = probe_libvirt_hostonly(host);
    EXPECT_EQ(state.ready, c.ready);
    EXPECT_EQ(state.commands, c.commands);
    EXPECT_EQ(state.conflict.has_value(), c.conflict);
    EXPECT_EQ(state.bridge_helper_missing, c.helper_missing);
    EXPECT_TRUE(state.old_hosts_block);
    // In conflict the network is left alone; the old hosts block is still cleaned.
    const auto root = linux_hostonly_commands(state);
    // Stops here on an empty list, since back() below would be undefined on one.
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.back(), hosts_block_removal_command("/etc/hosts"));
    if (c.conflict) {
      // One command in all: the hosts clean-up, with nothing that touches the network.
      EXPECT_EQ(root.size(), 1u);
      EXPECT_EQ(state.conflict->commands,
                (std::vector<std::string>{"sudo virsh -c qemu:///system net-destroy tavrel; sudo "
                                          "virsh -c qemu:///system net-undefine tavrel"}));
    }
  }
}

TEST(HostOnlyNetwork, OtherNetworksInTheRange) {
  FakeRunner runner;
  // The same range twice: only the interface name tells our own route from the foreign one.
  runner.set_routes({{"virbr-tavrel", {172, 31, 250, 0}, 24}, {"br9", {172, 31, 250, 0}, 24}});
  FixedInterfaces lister;
  SetupHost host{runner, "tavrel", false};

  // br7 is not our interface by name but carries exactly our address and prefix, so it counts as
  // ours. Neither entry may be reported, which leaves the route on br9 as the conflict.
  lister.addresses = {address("virbr-tavrel", "172.31.250.1/24"), address("br7", "172.31.250.1/24")};
  auto own = add_hostonly_overlap({}, host, lister);
  ASSERT_TRUE(own.conflict);  // the route on br9 is someone else's
  EXPECT_EQ(own.conflict->message,
            "the route 172.31.250.0/24 on br9 overlaps the host-only network of tavrel vm "
            "172.31.250.0/24: tavrel setup --vm does not create it there");

  // Without routes the next conflict can come from an interface only.
  runner.set_routes({});
  // Same range and prefix as ours but another host address, so neither the name nor the address
  // makes it our own.
  lister.addresses = {address("eth0", "172.31.250.20/24")};
  auto other = add_hostonly_overlap({}, host, lister);
  ASSERT_TRUE(other.conflict);
  EXPECT_EQ(other.conflict->message,
            "the interface eth0 has 172.31.250.20/24, which overlaps the host-only network of "
            "tavrel vm 172.31.250.0/24: tavrel setup --vm does not create it there");
  HostOnlyState ready;
  ready.ready = true;
  // eth0 is still in the lister, so a conflict would be found here if a ready state were checked
  // at all.
  EXPECT_FALSE(add_hostonly_overlap(ready, host, lister).conflict);

  // The conflict found before the batch is the one reported after it.
  HostOnlyState after;
  after.conflict = NetworkConflict{"later", {"x"}};
  after.commands = {"c"};
  EXPECT_EQ(carry_hostonly_conflict(after, other).conflict, other.conflict);
  // An earlier reading without a conflict clears the later one, while the commands stay those of
  // the later reading.
  EXPECT_EQ(carry_hostonly_conflict(after, {}).conflict, std::nullopt);
  EXPECT_EQ(carry_hostonly_conflict(after, {}).commands, after.commands);
}

// A root command of the network step run through sh on a scratch file, in a folder whose path
// holds a blank: `before` (none: no file, nor its folder) and the file's text after the run.
struct FileCase {
  const char* name;
  std::optional<std::string> before;
  std::string after;
};

// Runs each case's command through the real sh and compares the whole file afterwards. `command`
// receives the scratch path and returns the text to run, so the quoting of the blank in "etc conf"
// is tested along with the edit.
void expect_file_after(const std::vector<FileCase>& cases,
                       const std::function<std::string(const std::filesystem::path&)>& command) {
  testing::TempDir dir("root-file");
  testing::EnvBuilder env_builder(dir);
  // PATH is taken over so that sh and the tools the commands call, such as sed and tail, can be
  // found.
  Env env = env_builder.inherit("PATH").build();
  LocalRunner runner(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.file("etc conf/file");
    std::error_code ec;
    // Every case starts without the folder: nothing is left over from the case before, and a case
    // without a `before` text has the command create the folder too.
    std::filesystem::remove_all(file.parent_path(), ec);
    if (c.before) dir.write("etc conf/file", *c.before);
    auto run = runner.run_program("sh", {"-c", command(file)});
    // A failed ASSERT returns from this helper, so the cases after it are not run.
    ASSERT_TRUE(run && run->success) << (run ? run->stderr_text : "sh did not start");
    EXPECT_EQ(dir.read("etc conf/file"), c.after);
  }
}

// The clean-up runs as root on the person's hosts file: it takes out each whole block the probe
// finds and never a line of the person's own, also when a block was cut short.
TEST(HostOnlyNetwork, TheHostsCleanUpTakesOutWholeBlocksAndNothingElse) {
  // sed gathers lines from a begin marker on and deletes them when the end marker arrives. Without
  // an end marker it reaches the last line and prints everything gathered unchanged, so that row
  // expects its own input back. In the row with two blocks, "b" must survive between them and the
  // last end marker must count without a line break. A begin marker on the last line has nothing
  // to gather and stays.
  expect_file_after(
      {
          {"a block between the person's lines",
           "127.0.0.1 localhost\n# tavrel vm begin\n172.31.250.10 site\n# tavrel vm end\n10.0.0.5 nas\n",
           "127.0.0.1 localhost\n10.0.0.5 nas\n"},
          {"a begin line without its end",
           "127.0.0.1 localhost\n# tavrel vm begin\n172.31.250.10 site\n10.0.0.5 nas\n::1 ip6-localhost\n",
           "127.0.0.1 localhost\n# tavrel vm begin\n172.31.250.10 site\n10.0.0.5 nas\n::1 ip6-localhost\n"},
          {"markers the probe finds with blanks and CRLF around them",
           "a\n  # tavrel vm begin\r\n1.2.3.4 x\n\t# tavrel vm end \r\nb\n", "a\nb\n"},
          {"two blocks, the last one at the end without a line break",
           "a\n# tavrel vm begin\n1\n# tavrel vm end\nb\n# tavrel vm begin\n2\n# tavrel vm end", "a\nb\n"},
          {"a begin line as the file's last", "a\n# tavrel vm begin", "a\n# tavrel vm begin"},
      },
      [](const std::filesystem::path& file) { return hosts_block_removal_command(file.string()); });
}

// The bridge helper reads its access file line by line: an added line is a line of its own, also
// after a last line the person left without its line break.
TEST(HostOnlyNetwork, TheBridgeLineIsALineOfItsOwn) {
  // The first two rows must not start with an empty line: a file that is absent or empty needs no
  // line break before the added words. "allow br0" with its break gets none either, while the
  // include line ends in "f" and gets one first, or the new words would become part of the
  // included path.
  expect_file_after(
      {
          {"no file yet", std::nullopt, "allow virbr-tavrel\n"},
          {"an empty file", "", "allow virbr-tavrel\n"},
          {"a last line with its line break", "allow br0\n", "allow br0\nallow virbr-tavrel\n"},
          {"a last line without one", "include /etc/qemu/lab.conf",
           "include /etc/qemu/lab.conf\nallow virbr-tavrel\n"},
      },
      [](const std::filesystem::path& file) { return bridge_allow_command(file.string(), "virbr-tavrel"); });
}

TEST(HostOnlyNetwork, WindowsFragments) {
  HostOnlyState state;
  state.old_hosts_block = true;
  auto both = windows_hostonly_scripts(state, true);
  // The order is fixed: removal first, creation second. The checks below rely on it by index.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].starts_with(
      "# tavrel: remove the hosts task of older versions (\\Tavrel\\vm-hosts, its script, its "
      "hosts-file block)\n"));
  // The pattern is pinned down as text, since the fragment is not run here: blanks around the
  // markers, an optional CR, and an end marker that may close the file without a line break.
  EXPECT_NE(both[0].find("'(?ms)^[ \\t]*# tavrel vm begin[ \\t]*\\r?\\n.*?^[ \\t]*# tavrel vm "
                         "end[ \\t]*(\\r?\\n|\\z)'"),
            std::string::npos);
  // The hosts file is never written where it lies: a run killed midway would leave it cut.
  EXPECT_EQ(both[0].find("WriteAllText($h"), std::string::npos);
  EXPECT_NE(both[0].find("[IO.File]::WriteAllText($next, $new, $latin1); [IO.File]::Replace($next, $h, [NullString]::Value)"),
            std::string::npos);
  EXPECT_TRUE(both[1].starts_with("# tavrel: the host-only network: Hyper-V switch Tavrel "
                                  "(internal), vEthernet (Tavrel) 172.31.250.1/24, Private\n"));
  // The network category comes last because the script waits for the connection profile before it
  // sets it.
  EXPECT_TRUE(both[1].ends_with("Set-NetConnectionProfile -InterfaceAlias $a -NetworkCategory Private"));
  EXPECT_EQ(windows_hostonly_scripts(state, false).size(), 1u);  // Hyper-V does not run yet
  // Ready stops the creation but not the clean-up of the old hosts block, which goes only when its
  // own flag is off.
  state.ready = true;
  EXPECT_EQ(windows_hostonly_scripts(state, true).size(), 1u);  // only the removal
  state.old_hosts_block = false;
  EXPECT_TRUE(windows_hostonly_scripts(state, true).empty());
}

TEST(HostOnlyNetwork, StepLine) {
  HostOnlyState ready;
  ready.ready = true;
  HostOnlyState missing_helper;
  missing_helper.bridge_helper_missing = true;
  HostOnlyState conflicted;
  // Two commands, of which only the first may reach the step, the warning and the person's list.
  conflicted.conflict = NetworkConflict{"the interface eth0 has ...", {"fix it", "or not"}};
  struct Case {
    std::string name;
    HostOnlyState before, after;
    bool running;
    std::optional<std::string> next;
    std::string state, message;
    std::optional<std::string> step_next;
  };
  const std::string net = "the host-only network 172.31.250.0/24";
  // The first two rows differ only in `before`, which decides between "skip" and "done". The
  // conflict row has an empty `after`, so its message can come only from the earlier reading. In
  // the last row the caller's "sudo x" must give way to the fixed setup command, because Hyper-V
  // does not run.
  const Case cases[] = {
      {"found ready", ready, ready, true, {}, "skip",
       net + " is there: this PC is 172.31.250.1, tavrel vm up gives the VM 172.31.250.10", {}},
      {"made now", {}, ready, true, {}, "done",
       net + " is there: this PC is 172.31.250.1, tavrel vm up gives the VM 172.31.250.10", {}},
      {"conflict", conflicted, {}, true, {}, "manual",
       net + " was not created: the interface eth0 has ...", "fix it"},
      {"helper missing", {}, missing_helper, true, {}, "manual",
       net + ": qemu-bridge-helper is not installed (none of /usr/libexec/qemu-bridge-helper, "
             "/usr/lib/qemu/qemu-bridge-helper): install QEMU (Debian and Ubuntu: "
             "qemu-system-common), then tavrel setup --vm again",
       "tavrel setup --vm"},
      {"not there, caller's next", {}, {}, true, "sudo x", "manual", net + " is not there", "sudo x"},
      {"hyper-v not running", {}, {}, false, "sudo x", "manual",
       "the host-only network is created once Hyper-V runs: restart, then tavrel setup --vm again",
       "tavrel setup --vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    StepList steps;
    std::vector<std::string> commands;
    report_hostonly_network(out, steps, commands, c.before, c.after, c.running, c.next);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0]["name"], "vm_network");
    EXPECT_EQ(steps[0]["state"], c.state);
    EXPECT_EQ(steps[0]["message"], c.message);
    // A step without a next command must hold a JSON null there, not an empty string.
    EXPECT_EQ(steps[0]["next"], c.step_next ? nlohmann::json(*c.step_next) : nlohmann::json());
    const bool conflict = c.before.conflict.has_value();
    // Only a conflict adds to the person's list and warns; the other manual steps leave both
    // empty.
    EXPECT_EQ(commands, conflict ? std::vector<std::string>{"fix it"} : std::vector<std::string>{});
    EXPECT_EQ(out.warnings(), conflict ? std::vector<std::string>{c.message + ": fix it"}
                                       : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tavrel
