#include "cli/src/issues/dispatch/dispatch_claim.hpp"

#include <algorithm>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/dispatch/dispatch_report.hpp"
#include "cli/src/issues/housekeeping/issues_housekeeping.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/issues/review/issues_review.hpp"
#include "cli/src/services/loop_delivery/ci_readings.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/refactor_share.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::uint64_t kRestartWindow = 86400;
constexpr std::uint64_t kRestartCap = 3;
constexpr std::string_view kStopLabel = "agent::hold";

std::string tag(std::uint64_t iid) { return "#" + std::to_string(iid) + ": "; }

// The labels a claim adds for its author: "author::" and the kind, and "model::" and the model
// when there is one, each as a slug, as every later stage writes them, so that one model carries
// one label across issues.
std::string claim_author_label(std::string_view kind) { return slugify_text("author::", kind); }
std::optional<std::string> claim_model_label(std::string_view model) {
  if (model.empty()) return std::nullopt;
  return slugify_text("model::", model);
}

void skip(PassLists& lists, std::uint64_t iid, std::string reason) {
  lists.skipped.push_back({{"iid", iid}, {"reason", std::move(reason)}});
}

json issue_event(std::string_view name, std::string_view project, std::uint64_t iid) {
  return {{"event", name}, {"project", project}, {"iid", iid}};
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// What one claim phase keeps between its candidates.
struct ClaimPhase {
  std::optional<std::vector<json>> bot_merge_requests;
  std::optional<std::string> capacity_refusal;
  bool memory_note_given = false;
};

// Step 2: an earlier claim's open merge request decides whether the issue waits, goes to the
// gate, or gets a new author (on the request's branch).
enum class EarlierRequest { kStartAuthor, kDone };
std::expected<EarlierRequest, CommandError> consult_merge_request(DispatchPassContext& pass, ClaimPhase& phase,
                                                                  ReadyCandidate& candidate) {
  const std::uint64_t iid = candidate.issue.iid;
  if (!phase.bot_merge_requests) {
    auto listed = list_bot_merge_requests(pass.gitlab, pass.bot_id, pass.bot_username);
    phase.bot_merge_requests = listed ? std::move(*listed) : std::vector<json>{};
  }
  std::optional<json> request = find_issue_merge_request(*phase.bot_merge_requests, iid);
  if (request) {
    if (auto detailed = get_merge_request(pass.gitlab, *phase.bot_merge_requests, iid); !detailed)
      pass.ctx.out.emit_step(tag(iid) + "detailed merge request lookup failed (" + detailed.error().message +
                             "); using the cached merge request");
    else if (*detailed)
      request = std::move(**detailed);
  }
  const json branch = request ? request->value("source_branch", json()) : json();
  candidate.issue.branch = branch.is_string() ? std::optional<std::string>(branch.get<std::string>()) : std::nullopt;
  if (!request) return EarlierRequest::kStartAuthor;
  // With local delivery the head's stamp stands in for its pipeline, and it proves the mutation
  // runs as well, so no job list is read.
  std::optional<StampResult> stamp;
  if (pass.local_delivery) stamp = read_local_verify_stamp(pass.ctx.env, *request);
  const std::optional<HeadProof> proof = head_proof_state(*request, stamp ? &*stamp : nullptr);
  if (proof == HeadProof::kPending) {
    const json pipeline = request->value("head_pipeline", json());
    const json status = pipeline.is_object() ? pipeline.value("status", json()) : json();
    skip(pass.lists, iid,
         "waiting: the open merge request's head pipeline is " +
             (status.is_string() ? status.get<std::string>() : std::string("not started")) + "; no new author started");
    return EarlierRequest::kDone;
  }
  if (proof != HeadProof::kGreen) return EarlierRequest::kStartAuthor;
  const json mr_iid = request->value("iid", json());
  if (!stamp) {
    const json pipeline = request->value("head_pipeline", json());
    const auto request_iid = json_non_negative(mr_iid);
    const auto pipeline_id = pipeline.is_object() ? json_non_negative(pipeline.value("id", json())) : std::nullopt;
    if (!request_iid || !pipeline_id) {
      pass.ctx.out.emit_step(tag(iid) + "cannot verify mutation jobs for the finished merge request; starting an author");
      return EarlierRequest::kStartAuthor;
    }
    auto failed = read_failed_jobs(pass.gitlab, *request_iid, *pipeline_id);
    if (!failed) {
      pass.ctx.out.emit_step(tag(iid) + "mutation job verification failed (" + failed.error().message +
                             "); starting an author");
      return EarlierRequest::kStartAuthor;
    }
    if (*failed) {
      pass.ctx.out.emit_step(tag(iid) + "finished merge request has failed mutation jobs; starting an author");
      return EarlierRequest::kStartAuthor;
    }
  }
  // Finished and green: the merge gate takes it from here, and no author starts beside it.
  if (pass.live) {
    TAVREL_TRY_VOID(set_agent_state_label(pass.gitlab, iid, {"agent::review"},
                                          claim_labels_to_remove(candidate.issue.labels, std::nullopt, std::nullopt)));
    TAVREL_TRY_VOID(post_issue_note(pass.gitlab, iid,
                                    "Dispatcher: the merge request !" +
                                        std::to_string(json_non_negative(mr_iid).value_or(0)) +
                                        " is finished and green; handed to the merge gate instead of a new author."));
  } else {
    pass.ctx.out.emit_step(tag(iid) + "would hand the finished green merge request to the merge gate");
  }
  pass.lists.reconciled.push_back({{"iid", iid},
                                   {"action", pass.live ? "review" : "would_review"},
                                   {"mr", mr_iid},
                                   {"reason", "the merge request is finished and green; no new author started"}});
  return EarlierRequest::kDone;
}

std::expected<void, CommandError> cap_restarts(DispatchPassContext& pass, const ReadyCandidate& candidate,
                                               std::uint64_t restarts) {
  const std::uint64_t iid = candidate.issue.iid;
  const auto last = find_last_issue_error(pass.journal, pass.project, iid);
  const std::string reason = "restart cap: the author was restarted " + std::to_string(restarts) +
                             " times in 24 h; last error: " + last.value_or("none logged");
  if (pass.live) {
    TAVREL_TRY_VOID(set_agent_state_label(pass.gitlab, iid, {"agent::blocked"}, {"agent::ready", "agent::working"}));
    TAVREL_TRY_VOID(post_issue_note(pass.gitlab, iid, format_restart_block_note(restarts, last)));
    json event = issue_event("restart_capped", pass.project, iid);
    event["restarts"] = restarts;
    event["reason"] = reason;
    append_dispatch_event(pass.journal_out, std::move(event));
  }
  skip(pass.lists, iid, reason);
  return {};
}

// The author's route; none (the issue skipped) when the policy cannot route the author or the
// reviewer it will need.
std::optional<AuthorRoute> choose_author_route(DispatchPassContext& pass, const ReadyCandidate& candidate) {
  const DispatchSetup& setup = pass.setup;
  AuthorRoute route{setup.author_model.name, setup.author_model.model, setup.author_model.effort, std::nullopt};
  if (!setup.routes) return route;
  const IssueRecord& issue = candidate.issue;
  const auto tier = static_cast<std::uint8_t>(read_tier_label(issue.labels).value_or(0));
  std::optional<RouteChoice> author;
  if (setup.author_kind == "claude" && !setup.gateway_model) {
    auto found = route_model(*setup.routes, RouteRole::kAuthor, tier, issue.labels);
    if (!found) {
      skip(pass.lists, issue.iid, found.error());
      return std::nullopt;
    }
    author = *found;
  }
  if (auto reviewer = route_model(*setup.routes, RouteRole::kReviewer, tier, issue.labels); !reviewer) {
    skip(pass.lists, issue.iid, reviewer.error());
    return std::nullopt;
  }
  if (!author) return route;
  const ModelChoice settled = claude_model_choice(setup.author_kind, author->model, "sonnet");
  route.model = settled.name;
  route.model_arg = settled.model;
  route.reasoning = author->reasoning;
  route.choice = std::move(author);
  return route;
}

json route_selected_event(const RouteChoice& choice, std::string_view project, std::uint64_t iid) {
  json event = issue_event("route_selected", project, iid);
  event["role"] = choice.role == RouteRole::kAuthor ? "author" : "reviewer";
  event["route"] = choice.route;
  event["by"] = choice.by;
  event["model"] = choice.model;
  event["reasoning"] = choice.reasoning ? json(std::string(reasoning_effort_name(*choice.reasoning))) : json(nullptr);
  return event;
}

// A start that failed after the claim: the issue is blocked with the reason and its
// fingerprint, the author's folders go, and the pass goes on.
void block_failed_start(DispatchPassContext& pass, const ReadyCandidate& candidate, const std::string& error) {
  const std::uint64_t iid = candidate.issue.iid;
  const std::string reason = "the agent could not be started: " + error;
  (void)set_agent_state_label(pass.gitlab, iid, {"agent::blocked"}, {"agent::working"});
  (void)post_issue_note(pass.gitlab, iid,
                        "Dispatcher: moving to `agent::blocked`: " + reason + "." +
                            failure_fingerprint_suffix("start", reason));
  json event = issue_event("blocked", pass.project, iid);
  event["kind"] = pass.setup.author_kind;
  event["reason"] = reason;
  agent_failure_fingerprint(event, "start", reason);
  append_dispatch_event(pass.journal_out, std::move(event));
  remove_author_folders(pass.ctx.env, pass.project, iid);
  pass.ctx.out.emit_warning(tag(iid) + reason);
  pass.lists.failed.push_back({{"iid", iid}, {"error", error}});
}

void record_author_start(DispatchPassContext& pass, std::uint64_t iid, const json& result,
                         const std::vector<std::string>& tmp_before) {
  pass.admission.reserve_admission(false);
  const auto at = [&](std::string_view outer, std::string_view inner) -> json {
    const json object = result.value(outer, json());
    return object.is_object() ? object.value(inner, json()) : json();
  };
  json event = issue_event("start", pass.project, iid);
  event["kind"] = pass.setup.author_kind;
  event["branch"] = result.value("branch", json());
  event["worktree"] = at("worktree", "path");
  event["agent_name"] = at("agent", "name");
  event["pane"] = at("tab", "pane");
  event["prompted"] = at("agent", "prompted");
  event["reused"] = at("agent", "reused");
  event["tmp_before"] = tmp_before;
  append_dispatch_event(pass.journal_out, std::move(event));
  pass.lists.started.push_back({{"iid", iid},
                                {"branch", result.value("branch", json())},
                                {"worktree", at("worktree", "path")},
                                {"agent", result.value("agent", json())},
                                {"tab", result.value("tab", json())}});
}

// An earlier author of the issue is closed before the new one starts: its tab goes, its
// scratch folders with it, and the restart is journaled for the restart gate. A tab that cannot
// be closed (none named, no herdr here, or herdr refused) leaves the author "stale".
struct EarlierClose {
  bool restarted = false;
  bool stale = false;
};
EarlierClose close_earlier_author(DispatchPassContext& pass, std::uint64_t iid, std::string_view branch,
                                  const AuthorRoute& route, const std::optional<EarlierAuthor>& earlier) {
  if (!earlier) return {};
  const std::optional<HerdrContext> herdr = build_herdr_environment(pass.ctx.env).herdr;
  if (!earlier->tab || earlier->tab->empty() || !herdr) return {false, true};
  // The tab's agent processes that outlive its close are ended and journaled under the
  // worktree's name.
  const std::string label = worktree_label(last_path_segment(pass.project), branch);
  const CloseOutcome closed =
      close_tab_and_reap(pass.ctx.services.runner, *herdr, pass.ctx.env, pass.ctx.services.clock, *earlier->tab);
  journal_stopped_processes(pass.journal_out, pass.project, iid, label, closed.killed);
  if (!closed.closed) {
    pass.ctx.out.emit_step(tag(iid) + "herdr tab " + *earlier->tab + " did not close");
    return {false, true};
  }
  // A closed tab is not yet a gone author: an agent that still carries the worktree's name (or a
  // herdr that cannot say) would share the branch with the new one.
  if (run_herdr(pass.ctx.services.runner, *herdr, label).state != AgentTabStatus::State::kNotFound) {
    pass.ctx.out.emit_step(tag(iid) + "herdr closed tab " + *earlier->tab + " but agent " + label +
                           " may still be running");
    return {false, true};
  }
  remove_author_folders(pass.ctx.env, pass.project, iid);
  json event = issue_event("author_restarted", pass.project, iid);
  event["from_model"] = earlier->model && !earlier->model->empty() ? *earlier->model : "unknown";
  event["to_model"] = route.model.empty() ? "unknown" : route.model;
  event["reason"] = "reclaim";
  const std::vector<std::string> left = list_tmp_leftovers(pass.journal, pass.project, iid);
  warn_tmp_leftovers(pass.ctx.out, iid, left);
  event["tmp_entries"] = left;
  append_dispatch_event(pass.journal_out, std::move(event));
  return {true, false};
}

// What one claim writes, settled before any of it is written: the intent journaled first
// carries all of it, so a pass that could not finish its claim leaves the next one what it needs.
struct ClaimPlan {
  std::vector<std::string> add, remove;
  std::string note;
  json claim;                     // the "claim" event
  json route_selected = nullptr;  // the "route_selected" event, when the route was chosen
  std::string branch;
  // The newest of the issue's label events GitLab held before the claim wrote any: the claim's
  // own adds come after it in GitLab's order, whatever the clocks say.
  std::optional<std::uint64_t> label_event_floor;
};

json claim_intent_event(std::string_view project, std::uint64_t iid, const ClaimPlan& plan) {
  json event = issue_event(kClaimIntentEvent, project, iid);
  event["add"] = plan.add;
  event["remove"] = plan.remove;
  event["note"] = plan.note;
  event["claim"] = plan.claim;
  event["route_selected"] = plan.route_selected;
  event["branch"] = plan.branch;
  event["label_event_floor"] = plan.label_event_floor ? json(*plan.label_event_floor) : json(nullptr);
  return event;
}

std::optional<ReasoningEffort> reasoning_named(const json& name) {
  for (ReasoningEffort effort :
       {ReasoningEffort::kLow, ReasoningEffort::kMedium, ReasoningEffort::kHigh, ReasoningEffort::kXhigh})
    if (name == reasoning_effort_name(effort)) return effort;
  return std::nullopt;
}

std::optional<std::string> text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// A claim's journal lines are the loop's only proof that this machine owns the issue: they go to
// the disk before the next step, and a line that cannot be written stops the claim there.
std::expected<void, CommandError> journal_claim_step(DispatchPassContext& pass, json event, std::uint64_t iid,
                                                     std::string_view what, json data) {
  auto written = record_reviewer_reservation(pass.journal_out, std::move(event));
  if (written) return {};
  data["claiming"] = iid;
  return std::unexpected(with_error_data(
      with_next_hint(new_command_error(exit_code::kUnexpected, tag(iid) + std::string(what) + " could not be "
                                                               "journaled: " + written.error()),
                     "check the state folder's disk and rights, then run the same command again"),
      std::move(data)));
}

// What a failed claim write leaves: the error, with the pass's lists and which of the claim's
// label changes GitLab may already hold, for the person who reads the failure.
CommandError claim_write_failed(const DispatchPassContext& pass, CommandError error, std::uint64_t iid,
                                const ClaimPlan& plan, std::string_view labels_state) {
  json data = pass_object(pass);
  data["claimed"] = pass.lists.claimed;
  data["started"] = pass.lists.started;
  data["claiming"] = {{"iid", iid},
                      {"labels", labels_state},
                      {"add", plan.add},
                      {"remove", plan.remove},
                      {"next", labels_state == "unknown"
                                   ? "the next pass finishes this machine's claim if GitLab holds its labels, and "
                                     "claims the issue afresh if it does not"
                                   : "the next pass finishes this machine's claim"}};
  return with_error_data(std::move(error), std::move(data));
}

// A branch an author of this machine was started on for the issue, by its journaled "start".
bool branch_started_here(const DispatchPassContext& pass, const IssueRecord& issue, std::string_view branch) {
  return std::any_of(pass.journal.begin(), pass.journal.end(), [&](const json& event) {
    return is_issue_event(event, pass.project, issue.iid) && event.value("event", json()) == "start" &&
           text_at(event, "branch") == branch;
  });
}

// The claim's journal events and the author's start, for a claim whose labels and note GitLab
// holds: the second half of a fresh claim and all that is left of a half-done one.
std::expected<void, CommandError> finish_claim(DispatchPassContext& pass, const ReadyCandidate& candidate,
                                               const ClaimPlan& plan, const AuthorRoute& route,
                                               const std::optional<std::pair<std::string, std::string>>& gateway,
                                               const EarlierClose& earlier_close) {
  const IssueRecord& issue = candidate.issue;
  TAVREL_TRY_VOID(journal_claim_step(pass, plan.claim, issue.iid, "the claim", pass_object(pass)));
  if (plan.route_selected.is_object()) append_dispatch_event(pass.journal_out, plan.route_selected);

  if (earlier_close.stale) {
    block_failed_start(pass, candidate,
                       "the author of an earlier claim is still running and its tab could not be closed; a stale "
                       "session is not reused");
    return {};
  }
  const bool earlier_work = earlier_close.restarted || std::any_of(pass.journal.begin(), pass.journal.end(), [&](const json& event) {
    return is_issue_event(event, pass.project, issue.iid) && event.value("event", json()) == "start";
  });
  IssueRecord named = issue;
  // The author works on the branch this claim names, never on another the remote happens to hold.
  named.branch = plan.branch;
  // The start holds views: the kind lives here, beside it.
  const std::string kind = member_or(plan.claim, "kind", std::string(pass.setup.author_kind));
  AuthorStart start{pass.ctx,
                    pass.setup.gitlab_host,
                    pass.setup.gitlab_url,
                    pass.project,
                    candidate.owner_area,
                    kind,
                    gateway ? std::optional<GatewaySession>(GatewaySession{gateway->first, gateway->second})
                            : std::nullopt,
                    named,
                    ModelRoute{route.choice ? route.choice->route : std::string(), route.model_arg, route.reasoning},
                    pass.bot_secret,
                    earlier_work,
                    pass.local_delivery};
  // A branch no author of this machine was started on is made now, from the project's head.
  start.new_branch = !branch_started_here(pass, issue, plan.branch);
  const std::vector<std::string> tmp_before = list_tmp_entries();
  auto started = start_author_with_brief(start);
  if (!started) {
    block_failed_start(pass, candidate, started.error().message);
    return {};
  }
  record_author_start(pass, issue.iid, *started, tmp_before);
  return {};
}

// A branch this machine's claims of the issue may name: the one made from its number and title,
// or one a start of this machine journaled. An open merge request is anyone's who holds the bot's
// token (an author misled by an issue's text among them), and so is a claim intent's line, so
// neither names a branch alone.
bool branch_named_by_claims(const DispatchPassContext& pass, const IssueRecord& issue, std::string_view branch) {
  return branch == make_issue_branch_name(issue.iid, issue.title) || branch_started_here(pass, issue, branch);
}

// A branch of the issue's name that this machine did not make: not claimed; a real run blocks
// the issue for a person, naming the branch.
std::expected<void, CommandError> refuse_foreign_branch(DispatchPassContext& pass, const IssueRecord& issue,
                                                        const std::string& branch) {
  const std::string reason = "the branch " + branch +
                             " is already on GitLab and no author of this machine was started on it; a first claim "
                             "makes its branch from the project's head";
  if (pass.live) {
    TAVREL_TRY_VOID(set_agent_state_label(pass.gitlab, issue.iid, {"agent::blocked"}, {"agent::ready"}));
    TAVREL_TRY_VOID(post_issue_note(pass.gitlab, issue.iid,
                                    "Dispatcher: not taken: " + reason +
                                        ". Labelled `agent::blocked`: a person decides (delete the branch, or take "
                                        "the work on it by hand), then sets `agent::ready` again."));
  }
  pass.lists.skipped.push_back(
      {{"iid", issue.iid}, {"reason", reason + "; a person decides"}, {"blocked", pass.live}, {"branch", branch}});
  return {};
}

std::expected<void, CommandError> start_author_agent(DispatchPassContext& pass, const ReadyCandidate& candidate,
                                                     const AuthorRoute& route,
                                                     const std::optional<EarlierAuthor>& earlier) {
  const IssueRecord& issue = candidate.issue;
  const std::string kind = pass.setup.author_kind;
  const std::string branch = issue.branch.value_or(make_issue_branch_name(issue.iid, issue.title));
  if (issue.branch && !branch_named_by_claims(pass, issue, branch)) {
    skip(pass.lists, issue.iid,
         "the open merge request's branch " + branch + " is not a branch this issue's claims named (" +
             make_issue_branch_name(issue.iid, issue.title) + "); no author is started on it, a person decides");
    return {};
  }
  // A first claim makes its branch: one already on GitLab that no author of this machine was
  // started on holds someone else's commits, and the author would build on them.
  if (!branch_started_here(pass, issue, branch) &&
      (issue.branch || TAVREL_TRY(call_gitlab_project(
                           pass.gitlab, TAVREL_TRY(request_path("/repository/branches/{}", {{branch, "branch"}})))))) {
    TAVREL_TRY_VOID(refuse_foreign_branch(pass, issue, branch));
    return {};
  }
  const std::vector<std::string> paths = resolve_owner_paths(candidate.owner_area);
  const std::string contract = read_contract_version(kAuthorBriefTemplate);
  pass.lists.claimed.push_back({{"iid", issue.iid},
                                {"title", issue.title},
                                {"url", issue.web_url},
                                {"owner", candidate.owner_area},
                                {"paths", paths},
                                {"agent", kind},
                                {"branch", branch},
                                {"contract", contract}});
  if (!pass.live) {
    pass.ctx.out.emit_step(tag(issue.iid) + "would claim for " + candidate.owner_area + " with " + kind);
    return {};
  }
  pass.ctx.out.emit_step(tag(issue.iid) + "claiming as " + std::string(pass.bot_username));
  // An earlier author whose tab stays open keeps its worktree: a second author beside it would
  // fight over the branch, so that start is refused after the claim.
  const EarlierClose earlier_close = close_earlier_author(pass, issue.iid, branch, route, earlier);
  std::optional<std::pair<std::string, std::string>> gateway;
  if (pass.setup.gateway_model) gateway.emplace(*pass.setup.gateway_model, new_request_id());

  ClaimPlan plan;
  plan.branch = branch;
  const std::string author_label = claim_author_label(kind);
  const std::optional<std::string> model_label = claim_model_label(route.model);
  plan.add = {"agent::working", author_label};
  if (model_label) plan.add.push_back(*model_label);
  plan.remove = claim_labels_to_remove(issue.labels, author_label, model_label);
  plan.note = build_claim_note({pass.operator_label, kind, route, gateway, contract, candidate.owner_area, paths});
  plan.claim = issue_event("claim", pass.project, issue.iid);
  plan.claim["kind"] = kind;
  plan.claim["refactor"] = issue_has_label(issue, kRefactorLabel);
  plan.claim["model"] = route.model.empty() ? json(nullptr) : json(route.model);
  plan.claim["model_arg"] = text_or_null(route.model_arg);
  plan.claim["reasoning"] =
      route.reasoning ? json(std::string(reasoning_effort_name(*route.reasoning))) : json(nullptr);
  plan.claim["gateway"] = gateway ? json{{"kind", "pellow"}, {"mode", gateway->first}, {"session", gateway->second}}
                                  : json(nullptr);
  plan.claim["person"] = std::string(pass.operator_label.text());
  plan.claim["owner"] = candidate.owner_area;
  plan.claim["contract"] = contract;
  if (route.choice) plan.route_selected = route_selected_event(*route.choice, pass.project, issue.iid);

  plan.label_event_floor = label_event_floor(TAVREL_TRY(read_label_events(pass.gitlab, issue.iid)));
  // The intent goes first: whatever GitLab applies before an answer is lost, or before this
  // process is killed, the next pass knows it as this machine's own and finishes it.
  TAVREL_TRY_VOID(journal_claim_step(pass, claim_intent_event(pass.project, issue.iid, plan), issue.iid,
                                     "the claim's intent", pass_object(pass)));
  if (auto labelled = set_agent_state_label(pass.gitlab, issue.iid, plan.add, plan.remove); !labelled)
    return std::unexpected(claim_write_failed(pass, std::move(labelled.error()), issue.iid, plan, "unknown"));
  if (auto noted = post_issue_note(pass.gitlab, issue.iid, plan.note); !noted)
    return std::unexpected(claim_write_failed(pass, std::move(noted.error()), issue.iid, plan, "changed"));
  return finish_claim(pass, candidate, plan, route, gateway, earlier_close);
}

// The newest "add" of `label` in a label history, or null.
const json* newest_label_add(const std::vector<json>& events, std::string_view label) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    const json name = it->is_object() ? it->value("label", json()) : json();
    if (text_at(*it, "action") == "add" && text_at(name, "name") == label) return &*it;
  }
  return nullptr;
}

