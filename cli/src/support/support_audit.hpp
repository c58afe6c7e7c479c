#pragma once
// What happened in a support session: the SSH server's log read and parsed into connections and
// disconnections, the administrators' own connect events matched against it, the audit form of
// a command (an encoded PowerShell command shown decoded), and the record of `support status`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "devkit/src/api_records/support_records.hpp"

namespace tavrel {

/// One connection or disconnection found in the SSH server's log.
struct SshLogEntry {
  std::string text;
  std::uint64_t at = 0;
  api::SupportEventKind kind = api::SupportEventKind::kConnected;
  bool operator==(const SshLogEntry&) const = default;
};

/// The fixed note on what the audit records.
inline constexpr std::string_view kSupportAuditNote =
    "connections and disconnections come from the SSH server's own log; the commands an administrator runs with "
    "`tavrel support connect <id> -- <command>` are recorded, the ones typed in an interactive SSH shell are not";

/// The session's connections and disconnections in the SSH server's log, in its order: from the
/// closing script's saved `audit-<id>.log` when it can be read (as a stream, each line judged
/// alone, so a log of any size is read whole), else from the live log since the session's start,
/// asked only for the lines of those two kinds (journalctl's --grep on Linux, the OpenSSH event
/// log through PowerShell on Windows); none when neither can be read.
std::optional<std::vector<SshLogEntry>> read_ssh_log_entries(const Env& env, CommandRunner& runner, bool windows,
                                                             const api::SupportLocal& local);

/// One log line ("<unix seconds>[.<fraction>] <message>", the journal's host and sshd's name
/// before the message) as an entry; none for a line that is not sshd's own accepted login or a
/// user's disconnection. Only the start of sshd's message counts: a user name that holds those
/// words never makes one.
std::optional<SshLogEntry> parse_ssh_log_line(std::string_view line);
/// The entries of a whole log, in its order.
std::vector<SshLogEntry> parse_ssh_log(std::string_view log);

/// One mark per entry: the entries that an administrator's own `connect` event stands for
/// (same kind, within 120 seconds; each event marks at most the first such entry).
std::vector<bool> mark_connect_events(const std::vector<SshLogEntry>& entries,
                                      const std::vector<api::SupportEvent>& events);

/// A command's audit form: an encoded PowerShell command (`-EncodedCommand` and its
/// abbreviations) replaced by `-Command` and its decoded text, at most three levels deep. A
/// command with nothing to decode comes back unchanged.
std::string normalize_support_command(std::string_view command);

/// The body of an event: a `command` detail normalised, every detail cut to 2000 characters.
api::SupportEventPost support_event_body(api::SupportEventKind kind, std::string_view detail);

/// What `support status` knows of a recorded session.
struct SupportStatusFacts {
  const api::SupportLocal* local = nullptr;
  std::optional<api::SupportSessionDetail> detail;
  std::optional<std::string> events_error;
  bool open = false;
  std::optional<std::uint64_t> seconds_left;
  bool log_read = false;
  bool cleanup_pending = false;
};

/// The result data and human line of `support status` for a recorded session.
std::pair<nlohmann::json, std::string> support_session_status(const SupportStatusFacts& facts);

}  // namespace tavrel
