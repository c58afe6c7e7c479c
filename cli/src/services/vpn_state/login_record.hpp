#pragma once
// When this computer's VPN login ends. Netbird rarely says so itself, so the program keeps a
// small record, `netbird-login.json` in the configuration folder beside `setup.json`: when it last signed Netbird in, and
// what the management server said of this peer. From it comes the login end and the four JSON
// members that report it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The login lifetime assumed after a sign-in of this program (seven days).
inline constexpr std::uint64_t kDefaultNetbirdLoginTtlSecs = 604800;
/// A login is due for renewal this long before its end.
inline constexpr std::uint64_t kRenewDueSecs = 86400;

// Every operation takes the record's folder (`record_dir`); an empty path means the run has none:
// the record then reads as null and writes are dropped.

/// The folder of the login record: the configuration folder beside `setup.json`, or the empty
/// path when none can be named.
std::filesystem::path login_record_dir(const Env& env);

/// `netbird-login.json` in the folder of `login_record_dir`.
std::filesystem::path netbird_login_path(const std::filesystem::path& record_dir);

/// The record's JSON value; null when the file is missing, unreadable or not JSON.
nlohmann::json read_login_record(const std::filesystem::path& record_dir);

/// Sets one top-level key of the record and keeps the others (a record that is not an object
/// starts again from an empty one). A failed write is ignored.
void set_login_record_key(const std::filesystem::path& record_dir, std::string_view key,
                          nlohmann::json value);

/// Replaces the whole record with {"logged_at_unix": now}: called after every successful
/// Netbird sign-in. A failed write is ignored.
void record_netbird_login(const std::filesystem::path& record_dir, std::uint64_t now);

/// When the login ends and how that is known: "netbird_status", "management" or
/// "recorded_login".
struct LoginEnd {
  std::string source;
  std::uint64_t at = 0;
  bool operator==(const LoginEnd&) const = default;
};

/// TAVREL_NETBIRD_LOGIN_TTL_SECS as a positive decimal (optional "+"), else seven days.
std::uint64_t netbird_login_ttl(const Env& env);

/// The end a record gives: the management server's figure unless this program signed in after
/// the login it knows of, else the recorded sign-in plus `ttl` (saturating), else none.
std::optional<LoginEnd> compute_login_end(const nlohmann::json& record, std::uint64_t ttl);

/// This computer's login end: Netbird's own figure, else the record's (TTL from `env`).
std::optional<LoginEnd> login_end(const Env& env, const std::filesystem::path& record_dir,
                                  CommandRunner& runner);

/// The later of the record's `management.checked_at` and `management_tried_at`; none when
/// neither is an unsigned integer.
std::optional<std::uint64_t> last_management_check(const std::filesystem::path& record_dir);

/// {"expires_at", "expires_in_secs", "source", "renew_due"} at `now_unix`: nulls and false
/// without an end.
nlohmann::json login_expiry_view(const Env& env, const std::optional<LoginEnd>& end);

/// Copies every member of `source` into `target` (replacing members of the same name) when
/// both are objects; otherwise leaves `target` as it is.
void merge_json_object(nlohmann::json& target, const nlohmann::json& source);

/// The failure of a login that waits for a browser step nobody can do here: exit 13, next the
/// command, data {"needs_browser": true, "url", "instruction", "command"}.
CommandError needs_browser_error(const std::optional<std::string>& url, std::string_view command);

}  // namespace tavrel
