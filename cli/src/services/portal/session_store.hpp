#pragma once
// The person's portal sign-in between runs: `session.json` in the configuration folder, the
// lock that keeps its writers apart, and the identity provider's token answers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The OpenID Connect tokens of a session (times in Unix seconds).
struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_at = 0;
  std::optional<std::uint64_t> refresh_expires_at;
  std::string token_endpoint;
  std::optional<std::string> revocation_endpoint;
  std::string client_id;
  bool operator==(const Tokens&) const = default;
};

/// The stored sign-in: the portal's base URL, the tokens (none without), the user name.
struct Session {
  std::string portal;
  std::optional<Tokens> tokens;
  std::optional<std::string> username;
  bool operator==(const Session&) const = default;
};

/// Whether a session's user name is a lab account's: letters, digits, ".", "_" and "-", not
/// empty. The name comes from the sign-in's token or the portal and is kept as given; every use
/// that puts it into a name, an address or a note asks this first.
bool is_lab_account(std::string_view name);

/// A successful answer of the token endpoint.
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> refresh_expires_in;
};

/// An error answer of the token endpoint (RFC 6749).
struct OauthError {
  std::string error;
  std::optional<std::string> error_description;
};

/// `session.json` in `config_dir`.
std::filesystem::path session_path(const std::filesystem::path& config_dir);

/// Reads a session from the file's text: one JSON object, white space after it allowed; a
/// duplicate key, trailing text or an empty text is an error (the reader's message, which never
/// quotes the input).
std::expected<Session, std::string> decode_session(std::string_view text);
/// The file's exact layout: pretty (two spaces), fixed key order, nulls written, no final newline.
std::string encode_session(const Session& session);

/// The stored session, or none without a file. Fails "<path>: <system error>" (exit 1) when the
/// file cannot be read, and "<path>: unreadable (<reason>)" (exit 4, next "tavrel login") when
/// it is not a session.
std::expected<std::optional<Session>, CommandError> load_session(const std::filesystem::path& config_dir);
/// Replaces `session.json` atomically, owner-only; fails as `write_state_file` does.
std::expected<void, CommandError> save_session(const std::filesystem::path& config_dir,
                                               const Session& session);
/// Removes `session.json`: true when there was one. Fails "<path>: <system error>" (exit 1).
std::expected<bool, CommandError> remove_session(const std::filesystem::path& config_dir);

/// Takes the exclusive lock on `session.lock` (created when missing, never written), trying every
/// 50 ms for 10 seconds, or for `limit` when a caller's deadline comes sooner. Fails "<path>:
/// <system error>" (exit 1) when it cannot be opened and "Session lock unavailable" (exit 7) when
/// the lock stays taken. Closing the file releases it.
inline constexpr std::chrono::milliseconds kSessionLockWait{10000};
std::expected<LockFile, CommandError> wait_session_lock(const std::filesystem::path& config_dir,
                                                        std::chrono::milliseconds limit = kSessionLockWait);

/// Reads a token endpoint's success answer; the reader's message on failure.
std::expected<TokenResponse, std::string> decode_token_response(std::string_view text);
/// Reads a token endpoint's error answer; the reader's message on failure.
std::expected<OauthError, std::string> decode_oauth_error(std::string_view text);

}  // namespace tavrel
