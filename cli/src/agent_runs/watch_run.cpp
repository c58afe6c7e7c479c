// `agent-runs watch`: the checks of its arguments, the delivery of each report through the
// spool, and the loop that observes the run every 20 seconds until its deadline.

#include "cli/src/agent_runs/watch.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/services/portal/token_refresh.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel {

namespace {

using std::chrono::steady_clock;

// Checks the arguments, takes the run's lock, and then repeats look, deliver and sleep until the
// run ends, an observation cannot be used or the deadline comes. Each new report is written to the
// spool as pending before it is sent, and leaves it only after a 2xx answer, so an interrupted
// watch can send it again under the same number. The session, the spool and the deadline are
// shared through WatchDelivery; the run's lock is held for the whole watch, the session lock only
// for one delivery.
constexpr std::uint64_t kMaxWatchSeconds = 1200;
constexpr std::chrono::seconds kWatchPause{20};

CommandError invalid_watch_arguments() { return new_command_error(exit_code::kUsage, "Invalid watch arguments"); }
CommandError session_unavailable() { return new_command_error(exit_code::kUsage, "Watch session unavailable"); }
CommandError report_unavailable() { return new_command_error(exit_code::kUnavailable, "Watch report unavailable"); }

// Lower case only, because read_observation compares the name byte for byte with what `hostname`
// prints: "Pc" is refused here, and so is "-pc" for its first character.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 63) return false;
  if (!(is_ascii_lower(host[0]) || is_ascii_digit(host[0]))) return false;
  for (char c : host)
    if (!(is_ascii_lower(c) || is_ascii_digit(c) || c == '-' || c == '.')) return false;
  return true;
}

// The first character must be a letter or digit, so `systemctl` cannot take the unit for an
// option, and no character allowed here splits or changes the word in a remote shell.
bool valid_unit(std::string_view unit) {
  if (unit.empty() || unit.size() > 200 || !is_ascii_alnum(unit[0])) return false;
  for (char c : unit)
    if (!(is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '@')) return false;
  return unit.ends_with(".service") || unit.ends_with(".scope");
}

// Upper-case digits are refused because the id is compared as text with the unit's InvocationID
// and with the status file.
bool valid_invocation_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A project path of at most 200 bytes of plain segments, with an iid below 2^53.
bool is_valid_agent_run_issue(const AgentRunIssue& issue) {
  return kit::valid_relative_location(issue.project, issue.iid);
}

// The same run as the stored report: host, agent and issue.
bool same_run(const AgentRunReport& a, const AgentRunReport& b) {
  // Phase, state and result are left out, since those may differ between two reports of one run.
  return a.host == b.host && a.agent == b.agent && a.issue == b.issue;
}

// Never negative. The cast drops fractions, so less than one millisecond counts as no time left.
std::chrono::milliseconds time_left(Clock& clock, steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
  return std::max(left, std::chrono::milliseconds::zero());
}

// Stores `report` as the pending report under the next number and sends it.
std::expected<void, CommandError> store_and_submit(WatchDelivery& d, AgentRunReport report) {
  // The order matters: the report is on disk before it is sent. If the send fails or the process
  // dies, the next watch finds it pending and sends it first, still under this number.
  report.seq = d.spool.next_seq;
  d.spool.pending = std::move(report);
  TAVREL_TRY_VOID(save_watch_state(d.spool_path, d.spool));
  return submit_run_report(d);
}

}  // namespace

std::expected<ValidWatch, CommandError> validate_watch_args(const AgentRunsWatchArgs& args) {
  // The id comes first, so a bad id is named by its own error even when other arguments are bad
  // too. Upper case is accepted and lowered on the next lines, because the folder, the portal path
  // and the status file use one spelling.
  TAVREL_TRY(is_uuid(args.id));
  ValidWatch valid;
  valid.run_id = ascii_lower(std::string_view(args.id));
  auto agent = agent_run_agent_from_word(args.agent);
  if (!agent) return std::unexpected(invalid_watch_arguments());
  valid.agent = *agent;
  if (!valid_host(args.host) || !valid_unit(args.unit) || !valid_invocation_id(args.invocation_id)) {
    return std::unexpected(invalid_watch_arguments());
  }
  // The SSH target is a plain name (one word for the remote shell, never an option) without "@".
  if (args.ssh && (!is_plain_name(*args.ssh) || args.ssh->find('@') != std::string::npos)) {
    return std::unexpected(invalid_watch_arguments());
  }
  if (args.seconds < 1 || args.seconds > kMaxWatchSeconds) return std::unexpected(invalid_watch_arguments());
  // Project and issue number come together or not at all.
  if (args.project.has_value() != args.issue.has_value()) return std::unexpected(invalid_watch_arguments());
  if (args.project) {
    AgentRunIssue issue{*args.project, *args.issue};
    if (!is_valid_agent_run_issue(issue)) return std::unexpected(invalid_watch_arguments());
    valid.issue = std::move(issue);
  }
  return valid;
}

