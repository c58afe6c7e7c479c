#include "cli/src/issues/gate/gate_changes.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool flag(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return false;
  const auto found = entry.find(key);
  return found != entry.end() && found->is_boolean() && found->get<bool>();
}

std::string text(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return {};
  const auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
}

nlohmann::json member(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(key);
  return found == entry.end() ? nlohmann::json() : *found;
}

// "new_path" when it is not empty, else "old_path".
std::string entry_path(const nlohmann::json& entry) {
  std::string path = text(entry, "new_path");
  return path.empty() ? text(entry, "old_path") : path;
}

template <typename Line>
void for_each_line(std::string_view diff, Line&& line) {
  while (!diff.empty()) {
    const auto end = diff.find('\n');
    std::string_view current = diff.substr(0, end);
    if (current.ends_with('\r')) current.remove_suffix(1);
    line(current);
    if (end == std::string_view::npos) break;
    diff.remove_prefix(end + 1);
  }
}

// The trimmed contents of the lines of `sign` that a move can explain: not a file header, and
// at least 8 bytes once indentation is gone.
std::vector<std::string_view> signed_line_contents(std::string_view diff, char sign) {
  std::vector<std::string_view> contents;
  const std::string triple(3, sign);
  for_each_line(diff, [&](std::string_view line) {
    if (line.empty() || line.front() != sign || line.starts_with(triple)) return;
    const auto content = trim_unicode_space(line.substr(1));
    if (content.size() >= 8) contents.push_back(content);
  });
  return contents;
}

