/*
 * Reads how far the private network is set up on Linux, turns that reading into the administrator
 * commands still needed, and records the outcome as one setup step. The Linux probe fills the
 * state from queries that change nothing, and the overlap check can then add a conflict to it. The
 * command builders leave out the creation part once a conflict is set. The report compares a
 * reading from before the commands with one from after them, and takes the conflict from the
 * earlier one. Every change leaves here as command or script text that the caller has to run.
 */
#include "cli/src/vm/host/hostonly_network.hpp"

#include <algorithm>
#include <filesystem>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"

namespace tavrel {
namespace {

constexpr std::uint64_t kFileLimit = 1048576;
constexpr std::string_view kBridgeConf = "/etc/qemu/bridge.conf";
// Tried in this order: the first path that stat answers for is the one judged.
// bridge_helper_reason spells both paths out again in its message, so the two places must change
// together.
constexpr std::string_view kHelperPaths[] = {"/usr/libexec/qemu-bridge-helper",
                                             "/usr/lib/qemu/qemu-bridge-helper"};

// Compares whole lines, so "tavrel" is not found in "tavrel2", nor "allow virbr0" in "# allow
// virbr0". Only the line is trimmed: `wanted` must come without outer blanks.
bool has_trimmed_line(std::string_view text, std::string_view wanted) {
  for (auto line : text_lines(text))
    if (trim_ascii_space(line) == wanted) return true;
  return false;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Each check that finds something missing adds its command, and a query that fails counts as
// missing. The order of the checks is the order the commands must run in: a network has to be
// defined before it can be autostarted or started.
HostOnlyState probe_libvirt_hostonly(SetupHost& host) {
  HostOnlyState state;
  auto& runner = host.runner;
  if (auto hosts = runner.read_file_tail("/etc/hosts", kFileLimit))
    state.old_hosts_block = hosts_block_present_in(*hosts);

  // An empty answer counts as no network, like a failed query, and leads to the define command.
  if (auto xml = virsh_system_readonly(runner, {"net-dumpxml", "tavrel"}); xml && !xml->empty()) {
    std::string text = *xml;
    // With one kind of quote each attribute needs only one search below, whichever kind the XML
    // came with.
    std::replace(text.begin(), text.end(), '"', '\'');
    const bool ours = contains(text, "<bridge name='virbr-tavrel'") &&
                      contains(text, "<ip address='172.31.250.1'") &&
                      (contains(text, "prefix='24'") || contains(text, "netmask='255.255.255.0'")) &&
                      !contains(text, "<forward") && !contains(text, "<dhcp");
    if (!ours) {
      // Both virsh calls are one string because the report hands on only a conflict's first
      // command. The checks below still run and may add commands; linux_hostonly_commands drops
      // those.
      state.conflict = NetworkConflict{
          "libvirt already has a network tavrel that is not tavrel's (bridge virbr-tavrel, "
          "172.31.250.1/24, no forwarding, no DHCP)",
          {"sudo virsh -c qemu:///system net-destroy tavrel; sudo virsh -c qemu:///system "
           "net-undefine tavrel"}};
    }
  } else {
    // Two shells read this text. The outer one turns each \" into a plain quote, and the single
    // quotes then keep the inner one from taking < and > as redirections.
    state.commands.push_back(
        "sh -c \"echo '<network><name>tavrel</name><bridge name=\\\"virbr-tavrel\\\" "
        "stp=\\\"on\\\" delay=\\\"0\\\"/><ip address=\\\"172.31.250.1\\\" "
        "prefix=\\\"24\\\"/></network>' | virsh -c qemu:///system net-define /dev/stdin\"");
  }

  // An unreadable file counts as empty, so both bridges get their allow command, which also
  // creates the file.
  const auto bridge_conf = runner.read_file_tail(std::string(kBridgeConf), kFileLimit).value_or("");

  for (std::string_view network : {"tavrel", "default"}) {
    const std::string name(network);
    // Without --all, virsh lists active networks only, and a stopped network that is already set
    // to autostart would look as if it were not.
    auto autostarted =
        virsh_system_readonly(runner, {"net-list", "--all", "--autostart", "--name"});
    if (!autostarted || !has_trimmed_line(*autostarted, name))
      state.commands.push_back("virsh -c qemu:///system net-autostart " + name);
    auto active = virsh_system_readonly(runner, {"net-list", "--name"});
    if (!active || !has_trimmed_line(*active, name))
      state.commands.push_back("virsh -c qemu:///system net-start " + name);
  }

  for (std::string_view bridge : {"virbr-tavrel", "virbr0"}) {
    const std::string allow = "allow " + std::string(bridge);
    // One "allow all" line covers both bridges.
    if (has_trimmed_line(bridge_conf, allow) || has_trimmed_line(bridge_conf, "allow all")) continue;
    state.commands.push_back(bridge_allow_command(kBridgeConf, bridge));
  }

  state.bridge_helper_missing = true;
  for (auto path : kHelperPaths) {
    // -L follows a symbolic link, so the mode is that of the program itself, printed in the form
    // -rwxr-xr-x.
    auto mode = runner.run_program("stat", {"-L", "-c", "%A", std::string(path)});
    if (!mode || !mode->success) continue;
    state.bridge_helper_missing = false;
    const auto text = trim_ascii_space(mode->stdout_text);
    // Index 3 is the owner's execute place: -rwsr-xr-x has 's' there and passes, -rwxr-xr-x has
    // 'x' and gets the chmod. The size test guards the index against a short answer.
    if (text.size() < 4 || text[3] != 's') state.commands.push_back("chmod u+s " + std::string(path));
    break;
  }

  // The helper is asked about separately because a missing one adds no command: it has to be
  // installed first.
  state.ready = !state.conflict && state.commands.empty() && !state.bridge_helper_missing;
  return state;
}

HostOnlyState add_hostonly_overlap(HostOnlyState state, SetupHost& host, InterfaceLister& lister) {
  if (state.ready || state.conflict) return state;
  const auto own_name = host.windows ? kHostonlyWindowsInterface : kHostonlyLinuxInterface;
  const auto own_address = parse_ipv4_prefix("172.31.250.1/24");
  // Starts with the fixed name, so that routes on it are left out below even if the interface list
  // does not show it.
  std::vector<std::string> own_interfaces{std::string(own_name)};
  std::vector<Ipv4Network> interfaces;
  for (auto& entry : list_ipv4_interfaces(lister)) {
    const bool own = entry.interface == own_name ||
                     (own_address && entry.address == own_address->first &&
                      entry.prefix_length == own_address->second);
    if (own) {
      own_interfaces.push_back(entry.interface);
    } else {
      interfaces.push_back(std::move(entry));
    }
  }
  std::vector<Ipv4Network> routes;
  // Routes are told apart by interface name alone, so this loop needs the names gathered by the
  // one above.
  for (auto& route : list_ipv4_routes(host.runner)) {
    if (std::find(own_interfaces.begin(), own_interfaces.end(), route.interface) ==
        own_interfaces.end())
      routes.push_back(std::move(route));
  }
  state.conflict = find_network_overlap(host.windows, interfaces, routes, std::nullopt,
                                        "the host-only network of tavrel vm",
                                        {std::string(kHostonlyCidr)},
                                        "tavrel setup --vm does not create it there");
  return state;
}

HostOnlyState carry_hostonly_conflict(HostOnlyState after, const HostOnlyState& before) {
  after.conflict = before.conflict;
  return after;
}

std::vector<std::string> windows_hostonly_scripts(const HostOnlyState& state, bool hyperv_running) {
  std::vector<std::string> fragments;
  if (state.old_hosts_block) {
    // Latin-1 maps each byte to one character and back, so text in another encoding survives the
    // rewrite. The lazy .*? ends a block at its first end line, and a begin line without an end
    // matches nothing. If the text is unchanged, the file is not written.
    fragments.emplace_back(
        "# tavrel: remove the hosts task of older versions (\\Tavrel\\vm-hosts, its script, its "
        "hosts-file block)\n"
        "Get-ScheduledTask -TaskPath '\\Tavrel\\' -TaskName 'vm-hosts' -ErrorAction "
        "SilentlyContinue | Unregister-ScheduledTask -Confirm:$false\n"
        "Remove-Item -LiteralPath (Join-Path $env:ProgramData 'Tavrel\\vm-hosts.ps1') -Force "
        "-ErrorAction SilentlyContinue\n"
        "$h = Join-Path $env:SystemRoot 'System32\\drivers\\etc\\hosts'\n"
        "$latin1 = [Text.Encoding]::GetEncoding(28591)\n"
        "$old = [IO.File]::ReadAllText($h, $latin1)\n"
        "$new = [regex]::Replace($old, '(?ms)^[ \\t]*# tavrel vm begin[ \\t]*\\r?\\n.*?^[ \\t]*# "
        "tavrel vm end[ \\t]*(\\r?\\n|\\z)', '')\n"
        // The cleaned text goes to a new file beside the hosts file, which then takes its place
        // whole (keeping its security and attributes): a run killed, or another writer, midway
        // leaves the hosts file as it was, never cut.
        "if ($new -cne $old) {\n"
        "  $next = $h + '.tavrel-' + [guid]::NewGuid().ToString('N')\n"
        "  try { [IO.File]::WriteAllText($next, $new, $latin1); [IO.File]::Replace($next, $h, [NullString]::Value) }\n"
        "  finally { Remove-Item -LiteralPath $next -Force -ErrorAction SilentlyContinue }\n"
        "}");
  }
  if (hyperv_running && !state.ready && !state.conflict) {
    // Can be run again: the switch and the address are created only when absent, and other IPv4
    // addresses on the adapter are removed first. Both waits share one deadline, so an adapter
    // that takes 40 seconds leaves 20 for its connection profile.
    fragments.emplace_back(
        "# tavrel: the host-only network: Hyper-V switch Tavrel (internal), vEthernet (Tavrel) "
        "172.31.250.1/24, Private\n"
        "if (-not (Get-VMSwitch -Name 'Tavrel' -ErrorAction SilentlyContinue)) { New-VMSwitch "
        "-Name 'Tavrel' -SwitchType Internal | Out-Null }\n"
        "$a = 'vEthernet (Tavrel)'\n"
        "$deadline = (Get-Date).AddMinutes(1)\n"
        "while (-not (Get-NetAdapter -Name $a -ErrorAction SilentlyContinue) -and (Get-Date) -lt "
        "$deadline) { Start-Sleep -Seconds 2 }\n"
        "Get-NetIPAddress -InterfaceAlias $a -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
        "Where-Object IPAddress -ne '172.31.250.1' | Remove-NetIPAddress -Confirm:$false\n"
        "if (-not (Get-NetIPAddress -InterfaceAlias $a -AddressFamily IPv4 -ErrorAction "
        "SilentlyContinue | Where-Object IPAddress -eq '172.31.250.1')) { New-NetIPAddress "
        "-InterfaceAlias $a -IPAddress '172.31.250.1' -PrefixLength 24 | Out-Null }\n"
        "while (-not (Get-NetConnectionProfile -InterfaceAlias $a -ErrorAction SilentlyContinue) "
        "-and (Get-Date) -lt $deadline) { Start-Sleep -Seconds 2 }\n"
        "Set-NetConnectionProfile -InterfaceAlias $a -NetworkCategory Private");
  }
  return fragments;
}

std::vector<std::string> linux_hostonly_commands(const HostOnlyState& state) {
  std::vector<std::string> commands;
  // In conflict the whole list goes, the bridge.conf and chmod commands included.
  if (!state.conflict) commands = state.commands;
  if (state.old_hosts_block)
    commands.push_back(hosts_block_removal_command("/etc/hosts"));
  return commands;
}

// Folder, file and line travel as $1, $2 and $3, each quoted on its own, so a path with a blank
// holds; the bare sh before them fills $0. $(tail -c 1) drops a line break, so it is non-empty
// just when the last byte is something else: after "allow br0" without a break an echo ends that
// line first.
std::string bridge_allow_command(std::string_view file, std::string_view bridge) {
  const std::string folder = std::filesystem::path(file).parent_path().string();
  // The helper reads the file line by line: a last line left without its line break gets one
  // first, or the added words would join it ("allow br0allow virbr0") and lose what it allowed.
  return "sh -c 'mkdir -p \"$1\" && { if [ -s \"$2\" ] && [ -n \"$(tail -c 1 \"$2\")\" ]; then echo; fi; "
         "echo \"$3\"; } >> \"$2\"' sh " +
         shell_quote(folder) + " " + shell_quote(file) + " " + shell_quote("allow " + std::string(bridge));
}

std::string hosts_block_removal_command(std::string_view file) {
  // A block's marker lines are matched as the probe finds them (blanks around the words, a CRLF
  // line too). From a begin line the lines are gathered until its end line, and the whole block
  // goes only then: a begin line left without its end keeps itself and every line after it, where
  // a plain range would take the rest of the file with it.
  return "sed -i -e '/^[[:space:]]*# tavrel vm begin[[:space:]]*$/{:a;$!{N;/\\n[[:space:]]*# tavrel vm "
         "end[[:space:]]*$/d;ba}}' " +
         shell_quote(file);
}

std::string bridge_helper_reason(const HostOnlyState& state) {
  if (!state.bridge_helper_missing) return "it is not there";
  return "qemu-bridge-helper is not installed (none of /usr/libexec/qemu-bridge-helper, "
         "/usr/lib/qemu/qemu-bridge-helper): install QEMU (Debian and Ubuntu: "
         "qemu-system-common), then tavrel setup --vm again";
}

// The branches are tried in order: a ready network is reported as such even if a conflict was
// found before. A conflict held only by `after` is not looked at.
void report_hostonly_network(Output& out, StepList& steps, std::vector<std::string>& commands,
                             const HostOnlyState& before, const HostOnlyState& after,
                             bool hyperv_running, const std::optional<std::string>& next) {
  const nlohmann::json args = nlohmann::json::object();
  const std::string network = "the host-only network " + std::string(kHostonlyCidr);
  const std::string retry = next.value_or("tavrel setup --vm");
  if (after.ready) {
    record_setup_step(steps, out, "vm_network", before.ready ? "skip" : "done", args,
                      network + " is there: this PC is 172.31.250.1, tavrel vm up gives the VM "
                                "172.31.250.10",
                      std::nullopt);
  } else if (before.conflict) {
    const std::string message = network + " was not created: " + before.conflict->message;
    // Needs a conflict with at least one command. The same text goes to the warning, the step and
    // the person's list.
    const std::string& first = before.conflict->commands.front();
    out.emit_warning(message + ": " + first);
    record_setup_step(steps, out, "vm_network", "manual", args, message, first);
    commands.push_back(first);
  } else if (hyperv_running && after.bridge_helper_missing) {
    record_setup_step(steps, out, "vm_network", "manual", args,
                      network + ": " + bridge_helper_reason(after), retry);
  } else if (hyperv_running) {
    record_setup_step(steps, out, "vm_network", "manual", args, network + " is not there", retry);
  } else {
    // `next` is left unused here: the restart has to come first, and then setup again.
    record_setup_step(steps, out, "vm_network", "manual", args,
                      "the host-only network is created once Hyper-V runs: restart, then tavrel "
                      "setup --vm again",
                      std::string("tavrel setup --vm"));
  }
}

}  // namespace tavrel
