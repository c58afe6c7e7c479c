#include "cli/src/setup/setup_survey.hpp"

#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool session_usable(const Env& env, const std::filesystem::path& config_dir, const Facts& facts) {
  auto loaded = load_session(config_dir);
  if (!loaded || !*loaded) return false;
  const Session& session = **loaded;
  if (without_trailing_slashes(session.portal) != without_trailing_slashes(facts.portal) || !session.tokens) return false;
  const std::uint64_t now = now_unix(env);
  const Tokens& tokens = *session.tokens;
  if (tokens.expires_at > now + 30) return true;
  return tokens.refresh_token && (!tokens.refresh_expires_at || *tokens.refresh_expires_at > now);
}

}  // namespace

bool hostonly_network_pending(const VmHostPlan& plan) {
  if (const auto* hyperv = std::get_if<HypervState>(&plan.hypervisor))
    return hyperv->ready && !hyperv->network.ready && !hyperv->network.conflict;
  const HostOnlyState& network = std::get<LinuxHypervisorPart>(plan.hypervisor).network;
  return !network.ready && !network.conflict && !network.commands.empty();
}

bool netbird_missing(const SetupSurvey& survey) { return std::holds_alternative<netbird::NotInstalled>(survey.netbird); }

std::expected<SetupSurvey, CommandError> collect_admin_plan(Output& out, SetupRun& run, const Env& env,
                                                            const std::filesystem::path& config_dir, SetupHost& host,
                                                            const Facts& facts, bool with_vm) {
  SetupSurvey survey;
  survey.with_vm = with_vm;
  survey.trust_store = detect_trust_store(host, env);
  survey.netbird = probe_netbird(host.runner, facts.netbird_management_url);
  survey.lab_ca_pin = matching_pinned_ca(config_dir, facts);
  survey.lab_ca_pinned = survey.lab_ca_pin.has_value();
  survey.session_usable = session_usable(env, config_dir, facts);
  if (host.windows) {
    survey.vc_runtime_needed = vc_runtime_missing(env);
    survey.odbc = find_odbc_driver_registration(host, "ODBC Driver 18 for SQL Server");
  }
  survey.long_paths = probe_long_paths(host);
  survey.defender = probe_defender(host, env, config_dir);
  survey.dev_forward = probe_dev_forward(host);
  if (with_vm) {
    // Read before the one confirmation, so that a Windows without Hyper-V stops setup first.
    SystemInterfaceLister lister;
    survey.vm_host = TAVREL_TRY(check_hypervisors(out, run.steps, host, lister, env, true));
    // The dev forward rule goes on the host-only network, which this run is about to make.
    if (survey.vm_host && survey.dev_forward == DevForwardState::kNoNetwork && hostonly_network_pending(*survey.vm_host))
      survey.dev_forward = DevForwardState::kMissing;
  }
  return survey;
}

std::vector<std::string> list_planned_changes(const SetupSurvey& survey, SetupHost& host,
                                              const std::filesystem::path& config_dir, const Facts& facts,
                                              bool in_workspace) {
  std::vector<std::string> lines;
  if (in_workspace) return lines;
  if (netbird_missing(survey)) lines.push_back("install Netbird: " + netbird_install_command(host.windows));
  if (!std::holds_alternative<netbird::Connected>(survey.netbird))
    lines.push_back("connect Netbird: " + netbird_up_command(facts.netbird_management_url));
  if (!survey.lab_ca_pinned) lines.push_back("pin the lab CA (checked against the expected SHA-256)");
  if (auto trust = lab_ca_plan_command(survey.lab_ca_pinned, survey.trust_store, host, config_dir))
    lines.push_back("trust the lab CA: " + *trust);
  if (!git_available(host))
    if (auto command = git_install_command(host)) lines.push_back("install git: " + *command);
  if (host.windows && survey.vc_runtime_needed)
    lines.push_back("install the Visual C++ runtime DBDelve needs: " + winget_command_text("Microsoft.VCRedist.2015+.x64"));
  if (host.windows && survey.odbc == OdbcDriverState::kCouldNotCheck)
    lines.push_back("check whether SQL Server ODBC Driver 18 is installed");
  if (host.windows && survey.odbc == OdbcDriverState::kMissing)
    lines.push_back("install SQL Server ODBC Driver 18: " + winget_command_text("Microsoft.msodbcsql.18"));
  if (survey.long_paths == LongPathsState::kDisabled)
    lines.push_back("enable Windows long paths (paths over 260 characters): " + std::string(kLongPathsCommand));
  if (defender_wanted(survey.defender.state))
    lines.push_back("exclude tavrel's dependency caches and your project folder from Microsoft Defender's real-time scan: " +
                    join_texts(survey.defender.folders, ", "));
  // Off Windows mise's installer is a downloaded script that setup leaves to the person to run.
  if (!mise_present(host))
    lines.push_back((host.windows ? "install mise (developer tools): " : "hand you mise's installer to run yourself (developer tools): ") +
                    mise_person_command(host.windows));
  if (auto line = dev_forward_change_line(survey.dev_forward, host.windows)) lines.push_back(*line);
  // A git still to install has no helper yet: the step writes it once git is there.
  if (!git_available(host) || !git_helper_configured(host, facts.gitlab_host))
    lines.push_back("configure git's credential helper for " + facts.gitlab_host);
  if (!survey.session_usable) lines.push_back("log in to " + facts.portal);
  if (survey.vm_host) {
    if (const auto* hyperv = std::get_if<HypervState>(&survey.vm_host->hypervisor)) {
      for (const auto& command : hyperv_admin_commands(*hyperv))
        lines.push_back("as administrator (Windows asks to confirm): " + admin_script_summary(command));
    } else {
      const auto& linux_side = std::get<LinuxHypervisorPart>(survey.vm_host->hypervisor);
      if (!linux_side.missing_programs.empty() && linux_side.install)
        lines.push_back("install libvirt, QEMU, virt-install and OVMF: " + linux_side.install->sudo_command);
      if (const auto commands = linux_hostonly_commands(linux_side.network); !commands.empty())
        lines.push_back("the host-only network of tavrel vm (" + std::string(kHostonlyCidr) +
                        ", isolated): " + join_root_commands(commands).sudo_command);
    }
  }
  return lines;
}

