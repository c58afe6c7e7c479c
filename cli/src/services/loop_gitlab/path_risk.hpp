#pragma once
// How far a change to one repository path may go on its own: one constant table of ordered rules
// gives every path a risk tier and a protection class, and every stage of the loop (the gate,
// intake, review, repair, planning, the debt pass) asks the same table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// What a path's class asks of the merge gate: nothing extra, the veto window and both review
/// lenses, or a person's merge.
enum class PathClass : std::uint8_t { kOrdinary = 0, kProtected = 1, kPersonOnly = 2 };

/// A path's risk: its tier, 0 to 3, and its class.
struct PathRisk {
  std::uint8_t tier = 2;
  PathClass path_class = PathClass::kOrdinary;
  bool operator==(const PathRisk&) const = default;
};

/// The risk of a repository-relative path ("/" separated, compared byte for byte, nothing
/// normalised): the first rule of the table that matches, else tier 2, ordinary. Never fails.
PathRisk classify_repo_path(std::string_view path);

/// True for a source file of the portal's web front end: under "portal/web/src/", ending in
/// ".ts" or ".tsx", and neither a test (".test.ts", ".test.tsx") nor a declaration (".d.ts").
bool is_web_source_path(std::string_view path);

/// The repository paths named in `text` that the table protects (class other than ordinary),
/// sorted bytewise, each once. Tokens end at white space and at " ' ( ) * , ; < > [ ] and the
/// backtick; leading "./" and "/" and trailing ". : ! ?" are dropped; a token counts when it
/// holds a "/" or is exactly "CLAUDE.md" or ".gitlab-ci.yml", and a folder named without its
/// final "/" is tried with one.
std::vector<std::string> protected_paths_in_text(std::string_view text);

}  // namespace tavrel
