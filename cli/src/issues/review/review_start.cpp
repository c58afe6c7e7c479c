/*
 * Starts the agent of one reviewer seat on a given commit, or prompts the one already running
 * again. start_review_round leads: it checks capacity, credentials and the herdr session, looks
 * for an existing agent, then builds the reviewer's environment, fetches, puts the worktree at the
 * commit and prepares the sandbox. Only after that does it open a tab or send a prompt, so an
 * agent is not set to work on a checkout that could not be prepared. The pass object is shared by
 * the rounds and holds the capacity answer, the credentials and the memory gate. Each failure
 * comes back as text, and success as a review_start event.
 */
#include "cli/src/issues/review/review_start.hpp"

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/git/agent_clone.hpp"

#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_prompt.hpp"
#include "cli/src/issues/review/review_runs.hpp"
#include "cli/src/issues/review/review_worktree.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The host capacity of the pass, asked of the portal on its first round start only.
std::expected<void, std::string> check_pass_capacity(ReviewRoundPass& pass) {
  // The outer optional says whether the portal was asked, the inner value what it answered. A
  // failed answer is kept too, so later rounds of the pass get the same refusal without another
  // request.
  if (!pass.capacity && pass.read_capacity) pass.capacity = pass.read_capacity();
  if (!pass.capacity) return std::unexpected(std::string("host capacity unknown"));
  if (!*pass.capacity) return std::unexpected("host capacity: " + pass.capacity->error() + "; no agent is started");
  return {};
}

// Scans for the vendor's entry and returns a pointer into the pass, or null when there is none.
// The caller must have checked that reviewer_credentials is set, since it is dereferenced here.
const BotIdentity* find_reviewer_credentials(const ReviewRoundPass& pass, std::string_view vendor) {
  for (const auto& [name, identity] : *pass.reviewer_credentials)
    if (name == vendor) return &identity;
  return nullptr;
}

// git's words of a failed step, or nothing when git did not start.
std::string git_failure(const std::optional<CapturedRun>& run) {
  return run ? std::string(trim_ascii_space(run->stderr_text)) : std::string();
}

// The reviewer's tab's whole environment, which runs its agent and its shell in its sandbox: the
// agent's entries are set inside, never in the tab.
std::expected<std::vector<std::string>, std::string> reviewer_tab_env(
    CommandRunner& runner, const Env& env, std::string_view project, std::uint64_t iid, const ReviewerSlot& slot,
    const std::filesystem::path& worktree, const std::filesystem::path& home, const std::filesystem::path& clone,
    std::vector<std::string> entries) {
  // The folder its credentials were written to, the one part of the runtime folder it sees.
  const auto own = resolve_reviewer_bot_path(env, project, iid, slot.label);
  if (!own) return std::unexpected(own.error().message);
  const std::string name = reviewer_folder_name(project, iid, slot.label);
  // The same folder name under both the home and the tmp root, built from project, issue and seat
  // label, keeps the two seats of an issue apart.
  const AuthorWork work{worktree, run_folders_root(home, RunFolder::kHome) / name,
                        run_folders_root(home, RunFolder::kTmp) / name,
                        home / "src" / (repo_name_of_project(project) + ".worktrees"), clone};
  // Added before the sandbox is prepared, so that the sandbox is built with the entry in its list.
  // The vector is this function's own copy; the caller takes over the returned list instead.
  entries.push_back("TMPDIR=" + work.tmpdir.string());
  auto tab = prepare_author_sandbox(runner, env, *own, slot.kind, work, entries);
  if (!tab) return std::unexpected(tab.error().message);
  return std::move(*tab);
}

}  // namespace

