/*
 * Turns measured debt candidates into refactoring issues in two stages: selection, then wording.
 * Selection drops candidates without churn, lines or an owner area, and those an open issue
 * already shows as a code span, then ranks the rest and cuts the list. The text functions build
 * the title, description and labels from one chosen candidate. The stages are tied together by the
 * quoted path: titles and bodies write it with markdown_code and a later selection searches for
 * that form, so a change in quoting would make covered files look uncovered.
 */
#include "cli/src/services/loop_debt/debt_issues.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"
#include "cli/src/services/loop_gitlab/refactor_share.hpp"

namespace tavrel {
namespace {

constexpr std::uint64_t kLimit = 1500;
constexpr std::uint64_t kTestLimit = 3000;

struct OwnerPrefixes {
  std::string_view area;
  std::vector<std::string_view> prefixes;
};

// Searched from the top, and the first matching prefix wins. Only some folders below docs/ are
// listed, so docs/other/x.md belongs to no area.
const OwnerPrefixes kOwners[] = {
    {"corvexa", {"infra/", "images/", "targets/", "docs/runbooks/", "docs/design/"}},
    {"portal",
     {"portal/", "docs/start/", "docs/guides/", "docs/index.md", "docs/index.fr.md", "docs/index.es.md", "mkdocs.yml"}},
    {"miltrane", {"lab/"}},
};

// The root folder needs its own test because "/tests/" starts with a slash: "tests/big.rs" matches
// only the first check, "lab/tests/y.py" only the second, and "contests/a.rs" neither.
bool is_test_path(std::string_view path) {
  return path.starts_with("tests/") || path.find("/tests/") != std::string_view::npos || path.ends_with(".test.ts") ||
         path.ends_with(".test.tsx");
}

std::uint64_t size_limit(const DebtCandidate& candidate) { return is_test_path(candidate.path) ? kTestLimit : kLimit; }

// The result is a view into `path`, which must outlive it. The "." for a file at the root keeps
// the module path well formed: build.rs leads to ./build/<name>.
std::string_view directory_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// Only the last extension goes, so x.test.ts gives x.test; a name without a dot is kept whole.
std::string_view stem_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.substr(0, name.rfind('.'));
}

// Whether `text` shows `path` as a code span: in the fenced form issues are filed with, or between
// two single backticks as issues filed before did, whatever the path held.
bool names_as_code(std::string_view text, std::string_view path) {
  if (text.find(markdown_code(path)) != std::string_view::npos) return true;
  // Each occurrence is tried, since a text may mention the path bare first and quoted later. The
  // backticks must touch both ends, so a longer quoted path that merely contains this one does not
  // count.
  for (std::size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const std::size_t end = at + path.size();
    if (at > 0 && text[at - 1] == '`' && end < text.size() && text[end] == '`') return true;
  }
  return false;
}

// The weight runs from 1 to 3, one more for a sole author and one more for any coupling. With 1000
// lines and 3 commits a plain file scores 3000, and one with a sole author 6000. This is used for
// ordering only; the issue body shows the unweighted product.
std::uint64_t rank_score(const DebtCandidate& c) {
  const std::uint64_t weight = 1 + (c.sole_author ? 1 : 0) + (c.coupled.empty() ? 0 : 1);
  return weight * c.lines * c.commits;
}

}  // namespace

// The returned view points at the constant table, not at `path`, so it stays valid after the path
// is gone.
std::optional<std::string_view> owner_area_of_path(std::string_view path) {
  for (const auto& owner : kOwners)
    for (std::string_view prefix : owner.prefixes)
      if (path.starts_with(prefix)) return owner.area;
  return std::nullopt;
}

std::uint64_t refactor_move_lines(const DebtCandidate& candidate) {
  const std::uint64_t limit = size_limit(candidate);
  // Strictly above the limit counts as over: 2000 lines against 1500 give 500, while a test file
  // of exactly 3000 takes the quarter, 750, which the clamp lowers to 600. At the other end 200
  // lines give 50, raised to 100.
  const std::uint64_t lines = candidate.lines > limit ? candidate.lines - limit : candidate.lines / 4;
  return std::clamp<std::uint64_t>(lines, 100, 600);
}

