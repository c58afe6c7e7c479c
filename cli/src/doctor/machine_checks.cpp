/*
 * Reads the state of this computer through the probes, host and environment in a CheckContext and
 * hands the findings to check_line as report lines: a name, a state, a message and sometimes a
 * next command. The check_ functions share no state of their own, so none of them needs another to
 * have run first. Decisions that take several steps sit in helpers that return plain values, such
 * as describe_reboot_pending, find_cli_copies and describe_agents, and the matching check_
 * function turns the value into a line. Several checks answer "skip" inside a workspace before
 * they touch a probe, and some add no line at all where they do not apply.
 */
#include "cli/src/doctor/machine_checks.hpp"

#include "cli/src/agents/agents.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/checks/dev_forward_line.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/doctor/workspace_checks.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/hypervisor/restart_watch.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_entries.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Goes with the state "skip": a question that could not be answered must not read as a failure.
constexpr std::string_view kCannotTell = "cannot tell (best effort)";
// Hyper-V's heartbeat codes of a guest that stopped answering and of one that never answered.
constexpr std::int64_t kLostCommunication = 13;
// This code alone proves little soon after a start, so describe_reboot_pending accepts it only
// with enough uptime.
constexpr std::int64_t kNoContact = 12;

// The separator depends on the text built so far: {"a", "b"} gives "a, b", and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The error_code overload keeps a missing or unreadable path from throwing; such a path simply
// counts as no file. Symbolic links are followed.
bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The names of the VMs recorded under the root (a folder of "vms" holding a vm.json), sorted.
std::vector<std::string> recorded_vm_names(const std::filesystem::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing "vms" folder sets `ec` in the constructor, so the loop body does not run. An error
  // halfway ends the walk and keeps the names found so far.
  for (std::filesystem::directory_iterator it(root / "vms", ec), end; !ec && it != end; it.increment(ec))
    if (is_file(it->path() / "vm.json")) names.push_back(it->path().filename().string());
  // Directory iteration has no defined order; sorting keeps the VM that a report names the same
  // from run to run.
  std::sort(names.begin(), names.end());
  return names;
}


// Resolves symbolic links and needs the path to exist, so an empty result also means "no such
// file". find_cli_copies uses it as its existence test.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// The copies that differ from the running program, from the run's PATH and home folder.
std::vector<CliCopy> running_copies(const CheckContext& context) {
  // An unset PATH becomes an empty string, which leaves the home folder as the place to search.
  const std::string path_value(context.env.get(path_variable_name(context.env)).value_or(""));
  std::optional<std::filesystem::path> home;
  // HOME wins over USERPROFILE, and an empty value counts as unset. With neither, `home` stays
  // empty and find_cli_copies adds no .local/bin folder.
  if (auto value = context.env.get_nonempty("HOME")) home = std::string(*value);
  else if (auto profile = context.env.get_nonempty("USERPROFILE")) home = std::string(*profile);
  return find_cli_copies(path_value, home, context.host.self_path, context.host.windows);
}

}  // namespace

std::string old_portal_message(std::string_view portal, std::string_view apex) {
  return "setup.json keeps the old portal URL " + std::string(portal) + "; the apex is " + std::string(apex);
}

// The PATH lookup comes first, so the interfaces are listed only when it finds nothing. They
// reveal a Tailscale whose program is not on this run's PATH.
bool tailscale_installed(SetupHost& host) {
  if (host.runner.has_program("tailscale")) return true;
  for (const auto& iface : host.runner.network_interfaces())
    if (ascii_iequal(iface.name, "tailscale0")) return true;
  return false;
}