// Gives the seat a checkout of its own at the commit. A missing worktree is cloned straight at
// sha; one that exists is verified and then moved. Either way the result is the AgentClone that
// the caller goes on to configure, and a failure names the worktree and git's own words where
// there are any.
std::expected<AgentClone, std::string> put_reviewer_worktree_at_head(CommandRunner& runner,
                                                                     const std::filesystem::path& home,
                                                                     const std::filesystem::path& clone,
                                                                     const std::filesystem::path& worktree,
                                                                     std::string_view repo, const std::string& sha) {
  // GitLab's word for the head goes to git as a revision: only a full commit id may stand there,
  // never a name ("main", "HEAD~1") that moves the reviewer off the head, nor an option.
  if (!is_full_commit_sha(sha)) return std::unexpected(markdown_code(sha) + " is not a full commit sha");
  std::error_code ec;
  // A checkout left by an earlier start of the slot is moved, never made a second time.
  const bool there = std::filesystem::exists(worktree, ec);
  // If the existence test itself fails, it yields false, and the path is treated as missing.
  if (!there) {
    const std::filesystem::path parent = home / "src" / (std::string(repo) + ".worktrees");
    // A parent that already exists is no error, so ec is set only when the folder really could not
    // be made.
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("could not create " + parent.string() + ": " + ec.message());
    // A clone of its own, as the author's: the shared clone stays out of the reviewer's reach.
    if (auto made = make_own_clone(runner, clone, worktree, OwnCloneStart{"", std::nullopt, sha}); !made)
      return std::unexpected(fmt::format("the reviewer's worktree {} could not be put at {}: {}", worktree.string(),
                                         short_head(sha), made.error()));
  }
  // Done for a new clone and an old folder alike, and before the checkout below, so git changes
  // nothing in a folder that does not belong to this clone.
  auto listed = listed_checkout(runner, clone, worktree);
  if (!listed)
    return std::unexpected(fmt::format("the reviewer's worktree {} is no checkout of {}", worktree.string(), clone.string()));
  if (there) {
    // A detached head moves no branch. Git refuses the checkout when it would overwrite local
    // changes, and that refusal ends the start. A new clone skips this step because it was made at
    // sha.
    const auto run = listed->run(runner, {"checkout", "--quiet", "--detach", sha});  // hooks-ok: through the AgentClone
    if (!run || !run->success)
      return std::unexpected(fmt::format("the reviewer's worktree {} could not be put at {}: {}", worktree.string(),
                                         short_head(sha), git_failure(run)));
  }
  return std::move(*listed);
}

// HOME comes first and USERPROFILE is the fallback, the variable Windows sets.
std::expected<std::filesystem::path, std::string> require_home_dir(const Env& env) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return std::unexpected(std::string("HOME is not set"));
  return std::filesystem::path(std::string(*home));
}

// For repo app, issue 12 and label review2 this is src/app.worktrees/12-review2 under the home.
// put_reviewer_worktree_at_head creates exactly that parent folder, so the two must change
// together.
std::filesystem::path reviewer_worktree_path(const std::filesystem::path& home, std::string_view repo,
                                             std::uint64_t iid, std::string_view label) {
  return home / "src" / (std::string(repo) + ".worktrees") / (std::to_string(iid) + "-" + std::string(label));
}

// Tells whether a running Codex tab is known to run the model the slot asks for. Other kinds, and
// codex without a chosen model, need no proof. Otherwise the last start must match in kind, model,
// agent name and tab: a slot for gpt-5 fails if that start recorded another model or another tab.
// The test for tab itself matters, because two missing tab ids would compare as equal.
bool codex_tab_is_bound(const ReviewerSlot& slot, const std::optional<ReviewSlot>& last_start,
                        std::string_view agent_label, const std::optional<std::string>& tab) {
  if (slot.kind != "codex" || !slot.model.model) return true;
  return last_start && last_start->kind == std::optional<std::string>("codex") &&
         last_start->model == std::optional<std::string>(slot.model.name) &&
         last_start->agent_name == std::optional<std::string>(agent_label) && tab && last_start->tab == tab;
}

// A kind without a vendor may not review under any policy, and a kind of another vendor may under
// each. The same vendor passes only under kPolicySameVendorOtherModel; kPolicyTierZeroOnly does
// not open that way. Whether the models differ is not checked here.
bool reviewer_vendor_allowed(std::string_view author_kind, std::string_view kind, std::uint8_t policy) {
  const auto vendor = resolve_agent_vendor(kind);
  if (!vendor) return false;
  if (is_other_vendor(author_kind, kind)) return true;
  return policy == kPolicySameVendorOtherModel && resolve_agent_vendor(author_kind) == vendor;
}

