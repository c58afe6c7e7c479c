#pragma once
// What an error report may say: every event, the program's own and those the desktop app hands
// over, loses home folders, the login name, secrets and the fields that carry personal or
// machine data before it leaves the computer.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The person's home folder and login name, of which reports are scrubbed.
struct ScrubIdentity {
  std::optional<std::string> home;
  std::optional<std::string> user;
};

/// home: HOME, else USERPROFILE; user: USER, else USERNAME, else LOGNAME. Empty and one-byte
/// values count as absent.
ScrubIdentity current_user_name(const Env& env);

/// The home folder becomes "~", the login name as a whole word "<user>" (ASCII case ignored),
/// then the text is reduced to its masked one-line signature (`mask_secret_arguments`).
std::string scrub_text(const ScrubIdentity& identity, std::string_view text);

/// The event (JSON form) with personal and machine fields removed, texts scrubbed, only the
/// "side" and "command" tags kept and stack traces reduced to repository paths.
nlohmann::json scrub_error_event(const ScrubIdentity& identity, nlohmann::json event);

/// Reduces a stack trace in place: no registers, frame paths kept only inside the repository's
/// source folders (else "<path>"), no variables or source context.
void scrub_stacktrace(nlohmann::json& stacktrace);

}  // namespace tavrel
