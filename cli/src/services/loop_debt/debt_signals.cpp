/*
 * Turns the git history of one base ref into a list of debt candidates. One log yields churn and
 * coupling, a second, longer log yields who committed to each path, and batched `git grep -c` runs
 * yield line counts. The results sit in maps keyed by path and are joined at the end, where the
 * line counts decide which paths become candidates. The base is found first and passed to each
 * later git run, so the signals all describe the same ref, and a failing log or grep ends the
 * collection.
 */
#include "cli/src/services/loop_debt/debt_signals.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

// Counts source files only and is inclusive: a commit with 30 still counts as coupling evidence,
// one with 31 does not. It also bounds the pairing work, since 30 files make at most 435 pairs.
constexpr std::size_t kMostCouplingFiles = 30;
constexpr std::uint64_t kFewestSharedCommits = 3;
constexpr std::uint64_t kFewestKnowledgeCommits = 3;
// Bounds the argument list of one grep, as the system limits its length; 450 paths make runs of
// 200, 200 and 50.
constexpr std::size_t kPathsPerGrep = 200;

// The pieces of a log printed with a NUL before each commit; the text before the first NUL is no
// commit.
template <typename Visit>
void for_each_commit(std::string_view log, Visit visit) {
  std::size_t at = log.find('\0');
  while (at != std::string_view::npos) {
    const std::size_t next = log.find('\0', at + 1);
    // The length leaves out the NULs on both sides, and the last piece has none after it, so it
    // runs to the end of the log. "\0a\0b" gives "a", then "b".
    visit(log.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    at = next;
  }
}

// The paths of a piece's lines, each without a "\r" before its "\n" and read back from git's
// quoted form where git quotes it (a `"`, a backslash, a line break); blank lines skipped.
template <typename Visit>
void for_each_line(std::string_view piece, Visit visit) {
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    std::string_view line = piece.substr(0, nl);
    // Without a final newline the whole rest is consumed, which is what ends the loop.
    piece.remove_prefix(nl == std::string_view::npos ? piece.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trim_unicode_space(line).empty()) continue;
    // The view points into a string that lives only for this call, so a visitor must copy what it
    // keeps. A line that cannot be read as a path is skipped.
    if (auto path = read_git_path(line)) visit(std::string_view(*path));
  }
}

std::string since_days(unsigned days) { return "--since=" + std::to_string(days) + ".days.ago"; }

std::expected<std::string, std::string> find_base(CommandRunner& runner, const std::filesystem::path& dir) {
  for (const char* ref : {"origin/main", "main"}) {
    // With --quiet a missing ref exits 1 and prints nothing, so that status is tolerated and the
    // empty output is what rules the ref out. A probe that fails in another way also just moves on
    // to the next ref.
    auto probe = run_debt_git(runner, dir, {"rev-parse", "--verify", "--quiet", ref}, 1);
    if (probe && !trim_unicode_space(*probe).empty()) return ref;
  }
  return std::unexpected("neither origin/main nor main exists in this checkout");
}

// The person of one commit's header: the first Co-Authored-By value without its address, else
// the author's name.
std::string commit_person(std::string_view header) {
  // The header is the author, \x01, then the trailer values separated by \x02: "Ann\x01Bob
  // <...>\x02Carol <...>" gives "Bob". When the first value is blank before its "<", the author is
  // used.
  const std::size_t mark = header.find('\x01');
  const std::string_view author = header.substr(0, mark);
  if (mark != std::string_view::npos) {
    std::string_view trailers = header.substr(mark + 1);
    std::string_view first = trailers.substr(0, trailers.find('\x02'));
    first = trim_unicode_space(first.substr(0, first.find('<')));
    if (!first.empty()) return std::string(first);
  }
  return std::string(trim_unicode_space(author));
}

