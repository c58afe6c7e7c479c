#pragma once
// The guest scripts that purge, enrol and install the fleet agent inside a local site VM, the
// query of its host identity, and the reader of the host key the enrolment prints.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::powershell {

/// The agent's executable inside the guest.
inline constexpr std::string_view kAgentPath = R"(C:\Program Files\Ovantis Labs\OV\ov.exe)";

/// The PowerShell function `Invoke-Native` placed before the enrolment scripts: runs a native
/// command and throws "<what> exit <code>: <last lines>" on failure, never repeating a line that
/// names a password, secret, token or credential.
std::string invoke_native_function();

/// The script that removes an earlier identity of the agent (uninstall, services, state files);
/// it fails only when the host key survives.
std::string purge_agent_identity_script();

/// The script that writes the host file, hands the enrolment credentials to the agent on its
/// standard input, prints the host key and asks to join. The credentials JSON ({username,
/// password}) comes from `guest_folder`\enrollment.json (removed after reading) or, without a
/// folder, from the script's standard input.
std::string enrol_agent_script(std::string_view host_yaml, const std::optional<std::string>& guest_folder);

/// The script that writes the host file, waits up to 15 minutes for the enrolment to be
/// accepted, gives the host its own deployment record where it lacks one and prints the agent's
/// JSON install report.
std::string enrol_wait_install_script(std::string_view host_yaml);

/// The script that prints the enrolled host's name, or "none" when the VM has no identity.
std::string agent_host_key_script();

/// The "x25519:..." key from the enrolment script's output. Fails with "ov host key printed no
/// JSON", "ov host key: <reader's message>" or "ov host key gave no x25519 public key".
std::expected<std::string, std::string> parse_agent_host_key(std::string_view output);

}  // namespace tavrel::powershell
