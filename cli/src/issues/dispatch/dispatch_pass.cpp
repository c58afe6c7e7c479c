#include "cli/src/issues/dispatch/dispatch_pass.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "cli/src/agents/agents.hpp"
#include "cli/src/base/git/git_pass_deadline.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/dispatch/dispatch_report.hpp"
#include "cli/src/issues/dispatch/dispatch_select.hpp"
#include "cli/src/issues/dispatch/dispatch_setup.hpp"
#include "cli/src/issues/dispatch/dispatch_vendor.hpp"
#include "cli/src/issues/housekeeping/issues_housekeeping.hpp"
#include "cli/src/issues/dispatch/main_red.hpp"
#include "cli/src/issues/reconcile/issues_reconcile.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_metrics/loop_metrics.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/multiplexer/herdr_inventory.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

struct BotUser {
  std::string username;
  std::optional<std::uint64_t> id;
};

// What the entry built for the pass; the pass changes only the setup's author kind, model and
// gateway model (the vendor choice).
struct DispatchRun {
  RunContext& ctx;
  const DispatchArgs& args;
  std::string project;
  DeliveryMode delivery = DeliveryMode::kCi;
  AuthorityIds authority;
  DispatchSetup setup;
  std::shared_ptr<HttpClient> http;
  std::string identity;
  OperatorLabel operator_label = OperatorLabel::of_session(std::nullopt);
  bool live = false;
  BotUser bot;
  std::optional<DispatchSecrets> secrets;
  std::optional<GitLabApi> gitlab;
  // The events this pass appended, after its one reading of the journal.
  std::vector<json> appended;
  // The loop's portal client, built where the bot's secrets were read: the pass relays its
  // telemetry with it.
  std::optional<PortalClient> portal;
};

// The lists a pass fills and reports.
struct PassReport {
  json reconciled = json::array(), cleanup = json::array(), refreshed = json::array();
  json claimed = json::array(), skipped = json::array(), started = json::array(), failed = json::array();
  json deferred = json::array(), planners = json::array();
  std::uint64_t running_agents = 0;
  std::vector<std::string> notes;
  std::string text;
  json debt = nullptr;
  json refill = nullptr;
};

json vault_revoked(const DispatchRun& run) {
  if (!run.secrets) return nullptr;
  return !run.secrets->revoke_error.has_value();
}

json pass_data(const DispatchRun& run, const PassReport& report) {
  return json{{"dry_run", run.args.dry_run},
              {"identity", run.identity},
              {"vault_revoked", vault_revoked(run)},
              {"project", run.project},
              {"contract", read_contract_version(kAuthorBriefTemplate)},
              {"reconciled", report.reconciled},
              {"cleanup", report.cleanup},
              {"refreshed", report.refreshed},
              {"claimed", json::array()},
              {"skipped", json::array()},
              {"started", json::array()},
              {"failed", json::array()}};
}

std::string env_text(const Env& env, std::string_view name) { return std::string(env.get(name).value_or("")); }

