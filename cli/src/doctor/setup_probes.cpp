#include "cli/src/doctor/setup_probes.hpp"

#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/setup/os_support.hpp"
#include "cli/src/setup/setup_run.hpp"

namespace tavrel {

// Each answer comes from machine setup's own probe; the few that still answer "cannot tell" are
// wired by the doctor's own code.

std::optional<OsSupport> probe_os_support(const Env& env, SetupHost& host) {
  auto verdict = read_os_support(env, host);
  if (!verdict) return std::nullopt;
  switch (verdict->state) {
    case OsVerdict::State::kOk: return OsSupport{OsSupport::Kind::kSupported, verdict->message};
    case OsVerdict::State::kFail: return OsSupport{OsSupport::Kind::kUnsupported, verdict->message};
    case OsVerdict::State::kWarn: break;
  }
  return OsSupport{OsSupport::Kind::kUnknown, verdict->message};
}

std::vector<std::string> probe_defender_folders(const Env& env) { return defender_exclusion_paths(env); }

DefenderView probe_defender(SetupHost& host, const std::vector<std::string>& folders,
                            const std::filesystem::path& config_dir) {
  switch (read_defender_state(host, folders, config_dir)) {
    case DefenderState::kExcluded: return DefenderView::kAllExcluded;
    case DefenderState::kMissing: return DefenderView::kSomeNotExcluded;
    case DefenderState::kHidden: return DefenderView::kHiddenFromNonAdmins;
    case DefenderState::kInactive: return DefenderView::kDefenderOff;
    case DefenderState::kUnreadable:
    case DefenderState::kNotWindows: break;
  }
  return DefenderView::kUnreadable;
}

DevForwardView probe_dev_forward_rule(SetupHost& host) {
  switch (probe_dev_forward(host)) {
    case DevForwardState::kPresent: return DevForwardView::kPresent;
    case DevForwardState::kMissing: return DevForwardView::kMissing;
    case DevForwardState::kUnreadable: return DevForwardView::kUnreadable;
    case DevForwardState::kNoNetwork:
    case DevForwardState::kNoFirewall: break;
  }
  return DevForwardView::kNotApplicable;
}

bool probe_tailscale_running(SetupHost&) { return false; }

OverlapView probe_lab_network_overlap(SetupHost&, const Facts&) { return {}; }

std::optional<bool> probe_pinned_ca_matches(const std::filesystem::path&, const Facts&) { return std::nullopt; }

CaStoreView probe_ca_store(SetupHost&, const std::filesystem::path&, const std::string&) { return {}; }

LongPathsView probe_long_paths_setting(SetupHost& host) {
  switch (probe_long_paths(host)) {
    case LongPathsState::kEnabled: return LongPathsView::kEnabled;
    case LongPathsState::kDisabled: return LongPathsView::kDisabled;
    case LongPathsState::kUnreadable: return LongPathsView::kUnreadable;
    case LongPathsState::kNotWindows: break;
  }
  return LongPathsView::kNotWindows;
}

std::optional<bool> probe_git_helper_configured(SetupHost& host, const std::string& gitlab_host) {
  if (!host.runner.has_program("git")) return std::nullopt;
  return git_helper_configured(host, gitlab_host);
}

std::optional<DnsView> probe_lab_dns(SetupHost&, const std::string&) { return std::nullopt; }

std::optional<std::expected<void, CommandError>> probe_gitlab_token(SetupHost&, const std::filesystem::path&,
                                                                    const std::string&) {
  return std::nullopt;
}

StepList configure_git_helper_steps(Output& out, SetupHost& host, const Facts& facts) {
  SetupRun run;
  configure_git_helper(out, run, host, facts);
  return run.steps;
}

std::string netbird_install_display(bool windows) { return netbird_install_command(windows); }

}  // namespace tavrel