void count_moved_lines(const nlohmann::json& changes_list, bool overflow, const nlohmann::json& extra,
                       std::vector<ChangedFile>& summary) {
  std::map<std::string, std::string> diffs;
  for (const auto& change : changes_list)
    if (!diff_unavailable(change, overflow)) diffs[entry_path(change)] = text(change, "diff");
  for (const auto& entry : extra)
    if (entry.is_object() && entry.contains("diff") && entry["diff"].is_string())
      diffs.try_emplace(entry_path(entry), entry["diff"].get<std::string>());
  std::map<std::string_view, std::uint64_t> plus;
  std::map<std::string_view, std::uint64_t> minus;
  for (const auto& [path, diff] : diffs) {
    for (auto content : signed_line_contents(diff, '+')) ++plus[content];
    for (auto content : signed_line_contents(diff, '-')) ++minus[content];
  }
  std::map<std::string_view, std::uint64_t> added_budget;
  for (const auto& [content, count] : plus)
    if (auto other = minus.find(content); other != minus.end()) added_budget[content] = std::min(count, other->second);
  auto removed_budget = added_budget;
  for (auto& file : summary) {
    const auto diff = diffs.find(file.path);
    if (diff == diffs.end()) continue;
    for (auto [sign, budget] : {std::pair{'+', &added_budget}, std::pair{'-', &removed_budget}})
      for (auto content : signed_line_contents(diff->second, sign))
        if (auto left = budget->find(content); left != budget->end() && left->second > 0) {
          --left->second;
          ++file.moved;
        }
  }
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> count_diff_lines(std::string_view diff) {
  std::pair<std::uint64_t, std::uint64_t> counts{0, 0};
  for_each_line(diff, [&](std::string_view line) {
    if (line.size() > 2 && (line.starts_with("+++") || line.starts_with("---"))) return;
    if (line.starts_with('+')) ++counts.first;
    else if (line.starts_with('-')) ++counts.second;
  });
  return counts;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_merge_request_changes(const nlohmann::json& change) {
  if (const std::string diff = text(change, "diff"); !diff.empty()) return count_diff_lines(diff);
  if (flag(change, "collapsed") || flag(change, "too_large")) return std::nullopt;
  if (flag(change, "new_file") || flag(change, "deleted_file") || flag(change, "renamed_file"))
    return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  if (member(change, "a_mode") == member(change, "b_mode")) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

bool diff_unavailable(const nlohmann::json& change, bool overflow) {
  if (overflow || flag(change, "too_large") || flag(change, "collapsed")) return true;
  if (!text(change, "diff").empty()) return false;
  if (flag(change, "new_file") || flag(change, "deleted_file") || flag(change, "renamed_file")) return false;
  return member(change, "a_mode") == member(change, "b_mode");
}

std::vector<ChangedFile> summarise_changes(const nlohmann::json& changes,
                                           const std::optional<nlohmann::json>& extra_diffs) {
  const bool overflow = flag(changes, "overflow");
  const nlohmann::json list = changes.is_object() && changes.contains("changes") && changes["changes"].is_array()
                                  ? changes["changes"]
                                  : nlohmann::json::array();
  nlohmann::json extra = nlohmann::json::array();
  if (extra_diffs && extra_diffs->is_array())
    extra = *extra_diffs;
  else if (extra_diffs && extra_diffs->is_object() && extra_diffs->contains("diffs") &&
           (*extra_diffs)["diffs"].is_array())
    extra = (*extra_diffs)["diffs"];

  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> overrides;
  for (const auto& entry : extra) {
    const bool has_key = !text(entry, "new_path").empty() || (entry.is_object() && entry.contains("old_path") &&
                                                              entry["old_path"].is_string());
    if (!has_key) continue;
    if (auto counts = parse_merge_request_changes(entry)) overrides[entry_path(entry)] = *counts;
  }

  std::vector<ChangedFile> summary;
  std::set<std::string> seen;
  for (const auto& change : list) {
    const std::string path = entry_path(change);
    std::pair<std::uint64_t, std::uint64_t> counts;
    if (diff_unavailable(change, overflow)) {
      const auto found = overrides.find(path);
      counts = found == overrides.end() ? std::pair<std::uint64_t, std::uint64_t>{kUnknownLines, 0} : found->second;
    } else {
      counts = count_diff_lines(text(change, "diff"));
    }
    summary.push_back({path, counts.first, counts.second, 0, flag(change, "new_file"), flag(change, "deleted_file")});
    seen.insert(path);
    const std::string new_path = text(change, "new_path");
    const std::string old_path = text(change, "old_path");
    if (!new_path.empty() && !old_path.empty() && new_path != old_path) {
      summary.push_back({old_path, 0, 0, 0, false, false});
      seen.insert(old_path);
    }
  }
  for (const auto& entry : extra) {
    const std::string path = entry_path(entry);
    if (!path.empty() && seen.insert(path).second) {
      const auto counts = parse_merge_request_changes(entry).value_or(std::pair<std::uint64_t, std::uint64_t>{kUnknownLines, 0});
      summary.push_back({path, counts.first, counts.second, 0, flag(entry, "new_file"), flag(entry, "deleted_file")});
    }
    const std::string old_path = text(entry, "old_path");
    if (!old_path.empty() && seen.insert(old_path).second) summary.push_back({old_path, 0, 0, 0, false, false});
  }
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
  if (name.substr(0, name.find('.')).ends_with("_test")) return true;
  return name.size() >= 5 && name.starts_with("test_") && name.ends_with(".py");
}

bool is_review_docs_path(std::string_view path) {
  if (is_review_test_path(path)) return false;
  return (path.size() >= 5 && path.starts_with("docs/")) || (path.size() >= 3 && path.ends_with(".md"));
}

ReviewLineCounts count_review_lines(const std::vector<ChangedFile>& changes) {
  ReviewLineCounts counts;
  for (const auto& file : changes) {
    if (is_lockfile(file.path)) continue;
    const std::uint64_t lines = add_sat(file.added, file.removed);
    if (file.deleted_file) {
      counts.deleted = add_sat(counts.deleted, lines);
      continue;
    }
    const std::uint64_t moved = std::min(lines, file.moved);
    counts.moved = add_sat(counts.moved, moved);
    std::uint64_t& bucket = is_review_test_path(file.path)   ? counts.tests
                            : is_review_docs_path(file.path) ? counts.docs
                                                             : counts.production;
    bucket = add_sat(bucket, lines - moved);
  }
  return counts;
}

std::uint64_t review_lines(const ReviewLineCounts& counts) {
  const std::uint64_t quarter_base = add_sat(counts.tests, counts.docs);
  const std::uint64_t quarter = quarter_base / 4 + (quarter_base % 4 != 0 ? 1 : 0);
  return add_sat(counts.production, quarter);
}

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
