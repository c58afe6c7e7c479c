/*
 * Repairs the worktrees of issues whose agent could not get its work out: it takes the open issues
 * under three agent labels, finds the worktrees of each, and carries every worktree from
 * credentials through push and merge request to label, journal line and note. One row per worktree
 * collects the outcome, and the text report and the JSON are both built from those rows. A dry run
 * takes the same path and sets the same row fields, which then mean what would be done. Under one
 * lock, an error in a worktree is recorded and the next worktree still gets its turn.
 */
#include "cli/src/issues/housekeeping/issues_repair.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/git/agent_clone.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_run/run_lock.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/work/work.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Starts each note posted here, and notes_report_push_trouble stops at a note that starts with it.
// If the wording changes, notes already posted no longer count as an answer to older push trouble.
constexpr std::string_view kRepairPrefix = "Dispatcher repair:";
// A push of the author's work gives up on a transfer slower than this for this long.
constexpr int kPushStallBytesPerSecond = 1000;
constexpr int kPushStallSeconds = 60;
// Looked up in text that ascii_lower has already lowered, so a phrase with a capital letter here
// would never match.
constexpr std::string_view kTroublePhrases[] = {
    "committed locally", "not pushed",    "unpushed",        "could not push",        "couldn't push",
    "cannot push",       "can't push",    "unable to push",  "failed to push",        "push failed",
    "credential helper", "(deleted)",     "authentication failed"};

// The repair table: the labels listed, in order, and the state word each gives.
constexpr std::pair<std::string_view, std::string_view> kRepairRows[] = {
    {"agent::blocked", "blocked"}, {"agent::working", "working"}, {"agent::review", "review"}};

// Holds references to the context, the journal and the API, so all three must outlive it.
struct RepairRun {
  RunContext& ctx;
  JournalContext& journal;
  const GitLabApi& api;
  std::string project;
  std::string host;
  std::string url;
  bool apply = false;
  // Empty on a dry run that fell back to the person's own token. Credentials are then compared
  // without an identity, and nothing is written.
  std::optional<BotIdentity> bot;
};

// An issue with the state word of the first label row that listed it.
struct RepairItem {
  IssueRecord issue;
  std::string state;
};

// A whole number as git prints it: an optional "+" and digits, nothing else.
std::optional<std::uint64_t> git_count(CommandRunner& runner, const AgentClone& clone,
                                       std::vector<std::string> args) {
  // Empty when git fails as well as when its output is no number. Callers must keep that apart
  // from zero, which means there is nothing to push or merge.
  const auto out = clone.output(runner, std::move(args));
  return out ? parse_decimal_seconds(trim_ascii_space(*out)) : std::nullopt;
}

// Asks git where each marker lives, because in a linked worktree `.git` is a file and the state is
// kept elsewhere. A relative answer is resolved against the clone's folder, and one existing
// marker is enough.
bool git_operation_in_progress(CommandRunner& runner, const AgentClone& clone) {
  for (const char* name : {"rebase-merge", "rebase-apply", "MERGE_HEAD", "CHERRY_PICK_HEAD"}) {
    const auto out = clone.output(runner, {"rev-parse", "--git-path", name});
    if (!out) continue;
    fs::path path(*out);
    if (path.is_relative()) path = clone.folder() / path;
    std::error_code ec;
    if (link_status(path, ec).type() != fs::file_type::not_found && !ec) return true;
  }
  return false;
}

// The dash keeps longer numbers out: for issue 12, `12` and `12-fix` belong, `123-fix` does not.
// An empty branch belongs to no issue.
bool belongs_to_issue(std::string_view branch, std::uint64_t iid) {
  const std::string number = std::to_string(iid);
  return branch == number || branch.starts_with(number + "-");
}

