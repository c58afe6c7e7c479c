/*
 * Builds the text of Netbird command lines and of one hint as plain strings; nothing here runs
 * them. The management address is quoted because these strings are meant for a shell, whereas the
 * sign-in code hands the runner a list of separate arguments.
 */
#include "cli/src/services/netbird/netbird_commands.hpp"

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"

namespace tavrel {

namespace {
constexpr std::string_view kNetbirdInstallScript = "https://pkgs.netbird.io/install.sh";
constexpr std::string_view kNetbirdInstallPage = "https://docs.netbird.io/how-to/getting-started#installation";
}  // namespace

std::string netbird_install_command(bool windows) {
  if (windows) return winget_command_text("Netbird.Netbird");
  // The variable stands after the pipe so that it reaches sh, which runs the script, and not curl.
  return "curl -fsSL " + std::string(kNetbirdInstallScript) + " | SKIP_UI_APP=true sh";
}

std::string netbird_up_command(std::string_view management_url) {
  return "netbird up --management-url " + shell_quote_if_needed(management_url);
}

std::string netbird_extend_command(std::string_view management_url) {
  return "netbird login --management-url " + shell_quote_if_needed(management_url) + " --extend";
}

std::string netbird_by_hand_hint() {
  return "install Netbird by hand (" + std::string(kNetbirdInstallPage) +
         "), then run tavrel setup; or try anyway: tavrel setup --skip-os-check";
}

}  // namespace tavrel
