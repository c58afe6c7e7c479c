#pragma once
// Whether the program runs inside one of the person's remote workspaces, and which workspace a
// command is about when the person names none; with two small helpers the workspace commands
// share: the refinement of the portal's refusals and the end of the Windows SSH certificate.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// True inside a workspace: the workspace folder (TAVREL_WORKSPACE_DIR when not empty, else
/// /etc/tavrel) holds a regular file "workspace.env", or a "portal-credential" of any kind.
/// Asked afresh at each call; file-system errors count as "not there".
bool workspace_environment(const Env& env);

/// 1 to 80 bytes, each a lower-case ASCII letter, an ASCII digit or "-".
bool is_workspace_id(std::string_view text);
/// That form in words, for the messages that refuse another.
inline constexpr std::string_view kWorkspaceIdForm = "a workspace id (1 to 80 of a-z, 0-9 and -)";

/// The workspace a command is about: the id given, else TAVREL_WORKSPACE, else a host name
/// (HOSTNAME, else /etc/hostname) that begins with "ws-". Fails with exit 2 when the candidate
/// is not a workspace id, or when there is none ("which workspace?").
std::expected<std::string, CommandError> resolve_workspace_id(const Env& env,
                                                              const std::optional<std::string>& given);

/// A refused workspace request with the portal's own words: "error" (with its "reason") as the
/// message, "next" as the hint, "code" not_ready → exit 3, not_implemented/not_configured → 7.
/// Failures whose data is not an object pass unchanged; the data is kept.
CommandError refine_workspace_error(CommandError error);

/// The valid-before time of an OpenSSH Ed25519 user certificate line; none for no text, another
/// key type, damaged base64 or a truncated certificate.
std::optional<std::uint64_t> certificate_valid_before(const std::optional<std::string>& text);

}  // namespace tavrel