// Pushes the branch unless the worktree is dirty or mid-operation; true only when a push was
// tried and failed, which stops the worktree.
bool push_unpushed_branch(RepairRun& run, const AgentClone& clone, const std::string& branch, std::uint64_t count,
                          WorktreeRepair& row) {
  CommandRunner& runner = run.ctx.services.runner;
  // A status that git cannot give counts as dirty, so a worktree in an unknown condition is not
  // pushed.
  const auto status = clone.output(runner, {"status", "--porcelain"});
  const bool dirty = !status || !trim_ascii_space(*status).empty();
  if (dirty || git_operation_in_progress(runner, clone)) {
    // When the worktree is both dirty and in the middle of an operation, the operation is the
    // reason reported.
    row.problem = dirty && !git_operation_in_progress(runner, clone)
                      ? "uncommitted changes in the worktree: not pushed"
                      : "a rebase or merge is in progress: not pushed";
    // False although nothing was pushed: the caller goes on and may still look for a merge request
    // if origin has the branch. With `pushed` unset, the issue is not returned to review.
    return false;
  }
  // Marking the row as pushed lets the dry run go on to the merge request and label steps as if
  // the push had worked.
  if (!run.apply) {
    row.pushed = true;
    row.commits = count;
    return false;
  }
  // Only this ref, never forced, and nothing of a clone an author could have written to run. The
  // push gives up on a transfer slower than 1000 bytes a second for a minute.
  std::vector<std::string> push = with_stall_limit({"push", "--porcelain", "origin", "HEAD:refs/heads/" + branch},
                                                   kPushStallBytesPerSecond, kPushStallSeconds);
  // Made before the run, because its text gives the reason when the run yields no result at all.
  const StartReason start;
  // Its credential helper reads the issue's own bot folder, the one the confined push sees.
  ConfinedNeeds needs;
  if (const auto folder = resolve_issue_bot_path(run.ctx.env, run.project, row.iid)) needs.reads.push_back(*folder);
  // With GIT_TERMINAL_PROMPT at 0, git fails when credentials are missing instead of waiting for
  // someone to type them.
  const auto pushed = clone.run(runner, with_hooks_off(std::move(push)), {{"GIT_TERMINAL_PROMPT", "0"}}, needs);
  // No result means git could not be run, which is reported apart from a push that ran and failed.
  if (!pushed) {
    row.problem = fmt::format("push failed (git is not usable: {}): nothing else was done", start.text());
    return true;
  }
  if (pushed->success) {
    row.pushed = true;
    row.commits = count;
    return false;
  }
  // Both streams are searched, since `--porcelain` puts the status of each ref on stdout while
  // other messages go to stderr.
  const std::string text = pushed->stdout_text + pushed->stderr_text;
  const std::string lower = ascii_lower(text);
  const bool rejected = lower.find("non-fast-forward") != std::string::npos ||
                        lower.find("fetch first") != std::string::npos || lower.find("[rejected]") != std::string::npos ||
                        lower.find("[remote rejected]") != std::string::npos;
  // Stays as the reason when the output has no line with text; otherwise the loop replaces it with
  // the first line that is not blank.
  std::string first = "git push failed";
  for (std::string_view rest = text; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_ascii_space(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty()) {
      first = std::string(line);
      break;
    }
  }
  row.problem = rejected ? fmt::format("push rejected, not a fast-forward ({}): nothing else was done", first)
                         : fmt::format("push failed ({}): nothing else was done", first);
  return true;
}

// Only a blocked issue goes back, and only with a merge request to review. A known number leaves
// the answer to `pushed_ok`. Without a number an acting run says no, even if it has just opened a
// request whose answer carried no number, while a dry run accepts the request it would open.
bool should_return_to_review(bool apply, const IssueRecord& issue, const WorktreeRepair& row, bool pushed_ok) {
  if (!issue_has_label(issue, "agent::blocked")) return false;
  if (row.mr) return pushed_ok;
  if (apply) return false;
  return row.mr_opened && pushed_ok;
}

// The phrases follow the order of the repair steps and are joined with commas into the note. An
// opened request whose number is unknown is still mentioned, without the number.
std::vector<std::string> repair_summary_phrases(const WorktreeRepair& row) {
  std::vector<std::string> phrases;
  if (row.helper_fixed) phrases.push_back("rewrote the worktree's credential helper");
  if (row.pushed)
    phrases.push_back(fmt::format("pushed {} ({} commit(s) not on origin)", markdown_code(row.branch.value_or("")), row.commits));
  if (row.mr_opened) phrases.push_back(row.mr ? fmt::format("opened the merge request !{}", *row.mr)
                                              : std::string("opened the merge request"));
  if (row.label) phrases.push_back("returned the issue to `agent::review`");
  return phrases;
}