// Why GitLab's records do not show the intent's claim as this machine's: its own labels (the
// author's and the model's, as its claim names them) carried by the issue, each added last by
// the bot after the newest label event GitLab held before the intent. None when they do. A person's `agent::working`, another
// machine's claim with the same identity and a line nobody's claim followed all fail here.
std::optional<std::string> half_claim_unproven(const DispatchPassContext& pass, const IssueRecord& issue,
                                               const json& intent, const LabelEventsRead& history) {
  const auto floor = json_non_negative(intent.value("label_event_floor", json()));
  const json claim = intent.value("claim", json());
  const auto kind = text_at(claim, "kind");
  if (!kind || kind->empty()) return "its intent names no agent kind";
  if (!floor) return "its intent names no label event GitLab held before it";
  std::vector<std::string> own{claim_author_label(*kind)};
  if (const auto model = claim_model_label(text_at(claim, "model").value_or(""))) own.push_back(*model);
  const json add = intent.value("add", json::array());
  if (history.incomplete) return std::string(kIncompleteLabelHistory);
  if (!pass.bot_id) return "the bot's GitLab identity is unknown";
  for (const std::string& label : own) {
    if (!add.is_array() || std::find(add.begin(), add.end(), json(label)) == add.end())
      return "its intent does not add " + label + ", which its claim names";
    if (!issue_has_label(issue, label)) return "the issue does not carry " + label;
    const json* added = newest_label_add(history.events, label);
    if (!added) return "GitLab's label history holds no add of " + label;
    const json user = added->value("user", json());
    const auto by = user.is_object() ? json_non_negative(user.value("id", json())) : std::nullopt;
    if (by != pass.bot_id)
      return label + " was added by " + text_at(user, "username").value_or("?") + ", not by the bot";
    // GitLab's order, not its clock against this machine's: an add numbered at or below the
    // floor was there before the intent.
    const auto id = json_non_negative(added->value("id", json()));
    if (!id || *id <= *floor) return label + " was added by the bot before this machine's intent (another claim)";
  }
  return std::nullopt;
}

