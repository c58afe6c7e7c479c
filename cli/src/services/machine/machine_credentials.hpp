#pragma once
// Machine identities: the credentials files of the lab's services and automation, and the
// portal each identity talks to. The file holds a client secret: nothing here prints it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One machine identity's credentials, values exactly as written in the file.
struct MachineCredentials {
  std::string client_id;
  std::string client_secret;
  std::string token_url;
  std::optional<std::string> portal;
  /// The warning for a file others may read (`secret_file_mode_warning`), for the caller to show.
  std::optional<std::string> mode_warning;
};

/// Reads a credentials file (a JSON object with non-blank text `client_id`, `client_secret`,
/// `token_url` and optional `portal`). Fails "<path>: <system error>" (exit 5) when it cannot be
/// read, and "<path> must be a JSON object with client_id, client_secret and token_url" (exit 5,
/// next hint naming `label`) when it is not such an object, and "<path>: token_url must be an
/// https:// address: ..." (exit 5, the same hint) when the token address would carry the secret
/// in clear over a link (plain http is let through only to 127.0.0.1 or [::1]).
std::expected<MachineCredentials, CommandError> load_machine_credentials(
    const std::filesystem::path& path, std::string_view label);

/// The identity's portal: the credentials' `portal`, else TAVREL_PORTAL when not empty, else the
/// stored session's portal (an unreadable session is ignored); else "no portal URL for the
/// machine identity" (exit 2). The machine token goes to it, so an address the secrets rule
/// refuses ends here (exit 5), before any token is asked for.
std::expected<SecretDestination, CommandError> resolve_machine_portal_url(
    const Env& env, const std::filesystem::path& config_dir, const MachineCredentials& credentials);

/// `portal` as the address a machine token may go to, else "the machine identity's portal <url>
/// is not a portal address: <why>" (`base_address_refusal`, the url's user masked) or "... is not
/// an https:// address: ..." (exit 5).
std::expected<SecretDestination, CommandError> checked_machine_portal(std::string_view portal);

}  // namespace tavrel
