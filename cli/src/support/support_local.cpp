// The PC's side of a support session: its folder and record, the checks before an open, the
// administrator step, the person's keys file and the open result.

#include "cli/src/support/support_local.hpp"

#include "cli/src/base/context/usage.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/json_write.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/setup/setup.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The keys file is replaced through a temporary file renamed over it, which would turn a link
// into a plain copy; and the closing script never strips lines through a link. So a link, of the
// file or of its folder, is refused before anything is opened.
std::expected<void, CommandError> refuse_linked_keys(const std::filesystem::path& keys_file) {
  std::error_code ec;
  // The folder is looked at too: with .ssh itself a link, the file would be replaced inside the
  // link's target although authorized_keys looks plain.
  for (const std::filesystem::path& name : {keys_file, keys_file.parent_path()}) {
    if (is_link(link_status(name, ec)))
      return std::unexpected(new_command_error(
          exit_code::kUnexpected, name.string() + " is a link: the administrators' keys go only into a plain file"));
  }
  return {};
}

constexpr std::string_view kCloseNext = "tavrel support close";

// The name goes with the format: support_state_holder reads state.json as JSON on Windows and
// state as lines of shell text on Linux.
std::string_view marker_name(bool windows) { return windows ? "state.json" : "state"; }

std::optional<std::string> first_env(const Env& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (auto value = env.get_nonempty(name)) return std::string(*value);
  return std::nullopt;
}

// The account form the Windows access-control tools take: "*<SID>" from whoami, else the
// domain (not a workgroup) or the computer name before the user, else the user alone.
std::string windows_account(const Env& env, CommandRunner& runner, const std::string& user) {
  // With these switches whoami prints one line such as "pc\alice","S-1-5-21-1-2-3-1001". The
  // second field loses its quotes and comes back as *S-1-5-21-1-2-3-1001. Only the first line that
  // is not blank is tried; if it holds no SID, the environment decides.
  if (auto run = runner.run_program("whoami", {"/user", "/fo", "csv", "/nh"}); run && run->success) {
    for (std::string_view line : text_lines(run->stdout_text)) {
      if (trim_ascii_space(line).empty()) continue;
      const auto fields = split_at(line, ',');
      if (fields.size() >= 2) {
        std::string_view sid = trim_ascii_space(fields[1]);
        while (!sid.empty() && sid.front() == '"') sid.remove_prefix(1);
        while (!sid.empty() && sid.back() == '"') sid.remove_suffix(1);
        sid = trim_ascii_space(sid);
        if (looks_like_sid(sid)) return "*" + std::string(sid);
      }
      break;
    }
  }
  // USERDOMAIN=LAB gives LAB\alice. A value of WORKGROUP, in whatever case, names no domain of
  // accounts, so the computer's name is used instead.
  if (auto domain = env.get_nonempty("USERDOMAIN"); domain && ascii_lower(*domain) != "workgroup")
    return std::string(*domain) + "\\" + user;
  if (auto computer = env.get_nonempty("COMPUTERNAME")) return std::string(*computer) + "\\" + user;
  return user;
}

// S-1-5-32-544 is the well-known SID of the built-in Administrators group; searching for it works
// whatever language Windows shows the group's name in. whoami also lists the group for a member
// whose process is not elevated, so true means membership, not present rights.
bool windows_admin(CommandRunner& runner) {
  auto run = runner.run_program("whoami", {"/groups", "/fo", "csv", "/nh"});
  return run && run->stdout_text.find("S-1-5-32-544") != std::string::npos;
}

}  // namespace

// TAVREL_SUPPORT_ROOT_DIR replaces the whole folder on both systems, not just a part before it.
std::filesystem::path support_state_dir(const Env& env, bool windows) {
  if (auto root = env.get_nonempty("TAVREL_SUPPORT_ROOT_DIR")) return std::filesystem::path(std::string(*root));
  return std::filesystem::path(std::string(windows ? kWindowsSupportDir : kLinuxSupportDir));
}

// The state file is the sign that access is in place: without it, close_support_access asks for no
// administrator step. It is separate from support.json, the record in the person's own config
// folder.
bool support_access_in_place(const Env& env, bool windows) {
  std::error_code ec;
  return std::filesystem::exists(support_state_dir(env, windows) / marker_name(windows), ec) && !ec;
}

