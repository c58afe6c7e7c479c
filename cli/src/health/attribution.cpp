/*
 * Works out who made a change by joining git history with merge request records through the source
 * branch name. One log is parsed into commits and another into trailers, build_attribution_index
 * combines both with the records, and the lookups for commits, reverts and incidents then only
 * read that index. Trailers have to be collected while the commits are still newest first, since
 * building the index sorts them oldest first. A commit that is found but names no vendor counts as
 * "human"; a reference that leads nowhere counts as "unattributed".
 */
#include "cli/src/health/attribution.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/health/code_size.hpp"
#include "cli/src/health/delivery.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

constexpr std::string_view kAuthorLabel = "author::";
constexpr std::string_view kMergeSubject = "Merge branch '";
constexpr std::string_view kUnattributed = "unattributed";

// The first string label with the prefix wins, and entries that are not strings are passed over. A
// bare "author::" gives an empty kind, which still counts as an answer and stops the search.
std::optional<std::string> author_label(const json& labels) {
  if (!labels.is_array()) return std::nullopt;
  for (const auto& label : labels) {
    if (!label.is_string()) continue;
    std::string_view text = label.get_ref<const std::string&>();
    if (text.starts_with(kAuthorLabel)) return std::string(text.substr(kAuthorLabel.size()));
  }
  return std::nullopt;
}

// Compares case-sensitively and takes the first match in index order, which is the oldest commit
// once the index is built. The pointer refers into the index and lasts only as long as its commits
// stay in place.
const Commit* commit_starting_with(const AttributionIndex& index, std::string_view prefix) {
  for (const auto& commit : index.commits) {
    if (commit.sha.starts_with(prefix)) return &commit;
  }
  return nullptr;
}

// Several merge requests can share a source branch; the earliest in the list is taken, so the
// order of the records matters.
const MergeRecord* record_of_branch(const std::vector<MergeRecord>& merges, std::string_view branch) {
  for (const auto& record : merges) {
    if (record.source_branch == branch) return &record;
  }
  return nullptr;
}

// A commit without trailers has no entry in the map, so a missing hash means the same as trailers
// that name no vendor.
std::string kind_from_trailers_of(const TrailersMap& trailers, const std::string& sha) {
  auto found = trailers.find(sha);
  if (found == trailers.end()) return "human";
  return vendor_from_trailers(found->second).value_or("human");
}

}  // namespace

std::optional<std::string> author_kind_from_labels(const json& labels, const std::optional<json>& closed_labels,
                                                   bool by_bot) {
  if (auto kind = author_label(labels)) return kind;
  if (closed_labels) {
    if (auto kind = author_label(*closed_labels)) return kind;
  }
  // The bot is considered last, so an author label on its own merge request or on the closed issue
  // still decides.
  if (by_bot) return "agent";
  return std::nullopt;
}

std::optional<std::string> vendor_from_trailers(std::string_view trailers) {
  for (std::string_view line : text_lines(trailers)) {
    std::string lowered(line);
    for (char& c : lowered) c = ascii_lower(c);
    // Within one line claude is tested first, so a line naming both vendors gives "claude";
    // between lines the earlier one wins.
    if (lowered.find("claude") != std::string::npos || lowered.find("anthropic") != std::string::npos) return "claude";
    if (lowered.find("codex") != std::string::npos || lowered.find("openai") != std::string::npos) return "codex";
  }
  return std::nullopt;
}

// An empty path with false means that a quoted name could not be read; parse_commit_history drops
// such a change.
std::pair<std::string, bool> renamed_path(std::string_view path) {
  // Where either side needs quoting, git writes both whole, each quoted as it needs: "a" => "b".
  if (path.starts_with('"') || path.find(" => \"") != std::string_view::npos) {
    std::string_view rest = path;
    // Takes the first name off the front of rest. What remains must be nothing, for a lone quoted
    // path, or the arrow and the second name, whose four arrow characters are then skipped.
    auto before = take_git_path(rest, " => ");
    if (!before) return {std::string(), false};
    if (rest.empty()) return {std::move(*before), false};
    if (!rest.starts_with(" => ")) return {std::string(), false};
    auto after = read_git_path(rest.substr(4));
    if (!after) return {std::string(), false};
    return {std::move(*after), true};
  }
  auto arrow = path.find(" => ");
  if (arrow == std::string_view::npos) return {std::string(path), false};
  std::string_view before = path.substr(0, arrow);
  std::string_view after = path.substr(arrow + 4);
  std::string out;
  // The braces nearest the arrow are the ones that count. For `src/{old => new}/x.rs` the halves
  // are `src/{old` and `new}/x.rs`, which join as `src/` + `new` + `/x.rs`.
  auto open = before.rfind('{');
  auto close = after.find('}');
  if (open != std::string_view::npos && close != std::string_view::npos) {
    out = std::string(before.substr(0, open)) + std::string(after.substr(0, close)) + std::string(after.substr(close + 1));
  } else {
    out = std::string(after);
  }
  // An empty new side leaves two slashes: `a/{sub => }/f` joins to `a//f` and becomes `a/f`. The
  // search resumes at the same position, so a longer run shrinks to one slash as well.
  for (auto at = out.find("//"); at != std::string::npos; at = out.find("//", at)) out.erase(at, 1);
  return {out, true};
}