void plan_vm_items(const VmHostPlan& plan, AdminBatch& batch) {
  if (const auto* hyperv = std::get_if<HypervState>(&plan.hypervisor)) {
    // One script for Hyper-V, its group and the network, under the item the preparation uses;
    // the network is an item of its own too, without a script, when that script also makes it.
    if (auto script = hyperv_admin_script(*hyperv)) {
      const bool hyperv_work = !(hyperv->feature || hyperv->ready) || !hyperv->member;
      const bool network_work = !windows_hostonly_scripts(hyperv->network, hyperv->ready).empty();
      batch.record(hyperv_work ? AdminId::kHypervisor : AdminId::kHostonlyNetwork, std::move(script));
      if (hyperv_work && network_work) batch.record(AdminId::kHostonlyNetwork, std::nullopt);
    }
    return;
  }
  const auto& linux_side = std::get<LinuxHypervisorPart>(plan.hypervisor);
  // Packages no manager here can install are still administrator work, left to the person.
  if (!linux_side.missing_programs.empty())
    batch.record(AdminId::kHypervisor,
                 linux_side.install ? std::optional<std::string>(linux_side.install->script) : std::nullopt);
  if (const auto commands = linux_hostonly_commands(linux_side.network); !commands.empty())
    batch.record(AdminId::kHostonlyNetwork, join_root_commands(commands).script);
}

void plan_admin_items(const SetupSurvey& survey, AdminBatch& batch, SetupHost& host,
                      const std::filesystem::path& config_dir, const std::optional<PinnedCaFile>& lab_ca_file,
                      bool in_workspace) {
  if (in_workspace) return;
  // Off Windows Netbird's installer is handed to the person, so it is no item of the batch.
  if (netbird_missing(survey) && host.windows) batch.record(AdminId::kNetbird, winget_script_line("Netbird.Netbird"));
  if (lab_ca_plan_command(survey.lab_ca_pinned, survey.trust_store, host, config_dir)) {
    std::optional<std::string> script;
    if (survey.lab_ca_pin && lab_ca_file)
      script = lab_ca_admin_script(survey.trust_store, lab_ca_file->path(), *survey.lab_ca_pin);
    batch.record(AdminId::kLabCa, script);
  }
  if (!git_available(host))
    if (auto command = git_install_command(host))
      batch.record(AdminId::kGit, host.windows ? winget_script_line("Git.Git") : *command);
  if (host.windows && survey.vc_runtime_needed)
    batch.record(AdminId::kVcRuntime, winget_script_line("Microsoft.VCRedist.2015+.x64"));
  if (host.windows && survey.odbc == OdbcDriverState::kMissing)
    batch.record(AdminId::kOdbc, winget_script_line("Microsoft.msodbcsql.18"));
  if (survey.long_paths == LongPathsState::kDisabled) batch.record(AdminId::kLongPaths, std::string(kLongPathsScript));
  if (defender_wanted(survey.defender.state))
    batch.record(AdminId::kDefenderDev, defender_exclusion_script(survey.defender.folders));
  if (wants_dev_forward_rule(survey.dev_forward, host.windows))
    batch.record(AdminId::kDevForward, dev_forward_commands(host).admin_script);
  if (survey.vm_host) plan_vm_items(*survey.vm_host, batch);
}

}  // namespace tavrel