// Sends the spool's pending report and moves to the next number once the portal has accepted it. A
// failure before that leaves the pending report and its number as they were saved. The caller must
// hold the session lock, because a renewal rewrites the stored session.
std::expected<void, CommandError> submit_run_report(WatchDelivery& d) {
  PortalClient& client = d.client;
  const std::string url = TAVREL_TRY(portal_url(client, d.run_path));
  // The report's address meets the secrets rule before the token is renewed for it: a refused
  // portal costs no renewal either.
  std::optional<SecretDestination> to;
  if (client.session.tokens) {
    auto checked = SecretDestination::check(url);
    if (!checked) return std::unexpected(new_command_error(exit_code::kRefused, "the portal at " + checked.error()));
    to = std::move(*checked);
  }
  if (client.session.tokens &&
      d.clock.unix_seconds() + kTokenValidityMarginSeconds >= client.session.tokens->expires_at) {
    // The renewal is part of the delivery, so the watch's deadline bounds it too.
    const auto before = time_left(d.clock, d.deadline);
    if (before <= std::chrono::milliseconds::zero()) return std::unexpected(report_unavailable());
    auto renewed = refresh_tokens(*client.http, d.clock, *client.session.tokens, *to, before);
    // When a failed renewal has also used up the time, the deadline is named as the cause and not
    // the session.
    if (!renewed && time_left(d.clock, d.deadline) <= std::chrono::milliseconds::zero())
      return std::unexpected(report_unavailable());
    if (!renewed || !*renewed) return std::unexpected(session_unavailable());
    client.session.tokens = std::move(**renewed);
    if (!save_session(d.config_dir, client.session)) return std::unexpected(session_unavailable());
    // The identity is a hash of the access token, so a renewal changes it. Without this save the
    // next watch would find a spool that does not match its session and refuse it.
    d.spool.session = TAVREL_TRY(watch_session_identity(client.session));
    TAVREL_TRY_VOID(save_watch_state(d.spool_path, d.spool));
  }
  if (!d.spool.pending) return std::unexpected(new_command_error(exit_code::kUsage, "Invalid private watch state"));
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.headers.push_back({"content-type", "application/json"});
  request.body = write_agent_run_report(*d.spool.pending);
  if (client.session.tokens) {
    if (d.clock.unix_seconds() >= client.session.tokens->expires_at) return std::unexpected(session_unavailable());
    attach_credential(request, *to, Credential::bearer(client.session.tokens->access_token));
  }
  if (client.agent) request.headers.push_back({"x-tavrel-agent", *client.agent});
  // Measured again, because a renewal may have used part of the time.
  const auto left = time_left(d.clock, d.deadline);
  if (left <= std::chrono::milliseconds::zero()) return std::unexpected(report_unavailable());
  request.time_left = left;
  // Only the status counts; a large body is not read.
  request.max_body_bytes = kMaxPortalJsonBytes;
  auto answer = client.http->send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return std::unexpected(report_unavailable());
  // load_watch_state refuses a number above kMaxWatchSeq, so the counter is not raised past it.
  if (d.spool.next_seq >= kMaxWatchSeq) {
    return std::unexpected(new_command_error(exit_code::kUsage, "Watch sequence exhausted"));
  }
  d.spool.next_seq += 1;
  d.spool.pending.reset();
  return save_watch_state(d.spool_path, d.spool);
}