// Records what was done, so it is called only on an acting run. A missing merge request or label
// is written as null, a missing branch as an empty string.
void journal_repair(RepairRun& run, const WorktreeRepair& row) {
  append_dispatch_event(run.journal, json{{"event", "repaired_worktree"},
                                          {"project", run.project},
                                          {"iid", row.iid},
                                          {"branch", row.branch.value_or("")},
                                          {"helper_fixed", row.helper_fixed},
                                          {"pushed", row.pushed},
                                          {"mr", row.mr ? json(*row.mr) : json(nullptr)},
                                          {"mr_opened", row.mr_opened},
                                          {"label", row.label ? json(*row.label) : json(nullptr)}});
}

// Drops the notes GitLab writes itself and keeps the order of the answer, which the caller asked
// for newest first. An answer that is missing or is no array gives an empty list.
std::vector<std::string> note_bodies(const std::optional<json>& notes) {
  std::vector<std::string> bodies;
  if (!notes || !notes->is_array()) return bodies;
  for (const json& note : *notes) {
    if (!note.is_object() || note.value("system", json()) == true) continue;
    const auto body = note.find("body");
    if (body != note.end() && body->is_string()) bodies.push_back(body->get<std::string>());
  }
  return bodies;
}

// Checks the branch again instead of relying on the query's filter. A missing or non-text state
// passes, because the query already asked for opened requests only.
bool is_open_mr_of_branch(std::string_view branch, const json& mr) {
  if (!mr.is_object() || mr.value("source_branch", json()) != json(branch)) return false;
  const auto state = mr.find("state");
  return state == mr.end() || !state->is_string() || *state == "opened";
}

// The credential helper and identity the worktree should carry, compared and, when acting with
// the bot's identity, written with the bot files first.
std::expected<void, CommandError> repair_worktree_credentials(RepairRun& run, const fs::path& folder,
                                                              const fs::path& worktree, WorktreeRepair& row) {
  const Env& env = run.ctx.env;
  WantedWorktreeConfig wanted{TAVREL_TRY(bot_credential_helper(env, folder, running_executable())), std::nullopt};
  if (run.bot) wanted.identity = std::pair{run.bot->username, run.bot->email};
  const AgentClone clone(worktree);
  // Set before anything is written, so a dry run can report it. With a bot the wanted values
  // include its name and email, so a wrong identity counts as a difference too.
  row.helper_fixed = worktree_credentials_differ(run.ctx.services.runner, clone, run.host, wanted);
  if (!run.bot || !run.apply) return {};
  TAVREL_TRY_VOID(check_bot_secret_shape(*run.bot, run.host));
  // The bot files are written even when the worktree's configuration already matches, so they hold
  // the identity read in this run. Only the configuration step below is skipped.
  TAVREL_TRY(write_bot_credential_files(folder, bot_credential_files(run.host, run.url, *run.bot)));
  if (!row.helper_fixed) return {};
  return set_worktree_identity(run.ctx.services.runner, worktree, clone, run.host,
                               WorkRunExtras{{}, wanted.identity, wanted.helper, std::nullopt});
}

// The branch the listing of the shared clone's checkouts gives `worktree` (a clone of its own's
// record, a registered worktree's entry in git's registry), never what a clone's HEAD, which its
// agent writes, names; empty for a folder the listing does not hold.
std::string listed_branch(CommandRunner& runner, const fs::path& worktree) {
  const fs::path folder = worktree.parent_path();
  const std::string name = folder.filename().string();
  // The suffix `.worktrees` is 10 characters long, and the size check refuses a folder named just
  // that. For `src/app.worktrees/12-fix` the name is cut to `app`, so the shared clone is looked
  // for at `src/app`.
  if (name.size() <= 10 || !name.ends_with(".worktrees")) return "";
  const fs::path shared = folder.parent_path() / name.substr(0, name.size() - 10);
  const auto entry = find_worktree_by_path(list_work_checkouts(runner, shared), worktree);
  return entry && entry->branch ? *entry->branch : "";
}