std::vector<Commit> parse_commit_history(std::string_view log) {
  std::vector<Commit> commits;
  // Tells whether the latest header was usable. After a bad one the file lines are dropped until
  // the next good header, as they would otherwise be added to the commit before it.
  bool header_valid = false;
  for (std::string_view line : text_lines(log)) {
    if (line.starts_with("@@")) {
      std::string_view rest = line.substr(2);
      auto first = rest.find('\t');
      auto second = first == std::string_view::npos ? first : rest.find('\t', first + 1);
      std::optional<std::uint64_t> time;
      if (first != std::string_view::npos) {
        time = parse_decimal(rest.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
      }
      // The upper bound keeps the cast to a signed time from turning negative.
      header_valid = time && *time <= static_cast<std::uint64_t>(INT64_MAX);
      if (!header_valid) continue;
      Commit commit{.sha = std::string(rest.substr(0, first)), .time = static_cast<std::int64_t>(*time)};
      std::string_view subject = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
      if (subject.starts_with(kMergeSubject)) {
        std::string_view name = subject.substr(kMergeSubject.size());
        // Without a closing quote the name may be cut short, so the commit is kept but gets no
        // merge branch.
        if (auto quote = name.find('\''); quote != std::string_view::npos) commit.merge_branch = std::string(name.substr(0, quote));
      }
      commits.push_back(std::move(commit));
      continue;
    }
    if (!header_valid || commits.empty()) continue;
    auto change = parse_numstat_line(line);
    // Binary files have `-` for their counts and end here, as do blank lines.
    if (!change) continue;
    auto [read, moved] = renamed_path(change->path);
    std::string path = utf8_lossy(read);  // a name's bytes above 0x7F came escaped
    // The lockfile test reads the line as written; a quoted name (git quotes every `"`) as its
    // new name, which a quote no longer ends.
    const bool quoted = change->path.find('"') != std::string::npos;
    if (path.empty() || is_lockfile_path(quoted ? std::string_view(path) : std::string_view(change->path))) continue;
    commits.back().changes.push_back({std::move(path), change->added, change->removed, moved});
  }
  return commits;
}

TrailersMap trailers_from_log(std::string_view log, const std::vector<Commit>& commits, std::vector<std::string>& left) {
  struct Logged {
    std::vector<std::string_view> parents;
    std::string_view values;
    std::size_t order = 0;
  };
  // Keys, parents and values are views into log, so nothing is copied until the trailer text is
  // put together.
  std::unordered_map<std::string_view, Logged> logged;
  // Each record is the hash, a space, the parents, a \x1f and the values: `h p1 p2\x1fv` is stored
  // under h with parents p1 and p2 and value v. A last record without a closing NUL is read too,
  // because end is capped at the log's size.
  for (std::size_t start = 0; start < log.size();) {
    const std::size_t end = std::min(log.find('\0', start), log.size());
    const std::string_view record = log.substr(start, end - start);
    start = end + 1;
    const std::size_t unit = record.find('\x1f');
    if (unit == std::string_view::npos) continue;
    std::string_view head = record.substr(0, unit);
    const std::size_t space = head.find(' ');
    Logged entry{.values = record.substr(unit + 1), .order = logged.size()};
    for (std::string_view rest = space == std::string_view::npos ? std::string_view() : head.substr(space + 1); !rest.empty();) {
      const std::size_t next = std::min(rest.find(' '), rest.size());
      if (next > 0) entry.parents.push_back(rest.substr(0, next));
      // Capped because remove_prefix must not go past the end, which next + 1 would do after the
      // last parent.
      rest.remove_prefix(std::min(next + 1, rest.size()));
    }
    logged.emplace(head.substr(0, space), std::move(entry));
  }

  // The first-parent chain the log holds, newest first; walked from its oldest end, each merge
  // brings in what its second parent reaches that nothing before it did.
  std::vector<std::string_view> chain;
  if (!commits.empty()) {
    // The walk ends at a root commit or where the first parent is not in the log. The size bound
    // makes it end even if the parents formed a loop.
    for (auto at = logged.find(commits.front().sha); at != logged.end() && chain.size() < logged.size();) {
      chain.push_back(at->first);
      at = at->second.parents.empty() ? logged.end() : logged.find(at->second.parents.front());
    }
  }
  TrailersMap trailers;
  std::unordered_set<std::string_view> seen, answered;
  // Going oldest first lets seen credit each commit to the merge that first brought it in. Take M1
  // with parents A and B, then M2 with parents M1 and C, where C's parent is B: M1 gets B's
  // values, and M2 gets only C's because B is already seen.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    const Logged& merge = logged.at(*link);
    std::string text;
    if (merge.parents.size() < 2) {
      text = std::string(merge.values) + "\n";
    } else {
      std::vector<const Logged*> brought;
      std::vector<std::string_view> stack = {merge.parents[1]};
      while (!stack.empty()) {
        const std::string_view sha = stack.back();
        stack.pop_back();
        const auto found = logged.find(sha);
        if (found == logged.end() || !seen.insert(sha).second) continue;
        brought.push_back(&found->second);
        for (const std::string_view parent : found->second.parents) stack.push_back(parent);
      }
      // The stack visits commits in its own order. Log order has to be restored because
      // vendor_from_trailers lets the first line naming a vendor decide.
      std::sort(brought.begin(), brought.end(), [](const Logged* a, const Logged* b) { return a->order < b->order; });
      for (const Logged* commit : brought) text += std::string(commit->values) + "\n";
    }
    // Marks the chain commit itself, so the walk of a later branch that forked from it stops here
    // instead of running down into older history.
    seen.insert(*link);
    // Recorded even when the text is empty: a commit without trailers is answered, just absent
    // from the map, and does not go to left.
    answered.insert(*link);
    const std::string_view trimmed = trim_ascii_space(text);
    if (!trimmed.empty()) trailers[std::string(*link)] = std::string(trimmed);
  }
  for (const auto& commit : commits)
    if (!answered.contains(commit.sha)) left.push_back(commit.sha);
  return trailers;
}

