#pragma once
// The site certificate step that ends `vm up`, `vm apply`, `vm update` and `vm rollback`: the
// VM's own authority and leaf are reused, renewed or made anew, kept on this PC, installed into
// the guest's Traefik once the fleet agent is idle, and the authority trusted on this PC. No
// outcome fails the command: every one becomes a state in the result's `site_cert`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/site_material.hpp"

namespace tavrel {

class Output;

/// Kept material is reused while both halves have this long left (30 days).
inline constexpr std::int64_t kSiteCertRenewalMargin = 2'592'000;

/// Traefik's folder in the guest.
inline constexpr std::string_view kTraefikFolder = R"(C:\Program Files\Ovantis Labs\Traefik)";

/// The outcome of the install in the guest.
struct SiteCertInstall {
  enum class Kind { kDone, kBusy, kError };
  Kind kind = Kind::kError;
  /// Done: "installed" or "unchanged".
  std::string state;
  /// Done: the restarted services; busy: the agent's last busy text; error: the failure.
  std::string detail;
};

/// Puts the leaf (chain: leaf then authority) and its key into Traefik's tls folder and restarts
/// the services that read them, once the fleet agent is idle; it waits up to `budget_seconds`
/// in pauses of 15 seconds, announcing the wait once.
SiteCertInstall install_site_certificate(Hypervisor& hypervisor, std::string_view name,
                                         const GuestCredential& credential, std::uint32_t minutes,
                                         std::int64_t budget_seconds, const Kept& material,
                                         const std::function<void(const std::string&)>& announce);

/// The PowerShell script of the install; `activity_json` is what the idle check read.
std::string site_cert_install_script(const GuestText& activity_json);

/// What the step is given.
struct SiteCertContext {
  Output& out;
  Hypervisor& hypervisor;
  CommandRunner& runner;
  const Env& env;
  /// The root of the VM folders (holds "site-cert").
  std::filesystem::path root;
  std::string name;
  GuestCredential credential;
  /// The guest's answer wait (`TAVREL_VM_BOOT_MINUTES`).
  std::uint32_t answer_minutes = 20;
  /// Unix seconds.
  std::int64_t now = 0;
};

/// Runs the step: puts `site_cert` into `result` and, when `result` holds a `site` object, its
/// certificate fields.
void ensure_site_certificate(SiteCertContext& ctx, nlohmann::json& result);

/// The `certificate` and `trusted` fields (and for an untrusted Windows authority `warning`,
/// `fix` and `hint`) that `site_cert` gives the result's `site` object.
void apply_site_certificate_fields(nlohmann::json& site, const nlohmann::json& site_cert);

}  // namespace tavrel