// One worktree from its branch to its journal line; an error stops only this worktree.
std::expected<WorktreeRepair, CommandError> repair_worktree(RepairRun& run, const RepairItem& item,
                                                            const fs::path& worktree, bool& labelled) {
  CommandRunner& runner = run.ctx.services.runner;
  const IssueRecord& issue = item.issue;
  WorktreeRepair row{issue.iid, item.state, worktree};
  const AgentClone clone(worktree);
  const std::string branch = listed_branch(runner, worktree);
  // Runs before credentials are touched, so a folder that is unlisted or on another issue's branch
  // is left unchanged. An unlisted one has an empty branch and fails here.
  if (!belongs_to_issue(branch, issue.iid)) {
    row.problem = fmt::format("the worktree is on {}, not on this issue's branch: left alone", markdown_code(branch));
    return row;
  }
  row.branch = branch;
  const fs::path folder = TAVREL_TRY(resolve_issue_bot_path(run.ctx.env, run.project, issue.iid));
  TAVREL_TRY_VOID(repair_worktree_credentials(run, folder, worktree, row));

  // A blocked issue goes on only if its recent notes tell of push trouble, since an agent can be
  // blocked for reasons a push would not solve. Working and review issues skip this check.
  if (issue_has_label(issue, "agent::blocked")) {
    // No notes, or an answer that is no list, reports no push trouble: the issue is left as it is.
    const auto notes = TAVREL_TRY(call_gitlab_project_list_or_none(
        run.api, fmt::format("/issues/{}/notes", issue.iid), {{"sort", "desc"}, {"order_by", "created_at"}, {"per_page", "10"}}));
    if (!notes_report_push_trouble(note_bodies(notes))) {
      row.problem = "blocked for another reason: left blocked and unpushed";
      // The credentials may already have been rewritten above, so that change is journaled before
      // leaving. No label or note follows.
      if (run.apply && row.helper_fixed) journal_repair(run, WorktreeRepair{row.iid, row.state, worktree, branch,
                                                                            std::nullopt, true});
      return row;
    }
  }

  // Looks at the local remote-tracking ref; nothing is fetched here. If the ref exists, HEAD is
  // counted against it. If not, HEAD is counted against all remote refs, so a new branch with 3
  // commits on top of `origin/main` gives 3 and not the whole history.
  const bool on_origin = clone.succeeds(runner, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch});
  const auto count = on_origin ? git_count(runner, clone, {"rev-list", "--count", "HEAD", "--not", "refs/remotes/origin/" + branch})
                               : git_count(runner, clone, {"rev-list", "--count", "HEAD", "--not", "--remotes"});
  if (!count) return fail(exit_code::kUnexpected, "git could not count the commits not on origin");
  // Returns at once only when a push was tried and failed. A push skipped for a dirty worktree
  // falls through to the steps below.
  if (*count > 0 && push_unpushed_branch(run, clone, branch, *count, row)) return row;

  // A merge request is looked for, and opened, only for a branch origin has or is given now.
  if (on_origin || row.pushed) {
    const json listed = TAVREL_TRY(get_gitlab_project_array(
        run.api, "/merge_requests", {{"state", "opened"}, {"source_branch", branch}, {"per_page", "100"}}));
    for (const json& mr : listed)
      if (is_open_mr_of_branch(branch, mr)) {
        // The first match is taken, and the loop stops even if its number cannot be read.
        row.mr = json_non_negative(mr.value("iid", json()));
        break;
      }
    // Counts what the branch adds to `origin/main`, only when no request was found. Zero means
    // there is nothing to merge and none is opened; a count git could not give is not zero, so the
    // request is still opened.
    const auto ahead = row.mr ? std::nullopt : git_count(runner, clone, {"rev-list", "--count", "origin/main..HEAD"});
    if (!row.mr && ahead != std::optional<std::uint64_t>(0)) {
      if (run.apply) {
        const json opened = TAVREL_TRY(send_gitlab_project_json(
            run.api, "POST", "/merge_requests",
            json{{"source_branch", branch},
                 {"target_branch", "main"},
                 {"title", issue.title},
                 {"description", fmt::format("{}\n\nOpened by `tavrel issues repair` for the branch {}: the author "
                                             "could not push it.\n\nCloses #{}",
                                             issue.web_url, markdown_code(branch), issue.iid)},
                 {"remove_source_branch", true}}));
        row.mr = json_non_negative(opened.is_object() ? opened.value("iid", json()) : json());
      }
      // Set on a dry run too, where it means a request would be opened.
      row.mr_opened = true;
    }
  }

  // Commits held back by a dirty worktree or a running rebase leave this false, so the issue stays
  // blocked while work is missing on origin.
  const bool nothing_left = *count == 0 || row.pushed;
  // `labelled` is shared by all worktrees of one issue, so the first that qualifies changes the
  // label and the others leave it alone.
  if (nothing_left && !labelled && should_return_to_review(run.apply, issue, row, *count == 0 || row.pushed)) {
    row.label = "review";
    labelled = true;
  }
  // A dry run ends here with its row filled in; label, journal and note belong to an acting run.
  if (!run.apply) return row;
  // The label, then the journal line, then the note: what was done is on record even when the
  // note cannot be posted.
  if (row.label) TAVREL_TRY_VOID(set_agent_state_label(run.api, issue.iid, {"agent::review"}, {}));
  if (row.helper_fixed || row.pushed || row.mr_opened || row.label) journal_repair(run, row);
  // A rewritten helper alone is journaled but posts no note. It is mentioned only when a push, a
  // merge request or a label change is reported as well.
  if (row.pushed || row.mr_opened || row.label)
    TAVREL_TRY_VOID(post_issue_note(
        run.api, issue.iid,
        fmt::format("{} {}. The gate merges; nothing was armed.", kRepairPrefix, fmt::join(repair_summary_phrases(row), ", "))));
  return row;
}

