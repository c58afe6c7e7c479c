#pragma once
// The values and texts of one support session's local access: the administrators' key lines,
// the checked plan that every script is built from, and the four platform scripts (opening and
// closing, Windows and Linux). Everything here is pure text: nothing runs and nothing is read.
// Every value that reaches a script has passed a narrow character rule first and is quoted for
// the script's language on the way in, so that nothing given by the portal or the environment
// can change what a script does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The text every support key line carries and every removal looks for.
inline constexpr std::string_view kSupportKeyMarker = "tavrel-support:";

/// The support state folders, fixed: the scripts always use these.
inline constexpr std::string_view kLinuxSupportDir = "/var/lib/tavrel/support";
inline constexpr std::string_view kWindowsSupportDir = R"(C:\ProgramData\tavrel\support)";
/// The name of the closing task of a Windows session with an end.
inline constexpr std::string_view kWindowsSupportTask = "Tavrel support close";

/// The time as OpenSSH's `expiry-time` reads it: YYYYMMDDHHMMSSZ in UTC.
std::string compact_utc_time(std::int64_t seconds);

/// An IPv4 address or range as the keys lines, the firewall and the scripts write it. It is made
/// only by `read_ipv4_source`, which reads a text once and keeps the one form it was read as, so
/// that every program downstream (nft, firewalld, sshd's from=, the resolver) takes the address
/// that was checked.
class Ipv4Source {
 public:
  const std::string& text() const { return text_; }
  bool operator==(const Ipv4Source& other) const = default;

 private:
  friend std::optional<Ipv4Source> read_ipv4_source(std::string_view text, bool range);
  explicit Ipv4Source(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// An address: four decimal numbers 0 to 255, none with a leading zero (a resolver reads "010"
/// as octal, nft as 8); with `range`, optionally "/" and a prefix length 0 to 32 ("+" before it
/// taken), written back as a plain number, whose address has no bit set past the prefix. None for
/// anything else.
std::optional<Ipv4Source> read_ipv4_source(std::string_view text, bool range);

/// The texts of the sources, in order.
std::vector<std::string> ipv4_source_texts(const std::vector<Ipv4Source>& sources);

/// One administrator's keys-file line: from="<sources joined by ,>"[,expiry-time="<time>"]
/// <type> <body> tavrel-support:<session>:<owner>. The key's own comment is dropped. Fails with
/// "<owner>'s key: not a public key" when the key has fewer than two words, a type that does not
/// begin with ssh-, ecdsa- or sk- or holds other than letters, digits, "-", "." and "@", or a
/// body with other than letters, digits, "+", "/" and "=".
std::expected<std::string, std::string> support_key_line(std::string_view key_text, std::string_view owner,
                                                         const std::vector<Ipv4Source>& sources,
                                                         std::string_view session_id,
                                                         std::optional<std::int64_t> expiry);

/// The lines of `text` (split at line feeds, a carriage return before one dropped) that do not
/// hold the support marker anywhere, each followed by a line feed.
std::string strip_support_key_lines(std::string_view text);

/// `strip_support_key_lines` of the current keys-file text followed by each new line and a line
/// feed.
std::string support_authorized_keys_text(std::string_view current, const std::vector<std::string>& key_lines);

/// The PowerShell array literal of the texts, without spaces: @('a','b''c'); an empty list gives @().
std::string support_powershell_array(const std::vector<std::string>& items);

/// A text as a PowerShell single-quoted literal.
std::string powershell_quote(std::string_view text);

/// A session id as the portal paths and the state file take it: 1 to 64 ASCII letters, digits,
/// "_" or "-".
bool is_support_session_id(std::string_view id);

/// One administrator as the portal hands it over.
struct SupportAdminKey {
  std::string admin;
  std::vector<std::string> peer_ips;
  std::string pubkey;
};

/// What `build_support_access_plan` is given.
struct SupportPlanInput {
  std::string id;
  /// The end the portal answered; none for a session without one.
  std::optional<std::int64_t> expires_at;
  /// The minutes the person asked for; none for an unlimited session. The PC's end is at most
  /// that long from now, and a session asked for a while cannot be held without an end.
  std::optional<std::uint32_t> asked_minutes;
  std::int64_t opened_at = 0;
  std::int64_t now = 0;
  std::string os_user;
  std::string account;
  std::string keys_file;
  bool admin = false;
  std::string interface;
  std::vector<SupportAdminKey> admin_keys;
  std::string vpn_range;
  bool expiry_in_keys = false;
};

/// The checked values of one session's local access: the only input of the opening scripts.
struct SupportAccessPlan {
  /// The session's end on this PC: the portal's, or now plus the minutes asked when that is
  /// sooner. The closing timer or task, the keys' expiry-time and `support.json` all take it.
  std::optional<std::int64_t> expires_at;
  std::optional<std::uint64_t> seconds_left;
  std::string id;
  std::string os_user;
  std::string account;
  std::string keys_file;
  std::string interface;
  std::vector<Ipv4Source> admin_addresses;
  std::vector<std::string> key_lines;
  std::int64_t opened_at = 0;
  bool admin_keys_file = false;
};

/// Checks the values of a session record that an administrator's `ssh` is given, by the rules the
/// opening side sends them with, or gives the first check's message: "host <v>: not a plain
/// name", "<v>: not an IPv4 address", "local user <v>: not a plain name". The host is a plain
/// name, the address four decimal numbers 0 to 255 in their shortest form and the login the local
/// user rule; none may begin with "-".
std::expected<void, std::string> check_support_peer(std::string_view host, std::string_view peer_ip,
                                                    std::string_view login);

/// Checks every value of the input and builds the plan, or gives the first check's message:
/// "session id <v>: not a plain name", "local user <v>: not a plain name", "interface <v>: not a
/// plain name", "account <v>: not a Windows account name", "<v>: not an IPv4 address or range",
/// "administrator <v>: not a plain name", "<admin>'s key: not a public key", and for a session
/// asked for a while that the portal gave no end, "the session has no end, though it was asked
/// for <n> minutes".
std::expected<SupportAccessPlan, std::string> build_support_access_plan(const SupportPlanInput& input);

/// The PowerShell pipeline that prints the OpenSSH server's events since `start` (a PowerShell
/// expression of Unix seconds), one "<unix seconds> <message>" line each, white space collapsed;
/// with `sessions_only`, only the accepted logins and the users' disconnections.
std::string windows_ssh_log_script(std::string_view start, bool sessions_only);

/// The Windows opening script of the plan (PowerShell).
std::string windows_support_script(const SupportAccessPlan& plan);
/// The Windows closing script of `account`, the local account it closes for, and its keys file;
/// `close.ps1` of the opening script. It closes nothing when the machine's state names another
/// account ("the account <holder> holds this PC's support access: remote support is not closed"
/// on its error output, exit 1).
std::string windows_support_close_script(std::string_view keys_file, std::string_view account);
/// The Linux opening script of the plan for the SSH server's unit ("sshd" or "ssh"). Exit 2 when
/// the keys file, which goes into a heredoc, holds a control character.
std::expected<std::string, CommandError> linux_support_script(const SupportAccessPlan& plan, std::string_view unit);
/// The Linux closing script of `account` and its keys file, refusing another account's state as
/// the Windows one does; `close.sh` of the opening script. Exit 2 when the path or the account
/// holds a control character.
std::expected<std::string, CommandError> linux_support_close_script(std::string_view keys_file,
                                                                    std::string_view account);

}  // namespace tavrel