std::vector<CliCopy> find_cli_copies(std::string_view path_value, const std::optional<std::filesystem::path>& home,
                                     const std::filesystem::path& running, bool windows) {
  // Candidates are compared in canonical form, so the running program must be too; the path as
  // given is the fallback when it cannot be resolved.
  const std::filesystem::path self = canonical_or_none(running).value_or(running);
  const std::optional<std::string> self_digest = sha256_file_hex(self);
  std::vector<std::filesystem::path> folders;
  // An empty entry joined with the file name would give a relative path and so look in the current
  // folder; such entries are dropped.
  for (auto& folder : split_search_path(path_value, windows))
    if (!folder.empty()) folders.emplace_back(std::move(folder));
  if (home) folders.push_back(*home / ".local" / "bin");
  const char* file_name = windows ? "tavrel.exe" : "tavrel";
  std::vector<CliCopy> copies;
  std::vector<std::filesystem::path> seen;
  // Marks the part of the walk before the running program. With folders /a, /b and /c and the
  // program running from /b, a differing copy in /a gets true and one in /c gets false.
  bool before_self = true;
  for (const auto& folder : folders) {
    const std::filesystem::path candidate = folder / file_name;
    const auto canonical = canonical_or_none(candidate);
    if (!canonical) continue;
    // A symbolic link to the running program also lands here, since both sides are resolved. It is
    // not another copy, but it does fix the program's place in the order.
    if (*canonical == self) {
      before_self = false;
      continue;
    }
    if (std::find(seen.begin(), seen.end(), *canonical) != seen.end()) continue;
    // Recorded before the digest is taken, so a file reached through several folders is hashed
    // once and judged by its first position.
    seen.push_back(*canonical);
    const std::optional<std::string> digest = sha256_file_hex(*canonical);
    // When just one of the two digests is unknown, the optionals compare unequal and the copy is
    // listed as different.
    if (digest == self_digest) continue;  // equal, or both unknown
    // Keeps the path as the search found it, not the resolved one, so the user sees the entry that
    // their PATH leads to.
    copies.push_back(CliCopy{candidate, before_self});
  }
  return copies;
}

std::optional<std::filesystem::path> desktop_cli_shadow_copy(const Env& env, bool windows) {
  if (!windows) return std::nullopt;
  auto local = env.get_nonempty("LOCALAPPDATA");
  if (!local) return std::nullopt;
  const std::filesystem::path base{std::string(*local)};
  // Without the desktop application's own copy there is nothing to shadow, so a copy under
  // Programs is then left unreported.
  if (!is_file(base / "Tavrel" / "tavrel.exe")) return std::nullopt;
  std::filesystem::path user_copy = base / "Programs" / "tavrel" / "tavrel.exe";
  if (!is_file(user_copy)) return std::nullopt;
  return user_copy;
}

void check_setup_state(Output& out, const CheckContext& context, StepList& steps) {
  if (!context.facts) {
    // The workspace matters only when setup.json is absent; with facts present, the portal URL is
    // judged there as well.
    if (context.in_workspace) return check_line(out, steps, "setup", "skip", kManagedByWorkspace);
    return check_line(out, steps, "setup", "fail", "no setup.json: tavrel setup has not run", context.setup_next);
  }
  const std::string& portal = context.facts->portal;
  // A value here means that the stored URL has an apex to move to, which makes the line a failure;
  // no value means that the URL stands as it is.
  if (auto apex = normalize_base_url(portal))
    return check_line(out, steps, "setup", "fail", old_portal_message(portal, *apex), "tavrel doctor --fix");
  check_line(out, steps, "setup", "ok", "setup.json present (" + portal + ")");
}

void check_os(Output& out, const CheckContext& context, StepList& steps) {
  if (context.in_workspace) return check_line(out, steps, "os", "skip", kManagedByWorkspace);
  auto verdict = context.probes.os_support(context.env, context.host);
  if (!verdict) return check_line(out, steps, "os", "skip", "nothing to check on this system");
  switch (verdict->kind) {
    case OsSupport::Kind::kSupported: return check_line(out, steps, "os", "ok", verdict->message);
    case OsSupport::Kind::kUnknown: return check_line(out, steps, "os", "warn", verdict->message);
    case OsSupport::Kind::kUnsupported: break;
  }
  CommandRunner& runner = context.host.runner;
  // Either lookup is enough. An unsupported system matters mainly for installing Netbird, so an
  // existing installation lowers the failure to a warning and drops the hint about installing by
  // hand.
  if (runner.has_program("netbird") || runner.find_program("netbird"))
    return check_line(out, steps, "os", "warn", verdict->message + "; Netbird is installed already");
  check_line(out, steps, "os", "fail", verdict->message, netbird_by_hand_hint());
}

void check_long_paths(Output& out, const CheckContext& context, StepList& steps) {
  switch (context.probes.long_paths_setting(context.host)) {
    case LongPathsView::kEnabled: return check_line(out, steps, "long_paths", "ok", "Windows long paths are enabled");
    case LongPathsView::kDisabled:
      return check_line(out, steps, "long_paths", "warn",
                  "Windows long paths are off: deep dependency trees (Python, npm) can fail past 260 characters",
                  "tavrel setup");
    case LongPathsView::kUnreadable:
      return check_line(out, steps, "long_paths", "warn", "could not read the Windows long paths setting");
    // Adds no line, unlike an unreadable setting, which is reported as a warning.
    case LongPathsView::kNotWindows: return;
  }
}