// Pads but never cuts, so a longer value pushes its row to the right instead of losing text. The
// width counts bytes.
std::string cell(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string failure_text(const json& failure, std::string_view key) {
  const auto it = failure.find(key);
  return it != failure.end() && it->is_string() ? it->get<std::string>() : "?";
}

// The machine's token and the bot's identity from Vault, or the person's own token for a dry
// run on a machine without the dispatcher's credentials.
struct RepairAccess {
  std::string token;
  std::optional<BotIdentity> bot;
};
std::expected<RepairAccess, CommandError> repair_access(RunContext& ctx, std::string_view host, bool apply) {
  // A dry run reads Vault too when the machine has the dispatcher's credentials. The person's
  // token serves only a dry run without them, and then no bot identity is returned.
  auto credentials = TAVREL_TRY(load_dispatcher_credentials(ctx.env, &ctx.out));
  if (!credentials && !apply) return RepairAccess{TAVREL_TRY(person_gitlab_token(ctx.services.runner, ctx.env, host)), {}};
  ctx.out.emit_step("reading the bot's token from Vault (one login, revoked at once)");
  auto client = TAVREL_TRY(build_dispatch_portal_client(detect_calling_agent(ctx.env), ctx.env, ctx.config_dir,
                                                        credentials, PortalHost{ctx.services.clock, ctx.services.http}));
  auto secrets = TAVREL_TRY(load_dispatch_secrets(ctx.env, client, false, false));
  emit_secret_warnings(ctx.out, secrets);
  return RepairAccess{secrets.bot.token, secrets.bot};
}

}  // namespace

// Names that are not valid UTF-8 are dropped, as worktree paths end up in JSON, which the library
// refuses to serialise with invalid text. With prefix `12-`, `12-fix` is kept, while
// `12-fix-review` and `12-fix-review2` are not.
std::optional<std::string> keep_work_folder_name(const fs::directory_entry& entry, std::string_view prefix) {
  std::string name = entry.path().filename().string();
  if (!is_valid_utf8(name)) return std::nullopt;
  if (!name.starts_with(prefix)) return std::nullopt;
  if (name.ends_with("-review") || name.ends_with("-review2")) return std::nullopt;
  return name;
}

