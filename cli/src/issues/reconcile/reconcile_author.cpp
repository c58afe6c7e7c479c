// Whether the author of a working issue without a merge request has stalled: herdr's word on its
// tab, a local verify run that makes an idle-looking author busy, and the one nudge.

#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/read_only_folder.hpp"
#include "cli/src/issues/reconcile/reconcile_journal.hpp"
#include "cli/src/issues/reconcile/reconcile_pass.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_delivery/runner_trust.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// More than a marker's two lines ever hold.
constexpr std::size_t kMarkerBytes = 4096;

std::string line_of(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return fs::path(path).lexically_normal().generic_string();
}

}  // namespace

bool local_verify_active(const VerifyMarkerPlaces& places, const fs::path& worktree, std::uint64_t max_age_s,
                         std::uint64_t now) {
  const std::string want = slashed(worktree.string());
  for (const ReadOnlyFolder& folder : places.open()) {
    for (const ReadOnlyFolder::Entry& entry : folder.entries()) {
      // The run wrote these: a marker is a few short lines of a file of its own, never a link.
      if (entry.kind != FileKind::kRegular || !entry.written_at) continue;
      if ((now > *entry.written_at ? now - *entry.written_at : 0) > max_age_s) continue;
      const auto file = folder.file(entry.name);
      if (!file || file->size() > kMarkerBytes) continue;
      std::string text(static_cast<std::size_t>(file->size()), '\0');
      if (!file->read_at(0, text.size(), text.data())) continue;
      std::istringstream in(text);
      const std::string first = line_of(in), second = line_of(in);
      if (!first.starts_with("worktree ") || slashed(first.substr(9)) != want) continue;
      if (second == "phase waiting" || second == "phase running") return true;
    }
  }
  return false;
}

std::expected<AuthorRestart, std::string> hand_author_prompt(ReconcilePass& pass, const IssueRecord& issue,
                                                             const std::optional<std::string>& branch,
                                                             std::string_view prompt) {
  if (auto too_long = prompt_too_long(prompt)) return std::unexpected(std::move(*too_long));
  AuthorRestartRun run{pass.journal.runner, pass.journal.env, pass.project, issue.iid, issue.title, branch,
                       author_claim_of(pass, issue.iid), pass.run != nullptr && pass.bot != nullptr,
                       std::string(prompt)};
  if (run.has_bot_credentials) {
    // The areas the claim settled with their setters checked: an `owner::` label anybody added
    // since would widen what the new author may change.
    const std::string owner = claimed_owner_areas(pass.events, pass.project, issue.iid);
    run.journal = &pass.journal;
    run.start = [&pass, issue, owner, text = std::string(prompt)](
                    std::string_view kind, std::string_view branch, const ModelRoute& route,
                    const std::optional<GatewaySession>& gateway) -> std::expected<json, AuthorStartFailure> {
      if (owner.empty())
        return std::unexpected(
            AuthorStartFailure{"the issue's claim names no owner area; the author is not started again", false});
      IssueRecord named = issue;
      named.branch = std::string(branch);
      bool in_work = false;
      AuthorStart start{*pass.run, pass.gitlab_host, pass.gitlab_url, pass.project, owner, kind, gateway, named,
                        route,     pass.bot,         false,           pass.options.local_delivery};
      start.review_text = text;
      start.reached_work = &in_work;
      auto started = start_author_with_brief(start);
      if (!started) return std::unexpected(AuthorStartFailure{started.error().message, in_work});
      return std::move(*started);
    };
  }
  return restart_author_agent(run);
}

std::string claimed_owner_areas(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  return replay_issue_run_state(events, project, iid).owner.value_or("");
}

AuthorClaim author_claim_of(const ReconcilePass& pass, std::uint64_t iid) {
  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, iid);
  AuthorClaim claim;
  claim.kind = run.kind;
  claim.agent_name = run.agent_name;
  claim.pane_id = run.pane;
  claim.model = run.model;
  claim.model_arg = run.model_arg;
  claim.effort = run.reasoning;
  claim.branch = run.branch;
  // The author's own session is the one its transcripts are filed under: its worktree's.
  claim.session_id = run.worktree;
  if (run.gateway) {
    claim.gateway_route = run.gateway->model;
    claim.gateway_session = run.gateway->session;
  }
  return claim;
}

std::expected<std::optional<std::string>, CommandError> settle_author_model(ReconcilePass& pass,
                                                                             const IssueRecord& issue,
                                                                             const std::vector<json>& notes) {
  const std::uint64_t iid = issue.iid;
  auto model = resolve_author_model(AuthorModelRun{&pass.journal, pass.journal.env, pass.gitlab, pass.project, iid,
                                                   issue.labels, notes, pass.bot_user_id, author_claim_of(pass, iid),
                                                   pass.acting,
                                                   [&pass, iid](std::string_view worktree) {
                                                     return claude_session_model(
                                                         TranscriptPlaces::of_author(pass.journal.env, pass.project, iid),
                                                         worktree, *pass.journal.transcripts,
                                                         warn_skipped_lines(pass.journal.out));
                                                   }});
  if (!model) return std::unexpected(model.error());
  if (!*model) return std::nullopt;
  json event = std::move(**model);
  const json chosen = event.value("model", json());
  event["ts"] = pass.now;
  pass.events.push_back(std::move(event));
  return chosen.is_string() ? std::optional<std::string>(chosen.get<std::string>()) : std::nullopt;
}