// The issue as the claim found it: the intent's labels and `agent::working` taken off, and
// `agent::ready` back on, so that the claim's trust checks judge what the claim judged.
IssueRecord issue_before_claim(const IssueRecord& issue, const json& intent) {
  IssueRecord before = issue;
  const json add = intent.value("add", json::array());
  std::erase_if(before.labels, [&](const std::string& label) {
    return label == "agent::working" || (add.is_array() && std::find(add.begin(), add.end(), json(label)) != add.end());
  });
  if (!issue_has_label(before, "agent::ready")) before.labels.emplace_back("agent::ready");
  return before;
}

// Closes a half-done claim this machine does not finish: the reason is journaled (a dry run
// says it would), the issue is left as it stands for a person.
void close_half_claim(DispatchPassContext& pass, std::uint64_t iid, const std::string& reason) {
  skip(pass.lists, iid, "this machine's half-done claim is not finished: " + reason + "; a person decides");
  if (!pass.live) {
    pass.ctx.out.emit_step(tag(iid) + "would close this machine's half-done claim: " + reason);
    return;
  }
  pass.ctx.out.emit_step(tag(iid) + "closing this machine's half-done claim: " + reason);
  json event = issue_event(kHalfClaimClosedEvent, pass.project, iid);
  event["reason"] = reason;
  append_dispatch_event(pass.journal_out, std::move(event));
}

