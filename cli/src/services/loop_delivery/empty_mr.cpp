/*
 * Decides from a merge request's JSON and GitLab's answers whether it is settled and empty and,
 * when asked to apply, closes it with a note. The checks go from cheap to costly: the fields of
 * the JSON, then the changes list, then, only when the description closes the issue, the latest
 * commits of the target branch. The reason and the note are built from those answers before the
 * first write. Writes follow one after another and the journal event comes last, so an error on
 * the way returns without an event.
 */
#include "cli/src/services/loop_delivery/empty_mr.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_delivery/self_heal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSettledSeconds = 600;

// A missing key and a value that is no object both read as one static null, so callers only test
// the type of what they get. The reference may point into `value`, which has to outlive it.
const json& mr_member(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}
std::string text_or(const json& value, const char* key, std::string fallback) {
  const json& found = mr_member(value, key);
  return found.is_string() ? found.get<std::string>() : std::move(fallback);
}

// The title counts only when there is no text message: an empty message still wins over a filled
// title.
std::string commit_text(const json& commit) {
  if (const json& message = mr_member(commit, "message"); message.is_string()) return message.get<std::string>();
  return text_or(commit, "title", "");
}

// Main shows the work when one of its latest commits closes the issue, names the merge request
// or names the source branch as a merge commit does ('name').
std::expected<bool, CommandError> main_has_work(const GitLabApi& gitlab, const MergeRequestSummary& summary,
                                                std::uint64_t issue_iid) {
  // An answer that is no list proves nothing: main is not taken to hold the work.
  auto commits = TAVREL_TRY(call_gitlab_project_list_or_none(gitlab, "/repository/commits",
                                                {{"ref_name", summary.target_branch}, {"per_page", "100"}}));
  if (!commits) return false;
  // The quotes keep a branch name in running text from counting: for agent-12, "Merge branch
  // 'agent-12' into 'main'" matches and "agent-12 landed" does not.
  const std::string quoted_branch = "'" + summary.source_branch + "'";
  for (const json& commit : *commits) {
    const std::string text = commit_text(commit);
    // Without the check for an empty branch the search would be for two adjacent quotes, which
    // unrelated commit texts may hold.
    if (closes_issue_reference(text, issue_iid) || mentions_merge_request(text, summary.iid) ||
        (!summary.source_branch.empty() && text.find(quoted_branch) != std::string::npos))
      return true;
  }
  return false;
}

}  // namespace

std::optional<MergeRequestSummary> read_merge_request_summary(const json& merge_request) {
  const auto iid = json_non_negative(mr_member(merge_request, "iid"));
  const json& sha = mr_member(merge_request, "sha");
  if (!iid || !sha.is_string()) return std::nullopt;
  // The values stand in the order of the struct's fields. Four of them are strings, so two swapped
  // ones would still compile.
  return MergeRequestSummary{text_or(merge_request, "web_url", ""), sha.get<std::string>(),
                             text_or(merge_request, "source_branch", ""), text_or(merge_request, "target_branch", "main"),
                             *iid};
}

bool is_stale_empty_mr(const json& merge_request, std::uint64_t now) {
  const json& count = mr_member(merge_request, "changes_count");
  // A missing count reads as null, which equals neither form of zero, so it keeps the merge
  // request open.
  if (!(count == 0 || count == "0")) return false;
  const json& created = mr_member(merge_request, "created_at");
  if (!created.is_string()) return false;
  const auto at = parse_rfc3339_seconds(created.get_ref<const std::string&>());
  // The order matters because the subtraction is unsigned: a creation time one second after `now`
  // would wrap to a huge age and pass. Created at 600, it is settled at 1200 and not yet at 1199.
  return at && now >= *at && now - *at >= kSettledSeconds;
}

bool mentions_merge_request(std::string_view text, std::uint64_t mr_iid) {
  const std::string mention = "!" + std::to_string(mr_iid);
  // A hit inside a longer number does not end the search. For 45 in "!450 and !45." the hit at 0
  // is followed by a digit, the search goes on from 1, and the hit at 9 is followed by a dot, so
  // it counts.
  for (std::size_t at = text.find(mention); at != std::string_view::npos; at = text.find(mention, at + 1)) {
    const std::size_t after = at + mention.size();
    // The end of the text is tested first, so the index is in range when the character is read.
    if (after == text.size() || !is_ascii_digit(text[after])) return true;
  }
  return false;
}

