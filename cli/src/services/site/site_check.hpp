#pragma once
// The check of one local VM's site: does a browser on this PC reach it under its fixed name
// without a warning? Six observations (name resolution, the old hosts-file block, the host-only
// adapter, HTTPS, the certificate served, trust in the VM's authority) become one record that
// says what is wrong, the next step and the commands that fix it.

#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel {

/// The VM's fixed address on this PC's host-only network.
inline constexpr std::string_view kSiteAddress = "172.31.250.10";

/// What the check observed.
struct SiteProbe {
  std::vector<std::string> resolved;
  bool hosts_block = false;
  Tristate hostonly_adapter = Tristate::kUnknown;
  Tristate https = Tristate::kUnknown;
  Tristate own_certificate = Tristate::kUnknown;
  Tristate ca_trusted = Tristate::kUnknown;
};

/// The check's record. `services` and `reinstall` are only filled by doctor's site line.
struct SiteCheck {
  std::string message;
  std::vector<std::string> fix;
  std::string hint;
  std::vector<std::string> services;
  std::vector<std::string> reinstall;
  std::optional<std::string> next;
  std::string state;  // "ok", "warn" or "fail"
  bool operator==(const SiteCheck&) const = default;
};

/// The record as JSON (sorted keys; `next` left out when absent).
nlohmann::json site_check_json(const SiteCheck& check);

/// The diagnosis of one probe.
SiteCheck diagnose_site(const SiteProbe& probe);

/// The site serves the VM's own certificate, but this PC does not trust its authority.
SiteCheck untrusted_site_ca_check();

/// The VM runs but its guest does not answer.
SiteCheck vm_not_responding_check(std::string_view name);

/// None for "ok"; else the message, with ": " and the next step when there is one.
std::optional<std::string> site_warning_line(const SiteCheck& check);

bool is_ca_untrusted(const SiteCheck& check);
bool is_vm_not_responding(const SiteCheck& check);

/// The HTTP status one request of a path got, or none when no answer came.
using PathProbe = std::function<std::optional<std::uint16_t>(std::string_view path)>;

/// Probes `path`; a 404 is asked once more in the other form (a trailing "/" removed, or added
/// when there is none; "/" alone has no other form), whose answer counts only when it came and
/// is not 404 itself.
std::optional<std::uint16_t> probe_with_trailing_slash_retry(std::string_view path, const PathProbe& probe);

/// Probes the site of VM `name` (`running`: what the caller knows of its run state; unknown asks
/// the hypervisor) and diagnoses it. The hosts file, the adapter and the run state are asked on
/// three threads while this one resolves the name. Never fails.
SiteCheck probe_site_https(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                           std::string_view name, Tristate running);

}  // namespace tavrel