// None covers a state that is missing or cannot be read, JSON that is not an object, and a state
// without a person. A returned holder always has a person, while its id may be empty.
std::optional<SupportStateHolder> support_state_holder(const Env& env, bool windows) {
  auto text = read_file_text(support_state_dir(env, windows) / marker_name(windows), 1u << 20);
  if (!text) return std::nullopt;
  SupportStateHolder holder;
  if (windows) {
    std::string_view json_text = *text;
    if (json_text.starts_with("\xEF\xBB\xBF")) json_text.remove_prefix(3);
    auto value = records::parse_json_value(json_text);
    if (!value || !value->is_object()) return std::nullopt;
    holder.person = member_or(*value, "person", std::string());
    holder.id = member_or(*value, "id", std::string());
  } else {
    // The state is shell text the scripts write: `person="<name>"` once, `id=<id>` per opening.
    for (std::string_view line : text_lines(*text)) {
      // For person="alice", 14 characters, the name starts at 8 and is 14 - 9 = 5 long. The size
      // test keeps out person="" and the 8-character person=", whose single quote would count as
      // both opening and closing. The first name found is kept.
      if (holder.person.empty() && line.starts_with("person=\"") && line.size() > 9 && line.ends_with('"'))
        holder.person = std::string(line.substr(8, line.size() - 9));
      // Unlike the person, the id is overwritten by each later line, so the latest opening wins.
      if (line.starts_with("id=")) holder.id = std::string(line.substr(3));
    }
  }
  if (holder.person.empty()) return std::nullopt;
  return holder;
}

std::optional<SupportStateHolder> other_support_holder(const Env& env, bool windows, std::string_view user) {
  auto holder = support_state_holder(env, windows);
  if (!holder) return std::nullopt;
  // Windows account names ignore case, so Alice and alice are one holder there and two on Linux.
  const bool same = windows ? ascii_lower(holder->person) == ascii_lower(user) : holder->person == user;
  if (same) return std::nullopt;
  return holder;
}

std::expected<void, CommandError> refuse_other_holder(const Env& env, bool windows, std::string_view user) {
  // The machine has one support state, whichever account opened it: another account's session is
  // never replaced nor closed, or its keys would stay when this one closes.
  auto holder = other_support_holder(env, windows, user);
  if (!holder) return {};
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kRefused, fmt::format("the account {} holds this PC's support access (session {})",
                                                         holder->person, holder->id.empty() ? "unknown" : holder->id)),
      fmt::format("the account {} runs tavrel support close", holder->person)));
}

std::optional<std::string> support_local_user(const Env& env, bool windows) {
  return windows ? first_env(env, {"USERNAME"}) : first_env(env, {"USER", "LOGNAME"});
}

// systemctl cat succeeds when the unit's file exists, whether or not the server runs, so an
// installed but stopped one is found. Both names are tried because distributions differ: sshd on
// Fedora, ssh on Debian and Ubuntu.
std::optional<std::string> find_ssh_server_unit(CommandRunner& runner) {
  for (std::string unit : {"sshd", "ssh"}) {
    auto run = runner.run_program("systemctl", {"cat", unit + ".service"});
    if (run && run->success) return unit;
  }
  return std::nullopt;
}

std::filesystem::path support_record_path(const std::filesystem::path& config_dir) {
  return config_dir / "support.json";
}

// None stands alike for no file, one that cannot be read and one that does not parse;
// prepare_support_open then goes on as with no session recorded.
std::optional<api::SupportLocal> read_support_record(const std::filesystem::path& config_dir) {
  auto text = read_file_text(support_record_path(config_dir));
  if (!text) return std::nullopt;
  // Read strictly: a key given twice makes the file no record at all.
  auto local = records::read_json_record(*text, api::read_support_local);
  if (!local) return std::nullopt;
  return std::move(*local);
}

namespace {

// Every change of the record holds `support.record.lock` for its look and its write only, never
// across a portal request: a status that asked the portal meanwhile sees what a close or an open
// did to the record, and nobody waits on another's network.
std::expected<LockFile, CommandError> hold_support_record(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  // Holders keep this lock for a look and a write, so a short wait is enough; when it runs out,
  // the change is refused instead of made without the lock.
  return wait_lock_file(config_dir / "support.record.lock", std::chrono::seconds(5),
                        new_command_error(exit_code::kRefused, "another tavrel run keeps changing support.json"),
                        StateFileMode::kOwnerOnly);
}

// For callers that already hold the record lock. write_support_record takes it by itself, so
// calling that from replace_support_record would ask for the lock a second time.
std::expected<void, CommandError> write_held_support_record(const std::filesystem::path& config_dir,
                                                            const api::SupportLocal& local) {
  return write_state_file(support_record_path(config_dir), records::write_pretty(api::support_local_json(local)),
                          StateFileMode::kOwnerOnly);
}

void remove_held_support_record(const std::filesystem::path& config_dir) {
  std::error_code ec;
  std::filesystem::remove(support_record_path(config_dir), ec);
}

}  // namespace