// Where a line of `git grep -c` names one of the asked paths: "<base>:<path>:<count>", the path
// quoted where git quotes it.
std::optional<std::pair<std::string, std::uint64_t>> read_count_line(std::string_view line, std::string_view base) {
  // The colon must follow directly, so with the base "main" a line starting "mainline:" is
  // refused; the size check comes first to keep the index in range.
  if (!line.starts_with(base) || line.size() <= base.size() || line[base.size()] != ':') return std::nullopt;
  line.remove_prefix(base.size() + 1);
  std::string path;
  std::string_view number;
  if (line.starts_with('"')) {
    auto taken = take_git_path(line);
    // take_git_path has to move `line` past the quoted path, because what is left must be the
    // colon and the count.
    if (!taken || !line.starts_with(':')) return std::nullopt;
    path = std::move(*taken);
    number = line.substr(1);
  } else {
    // The last colon is the separator because a path may hold colons itself: "main::top.rs:9"
    // gives the path ":top.rs" and the count 9.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    path = std::string(line.substr(0, colon));
    number = line.substr(colon + 1);
  }
  // from_chars accepts no leading plus, so one is dropped here; a second one fails the digit
  // check.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), is_ascii_digit)) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
  // A count too large for 64 bits is reported as an error, and the line then gives no count
  // instead of a wrong one.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return std::pair{std::move(path), count};
}

}  // namespace

bool is_source_file(std::string_view path) {
  if (path.size() <= 2) return false;
  if (!(path.ends_with(".rs") || path.ends_with(".ts") || path.ends_with(".tsx") || path.ends_with(".py") ||
        path.ends_with(".sh")))
    return false;
  for (std::size_t start = 0; start <= path.size();) {
    // Segments are compared whole, so "x/distance/a.py" passes although it contains "dist".
    // Without a further slash the segment ends at the path's end, and the next start lies beyond
    // it, ending the loop.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    for (std::string_view skipped : {"dist", "graft", "target", "generated", "node_modules"})
      if (segment == skipped) return false;
    start = slash + 1;
  }
  return path.find(".min.") == std::string_view::npos && path.find(".generated.") == std::string_view::npos;
}

// The result is a view into `path` and must not outlive it. A file at the root is its own module,
// so two root files count as different modules.
std::string_view path_module(std::string_view path) {
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return path;
  const std::size_t second = path.find('/', first + 1);
  return path.substr(0, second == std::string_view::npos ? first : second);
}

std::expected<std::string, std::string> run_debt_git(CommandRunner& runner, const std::filesystem::path& dir,
                                                     const std::vector<std::string>& args,
                                                     std::optional<int> tolerated) {
  // Paths from the history go back to git as pathspecs: they must name files, never patterns or
  // magic; and non-ASCII names must come out as the bytes they are, not quoted.
  std::vector<std::string> full = {"--literal-pathspecs", "-c", "core.quotePath=false"};
  // Git takes its global options only before the subcommand, so the caller's arguments go last.
  full.insert(full.end(), args.begin(), args.end());
  auto run = run_git_capture_or_reason(runner, dir, "git", full);
  if (!run) return std::unexpected("git: " + run.error());
  if (run->success || (tolerated && run->status == exit_status_text(*tolerated))) return std::move(run->stdout_text);
  return std::unexpected("git " + (args.empty() ? std::string() : args.front()) + ": " +
                         std::string(trim_unicode_space(run->stderr_text)));
}

