// The normalize mode of `check ratchet`: a tool's report becomes the findings file, optionally
// compared with a BASE report, cut to the changed lines, marked from a new-only report, and
// purged of file-size findings on files carved out of a bigger one.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/check/gate_text.hpp"
#include "cli/src/check/moves.hpp"
#include "cli/src/check/normalize.hpp"
#include "cli/src/check/tool_reports.hpp"

namespace tavrel::gate {

namespace {

// The zero byte after each part keeps the borders apart: "a", "bc" and "ab", "c" would otherwise
// join to the same text.
std::string identity_text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    out += part;
    out.push_back('\0');
  }
  return out;
}

std::string base_identity(const GateFinding& f) {
  return identity_text({f.rule, f.path, std::to_string(f.stable ? 0 : f.line), f.key.value_or("")});
}

// Unlike base_identity, this keeps the real line even for stable findings and leaves the key out,
// so two findings of one rule on one line are the same here.
std::string new_from_identity(const GateFinding& f) { return identity_text({f.rule, f.path, std::to_string(f.line)}); }

CommandError normalize_failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

std::expected<std::vector<GateFinding>, CommandError> read_report(const Env& env, const RatchetArgs& args,
                                                                  const std::string& file,
                                                                  const std::filesystem::path& root) {
  const auto text = read_text_file(resolve_path(env.cwd(), file));
  if (!text) return fail(normalize_failure(text.error()));
  auto findings = normalize_tool_report(args.tool, *text, root, args.strip_prefix, env);
  if (!findings) return fail(normalize_failure(findings.error()));
  return std::move(*findings);
}

}  // namespace

// Follows the last "+++ " header and files each hunk's new-side range under its path. A path gets
// its entry at the header, so a file that only lost lines is present with no ranges.
ChangedRanges parse_changed_ranges(std::string_view diff) {
  ChangedRanges ranges;
  std::string* current = nullptr;
  std::string current_path;
  for (std::string_view line : split_lf_lines(diff)) {
    if (line.starts_with("+++ ")) {
      // A header that names no file here (/dev/null, a quoted name cut short) ends the last one's hunks.
      const auto path = diff_header_path(line, "b/");
      current = path ? &current_path : nullptr;
      if (path) ranges.try_emplace(current_path = *path);
      continue;
    }
    if (!line.starts_with("@@") || current == nullptr) continue;
    for (std::string_view word : split_unicode_space(line)) {
      if (!word.starts_with("+")) continue;
      while (word.starts_with("+")) word.remove_prefix(1);
      const std::size_t comma = word.find(',');
      const auto first = parse_unsigned(word.substr(0, comma));
      if (!first) break;
      std::uint64_t count = 1;
      if (comma != std::string_view::npos) {
        const auto parsed = parse_unsigned(word.substr(comma + 1));
        if (!parsed) break;
        count = *parsed;
      }
      // A count of 0 is a pure deletion with no line on the new side; skipping it also keeps
      // "+0,0" from wrapping below zero.
      if (count > 0) ranges[*current].emplace_back(*first, *first + count - 1);
      break;
    }
  }
  return ranges;
}

// Finds the old file that gave the most moved lines, checks that they make up more than half of
// the real lines here, then asks git how long that file was at `rev`. A doubt at any of these
// steps keeps the finding.
bool keeps_carved_file_finding(const MoveIndex& index, std::string_view rev, const std::filesystem::path& root,
                               const GateFinding& finding, CommandRunner& runner) {
  const auto moved = index.moved_lines.find(finding.path);
  if (moved == index.moved_lines.end() || moved->second.empty()) return true;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (const auto& [line, old_path] : moved->second) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == old_path; });
    if (it == counts.end()) {
      counts.emplace_back(old_path, 1);
    } else {
      ++it->second;
    }
  }
  const auto* source = &counts.front();
  // The comparison is strict, so on a tie the old path met first stays the source.
  for (const auto& c : counts)
    if (c.second > source->second) source = &c;
  const std::uint64_t m = source->second;
  std::uint64_t n = 0;
  for (const std::string& line : *file_lines(index, finding.path))
    if (!has_no_word_characters(line)) ++n;
  // The source must have given more than half: with 100 real lines, 50 moved ones keep the finding
  // and 51 go on to the size check. An empty or unreadable file has n == 0 and keeps it.
  if (n == 0 || n >= 2 * m) return true;
  RunRequest request;
  request.program = "git";
  request.args = {"show", std::string(rev) + ":" + source->first};
  request.cwd = root;
  request.raw_stdout = true;
  request.max_output = kNoOutputCap;
  request.time_limit = git_transfer_limit();
  // Stays 0 when git cannot show the file, and the limit test below then keeps the finding. Line
  // feeds are counted, so a last line without one is left out.
  std::uint64_t count = 0;
  if (const auto run = runner.run(request); run && run->success)
    count = static_cast<std::uint64_t>(std::count(run->stdout_text.begin(), run->stdout_text.end(), '\n'));
  // With a limit of 500 and a size of 600, a source of 900 lines drops the finding; one of 450 was
  // within the limit and one of 550 was smaller than the file is now, so both keep it.
  return static_cast<std::uint64_t>(finding.limit) >= count || static_cast<std::uint64_t>(finding.size) > count;
}

