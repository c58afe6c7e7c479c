/*
 * Decides which review verdicts on older commits still count for a new head, by comparing what
 * each commit changes against its merge base. carry_verdicts_across_rebase picks an account's
 * newest verdicts from the notes and asks compare_with_main for the diffs, which
 * parse_compare_diffs turns into sorted files. Anything unreadable becomes an empty MainDiff,
 * which same_main_diff never takes as equal, so doubt ends in a stale verdict. The caller's vote
 * list is both input and output: it tells which reviewers already count and receives the carried
 * votes.
 */
#include "cli/src/issues/gate/gate_compare.hpp"

#include <algorithm>

#include "cli/src/issues/gate/gate_rules.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// A mode read strictly: null, "000000" or "0" is no mode; six octal digits are one; anything
// else makes the comparison impossible.
std::optional<std::optional<std::string>> read_mode(const json& entry, const char* key) {
  // The outer optional tells whether the field could be read, the inner one whether there is a
  // mode; a missing key is unreadable, while null is a readable "no mode".
  if (!entry.contains(key)) return std::nullopt;
  const json& mode = entry[key];
  if (mode.is_null()) return std::optional<std::string>();
  if (!mode.is_string()) return std::nullopt;
  const std::string text = mode.get<std::string>();
  if (text == "000000" || text == "0") return std::optional<std::string>();
  if (text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; }))
    return std::optional<std::string>(text);
  return std::nullopt;
}

bool compare_is_true(const json& entry, const char* key) { return entry.contains(key) && entry[key] == true; }

}  // namespace

std::vector<std::string> hunk_lines(std::string_view diff) {
  std::vector<std::string> lines;
  bool in_hunk = false;
  // The view shrinks from the front one line at a time, so a text ending in a newline adds no
  // empty last entry.
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view line = diff.substr(0, end);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("@@")) {
      in_hunk = true;
      // "@@ -10,3 +12,3 @@ heading": the numbers go, the heading (the enclosing function) stays.
      const auto close = line.find("@@", 2);
      // The header above becomes "@@ heading"; one without a second "@@" is kept whole, numbers
      // included.
      lines.push_back(close == std::string_view::npos ? std::string(line) : "@@" + std::string(line.substr(close + 2)));
    } else if (in_hunk) {
      // Skipping what precedes the first "@@" keeps "--- a/x" and "+++ b/x" from passing as
      // changed lines in parse_compare_diffs.
      lines.emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
  return lines;
}

// One unusable entry makes the whole answer unknown, because a list with a file left out could
// compare equal to another commit's.
MainDiff parse_compare_diffs(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  if (compare_is_true(answer, "compare_timeout")) return std::nullopt;
  if (!answer.contains("diffs") || !answer["diffs"].is_array() || answer["diffs"].empty()) return std::nullopt;
  std::vector<ComparedFile> files;
  for (const auto& entry : answer["diffs"]) {
    if (!entry.is_object()) return std::nullopt;
    for (const char* key : {"old_path", "new_path", "diff"})
      if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
    for (const char* key : {"new_file", "deleted_file", "renamed_file"})
      if (!entry.contains(key) || !entry[key].is_boolean()) return std::nullopt;
    const auto a_mode = read_mode(entry, "a_mode");
    const auto b_mode = read_mode(entry, "b_mode");
    if (!a_mode || !b_mode) return std::nullopt;
    ComparedFile file{entry["old_path"].get<std::string>(), entry["new_path"].get<std::string>(), {}, *a_mode, *b_mode,
                      entry["new_file"].get<bool>(), entry["deleted_file"].get<bool>(), entry["renamed_file"].get<bool>()};
    if (file.old_path.empty() || file.new_path.empty() || (file.new_file && file.deleted_file)) return std::nullopt;
    // An old mode must be there exactly when the file is not new, and a new mode exactly when it
    // is not deleted: a_mode "100644" with new_file true gives true == true and is refused.
    if (file.a_mode.has_value() == file.new_file || file.b_mode.has_value() == file.deleted_file) return std::nullopt;
    if (compare_is_true(entry, "too_large") || compare_is_true(entry, "collapsed")) return std::nullopt;
    const std::string diff = entry["diff"].get<std::string>();
    if (diff.find("Binary files ") != std::string::npos || diff.find("GIT binary patch") != std::string::npos)
      return std::nullopt;
    file.lines = hunk_lines(diff);
    const bool changes = std::any_of(file.lines.begin(), file.lines.end(), [](const std::string& line) {
      return line.starts_with('+') || line.starts_with('-');
    });
    if (!diff.empty() && !changes) return std::nullopt;
    // An empty diff is only a rename or a change of mode.
    if (diff.empty() && (file.new_file || file.deleted_file || (!file.renamed_file && file.a_mode == file.b_mode)))
      return std::nullopt;
    files.push_back(std::move(file));
  }
  // Vectors compare by position, so a fixed order makes the order of GitLab's list irrelevant.
  std::sort(files.begin(), files.end(), [](const ComparedFile& a, const ComparedFile& b) {
    return std::tie(a.new_path, a.old_path) < std::tie(b.new_path, b.old_path);
  });
  return files;
}

