/*
 * Condenses GitLab's change list for a merge request into one row per path and derives size
 * figures from those rows. summarise_changes counts added and removed lines, falls back on an
 * optional second list where a diff was withheld, and last marks the lines that moves explain;
 * count_review_lines and review_lines then weigh the rows. Mistyped JSON members read as absent.
 * While a summary is built, paths and lines are views into the caller's JSON, which must stay
 * unchanged until it returns; the rows own their paths.
 */
#include "cli/src/issues/gate/gate_changes.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

// Stops at the maximum instead of wrapping, since a wrapped sum would make a huge change look
// small. The test subtracts so that it cannot overflow itself: for the maximum plus 1 it compares
// against the maximum less 1.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only a JSON true counts; the string "true" or the number 1 reads as false.
bool flag(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return false;
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

// The string member `key` of an object, or an empty one; a view of the JSON's own text.
std::string_view text(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto found = entry.find(key);
  if (found == entry.end()) return {};
  // get_ptr answers null for another type, so a mistyped member ends up the same as a missing one.
  const auto* value = found->get_ptr<const std::string*>();
  return value ? std::string_view(*value) : std::string_view();
}

// Absent members come back as null, and two nulls compare equal. The mode comparisons below rely
// on this: an entry with neither mode counts as having no mode change.
nlohmann::json member(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(key);
  return found == entry.end() ? nlohmann::json() : *found;
}

// "new_path" when it is not empty, else "old_path".
std::string_view entry_path(const nlohmann::json& entry) {
  const std::string_view path = text(entry, "new_path");
  return path.empty() ? text(entry, "old_path") : path;
}

// A static gives callers an empty array they can hold by reference, so no list is copied and views
// into it cannot dangle.
const nlohmann::json& no_entries() {
  static const nlohmann::json kNone = nlohmann::json::array();
  return kNone;
}

// The array member `key` of an object, or an empty array.
const nlohmann::json& array_member(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return no_entries();
  const auto found = entry.find(key);
  return found != entry.end() && found->is_array() ? *found : no_entries();
}

template <typename Line>
void for_each_line(std::string_view diff, Line&& line) {
  // A final newline ends the last line and does not start an empty one: "a\nb\n" yields "a" and
  // "b".
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view current = diff.substr(0, end);
    if (current.ends_with('\r')) current.remove_suffix(1);
    line(current);
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
}

// The trimmed content of a line that a move can explain, with its sign: an added or removed line
// that is not a file header, and at least 8 bytes once indentation is gone.
template <typename Content>
void for_each_movable_line(std::string_view diff, Content&& content) {
  for_each_line(diff, [&](std::string_view line) {
    if (line.empty() || (line.front() != '+' && line.front() != '-')) return;
    const char sign = line.front();
    if (line.size() >= 3 && line[1] == sign && line[2] == sign) return;
    const auto trimmed = trim_unicode_space(line.substr(1));
    // Short lines recur everywhere and would pair up by chance: "return;" has 7 bytes and is
    // ignored, "return 0;" has 9 and counts.
    if (trimmed.size() >= 8) content(sign == '+', trimmed);
  });
}

// The movable lines of a whole change, each content once with its added and removed lines;
// then what is left of the moves they explain as the files take them. Open addressing over one
// array sized for every line at once: a change's hundreds of thousands of lines cost no
// allocation each, and a line's slot stays where it is.
class ContentTable {
 public:
  explicit ContentTable(std::size_t lines) {
    // The size must be a power of two for the mask in count() to work, and at least twice the
    // lines so that a probe always reaches a free slot. For 9 lines, 16 is below 18, so it becomes
    // 32.
    std::size_t size = 16;
    while (size < lines * 2) size *= 2;
    slots_.resize(size);
  }
  // The slot of `content`, one more line of its side counted; at most `lines` contents.
  std::size_t count(std::string_view content, bool added) {
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = std::hash<std::string_view>{}(content);
    std::size_t at = hash & mask;
    while (slots_[at].used && (slots_[at].hash != hash || slots_[at].content != content)) at = (at + 1) & mask;
    Slot& slot = slots_[at];
    if (!slot.used) slot = {content, hash, 0, 0, true};
    ++(added ? slot.added : slot.removed);
    return at;
  }
  // A content moves as often as it is both added and removed; both sides spend that budget.
  void make_budgets() {
    // Content added 3 times and removed once gets a budget of 1 on each side, leaving two added
    // lines as new work. From here on the counters mean what is left, so count() must not be
    // called again.
    for (Slot& slot : slots_) slot.added = slot.removed = std::min(slot.added, slot.removed);
  }
  // Spends one line of the budget of a slot's side; false when none is left.
  bool spend(std::size_t at, bool added) {
    std::uint64_t& left = added ? slots_[at].added : slots_[at].removed;
    if (left == 0) return false;
    --left;
    return true;
  }

 private:
  struct Slot {
    std::string_view content;
    std::size_t hash = 0;
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
};

// Works in passes because a line's counterpart may sit in a later file: it gathers the lines of
// every diff, counts them, sets the budgets, and only then lets the files spend them. Ten long,
// distinct lines cut from one file and pasted into another add 10 to the moved count of both.
void count_moved_lines(const nlohmann::json& changes_list, bool overflow, const nlohmann::json& extra,
                       std::vector<ChangedFile>& summary) {
  // Each path's diff: the last change that has one, else the extra list's first; with the range
  // of its movable lines.
  struct Diff {
    std::string_view text;
    std::size_t from = 0;
    std::size_t to = 0;
  };
  std::unordered_map<std::string_view, Diff> diffs;
  diffs.reserve(summary.size());
  // An available change with an empty diff, such as a pure rename, still claims its path here, so
  // the extra list cannot supply a diff for it.
  for (const auto& change : changes_list)
    if (!diff_unavailable(change, overflow)) diffs[entry_path(change)].text = text(change, "diff");
  for (const auto& entry : extra)
    if (entry.is_object() && entry.contains("diff") && entry["diff"].is_string())
      diffs.try_emplace(entry_path(entry), Diff{text(entry, "diff")});
  struct Line {
    std::string_view content;
    std::size_t slot;
    bool added;
  };
  std::vector<Line> lines;
  // The map's order is unspecified but does not affect the result: counting is independent of
  // order, and spending follows the order of the summary.
  for (auto& [path, diff] : diffs) {
    diff.from = lines.size();
    for_each_movable_line(diff.text, [&](bool added, std::string_view content) { lines.push_back({content, 0, added}); });
    diff.to = lines.size();
  }
  ContentTable contents(lines.size());
  for (Line& line : lines) line.slot = contents.count(line.content, line.added);
  contents.make_budgets();
  for (auto& file : summary) {
    const auto diff = diffs.find(file.path);
    if (diff == diffs.end()) continue;
    for (std::size_t i = diff->second.from; i < diff->second.to; ++i)
      if (contents.spend(lines[i].slot, lines[i].added)) ++file.moved;
  }
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_diff_lines(std::string_view diff) {
  std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
  for_each_line(diff, [&](std::string_view line) {
    // File headers are not content. Hunk headers and context lines match neither sign, so "@@ -1
    // +1 @@\n-a\n+b\n" gives one added and one removed.
    if (line.size() > 2 && (line.starts_with("+++") || line.starts_with("---"))) return;
    if (line.starts_with('+')) ++counts.first;
    else if (line.starts_with('-')) ++counts.second;
  });
  return counts;
}

// Answers nullopt when the line count cannot be known, as opposed to zero. A non-empty diff is
// counted even if the entry is flagged collapsed or too large, whereas diff_unavailable lets those
// flags win.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_merge_request_changes(const nlohmann::json& change) {
  if (const std::string_view diff = text(change, "diff"); !diff.empty()) return count_diff_lines(diff);
  if (flag(change, "collapsed") || flag(change, "too_large")) return std::nullopt;
  if (flag(change, "new_file") || flag(change, "deleted_file") || flag(change, "renamed_file"))
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  // With no diff and no other explanation, only differing modes show that the change really has no
  // lines, as when a file becomes executable.
  if (member(change, "a_mode") == member(change, "b_mode")) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

// An overflow of the whole response makes each entry unavailable, even one that carries diff text,
// because that text may be cut short.
bool diff_unavailable(const nlohmann::json& change, bool overflow) {
  if (overflow || flag(change, "too_large") || flag(change, "collapsed")) return true;
  if (!text(change, "diff").empty()) return false;
  if (flag(change, "new_file") || flag(change, "deleted_file") || flag(change, "renamed_file")) return false;
  return member(change, "a_mode") == member(change, "b_mode");
}

std::vector<ChangedFile> summarise_changes(const nlohmann::json& changes,
                                           const std::optional<nlohmann::json>& extra_diffs) {
  const bool overflow = flag(changes, "overflow");
  const nlohmann::json& list = array_member(changes, "changes");
  // The extra diffs may be a bare array or an object with a "diffs" array; another shape counts as
  // none.
  const nlohmann::json& extra = !extra_diffs               ? no_entries()
                                : extra_diffs->is_array() ? *extra_diffs
                                                          : array_member(*extra_diffs, "diffs");

  std::unordered_map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> overrides;
  for (const auto& entry : extra) {
    const bool has_key = !text(entry, "new_path").empty() || (entry.is_object() && entry.contains("old_path") &&
                                                              entry["old_path"].is_string());
    if (!has_key) continue;
    // For a repeated path the last countable entry wins; one that cannot be counted leaves the
    // earlier figure in place.
    if (auto counts = parse_merge_request_changes(entry)) overrides[entry_path(entry)] = *counts;
  }

  std::vector<ChangedFile> summary;
  summary.reserve(list.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(list.size());
  for (const auto& change : list) {
    const std::string_view path = entry_path(change);
    std::pair<std::uint64_t, std::uint64_t> counts;
    if (diff_unavailable(change, overflow)) {
      const auto found = overrides.find(path);
      // With no substitute the row carries kUnknownLines as its added count, so the missing diff
      // is not mistaken for an empty one.
      counts = found == overrides.end() ? std::pair<std::uint64_t, std::uint64_t>{kUnknownLines, 0} : found->second;
    } else {
      counts = count_diff_lines(text(change, "diff"));
    }
    summary.push_back({std::string(path), counts.first, counts.second, 0, flag(change, "new_file"), flag(change, "deleted_file")});
    seen.insert(path);
    const std::string_view new_path = text(change, "new_path");
    const std::string_view old_path = text(change, "old_path");
    // A rename also gets a row for the path it left, with no lines, so a reader of the paths sees
    // both ends.
    if (!new_path.empty() && !old_path.empty() && new_path != old_path) {
      summary.push_back({std::string(old_path), 0, 0, 0, false, false});
      seen.insert(old_path);
    }
  }
  // Adds the paths that only the extra list knows. An unrenamed entry has the same old and new
  // path, so the second insert fails and no duplicate row appears.
  for (const auto& entry : extra) {
    const std::string_view path = entry_path(entry);
    if (!path.empty() && seen.insert(path).second) {
      const auto counts = parse_merge_request_changes(entry).value_or(std::pair<std::uint64_t, std::uint64_t>{kUnknownLines, 0});
      summary.push_back({std::string(path), counts.first, counts.second, 0, flag(entry, "new_file"), flag(entry, "deleted_file")});
    }
    const std::string_view old_path = text(entry, "old_path");
    if (!old_path.empty() && seen.insert(old_path).second) summary.push_back({std::string(old_path), 0, 0, 0, false, false});
  }
  // Has to run last, as it looks up each row's path and the rows must all exist by then.
  count_moved_lines(list, overflow, extra, summary);
  return summary;
}

bool is_lockfile(std::string_view path) {
  const auto name = file_name(path);
  return name == "package-lock.json" || name == "pnpm-lock.yaml" || name == "Cargo.lock";
}

bool is_review_test_path(std::string_view path) {
  if (path.starts_with("tests/") || path.find("/tests/") != std::string_view::npos) return true;
  if (path.starts_with("testdata/") || path.find("/testdata/") != std::string_view::npos) return true;
  const auto name = file_name(path);
  // The name is cut at its first dot, so "gate_test.golden.json" is a test through its stem
  // "gate_test".
  if (name.substr(0, name.find('.')).ends_with("_test")) return true;
  return name.size() >= 5 && name.starts_with("test_") && name.ends_with(".py");
}

bool is_review_docs_path(std::string_view path) {
  // Tests take precedence: "tests/README.md" is a test file, not documentation.
  if (is_review_test_path(path)) return false;
  return (path.size() >= 5 && path.starts_with("docs/")) || (path.size() >= 3 && path.ends_with(".md"));
}

ReviewLineCounts count_review_lines(const std::vector<ChangedFile>& changes) {
  ReviewLineCounts counts;
  for (const auto& file : changes) {
    if (is_lockfile(file.path)) continue;
    const std::uint64_t lines = add_sat(file.added, file.removed);
    // A deleted file's lines are kept apart whatever its kind, and its moved lines are not
    // subtracted.
    if (file.deleted_file) {
      counts.deleted = add_sat(counts.deleted, lines);
      continue;
    }
    // Capped at the file's own lines so the subtraction below cannot go under zero: 30 added, 10
    // removed and 25 moved leave 15.
    const std::uint64_t moved = std::min(lines, file.moved);
    counts.moved = add_sat(counts.moved, moved);
    std::uint64_t& bucket = is_review_test_path(file.path)   ? counts.tests
                            : is_review_docs_path(file.path) ? counts.docs
                                                             : counts.production;
    bucket = add_sat(bucket, lines - moved);
  }
  return counts;
}

// Production lines count in full, tests and docs at a quarter rounded up; deleted and moved lines
// are left out. With 100 production, 30 test and 11 docs lines, 41 / 4 rounds up to 11 and the
// result is 111. Adding the remainder separately avoids an overflow that adding 3 before dividing
// could cause.
std::uint64_t review_lines(const ReviewLineCounts& counts) {
  const std::uint64_t quarter_base = add_sat(counts.tests, counts.docs);
  const std::uint64_t quarter = quarter_base / 4 + (quarter_base % 4 != 0 ? 1 : 0);
  return add_sat(counts.production, quarter);
}

// These are raw sums with moved and deleted lines included. The lockfile figure is a part of the
// total, not an addition to it.
ChangeTotals change_totals(const std::vector<ChangedFile>& changes) {
  ChangeTotals totals;
  for (const auto& file : changes) {
    const std::uint64_t lines = add_sat(file.added, file.removed);
    totals.total = add_sat(totals.total, lines);
    if (is_lockfile(file.path)) totals.lockfile = add_sat(totals.lockfile, lines);
  }
  return totals;
}

}  // namespace tavrel