// A half-done claim of this machine, found again on an `agent::working` issue. It is finished
// (the note when GitLab does not hold it yet, then the claim's journal lines and its author) only
// where GitLab shows the claim's labels as the bot's after the intent, the intent's branch is one
// this issue's claims may use, and the issue passes a claim's trust checks again, its owner area
// the intent's. Otherwise the intent is closed. True when finished (or, dry, it would be).
std::expected<bool, CommandError> finish_half_claim(DispatchPassContext& pass, const IssueRecord& issue,
                                                    const json& intent) {
  ClaimPlan plan;
  plan.claim = intent.value("claim", json());
  plan.route_selected = intent.value("route_selected", json());
  plan.note = text_at(intent, "note").value_or("");
  plan.branch = text_at(intent, "branch").value_or(make_issue_branch_name(issue.iid, issue.title));
  for (const char* key : {"add", "remove"})
    for (const json& label : intent.value(key, json::array()))
      if (label.is_string()) (std::string_view(key) == "add" ? plan.add : plan.remove).push_back(label.get<std::string>());
  const std::string owner = text_at(plan.claim, "owner").value_or("");
  const std::string kind = text_at(plan.claim, "kind").value_or(pass.setup.author_kind);
  if (!plan.claim.is_object() || owner.empty() || plan.note.empty()) {
    pass.lists.notes.push_back(tag(issue.iid) + "this machine's half-done claim cannot be read back; a person decides");
    return false;
  }
  const LabelEventsRead history = TAVREL_TRY(read_label_events(pass.gitlab, issue.iid));
  if (auto unproven = half_claim_unproven(pass, issue, intent, history)) {
    close_half_claim(pass, issue.iid, "started elsewhere: " + *unproven);
    return false;
  }
  if (!branch_named_by_claims(pass, issue, plan.branch)) {
    close_half_claim(pass, issue.iid,
                     "its branch " + plan.branch + " is neither " + make_issue_branch_name(issue.iid, issue.title) +
                         " nor one a start of this machine journaled");
    return false;
  }
  AccessLevelMemo memo;
  TrustContext trust{pass.gitlab, pass.authority, memo};
  const TrustVerdict verdict = TAVREL_TRY(check_issue_trust(trust, pass.bot_id, issue_before_claim(issue, intent)));
  if (const auto* skipped = std::get_if<TrustSkip>(&verdict)) {
    close_half_claim(pass, issue.iid, "not trusted: " + skipped->reason);
    return false;
  }
  if (const auto* revoked = std::get_if<TrustRevoke>(&verdict)) {
    close_half_claim(pass, issue.iid, "not trusted: " + revoked->reason);
    return false;
  }
  if (const std::string& trusted = std::get<TrustTrusted>(verdict).owner_area; trusted != owner) {
    close_half_claim(pass, issue.iid, "its owner area " + owner + " is not the one the issue's trusted labels give (" +
                                          trusted + ")");
    return false;
  }
  pass.lists.claimed.push_back({{"iid", issue.iid},
                                {"title", issue.title},
                                {"url", issue.web_url},
                                {"owner", owner},
                                {"paths", resolve_owner_paths(owner)},
                                {"agent", kind},
                                {"branch", plan.branch},
                                {"contract", text_or_null(text_at(plan.claim, "contract"))},
                                {"finished", true}});
  if (!pass.live) {
    pass.ctx.out.emit_step(tag(issue.iid) + "would finish this machine's half-done claim");
    return true;
  }
  pass.ctx.out.emit_step(tag(issue.iid) + "finishing this machine's half-done claim");
  const auto notes = get_gitlab_project_array(pass.gitlab, "/issues/" + std::to_string(issue.iid) + "/notes",
                                             {{"per_page", "100"}, {"sort", "desc"}, {"order_by", "created_at"}});
  if (!notes) return std::unexpected(claim_write_failed(pass, notes.error(), issue.iid, plan, "changed"));
  const bool noted = std::any_of(notes->begin(), notes->end(), [&](const json& note) {
    const json author = note.is_object() ? note.value("author", json()) : json();
    return text_at(note, "body") == plan.note && author.is_object() && pass.bot_id &&
           json_non_negative(author.value("id", json())) == pass.bot_id;
  });
  if (!noted)
    if (auto posted = post_issue_note(pass.gitlab, issue.iid, plan.note); !posted)
      return std::unexpected(claim_write_failed(pass, std::move(posted.error()), issue.iid, plan, "changed"));
  AuthorRoute route{text_at(plan.claim, "model").value_or(""), text_at(plan.claim, "model_arg"),
                    reasoning_named(plan.claim.value("reasoning", json())), std::nullopt};
  if (plan.route_selected.is_object())
    route.choice = RouteChoice{text_at(plan.route_selected, "route").value_or(""),
                               text_at(plan.route_selected, "model").value_or(""),
                               text_at(plan.route_selected, "by").value_or(""), RouteRole::kAuthor,
                               reasoning_named(plan.route_selected.value("reasoning", json()))};
  std::optional<std::pair<std::string, std::string>> gateway;
  if (const json g = plan.claim.value("gateway", json()); g.is_object())
    gateway.emplace(text_at(g, "mode").value_or(""), text_at(g, "session").value_or(""));
  ReadyCandidate candidate{issue, owner};
  TAVREL_TRY_VOID(finish_claim(pass, candidate, plan, route, gateway, {}));
  return true;
}

}  // namespace

