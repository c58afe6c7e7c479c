#pragma once
// The steps of `vm up` that other families build, as values the sequence calls: fleet
// enrolment and its repair guard, the fleet agent tool, the site certificate and the site's
// name, the built-in try environments' users section, the start of the site's stopped services
// and the answer's text. Each default answers as the step's caller expects of a step that is not
// available, so `vm up` runs whole before those families land.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/up/site_users.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"
#include "devkit/src/powershell/site_users.hpp"

namespace tavrel {

/// What a guest script that starts the site's stopped services reports.
struct SiteServicesReport {
  std::vector<std::string> started;
  std::vector<std::pair<std::string, std::string>> stopped;  // (service, reason)
  std::optional<std::string> guest_failure;                   // the guest could not be asked
  std::string site_state = "ok";                              // "ok", "warn" or "fail"
  std::string site_message;
  std::optional<std::string> site_next;                      // the check's next step, when it has one
};

/// What the seams are handed about the run.
struct UpSeamContext {
  Output& out;
  Hypervisor& hypervisor;
  const std::filesystem::path& root;
  const std::filesystem::path& config_dir;
  const Env& env;
  CommandRunner& runner;
  /// The portal's clock and HTTP clients.
  PortalHost portal;
  /// The image repository ("<registry host>/<repository>"), asked only when a step needs it.
  std::function<std::expected<std::string, CommandError>()> image_reference;
  /// How long guest commands wait for the guest (TAVREL_VM_BOOT_MINUTES), once read.
  std::uint32_t boot_minutes = 20;
};

struct VmUpSeams {
  // Fleet enrolment (VM desired state and enrolment family).
  std::function<VmDone(UpSeamContext&, std::string_view name, const std::optional<std::string>& renew_host)>
      guard_vm_repair;
  std::function<nlohmann::json(UpSeamContext&, std::string_view name, const AdminCredential&, std::uint32_t minutes,
                               const std::optional<std::string>& renew_host)>
      ensure_vm_enrolled;
  std::function<void(nlohmann::json& data)> mark_failed_enrolment;
  // The site family.
  std::function<nlohmann::json(UpSeamContext&, std::string_view name, const AdminCredential&, std::uint32_t minutes)>
      update_guest_fleet_agent;
  std::function<void(UpSeamContext&, std::string_view name, const AdminCredential&, nlohmann::json& data)>
      ensure_site_certificate;
  std::function<nlohmann::json(Hypervisor&, std::string_view name, const std::optional<std::vector<EnvUser>>& users)>
      check_site_name;
  std::function<std::optional<std::string>(Hypervisor&, std::string_view name, const AdminCredential&,
                                           std::uint32_t minutes)>
      agent_busy_reason;
  std::function<std::expected<powershell::SiteUsersQuery, CommandError>()> try_users;
  // The update family.
  std::function<SiteServicesReport(Hypervisor&, const std::filesystem::path& root, std::string_view name,
                                   const AdminCredential&, std::uint32_t minutes)>
      start_stopped_services;
  // The VM front: the human text of the up answer.
  std::function<std::string(const nlohmann::json& data)> up_text;
};

/// The "not available" answers: the guard passes; enrolment {"state":"off"} with its reason;
/// nothing marked; the agent tool "skipped"; no site certificate members; site null; no busy
/// reason; the try environments an error; an empty services report; the plain up text.
VmUpSeams default_up_seams();

/// The seams of this build: the defaults with every family's filled member (one line each).
/// Defined in fill_up_seams.cpp (library tavrel_vm_up_command, above the families it calls).
VmUpSeams make_up_seams();

/// The text of an up answer: `up_text` with the site's lines of its "site" object.
std::string plain_up_text(const nlohmann::json& data);

}  // namespace tavrel
