// `support`: the person's open, status and close, and the administrators' list, show, connect
// and event, each talking to the portal's support API.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_write.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/vpn_state/vpn_facts.hpp"
#include "cli/src/support/support.hpp"
#include "cli/src/support/support_audit.hpp"
#include "cli/src/support/support_local.hpp"

namespace tavrel {
namespace {

using api::SupportEventKind;
using nlohmann::json;

// Carries out each parsed `support` subcommand, keeping the portal's session, the PC's SSH access
// and the local record in step. A handler takes one SupportRun and makes its portal client from it
// when it needs one. Opening registers the session first, then runs the administrator step, then
// writes keys and record; a plan or administrator step that fails withdraws the session. Closing
// goes the other way: machine, keys, portal, record. The local record is what separate runs share,
// so status and close compare it with the copy they read before they write it back.
constexpr std::string_view kDefaultVpnRange = "10.229.0.0/16";
// Bounds an ssh run that carries a remote command, at ten minutes. A session attached to the
// terminal is given no limit, as a person ends it.
constexpr std::chrono::seconds kConnectCommandLimit{600};

// One run of a support subcommand: the context, the host facts and the portal client once made.
struct SupportRun {
  // Both members are references, so a run must not outlive the context and host handed to
  // run_support, which builds it on its own stack.
  RunContext& ctx;
  const SupportHost& host;