std::expected<void, CommandError> write_support_record(const std::filesystem::path& config_dir,
                                                       const api::SupportLocal& local) {
  // The lock covers the write only while this object lives, so it must stay a named local until
  // the return.
  const LockFile held = TAVREL_TRY(hold_support_record(config_dir));
  return write_held_support_record(config_dir, local);
}

std::expected<void, CommandError> remove_support_record(const std::filesystem::path& config_dir) {
  // Never without the lock: a status that holds it between its look and its write would put the
  // record back after this removal, and the closed session's record would outlive it.
  const LockFile held = TAVREL_TRY(hold_support_record(config_dir));
  remove_held_support_record(config_dir);
  return {};
}

// Changes the record only if it is still the one the caller read earlier, so nothing done
// meanwhile is undone. A status reads A and asks the portal; a close removes A; the status comes
// back, finds no record, and gets false with nothing written. False is no error: errors mean the
// lock or the write failed.
std::expected<bool, CommandError> replace_support_record(const std::filesystem::path& config_dir,
                                                         const api::SupportLocal& as_read,
                                                         const std::optional<api::SupportLocal>& local) {
  const LockFile held = TAVREL_TRY(hold_support_record(config_dir));
  // An absent record compares unequal to as_read as well. The comparison must be made under the
  // lock, or another run could change the record between it and the write.
  if (read_support_record(config_dir) != as_read) return false;
  if (!local) {
    remove_held_support_record(config_dir);
    return true;
  }
  TAVREL_TRY_VOID(write_held_support_record(config_dir, *local));
  return true;
}

// True means that support lines were found and the shortened file was written. An equal size after
// stripping is taken as nothing to strip, and the person's file is then left untouched.
bool remove_support_keys(const std::filesystem::path& keys_file) {
  auto text = read_file_text(keys_file);
  if (!text) return false;
  const std::string kept = strip_support_key_lines(*text);
  if (kept.size() == text->size()) return false;
  return write_state_file(keys_file, kept, StateFileMode::kOwnerOnly).has_value();
}

// The id's form is checked before it goes into a request path, and the error points to the command
// that lists the sessions.
std::expected<std::string, CommandError> support_session_path(std::string_view id) {
  if (!is_support_session_id(id))
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, tavrel::quoted(id) + ": not a support session id"), "tavrel support list"));
  return request_path("/api/support/sessions/{}", {{id, "support session id"}});
}

std::expected<std::string, CommandError> support_events_path(std::string_view id) {
  return TAVREL_TRY(support_session_path(id)) + "/events";
}

std::string support_until_text(std::int64_t seconds) {
  // The text is expected to look like 2023-11-14T22:13:20Z, where characters 11 to 15 are the
  // clock time: 1700000000 gives 22:13 UTC. A shorter text has no such part and is shown whole,
  // which also keeps substr within bounds.
  const std::string text = format_signed_unix_time(seconds);
  if (text.size() < 16) return text + " UTC";
  return text.substr(11, 5) + " UTC";
}

namespace {

CommandError support_opening_busy() {
  return with_next_hint(new_command_error(exit_code::kRefused, "another support open or close is at work on this PC"),
                        "tavrel support status");
}

}  // namespace

// support.lock spans a whole opening, unlike support.record.lock, which covers one change of
// support.json. Two opens therefore cannot both find no session and go on.
std::expected<LockFile, CommandError> hold_support_opening(const std::filesystem::path& config_dir) {
  // Not waited for: the open that holds it may wait minutes on its administrator step.
  return wait_lock_file(config_dir / "support.lock", std::chrono::milliseconds(0), support_opening_busy(),
                        StateFileMode::kOwnerOnly);
}

std::expected<std::optional<LockFile>, CommandError> hold_support_opening_if_free(
    const std::filesystem::path& config_dir) {
  // Only a busy lock is an error. After any other outcome the caller goes on with whatever the
  // attempt got, possibly no lock, which is why the result is optional.
  LockAttempt attempt = try_lock_file(config_dir / "support.lock");
  if (attempt.take == LockTake::kBusy) return std::unexpected(support_opening_busy());
  return std::move(attempt.lock);
}