// Two empty optionals are equal in C++, so without the first two tests a pair of commits that
// could not be compared would carry a verdict.
bool same_main_diff(const MainDiff& a, const MainDiff& b) { return a && b && *a == *b; }

std::expected<std::optional<std::string>, CommandError> read_merge_base(const GitLabApi& api, std::string_view target,
                                                                        std::string_view sha) {
  const auto base = TAVREL_TRY(call_gitlab_project(
      api, "/repository/merge_base", {{"refs[]", std::string(target)}, {"refs[]", std::string(sha)}}));
  if (!base || !base->is_object() || !base->contains("id") || !(*base)["id"].is_string())
    return std::optional<std::string>();
  return (*base)["id"].get<std::string>();
}

std::expected<MainDiff, CommandError> compare_with_main(const GitLabApi& api, std::string_view target,
                                                        std::string_view sha) {
  const auto base = TAVREL_TRY(read_merge_base(api, target, sha));
  if (!base) return MainDiff();
  // The diff starts at the merge base and not at the target's tip, so what main gained since the
  // branch left it does not show up as the branch's change.
  const auto compared =
      TAVREL_TRY(call_gitlab_project(api, "/repository/compare", {{"from", *base}, {"to", std::string(sha)}}));
  if (!compared) return MainDiff();
  return parse_compare_diffs(*compared);
}

std::expected<CarriedVerdicts, CommandError> carry_verdicts_across_rebase(
    const GitLabApi& api, std::string_view target, const std::vector<json>& notes, std::string_view head,
    const std::map<std::string, std::uint64_t>& reviewers, std::vector<ReviewVote>& votes) {
  CarriedVerdicts out;
  // An empty outer optional means not fetched yet. A fetched but unknown diff is kept too, so the
  // head is compared at most once per call, and not at all when no verdict needs it.
  std::optional<MainDiff> head_diff;
  std::vector<std::pair<std::string, std::uint64_t>> accounts(reviewers.begin(), reviewers.end());
  std::sort(accounts.begin(), accounts.end());
  for (const auto& [vendor, account] : accounts) {
    const std::vector<std::uint64_t> trusted = {account};
    const auto answers = rebuttal_answers(notes, trusted);
    // The account's newest verdict per (model, lens), whatever commit it names.
    std::map<std::pair<std::optional<std::string>, std::optional<Lens>>, ReviewVerdict> latest;
    for (const auto& note : notes) {
      if (!note.is_object() || note.value("system", json()) == true || !authored_by_user_id(note, account)) continue;
      auto verdict = parse_review_note(note, answers);
      if (!verdict) continue;
      auto& slot = latest[{verdict->model, verdict->lens}];
      // The highest note id wins whatever the order of the notes, and on equal ids the later entry
      // does.
      if (slot.note_id <= verdict->note_id) slot = std::move(*verdict);
    }
    std::vector<ReviewVerdict> ordered;
    for (auto& [key, verdict] : latest) ordered.push_back(std::move(verdict));
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.note_id < b.note_id; });
    for (const auto& verdict : ordered) {
      const ReviewVote vote = vote_of_verdict(verdict, vendor);
      // Verdicts that need no carrying are dropped before any request: those on the head, and
      // those whose vendor, model and lens already have a vote, even one appended earlier in this
      // loop.
      const bool counted = same_commit_sha(verdict.head, head) ||
                           std::any_of(votes.begin(), votes.end(), [&](const ReviewVote& v) {
                             return v.vendor == vote.vendor && v.model == vote.model && v.lens == vote.lens;
                           });
      if (counted) continue;
      // With findings_error set the verdict is stale whatever its diff, so nothing is fetched for
      // it.
      if (verdict.findings_error) {
        out.stale = true;
        continue;
      }
      if (!head_diff) head_diff = TAVREL_TRY(compare_with_main(api, target, head));
      // A verdict names its commit in full (the reader takes no other).
      const MainDiff verdict_diff = TAVREL_TRY(compare_with_main(api, target, verdict.head));
      if (!same_main_diff(verdict_diff, *head_diff)) {
        out.stale = true;
        continue;
      }
      out.carried[reviewer_key(vote)] = verdict.head;
      votes.push_back(vote);
    }
  }
  return out;
}

}  // namespace tavrel