std::expected<void, CommandError> record_author_model(ReconcilePass& pass, const ReconcileView& view) {
  const ReviewRoundOptions& options = pass.options;
  if (!options.reviews_on || options.agent_review_waived || options.dispatcher_disabled || view.past_wall_time_cap ||
      !head_pipeline_succeeded(view.pipeline_status) || view.pipeline_is_stale || !view.closes_issue || !view.sha)
    return {};
  const std::uint64_t iid = view.issue.iid;
  std::vector<json> notes;
  if (author_claim_of(pass, iid).kind == std::optional<std::string>("claude")) {
    // Notes that are no list fail the reading: they are no issue without the author's note.
    auto answer = call_gitlab_project_array(pass.gitlab, fmt::format("/issues/{}/notes", iid),
                                            {{"per_page", "100"}, {"sort", "desc"}, {"order_by", "created_at"}});
    if (!answer) return std::unexpected(answer.error());
    if (*answer) notes.assign((*answer)->begin(), (*answer)->end());
  }
  if (auto model = settle_author_model(pass, view.issue, notes); !model) return std::unexpected(model.error());
  return {};
}

bool author_session_watched(const ReconcilePass& pass, const ReconcileView& view) {
  return !view.iid && !view.past_wall_time_cap && !pass.options.dispatcher_disabled &&
         !issue_has_label(view.issue, "agent::hold");
}

AuthorSession check_idle_author(ReconcilePass& pass, const ReconcileView& view) {
  using State = AuthorSession::State;
  const std::uint64_t stall = pass.limits.stall_minutes;
  if (!author_session_watched(pass, view)) return {};
  const std::uint64_t iid = view.issue.iid;
  const IssueRunState run = replay_issue_run_state(pass.events, pass.project, iid);
  if (!run.agent_name) return {};
  // The dispatcher starts its authors in this machine's herdr session and journals the agent's
  // name and pane, not the session: the author is the agent of that name, in that pane, here.
  // Another agent under the name is no author to nudge or block for.
  const WorkspaceContext workspace = build_herdr_environment(pass.journal.env);
  if (!workspace.herdr) return {};
  AuthorSession session;
  const AgentTabStatus status = run_herdr(pass.journal.runner, *workspace.herdr, *run.agent_name);
  if (status.state == AgentTabStatus::State::kNotFound) {
    session.agent_quiet = true;  // herdr answered and runs no author: not at work, though not idle
    return session;
  }
  if (status.state != AgentTabStatus::State::kFound || !status.agent_status) return {};
  if (!herdr_tab_lookup(pass.journal.runner, *workspace.herdr, *run.agent_name, run.pane)) return {};
  const bool blocked = *status.agent_status == "blocked";
  if (!blocked && *status.agent_status != "idle" && *status.agent_status != "done") return {};
  session.agent_quiet = true;

  // A local verify run in the author's worktree is work, not idleness.
  if (const auto worktree = last_start_worktree(pass.events, pass.project, iid);
      worktree && local_verify_active(VerifyMarkerPlaces::of_author(pass.journal.env, pass.project, iid), *worktree,
                                      std::max<std::uint64_t>(60 * stall, 180), pass.now)) {
    if (pass.acting && idle_skip_log_due(pass.events, pass.project, iid, pass.now)) {
      json event{{"event", "idle_skipped_verify"}, {"project", pass.project}, {"iid", iid}, {"kind", view.context.kind}};
      append_dispatch_event(pass.journal, event);
      event["ts"] = pass.now;
      pass.events.push_back(std::move(event));
    }
    return session;
  }
  std::uint64_t idle_s = view.context.elapsed_s;
  const auto skipped = last_idle_skip_since(pass.events, pass.project, iid, 0);
  if (skipped) idle_s = std::min(idle_s, pass.now > *skipped ? pass.now - *skipped : 0);
  std::optional<std::uint64_t> nudged;
  for (const json& event : pass.events)
    if (is_author_nudge_of(pass.project, iid, event))
      if (auto ts = json_non_negative(event.value("ts", json())); ts && *ts >= view.context.work_started_at)
        nudged = std::max(nudged.value_or(0), *ts);
  // A stall time of 0 never reports the author, though its verify runs above are still logged.
  if (stall == 0) return session;
  if (blocked) {
    if (idle_s / 60 > stall) session.state = State::kWaitingForInput;
  } else if (nudged) {
    const std::uint64_t from = std::max(*nudged, skipped.value_or(0));
    if ((pass.now > from ? pass.now - from : 0) / 60 >= stall) session.state = State::kIdleAfterNudge;
  } else if (idle_s / 60 > stall) {
    session.state = State::kIdleWithoutMr;
  }
  return session;
}

}  // namespace tavrel