std::expected<SupportLocalFacts, CommandError> prepare_support_open(const Env& env,
                                                                    const std::filesystem::path& config_dir,
                                                                    CommandRunner& runner, bool windows,
                                                                    std::int64_t now) {
  // Taken before the record is read, so that no other open can start between the check and the use
  // of its answer. It then moves into facts.opening and stays held for as long as the caller keeps
  // the facts; an early return releases it.
  auto opening = hold_support_opening(config_dir);
  if (!opening) return std::unexpected(std::move(opening.error()));
  // An expired record does not block: with expires_at 1700000000 the open is refused at 1699999999
  // and goes on at 1700000000. A record without an expiry blocks until the session is closed.
  if (auto record = read_support_record(config_dir)) {
    if (!record->expires_at)
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kRefused, "an unlimited support session is open already"), std::string(kCloseNext)));
    if (*record->expires_at > now)
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kRefused,
                            "a support session is open already, until " + support_until_text(*record->expires_at)),
          std::string(kCloseNext)));
  }
  SupportLocalFacts facts;
  facts.opening = std::move(*opening);
  auto vpn = netbird_ip(runner);
  if (!vpn)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kNetbirdDown,
                          "the Tavrel VPN is not connected: the administrators reach this PC through it"),
        "tavrel vpn up"));
  facts.vpn_address = *vpn;
  if (!windows) {
    facts.ssh_unit = find_ssh_server_unit(runner);
    if (!facts.ssh_unit)
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kSetupInTerminal,
                            "this PC has no SSH server: tavrel does not install one by itself; install "
                            "openssh-server, then ask for help again"),
          "sudo dnf install openssh-server   (Debian, Ubuntu: sudo apt-get install openssh-server)"));
  }
  auto user = support_local_user(env, windows);
  if (!user) return std::unexpected(new_command_error(exit_code::kUnexpected, "the local account is not known (USER, USERNAME)"));
  facts.os_user = *user;
  TAVREL_TRY_VOID(refuse_other_holder(env, windows, *user));
  facts.account = windows ? windows_account(env, runner, *user) : *user;
  facts.keys_file = TAVREL_TRY(user_ssh_dir(env)) / ".ssh" / "authorized_keys";
  // write_user_support_keys repeats this check just before writing; here it stops the open early,
  // before the keys file is touched.
  TAVREL_TRY_VOID(refuse_linked_keys(facts.keys_file));
  // The closing script carries the keys path as it is; one it cannot take stops the open here,
  // before the portal is asked.
  if (!windows) {
    // The script is built for its error alone and then dropped; close_support_access builds it
    // again when the session is closed.
    auto close = linux_support_close_script(facts.keys_file.string(), *user);
    if (!close) return std::unexpected(std::move(close.error()));
  }
  facts.admin = windows && windows_admin(runner);
  return facts;
}

// Addresses are compared as text, so vpn_address must be written exactly as the interface lists
// it. If none matches, the answer is wt0, NetBird's default interface name.
std::string support_vpn_interface(CommandRunner& runner, std::string_view vpn_address) {
  for (const NetworkInterface& interface : runner.network_interfaces())
    if (std::find(interface.addresses.begin(), interface.addresses.end(), vpn_address) != interface.addresses.end())
      return interface.name;
  return "wt0";
}

// True from OpenSSH 8.7 on. "OpenSSH_for_Windows_9.5p1" loses 8 and then 12 characters, leaving
// 9.5p1: major 9, accepted. "OpenSSH_8.6p1" gives 8 and 6 and is refused. Text that cannot be read
// as a version counts as too old.
bool ssh_version_accepts_expiry(std::string_view text) {
  const std::size_t at = text.find("OpenSSH_");
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + 8);
  if (text.starts_with("for_Windows_")) text.remove_prefix(12);
  const auto digits = [](std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return n;
  };
  const std::size_t major_len = digits(text);
  // The major number must be followed by a separator and at least one more character, so "9" and
  // "9." stop here and the substr below stays within the text.
  if (major_len == 0 || major_len + 1 >= text.size()) return false;
  const std::string_view minor_text = text.substr(major_len + 1, digits(text.substr(major_len + 1)));
  unsigned major = 0, minor = 0;
  if (std::from_chars(text.data(), text.data() + major_len, major).ec != std::errc()) return false;
  if (minor_text.empty() || std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), minor).ec != std::errc())
    return false;
  return major >= 9 || (major == 8 && minor >= 7);
}