AttributionIndex build_attribution_index(std::vector<Commit> commits, std::vector<MergeRecord> merges,
                                         TrailersMap trailers) {
  // A stable sort keeps commits with equal times in the order they came in.
  std::stable_sort(commits.begin(), commits.end(), [](const Commit& a, const Commit& b) { return a.time < b.time; });
  for (auto& record : merges) {
    if (record.author_kind) continue;
    // The search follows the sort, so a branch merged more than once takes its kind from its
    // oldest merge commit. Records that already have a kind are left alone.
    auto merge = std::find_if(commits.begin(), commits.end(),
                              [&](const Commit& c) { return c.merge_branch == record.source_branch; });
    record.author_kind = merge == commits.end() ? "human" : kind_from_trailers_of(trailers, merge->sha);
  }
  return {std::move(commits), std::move(merges), std::move(trailers)};
}

// The merge request's kind outranks the commit's own trailers; a merge whose branch has no record
// falls through to them.
std::string author_kind_of_commit(const AttributionIndex& index, const Commit& commit) {
  if (commit.merge_branch) {
    if (const MergeRecord* record = record_of_branch(index.merges, *commit.merge_branch)) {
      return record->author_kind.value_or("human");
    }
  }
  return kind_from_trailers_of(index.trailers, commit.sha);
}

std::string attribute_revert(const AttributionIndex& index, std::string_view entry) {
  if (entry.starts_with("revert@")) return std::string(kUnattributed);
  const Commit* commit = commit_starting_with(index, entry);
  return commit ? author_kind_of_commit(index, *commit) : std::string(kUnattributed);
}

std::pair<std::string, std::optional<std::uint64_t>> attribute_incident(const AttributionIndex& index,
                                                                        std::string_view description) {
  if (auto at = description.find("commit `"); at != std::string_view::npos) {
    // If the hash cannot be read or matches no commit, the search goes on to the `!` references
    // below. If it matches, those are ignored, and the merge request comes from the commit's
    // branch.
    if (auto prefix = revert_target(description.substr(at + 8))) {
      if (const Commit* commit = commit_starting_with(index, *prefix)) {
        std::optional<std::uint64_t> mr;
        if (commit->merge_branch) {
          if (const MergeRecord* record = record_of_branch(index.merges, *commit->merge_branch)) mr = record->iid;
        }
        return {author_kind_of_commit(index, *commit), mr};
      }
    }
  }
  for (auto bang = description.find('!'); bang != std::string_view::npos; bang = description.find('!', bang + 1)) {
    std::size_t end = bang + 1;
    while (end < description.size() && description[end] >= '0' && description[end] <= '9') ++end;
    auto number = parse_decimal(description.substr(bang + 1, end - bang - 1));
    // A `!` without a number after it, as in `hey !x then !34`, is passed over and the next one is
    // tried.
    if (!number) continue;
    for (const auto& record : index.merges) {
      if (record.iid == *number) return {record.author_kind.value_or("human"), *number};
    }
    // The first readable number settles it: if no record has that iid, later references are not
    // tried.
    break;
  }
  return {std::string(kUnattributed), std::nullopt};
}

}  // namespace tavrel::health