std::vector<fs::path> find_issue_worktrees(const Env& env, const std::vector<json>& journal, std::string_view project,
                                           std::uint64_t iid) {
  std::vector<fs::path> candidates;
  // The worktree recorded in the journal comes first, so its spelling of the path is kept if the
  // scan below finds the same folder.
  if (auto recorded = replay_issue_run_state(journal, project, iid).worktree) candidates.emplace_back(*recorded);
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (home) {
    const fs::path folder =
        fs::path(std::string(*home)) / "src" / (std::string(last_path_segment(project)) + ".worktrees");
    std::vector<std::string> names;
    std::error_code ec;
    const std::string prefix = std::to_string(iid) + "-";
    // A missing folder sets `ec` and the loop does not start. An error on the way ends the scan
    // and keeps the names found so far.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (auto name = keep_work_folder_name(*it, prefix)) names.push_back(std::move(*name));
    }
    // Directory order is unspecified; sorting makes the worktrees come up in the same order on
    // each run.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) candidates.push_back(folder / name);
  }
  std::vector<fs::path> kept;
  std::vector<fs::path> seen;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    // Only the presence of `.git` is tested, not its type, because it is a file in a linked
    // worktree and a folder in a full clone.
    if (link_status(candidate / ".git", ec).type() == fs::file_type::not_found || ec) continue;
    // Comparing real paths makes a folder reached through a symlink and directly count once. If
    // the real path cannot be found, the path as written is compared.
    fs::path real = fs::canonical(candidate, ec);
    if (ec) real = candidate;
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.push_back(real);
    kept.push_back(candidate);
  }
  return kept;
}

