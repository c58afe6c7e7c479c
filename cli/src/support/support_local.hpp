#pragma once
// The PC's side of a support session apart from the portal: the support state folder and its
// marker, `support.json`, the SSH server's unit, the person's keys file, the checks before an
// open, the one administrator step that runs a script, and the result of a successful open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/support/support_access.hpp"
#include "devkit/src/api_records/support_records.hpp"

namespace tavrel {

/// The support state folder this program reads: TAVREL_SUPPORT_ROOT_DIR when set and not empty,
/// else the platform's fixed folder.
std::filesystem::path support_state_dir(const Env& env, bool windows);
/// Whether the marker of an open local access (`state.json` or `state`) is in the folder; an
/// error other than absence counts as absent.
bool support_access_in_place(const Env& env, bool windows);
/// Who holds the machine's support state: the account that opened it and its latest session.
struct SupportStateHolder {
  std::string person;
  std::string id;
};
/// The holder the marker names (`person` and the last `id` of Linux's `state`, `person` and `id`
/// of Windows' `state.json`); none without a marker, or one that names no account.
std::optional<SupportStateHolder> support_state_holder(const Env& env, bool windows);
/// The holder when it is an account other than `user` (letter case aside on Windows).
std::optional<SupportStateHolder> other_support_holder(const Env& env, bool windows, std::string_view user);
/// Exit 5 while another account than `user` holds the machine's support state: "the account
/// <person> holds this PC's support access (session <id>)", next "the account <person> runs
/// tavrel support close".
std::expected<void, CommandError> refuse_other_holder(const Env& env, bool windows, std::string_view user);
/// The local account's user name: USERNAME on Windows, USER then LOGNAME elsewhere (empty
/// values skipped); none without one.
std::optional<std::string> support_local_user(const Env& env, bool windows);

/// "sshd" when `systemctl cat sshd.service` succeeds, else "ssh" when `systemctl cat
/// ssh.service` does, else none.
std::optional<std::string> find_ssh_server_unit(CommandRunner& runner);

/// `support.json` in the configuration folder.
std::filesystem::path support_record_path(const std::filesystem::path& config_dir);
/// The record, or none when it is missing, unreadable or not a record.
std::optional<api::SupportLocal> read_support_record(const std::filesystem::path& config_dir);
/// Replaces the record: owner-only, through a temporary file renamed over it, holding
/// `support.record.lock` (waited for up to 5 s, else exit 5). Exit 1 with "<path>: <system
/// error>" when it cannot be written.
std::expected<void, CommandError> write_support_record(const std::filesystem::path& config_dir,
                                                       const api::SupportLocal& local);
/// Removes the record holding the same lock (waited for up to 5 s, else exit 5 and the record
/// stays); an error of the removal itself is ignored.
std::expected<void, CommandError> remove_support_record(const std::filesystem::path& config_dir);
/// Puts `local` (none: nothing) in place of the record only while the file still holds
/// `as_read`, the record as it was read before a slow step, all under the same lock. A close's
/// removal or another open's record made meanwhile stands: false then.
std::expected<bool, CommandError> replace_support_record(const std::filesystem::path& config_dir,
                                                         const api::SupportLocal& as_read,
                                                         const std::optional<api::SupportLocal>& local);
/// Strips the support key lines from the person's keys file; true only when it rewrote it.
bool remove_support_keys(const std::filesystem::path& keys_file);

/// "/api/support/sessions/<id>", or exit 2 "<quoted id>: not a support session id" with the
/// next step "tavrel support list".
std::expected<std::string, CommandError> support_session_path(std::string_view id);
/// The session's path followed by "/events".
std::expected<std::string, CommandError> support_events_path(std::string_view id);
/// "HH:MM UTC" of a Unix time.
std::string support_until_text(std::int64_t seconds);

/// What the checks before an open found.
struct SupportLocalFacts {
  std::string os_user;
  std::string account;
  std::filesystem::path keys_file;
  std::optional<std::string> ssh_unit;
  std::string vpn_address;
  bool admin = false;
  /// `support.lock` in the configuration folder, held by this open from its look at the record
  /// until the facts go (after the record is written): a second open at once is refused instead
  /// of registering a second session whose record takes this one's place. The system lets go of
  /// a killed open's.
  std::optional<LockFile> opening;
};

/// `support.lock` in the configuration folder, taken without waiting: an open holds it from its
/// look at the record until the record is written, a close for its whole run (a status for its
/// tidy of a session that ended, which strips the keys as a close does), so that a close
/// never runs beside an open's administrator step (which would write the keys and the record of
/// a session the close had just ended in the portal). Exit 5, "another support open or close is
/// at work on this PC" (next "tavrel support status"), while another run holds it.
std::expected<LockFile, CommandError> hold_support_opening(const std::filesystem::path& config_dir);
/// As `hold_support_opening`, refusing only while another run holds it: where the file cannot be
/// had at all (no configuration folder), none, and the caller goes on, as a close must.
std::expected<std::optional<LockFile>, CommandError> hold_support_opening_if_free(
    const std::filesystem::path& config_dir);

/// The checks before an open, first refusal ending them: another open or a close at work on this PC
/// (exit 5, "another support open or close is at work on this PC"), a recorded session still open (exit 5), no VPN address (exit 10), no SSH server on Linux (exit 12), no user name (exit 1), the
/// machine's support state held by another account (exit 5, "the account <person> holds this
/// PC's support access (session <id>)", next "the account <person> runs tavrel support close"),
/// no home folder; on Windows the account form and the Administrators membership through whoami.
std::expected<SupportLocalFacts, CommandError> prepare_support_open(const Env& env,
                                                                    const std::filesystem::path& config_dir,
                                                                    CommandRunner& runner, bool windows,
                                                                    std::int64_t now);

/// The interface that holds the VPN address, else "wt0".
std::string support_vpn_interface(CommandRunner& runner, std::string_view vpn_address);
/// Whether an `ssh -V` version text is OpenSSH 8.7 or later.
bool ssh_version_accepts_expiry(std::string_view version_text);
/// `ssh_version_accepts_expiry` of the local client's `ssh -V`; false when it cannot run.
bool ssh_accepts_expiry_time(CommandRunner& runner);

/// How one administrator step ended. `kLeftToPerson`: inside a tool call no approval the person
/// answers could be asked, so nothing ran; `command` is what they may run themselves.
struct AdminStepOutcome {
  enum class Kind { kDone, kNotDone, kDeclined, kCouldNotStart, kFailedWithoutReason, kFailedWithReason, kLeftToPerson };
  Kind kind = Kind::kNotDone;
  std::string reason;
  std::string command;
  bool done() const { return kind == Kind::kDone; }
};

/// Runs `script` in one administrator approval: UAC on Windows; polkit with a graphical session
/// and pkexec; else `sudo` (announced, `sudo -v` first, when human output is on a terminal) or
/// the command as it is. The batch's plan record is written first. Inside a tool call (an agent
/// asks, not the person) it runs only through UAC or polkit's dialog, never through sudo or as
/// root by itself: otherwise nothing runs and the outcome is `kLeftToPerson`.
AdminStepOutcome run_support_admin_step(Output& out, const Env& env, CommandRunner& runner, bool windows,
                                        const std::string& script);
/// The message of a failed step on open and on close.
std::string open_failure_text(const AdminStepOutcome& outcome);
std::string close_failure_text(const AdminStepOutcome& outcome);

/// Writes the plan's key lines into the person's own keys file (earlier support lines dropped,
/// every other line kept); the path as text, or empty when the administrator step wrote them.
/// Exit 1 with "<path>: <system error>" when it cannot be written.
std::expected<std::string, CommandError> write_user_support_keys(const SupportLocalFacts& facts,
                                                                 const SupportAccessPlan& plan);

/// Closes what a session left in place with the platform's closing script of `account` for
/// `keys_file`: the removed parts, none when nothing was in place, or the failed step's outcome
/// (a keys path the closing script cannot take is a failure with that reason, and so is a state
/// that another account holds, which the script itself refuses).
std::expected<std::vector<std::string>, AdminStepOutcome> close_support_access(Output& out, const Env& env,
                                                                               CommandRunner& runner, bool windows,
                                                                               const std::string& keys_file,
                                                                               std::string_view account);

/// The result data and sentence of a successful open.
std::pair<nlohmann::json, std::string> support_open_result(bool windows, const api::SupportSession& session,
                                                           const api::SupportLocal& local,
                                                           const SupportAccessPlan& plan);

}  // namespace tavrel