// Returns how many reports were accepted, 1 or 2. With nothing pending, or with a pending report
// equal to the new one, it is 1. If report 1 "running" is still pending and the run is now seen as
// failed, report 1 goes first, the new one follows as 2, and the result is 2.
std::expected<int, CommandError> deliver_watch_report(WatchDelivery& d, const AgentRunReport& report) {
  // The wait for the lock is part of the delivery: when the deadline comes before the lock's own
  // limit, a lock that stays taken ends the watch at the deadline.
  const auto left = time_left(d.clock, d.deadline);
  auto session_lock = wait_session_lock(d.config_dir, left);
  if (!session_lock) return std::unexpected(left < kSessionLockWait ? report_unavailable() : session_unavailable());
  if (time_left(d.clock, d.deadline) <= std::chrono::milliseconds::zero()) return std::unexpected(report_unavailable());
  // The stored session is read again under the lock: another program may have renewed the token or
  // signed in anew since this watch loaded it.
  if (!watch_session_unchanged(d.config_dir, d.client.session)) {
    return std::unexpected(new_command_error(exit_code::kUsage, "Watch session changed"));
  }
  if (!d.spool.pending) {
    TAVREL_TRY_VOID(store_and_submit(d, report));
    return 1;
  }
  const AgentRunReport pending = *d.spool.pending;
  if (!same_run(pending, report)) {
    return std::unexpected(new_command_error(exit_code::kUsage, "Pending report does not match observation"));
  }
  // A fresh report has seq 0, so it takes the pending number before the two are compared;
  // otherwise they would never be equal.
  AgentRunReport renumbered = report;
  renumbered.seq = pending.seq;
  const bool equal = renumbered == pending;
  // A pending report of an ended run may already have reached the portal, so only the very same
  // report may follow it.
  if (pending.state != AgentRunState::kRunning && !equal) {
    return std::unexpected(new_command_error(exit_code::kUsage, "Pending terminal report cannot change"));
  }
  TAVREL_TRY_VOID(submit_run_report(d));
  if (equal) return 1;
  TAVREL_TRY_VOID(store_and_submit(d, report));
  return 2;
}

Outcome run_agent_runs_watch(const AgentRunsWatchArgs& args, RunContext& ctx) {
  const ValidWatch valid = TAVREL_TRY(validate_watch_args(args));
  const std::filesystem::path folder = TAVREL_TRY(agent_run_cache_dir(ctx.env, valid.run_id));
  // Taken before the spool is read, so two watches of one run cannot both use the same number. The
  // lock goes when this function returns, on the error paths too.
  const LockFile lock = TAVREL_TRY(lock_watch_state(folder));
  Clock& clock = ctx.services.clock;
  auto client = TAVREL_TRY(require_session(ctx.config_dir, detect_calling_agent(ctx.env),
                                           PortalHost{clock, ctx.services.http}));
  const std::string run_path = TAVREL_TRY(is_uuid(valid.run_id));
  const std::filesystem::path spool_path = folder / "spool.json";
  Spool spool = TAVREL_TRY(load_watch_state(spool_path, args, valid.run_id, client.session));

  const auto deadline = clock.steady_now() + std::chrono::seconds(args.seconds);
  WatchDelivery delivery{client, ctx.config_dir, spool_path, spool, run_path, clock, deadline};
  std::uint64_t accepted = 0;
  std::string outcome = "unknown";
  while (true) {
    auto output = TAVREL_TRY(watch_agent_run(ctx.services.runner, args, valid.run_id, time_left(clock, deadline)));
    auto report = read_observation(output, args, valid.run_id, valid);
    // Unlike a failed command, an output that does not fit is no error. On the first look the
    // outcome stays "unknown" with 0 reports; after an earlier good look it stays "observed".
    if (!report) break;
    accepted += static_cast<std::uint64_t>(TAVREL_TRY(deliver_watch_report(delivery, *report)));
    if (report->state != AgentRunState::kRunning) {
      outcome = "terminal";
      break;
    }
    outcome = "observed";
    if (args.once) break;
    const auto now = clock.steady_now();
    const auto wake = now + kWatchPause;
    // With 30 s the looks come at 0 s and 20 s. The next would be at 40 s, so the watch sleeps the
    // last 10 s and ends without another look. A wake exactly at the deadline gives no look
    // either.
    if (wake >= deadline) {
      clock.sleep_for(time_left(clock, deadline));
      break;
    }
    clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now));
  }
  return ctx.out.emit_result(nlohmann::json{{"outcome", outcome}, {"reports", accepted}},
                             std::to_string(accepted) + " reports; " + outcome);
}

}  // namespace tavrel
