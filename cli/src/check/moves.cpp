/*
 * Sorts the added lines of a git diff into new and moved ones by pairing them with removed lines
 * of the same text, then answers whether a span of lines touches a new one. Pairing waits until
 * the whole diff and the untracked files are read, since a paste can come before its cut in the
 * diff. The index carries both the result and a cache of file contents, so a later span question
 * works on the text as it was first read.
 */
#include "cli/src/check/moves.hpp"

#include <algorithm>
#include <deque>
#include <fstream>

#include <fmt/format.h>

#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/gate_text.hpp"
#include "cli/src/check/pattern.hpp"

namespace tavrel::gate {

std::expected<std::vector<std::string>, std::string> git_output_lines(CommandRunner& runner,
                                                                      const std::filesystem::path& dir,
                                                                      const std::vector<std::string>& args) {
  RunRequest request;
  request.program = "git";
  request.args = args;
  request.cwd = dir;
  request.time_limit = git_transfer_limit();
  request.max_output = kNoOutputCap;
  request.raw_stdout = true;
  const StartReason reason;
  const auto run = runner.run(request);
  if (!run || (!run->exit_code && !run->success)) {
    const std::string why = run ? run->stderr_text : reason.text();
    return std::unexpected(fmt::format("git {}: {}", args.front(), why));
  }
  // The branch above has already returned for a failed run without an exit code, so the
  // dereference here has a value.
  if (!run->success) return std::unexpected(fmt::format("git {} exited {}", args.front(), *run->exit_code));
  return split_lines_universal(utf8_lossy(run->stdout_text));
}

// An unreadable file and one that is not valid UTF-8 both give an empty list, and that answer is
// cached too: a file that appears or changes later is not seen by the same index.
std::shared_ptr<const std::vector<std::string>> file_lines(const MoveIndex& index, const std::string& path) {
  if (const auto it = index.file_cache.find(path); it != index.file_cache.end()) return it->second;
  auto lines = std::make_shared<std::vector<std::string>>();
  if (const auto text = read_file_bytes(index.work_dir / path); text && is_valid_utf8(*text))
    *lines = split_lines_universal(*text);
  index.file_cache.emplace(path, lines);
  return lines;
}

// The line must hold at least the four characters of its marker, which callers check first. "+++
// b/x y.ts" with a final tab gives "x y.ts"; "/dev/null" lacks the side and gives none.
std::optional<std::string> diff_header_path(std::string_view line, std::string_view side) {
  std::string_view written = line.substr(4);
  if (written.ends_with('\t')) written.remove_suffix(1);
  auto path = read_git_path(written);
  if (!path || !path->starts_with(side)) return std::nullopt;
  return path->substr(side.size());
}

namespace {

struct AddedLine {
  std::string path;
  std::uint64_t number;
  std::string text;
};

// The first new-side line of a hunk header: "@@ -0,0 +11,4 @@" gives 11. A header that does not
// match, or a number too large, gives 0.
std::uint64_t hunk_start(const std::string& line) {
  static const Pattern pattern = *Pattern::compile(R"(^@@ -\S+ \+(\d+))");
  const auto match = pattern.match(line);
  if (!match) return 0;
  return parse_unsigned((*match)[1].value_or("")).value_or(0);
}


}  // namespace

std::expected<MoveIndex, std::string> changed_lines_since(std::string_view base, const std::filesystem::path& work_dir,
                                                          const Env& env, CommandRunner& runner) {
  MoveIndex index;
  index.work_dir = work_dir;
  // With -U0 the hunks carry no context lines. The loop below advances its line number on added
  // lines alone, so context would make every later number in the hunk too small.
  std::vector<std::string> args = {"diff", "-U0", "--no-renames", "--no-color"};
  args.insert(args.end(), kDiffHeaderOptions.begin(), kDiffHeaderOptions.end());
  args.push_back(std::string(base));
  auto diff = git_output_lines(runner, work_dir, args);
  if (!diff) return std::unexpected(diff.error());

  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  std::uint64_t current = 0;
  std::unordered_map<std::string, std::deque<std::string>> removed;
  std::vector<AddedLine> added;
  for (const std::string& line : *diff) {
    if (line.empty()) continue;
    // The header tests come before the single "-" and "+" tests, which would otherwise take a
    // header for a removed or added line.
    if (line.starts_with("--- ")) {
      old_path = diff_header_path(line, "a/");
    } else if (line.starts_with("+++ ")) {
      new_path = diff_header_path(line, "b/");
    } else if (line.starts_with("@@")) {
      current = hunk_start(line);
    } else if (line.front() == '-') {
      // The key has its whitespace collapsed, so a line pasted at another indentation still
      // matches. Each removal queues its own path, duplicates included.
      if (old_path) removed[collapse_whitespace(std::string_view(line).substr(1))].push_back(*old_path);
    } else if (line.front() == '+') {
      if (new_path) added.push_back({*new_path, current++, line.substr(1)});
    }
  }

  const auto set = [&](std::string_view name) {
    const auto value = env.get(name);
    return value && !value->empty();
  };
  if (!set("CI") && !set("CHECK_COMMITTED_ONLY")) {
    auto untracked = run_git_paths(runner, work_dir, {"ls-files", "--others", "--exclude-standard"});
    if (!untracked) return std::unexpected(untracked.error());
    // As the diff's paths are: text, the findings carry them.
    for (const std::string& listed : *untracked) {
      const std::string path = utf8_lossy(listed);
      const auto lines = file_lines(index, path);
      for (std::size_t k = 0; k < lines->size(); ++k) added.push_back({path, k + 1, (*lines)[k]});
    }
  }

  // Taken before the pairing below, which empties the queues. Lines of mere punctuation count here
  // too, so a file that lost just a brace is listed.
  for (const auto& [text, paths] : removed) index.lost_files.insert(paths.begin(), paths.end());

  // Each removed line pays for one added line, oldest first: with "dup();" removed from x.ts and
  // y.ts and added three times, the first two are moved and the third is changed.
  for (AddedLine& line : added) {
    if (has_no_word_characters(line.text)) continue;
    const auto queue = removed.find(collapse_whitespace(line.text));
    if (queue != removed.end() && !queue->second.empty()) {
      index.moved_lines[line.path].emplace_back(line.number, std::move(queue->second.front()));
      queue->second.pop_front();
    } else {
      index.changed_lines[line.path].insert(line.number);
    }
  }
  return index;
}

bool span_unchanged(const MoveIndex& index, const std::string& path, std::uint64_t start, std::uint64_t end) {
  const auto lines = file_lines(index, path);
  const std::uint64_t n = lines->size();
  const std::uint64_t from = std::min(start, n);
  const std::uint64_t to = end == 0 ? (n == 0 ? 0 : n - 1) : std::min(end - 1, n);
  bool real_body = false;
  for (std::uint64_t i = from; i < to; ++i)
    if (!has_no_word_characters((*lines)[i])) {
      real_body = true;
      break;
    }
  if (real_body) {
    start = start + 1;
    end = end == 0 ? 0 : end - 1;
  }
  if (start > end) return true;
  const auto changed = index.changed_lines.find(path);
  if (changed == index.changed_lines.end() || changed->second.empty()) return true;
  // Both ways give the same answer; this one walks the changed lines when the span is longer than
  // their set. The subtraction cannot wrap, as start > end has returned.
  if (end - start >= changed->second.size()) {
    return std::none_of(changed->second.begin(), changed->second.end(),
                        [&](std::uint64_t line) { return line >= start && line <= end; });
  }
  for (std::uint64_t line = start; line <= end; ++line)
    if (changed->second.contains(line)) return false;
  return true;
}

}  // namespace tavrel::gate
