#include "cli/src/doctor/setup_probes.hpp"

namespace tavrel {

// Until machine setup's own probes are in this build, each answer is the honest "cannot tell".

std::optional<OsSupport> probe_os_support(const Env&, SetupHost&) { return std::nullopt; }

std::vector<std::string> probe_defender_folders(const Env&) { return {}; }

DefenderView probe_defender(SetupHost&, const std::vector<std::string>&, const std::filesystem::path&) {
  return DefenderView::kUnreadable;
}

DevForwardView probe_dev_forward_rule(SetupHost&) { return DevForwardView::kNotApplicable; }

bool probe_tailscale_running(SetupHost&) { return false; }

OverlapView probe_lab_network_overlap(SetupHost&, const Facts&) { return {}; }

std::optional<bool> probe_pinned_ca_matches(const std::filesystem::path&, const Facts&) {
  return std::nullopt;
}

CaStoreView probe_ca_store(SetupHost&, const std::filesystem::path&, const std::string&) { return {}; }

LongPathsView probe_long_paths_setting(SetupHost& host) {
  return host.windows ? LongPathsView::kUnreadable : LongPathsView::kNotWindows;
}

std::optional<bool> probe_git_helper_configured(SetupHost&, const std::string&) {
  return std::nullopt;
}

std::optional<DnsView> probe_lab_dns(SetupHost&, const std::string&) { return std::nullopt; }

std::optional<std::expected<void, CommandError>> probe_gitlab_token(SetupHost&, const std::filesystem::path&,
                                                                    const std::string&) {
  return std::nullopt;
}

StepList configure_git_helper_steps(Output&, SetupHost&, const Facts&) { return {}; }

std::string netbird_install_display(bool windows) {
  return windows ? "winget install --id Netbird.Netbird -e --source winget" : "tavrel setup";
}

}  // namespace tavrel

namespace tavrel {

std::optional<std::string> normalize_base_url(std::string_view address) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  auto start = address.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::nullopt;
  address = address.substr(start, address.find_last_not_of(kBlanks) - start + 1);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(scheme_end + 3);
  std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  if (!(host.starts_with("labs.") || host.starts_with("home."))) return std::nullopt;
  if (host.substr(5).find('.') == std::string_view::npos) return std::nullopt;
  return std::string(address.substr(0, scheme_end + 3)) + std::string(rest.substr(5));
}

}  // namespace tavrel
