// The ratchet mode of `check ratchet`: the tool runs on the changed files of the working tree
// and on their copies as they were at BASE; a HEAD finding that BASE already had is not new.

#include <atomic>
#include <fstream>
#include <unordered_map>

#include <fmt/format.h>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/check/normalize.hpp"
#include "cli/src/check/pattern.hpp"
#include "cli/src/check/tool_reports.hpp"

namespace tavrel::gate {

namespace {

CommandError failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// The range is checked before the cast, so 2147483648 is refused instead of wrapping to a negative
// code.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  const auto value = parse_signed(text);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Splits at each comma and trims every piece. One bad piece refuses the whole value, so "0,,1"
// fails on its empty middle piece instead of being read as 0 and 1.
std::expected<std::vector<std::int32_t>, std::string> parse_ok_codes(const std::string& text) {
  std::vector<std::int32_t> codes;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto code = parse_i32(trim_unicode_space(piece));
    if (!code) return std::unexpected("invalid --ok-codes value: " + text);
    codes.push_back(*code);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return codes;
}

// Walks back from the end and counts only bytes that do not continue a UTF-8 character, so the cut
// falls at the start of a character. For "aé" and a count of 1 it passes the byte A9, counts C3
// and returns "é". A text shorter than the count comes back whole.
std::string last_characters(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  std::size_t taken = 0;
  while (start > 0 && taken < count) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++taken;
  }
  return std::string(text.substr(start));
}

// The tool started by argument vector with the files after its own arguments. A changed file's
// name is outside text: one that begins with "-" would be read as an option ("-eSC2086" tells
// shellcheck to hide a rule), so it goes as "./<path>" and its findings are mapped back.
std::expected<std::vector<GateFinding>, std::string> run_tool_command(const std::string& tool,
                                                                      const std::vector<std::string>& command,
                                                                      const std::vector<std::string>& files,
                                                                      const std::filesystem::path& dir,
                                                                      const std::vector<std::int32_t>& ok_codes,
                                                                      const Env& env, CommandRunner& runner) {
  RunRequest request;
  request.program = command.front();
  request.args.assign(command.begin() + 1, command.end());
  std::unordered_map<std::string, std::string> listed_as;
  for (const std::string& file : files) {
    if (!file.starts_with('-')) {
      request.args.push_back(file);
      continue;
    }
    request.args.push_back("./" + file);
    listed_as.emplace(request.args.back(), file);
  }
  request.cwd = dir;
  request.time_limit = kNoTimeLimit;
  request.max_output = kNoOutputCap;
  // The reader gets the output as the tool wrote it: white space around it can matter (a
  // gitleaks output of blanks alone is no report, while an empty one is).
  request.raw_stdout = true;
  const StartReason why;
  const auto run = runner.run(request);
  if (!run) return std::unexpected(tool + ": " + why.text());
  if (!run->exit_code) {
    return std::unexpected(fmt::format("{}: {}", tool, run->stderr_text.empty() ? "the program did not end by itself"
                                                                                 : last_characters(run->stderr_text, 500)));
  }
  // Many checkers exit with a code other than zero when they have findings, so the caller's list
  // decides which codes count as a finished run.
  if (std::find(ok_codes.begin(), ok_codes.end(), *run->exit_code) == ok_codes.end()) {
    return std::unexpected(
        fmt::format("{} exited {}: {}", tool, *run->exit_code,
                    std::string(trim_unicode_space(last_characters(run->stderr_text, 500)))));
  }
  auto findings = normalize_tool_report(tool, utf8_lossy(run->stdout_text), dir, {}, env);
  if (!findings) return std::unexpected(fmt::format("{}: unreadable output ({})", tool, findings.error()));
  for (GateFinding& finding : *findings)
    if (const auto it = listed_as.find(finding.path); it != listed_as.end()) finding.path = it->second;
  return findings;
}

// The first of the three variables that is set and not empty wins, in this order; the fixed folder
// is the last resort.
std::filesystem::path temporary_root(const Env& env) {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    if (const auto value = env.get_nonempty(name)) return std::filesystem::path(std::string(*value));
#ifdef _WIN32
  return std::filesystem::path("C:\\Windows\\Temp");
#else
  return std::filesystem::path("/tmp");
#endif
}

// The process id in the folder name keeps parallel runs apart; this counter keeps apart the
// folders and the retries within one process.
std::atomic<std::uint64_t> folder_counter{0};

// The BASE folder: a private folder that is removed when the run ends, whichever way.
class BaseFolder {
 public:
  static std::expected<BaseFolder, std::string> create(const Env& env) {
    const std::filesystem::path parent = temporary_root(env);
    // A name that is already taken, whether it shows as false without an error or as file_exists,
    // leads to the next counter value, ten tries at most. Any other error ends the search at once,
    // since a new name would not cure it.
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::filesystem::path path =
          parent / fmt::format("tavrel-ratchet-{}-{}", current_process_id(), folder_counter++);
      std::error_code ec;
      // True only when this call made the folder, so a folder that was already there is not taken
      // over and later deleted.
      if (std::filesystem::create_directory(path, ec)) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
        return BaseFolder(path);
      }
      if (ec && ec != std::errc::file_exists) return std::unexpected(path.string() + ": " + ec.message());
    }
    return std::unexpected(std::string("could not create a temporary directory"));
  }
  // A moved-from path has no guaranteed value, so it is cleared by hand; otherwise both
  // destructors could remove the same folder while the new owner still uses it.
  BaseFolder(BaseFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  BaseFolder& operator=(BaseFolder&&) = delete;
  ~BaseFolder() {
    if (path_.empty()) return;
    // A destructor has no way to return an error, so a failed removal does not change the result
    // of the run.
    std::error_code ignored;
    remove_tree(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit BaseFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A path from the caller's list that stays inside the BASE copy.
bool stays_inside(const std::string& path) {
  const std::filesystem::path p(path);
  // Joining a folder with a rooted path drops the folder: "/tmp/base" / "/etc/x" is "/etc/x", and
  // the copy would be written there.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  // Any ".." part is refused, even in "a/../b", which would end up inside again.
  for (const auto& part : p)
    if (part == "..") return false;
  return !path.empty();
}

}  // namespace

// Reads pieces of the form "<number> <word>" in any order: "50 NLOC, 20 CCN, 120 length" gives
// nloc 50, ccn 20 and length 120. Pieces with other words are passed over, but all three values
// must be there and parse, or the result is none.
std::optional<LizardMetrics> parse_lizard_metrics(std::string_view text) {
  std::optional<std::int64_t> nloc, ccn, length;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    // The last piece has no comma after it. Taking the end of the text puts start one past the
    // size, which ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    const auto words = split_unicode_space(text.substr(start, comma - start));
    start = comma + 1;
    if (words.size() < 2) continue;
    std::optional<std::int64_t>* slot = words[1] == "NLOC" ? &nloc : words[1] == "CCN" ? &ccn : words[1] == "length" ? &length : nullptr;
    if (slot == nullptr) continue;
    *slot = parse_signed(words[0]);
  }
  if (!nloc || !ccn || !length) return std::nullopt;
  return LizardMetrics{*nloc, *ccn, *length};
}

// Compares the three sizes one by one, so a fall in one does not make up for a rise in another:
// 120 to 130 lines with CCN 20 to 10 is still growth. None means either that nothing grew or that
// one side has no readable metrics; run_ratchet_mode lets the base finding absorb the head finding
// in both cases.
std::optional<std::string> metric_growth(const GateFinding& base, const GateFinding& head) {
  if (!base.metrics || !head.metrics) return std::nullopt;
  const auto b = parse_lizard_metrics(*base.metrics);
  const auto h = parse_lizard_metrics(*head.metrics);
  if (!b || !h) return std::nullopt;
  std::vector<std::string> phrases;
  if (b->length < h->length) phrases.push_back(fmt::format("from {} to {} lines", b->length, h->length));
  if (b->nloc < h->nloc) phrases.push_back(fmt::format("NLOC from {} to {}", b->nloc, h->nloc));
  if (b->ccn < h->ccn) phrases.push_back(fmt::format("CCN from {} to {}", b->ccn, h->ccn));
  if (phrases.empty()) return std::nullopt;
  std::string out = phrases.front();
  for (std::size_t i = 1; i < phrases.size(); ++i) out += ", " + phrases[i];
  return out;
}

// Runs the tool at HEAD, then on copies of the same files from BASE, and lets each BASE finding
// absorb at most one HEAD finding per pass: first by fingerprint, then, with moves, by rule and
// anchor. The findings are written as the last step, so an error on the way returns before the
// output file is touched.
Outcome run_ratchet_mode(const Env& env, CommandRunner& runner, const RatchetArgs& args) {
  if (!args.files_from) return fail(failure("ratchet needs --files-from"));
  const std::filesystem::path cwd(env.cwd());
  const std::filesystem::path out = resolve_path(cwd, args.out);
  auto files = read_path_list(resolve_path(cwd, *args.files_from));
  if (!files) return fail(failure(files.error()));
  // Handled before the command is looked at, so an empty list succeeds even without a command and
  // still leaves a valid output file.
  if (files->empty()) {
    if (auto written = write_findings_file(out, {}, cwd); !written) return fail(failure(written.error()));
    return exit_code::kDone;
  }
  std::vector<std::string> command = args.cmd;
  if (!command.empty() && command.front() == "--") command.erase(command.begin());
  if (command.empty()) return fail(failure("ratchet needs a command after --"));
  auto ok_codes = parse_ok_codes(args.ok_codes);
  if (!ok_codes) return fail(failure(ok_codes.error()));
  // Has to come before the base reaches a git argument list, where a value such as "--output=x"
  // would be read as an option. An empty base gets past it and means that nothing is compared.
  if (auto refused = require_revision("--base", args.base); !refused) return fail(failure(refused.error()));

  auto head = run_tool_command(args.tool, command, *files, cwd, *ok_codes, env, runner);
  if (!head) return fail(failure(head.error()));
  std::vector<GateFinding> findings = std::move(*head);

  if (!args.base.empty()) {
    std::vector<std::string> base_files = *files;
    std::optional<MoveIndex> index;
    if (args.moves) {
      auto built = changed_lines_since(args.base, cwd, env, runner);
      if (!built) return fail(failure(built.error()));
      index = std::move(*built);
      const auto pattern = Pattern::compile(*args.moves);
      if (!pattern) return fail(failure("--moves: " + pattern.error()));
      // Moved code may have come from a file that is not in the caller's list. The lost files that
      // match the pattern join the BASE side only, so the tool also reports what used to be there.
      for (const std::string& lost : index->lost_files)
        if (pattern->search(lost)) base_files.push_back(lost);
    }
    // A lost file can also be a listed one. Given to the tool twice, its findings could be
    // reported twice and would then absorb twice as many HEAD findings.
    std::sort(base_files.begin(), base_files.end());
    base_files.erase(std::unique(base_files.begin(), base_files.end()), base_files.end());

    auto folder = BaseFolder::create(env);
    if (!folder) return fail(failure(folder.error()));
    std::vector<std::string> present;
    for (const std::string& path : base_files) {
      // A path that is skipped here gets no BASE copy, so it adds nothing that could absorb its
      // HEAD findings.
      if (!stays_inside(path)) continue;
      RunRequest request;
      request.program = "git";
      request.args = {"show", args.base + ":" + path};
      request.cwd = cwd;
      // The copy must hold the file's exact bytes, as lines and anchors are taken from it.
      request.raw_stdout = true;
      request.max_output = kNoOutputCap;
      request.time_limit = git_transfer_limit();
      const StartReason why;
      const auto run = runner.run(request);
      if (!run) return fail(failure("git show " + path + ": " + why.text()));
      // Git started but could not show the file, for example because it was added after BASE or
      // BASE is unknown. That is no error: there is just nothing to compare with.
      if (!run->success) continue;
      const std::filesystem::path copy = folder->path() / path;
      std::error_code ec;
      std::filesystem::create_directories(copy.parent_path(), ec);
      if (ec) return fail(failure(copy.parent_path().string() + ": " + ec.message()));
      std::ofstream file(copy, std::ios::binary | std::ios::trunc);
      file.write(run->stdout_text.data(), static_cast<std::streamsize>(run->stdout_text.size()));
      file.close();
      // Checked after close, because buffered bytes may not reach the disk, and fail, before then.
      if (!file) return fail(failure(copy.string() + ": " + system_error_text(errno == 0 ? EIO : errno)));
      present.push_back(path);
    }

    std::vector<GateFinding> base;
    // Without any copy the tool is not started, as it would get a command with no files.
    if (!present.empty()) {
      auto run = run_tool_command(args.tool, command, present, folder->path(), *ok_codes, env, runner);
      if (!run) return fail(failure(run.error()));
      base = std::move(*run);
    }
    // base_prints[i] belongs to base[i], so the two must keep the same order and length. by_print
    // holds one index per finding, which lets two equal BASE findings absorb two HEAD findings but
    // not a third.
    std::vector<std::string> base_prints;
    std::unordered_map<std::string, std::vector<std::size_t>> by_print;
    // Each side needs its own reader, because the same path has different text in the BASE folder
    // and in the working tree.
    AnchorReader base_anchors(folder->path());
    AnchorReader head_anchors(cwd);
    for (std::size_t i = 0; i < base.size(); ++i) {
      // Kept on the finding because the move pass below uses it again as part of its key.
      base[i].anchor = base_anchors.anchor(base[i]);
      base_prints.push_back(fingerprint_of(base[i], base[i].anchor));
      by_print[base_prints.back()].push_back(i);
    }

    for (GateFinding& h : findings) {
      const auto it = by_print.find(fingerprint_of(h, head_anchors.anchor(h)));
      if (it == by_print.end() || it->second.empty()) continue;
      auto& list = it->second;
      // Takes the first BASE finding that h has not outgrown, not simply the first one. With two
      // of the same print at 120 and 140 lines, a head of 130 passes over the first and is
      // absorbed by the second.
      const auto absorbing = std::find_if(list.begin(), list.end(),
                                          [&](std::size_t c) { return !metric_growth(base[c], h); });
      if (absorbing != list.end()) {
        list.erase(absorbing);
        h.is_new = false;
      } else {
        // The search found no entry without growth, so metric_growth has a value for the front one
        // too.
        const std::string growth = *metric_growth(base[list.front()], h);
        // The BASE finding is used up although h stays new; left in the list, it could absorb
        // another HEAD finding with the same print.
        list.erase(list.begin());
        h.message += " (grew " + growth + " since the base: code over a limit can only shrink)";
      }
    }

    if (index) {
      std::unordered_map<std::string, std::size_t> leftover;
      for (const auto& [print, list] : by_print) leftover[print] = list.size();
      std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> candidates;
      for (std::size_t i = 0; i < base.size(); ++i) {
        auto& left = leftover[base_prints[i]];
        if (left == 0) continue;
        --left;
        // The key leaves out the path, so a finding can be matched with one from another file.
        candidates[{base[i].rule, base[i].anchor}].push_back(i);
      }
      for (GateFinding& h : findings) {
        if (!h.is_new) continue;
        const auto it = candidates.find({h.rule, head_anchors.anchor(h)});
        if (it == candidates.end() || it->second.empty()) continue;
        auto& list = it->second;
        // Equal metrics are enough by themselves here; the changed lines are not consulted.
        if (h.metrics && !h.metrics->empty()) {
          const auto same = std::find_if(list.begin(), list.end(),
                                         [&](std::size_t c) { return base[c].metrics == h.metrics; });
          if (same != list.end()) {
            list.erase(same);
            h.is_new = false;
            continue;
          }
        }
        // Otherwise the finding's lines must count as unchanged in the index, and the BASE value
        // must be at least as high: 150 absorbs 150 or 140, but not 151. A finding without an end
        // line is checked on its one line.
        if (span_unchanged(*index, h.path, h.line, h.end_line.value_or(h.line))) {
          const auto smaller = std::find_if(list.begin(), list.end(),
                                            [&](std::size_t c) { return base[c].value >= h.value; });
          if (smaller != list.end()) {
            list.erase(smaller);
            h.is_new = false;
          }
        }
      }
    }
  }

  if (auto written = write_findings_file(out, findings, cwd); !written) return fail(failure(written.error()));
  return exit_code::kDone;
}

}  // namespace tavrel::gate