std::string empty_mr_close_note(const MergeRequestSummary& summary, std::uint64_t issue_iid, bool main_has_work) {
  std::string note = "Dispatcher: closing the merge request " + markdown_web_address(summary.web_url) +
                     " (no change against " + markdown_code(summary.target_branch) + ": its commits are already on main).";
  if (main_has_work)
    note += " It said " + markdown_code("Closes #" + std::to_string(issue_iid)) + " and main holds the work, so the issue is closed too.";
  else
    note += " The issue stays open: main does not show the work of it.";
  return note;
}

json heal_action_record(std::uint64_t iid, std::uint64_t mr, std::string_view head, std::string_view action,
                        bool applied, std::string_view reason) {
  return {{"iid", iid}, {"mr", mr}, {"head", head}, {"action", action}, {"applied", applied}, {"reason", reason}};
}

// An array without any text gives an empty list, which is not the same answer as none.
std::optional<std::vector<std::string>> issue_labels(const json& issue) {
  const json& labels = mr_member(issue, "labels");
  if (!labels.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const json& label : labels)
    if (label.is_string()) texts.push_back(label.get<std::string>());
  return texts;
}

std::expected<std::optional<EmptyMrOutcome>, CommandError> close_empty_mr(JournalContext& journal,
                                                                         std::string_view project,
                                                                         const GitLabApi& gitlab,
                                                                         std::uint64_t issue_iid,
                                                                         const json& merge_request,
                                                                         std::uint64_t now, bool apply) {
  using Answer = std::optional<EmptyMrOutcome>;
  const auto summary = read_merge_request_summary(merge_request);
  // Both checks need only the JSON at hand, so most refusals here cost no request.
  if (!summary || !is_stale_empty_mr(merge_request, now)) return Answer();
  const std::string mr_path = "/merge_requests/" + std::to_string(summary->iid);
  const json changes = TAVREL_TRY(get_gitlab_project_list(gitlab, mr_path + "/changes"));
  // A cut list may hide the one change that is left: only a whole, empty list proves emptiness.
  // Any entry at all, even one that cannot be read, keeps the merge request open.
  if (mr_member(changes, "overflow") == true || !change_entries(changes).empty()) return Answer();

  bool close_issue = false;
  // Main's commits are asked for only when the description closes this issue; otherwise the issue
  // stays open whatever main holds.
  if (closes_issue_reference(text_or(merge_request, "description", ""), issue_iid))
    close_issue = TAVREL_TRY(main_has_work(gitlab, *summary, issue_iid));

  std::string reason = "!" + std::to_string(summary->iid) + " has no change against " + summary->target_branch +
                       ": its commits are already there";
  if (close_issue) reason += "; the issue is closed, main has its work";
  // A dry run leaves before the first write. Its flag is false even when `close_issue` is set,
  // since nothing was closed: only the reason tells that the issue would be.
  if (!apply)
    return Answer(EmptyMrOutcome{
        heal_action_record(issue_iid, summary->iid, summary->sha, "would_close_empty_mr", false, reason), false});

  const std::string body = empty_mr_close_note(*summary, issue_iid, close_issue);
  // The note goes before the close, and each failing step returns at once. A refused close
  // therefore leaves the note on the merge request, but no note on the issue, an open issue and no
  // event.
  TAVREL_TRY(send_gitlab_project_json(gitlab, "POST", mr_path + "/notes", {{"body", body}}));
  TAVREL_TRY(send_gitlab_project_json(gitlab, "PUT", mr_path, {{"state_event", "close"}}));
  TAVREL_TRY_VOID(post_issue_note(gitlab, issue_iid, body));
  if (close_issue) {
    TAVREL_TRY(send_gitlab_project_json(gitlab, "PUT", "/issues/" + std::to_string(issue_iid), {{"state_event", "close"}}));
  }
  // Reached only after every write above succeeded, so the event never reports a close that GitLab
  // refused.
  append_dispatch_event(journal, {{"event", "empty_mr_closed"},
                                  {"project", project},
                                  {"iid", issue_iid},
                                  {"mr", summary->iid},
                                  {"head", summary->sha},
                                  {"issue_closed", close_issue}});
  return Answer(
      EmptyMrOutcome{heal_action_record(issue_iid, summary->iid, summary->sha, "empty_mr_closed", true, reason),
                     close_issue});
}

}  // namespace tavrel