void check_defender(Output& out, const CheckContext& context, StepList& steps) {
  if (!context.host.windows) return;
  // The same list goes to the probe and into the messages, so the text names exactly the folders
  // that were asked about.
  const std::vector<std::string> folders = context.probes.defender_folders(context.env);
  const std::string list = joined(folders);
  switch (context.probes.defender(context.host, folders, context.config_dir)) {
    case DefenderView::kAllExcluded:
      return check_line(out, steps, "defender_dev", "ok", "Microsoft Defender does not scan " + list);
    case DefenderView::kSomeNotExcluded:
      return check_line(out, steps, "defender_dev", "warn",
                  "Microsoft Defender scans the dependency caches and project folder (" + list +
                      "): installs are much slower; tavrel setup excludes them",
                  "tavrel setup");
    case DefenderView::kHiddenFromNonAdmins:
      return check_line(out, steps, "defender_dev", "skip",
                  "Windows shows Microsoft Defender's exclusions to administrators only: tavrel setup adds "
                  "tavrel's folders in its administrator step");
    case DefenderView::kUnreadable:
      return check_line(out, steps, "defender_dev", "skip", "could not read Microsoft Defender's settings");
    // With Defender off there is nothing to report and no line is added; settings that could not
    // be read still give a "skip" line.
    case DefenderView::kDefenderOff: return;
  }
}

void check_dev_forward(Output& out, const CheckContext& context, StepList& steps) {
  // Maps the probe's view to the integer outcome that dev_forward_check_line takes. The starting
  // value already covers kNotApplicable, and that function decides whether an outcome gets a line
  // and what it says.
  int outcome = kDevForwardNotApplicable;
  switch (context.probes.dev_forward_rule(context.host)) {
    case DevForwardView::kPresent: outcome = kDevForwardReachable; break;
    case DevForwardView::kMissing: outcome = kDevForwardMissing; break;
    case DevForwardView::kUnreadable: outcome = kDevForwardUnreadable; break;
    case DevForwardView::kNotApplicable: break;
  }
  if (auto line = dev_forward_check_line(outcome, context.host.windows))
    check_line(out, steps, "dev_forward", line->status, line->message, line->next);
}

RebootReport describe_reboot_pending(Hypervisor& hyperv, const std::optional<std::filesystem::path>& vm_root) {
  auto reasons = hyperv.host_restart_pending();
  // No answer and an empty list of reasons differ: the first is "skip", the second is "ok".
  if (!reasons) return {"skip", "could not read whether a restart of this PC is pending", {}, std::nullopt};
  if (reasons->empty()) return {"ok", "no restart of this PC is pending", {}, std::nullopt};
  const std::string pending = describe_pending_host_restart(*reasons);
  if (vm_root) {
    for (const auto& name : recorded_vm_names(*vm_root)) {
      auto stats = hyperv.vm_stats(name, *vm_root / "vms" / name);
      // A stopped VM, or one without statistics or heartbeat codes, says nothing about booting.
      // The emptiness test must stay ahead of the front() call below.
      if (!stats || !stats->running || stats->heartbeat.empty()) continue;
      const std::int64_t code = stats->heartbeat.front();
      // Code 13 counts at once, code 12 from 300 seconds of uptime: at 120 seconds the VM may
      // still be starting and is passed over. An unknown uptime counts as 0, so it is passed over
      // too.
      if (code == kLostCommunication || (code == kNoContact && stats->uptime_s.value_or(0) >= 300))
        return {"warn", name + " runs but has not booted: " + pending + ", the likely cause; VMs may not start until then",
                *reasons, name};
    }
  }
  // Reached when there is no VM root or no recorded VM fits; the pending restart is still worth a
  // warning, just without a victim.
  return {"warn", pending + "; VMs may not start until then", *reasons, std::nullopt};
}

