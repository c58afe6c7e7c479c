/*
 * Carries out a finished plan for hosting VMs: first the hypervisor and its host-only network,
 * then the tools, and on Linux a last probe of the libvirt session. Work that changes the machine
 * is followed by a fresh look at it, and the step lines rest on that look rather than on an exit
 * status alone. Work left undone does not stop the run: it becomes a manual step, usually with its
 * command added to run.commands. The session probe comes last, so its error can carry the steps
 * and commands gathered before it.
 */
#include "cli/src/vm/host/prepare_vm_host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/output/output.hpp"

namespace tavrel {
namespace {

// An explicit empty object, because a default-constructed json value would be null.
const nlohmann::json kNoArgs = nlohmann::json::object();

// The states used here: "skip" was fine already, "done" was achieved in this run, "manual" is left
// to the person, "warn" is installed but not found, and "fail" is a session that does not answer.
void step(VmSetupRun& run, Output& out, std::string_view name, std::string_view state,
          std::string_view message, const std::optional<std::string>& next = std::nullopt) {
  record_setup_step(run.steps, out, name, state, kNoArgs, message, next);
}

// Asks the runner afresh on each call, so calling it after an install shows what the install
// changed.
std::vector<std::string> missing_vm_programs(SetupHost& host) {
  std::vector<std::string> missing;
  for (auto program : kLinuxVmPrograms)
    if (!host.runner.has_program(program)) missing.emplace_back(program);
  return missing;
}

// An empty list gives empty text; "virsh" and "certutil" with ", " give "virsh, certutil".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// The packages come before the network, because the network's commands need the virsh that they
// bring.
void prepare_linux(Output& out, VmSetupRun& run, SetupHost& host, const LinuxHypervisorPart& part) {
  if (part.missing_programs.empty()) {
    step(run, out, "libvirt", "skip", "libvirt, QEMU and virt-install are installed");
  } else {
    bool installed = false;
    if (part.install) {
      const auto& shown = part.install->sudo_command;
      out.emit_keyed_step("hypervisor.installing", {{"command", shown}},
                          "installing libvirt, QEMU, virt-install and OVMF: " + shown);
      // The programs are looked up again only after the script succeeded, and both must hold: a
      // script can end well and still leave a program missing.
      installed = run.batch.run_admin_steps_with_sudo(AdminStep::kHypervisor, part.install->script) &&
                  missing_vm_programs(host).empty();
    }
    if (installed) {
      run.batch.mark(AdminStep::kHypervisor, true);
      step(run, out, "libvirt", "done", "libvirt, QEMU, virt-install and OVMF are installed");
    } else {
      run.batch.mark(AdminStep::kHypervisor, false);
      const std::string command =
          part.install ? interactive_sudo(part.install->sudo_command)
                       : "install libvirt, QEMU, virt-install and OVMF with your package manager "
                         "(docs/runbooks/dev-vm.md)";
      // The script can fail although every program is now found. The plan's list then fills the
      // message, which would otherwise name nothing.
      auto still_missing = missing_vm_programs(host);
      if (still_missing.empty()) still_missing = part.missing_programs;
      const std::string message =
          "libvirt is not installed: " + joined(still_missing, ", ") + " missing";
      out.emit_warning(message + ": run " + command);
      step(run, out, "libvirt", "manual", message, command);
      run.commands.push_back(command);
    }
  }

  // Asks the runner instead of the plan, since the install above may just have added virsh.
  // Returning here leaves the network step of the batch unmarked.
  if (!host.runner.has_program("virsh")) {
    step(run, out, "vm_network", "manual", "the host-only network needs libvirt, which is not installed",
         std::string("tavrel setup --vm"));
    return;
  }
  // Two copies: before is changed further down, and after keeps the planned state when there are
  // no commands to run.
  HostOnlyState before = part.network;
  HostOnlyState after = before;
  std::optional<std::string> next;
  const auto net_cmds = linux_hostonly_commands(before);
  if (!net_cmds.empty()) {
    const auto joined_cmds = join_root_commands(net_cmds);
    const auto& display = joined_cmds.sudo_command;
    out.emit_keyed_step(
        "vm_network.making",
        {{"network", "tavrel"}, {"cidr", kHostonlyCidr}, {"command", display}},
        fmt::format("the host-only network {} ({}): {}", "tavrel", kHostonlyCidr, display));
    // A failure here only prepares the command for the person; whether the network is ready is
    // decided by the probe that follows in both cases.
    if (!run.batch.run_admin_steps_with_sudo(AdminStep::kHostonlyNetwork, joined_cmds.script)) {
      next = interactive_sudo(display);
      out.emit_warning("run: " + *next);
      run.commands.push_back(*next);
    }
    after = carry_hostonly_conflict(probe_libvirt_hostonly(host), before);
  }
  run.batch.mark(AdminStep::kHostonlyNetwork, after.ready);
  // A network the batch made in this run is reported made, not found.
  if (run.batch.completed(AdminStep::kHostonlyNetwork)) before.ready = false;
  report_hostonly_network(out, run.steps, run.commands, before, after, true, next);
}

// Works on a copy of the planned state and refreshes it after the elevated script, while planned
// stays untouched so that the report can tell "was there" from "made now".
void prepare_windows(Output& out, VmSetupRun& run, SetupHost& host, const HypervState& planned) {
  HypervState s = planned;
  // Built before anything runs: text holds the full commands one per line for pasting, and summary
  // holds their short forms on one line for messages.
  const auto cmds = hyperv_admin_commands(s);
  std::vector<std::string> summaries;
  for (const auto& command : cmds) summaries.push_back(admin_script_summary(command));
  const std::string text = joined(cmds, "\n");
  const std::string summary = joined(summaries, "; ");

  // One script may hold both kinds of work, but it is filed under one step. With the feature on
  // and the person not yet a member, this is the hypervisor step; with both in place, it is the
  // network step.
  const bool hyperv_work = !(s.feature || s.ready) || !s.member;
  const AdminStep k = hyperv_work ? AdminStep::kHypervisor : AdminStep::kHostonlyNetwork;
  const bool covered = run.batch.covers(k);

  // Only JSON output without a covering batch skips the elevation, and then the commands are
  // handed over as an action. An empty list also enters here, so no action without commands is
  // written.
  if (cmds.empty() || !out.is_json() || covered) {
    if (auto script = hyperv_admin_script(s)) {
      if (!covered) {
        out.emit_keyed_step("vm.uac", kNoArgs,
                            "Windows asks to confirm the administrator changes (Hyper-V, Hyper-V "
                            "Administrators, the host-only network): choose Yes");
      }
      // A bad outcome is only a warning: the script may have done part of its work, so the state
      // is read again either way.
      const auto outcome = run.batch.run_admin_script(k, *script);
      if (auto failure = admin_powershell_failure_text(outcome))
        out.emit_warning("the administrator PowerShell did not end well: " + *failure);
      // When the state cannot be read, the planned one stands and the work is reported as still to
      // do. The edition and SID always stay those of the plan.
      if (auto now = read_hyperv_state(host)) {
        s.feature = now->feature;
        s.ready = now->ready;
        s.member = now->member;
        s.token = now->token;
        s.network = carry_hostonly_conflict(now->network, planned.network);
      }
    }
  } else {
    out.emit_action("run this in an administrator PowerShell, then tavrel setup --vm again",
                    {{"command", text}});
  }

  if (!cmds.empty()) {
    // A feature that still waits for a restart counts as done here, because no administrator work
    // is left for it.
    run.batch.mark(AdminStep::kHypervisor, (s.feature || s.ready) && s.member);
    // Done means that no network script is left to run now, not that the network exists: before
    // Hyper-V runs it can be true while the step line still says manual.
    run.batch.mark(AdminStep::kHostonlyNetwork,
                    windows_hostonly_scripts(s.network, s.ready).empty());
  }
  if (!hyperv_admin_commands(s).empty()) {
    out.emit_warning("in an administrator PowerShell, run: " + summary);
    run.commands.push_back(text);
  }

  // Tests the plan, so "skip" means that Hyper-V ran before this run. A feature enabled since then
  // needs a restart, which run.reboot passes on to setup.
  if (planned.ready) {
    step(run, out, "hyperv", "skip", "Hyper-V is enabled");
  } else if (s.feature) {
    step(run, out, "hyperv", "manual", "Hyper-V is enabled: it starts once Windows restarts",
         std::string("restart Windows"));
    run.reboot = true;
  } else {
    step(run, out, "hyperv", "manual", "Hyper-V is not enabled (administrator PowerShell)", summary);
  }

  if (!s.member) {
    step(run, out, "hyperv_group", "manual",
         "you are not in Hyper-V Administrators (administrator PowerShell)", summary);
  } else if (!s.token) {
    step(run, out, "hyperv_group", "manual",
         "you are added to Hyper-V Administrators: sign out and sign in again to finish",
         std::string("sign out and sign in again"));
    run.sign_out = true;
  } else {
    step(run, out, "hyperv_group", planned.member ? "skip" : "done", "you are in Hyper-V Administrators");
  }

  // Gets both the planned and the current network, so that it can tell a network found from one
  // made.
  report_hostonly_network(out, run.steps, run.commands, planned.network, s.network, s.ready, summary);
}

// Handles the tools in table order, giving each exactly one step line: in place, missing or too
// old.
void prepare_tools(Output& out, VmSetupRun& run, SetupHost& host, const VmHostPlan& plan) {
  for (const auto& tool : managed_tools()) {
    const std::string name(tool.name);
    // Compared by address, so the plan's pointers must point into the managed_tools() table; a
    // copied entry would count as installed.
    const bool missing = std::find(plan.missing_tools.begin(), plan.missing_tools.end(), &tool) !=
                         plan.missing_tools.end();
    const auto outdated =
        std::find_if(plan.outdated_tools.begin(), plan.outdated_tools.end(),
                     [&](const auto& entry) { return entry.first == &tool; });
    if (!missing && outdated == plan.outdated_tools.end()) {
      step(run, out, name, "skip", name + " is installed");
      continue;
    }
    // Keeps the warning, the list of commands and the step line in agreement for everything left
    // to the person.
    const auto manual = [&](const std::string& message, const std::string& shown) {
      out.emit_warning(message + ": run " + shown);
      run.commands.push_back(shown);
      step(run, out, name, "manual", message, shown);
    };
    if (missing) {
      const auto [ok, shown] = install_tool(out, host, tool, false);
      if (!ok) {
        manual(name + " is not installed", shown);
      } else if (!tool_present(host, plan.search, name)) {
        // The install ended well, so there is no command to repeat; a new terminal may pick up a
        // changed PATH that this process does not see.
        step(run, out, name, "warn",
             name + " was installed but is not found yet, under any of its names: open a new "
                    "terminal");
      } else if (auto version = tool_version(host, plan.search, name)) {
        step(run, out, name, "done", name + " " + version_text(*version) + " is installed");
      } else {
        // The tool is there but gave no readable version, which is no reason to call the install
        // failed.
        step(run, out, name, "done", name + " is installed");
      }
      continue;
    }
    const auto& found = outdated->second;
    // Read without a check, so a plan may list a tool as outdated only if the table gives it a
    // minimum; cosign has none.
    const auto& minimum = *tool.minimum;
    const auto [ok, shown] = install_tool(out, host, tool, true);
    // Read even after a failed upgrade, because the message below prefers the current version to
    // the one found while planning.
    const auto now = tool_version(host, plan.search, name);
    // Success alone is not enough: if 1.3.1 was installed but an older 1.1.0 comes first on PATH,
    // the version read is still 1.1.0, below 1.2.0, and the step stays manual.
    if (ok && now && *now >= minimum) {
      step(run, out, name, "done",
           fmt::format("{} upgraded from {} to {}", name, version_text(found), version_text(*now)));
    } else {
      manual(fmt::format("{} {} is older than {} and was not upgraded (another one may come first "
                         "on PATH)",
                         name, version_text(now.value_or(found)), version_text(minimum)),
             shown);
    }
  }
}

}  // namespace

std::expected<void, CommandError> prepare_vm_host(Output& out, VmSetupRun& run, SetupHost& host,
                                                  const VmHostPlan& plan) {
  const auto* linux_part = std::get_if<LinuxHypervisorPart>(&plan.hypervisor);
  if (linux_part) {
    prepare_linux(out, run, host, *linux_part);
  } else {
    prepare_windows(out, run, host, std::get<HypervState>(plan.hypervisor));
  }
  prepare_tools(out, run, host, plan);
  // Windows has no libvirt session, and with a program missing the probe could not succeed. The
  // run then ends without an error, its gaps already reported as manual steps.
  if (!linux_part || !missing_vm_programs(host).empty()) return {};

  auto session = host.runner.run_program("virsh", {"-c", "qemu:///session", "list"});
  if (session && session->success) {
    // "done" when this run had programs to install, "skip" when none was missing from the start.
    step(run, out, "libvirt_session", linux_part->missing_programs.empty() ? "skip" : "done",
         "libvirt answers on qemu:///session");
    return {};
  }
  const std::string message = "libvirt does not answer on qemu:///session";
  const std::string next =
      "check that KVM is enabled (BIOS virtualization, /dev/kvm) and that virsh -c "
      "qemu:///session list answers";
  // Recorded before the error is built, so that the steps inside the error include this failure.
  step(run, out, "libvirt_session", "fail", message, next);
  return std::unexpected(with_error_data(
      with_next_hint(new_command_error(exit_code::kIncomplete, message), next),
      {{"commands", run.commands}, {"steps", run.steps}}));
}

}  // namespace tavrel