// The newest "start" of the issue names the worktree its author works in.
std::optional<std::string> latest_start_worktree(const PassJournal& journal, std::string_view project,
                                                 std::uint64_t iid) {
  // An issue labelled again after its run was over: its newest start is in that run.
  if (journal.closed_run(iid) != nullptr) return latest_start_worktree(journal.closed_run_events(iid), project, iid);
  for (std::size_t i = journal.size(); i-- > 0;) {
    if (journal.name(i) != "start" || journal.iid(i) != iid || !is_project_event(journal, i, project)) continue;
    const json worktree = journal[i].value("worktree", json());
    if (worktree.is_string()) return worktree.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> live_worktrees(const GitLabApi& api, const PassJournal& journal,
                                                       std::string_view project) {
  std::vector<std::string> names;
  for (std::string_view label : {"agent::working", "agent::review"}) {
    auto issues = list_open_issues_by_label(api, label);
    if (!issues) return std::nullopt;
    for (const IssueRecord& issue : *issues)
      if (auto worktree = latest_start_worktree(journal, project, issue.iid)) names.push_back(std::move(*worktree));
  }
  return names;
}

// The tracked issues' events of the pass's reading and of its own appends, in order: each issue's
// run is what follows its newest claim, unless a "cleanup" closed it.
std::map<std::uint64_t, std::vector<json>> open_tracked_runs(const PassJournal& journal, const std::vector<json>& appended,
                                                            std::string_view project,
                                                            const std::vector<std::uint64_t>& tracked) {
  std::map<std::uint64_t, std::vector<json>> runs;
  std::map<std::uint64_t, bool> open;
  auto take = [&](const PassJournal& events, std::size_t i) {
    const auto iid = events.iid(i);
    if (!iid || std::find(tracked.begin(), tracked.end(), *iid) == tracked.end() ||
        !is_project_event(events, i, project))
      return;
    const std::string_view name = events.name(i);
    if (name == "claim") {
      runs[*iid].clear();
      open[*iid] = true;
    } else if (name == "cleanup") {
      open[*iid] = false;
    }
    if (open[*iid]) runs[*iid].push_back(events[i]);
  };
  for (std::size_t i = 0; i < journal.size(); ++i) take(journal, i);
  const PassJournal own(appended);
  for (std::size_t i = 0; i < own.size(); ++i) take(own, i);
  for (auto it = runs.begin(); it != runs.end();) it = open[it->first] ? std::next(it) : runs.erase(it);
  return runs;
}

// The agent state lines of the issues the loop tracks: in the system journal and the telemetry.
void write_agent_state_lines(DispatchRun& run, const PassReport& report, const PassJournal& read) {
  const Env& env = run.ctx.env;
  if (env.get("TAVREL_DISPATCH_JOURNAL") == std::optional<std::string_view>("0")) return;
  const WorkspaceContext workspace = build_herdr_environment(env);
  if (!workspace.herdr) return;
  std::vector<std::uint64_t> tracked;
  auto track = [&](std::uint64_t iid) {
    if (std::find(tracked.begin(), tracked.end(), iid) == tracked.end()) tracked.push_back(iid);
  };
  for (const json& started : report.started)
    if (auto iid = json_non_negative(started.value("iid", json()))) track(*iid);
  if (run.gitlab)
    for (std::string_view label : {"agent::working", "agent::review"})
      if (auto issues = list_open_issues_by_label(*run.gitlab, label))
        for (const IssueRecord& issue : *issues) track(issue.iid);
  const std::map<std::uint64_t, std::vector<json>> runs = open_tracked_runs(read, run.appended, run.project, tracked);
  json request_id = nullptr;
  if (auto id = env.get_nonempty("TAVREL_REQUEST_ID")) request_id = std::string(*id);
  else if (const auto& current = current_request_id()) request_id = *current;
  for (std::uint64_t iid : tracked) {
    const auto open = runs.find(iid);
    if (open == runs.end()) continue;
    const IssueRunState state = replay_issue_run_state(open->second, run.project, iid);
    if (!state.agent_name) continue;
    // A start journals no session: its agent runs in the pass's own session, unless the run names
    // another.
    const AgentTabStatus status = run_herdr(
        run.ctx.services.runner, state.session ? herdr_for_session(env, *state.session) : *workspace.herdr,
        *state.agent_name);
    if (status.state == AgentTabStatus::State::kUnavailable) continue;
    json line{{"issue", iid},
              {"project", run.project},
              {"step", "session"},
              {"kind", state.kind ? json(*state.kind) : json(nullptr)},
              {"request_id", request_id}};
    if (status.state == AgentTabStatus::State::kNotFound) {
      line["state"] = "gone";
      line["tab"] = nullptr;
      line["agent_status"] = nullptr;
    } else {
      line["state"] = status.agent_status == std::optional<std::string>("working") ? "running" : "idle";
      line["tab"] = status.tab_id ? json(*status.tab_id) : json(nullptr);
      line["agent_status"] = status.agent_status ? json(*status.agent_status) : json(nullptr);
    }
    log_to_journal(env, run.ctx.services.runner, "tavrel-dispatch", line);
    queue_telemetry_event(run.ctx.out, line);
  }
}

// The pass's telemetry leaves before its result, so that what the relay warns is in the result's
// warnings; with the loop's own portal client when the run built one.
void relay_pass_telemetry(DispatchRun& run) {
  RunContext& ctx = run.ctx;
  relay_loop_telemetry(ctx.out, ctx.env, ctx.config_dir, run.portal ? &*run.portal : nullptr, false,
                       PortalHost{ctx.services.clock, ctx.services.http});
}

// The pass's end after the selection phase: its notes, then (real runs) the memory deferral, the
// tracked agents' state lines and the loop metrics, then the text, the telemetry and the result.
// A real pass whose memory gate held a start back journals that deferral once, with the reading
// that refused it.
Outcome finish_dispatch_pass(DispatchRun& run, JournalContext& journal, PassReport& report, const PassJournal& read,
                             const std::optional<AdmissionRefusal>& deferral) {
  for (const std::string& note : report.notes) run.ctx.out.emit_warning(note);
  if (run.live && deferral)
    append_deferred_memory_event(journal, run.project,
                                 {deferral->available_mib, deferral->free_mib, deferral->needed_mib,
                                  deferral->agents_running});
  if (run.live) write_agent_state_lines(run, report, read);
  if (run.live) write_loop_metrics(run.ctx, false);
  json data = pass_data(run, report);
  data["claimed"] = report.claimed;
  data["skipped"] = report.skipped;
  data["started"] = report.started;
  data["failed"] = report.failed;
  data["deferred"] = report.deferred;
  data["planners"] = report.planners;
  data["running_agents"] = report.running_agents;
  data["refill"] = report.refill;
  data["debt"] = report.debt;
  const std::string text = render_pass_report(run.args.dry_run, report.reconciled, report.claimed, report.started,
                                              report.failed, report.skipped) +
                           report.text;
  relay_pass_telemetry(run);
  return run.ctx.out.emit_result(data, text);
}

Outcome finish_early(DispatchRun& run, JournalContext& journal, const PassReport& report,
                     const std::optional<std::string>& disabled, const std::optional<ClaimsPause>& pause) {
  const json empty = json::array();
  std::string text = render_pass_report(run.args.dry_run, report.reconciled, empty, empty, empty, empty);
  json data = pass_data(run, report);
  if (disabled) {
    run.ctx.out.emit_warning("dispatch is disabled: " + *disabled + "; nothing is claimed or started");
    if (run.live)
      append_dispatch_event(journal, json{{"event", "disabled"}, {"project", run.project}, {"reason", *disabled}});
    text += "disabled: " + *disabled + "\n";
    data["disabled"] = *disabled;
  } else {
    const std::string until = format_unix_time(pause->until);
    run.ctx.out.emit_warning("claims paused until " + until + ": " + pause->reason + "; nothing is claimed or started");
    text += "claims paused until " + until + ": " + pause->reason + "\n";
    data["paused_until"] = pause->until;
    data["paused_reason"] = pause->reason;
  }
  if (run.live) write_loop_metrics(run.ctx, false);
  relay_pass_telemetry(run);
  return run.ctx.out.emit_result(data, text);
}

// Claimed work moves first in every pass; a dry run reads through a road that refuses writes and
// a journal that refuses appends; a reviewer's vendor choice journals the pass's vendor report.
// Gives how many working issues it reconciled, which the room of the pass's claims leaves out.
std::expected<std::uint64_t, CommandError> reconcile_working_stage(DispatchRun& run, const std::vector<json>& read,
                                                                   json& reconciled, UsageLimitReading& transcripts,
                                                                   const JournalContext& pass_journal,
                                                                   PortalClientSlot& portal, AgentAdmission& admission,
                                                                   const VendorReport& vendors, std::uint64_t now) {
  RunContext& ctx = run.ctx;
  std::vector<json> journal = read;
  JournalContext journal_out{ctx.out, ctx.env, ctx.services.runner, ctx.services.clock, !run.live, &run.appended};
  // What the pass may read of the agents' transcripts is the pass's, whichever step reads them.
  journal_out.transcripts = pass_journal.transcripts;
  const GitLabApi gitlab = run.live ? *run.gitlab : read_only_gitlab_api(*run.gitlab);
  const std::optional<AutomergeSecret> policy =
      run.secrets ? std::optional<AutomergeSecret>(run.secrets->automerge) : std::nullopt;
  // "auto" names no kind: it asks for the automatic choice, as leaving the option out does.
  const std::optional<std::string> requested_reviewer =
      run.args.reviewer == std::optional<std::string>("auto") ? std::nullopt : run.args.reviewer;
  ReconcilePass pass{journal_out, gitlab, run.project, journal, run.live, now, run.bot.id, run.bot.username,
                     build_review_round_options(run.args.no_review, run.setup.kill_switch, policy,
                                                run.delivery == DeliveryMode::kLocal, run.args.max_rounds,
                                                run.args.max_ci_rounds),
                     PassLimits{run.args.stall_minutes, wall_time_cap_seconds(run.args)}, requested_reviewer};
  // A reviewer kind the plan chose, not the command line, is journaled with why its vendor fits.
  pass.options.journal_reviewer_choice = !requested_reviewer;
  carry_vendor_report(vendors, pass.options);
  // A gone author is started again only by a live run, with the bot's own secret.
  pass.run = &ctx;
  if (run.live && run.secrets) pass.bot = &run.secrets->bot;
  pass.gitlab_host = run.setup.gitlab_host;
  pass.gitlab_url = run.setup.gitlab_url;
  pass.transcripts = &transcripts;
  if (policy) pass.automerge = check_automerge_policy(policy->reviewer_policy, policy->max_tier, policy->tier3_veto_hours);
  // The review loop plans and starts reviewers with the pass's one capacity reading and memory gate.
  ReviewLoop review;
  review.plan.requested_kind = requested_reviewer;
  review.plan.requested_model = run.args.reviewer_model;
  review.plan.routes = run.setup.routes ? &*run.setup.routes : nullptr;
  review.plan.reviewer_policy = pass_reviewer_policy(policy).reviewer_policy;
  review.plan.compute_usable_vendors = [&] {
    std::vector<std::string> signed_in;
    if (run.secrets)
      for (const auto& [vendor, identity] : run.secrets->reviewers) signed_in.push_back(vendor);
    return usable_review_vendors(startable_agent_kinds(ctx.env, ctx.services.runner), signed_in);
  };
  review.rounds.read_capacity = [&] {
    return check_capacity(portal, ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
  };
  review.rounds.reviewer_credentials = run.secrets ? &run.secrets->reviewers : nullptr;
  review.rounds.memory_gate = &admission;
  review.rounds.gitlab_host = run.setup.gitlab_host;
  review.rounds.gitlab_url = run.setup.gitlab_url;
  review.rounds.max_rounds = run.args.max_rounds;
  review.rounds.local_delivery = run.delivery == DeliveryMode::kLocal;
  review.rounds.reviewer_policy = review.plan.reviewer_policy;
  pass.review = &review;
  return reconcile_working_issues(pass, reconciled);
}

// What the pass's steps look up: every event but those of the issues whose last run is over (a
// cleanup that kept nothing after their last claim or planner start). The reading holds those
// runs as rows, which the housekeeping reads again where it finds one named outside, and of their
// events only the named pass-wide ones, which are left out here as well.
std::vector<json> open_run_events(const PassJournal& read, std::string_view project) {
  std::unordered_map<std::uint64_t, bool> closed;
  auto issue_of = [&](std::size_t i) { return read.project(i) == project ? read.iid(i) : std::nullopt; };
  for (std::size_t i = 0; i < read.size(); ++i) {
    const auto iid = issue_of(i);
    if (!iid) continue;
    const std::string_view name = read.name(i);
    if (name == "claim" || name == "planner_start") closed[*iid] = false;
    else if (name == "cleanup" && read.kept_is_empty(i) && closed.contains(*iid)) closed[*iid] = true;
  }
  std::vector<json> events;
  for (std::size_t i = 0; i < read.size(); ++i) {
    const auto iid = issue_of(i);
    if (iid && read.closed_run(*iid) != nullptr) continue;
    if (const auto it = iid ? closed.find(*iid) : closed.end(); it != closed.end() && it->second) continue;
    events.push_back(read[i]);
  }
  return events;
}

// `journal_read` reads the journal from before the run's settings and identity.
Outcome run_dispatch_pass(DispatchRun& run, PassJournalReadAhead& journal_read) {
  // The pass's git runs share one deadline: a remote that drips cannot have each of them take the
  // whole bound, and the unit's two passes end inside the time it gives them together.
  const GitPassDeadline git_deadline;
  RunContext& ctx = run.ctx;
  JournalContext journal_out{ctx.out, ctx.env, ctx.services.runner, ctx.services.clock, false, &run.appended};
  PassReport report;
  // A journal that is there but cannot be read is no empty history: the pass would claim and
  // clean up on nothing. The pass-wide events are read as far back as their readers look at this
  // pass's time.
  const std::uint64_t now = ctx.services.clock.unix_seconds();
  // The shared clone's git folder is listed while the journal may still be being read; its links
  // are named and removed only once the journal is read.
  const auto home = ctx.env.get_nonempty("HOME");
  const std::optional<std::filesystem::path> shared_clone =
      home ? std::optional(src_worktree_path(std::string(*home), repo_name_of_project(run.project))) : std::nullopt;
  std::vector<std::filesystem::path> clone_links = shared_clone ? clone_git_links(*shared_clone) : std::vector<std::filesystem::path>();
  auto checked = journal_read.take(now);
  if (!checked) return fail(exit_code::kUnexpected, checked.error() + ": the pass does nothing without it");
  const PassJournal read = std::move(*checked);
  for (std::size_t i = 0; i < read.size(); ++i)
    if (read.name(i) == "refill") note_refill_line(run.authority, read[i], run.project);
  std::vector<json> journal = open_run_events(read, run.project);
  // A restart or a cap dated ahead of this pass's clock is dated, from now on, when it was first seen.
  sight_events_dated_ahead(journal_out, journal, run.project, now, run.live);
  // The authors' quota checks and the vendors' limits read the agents' transcripts, which run to
  // hundreds of megabytes, once for the pass.
  UsageLimitReading transcripts(ctx.env, now, warn_skipped_lines(ctx.out));

  if (run.live && !run.bot.id)
    ctx.out.emit_warning("the bot's GitLab user id is unknown: no \"main is red\" issue is filed or kept in this pass");
  // Without the bot's id the incident could never be recognised again, and one would be filed
  // every pass: a real run then computes the pause but writes nothing.
  const OwnerAreaPause red_main = TAVREL_TRY(
      pause_on_red_main(ctx.out, run.bot.id, *run.gitlab, journal, run.project, run.live && run.bot.id.has_value(), now));

  // The loop's git writes the shared clone unconfined (its fetches, their reflog lines): a link an
  // agent planted there before agents saw its objects only would take those writes elsewhere.
  if (shared_clone) sweep_clone_git_links(ctx.out, *shared_clone, run.live, std::move(clone_links));

  // Agents that outlived their pane, working where no working issue's worktree is.
  for (json& record : stop_orphan_agents(journal_out, read, live_worktrees(*run.gitlab, read, run.project), run.live))
    report.cleanup.push_back(std::move(record));

  const WorkspaceContext workspace = build_herdr_environment(ctx.env);
  if (workspace.herdr)
    if (auto inventory = list_herdr_agents(ctx.services.runner, *workspace.herdr))
      report.running_agents = inventory->agents.size();

  std::optional<std::vector<ProviderQuota>> quotas;
  if (auto read = read_vendor_quotas(*run.http, ctx.env)) {
    quotas = std::move(*read);
  } else if (run.setup.several_kinds || run.args.agent == std::optional<std::string>("auto")) {
    ctx.out.emit_warning("vendor quotas not read (" + read.error() +
                         "): the vendors' logged usage limits alone decide");
  }
  std::optional<std::string> gateway_model;
  if (auto gateway = read_gateway_settings(run.args.gateway, run.args.gateway_model, ctx.env, "claude"); gateway && *gateway)
    gateway_model = (*gateway)->model;
  std::vector<std::string> vendors = run.setup.author_kinds;
  for (const std::string& kind : list_agent_kinds(ctx.env))
    if ((kind == "codex" || kind == "claude" || kind == "gemini") &&
        std::find(vendors.begin(), vendors.end(), kind) == vendors.end())
      vendors.push_back(kind);
  const VendorReport vendor_report = assess_vendors(ctx.env, transcripts, journal, run.project, quotas, vendors, gateway_model, now);

  // The claimed work moves once the pass knows main's state, the live agents and the vendors' room.
  // One memory gate and one portal client for every agent the pass starts: what the reviewers
  // took, the authors do not get.
  PortalClientSlot portal;
  AgentAdmission admission = build_agent_admission_probe(ctx.services.runner, ctx.env, report.running_agents);
  const std::uint64_t working = TAVREL_TRY(
      reconcile_working_stage(run, journal, report.reconciled, transcripts, journal_out, portal, admission, vendor_report,
                              now));
  HousekeepingContext housekeeping{journal_out, *run.gitlab, run.project, run.live, run.bot.id, run.bot.username,
                                   run.args, run.secrets ? &run.secrets->bot : nullptr};
  for (json& record : TAVREL_TRY(run_housekeeping_pass(housekeeping, read, now))) report.cleanup.push_back(record);
  RefreshContext refresh{journal_out, *run.gitlab, run.project, run.setup.gitlab_host, run.setup.gitlab_url, run.live,
                         run.secrets ? &run.secrets->bot : nullptr, run.secrets ? &run.secrets->reviewers : nullptr};
  for (json& record : refresh_agent_credentials(refresh, journal)) report.refreshed.push_back(record);

  if (run.setup.kill_switch) return finish_early(run, journal_out, report, run.setup.kill_switch, std::nullopt);
  record_vendor_claim_pauses(journal_out, run.project, vendor_report, gateway_model, run.live, report.reconciled);
  VendorChoiceRun choice{journal_out, journal, run.project, run.args, run.live, now};
  if (auto pause = TAVREL_TRY(choose_author_vendor(choice, vendor_report, run.setup)))
    return finish_early(run, journal_out, report, std::nullopt, pause);
  DispatchPassContext pass{ctx, journal_out, run.args, run.project, *run.gitlab, run.authority, run.setup, run.identity,
                           run.operator_label, run.bot.id, run.bot.username, run.secrets ? &run.secrets->bot : nullptr,
                           run.live, run.delivery == DeliveryMode::kLocal, journal, now,
                           {report.reconciled, report.skipped, report.claimed, report.started, report.failed,
                            report.deferred, report.planners, report.notes, report.text, &report.debt, &report.refill},
                           portal, admission, {}};
  TAVREL_TRY_VOID(select_and_claim(pass, working, red_main));
  return finish_dispatch_pass(run, journal_out, report, read, admission.first_refusal());
}

// Steps 8 to 13 of a run: the HTTP client, the identity, the bot user and the operator label.
std::expected<void, CommandError> resolve_identity(DispatchRun& run) {
  RunContext& ctx = run.ctx;
  const PortalHost host{ctx.services.clock, ctx.services.http};
  const auto pem = ctx.config_dir.empty() ? std::nullopt : read_pinned_ca(ctx.config_dir);
  auto http = build_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  run.http = *http;
  auto credentials = TAVREL_TRY(load_dispatcher_credentials(ctx.env, &ctx.out));
  run.identity = credentials ? "machine" : "person";
  run.bot.username = ctx.env.get("TAVREL_BOT_USER") ? env_text(ctx.env, "TAVREL_BOT_USER") : "tavrel-agent";
  if (!credentials && run.args.dry_run) {
    // A person's dry run reads no secret: the person's own token finds the bot by name.
    std::string token = TAVREL_TRY(person_gitlab_token(ctx.services.runner, ctx.env, run.setup.gitlab_host));
    run.gitlab = TAVREL_TRY(new_gitlab_api(run.setup.gitlab_url, run.project, std::move(token), run.http));
    const json users = TAVREL_TRY(call_gitlab_api(*run.gitlab, "/users", {{"username", run.bot.username}}));
    if (users.is_array() && !users.empty() && users.front().is_object())
      run.bot.id = json_non_negative(users.front().value("id", json()));
  } else {
    ctx.out.emit_step("reading the bot's token from Vault (one login, revoked at once)");
    auto client = TAVREL_TRY(
        build_dispatch_portal_client(detect_calling_agent(ctx.env), ctx.env, ctx.config_dir, credentials, host));
    // The reviewers' identities and the three policy values the rounds use; the merge switch is
    // the gate's to read.
    run.secrets = TAVREL_TRY(load_dispatch_secrets(ctx.env, client, true, false));
    run.portal = std::move(client);
    emit_secret_warnings(ctx.out, *run.secrets);
    const AutomergeSecret& automerge = run.secrets->automerge;
    for (const std::string& problem :
         check_automerge_policy(automerge.reviewer_policy, automerge.max_tier, automerge.tier3_veto_hours).warnings)
      ctx.out.emit_warning(problem);
    run.gitlab = TAVREL_TRY(new_gitlab_api(run.setup.gitlab_url, run.project, run.secrets->bot.token, run.http));
    const json user = TAVREL_TRY(call_gitlab_api(*run.gitlab, "/user"));
    if (user.is_object()) {
      run.bot.id = json_non_negative(user.value("id", json()));
      const json name = user.value("username", json());
      run.bot.username = name.is_string() ? name.get<std::string>() : run.secrets->bot.username;
    } else {
      run.bot.username = run.secrets->bot.username;
    }
  }
  if (credentials) {
    run.operator_label = OperatorLabel::machine_identity();
  } else {
    auto session = require_session(ctx.config_dir, std::nullopt, host);
    run.operator_label = OperatorLabel::of_session(session ? session->session.username : std::nullopt);
  }
  return {};
}

}  // namespace

std::vector<LiveAgentRun> live_agent_runs(const std::vector<json>& journal, std::string_view project) {
  // The project's claimed issues; one walk finds each one's last claim, and only the open issues'
  // events from it on are copied and replayed.
  auto text_is = [](const json& event, std::string_view key, std::string_view want) {
    const auto it = event.find(key);
    return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  struct Since {
    std::size_t claim = 0;
    bool open = false;
  };
  auto issue_of = [&](const json& event) -> std::optional<std::uint64_t> {
    if (!event.is_object() || !text_is(event, "project", project)) return std::nullopt;
    const auto it = event.find("iid");
    return it == event.end() ? std::nullopt : json_non_negative(*it);
  };
  std::map<std::uint64_t, Since> issues;
  for (const std::uint64_t iid : claimed_iids(journal, project)) issues[iid];
  for (std::size_t i = 0; i < journal.size(); ++i) {
    const json& event = journal[i];
    const auto iid = issue_of(event);
    const auto found = iid ? issues.find(*iid) : issues.end();
    if (found == issues.end()) continue;
    if (text_is(event, "event", "claim")) found->second = Since{i, true};
    else if (text_is(event, "event", "cleanup")) found->second.open = false;
  }
  // A second walk hands each open issue its events from its claim on.
  std::map<std::uint64_t, std::vector<json>> open_events;
  std::size_t first = journal.size();
  for (const auto& [iid, since] : issues)
    if (since.open) {
      open_events[iid];
      first = std::min(first, since.claim);
    }
  for (std::size_t i = first; i < journal.size(); ++i)
    if (const auto iid = issue_of(journal[i]))
      if (auto found = open_events.find(*iid); found != open_events.end() && i >= issues[*iid].claim)
        found->second.push_back(journal[i]);
  std::vector<LiveAgentRun> runs;
  for (const auto& [iid, events] : open_events) {
    const IssueRunState state = replay_issue_run_state(events, project, iid);
    if (state.pane && state.worktree)
      runs.push_back({*state.pane, *state.worktree, true,
                      state.gateway ? std::optional<std::string>(state.gateway->model) : std::nullopt, iid});
    for (const ReviewSlot& slot : state.slots)
      if (slot.tab && slot.worktree) runs.push_back({*slot.tab, *slot.worktree, true, std::nullopt, iid, slot.label});
  }
  return runs;
}

Outcome run_dispatch(const DispatchArgs& args, RunContext& ctx) {
  TAVREL_TRY_VOID(check_dispatch_start(args, ctx.env));
  // A live pass ends by pushing its metrics: an address it may not push to stops it before it starts.
  if (!args.dry_run) TAVREL_TRY_VOID(check_loop_metrics_push(ctx.env, false));
  const DeliveryMode delivery = TAVREL_TRY(read_delivery_mode(args.delivery, ctx.env));
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  AuthorityIds authority = read_authority_ids(ctx.env);
  for (const auto& problem : {authority.human_error, authority.monitoring_error, authority.overlap_error})
    if (problem) ctx.out.emit_warning("authority configuration: " + *problem);

  // A watch makes real passes only: its dry run is one pass without --watch.
  RuntimeLock lock = TAVREL_TRY(
      take_dispatch_lock(ctx.out, ctx.env, ctx.services.clock, !args.dry_run, project, "another dispatch is running",
                         args.watch.watch ? "leave out --watch and give --dry-run" : "give --dry-run"));
  if (lock.exit_code) return *lock.exit_code;
  // The lock's holder line is emptied on every road out of the run, failures included; the
  // descriptor itself unlocks when the file closes.
  struct Release {
    std::optional<LockFile>& file;
    ~Release() {
      if (file) file->release();
    }
  } release{lock.file};

  // The journal is read while the run finds its settings and who it acts as: nothing of this run
  // is journaled before the pass, and a live run's lock is held. A dry run keeps no selection of
  // the journal for the next pass. Read as of now, the reading is taken as of the pass's time.
  PassJournalReadAhead journal_read = PassJournalReadAhead::start(ctx.env, project, !args.dry_run,
                                                                  kSelectionRewriteBytes, ctx.services.clock.unix_seconds());
  DispatchSetup setup = TAVREL_TRY(prepare_dispatch_setup(ctx.env, ctx.config_dir, args));
  DispatchRun run{ctx, args, project, delivery, std::move(authority), std::move(setup), nullptr, "", OperatorLabel::of_session(std::nullopt),
                  !args.dry_run, {}, std::nullopt, std::nullopt};
  TAVREL_TRY_VOID(resolve_identity(run));
  return run_dispatch_pass(run, journal_read);
}

}  // namespace tavrel