// The steps run in a fixed order: read, compare with BASE, cut to changed lines, mark from the
// new-only report, drop carved files, write. The output is written last, so a failure in an
// earlier step returns before the findings file is touched.
Outcome run_normalize(const Env& env, CommandRunner& runner, const RatchetArgs& args) {
  if (!args.raw) return fail(normalize_failure("normalize needs --raw"));
  // Both revisions are checked before a report is read or git is started with them.
  for (const auto& [option, revision] : {std::pair{"--changed-since", args.changed_since}, std::pair{"--moves-since", args.moves_since}})
    if (revision)
      if (auto refused = require_revision(option, *revision); !refused) return fail(normalize_failure(refused.error()));
  const std::filesystem::path cwd(env.cwd());
  const std::filesystem::path root = resolve_path(cwd, args.root);
  auto findings = TAVREL_TRY(read_report(env, args, *args.raw, root));

  if (args.base_from) {
    // A BASE report made in another folder needs that folder as its root, so that its paths come
    // out comparable with those of the HEAD report.
    const std::filesystem::path base_root = args.base_root ? resolve_path(cwd, *args.base_root) : root;
    const auto base = TAVREL_TRY(read_report(env, args, *args.base_from, base_root));
    // A set, not a count: one BASE finding covers every HEAD finding with the same identity, so a
    // second copy of it is not new.
    std::unordered_set<std::string> identities;
    for (const GateFinding& f : base) identities.insert(base_identity(f));
    for (GateFinding& f : findings) {
      f.is_new = !identities.contains(base_identity(f));
      f.compared = true;
    }
  }

  if (args.changed_since) {
    RunRequest request;
    request.program = "git";
    request.args = {"diff", "-U0", "--no-color"};
    request.args.insert(request.args.end(), kDiffHeaderOptions.begin(), kDiffHeaderOptions.end());
    // Three dots compare HEAD with its merge base with the revision, so uncommitted edits and
    // later commits on the other side do not count. The moves step below reads the working tree
    // instead.
    request.args.push_back(*args.changed_since + "...HEAD");
    request.cwd = root;
    request.raw_stdout = true;
    request.max_output = kNoOutputCap;
    request.time_limit = git_transfer_limit();
    const StartReason why;
    const auto run = runner.run(request);
    if (!run) return fail(normalize_failure("git diff: " + why.text()));
    // A run without an exit code has to be caught before the next line dereferences it.
    if (!run->exit_code) return fail(normalize_failure("git diff: the program did not end by itself"));
    if (*run->exit_code != 0) return fail(normalize_failure(fmt::format("git diff exited {}", *run->exit_code)));
    const ChangedRanges ranges = parse_changed_ranges(utf8_lossy(run->stdout_text));
    std::vector<GateFinding> kept;
    for (GateFinding& f : findings) {
      const auto it = ranges.find(f.path);
      if (it == ranges.end()) continue;
      const std::uint64_t line = f.line == 0 ? 1 : f.line;
      if (std::any_of(it->second.begin(), it->second.end(),
                      [&](const auto& r) { return r.first <= line && line <= r.second; }))
        kept.push_back(std::move(f));
    }
    findings = std::move(kept);
  }

  if (args.new_from) {
    const auto listed = TAVREL_TRY(read_report(env, args, *args.new_from, root));
    std::unordered_set<std::string> identities;
    for (const GateFinding& f : listed) identities.insert(new_from_identity(f));
    // Overwrites the mark the BASE comparison set, in both directions, while `compared` keeps its
    // value.
    for (GateFinding& f : findings) f.is_new = identities.contains(new_from_identity(f));
  }

  if (args.moves_since) {
    auto index = changed_lines_since(*args.moves_since, root, env, runner);
    if (!index) return fail(normalize_failure(index.error()));
    std::vector<GateFinding> kept;
    // The finding is moved only after the test has read it. The test may start one `git show` per
    // finding.
    for (GateFinding& f : findings)
      if (keeps_carved_file_finding(*index, *args.moves_since, root, f, runner)) kept.push_back(std::move(f));
    findings = std::move(kept);
  }

  const auto written = write_findings_file(resolve_path(cwd, args.out), findings, root);
  if (!written) return fail(normalize_failure(written.error()));
  // Success means the file was written, with or without findings in it; the exit code does not
  // tell whether any are new.
  return exit_code::kDone;
}

// Any mode other than kRatchet runs normalize, so a new mode needs its own branch here.
Outcome run_ratchet_operation(const Env& env, CommandRunner& runner, const RatchetArgs& args) {
  if (args.mode == RatchetMode::kRatchet) return run_ratchet_mode(env, runner, args);
  return run_normalize(env, runner, args);
}

}  // namespace tavrel::gate
