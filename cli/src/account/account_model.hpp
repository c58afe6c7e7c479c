#pragma once
// Pure decisions and texts of the account commands: what `whoami` reports, the body of a
// dotfiles change, the session id that may go into a path, and the human forms of the portal's
// profile answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

/// Through which credential the program acts.
enum class AccountIdentity { kSession, kWorkspace };

/// "session" or "workspace credential (read-only)".
std::string_view account_identity_text(AccountIdentity identity);

/// The data of `whoami` from the answer of `/api/me`: username (a text, else ""), name, email
/// and roles (as they came, null when absent), portal, agent, token_expires_at (session mode
/// only, else null) and identity.
nlohmann::json whoami_data(const nlohmann::json& me, std::string_view portal,
                           const std::optional<std::string>& agent,
                           std::optional<std::uint64_t> token_expires_at, AccountIdentity identity);

/// "<username> on <portal> via the <identity>[ (agent: <agent>)]".
std::string whoami_text(const nlohmann::json& data);

/// The body of `profile dotfiles`: {"dotfiles": null} for an empty value or any casing of
/// "none" (after trimming white space), else the trimmed value.
nlohmann::json dotfiles_body(std::string_view value);

/// "dotfiles: <repo>" and the note on when it applies, or "dotfiles: none" and how to set one.
std::string render_profile_text(const nlohmann::json& answer);

/// One session of GET /api/me/sessions as its line: id (38 columns), clients joined by ","
/// (24), address (16), then " (this one)" for the current one.
std::string profile_session_line(const nlohmann::json& session);
/// The lines of the answer's sessions; "no session" when there are none.
std::string render_profile_sessions(const nlohmann::json& answer);

/// "<revoked as JSON>: ended".
std::string render_session_revoked(const nlohmann::json& answer);

/// "signed out everywhere (<sessions_ended as JSON> sessions)".
std::string render_signed_out_everywhere(const nlohmann::json& answer);

}  // namespace tavrel