void check_reboot_pending(Output& out, const CheckContext& context, StepList& steps, Hypervisor* hyperv) {
  // `hyperv` may be null, and it is dereferenced just below, so this test has to come first.
  if (context.in_workspace || !context.host.windows || !hyperv) return;
  RebootReport report = describe_reboot_pending(*hyperv, vm_root_dir(context.env));
  const bool warn = report.state == "warn";
  // The same five keys are present whatever the outcome: the action, cause and VM become null and
  // the hint an empty string where they do not apply, so a reader need not test for missing keys.
  json args{{"action", warn ? json("restart_pc") : json(nullptr)},
            {"hint", warn ? "Save your work, then restart this PC when it suits you." : ""},
            {"reasons", report.reasons},
            {"cause", report.vm ? json("vm_not_booting") : json(nullptr)},
            {"vm", report.vm ? json(*report.vm) : json(nullptr)}};
  // No next command is given, because restarting is left to the user; the "action" argument
  // carries it instead.
  check_line(out, steps, "reboot_pending", report.state, report.message, std::nullopt, std::move(args));
}

void check_tailscale(Output& out, const CheckContext& context, StepList& steps) {
  if (context.in_workspace) return check_line(out, steps, "tailscale", "skip", kManagedByWorkspace);
  // Whether Tailscale runs is asked only once it is known to be installed. Not being installed is
  // a good result, not a skipped one.
  if (!tailscale_installed(context.host)) return check_line(out, steps, "tailscale", "ok", "Tailscale is not installed");
  if (context.probes.tailscale_running(context.host)) {
    return check_line(out, steps, "tailscale", "warn",
                context.host.windows
                    ? "Tailscale is running: fine alongside the Tavrel VPN; if the lab's names do not resolve, run "
                      "tavrel doctor"
                    : "Tailscale is running: fine alongside the Tavrel VPN; if the lab's names do not resolve, see "
                      "the Tailscale paragraph of docs/runbooks/targets.md");
  }
  check_line(out, steps, "tailscale", "ok", "Tailscale is not running");
}

void check_lab_network(Output& out, const CheckContext& context, StepList& steps) {
  if (context.in_workspace) return check_line(out, steps, "lab_network", "skip", kManagedByWorkspace);
  // The probe below takes the facts by reference, so their absence has to be handled first.
  if (!context.facts) return check_line(out, steps, "lab_network", "skip", kNeedsSetupJson);
  OverlapView overlap = context.probes.lab_network_overlap(context.host, *context.facts);
  switch (overlap.kind) {
    case OverlapView::Kind::kClear:
      return check_line(out, steps, "lab_network", "ok", "no local network overlaps the lab's");
    case OverlapView::Kind::kNoLabNetworks:
      return check_line(out, steps, "lab_network", "skip", "setup.json has no lab_networks");
    case OverlapView::Kind::kConflict:
      // The first suggested command becomes the next step. The list can be empty, and front() must
      // not be called then.
      return check_line(out, steps, "lab_network", "fail", overlap.message,
                  overlap.commands.empty() ? std::optional<std::string>() : overlap.commands.front());
    case OverlapView::Kind::kUnknown: return check_line(out, steps, "lab_network", "skip", kCannotTell);
  }
}

// Adds one "ca" line and one "ca_store" line on each path, skipped ones included; ca_component in
// prerequisite_components.cpp looks both up by name.
void check_lab_ca(Output& out, const CheckContext& context, StepList& steps) {
  if (context.in_workspace || !context.facts) {
    std::string_view why = context.in_workspace ? kManagedByWorkspace : kNeedsSetupJson;
    check_line(out, steps, "ca", "skip", why);
    return check_line(out, steps, "ca_store", "skip", why);
  }
  auto pem = read_pinned_ca(context.config_dir);
  // Has three outcomes: true, false, and no value when the comparison could not be made. A missing
  // pin is tested before them, so it is reported as missing and not as unknown.
  auto matches = context.probes.pinned_ca_matches(context.config_dir, *context.facts);
  if (!pem) {
    check_line(out, steps, "ca", "fail", "no CA pinned", context.setup_next);
  } else if (!matches) {
    check_line(out, steps, "ca", "skip", kCannotTell);
  } else if (*matches) {
    check_line(out, steps, "ca", "ok", "the lab CA is pinned and matches the expected SHA-256");
  } else {
    check_line(out, steps, "ca", "fail", "the pinned CA is not the one the lab publishes", context.setup_next);
  }
  // Without a pinned certificate there is nothing to look for in the system store. This return
  // also guarantees that `*pem` below has a value.
  if (!pem) return check_line(out, steps, "ca_store", "skip", kCannotTell);
  // The doctor writes nothing: a pin that holds more than its certificates is named to no
  // command, and setup writes it again before it trusts it.
  const auto file = canonical_pin_as_it_is(context.config_dir);
  CaStoreView store = context.probes.ca_store(context.env, context.host,
                                              file ? file->path() : pinned_ca_shown(context.config_dir), *pem);
  switch (store.trusted) {
    case CaTrust::kYes: return check_line(out, steps, "ca_store", "ok", "the lab CA is trusted by the system");
    case CaTrust::kCannotTell: return check_line(out, steps, "ca_store", "skip", kCannotTell);
    case CaTrust::kNo:
      if (!file)
        return check_line(out, steps, "ca_store", "fail",
                          "the lab CA is not in the system store, and the pin holds more than its certificates: run "
                          "tavrel setup",
                          "tavrel setup");
      // The store's own install command is preferred; the context's setup command stands in when
      // the probe gave none.
      return check_line(out, steps, "ca_store", "fail", "the lab CA is not in the system store",
                  store.install_command.value_or(context.setup_next));
  }
}