bool ssh_accepts_expiry_time(CommandRunner& runner) {
  auto run = runner.run_program("ssh", {"-V"});
  if (!run) return false;
  // ssh -V prints its version on stderr; stdout is added so that either stream will do.
  return ssh_version_accepts_expiry(run->stderr_text + run->stdout_text);
}

AdminStepOutcome run_support_admin_step(Output& out, const Env& env, CommandRunner& runner, bool windows,
                                        const std::string& script) {
  SetupHost host{runner, "tavrel", windows};
  const bool at_terminal = !out.is_json() && runner.is_interactive();
  AdminBatch batch = new_admin_batch(env, host, at_terminal);
  // The Linux script travels as a single quoted argument of sh -c, so its lines and quotes reach
  // the inner shell unchanged. The batch and the run below are given this same string.
  const std::string command = windows ? script : join_root_commands({"sh -c " + shell_quote(script)}).script;
  batch.record(AdminStep::kSupport, command);
  out.emit_admin_plan(admin_plan_items_json(batch));
  // Inside a tool call an agent asks, not the person: the step runs only through an approval the
  // person answers (UAC, polkit's dialog), never through sudo without a password or as root as is.
  const bool tool_call = current_input().nested;
  bool left_to_person = false;
  // The lambda runs the command attached to this process. In a tool call it runs nothing, notes
  // that it was asked and reports failure, which becomes kLeftToPerson below.
  const bool done = run_admin_step(batch, out, host, AdminStep::kSupport, command, [&] {
    if (tool_call) {
      left_to_person = true;
      return false;
    }
    return run_shell_attached(runner, false, command);
  });
  if (done) return {AdminStepOutcome::Kind::kDone, {}};
  // The command goes back with this outcome, so the caller has the text of the step that was not
  // run.
  if (left_to_person) return {AdminStepOutcome::Kind::kLeftToPerson, {}, command};
  // last_outcome is read only on Windows and after an attempt; a failure elsewhere has no finer
  // kind than kNotDone.
  if (!windows || batch.attempted.empty()) return {AdminStepOutcome::Kind::kNotDone, {}};
  switch (batch.last_outcome.kind) {
    case ElevatedOutcome::Kind::kDeclined: return {AdminStepOutcome::Kind::kDeclined, {}};
    case ElevatedOutcome::Kind::kNotStarted: return {AdminStepOutcome::Kind::kCouldNotStart, {}};
    case ElevatedOutcome::Kind::kFailed:
      if (batch.last_outcome.text) return {AdminStepOutcome::Kind::kFailedWithReason, *batch.last_outcome.text};
      return {AdminStepOutcome::Kind::kFailedWithoutReason, {}};
    // The elevated run ended well but the step as a whole did not, so this falls through to
    // kNotDone.
    case ElevatedOutcome::Kind::kDone: break;
  }
  return {AdminStepOutcome::Kind::kNotDone, {}};
}

namespace {

// Serves the outcomes the two failure texts do not answer themselves: they handle kLeftToPerson,
// kNotDone and kDeclined first, which leaves kFailedWithoutReason for the default.
std::string admin_failure_reason(const AdminStepOutcome& outcome) {
  switch (outcome.kind) {
    case AdminStepOutcome::Kind::kCouldNotStart: return "the administrator PowerShell could not be started";
    case AdminStepOutcome::Kind::kFailedWithReason: return outcome.reason;
    default: return "the administrator PowerShell failed without saying why";
  }
}

}  // namespace

namespace {

constexpr std::string_view kLeftToPersonText =
    "the administrator step was not run: asked by an agent, it runs only with an approval the person answers (UAC, "
    "polkit), and none can be shown here";

}  // namespace

// Each of these texts says the session was withdrawn, so the caller must have withdrawn it before
// showing one.
std::string open_failure_text(const AdminStepOutcome& outcome) {
  if (outcome.kind == AdminStepOutcome::Kind::kLeftToPerson)
    return std::string(kLeftToPersonText) + "; nothing was left open and the session was withdrawn";
  if (outcome.kind == AdminStepOutcome::Kind::kNotDone)
    return "the administrator approval was refused or did not work: nothing was left open and the session was "
           "withdrawn";
  if (outcome.kind == AdminStepOutcome::Kind::kDeclined)
    return "Windows declined the approval: nothing was changed and the session was withdrawn";
  return "the session could not be opened: " + admin_failure_reason(outcome) +
         "; nobody can connect and the session was withdrawn";
}