  // Makes a new client at each call, so a handler calls it once and hands the reference to its
  // helpers. The failure is a value: close goes on without a client, the other handlers stop
  // there.
  std::expected<PortalClient, CommandError> client() const {
    return portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
  }
  // Gives seconds since 1970 as a signed number, the type that session ends are compared and
  // subtracted in.
  std::int64_t now() const {
    // A non-empty TAVREL_NOW_UNIX takes the place of the clock, so that a run can be pinned to one
    // moment.
    const std::uint64_t seconds =
        ctx.env.get_nonempty("TAVREL_NOW_UNIX") ? now_unix(ctx.env) : ctx.services.clock.unix_seconds();
    return static_cast<std::int64_t>(seconds);
  }
};

// json-read-ok: the program's own writing of a value it holds, to sort its keys
json sorted(const nlohmann::ordered_json& value) { return json::parse(value.dump()); }

// Records one event; a failure is only a warning.
void post_support_event(Output& out, PortalClient& client, std::string_view id, SupportEventKind kind,
                        std::string_view detail) {
  // An id that makes no path ends here without a warning, as there is no session address to post
  // to.
  auto path = support_events_path(id);
  if (!path) return;
  // Sorting puts the keys in alphabetical order, so the body reads {"detail":...,"kind":...}
  // whatever order the writer used.
  const auto body = sorted(api::support_event_post_json(support_event_body(kind, detail)));
  // The answer's content is not looked at here; support_event uses the stricter call, where an
  // answer that shows no recorded event is a failure.
  auto posted = send_portal_change_unread(client, {ChangeMethod::kPost, *path, body});
  if (!posted)
    out.emit_warning(fmt::format("the {} event was not recorded: {}", api::support_event_kind_name(kind),
                                 posted.error().message));
}

// Reads a session with its events for status, show, connect and the log sync, so that each of them
// sees commands in the same normalized form.
std::expected<api::SupportSessionDetail, CommandError> fetch_support_detail(PortalClient& client, std::string_view id) {
  // An id that cannot stand in a path is refused here, before a request is sent.
  const std::string path = TAVREL_TRY(support_session_path(id));
  auto detail = TAVREL_TRY(get_portal_json(client, path, api::read_support_session_detail));
  // Taken by reference because the detail is rewritten in place; kinds other than a command keep
  // their text as the portal gave it.
  for (api::SupportEvent& event : detail.events)
    if (event.kind == SupportEventKind::kCommand) event.detail = normalize_support_command(event.detail);
  return detail;
}

// True once the portal accepted the DELETE, false for an id without a path or a failed request.
// Withdrawing and tidying ignore the result; support_close sends its own DELETE because it shows
// the error's text.
bool delete_support_session(PortalClient& client, std::string_view id) {
  auto path = support_session_path(id);
  if (!path) return false;
  return send_portal_change_unread(client, {ChangeMethod::kDelete, *path}).has_value();
}

// Ends a session that was registered but cannot be used, and gives `failure` back unchanged so
// that a caller returns it in the same expression. Both requests are best effort: neither can
// replace the failure the person has to see.
CommandError withdraw_support_session(const SupportRun& run, PortalClient& client, std::string_view id,
                                      CommandError failure) {
  // The event goes before the DELETE and carries the failure's own words with the version, as in
  // "<message> (tavrel <version>)", so the portal holds why the opening stopped.
  post_support_event(run.ctx.out, client, id, SupportEventKind::kOpenFailed,
                     fmt::format("{} (tavrel {})", failure.message, run.host.version));
  delete_support_session(client, id);
  return failure;
}

// Copies the SSH server's log entries into the session's events, remembering them in `posted`.
void sync_ssh_log_events(const SupportRun& run, PortalClient& client, api::SupportLocal& local, bool* log_read) {
  // Reads the entries of this session from the machine; `local` tells which session, since when,
  // and what was sent before.
  auto log = read_ssh_log_entries(run.ctx.env, run.ctx.services.runner, run.host.windows, local);
  // Status passes a pointer to report whether the log could be read; close passes null, as it
  // shows no such thing.
  if (log_read) *log_read = log.has_value();
  if (!log) return;
  const std::vector<SshLogEntry>& entries = *log;
  // Runs parallel to `entries`: keys[i] belongs to entries[i], and the posting loop below depends
  // on that.
  std::vector<std::string> keys;
  bool all_posted = true;
  for (const SshLogEntry& entry : entries) {
    keys.push_back(api::posted_event_key(static_cast<std::int64_t>(entry.at), entry.kind, entry.text));
    if (std::find(local.posted.begin(), local.posted.end(), keys.back()) == local.posted.end()) all_posted = false;
  }
  // With nothing new, or an empty log, the portal is not asked, so a repeated status costs no
  // request here.
  if (all_posted) return;
  // A failed fetch does not stop the sync: it goes on with an empty event list to compare against.
  auto detail = fetch_support_detail(client, local.id);
  const std::vector<api::SupportEvent> events = detail ? detail->events : std::vector<api::SupportEvent>{};
  // A marked entry is one that the administrator's own connect event already stands for. The marks
  // are worked out over the whole log, posted entries included, so marks[i] keeps the index of
  // entries[i].
  const std::vector<bool> marks = mark_connect_events(entries, events);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // `posted` grows inside this loop, so two entries of the same second, kind and text are sent
    // once.
    if (std::find(local.posted.begin(), local.posted.end(), keys[i]) != local.posted.end()) continue;
    if (!marks[i]) post_support_event(run.ctx.out, client, local.id, entries[i].kind, entries[i].text);
    // A marked entry is remembered too, so that later runs pass over it. The list changes in
    // memory here; the caller writes the record.
    local.posted.push_back(keys[i]);
  }
}

// A step left to the person carries its command, for them to run at a terminal.
CommandError with_commands(const AdminStepOutcome& outcome, CommandError failure) {
  // For the other outcomes there is no command to hand over, and the failure passes through as it
  // came.
  if (outcome.kind != AdminStepOutcome::Kind::kLeftToPerson) return failure;
  // The command is given as a one-element array under "commands" in the error's data, where a
  // program reading the JSON output finds it.
  return with_error_data(std::move(failure), json{{"commands", json::array({outcome.command})}});
}

// Finds the keys file to strip at a close. The path in the record wins, as it is the file the
// opening wrote; without a record, or with an empty path, it is .ssh/authorized_keys under the
// folder user_ssh_dir gives.
std::expected<std::string, CommandError> person_keys_file(const SupportRun& run, const std::optional<api::SupportLocal>& local) {
  if (local && !local->user_keys.empty()) return local->user_keys;
  return (TAVREL_TRY(user_ssh_dir(run.ctx.env)) / ".ssh" / "authorized_keys").string();
}

// Opens access in an order that can be undone: local checks, the portal's session, the plan, the
// administrator step, then keys, record and the opened event. From the moment the session is
// registered, a plan, script or administrator step that fails goes through
// withdraw_support_session.
Outcome support_open(const SupportRun& run, const SupportOpen& open) {
  RunContext& ctx = run.ctx;
  // These local checks come before the client: a session still open, another account's hold or
  // another run at work is refused with no request sent.
  const Facts facts = TAVREL_TRY(require_setup_facts(ctx.env, ctx.config_dir));
  const SupportLocalFacts local_facts =
      TAVREL_TRY(prepare_support_open(ctx.env, ctx.config_dir, ctx.services.runner, run.host.windows, run.now()));
  PortalClient client = TAVREL_TRY(run.client());
  // The network the access is planned for: the setup's own range, or the default when the setup
  // facts name none.
  const std::string vpn_range = facts.netbird_range.value_or(std::string(kDefaultVpnRange));

  api::OpenSupportRequest request;
  // Left unset for an unlimited session, which goes out as "minutes":null; the portal has to
  // accept null for that.
  if (!open.unlimited) request.minutes = open.minutes;
  request.reason = open.reason;
  request.peer_ip = local_facts.vpn_address;
  request.os = run.host.windows ? api::SupportOs::kWindows : api::SupportOs::kLinux;
  request.host = device_name(ctx.env, ctx.services.runner);
  request.os_user = local_facts.os_user;
  constexpr std::string_view kPath = "/api/support/sessions";
  // Copied into a local so that the change's callback holds its own value rather than a reference
  // to `open`.
  const bool unlimited = open.unlimited;
  // The callback rewrites one refusal: when no limit was asked and the message names both
  // "minutes" and "null", as in "minutes: invalid type: null, expected u32", the person is told
  // what to do. It keeps the exit code but starts a new error. Other refusals are shown in the
  // portal's words.
  const PortalChange opening{ChangeMethod::kPost, kPath, sorted(api::open_support_request_json(request)), [unlimited](CommandError failure) {
    if (unlimited && failure.message.find("minutes") != std::string::npos &&
        failure.message.find("null") != std::string::npos)
      failure = new_command_error(
          failure.code, "the portal does not support unlimited sessions yet: choose a duration or update the portal");
    return failure;
  }};
  const api::OpenedSupport opened = TAVREL_TRY(send_portal_change_decoded(client, opening, api::read_opened_support));
  // Refers into `opened`, which lives until the function returns, so the id stays valid for the
  // withdrawals and the record.
  const std::string& id = opened.session.id;

  SupportPlanInput input;
  input.id = id;
  input.expires_at = opened.session.expires_at;
  // Kept apart from the portal's end because the plan weighs both: with 30 minutes asked and an
  // hour answered, the PC holds 30 minutes. A session asked for a while but answered without an
  // end is refused by the plan.
  if (!open.unlimited) input.asked_minutes = open.minutes;
  input.opened_at = opened.session.opened_at;
  input.now = run.now();
  input.os_user = local_facts.os_user;
  input.account = local_facts.account;
  input.keys_file = local_facts.keys_file.string();
  input.admin = local_facts.admin;
  input.interface = support_vpn_interface(ctx.services.runner, local_facts.vpn_address);
  // Each administrator's source addresses travel with the key, so that the key line can be bound
  // to them.
  for (const api::AdminKey& key : opened.admin_keys) input.admin_keys.push_back({key.admin, key.peer_ips, key.pubkey});
  input.vpn_range = vpn_range;
  // Tells the plan whether this PC's SSH understands an expiry-time in a key line; one that does
  // not must not be given the option.
  input.expiry_in_keys = ssh_accepts_expiry_time(ctx.services.runner);
  // Turns the portal's answer and the local facts into what will be applied, and refuses an answer
  // that cannot be used, such as a malformed key.
  auto plan = build_support_access_plan(input);
  if (!plan)
    return std::unexpected(withdraw_support_session(
        run, client, id, new_command_error(exit_code::kUnexpected, "the portal's answer cannot be used: " + plan.error())));
  // Checked before the administrator step, so nobody is asked to approve an access that no one
  // could use.
  if (opened.admin_keys.empty())
    return std::unexpected(withdraw_support_session(
        run, client, id,
        new_command_error(exit_code::kUnavailable,
                          "no administrator has a registered device key: nobody could connect, the session was withdrawn")));

  std::string script;
  // The SSH unit, not the host flag, picks the script: preparation gives one on Linux, and its
  // absence leads to the Windows script. The Linux script can itself fail to be built, which
  // withdraws the session as well.
  if (local_facts.ssh_unit) {
    auto linux_script = linux_support_script(*plan, *local_facts.ssh_unit);
    if (!linux_script) return std::unexpected(withdraw_support_session(run, client, id, std::move(linux_script.error())));
    script = std::move(*linux_script);
  } else {
    script = windows_support_script(*plan);
  }
  // Runs the script with administrator rights, before the keys are written, so that a refused
  // approval leaves no administrator's line in the keys file.
  const AdminStepOutcome outcome = run_support_admin_step(ctx.out, ctx.env, ctx.services.runner, run.host.windows, script);
  if (!outcome.done())
    return std::unexpected(withdraw_support_session(
        run, client, id,
        with_commands(outcome, with_next_hint(new_command_error(exit_code::kSetupInTerminal, open_failure_text(outcome)),
                                              "tavrel support open (from the desktop app, or at a terminal)"))));

  api::SupportLocal local;
  // `posted` starts empty: no log entry of this session has been sent to the portal yet.
  local.id = id;
  local.opened_at = opened.session.opened_at;
  // The end this PC holds, which its timer and keys hold too.
  local.expires_at = plan->expires_at;
  local.os_user = local_facts.os_user;
  // The path it returns is recorded, so that a later close or status strips the same file.
  local.user_keys = TAVREL_TRY(write_user_support_keys(local_facts, *plan));
  TAVREL_TRY_VOID(write_support_record(ctx.config_dir, local));
  // Sent last, once keys and record are written; if the portal does not take it the opening still
  // succeeds, with a warning.
  post_support_event(ctx.out, client, id, SupportEventKind::kOpened, fmt::format("tavrel {}", run.host.version));
  const auto [data, text] = support_open_result(run.host.windows, opened.session, local, *plan);
  return ctx.out.emit_result(data, text);
}

// Shows the session as the record and the portal together give it. While the session lasts, the
// record is written back with its newly posted entries; once it is over, the run also tidies what
// it left, if no other run is in the way.
Outcome support_status(const SupportRun& run) {
  RunContext& ctx = run.ctx;
  // Taken once, before the portal is asked, so that the end check and the time left speak of the
  // same instant.
  const std::int64_t now = run.now();
  auto local = read_support_record(ctx.config_dir);
  if (!local) {
    // What the PC says of its state is what is in place: a marker without a record (an opening
    // cut off before it wrote one) is access still open.
    const bool in_place = support_access_in_place(ctx.env, run.host.windows);
    // This path answers from the PC alone and makes no portal request; what has no value without a
    // session is null.
    json data{{"state", in_place ? "open" : "closed"}, {"session", nullptr},     {"expires_at", nullptr},
              {"remaining_secs", nullptr},             {"connect", nullptr},     {"events", json::array()},
              {"events_known", true},                  {"events_error", nullptr}, {"audit_note", kSupportAuditNote},
              {"audit_note_id", "ssh_log"}};
    if (in_place) data["cleanup_pending"] = true;
    std::string text = in_place ? "support access is still in place on this PC: run tavrel support close\n"
                                : "no support session is open on this PC\n";
    // The holder is looked up when access is in place, and replaces the text alone: another
    // account has to run the close, as this one would be refused.
    if (auto other = in_place ? other_support_holder(ctx.env, run.host.windows,
                                                     support_local_user(ctx.env, run.host.windows).value_or(""))
                              : std::nullopt)
      text = fmt::format("support access of the account {0} is still in place on this PC: the account {0} runs tavrel "
                         "support close\n",
                         other->person);
    return ctx.out.emit_result(data, text);
  }
  // The portal may take its time: a close or an open meanwhile decides the record, not this.
  const api::SupportLocal as_read = *local;
  // A client that cannot be made ends the status here, with the record left as it was.
  PortalClient client = TAVREL_TRY(run.client());
  bool log_read = false;
  // Runs before the detail is fetched, so that entries posted now can be among the events shown.
  sync_ssh_log_events(run, client, *local, &log_read);
  SupportStatusFacts facts;
  // Points at `local` itself, so `local` must stay alive and keep its value until
  // support_session_status has read the facts.
  facts.local = &*local;
  facts.log_read = log_read;
  // An unreachable portal does not fail the command: the record still tells the end, and the
  // reason is kept as "session_expired" when the sign-in is at fault, "portal_unreachable"
  // otherwise.
  if (auto detail = fetch_support_detail(client, local->id)) {
    facts.detail = std::move(*detail);
  } else {
    ctx.out.emit_warning("the portal could not be asked: " + detail.error().message);
    facts.events_error = detail.error().code == exit_code::kNotLoggedIn ? "session_expired" : "portal_unreachable";
  }
  // No answer counts as open, so that a lost network alone does not make status tidy away a
  // running session.
  const bool portal_open = !facts.detail || facts.detail->session.state == api::SupportState::kOpen;
  // The end second itself counts as over: with an end of 1700000000 and the same time now, the
  // session has run out. A session without an end does not run out.
  const bool run_out = local->expires_at && now >= *local->expires_at;
  facts.open = portal_open && !run_out;
  // `open` means that now is before the end, so the difference is above zero and the unsigned cast
  // cannot wrap.
  if (local->expires_at && facts.open) facts.seconds_left = static_cast<std::uint64_t>(*local->expires_at - now);
  if (!facts.open) {
    // The tidy is a close of what the session left: it strips every support key line, so it
    // holds what a close holds. Beside an open at work, or after one that recorded a new session
    // while the portal was asked, it would strip the new session's keys: it is left to them.
    auto tidying = hold_support_opening_if_free(ctx.config_dir);
    // Compared with the copy taken before the sync, because the sync may have added posted entries
    // to `local`. The lock lives until the end of this block and so covers the keys and the record
    // below.
    const bool tidy = tidying.has_value() && read_support_record(ctx.config_dir) == as_read;
    // The portal may still list a session whose end has passed on this PC; it is ended there too.
    // One it reported closed, or could not report, gets no DELETE.
    if (tidy && facts.detail && facts.detail->session.state == api::SupportState::kOpen)
      delete_support_session(client, local->id);
    // An empty path means that the record names no file to strip.
    if (tidy && !local->user_keys.empty()) remove_support_keys(local->user_keys);
    // Asked after the keys are gone: what can remain is the machine's part, which needs the
    // closing script.
    facts.cleanup_pending = support_access_in_place(ctx.env, run.host.windows);
    // While something remains in place the record is kept, with its new posted entries, so that a
    // close still knows the session; otherwise it is removed. Either way this happens only if it
    // still equals `as_read`.
    if (tidy)
      (void)TAVREL_TRY(replace_support_record(ctx.config_dir, as_read,
                                              facts.cleanup_pending ? local : std::optional<api::SupportLocal>()));
  } else {
    (void)TAVREL_TRY(replace_support_record(ctx.config_dir, as_read, local));
  }
  const auto [data, text] = support_session_status(facts);
  return ctx.out.emit_result(data, text);
}

// Closes as much as it can before it reports a failure: the administrator step, the keys and the
// portal's session are each tried, and the outcome of the step is looked at afterwards.
Outcome support_close(const SupportRun& run) {
  RunContext& ctx = run.ctx;
  // Another account's support access is its own to close: closing it from here would leave its
  // administrators' lines in its keys file, and the grant with them. A record of this account's
  // own (a session that ran out before the other opened) is still closed, keys and portal.
  const std::string account = support_local_user(ctx.env, run.host.windows).value_or("");
  // An open at work would write its keys and record after this close: the person closes once
  // it is done.
  const std::optional<LockFile> closing =
      TAVREL_TRY(hold_support_opening_if_free(ctx.config_dir));
  // Read after the lock is taken, so that an opening cannot write its record between this look and
  // the work below.
  auto local = read_support_record(ctx.config_dir);
  // Kept unchanged for the comparison at a failed close, since the log sync adds posted entries to
  // `local`.
  const std::optional<api::SupportLocal> as_read = local;
  const bool others = other_support_holder(ctx.env, run.host.windows, account).has_value();
  // Refused when this account has nothing of its own to close; with a record it goes on and leaves
  // the machine's state alone.
  if (others && !local) TAVREL_TRY_VOID(refuse_other_holder(ctx.env, run.host.windows, account));
  const std::string keys_file = TAVREL_TRY(person_keys_file(run, local));
  // Without a record, the machine's state of this account is an opening cut off before it wrote
  // one (the program killed during its root step): the portal's session it registered ends too.
  std::optional<std::string> id = local ? std::optional(local->id) : std::nullopt;
  // A holder without an id names no session, so nothing is ended in the portal for it.
  if (auto holder = support_state_holder(ctx.env, run.host.windows); !id && !others && holder && !holder->id.empty())
    id = holder->id;
  std::vector<std::string> removed;
  // Held rather than returned, so that keys and portal session are dealt with even when the
  // administrator step fails.
  std::optional<AdminStepOutcome> failed;
  // Skipped when another account holds the access, as the closing script would take that account's
  // access down.
  if (!others) {
    auto closed = close_support_access(ctx.out, ctx.env, ctx.services.runner, run.host.windows, keys_file, account);
    if (closed) removed = std::move(*closed);
    else failed = std::move(closed.error());
  }
  // Done also when the step above failed, so that administrators lose their keys at once. "keys"
  // is listed when lines were in fact taken out.
  if (remove_support_keys(keys_file)) removed.emplace_back("keys");
  bool session_closed = false;
  if (id) {
    auto client = run.client();
    // Without a usable client or id nothing is sent, and session_closed stays false in the result.
    if (client && support_session_path(*id)) {
      // The log is copied before the DELETE, while the session is still there to take events. It
      // needs the record, which holds what was already posted.
      if (local) sync_ssh_log_events(run, *client, *local, nullptr);
      const std::string session_path = *support_session_path(*id);
      // A refusal or a dead network is a warning: the local side is what keeps people out, and it
      // has been dealt with by now.
      auto deleted = send_portal_change_unread(*client, {ChangeMethod::kDelete, session_path});
      if (deleted) session_closed = true;
      else ctx.out.emit_warning("the portal did not close the session: " + deleted.error().message);
    }
  }
  if (failed) {
    // Kept for the next close, unless a close or an open changed it while this one worked.
    if (local) (void)TAVREL_TRY(replace_support_record(ctx.config_dir, *as_read, local));
    return std::unexpected(with_commands(
        *failed, with_next_hint(new_command_error(exit_code::kSetupInTerminal,
                                                  close_failure_text(*failed) +
                                                      ": the keys are removed and the session is closed in the portal, "
                                                      "the SSH server and the firewall rule stay until the expiry task "
                                                      "removes them"),
                                "tavrel support close")));
  }
  // Comes last, so that a close which cannot remove the record can be run again with all it needs.
  if (auto gone = remove_support_record(ctx.config_dir); !gone)
    return std::unexpected(with_next_hint(
        new_command_error(gone.error().code,
                          gone.error().message + ": the access is closed, its record stays for the next close"),
        "tavrel support close"));
  const json data{{"state", "closed"},
                  {"id", id ? json(*id) : json(nullptr)},
                  {"removed", removed},
                  {"session_closed", session_closed}};
  // Either sign is enough: a session whose keys were already gone but which the portal now ended
  // was still a session closed.
  const bool something = !removed.empty() || session_closed;
  return ctx.out.emit_result(data, something ? "the support session is closed: nobody can connect any more\n"
                                             : "no support session was open on this PC\n");
}

// The text has one line per session in the portal's order; the JSON result carries the same list
// with sorted keys.
Outcome support_list(const SupportRun& run) {
  PortalClient client = TAVREL_TRY(run.client());
  const auto list = TAVREL_TRY(get_portal_json(client, "/api/support/sessions", api::read_support_session_list));
  std::string text;
  for (const api::SupportSession& session : list.sessions) text += api::support_session_line(session);
  if (list.sessions.empty()) text = "no support session is open\n";
  return run.ctx.out.emit_result(sorted(api::support_session_list_json(list)), text);
}

// The text and the result differ in key order: the text keeps the order the session is written in
// (session, then id, person), the result is sorted.
Outcome support_show(const SupportRun& run, const SupportShow& show) {
  PortalClient client = TAVREL_TRY(run.client());
  const auto detail = TAVREL_TRY(fetch_support_detail(client, show.id));
  const auto value = api::support_session_detail_json(detail);
  return run.ctx.out.emit_result(sorted(value), records::write_pretty(value) + "\n");
}

// Checks the session, its address and names, the device key and the file paths before the first
// event is posted, so that a refused connect leaves no trace of a connection in the portal.
Outcome support_connect(const SupportRun& run, const SupportConnect& connect) {
  RunContext& ctx = run.ctx;
  PortalClient client = TAVREL_TRY(run.client());
  const auto detail = TAVREL_TRY(fetch_support_detail(client, connect.id));
  const api::SupportSession& session = detail.session;
  // Comes before the key lookup, so a closed session is reported as such even on a device without
  // a key.
  if (session.state != api::SupportState::kOpen)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kRefused, "support session " + connect.id + " is not open"), "tavrel support list"));
  // The record comes from the portal, where the person's PC wrote it: a value that ssh could read
  // as an option or a second word would run what the person chose on this computer.
  const std::string login = session.os_user.value_or(session.person);
  // Covers the login too, which falls back to the person's name when the session has no os_user.
  if (auto checked = check_support_peer(session.host, session.peer_ip, login); !checked)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnexpected, "the portal's answer cannot be used: " + checked.error()),
        shown_command_with_values({"tavrel", "support", "show"}, {connect.id})));
  // The failure's own text is replaced by one that names the command that sets the key up.
  auto key = ensure_device_key(ctx.env, ctx.services.runner, false, run.host.windows);
  if (!key)
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kSetupInTerminal, "this device has no SSH key registered for the lab"),
        "tavrel ssh-config"));
  // ssh fills "%x" and "${NAME}" in a file's path: each goes as ssh reads it back, or not at all.
  const auto identity = SshPath::read(key->private_key.string());
  // Kept beside the device key, so that support PCs' host keys do not mix with the administrator's
  // own known_hosts.
  const auto known_hosts = SshPath::read((key->private_key.parent_path() / "support_known_hosts").string());
  if (!identity || !known_hosts)
    return std::unexpected(new_command_error(
        exit_code::kUnexpected, "ssh cannot be given the device's SSH folder " +
                                    tavrel::quoted(key->private_key.parent_path().string()) + " as it is written"));
  // IdentitiesOnly offers the named key and not those of an agent. accept-new takes a host key at
  // the first connection and refuses a changed one later. HostKeyAlias files the key under the
  // PC's name, as in "tavrel-support-pc1", so a new VPN address for the same PC still meets the
  // key recorded before.
  std::vector<std::string> args{"-i", identity->argument(),
                                "-o", "IdentitiesOnly=yes",
                                "-o", ssh_file_option("UserKnownHostsFile", *known_hosts),
                                "-o", "StrictHostKeyChecking=accept-new",
                                "-o", "HostKeyAlias=tavrel-support-" + session.host,
                                "-o", "ConnectTimeout=15",
                                "-l", login};
  const bool with_command = !connect.command.empty();
  std::string remote;
  // Words are joined with single spaces and no quoting, so the remote shell splits them anew:
  // {"printf", "%s.", "a b"} arrives as `printf %s. a b`.
  for (const std::string& word : connect.command) remote += (remote.empty() ? "" : " ") + word;
  // BatchMode makes ssh fail instead of prompting, as the output is captured and nobody could
  // answer. An attached session may prompt.
  if (with_command) {
    args.push_back("-o");
    args.push_back("BatchMode=yes");
  }
  // The address is a checked IPv4 address; after it the options end, so that the remote command
  // is never read as one.
  args.push_back(session.peer_ip);
  if (with_command) {
    args.push_back("--");
    args.push_back(remote);
  }
  const std::string from = "tavrel support connect from " + device_name(ctx.env, ctx.services.runner);
  // Posted before ssh starts, and matched by the disconnected event after it with the same detail,
  // so the two enclose the run whatever its result.
  post_support_event(ctx.out, client, connect.id, SupportEventKind::kConnected, from);
  json data{{"id", connect.id}};
  bool ok = false;
  if (with_command) {
    // Records the joined text, the same string that ssh is given.
    post_support_event(ctx.out, client, connect.id, SupportEventKind::kCommand, remote);
    // The remote command's output is handed on as ssh wrote it: its indentation and its last
    // line break are part of it.
    RunRequest request;
    request.program = "ssh";
    request.args = args;
    request.time_limit = kConnectCommandLimit;
    request.keep_white_space = true;
    auto ran = ctx.services.runner.run(request);
    ok = ran && ran->success;
    // An ssh that could not be started gives two empty strings, so both fields are there whenever
    // a command was asked for.
    data["stdout"] = ran ? ran->stdout_text : "";
    data["stderr"] = ran ? ran->stderr_text : "";
  } else {
    // ssh takes over the terminal, so there is no output to carry: the data holds the id and the
    // success alone, and the result's text is empty.
    ok = ctx.services.runner.run_attached("ssh", args) == AttachedOutcome::kSucceeded;
  }
  data["ok"] = ok;
  // Stands before the failure return, so that a run that failed is also closed off in the portal.
  post_support_event(ctx.out, client, connect.id, SupportEventKind::kDisconnected, from);
  // The error carries the same data as a success, so the caller still gets the remote output and
  // error text.
  if (!ok)
    return std::unexpected(with_error_data(
        with_next_hint(new_command_error(exit_code::kUnexpected, "ssh to support session " + connect.id + " did not succeed"),
                       "tavrel support show <id>; is the PC on the VPN?"),
        data));
  // "stdout" exists when there was a command, which is the one case in which it is read.
  return ctx.out.emit_result(data, with_command ? data["stdout"].get<std::string>() : std::string());
}