std::string_view reasoning_effort_name(ReasoningEffort effort) {
  switch (effort) {
    case ReasoningEffort::kLow: return "low";
    case ReasoningEffort::kMedium: return "medium";
    case ReasoningEffort::kHigh: return "high";
    case ReasoningEffort::kXhigh: return "xhigh";
  }
  throw std::logic_error("unknown reasoning effort");
}

json pass_object(const DispatchPassContext& pass) {
  return {{"identity", pass.identity},
          {"reconciled", pass.lists.reconciled},
          {"claimed", json::array()},
          {"skipped", pass.lists.skipped},
          {"started", json::array()}};
}

std::vector<std::string> claim_labels_to_remove(const std::vector<std::string>& labels,
                                                const std::optional<std::string>& author_label,
                                                const std::optional<std::string>& model_label) {
  std::vector<std::string> remove{"agent::ready"};
  for (std::string& label : author_label_of(labels))
    if (label != author_label) remove.push_back(std::move(label));
  for (std::string& label : list_other_model_labels(labels, model_label)) remove.push_back(std::move(label));
  return remove;
}

OperatorLabel OperatorLabel::of_session(const std::optional<std::string>& username) {
  return OperatorLabel(username && is_lab_account(*username) ? *username : std::string("unknown"));
}

std::string build_claim_note(const ClaimNoteFacts& facts) {
  std::string model = facts.gateway ? facts.gateway->first + " via pellow" : facts.route.model;
  std::string gateway =
      facts.gateway ? " gateway pellow route " + facts.gateway->first + " session " + facts.gateway->second + ";" : "";
  std::string routed;
  if (facts.route.choice)
    routed = " route " + facts.route.choice->route + " (by " + facts.route.choice->by + "), reasoning " +
             std::string(facts.route.choice->reasoning ? reasoning_effort_name(*facts.route.choice->reasoning)
                                                       : "default") +
             ";";
  // The areas and their paths as code spans of the one maker: a backtick, a line break or a
  // mention in one ends no span and pings nobody.
  std::vector<std::string> areas;
  for (std::size_t start = 0;;) {
    const std::size_t plus = facts.owner.find('+', start);
    areas.emplace_back(facts.owner.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  const std::string owners = markdown_code_list(areas);
  const std::string paths = markdown_code_list(facts.paths);
  return "Dispatcher: claimed by the dispatcher run by " + std::string(facts.operator_label.text()) + " with " +
         std::string(facts.kind) + "; model " + model + ";" + gateway + routed + " contract " +
         std::string(facts.contract) + ". Owner area" + (facts.owner.find('+') != std::string_view::npos ? "s" : "") +
         " " + owners + ": only " + paths + " may change. Stop it with " + markdown_code(kStopLabel) + ".";
}

std::pair<int, std::uint64_t> check_restart_gate(const std::vector<json>& journal, std::string_view project,
                                                 std::uint64_t iid, std::uint64_t now) {
  static_assert(kRestartWindow <= kAuthorRestartedKeptSeconds, "the pass's reading keeps the restarts this long");
  const std::uint64_t window = now > kRestartWindow ? now - kRestartWindow : 0;
  std::vector<std::uint64_t> restarts = issue_event_times(journal, project, iid, "author_restarted", now);
  std::erase_if(restarts, [&](std::uint64_t ts) { return ts <= window; });
  if (restarts.size() >= kRestartCap) return {2, restarts.size()};
  if (restarts.empty()) return {0, 0};
  const std::uint64_t newest = *std::max_element(restarts.begin(), restarts.end());
  const std::uint64_t deadline = newest + (restarts.size() == 1 ? 5 : 15) * 60;
  if (now < deadline) return {1, (deadline - now + 59) / 60};
  return {0, restarts.size()};
}

std::optional<std::string> find_last_issue_error(const std::vector<json>& journal, std::string_view project,
                                                 std::uint64_t iid) {
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (!is_issue_event(*it, project, iid)) continue;
    const json name = it->value("event", json());
    if (name == "author_restarted" || name == "restart_capped") continue;
    for (const char* key : {"error", "reason"}) {
      const json text = it->value(key, json());
      if (text.is_string() && !text.get_ref<const std::string&>().empty()) return text.get<std::string>();
    }
  }
  return std::nullopt;
}

std::string format_restart_block_note(std::uint64_t restarts, const std::optional<std::string>& last_error) {
  return "Dispatcher: blocked: the author was restarted " + std::to_string(restarts) + " times in 24 h (cap " +
         std::to_string(kRestartCap) +
         "), which means it keeps being claimed again without finishing. Last error: " +
         last_error.value_or("none logged") + ". A person decides: fix the cause, then set `agent::ready` again.";
}

std::expected<std::uint64_t, CommandError> finish_half_claims(DispatchPassContext& pass) {
  if (!std::any_of(pass.journal.begin(), pass.journal.end(),
                   [](const json& event) { return event.value("event", json()) == kClaimIntentEvent; }))
    return 0;
  const std::vector<IssueRecord> working = TAVREL_TRY(list_open_issues_by_label(pass.gitlab, "agent::working"));
  std::uint64_t found = 0;
  // Its author starts in herdr like any other: without a session the claim waits for a pass that has one.
  if (pass.live && !build_herdr_environment(pass.ctx.env).herdr) {
    for (const IssueRecord& issue : working)
      if (find_half_claim(pass.journal, pass.project, issue.iid)) {
        ++found;
        pass.lists.notes.push_back(tag(issue.iid) +
                                   "this machine's half-done claim waits for a pass in a herdr session");
      }
    return found;
  }
  for (const IssueRecord& issue : working)
    if (const json* intent = find_half_claim(pass.journal, pass.project, issue.iid)) {
      if (TAVREL_TRY(finish_half_claim(pass, issue, *intent))) ++found;
    }
  return found;
}

std::expected<void, CommandError> claim_issue(DispatchPassContext& pass, std::vector<ReadyCandidate> candidates) {
  ClaimPhase phase;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    ReadyCandidate& candidate = candidates[index];
    const std::uint64_t iid = candidate.issue.iid;
    const bool claimed_before = read_last_claim_event(pass.journal, pass.project, iid).has_value();
    if (claimed_before && TAVREL_TRY(consult_merge_request(pass, phase, candidate)) == EarlierRequest::kDone) continue;

    if (pass.live && index > 0) {
      if (!phase.capacity_refusal) {
        const CapacityVerdict capacity = check_capacity(pass.portal, pass.ctx.config_dir, pass.ctx.env,
                                                        PortalHost{pass.ctx.services.clock, pass.ctx.services.http});
        if (!capacity) phase.capacity_refusal = capacity.error();
      }
      if (phase.capacity_refusal) {
        skip(pass.lists, iid, "host capacity: " + *phase.capacity_refusal + "; nothing more is started");
        continue;
      }
    }

    const AdmissionOutcome admitted = pass.admission.admit_agent_run(false, false);
    if (std::holds_alternative<Unmeasured>(admitted)) {
      if (pass.live) {
        json data = pass_object(pass);
        data["claimed"] = pass.lists.claimed;
        data["started"] = pass.lists.started;
        return std::unexpected(with_error_data(
            with_next_hint(new_command_error(exit_code::kUnavailable,
                                             "memory (MemAvailable) cannot be read; nothing is started"),
                           "check /proc/meminfo; start nothing until the host's memory can be read"),
            std::move(data)));
      }
      if (!phase.memory_note_given) {
        pass.lists.notes.push_back("a real run would refuse: memory (MemAvailable) cannot be read");
        phase.memory_note_given = true;
      }
    } else if (const auto* refusal = std::get_if<AdmissionRefusal>(&admitted)) {
      const std::string reason = "deferred: memory: " + agent_memory_note(*refusal);
      pass.lists.deferred.push_back({{"iid", iid}, {"reason", reason}, {"memory", agent_memory_record(*refusal)}});
      pass.lists.skipped.push_back({{"iid", iid}, {"reason", reason}, {"deferred", true}});
      continue;
    }

    std::optional<EarlierAuthor> earlier;
    if (pass.live && claimed_before) {
      const IssueRecord& issue = candidate.issue;
      const EarlierAuthorObservation seen =
          pass.observe_earlier_author
              ? pass.observe_earlier_author(iid, issue.title, issue.branch)
              : observe_author_agent(pass.ctx.services.runner, pass.ctx.env, pass.project, iid, issue.title,
                                     issue.branch, read_last_claim_event(pass.journal, pass.project, iid)->kind,
                                     pass.journal, *pass.journal_out.transcripts);
      if (!seen) {
        skip(pass.lists, iid, seen.error() + "; no second author is started");
        continue;
      }
      earlier = *seen;
      if (earlier) {
        const auto [state, number] = check_restart_gate(pass.journal, pass.project, iid, pass.now);
        if (state == 1) {
          skip(pass.lists, iid, "restart backoff: the author is not restarted for " + std::to_string(number) + " more min");
          continue;
        }
        if (state == 2) {
          TAVREL_TRY_VOID(cap_restarts(pass, candidate, number));
          continue;
        }
      }
    }

    const auto route = choose_author_route(pass, candidate);
    if (!route) continue;
    TAVREL_TRY_VOID(start_author_agent(pass, candidate, *route, earlier));
  }
  return {};
}

}  // namespace tavrel
