#pragma once
// The records of the portal's VM enrolment API, the VM's enrolment record on this computer, and
// the context that every enrolment step shares with its progress record.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel::eph {

// The VM's enrolment record `eph/<name>.json` is the VM commands' one (`EphEnrolment`,
// `eph_enrolment_path`, `read_eph_enrolment` in cli/src/vm/core/vm_records.hpp); its writer and
// remover are here, with the enrolment that keeps it.
using tavrel::EphEnrolment;
using tavrel::eph_enrolment_path;
using tavrel::read_eph_enrolment;

/// The registry robot of a first enrolment; its password is a secret.
struct EphRobot {
  std::string username;
  InputSecret password;
};

/// The identity the fleet gives a VM (POST /api/devvm/eph).
struct EphIdentity {
  std::string host;
  std::string env;
  std::string domain;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  std::string bootstrap_host_yaml;
  EphRobot robot;
};

/// Where a host stands in the fleet (GET and PUT /api/devvm/eph/<host>).
struct EphStatus {
  std::string host;
  std::string env;
  std::string domain;
  std::string state;
  std::uint64_t expires_at = 0;
  std::optional<std::string> host_yaml;
  std::optional<std::string> error;
};

/// The body of PUT /api/devvm/eph/<host>.
struct EphJoinRequest {
  std::string host_key;
  std::map<std::string, std::string> apps;
  std::vector<std::string> install;  // left out when empty
};

inline constexpr std::string_view kEphPath = "/api/devvm/eph";
/// "/api/devvm/eph/<host>", the host as one encoded segment; a host that would address another
/// route ("", ".", "..", "?", "#", a control character) is refused.
std::expected<std::string, CommandError> eph_host_path(std::string_view host);

/// The answers, or "<path>: unexpected answer (...): is the CLI older than the portal?" (exit 1).
std::expected<bool, CommandError> decode_eph_capability(const nlohmann::json& answer);
std::expected<EphIdentity, CommandError> decode_eph_identity(const nlohmann::json& answer);
std::expected<EphStatus, CommandError> decode_eph_status(const nlohmann::json& answer, std::string_view path);
/// The join request as its JSON body.
nlohmann::json eph_join_json(const EphJoinRequest& request);

/// The record's file text: indented by two spaces, keys in their fixed order, no final newline.
std::string eph_enrolment_text(const EphEnrolment& record);
/// Writes `eph/<name>.json` of the held VM whole; fails "cannot write <path>: <error>" (exit 1).
std::expected<void, CommandError> write_eph_enrolment(const VmLock& held, const std::filesystem::path& root,
                                                      const EphEnrolment& record);
/// Deletes the held VM's record; every failure is ignored.
void remove_eph_enrolment(const VmLock& held, const std::filesystem::path& root);

/// What the enrolment steps share: the hold of the VM's lock the enrolment is made under, the guest
/// of that VM, the rename report and the current step.
struct EnrolContext {
  VmLock held;
  Hypervisor& hypervisor;
  std::filesystem::path root;
  std::string name;
  GuestCredential credential;
  std::uint32_t minutes = 20;
  /// Renews this computer's SSH access and pins after the guest came back under a new name.
  std::function<VmDone()> restore_guest_access;
  /// The rename report, put by the rename and taken by the result.
  std::optional<nlohmann::json> renamed;
  /// The key of the current progress step.
  std::string step;

  /// Runs a guest script with the context's credential and wait.
  std::expected<GuestAnswer, CommandError> run(std::string_view script,
                                               const std::optional<StandardInput>& input = std::nullopt) const {
    return hypervisor.run_in_guest(name, script, credential, minutes, input);
  }
};

/// One progress record, phase 6 of 6 with the VM's name as id; remembers the key.
void emit_enrol_step(Output& out, EnrolContext& ctx, std::string_view key, const nlohmann::json& args,
                     std::string_view message);

}  // namespace tavrel::eph