std::expected<std::vector<DebtCandidate>, std::string> collect_debt_signals(CommandRunner& runner,
                                                                            const std::filesystem::path& dir) {
  auto base = find_base(runner, dir);
  if (!base) return std::unexpected(base.error());
  // The "--" keeps a file named like the base from being read as a path.
  auto churn_log = run_debt_git(
      runner, dir, {"log", *base, since_days(kDebtChurnDays), "--no-merges", "--name-only", "--pretty=format:%x00", "--"});
  if (!churn_log) return std::unexpected(churn_log.error());

  std::map<std::string, std::uint64_t, std::less<>> churn;
  // Counts only the commits that pass the size limit, unlike churn, so sweeping commits do not
  // dilute the shares computed from it.
  std::map<std::string, std::uint64_t, std::less<>> coupling_commits;
  std::map<std::pair<std::string, std::string>, std::uint64_t> pairs;
  for_each_commit(*churn_log, [&](std::string_view piece) {
    std::set<std::string> paths;
    // The set's order puts the smaller path first in each pair, so two files share a single key
    // whatever order git lists them in.
    std::set<std::string> sources;
    for_each_line(piece, [&](std::string_view line) {
      paths.emplace(line);
      const std::string_view trimmed = trim_unicode_space(line);
      if (is_source_file(trimmed)) sources.emplace(trimmed);
    });
    // Runs before the size limit returns, so a sweeping commit still adds to the churn of its
    // files.
    for (const std::string& path : paths) ++churn[path];
    // A sweeping commit says nothing about which files belong together.
    if (sources.empty() || sources.size() > kMostCouplingFiles) return;
    for (auto a = sources.begin(); a != sources.end(); ++a) {
      ++coupling_commits[std::string(*a)];
      for (auto b = std::next(a); b != sources.end(); ++b)
        if (path_module(*a) != path_module(*b)) ++pairs[{std::string(*a), std::string(*b)}];
    }
  });
  std::map<std::string, std::vector<std::string>, std::less<>> coupled;
  for (const auto& [pair, count] : pairs) {
    const auto& [a, b] = pair;
    // Both files must share more than half of their counted commits; doubling avoids a rounded
    // division. With 3 shared, totals of 5 and 3 pass (6 > 5, 6 > 3), while a total of 6 fails (6
    // > 6).
    if (count >= kFewestSharedCommits && 2 * count > coupling_commits[a] && 2 * count > coupling_commits[b]) {
      coupled[a].push_back(b);
      coupled[b].push_back(a);
    }
  }
  for (auto& [path, list] : coupled) std::sort(list.begin(), list.end());

  auto authors_log = run_debt_git(runner, dir,
                                  {"log", *base, since_days(kDebtKnowledgeDays), "--no-merges", "--name-only",
                                   "--pretty=format:%x00%an%x01%(trailers:key=Co-Authored-By,valueonly,unfold,separator=%x02)",
                                   "--"});
  if (!authors_log) return std::unexpected(authors_log.error());
  struct Knowledge {
    std::uint64_t commits = 0;
    std::set<std::string> persons;
  };
  std::map<std::string, Knowledge, std::less<>> knowledge;
  for_each_commit(*authors_log, [&](std::string_view piece) {
    const std::size_t nl = piece.find('\n');
    std::string_view header = piece.substr(0, nl);
    if (header.ends_with('\r')) header.remove_suffix(1);
    const std::string person = commit_person(header);
    std::set<std::string> paths;
    // The guard matters for a commit without paths: npos + 1 wraps to 0 and would hand the header
    // over as a path.
    for_each_line(nl == std::string_view::npos ? std::string_view() : piece.substr(nl + 1),
                  [&](std::string_view line) { paths.emplace(trim_unicode_space(line)); });
    for (const std::string& path : paths) {
      Knowledge& k = knowledge[path];
      ++k.commits;
      k.persons.insert(person);
    }
  });

  std::vector<std::string> sources;
  for (const auto& [path, count] : churn)
    if (is_source_file(path)) sources.push_back(path);
  std::map<std::string, std::uint64_t, std::less<>> lines;
  for (std::size_t start = 0; start < sources.size(); start += kPathsPerGrep) {
    std::vector<std::string> args = {"grep", "-c", "", *base, "--"};
    const std::size_t end = std::min(sources.size(), start + kPathsPerGrep);
    args.insert(args.end(), sources.begin() + static_cast<std::ptrdiff_t>(start),
                sources.begin() + static_cast<std::ptrdiff_t>(end));
    // Git grep exits 1 when nothing matches, as when no path of the batch exists at the base any
    // more; tolerating it leaves that batch without counts instead of failing the collection.
    auto counted = run_debt_git(runner, dir, args, 1);
    if (!counted) return std::unexpected(counted.error());
    std::string_view rest = *counted;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto count = read_count_line(line, *base);
      // Only the asked paths: one git was not asked for is no count.
      if (count && churn.contains(count->first) && is_source_file(count->first)) lines[std::string(count->first)] = count->second;
    }
  }

  std::vector<DebtCandidate> candidates;
  // Walking the line counts drops churned paths that got none, such as deleted files, and the
  // map's order gives the list its bytewise order.
  for (const auto& [path, count] : lines) {
    DebtCandidate candidate;
    candidate.path = path;
    candidate.lines = count;
    if (auto it = churn.find(path); it != churn.end()) candidate.commits = it->second;
    if (auto it = coupled.find(path); it != coupled.end()) candidate.coupled = it->second;
    // Fewer than 3 commits, or a second person, leaves sole_author unset; the size check also
    // guarantees that begin() has an element.
    if (auto it = knowledge.find(path);
        it != knowledge.end() && it->second.commits >= kFewestKnowledgeCommits && it->second.persons.size() == 1)
      candidate.sole_author = *it->second.persons.begin();
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

}  // namespace tavrel
