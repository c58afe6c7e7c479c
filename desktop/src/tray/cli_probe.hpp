#pragma once
// The tray loop's questions asked of the installed command-line program.

#include <filesystem>

#include "cli/src/base/host/env.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/site_vm.hpp"
#include "desktop/src/tray/tray_loop.hpp"

namespace tavrel::desktop {

/// The probe over `tavrel ... --json` runs (120 seconds each).
class CliTrayProbe : public TrayProbe {
 public:
  CliTrayProbe(Cli cli, Env env, std::filesystem::path runtime);
  std::optional<TrayContext> build_context() override;
  std::expected<DoctorAnswer, std::string> run_doctor() override;
  std::optional<nlohmann::json> run_links() override;
  std::optional<nlohmann::json> run_components() override;
  std::optional<std::optional<std::string>> vpn_reason() override;
  std::optional<std::optional<VmState>> read_vm_state() override;
  std::optional<nlohmann::json> support_status() override;
  bool setup_running() override;
  std::optional<nlohmann::json> whats_new(const std::vector<Install>& builds) override;
  std::optional<CliVersion> cli_version() override;

 private:
  Cli cli_;
  Env env_;
  std::filesystem::path runtime_;
  /// The last site read, whose address a later read of the same VM reuses.
  std::optional<KnownSite> last_site_;
};

}  // namespace tavrel::desktop