void check_cli_copies(Output& out, const CheckContext& context, StepList& steps) {
  // Returns at once, so a shadowing copy gives one line with its own remedy and the general
  // comparison of copies is not run.
  if (auto shadow = desktop_cli_shadow_copy(context.env, context.host.windows))
    return check_line(out, steps, "cli_copies", "warn",
                shadow->string() + " shadows the desktop app's tavrel, the one CLI that updates",
                "tavrel doctor --fix");
  const std::vector<CliCopy> copies = running_copies(context);
  if (copies.empty()) return check_line(out, steps, "cli_copies", "ok", "one tavrel (or identical copies)");
  std::vector<std::string> listed;
  for (const auto& copy : copies) listed.push_back(copy.path.string() + (copy.first_on_path ? " (first on the PATH)" : ""));
  check_line(out, steps, "cli_copies", "warn",
             "another tavrel differs from the running " + context.host.self_path.string() + ": " + joined(listed),
             "tavrel update");
}

void check_cli_pinned(Output& out, const CheckContext& context, StepList& steps) {
  // The running program goes first, so when it is pinned itself, the unpin command below names it
  // rather than another copy.
  std::vector<std::filesystem::path> candidates = {context.host.self_path};
  for (auto& copy : running_copies(context)) candidates.push_back(std::move(copy.path));
  std::vector<std::string> pinned;
  std::optional<std::filesystem::path> first;
  for (const auto& path : candidates) {
    auto pin = read_pin_reason(path);
    if (!pin) continue;
    if (!first) first = path;
    pinned.push_back(path.string() + " (" + *pin + ")");
  }
  // No pin means no line. Otherwise the message lists all the pinned paths found, while the
  // command names the first: with pins on the second and third candidates, it names the second.
  if (!first) return;
  check_line(out, steps, "cli_pinned", "warn", "tavrel update leaves a pinned build alone: " + joined(pinned),
             shown_command({"tavrel", "update", "--unpin", "--bin", first->string()}));
}

AgentsLine describe_agents(const json& status) {
  // value() throws on anything but an object, hence the test. A status of the wrong shape ends up
  // as an empty list and so as "skip".
  const json agents = status.is_object() ? status.value("agents", json()) : json();
  const std::vector<json> entries = agents.is_array() ? agents.get<std::vector<json>>() : std::vector<json>{};
  const auto installed = installed_agent_entries(entries);
  if (installed.empty()) return {"skip", "no agent CLI installed", std::nullopt};
  for (const json& entry : installed) {
    const json* agent = &entry;
    // Only an explicit false counts as not signed in; a missing or null "signed_in" passes. The
    // first entry that fails decides the line, so later ones are not named.
    if (agent->value("signed_in", json()) != json(false)) continue;
    const json kind = agent->value("kind", json());
    const json login = agent->value("login", json());
    // The fields are checked for being strings before use: an unusable kind becomes "an agent",
    // and an unusable login leaves the line without a next command.
    return {"warn", (kind.is_string() ? kind.get<std::string>() : std::string("an agent")) + " is installed but not signed in",
            login.is_string() ? std::optional<std::string>(login.get<std::string>()) : std::nullopt};
  }
  return {"ok", std::to_string(installed.size()) + " agent CLI(s) installed and signed in", std::nullopt};
}

void check_agents(Output& out, const CheckContext& context, StepList& steps) {
  AgentsLine line = describe_agents(agents_status_json(context.env, context.host.runner));
  check_line(out, steps, "agents", line.state, line.message, std::move(line.next));
}

}  // namespace tavrel
