#pragma once
// The Netbird commands this program shows the person or runs: the install, `netbird up` and the
// login extension, each with the lab's management address quoted for a shell when it needs it.

#include <string>
#include <string_view>

namespace tavrel {

/// The command that installs Netbird: winget on Windows, Netbird's install pipeline elsewhere.
std::string netbird_install_command(bool windows);
/// "netbird up --management-url <url>", the address quoted for a shell when it needs it.
std::string netbird_up_command(std::string_view management_url);
/// "netbird login --management-url <url> --extend", quoted the same way.
std::string netbird_extend_command(std::string_view management_url);
/// The way out of a Linux that setup does not install Netbird on: the manual install at Netbird's
/// installation page, or setup with --skip-os-check. Setup's "os" step and doctor's say the same.
std::string netbird_by_hand_hint();

}  // namespace tavrel
