#pragma once
// This PC's access to the VM for `vm connect`: Remote Desktop on, the guest's Remote Desktop and
// SSH ports open to this PC alone, the person's key for the guest's administrators, and the pins
// kept in the VM's folder (its SSH host key once, its Remote Desktop certificate's hash each up).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

/// The guest script; the key part only `with_key` (the key then comes on standard input).
std::string guest_access_script(bool with_key);

/// Replaces "rdp.sha256" in the held VM's folder whole with the pin and a line break, and deletes
/// an older "rdp.sha1".
std::expected<void, std::string> keep_rdp_pin(const VmLock& held, const std::filesystem::path& root,
                                              std::string_view pin);

/// Runs the script with the normalised device key (when it is one), keeps the Remote Desktop
/// pin and, only when no key is kept yet (no file, or an empty or unreadable one), the guest's
/// ed25519 host key in the VM's `known_hosts`, which appears whole or not at all.
VmDone install_guest_ssh_access(const VmLock& held, const std::filesystem::path& root, Hypervisor& hypervisor,
                                const GuestCredential& credential, std::uint32_t minutes,
                                const std::optional<std::string>& device_key);

}  // namespace tavrel