// Says nothing of the portal session, and gives a declined dialog and a step that was not done the
// same words.
std::string close_failure_text(const AdminStepOutcome& outcome) {
  if (outcome.kind == AdminStepOutcome::Kind::kLeftToPerson) return std::string(kLeftToPersonText);
  if (outcome.kind == AdminStepOutcome::Kind::kNotDone || outcome.kind == AdminStepOutcome::Kind::kDeclined)
    return "the administrator approval was refused";
  return "the SSH server could not be closed: " + admin_failure_reason(outcome);
}

std::expected<std::string, CommandError> write_user_support_keys(const SupportLocalFacts& facts,
                                                                 const SupportAccessPlan& plan) {
  // An empty path means the plan puts the keys in the administrators' file, which is not written
  // here. support_open_result reads an empty local.user_keys the same way.
  if (plan.admin_keys_file) return std::string();
  // Looked at again, since the file may have become a link after prepare_support_open checked it.
  TAVREL_TRY_VOID(refuse_linked_keys(facts.keys_file));
  // No file yet counts as empty text. The write replaces the whole file, so the present content is
  // handed over together with the new lines.
  const std::string current = read_file_text(facts.keys_file).value_or(std::string());
  TAVREL_TRY_VOID(write_state_file(facts.keys_file, support_authorized_keys_text(current, plan.key_lines),
                                   StateFileMode::kOwnerOnly));
  return facts.keys_file.string();
}

std::expected<std::vector<std::string>, AdminStepOutcome> close_support_access(Output& out, const Env& env,
                                                                               CommandRunner& runner, bool windows,
                                                                               const std::string& keys_file,
                                                                               std::string_view account) {
  // Success with an empty list: nothing is in place, so nobody is asked for an approval.
  if (!support_access_in_place(env, windows)) return std::vector<std::string>{};
  std::string script;
  if (windows) {
    script = windows_support_close_script(keys_file, account);
  } else {
    // A keys path the closing script cannot take fails the step like a script that said why:
    // the caller still strips the keys and ends the portal session before it reports it.
    auto linux_script = linux_support_close_script(keys_file, account);
    if (!linux_script)
      return std::unexpected(AdminStepOutcome{AdminStepOutcome::Kind::kFailedWithReason, linux_script.error().message});
    script = std::move(*linux_script);
  }
  const AdminStepOutcome outcome = run_support_admin_step(out, env, runner, windows, script);
  if (!outcome.done()) return std::unexpected(outcome);
  return std::vector<std::string>{"ssh_server", "firewall_rule", "close_task"};
}

std::pair<json, std::string> support_open_result(bool windows, const api::SupportSession& session,
                                                 const api::SupportLocal& local, const SupportAccessPlan& plan) {
  // Looked up in the key lines themselves, so the result follows what the plan really contains.
  const bool expiry_in_key = std::any_of(plan.key_lines.begin(), plan.key_lines.end(),
                                         [](const std::string& line) { return line.find("expiry-time") != std::string::npos; });
  // To be called after the administrator step succeeded: it reports done as true without looking.
  // closer names what ends the session: the person when there is no expiry, otherwise the
  // platform's own timer.
  const json data{
      // json-read-ok: the program's own writing of a record it built, to change its kind
      {"session", json::parse(api::support_session_json(session).dump())},
      {"connect", shown_command_with_values({"tavrel", "support", "connect"}, {session.id})},
      {"local",
       {{"keys", local.user_keys.empty() ? "administrators_authorized_keys" : "authorized_keys"},
        {"sources", ipv4_source_texts(plan.admin_addresses)},
        {"closer", !local.expires_at ? "manual" : windows ? "scheduled_task" : "systemd_timer"},
        {"expiry_in_key", expiry_in_key}}},
      {"admin",
       json::array({{{"id", "support"},
                     {"reason", "open or close remote support: the SSH server, a firewall rule for the administrators' "
                                "VPN addresses and the task that ends it on time"},
                     {"done", true}}})}};
  const std::string until = local.expires_at ? support_until_text(*local.expires_at) : "you close it";
  return {data, "The administrators can connect to this PC through the VPN until " + until +
                    "; stop it at any time with tavrel support close.\n"};
}

}  // namespace tavrel
