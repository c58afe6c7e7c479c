#pragma once
// Small routines of bringing a VM up that several steps share: the passwords this PC makes, the
// service lines guest scripts print, the memory rule and its data, the bounded wait for the VM's
// address.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/core/vm_settings.hpp"

namespace tavrel {

/// The four characters every Administrator password ends with: lower, upper, digit, "-".
inline constexpr std::string_view kAdminPasswordTail = "aB3-";
/// The three characters every SQL login password ends with: lower, upper, digit.
inline constexpr std::string_view kLoginPasswordTail = "kQ7";

/// A new Administrator password: 32 random bytes in URL-safe base64 without padding (43
/// characters), then `kAdminPasswordTail`.
std::string make_admin_password();

/// A new SQL login password: 43 letters and digits drawn without bias from the system's random
/// source, then `kLoginPasswordTail`.
std::string generate_password();
/// The same from a caller's random source (`fill` fills a 64-byte block); for tests.
std::string generate_password_from(const std::function<void(std::span<std::uint8_t>)>& fill);

/// What a guest script said about services it started or found stopped.
struct ServiceReport {
  std::vector<GuestText> started;
  std::vector<std::pair<GuestText, GuestText>> stopped;  // (name, detail)
};

/// Reads "svc|started|<name>", "svc|stopped|<name>" and "svc|stopped|<name>|<detail>" lines;
/// other lines are skipped.
ServiceReport parse_service_report(const GuestAnswer& output);

/// {"available_mib", "growth_mib", "need_mib", "margin_mib"}.
nlohmann::json memory_capacity_data(std::uint64_t available_mib, std::uint64_t growth_mib, std::uint64_t need_mib,
                                    std::uint64_t margin_mib);

/// The error with "min_mib" set in its data when that data is an object whose "reason" is
/// "memory"; otherwise unchanged.
CommandError add_memory_minimum(CommandError error, std::uint64_t min_mib);

/// The memory read of the hypervisor: (available_mib, growth_mib), or why it could not be read.
using MemoryRead = std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string>;

/// The memory rule: free (available minus growth, floored at 0) must reach need plus margin
/// (saturating). Gives the pair back, or the refusal (exit 5) with its data.
std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_memory_for_vm(
    const MemoryRead& read, std::uint64_t need_mib, std::uint64_t margin_mib, std::string_view name);

/// Asks `status` now and after each of up to 11 pauses of 10 s; the first IPv4 address reported.
std::optional<std::string> wait_vm_address(Hypervisor& hypervisor, std::string_view name);


}  // namespace tavrel