// Expects newest first and reads at most five. An earlier repair note ends the search, so trouble
// it has already answered does not count again: with "thanks", then a repair note, then "push
// failed", the answer is false. No notes also gives false.
bool notes_report_push_trouble(const std::vector<std::string>& bodies) {
  for (std::size_t i = 0; i < bodies.size() && i < 5; ++i) {
    if (bodies[i].starts_with(kRepairPrefix)) return false;
    const std::string lower = ascii_lower(bodies[i]);
    for (std::string_view phrase : kTroublePhrases)
      if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string render_repair_report(const std::vector<WorktreeRepair>& rows, const std::vector<json>& failed, bool apply) {
  std::string text;
  if (!apply) text += "dry run: nothing was changed (--apply acts)\n";
  text += fmt::format("{} {} {} {} {} {} worktree\n", cell("issue", 6), cell("state", 8), cell("helper", 7),
                      cell("pushed", 7), cell("mr", 8), cell("label", 10));
  const std::string_view would = apply ? "" : "would";
  for (const WorktreeRepair& row : rows) {
    const std::string helper = row.helper_fixed ? std::string(apply ? "fixed" : would) : "-";
    const std::string pushed = row.pushed ? std::string(apply ? "yes" : would) : "-";
    // An existing request shows its number in both modes, such as `!7`, and one just opened shows
    // `!7 new`. A dry run has no number for a request it would open and prints `would`.
    const std::string mr = row.mr ? fmt::format("!{}{}", *row.mr, row.mr_opened ? " new" : "")
                                  : (!apply && row.mr_opened ? "would" : "-");
    const std::string label = row.label ? (apply ? *row.label : "would " + *row.label) : "-";
    // The number is padded to 5 and joined to `#`, so issue 12 fills the 6 columns of the heading.
    // The problem goes last because its length varies.
    text += fmt::format("{} {} {} {} {} {} {}{}\n", cell("#" + cell(std::to_string(row.iid), 5), 6), cell(row.state, 8),
                        cell(helper, 7), cell(pushed, 7), cell(mr, 8), cell(label, 10), row.worktree.string(),
                        row.problem ? "  (" + *row.problem + ")" : "");
  }
  for (const json& failure : failed)
    text += fmt::format("#{} failed: {} ({})\n", failure.value("iid", json()).dump(), failure_text(failure, "error"),
                        failure_text(failure, "worktree"));
  if (rows.empty() && failed.empty()) text += "no worktree to repair\n";
  return text;
}

// The mode decides which key of each pair carries the value, and both keys are always present. A
// row with `pushed` set gives `pushed` true and `would_push` false when acting, and the reverse on
// a dry run.
json write_worktree_repair_json(const WorktreeRepair& row, bool apply) {
  const json label = row.label ? json(*row.label) : json(nullptr);
  return json{{"iid", row.iid},
              {"state", row.state},
              {"worktree", row.worktree.string()},
              {"branch", row.branch ? json(*row.branch) : json(nullptr)},
              {"helper_fixed", apply && row.helper_fixed},
              {"would_fix_helper", !apply && row.helper_fixed},
              {"pushed", apply && row.pushed},
              {"would_push", !apply && row.pushed},
              {"mr", row.mr ? json(*row.mr) : json(nullptr)},
              {"mr_opened", apply && row.mr_opened},
              {"would_open_mr", !apply && row.mr_opened},
              {"label", apply ? label : json(nullptr)},
              {"would_label", apply ? json(nullptr) : label},
              {"problem", row.problem ? json(*row.problem) : json(nullptr)}};
}

Outcome run_issues_repair(const RepairArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  RuntimeLock lock = TAVREL_TRY(take_dispatch_lock(ctx.out, ctx.env, ctx.services.clock, args.apply, project,
                                                   "a dispatch is running", "leave out --apply for a dry run"));
  // An exit code in the lock result ends the command before any token or issue is read.
  if (lock.exit_code) return *lock.exit_code;
  // Releases the lock on every way out, including the early returns inside TAVREL_TRY. It refers
  // to `lock.file`, so it must be declared after `lock` and is destroyed before it.
  struct Release {
    std::optional<LockFile>& file;
    ~Release() {
      if (file) file->release();
    }
  } release{lock.file};

  const std::string host = TAVREL_TRY(resolve_gitlab_host(ctx.env, ctx.config_dir));
  const std::string url = gitlab_base_url(ctx.env, host);
  const auto pem = ctx.config_dir.empty() ? std::nullopt : read_pinned_ca(ctx.config_dir);
  auto http = build_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!http) return fail(exit_code::kUnexpected, http.error().text());
  RepairAccess access = TAVREL_TRY(repair_access(ctx, host, args.apply));
  // Moves only the token out of `access`; the bot identity is still needed for the run set up
  // below.
  const GitLabApi api = TAVREL_TRY(new_gitlab_api(url, project, std::move(access.token), *http));
  // Read once before any repair, so lines written by this run do not affect which worktrees are
  // found.
  const std::vector<json> journal = read_dispatch_journal(ctx.env);

  std::vector<RepairItem> items;
  // An issue with two of the labels is listed twice, and the first row wins: one that is both
  // blocked and working is handled once, as blocked.
  std::set<std::uint64_t> kept;
  for (const auto& [label, state] : kRepairRows)
    for (IssueRecord& issue : TAVREL_TRY(list_open_issues_by_label(api, label))) {
      // An empty list of issues selects all that were listed. A number given that has none of the
      // three labels is simply not found.
      const bool named = args.issues.empty() ||
                         std::find(args.issues.begin(), args.issues.end(), issue.iid) != args.issues.end();
      if (named && kept.insert(issue.iid).second) items.push_back({std::move(issue), std::string(state)});
    }

  JournalContext journal_out{ctx.out, ctx.env, ctx.services.runner, ctx.services.clock};
  RepairRun run{ctx, journal_out, api, project, host, url, args.apply, std::move(access.bot)};
  std::vector<WorktreeRepair> rows;
  std::vector<json> failed;
  for (const RepairItem& item : items) {
    bool labelled = false;
    for (const fs::path& worktree : find_issue_worktrees(ctx.env, journal, project, item.issue.iid)) {
      auto row = repair_worktree(run, item, worktree, labelled);
      // The partly filled row is lost with the error, so steps done before it do not show under
      // `worktrees`; the worktree appears under `failed` instead.
      if (!row) {
        ctx.out.emit_warning(fmt::format("#{}: {}: {}", item.issue.iid, worktree.string(), row.error().message));
        failed.push_back(json{{"iid", item.issue.iid}, {"worktree", worktree.string()}, {"error", row.error().message}});
        continue;
      }
      if (row->problem) ctx.out.emit_warning(fmt::format("#{}: {}", row->iid, *row->problem));
      rows.push_back(std::move(*row));
    }
  }
  json worktrees = json::array();
  for (const WorktreeRepair& row : rows) worktrees.push_back(write_worktree_repair_json(row, args.apply));
  return ctx.out.emit_result(
      json{{"dry_run", !args.apply}, {"project", project}, {"worktrees", worktrees}, {"failed", failed}},
      render_repair_report(rows, failed, args.apply));
}

}  // namespace tavrel