std::vector<DebtCandidate> select_debt_candidates(const std::vector<DebtCandidate>& candidates,
                                                  const std::vector<IssueRecord>& open_refactors, std::size_t n) {
  std::vector<DebtCandidate> kept;
  for (const DebtCandidate& candidate : candidates) {
    // The owner area is required here because the issue's labels are built from it later; callers
    // rely on each chosen path having one.
    if (candidate.commits == 0 || candidate.lines == 0 || !owner_area_of_path(candidate.path)) continue;
    const bool covered = std::any_of(open_refactors.begin(), open_refactors.end(), [&](const IssueRecord& issue) {
      return names_as_code(issue.title, candidate.path) || names_as_code(issue.description, candidate.path);
    });
    if (!covered) kept.push_back(candidate);
  }
  // Breaking ties by path makes the order, and so the cut below, independent of the input order
  // for distinct paths.
  std::stable_sort(kept.begin(), kept.end(), [](const DebtCandidate& a, const DebtCandidate& b) {
    const std::uint64_t sa = rank_score(a);
    const std::uint64_t sb = rank_score(b);
    return sa != sb ? sa > sb : a.path < b.path;
  });
  // Cutting after the sort keeps the highest scores; before it, the input order would decide.
  if (kept.size() > n) kept.resize(n);
  return kept;
}

std::string refactor_issue_title(const DebtCandidate& c) {
  return fmt::format("Refactor {}: move about {} lines out ({} lines, {} commits in {} days)", markdown_code(c.path),
                     refactor_move_lines(c), c.lines, c.commits, kDebtChurnDays);
}

std::string refactor_issue_body(const DebtCandidate& c) {
  const std::uint64_t move = refactor_move_lines(c);
  const std::string_view directory = directory_of(c.path);
  const std::string_view stem = stem_of(c.path);
  const std::string path = markdown_code(c.path);
  const std::string module = markdown_code(fmt::format("{}/{}/<name>", directory, stem));
  const std::string module_files = markdown_code(fmt::format("{}/{}/**", directory, stem));
  const std::string count_lines = markdown_code("wc -l " + c.path);
  // This paragraph and the next carry their own leading blank line and are glued to the end of the
  // goal text, so an empty one leaves no gap behind.
  std::string coupling;
  if (!c.coupled.empty())
    coupling = fmt::format(
        "\n\nChange coupling: it changes together with {} (each in more than half of its commits, across module "
        "boundaries). Prefer the cut that removes this coupling, and name the coupled files in the merge request.",
        join_texts(c.coupled, ", "));
  std::string knowledge;
  if (c.sole_author)
    knowledge = fmt::format(
        "\n\nKnowledge: all its commits in the last {} days came from one author ({}). Leave the new module with a "
        "doc comment saying what it owns, so that someone else can pick it up.",
        kDebtKnowledgeDays, *c.sole_author);
  // Any class but the ordinary one asks for a person, so a newly added class lands in Tier 3 by
  // default.
  const std::string tier =
      classify_repo_path(c.path).path_class != PathClass::kOrdinary
          ? fmt::format("Tier 3: {} is a protected path of the merge gate, so a person reviews and merges it. The "
                        "change is a pure move.",
                        path)
          : std::string("Tier 1: a pure move or extract; behaviour does not change.");
  std::vector<std::string> lines;
  // The braced list must have a single element type, which is why bare literals are wrapped in
  // std::string. An empty string becomes a blank line between sections.
  for (std::string line : {
           std::string("## Goal"),
           fmt::format("{} is a hotspot: {} lines and {} commits to main in the last {} days (size × churn {}); the "
                       "gate's limit for it is {} lines. Move about {} lines (one cohesive group of definitions, with "
                       "the tests that exercise only them) into a new module {} so that the file shrinks "
                       "and the next change to it is smaller. Behaviour-preserving: a pure move or extract, no logic "
                       "edit, no rename of a public item, no new feature.{}{}",
                       path, c.lines, c.commits, kDebtChurnDays, c.lines * c.commits, size_limit(c), move, module,
                       coupling, knowledge),
           std::string(),
           std::string("## Non-goals"),
           std::string("No behaviour change, no new or changed test (the test list is only moved), no change to any "
                       "file outside the allowed paths. No second extraction: when the file is still over its limit, "
                       "the next weekly pass files another issue."),
           std::string(),
           std::string("## Allowed paths"),
           "- " + path,
           "- " + module_files + " (the new module)",
           std::string(),
           std::string("## Verification plan"),
           std::string("- The test list is unchanged: the names listed by the test runner before and after the move "
                       "are the same set (report both counts)."),
           std::string("- `just verify` is green, with no surviving or uncovered mutant."),
           fmt::format("- {} is at least {} lines smaller than at main ({}).", count_lines, move, c.lines),
           std::string("- `just check` (lizard, jscpd, file size) reports no new finding."),
           std::string(),
           std::string("## Tier hint"),
           tier,
           std::string(),
           std::string("## Dependencies"),
           std::string("None"),
       })
    lines.push_back(std::move(line));
  std::string body;
  for (const auto& line : lines) body += line + "\n";
  return body;
}

std::string refactor_issue_labels(std::string_view owner_area) {
  return "agent::ready,owner::" + std::string(owner_area) + "," + std::string(kRefactorLabel);
}

}  // namespace tavrel
