#pragma once
// Changed lines and moved code of the working tree against a base commit: which added lines are
// new code, which were cut from somewhere and pasted unchanged, which files lost lines.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {
class CommandRunner;
}

namespace tavrel::gate {

/// Runs git with `args` in `dir` and gives its output split into lines: "git <first>: <error>"
/// when it cannot start, "git <first> exited <code>" when it fails.
std::expected<std::vector<std::string>, std::string> git_output_lines(CommandRunner& runner,
                                                                      const std::filesystem::path& dir,
                                                                      const std::vector<std::string>& args);

/// The file a diff's "--- a/<path>" or "+++ b/<path>" header line names, `side` ("a/" or "b/")
/// taken off, as git wrote it or quoted (a byte above 0x7F, a quote, a control character) and read
/// back to its bytes; git ends the header with a tab where the name holds a blank. None for
/// /dev/null or a quoted form cut short: the one reader of a diff header's path.
std::optional<std::string> diff_header_path(std::string_view line, std::string_view side);
/// The options of every `git diff` whose headers `diff_header_path` reads: git's own diff, its
/// sides named "a/" and "b/" whatever the person's configuration says (diff.noprefix,
/// diff.mnemonicPrefix, an external diff program).
inline const std::vector<std::string> kDiffHeaderOptions = {"--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"};

/// The changed and moved lines of the working tree against a base commit.
struct MoveIndex {
  std::filesystem::path work_dir;
  /// Added lines that are neither trivial nor moved, per path.
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> changed_lines;
  /// Moved lines per path: (line number, old path), in the order they were met.
  std::unordered_map<std::string, std::vector<std::pair<std::uint64_t, std::string>>> moved_lines;
  /// Old paths that lost at least one line, sorted.
  std::set<std::string> lost_files;
  /// The lines of the files read so far.
  mutable std::unordered_map<std::string, std::shared_ptr<const std::vector<std::string>>> file_cache;
};

/// Builds the index with `git diff` against `base` and, unless CI or CHECK_COMMITTED_ONLY is set,
/// the untracked files.
std::expected<MoveIndex, std::string> changed_lines_since(std::string_view base, const std::filesystem::path& work_dir,
                                                          const Env& env, CommandRunner& runner);
/// The lines of a file under the index's folder (empty when unreadable); read once per index.
std::shared_ptr<const std::vector<std::string>> file_lines(const MoveIndex& index, const std::string& path);
/// True when the span's lines hold no changed line (a span with a real body is judged by its
/// body, so a changed signature or closing line does not count).
bool span_unchanged(const MoveIndex& index, const std::string& path, std::uint64_t start, std::uint64_t end);

}  // namespace tavrel::gate