// Records an event given on the command line. Unlike post_support_event, a failure here fails the
// command, as recording is its whole purpose.
Outcome support_event(const SupportRun& run, const SupportEventArgs& event) {
  // An unknown kind is a usage error, found before the client is made.
  auto kind = api::parse_support_event_kind(event.kind);
  if (!kind) return std::unexpected(new_command_error(exit_code::kUsage, "--kind: " + kind.error()));
  const auto body = sorted(api::support_event_post_json(support_event_body(*kind, event.detail)));
  PortalClient client = TAVREL_TRY(run.client());
  // Refuses an unusable id before a request goes out.
  const std::string path = TAVREL_TRY(support_events_path(event.id));
  // The answer must show the recorded event: an empty body or {} is a failure, not a silent
  // success.
  const ShownChange recorded = TAVREL_TRY(send_portal_change_shown_whole(client, {ChangeMethod::kPost, path, body}));
  return recorded.emit(run.ctx.out, "recorded\n");
}

}  // namespace

// Takes the host facts as a parameter, so that a caller can choose the platform and version;
// run_support_command passes the real ones.
Outcome run_support(const SupportCommand& command, RunContext& ctx, const SupportHost& host) {
  const SupportRun run{ctx, host};
  return std::visit(
      [&](const auto& sub) -> Outcome {
        using T = std::decay_t<decltype(sub)>;
        // The last branch takes whatever the others leave and passes it to support_event, so a new
        // subcommand needs its own branch before it.
        if constexpr (std::is_same_v<T, SupportOpen>) return support_open(run, sub);
        else if constexpr (std::is_same_v<T, SupportStatus>) return support_status(run);
        else if constexpr (std::is_same_v<T, SupportClose>) return support_close(run);
        else if constexpr (std::is_same_v<T, SupportList>) return support_list(run);
        else if constexpr (std::is_same_v<T, SupportShow>) return support_show(run, sub);
        else if constexpr (std::is_same_v<T, SupportConnect>) return support_connect(run, sub);
        else return support_event(run, sub);
      },
      command);
}

// Parsing comes first, and a command line that does not parse returns its error before a handler
// runs.
Outcome run_support_command(const grammar::Matches& matches, RunContext& ctx) {
  const SupportHost host{kHostIsWindows, std::string(build_identity().version)};
  return run_support(TAVREL_TRY(parse_support_command(matches)), ctx, host);
}

}  // namespace tavrel
