/*
 * Turns the text output of other tools into figures about the code: lines changed per file, the
 * files with the most change, a total of lines and a share of caught results. The functions that
 * take a whole text go line by line and skip what they cannot read, so stray lines do no harm. The
 * numstat parser and the lockfile test also serve the commit history reader, so a change to either
 * affects both.
 */
#include "cli/src/health/code_size.hpp"

#include <algorithm>
#include <map>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::health {

// Only the first two tabs split the line: `3\t1\tsrc/a.cpp` gives 3, 1 and the path. The path
// stays as git wrote it, so undoing quotes and renames is left to the caller.
std::optional<NumstatLine> parse_numstat_line(std::string_view line) {
  auto first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto added = parse_decimal(line.substr(0, first));
  auto removed = parse_decimal(line.substr(first + 1, second - first - 1));
  if (!added || !removed) return std::nullopt;
  return NumstatLine{*added, *removed, std::string(line.substr(second + 1))};
}

// Tests only the ending, so lockfiles in subdirectories match too. A quoted path ends in a quote
// mark and has to be unquoted first.
bool is_lockfile_path(std::string_view path) {
  return path.ends_with(".lock") || path.ends_with("package-lock.json") || path.ends_with("pnpm-lock.yaml");
}

std::vector<Hotspot> compute_hotspots(std::string_view log, std::size_t limit) {
  std::map<std::string, Hotspot> by_path;
  for (std::string_view line : text_lines(log)) {
    if (line.starts_with("@@")) continue;
    auto change = parse_numstat_line(line);
    if (!change) continue;
    // Git writes a byte above 0x7F of a name as an escape: read back, the name is text again.
    const auto read = read_git_path(change->path);
    if (!read || read->empty()) continue;
    const std::string path = utf8_lossy(*read);
    if (is_lockfile_path(path)) continue;
    Hotspot& spot = by_path[path];
    spot.path = path;
    spot.commits += 1;
    spot.lines += change->added + change->removed;
  }
  std::vector<Hotspot> spots;
  for (auto& [path, spot] : by_path) spots.push_back(std::move(spot));
  // The rank is commits times lines: 3 commits with 40 lines score 120 and come before 1 commit
  // with 100. The cut to limit has to follow the sort.
  std::stable_sort(spots.begin(), spots.end(), [](const Hotspot& a, const Hotspot& b) {
    return a.commits * a.lines > b.commits * b.lines;  // the map gave path order for ties
  });
  if (spots.size() > limit) spots.resize(limit);
  return spots;
}

std::optional<std::uint64_t> count_lines_of_code(std::string_view grep_output) {
  std::uint64_t total = 0;
  for (std::string_view line : text_lines(grep_output)) {
    // Searches from the right because the path may itself hold a colon; the count stands after the
    // last one.
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto count = parse_decimal(line.substr(colon + 1))) total += *count;
  }
  if (total == 0) return std::nullopt;
  return total;
}

std::optional<double> mutation_score(std::string_view summary) {
  std::uint64_t caught = 0;
  std::uint64_t rest = 0;
  for (std::string_view line : text_lines(summary)) {
    if (!line.starts_with("portal/")) continue;
    const auto words = split_blank_fields(line);
    // Reads the number that follows a word, so `caught 8 missed 1 timeout 1` gives 8, 1 and 1.
    auto after = [&](std::string_view word) -> std::optional<std::uint64_t> {
      auto found = std::find(words.begin(), words.end(), word);
      if (found == words.end() || found + 1 == words.end()) return std::nullopt;
      return parse_decimal(*(found + 1));
    };
    auto c = after("caught");
    auto m = after("missed");
    auto t = after("timeout");
    // A line lacking any of the three counts is left out whole, so a partial one cannot shift the
    // ratio.
    if (!c || !m || !t) continue;
    caught += *c;
    rest += *m + *t;
  }
  // Avoids dividing by zero. Timeouts count against the score: 8 caught, 1 missed and 1 timeout
  // give 8 / 10 = 0.8.
  if (caught + rest == 0) return std::nullopt;
  return static_cast<double>(caught) / static_cast<double>(caught + rest);
}

}  // namespace tavrel::health
