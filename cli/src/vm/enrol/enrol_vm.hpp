#pragma once
// The fleet enrolment of a local VM: the decision over its record, the guest's host and the
// fleet's status; the actions; and the entry points that `vm up`, `vm apply`, `vm recreate` and
// the update family use.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/vm/enrol/eph_records.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"

namespace tavrel::eph {

enum class EnrolDecision { kKeep, kRenew, kInstall, kRegisterAgain, kAwaitRegistration, kReplace, kEnrol };

/// Whether the identity is current (its renewal target more than a day ahead and the fleet's
/// expiry after now), and that target: the earlier of the 90-day limit and now + 30 days.
std::pair<bool, std::int64_t> identity_is_current(const EphEnrolment& record, const EphStatus& status, std::int64_t now);
/// What an enrolment needs, from the record, the guest's host and the fleet's status.
EnrolDecision decide_enrolment(const std::optional<EphEnrolment>& record, const std::optional<std::string>& guest_host,
                               const std::optional<EphStatus>& status, std::int64_t now);
/// The guest's fleet host, none when it has no host file and key.
std::expected<std::optional<std::string>, CommandError> read_guest_fleet_host(const EnrolContext& ctx);
/// The decision after the rejected-credentials check (12 days), with `--renew-fleet`'s host.
std::expected<EnrolDecision, CommandError> check_registry_credentials(const EnrolContext& ctx,
                                                                      const std::optional<EphEnrolment>& record,
                                                                      const std::optional<EphStatus>& status,
                                                                      std::int64_t now,
                                                                      const std::optional<std::string>& renew_fleet,
                                                                      EnrolDecision decision);

/// The enrolment: {"state": "off"}, or {"state": "enrolled", "action", "host", "env", "domain",
/// "expires_at", "installed"[, "renamed"]}.
std::expected<nlohmann::json, CommandError> enrol_vm_in_fleet(Output& out, EnrolContext& ctx, PortalClient& client,
                                                              const std::map<std::string, std::string>& apps,
                                                              const std::optional<std::string>& renew_fleet,
                                                              std::int64_t now);

/// What the entry points reach: the run's output, the hypervisor, the VM cache root, the
/// portal (configuration folder, environment, clock and HTTP client) and the renewal of this
/// computer's SSH access to the guest after a rename.
struct EnrolAccess {
  Output& out;
  Hypervisor& hypervisor;
  std::filesystem::path root;
  std::filesystem::path config_dir;
  const Env& env;
  Clock& clock;
  HttpClientFactory& http;
  std::function<VmDone(std::string_view name, const GuestCredential& credential, std::uint32_t minutes)>
      restore_guest_access;
};

/// Enrols the VM or keeps its enrolment; never fails: a failure is a warning and
/// {"state": "failed", "error", "step", "next"}; a VM without record is {"state": "skipped"}.
nlohmann::json ensure_vm_enrolled(const EnrolAccess& access, std::string_view name, const GuestCredential& credential,
                                  std::uint32_t minutes, const std::optional<std::string>& renew_fleet);

/// For an installed enrolment: declares the applications (and repairs), waits for the
/// registration and refreshes the record's expiry; the record and the host file.
std::expected<std::pair<EphEnrolment, std::string>, CommandError> declare_fleet_apps(
    const EnrolAccess& access, std::string_view name, const GuestCredential& credential, std::uint32_t minutes,
    const std::map<std::string, std::string>& apps, const std::vector<std::string>& install);
std::expected<EphEnrolment, CommandError> renew_fleet_registration(const EnrolAccess& access, std::string_view name,
                                                                   const GuestCredential& credential,
                                                                   std::uint32_t minutes,
                                                                   const std::map<std::string, std::string>& apps);

/// The guard every `vm up` passes: the try host must be the installed enrolment's, and no
/// development run may work against the VM. Exit 5.
VmDone guard_vm_repair(const std::filesystem::path& root, const std::filesystem::path& config_dir, std::string_view name,
                       const std::optional<std::string>& try_host);
/// An answer (or its "vm" member) whose enrolment failed: "enrolled" false, "next" the way again.
nlohmann::json mark_failed_enrolment(nlohmann::json answer);

}  // namespace tavrel::eph