// Runs one round for one seat and returns its event. The steps before the tab are the same for a
// new and a running agent. A refusal after the worktree step leaves the checkout where it is, and
// the next start of the seat moves it to its own commit.
std::expected<json, std::string> start_review_round(CommandRunner& runner, Clock& clock, const Env& env,
                                                    ReviewRoundPass& pass, const ReviewRoundRequest& request) {
  const ReviewerSlot& slot = request.slot;
  if (auto capacity = check_pass_capacity(pass); !capacity) return std::unexpected(capacity.error());
  // Has to come before find_reviewer_credentials, which dereferences this value.
  if (!pass.reviewer_credentials) return std::unexpected(std::string("no bot credentials in this run"));
  const WorkspaceContext context = build_herdr_environment(env);
  if (!context.herdr) return std::unexpected(std::string("no herdr session here"));
  // A reference into context, which therefore has to live until the last herdr call below.
  const HerdrContext& herdr = *context.herdr;

  const std::string reviewer = std::to_string(request.issue.iid) + "-" + slot.label;
  const std::string repo = repo_name_of_project(request.project);
  const std::string label = reviewer_agent_label(request.project, request.issue.iid, slot.label);
  const std::string legacy = legacy_agent_name(repo, reviewer);
  // When both names are equal, the agent found would be the one to prompt again, so the check runs
  // only when they differ. It comes before any git step, while the worktree is still untouched.
  if (legacy != label) {
    const auto found = check_agent_kind(runner, herdr, legacy, slot.kind);
    if (!found) return std::unexpected(found.error());
    if (found->found)
      return std::unexpected(fmt::format(
          "legacy reviewer {} is still present; refusing to change its worktree or start a second reviewer", legacy));
  }
  // Kept for later: it decides between opening a tab and prompting, and supplies the tab id for
  // the event.
  const auto existing = check_agent_kind(runner, herdr, label, slot.kind);
  if (!existing) return std::unexpected(existing.error());
  // The model goes in with the launch arguments when a tab is opened, and a new prompt does not
  // change it. A tab that cannot be shown to run the requested model is therefore refused rather
  // than prompted.
  if (existing->found && !codex_tab_is_bound(slot, request.last_start, label, existing->tab_id))
    return std::unexpected(fmt::format("the existing Codex reviewer tab is not bound to a dispatcher start for requested "
                                       "model {}; close that reviewer session before starting it again",
                                       markdown_code(slot.model.name)));

  const auto home_dir = require_home_dir(env);
  if (!home_dir) return std::unexpected(home_dir.error());
  const std::filesystem::path& home = *home_dir;
  const std::filesystem::path clone = src_worktree_path(home, repo);
  std::error_code ec;
  // The shared clone is not created here; the fetch and the reviewer's own clone both start from
  // it.
  if (!std::filesystem::exists(clone / ".git", ec))
    return std::unexpected(fmt::format("the repository is not cloned at {}", clone.string()));

  if (!reviewer_vendor_allowed(request.author_kind, slot.kind, pass.reviewer_policy))
    return std::unexpected(
        fmt::format("agent kind {} cannot review the work of a {} agent", slot.kind, request.author_kind));
  // The dereference relies on the check above, which refuses a kind that has no vendor.
  const std::string vendor(*resolve_agent_vendor(slot.kind));
  const std::string reviewer_user = "tavrel-reviewer-" + vendor;
  const BotIdentity* credentials = find_reviewer_credentials(pass, vendor);
  if (!credentials) return std::unexpected(fmt::format("no credentials for {} in this run", reviewer_user));

  auto entries = build_reviewer_environment(env, request.project, request.issue.iid, slot.label, pass.gitlab_host, pass.gitlab_url, *credentials);
  if (!entries) return std::unexpected(entries.error());
  // The model settings join the identity entries before the sandbox is prepared, so they are part
  // of what it is built from.
  for (std::string& entry : build_claude_model_env(ModelRoute{slot.model.name, slot.model.model, slot.model.effort}, slot.kind))
    entries->push_back(std::move(entry));
  // Taken from the list now, because the sandbox step replaces the whole list further down. If
  // several entries match, the last one counts.
  std::optional<std::filesystem::path> glab_dir;
  for (const std::string& entry : *entries)
    if (entry.starts_with(kGlabDirEntry)) glab_dir = entry.substr(kGlabDirEntry.size());
  if (!glab_dir) return std::unexpected(std::string("the reviewer's glab config directory is missing"));

  // The fetch must precede the commit check, or a head pushed since the last fetch would be
  // reported as not in the clone.
  if (auto fetched = fetch_with_reviewer_identity(runner, env, clone, pass.gitlab_host, *entries); !fetched)
    return std::unexpected(fetched.error());
  // Checked before sha becomes part of a git argument; the check in put_reviewer_worktree_at_head
  // would come too late for that.
  if (!is_full_commit_sha(request.sha)) return std::unexpected(markdown_code(request.sha) + " is not a full commit sha");
  // shared-clone: the commit the reviewer's fetch brought into the loop's clone
  if (!git_succeeds(runner, clone, {"cat-file", "-e", request.sha + "^{commit}"}))
    return std::unexpected(fmt::format("commit {} is not in {}", short_head(request.sha), clone.string()));
  const std::filesystem::path worktree = reviewer_worktree_path(home, repo, request.issue.iid, slot.label);
  const auto placed = put_reviewer_worktree_at_head(runner, home, clone, worktree, repo, request.sha);
  if (!placed) return std::unexpected(placed.error());
  // Runs on the checkout just placed and needs the glab folder found above, so it cannot move
  // ahead of either.
  if (auto configured = configure_reviewer_worktree(runner, clone, *placed, pass.gitlab_host, *credentials, *glab_dir);
      !configured)
    return std::unexpected(configured.error());
  // The reviewer reads the author's diff, which is hostile input: it runs in the author's kind of
  // sandbox, its own clone, HOME and TMPDIR writable and only its own credentials in sight.
  if (auto sandboxed = reviewer_tab_env(runner, env, request.project, request.issue.iid, slot, worktree, home, clone,
                                                *entries);
      sandboxed)
    *entries = std::move(*sandboxed);
  else
    return std::unexpected(sandboxed.error());

  // Stays null in the event when no tab id is known.
  json tab = nullptr;
  std::string how;
  if (!existing->found) {
    const std::string prompt = compose_reviewer_prompt(ReviewerPromptInput{
        request.project, request.issue.iid, request.issue.title, request.issue.web_url, request.owner,
        resolve_owner_paths(request.owner), slot.kind, request.author_kind, reviewer_user, request.mr_iid,
        request.mr_url, request.sha, request.issue.description, slot.model.name, request.available, request.round,
        pass.max_rounds, slot.lens, pass.local_delivery});
    // Only a new agent has to pass the memory gate; one that already runs is prompted without
    // asking. Without a gate there is no check. Memory that could not be measured refuses the
    // start just as a shortage does.
    if (pass.memory_gate) {
      const AdmissionOutcome admitted = pass.memory_gate->admit_agent_run(false, true);
      if (std::holds_alternative<Unmeasured>(admitted))
        return std::unexpected(std::string("memory unreadable (MemAvailable): no agent is started"));
      if (const auto* refusal = std::get_if<AdmissionRefusal>(&admitted))
        return std::unexpected("deferred: memory: " + agent_memory_note(*refusal));
    }
    // By now the entries are the tab's sandbox environment, no longer the plain reviewer entries
    // used for the fetch.
    const AgentTabRequest tab_request{repo, worktree, reviewer, label, slot.kind, prompt, *entries,
                                      reviewer_launch_args(slot.kind, slot.model.model)};
    if (auto opened = open_agent_tab(runner, clock, herdr, tab_request); !opened)
      return std::unexpected(opened.error().message);
    // Reserved only once the tab is open, so a failed opening takes nothing from the rounds that
    // follow.
    if (pass.memory_gate) pass.memory_gate->reserve_admission(true);
    // The agent is already running, so a failed lookup does not fail the round; the event then
    // carries a null tab.
    if (const auto looked = herdr_lookup(runner, herdr, label); looked && *looked) tab = **looked;
    how = "started";
  } else {
    // The running agent keeps the environment of its tab and gets a short text with the new commit
    // and round. The verdict tail is built again because the model, lens or available vendors can
    // differ from the last round.
    const std::string text = reviewer_reprompt_text(request.sha, request.round, pass.max_rounds,
                                                    reviewer_verdict_tail(slot.model.name, slot.lens, request.available));
    if (auto prompted = herdr_agent_args(runner, herdr, label, text); !prompted) return std::unexpected(prompted.error());
    if (existing->tab_id) tab = *existing->tab_id;
    how = "prompted again";
  }

  // Kind, model, agent name and tab are the same four values that codex_tab_is_bound compares in a
  // last start, so dropping or renaming one here needs a look at that check. The sha is the commit
  // the worktree was put at.
  json event = json::object();
  event["event"] = "review_start";
  event["project"] = request.project;
  event["iid"] = request.issue.iid;
  event["kind"] = slot.kind;
  event["author_kind"] = request.author_kind;
  event["sha"] = request.sha;
  event["round"] = request.round;
  event["mr"] = request.mr_iid;
  event["agent_name"] = label;
  event["label"] = slot.label;
  event["model"] = slot.model.name;
  event["lens"] = std::string(lens_name(slot.lens));
  event["available"] = request.available;
  event["tab"] = tab;
  event["worktree"] = worktree.string();
  event["how"] = how;
  event["contract"] = reviewer_contract_version();
  return event;
}

}  // namespace tavrel
