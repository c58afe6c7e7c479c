/*
 * Runs git as a child process through the caller's runner and turns its output into values. The
 * general capture function strips the inherited repository variables and picks the time limit;
 * path lists build their own request because they need raw, uncapped output. Two process-wide
 * atomics, a bound and a pass deadline, are set and restored by scope objects and together give
 * that limit, so the bound must be in force before a pass deadline is taken. The last part holds
 * the folder of the exclude file, appends a pattern there and has git confirm the result.
 */
#include "cli/src/base/git/git.hpp"

#include "cli/src/base/git/git_pass_deadline.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/git_place.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

constexpr int kExcludeFailure = exit_code::kIncomplete;

std::unexpected<CommandError> exclude_error(const char* message) {
  return fail(kExcludeFailure, message);
}

// The bound of the innermost unattended scope; none (kNoTimeLimit) outside every scope.
std::atomic<std::int64_t> unattended_bound_ns{kNoTimeLimit.count()};
// The innermost pass's deadline on the steady clock, in nanoseconds; none (the largest count).
constexpr std::int64_t kNoDeadline = std::chrono::nanoseconds::max().count();
std::atomic<std::int64_t> pass_deadline_ns{kNoDeadline};

// The steady clock keeps a deadline in place when the wall clock is adjusted.
std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The words of a git command line as a message shows them.
std::string join_git_args(const std::vector<std::string>& args) {
  // For display only: words are not quoted, so an argument with a space in it looks like two.
  std::string joined;
  for (const std::string& word : args) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

}  // namespace

bool is_git_transfer(const std::vector<std::string>& args) {
  const std::size_t verb = git_verb_index(args);
  // An index equal to the size means that no subcommand was found.
  if (verb == args.size()) return false;
  for (std::string_view transfer : kGitRemoteVerbs)
    if (args[verb] == transfer) return true;
  return false;
}

// Outside a pass the whole bound applies to each run; inside one, runs share what is left of it.
// With a bound of 1800 s and 1500 s of the pass gone, the next run gets 300 s, unless
// kLeastGitRunTime is more. That floor also applies once the deadline has passed, so a late run
// still gets some time and a pass can end after its deadline.
std::chrono::nanoseconds git_transfer_limit() {
  const std::chrono::nanoseconds bound(unattended_bound_ns.load());
  const std::int64_t deadline = pass_deadline_ns.load();
  if (bound == kNoTimeLimit || deadline == kNoDeadline) return bound;
  const std::chrono::nanoseconds left(deadline - steady_now_ns());
  return std::clamp<std::chrono::nanoseconds>(left, kLeastGitRunTime, bound);
}

// Reads the bound once: a bound set later does not move this deadline. Comparing with kNoDeadline
// - now, before adding, keeps now + bound from overflowing. The outer pass's deadline is saved and
// replaced, not combined, so a nested pass counts from its own start.
GitPassDeadline::GitPassDeadline() {
  const std::int64_t bound = unattended_bound_ns.load();
  const std::int64_t now = steady_now_ns();
  const std::int64_t deadline = bound == kNoTimeLimit.count() || bound > kNoDeadline - now ? kNoDeadline : now + bound;
  previous_ = pass_deadline_ns.exchange(deadline);
}

// Puts back the saved value whatever is stored now, so nested passes must end in the reverse order
// of their start.
GitPassDeadline::~GitPassDeadline() { pass_deadline_ns.store(previous_); }

// The exchange installs the new bound and fetches the outer one in a single step. The state
// belongs to the process, not to a thread, so runs on other threads see the bound too.
UnattendedGitBound::UnattendedGitBound(std::chrono::seconds bound)
    : previous_(std::chrono::nanoseconds(unattended_bound_ns.exchange(
          std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count()))) {}

UnattendedGitBound::~UnattendedGitBound() { unattended_bound_ns.store(previous_.count()); }

std::expected<std::chrono::seconds, CommandError> unattended_git_bound(const Env& env) {
  if (!env.get(kGitTransferSecondsSetting)) return kDefaultGitTransferBound;
  // At most a year: longer is no bound, and the count stays far inside the clock's range.
  const NumberSetting seconds = read_number_setting(env, kGitTransferSecondsSetting, {1, 366ull * 24 * 3600, true});
  // The unset case has already returned the default, so `absent` here means a variable that is set
  // but yields no number; it is refused, not replaced by the default.
  if (seconds.absent || seconds.bad)
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, std::string(kGitTransferSecondsSetting) +
                                                 " is a whole number of seconds from 1 to 31622400"),
        "unset it for 30 minutes, or set a number of seconds"));
  return std::chrono::seconds(seconds.value);
}

bool git_transfer_stalled(std::string_view stderr_text) {
  // curl's words for its low-speed limit (its error 28), which git passes on.
  return stderr_text.find("Operation too slow") != std::string_view::npos;
}

std::optional<std::pair<std::size_t, std::size_t>> remote_address_credentials(std::string_view url) {
  std::size_t begin = 0;
  for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")})
    if (ascii_istarts_with(url, scheme)) begin = scheme.size();
  if (begin == 0) return std::nullopt;
  // The authority ends where curl ends it; its last "@" ends the user-info.
  const std::size_t stop = std::min(url.find_first_of("/\\?#", begin), url.size());
  const std::size_t at = url.substr(begin, stop - begin).rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{begin, begin + at + 1};
}

std::string remote_address_without_credentials(std::string_view url) {
  const auto credentials = remote_address_credentials(url);
  if (!credentials) return std::string(url);
  return std::string(url.substr(0, credentials->first)) + std::string(url.substr(credentials->second));
}

std::string exit_status_text(std::optional<std::int32_t> code) {
  if (!code) return "exit code: none";
  // The unsigned copy shows a negative code as its bit pattern: -1073741819 reads 0xc0000005.
  const auto bits = static_cast<std::uint32_t>(*code);
  char buf[32];
  if (bits & 0x80000000u) {
    std::snprintf(buf, sizeof buf, "exit code: 0x%x", bits);
  } else {
    std::snprintf(buf, sizeof buf, "exit code: %d", *code);
  }
  return buf;
}

void clear_git_env(RunRequest& request) {
  for (auto name : kInheritedGitVars) request.env_remove.emplace_back(name);
}

std::optional<CapturedRun> run_git_capture(
    CommandRunner& runner, const std::optional<fs::path>& cwd, std::string_view program,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::optional<std::chrono::nanoseconds> limit, const ConfinedNeeds& confined) {
  RunRequest request;
  request.program = std::string(program);
  request.confined = confined;
  request.args = args;
  // The test is for the exact word "git": a full path to the program would keep the inherited
  // variables.
  if (program == "git") clear_git_env(request);
  request.env_set = extra_env;
  request.cwd = cwd;
  // Without a limit of the caller's the run goes to its end (a hook, a large repository), bounded
  // only inside an unattended pass, where no person is there to stop a run that hangs.
  request.time_limit = limit;
  // An absent limit takes the transfer limit for whichever program runs, while an explicit
  // kNoTimeLimit is replaced for git alone. A finite limit of the caller's stands as given, even
  // when it is longer than the unattended bound.
  if (!limit || (limit == kNoTimeLimit && program == "git")) request.time_limit = git_transfer_limit();
  // A start that fails leaves its own reason for the caller to name, never an older start's.
  clear_start_failure();
  auto run = runner.run(request);
  if (!run) return std::nullopt;
  // A run that started gives a value even when it failed; success is false for a nonzero code and
  // also when there is no exit code, since an empty optional never equals 0.
  return CapturedRun{exit_status_text(run->exit_code), std::move(run->stdout_text),
                     std::move(run->stderr_text), run->exit_code == 0};
}

std::expected<CapturedRun, std::string> run_git_capture_or_reason(CommandRunner& runner,
                                                                  const std::optional<fs::path>& cwd,
                                                                  std::string_view program,
                                                                  const std::vector<std::string>& args) {
  const StartReason why;
  auto run = run_git_capture(runner, cwd, program, args);
  if (run) return std::move(*run);
  return std::unexpected(why.text());
}

// None covers both a git that could not start and one that failed; an empty string is a success
// that printed nothing. `git_command` keeps these cases apart.
std::optional<std::string> run_git_output(CommandRunner& runner, const std::optional<fs::path>& cwd,
                                          const std::vector<std::string>& args) {
  auto run = run_git_capture(runner, cwd, "git", args);
  if (!run || !run->success) return std::nullopt;
  return std::move(run->stdout_text);
}

bool git_succeeds(CommandRunner& runner, const std::optional<fs::path>& cwd,
                  const std::vector<std::string>& args) {
  auto run = run_git_capture(runner, cwd, "git", args);
  return run && run->success;
}

std::expected<std::vector<std::string>, std::string> run_git_paths(CommandRunner& runner,
                                                                  const std::optional<fs::path>& cwd,
                                                                  std::vector<std::string> args) {
  // Taken before "-z" goes in and `args` is moved away, so an error shows the command as the
  // caller wrote it.
  const std::string shown = join_git_args(args);
  const std::size_t verb = git_verb_index(args);
  // For {"-c", "a=b", "ls-files", "x"} the verb is at 2 and "-z" goes in at 3, ahead of the paths,
  // where a "--" cannot turn it into a path. Without a verb, verb + 1 would lie past the end, and
  // min brings the insertion back to the end.
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(std::min(verb + 1, args.size())), "-z");
  RunRequest request;
  request.program = "git";
  request.args = std::move(args);
  clear_git_env(request);
  request.cwd = cwd;
  request.time_limit = git_transfer_limit();
  // A capped list would look complete while paths were missing from it.
  request.max_output = kNoOutputCap;
  // Paths are bytes and need not be valid text; decoding or trimming could change a name.
  request.raw_stdout = true;
  const StartReason why;
  auto run = runner.run(request);
  if (!run) return std::unexpected("git: " + why.text());
  if (run->exit_code != 0) {
    std::string_view error = run->stderr_text;
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.remove_suffix(1);
    // A failure that wrote nothing to standard error is described by its exit status instead.
    return std::unexpected("git " + shown + ": " + (error.empty() ? exit_status_text(run->exit_code) : std::string(error)));
  }
  std::vector<std::string> paths;
  std::string_view rest = run->stdout_text;
  while (!rest.empty()) {
    // NUL ends a path rather than separating two, so "a\0b\0" gives "a" and "b" with no empty path
    // after them.
    const std::size_t end = rest.find('\0');
    paths.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return paths;
}

// `text` moves forward only on success; when a quoted form is cut short it stays where it was. An
// unquoted path leaves `stop` itself in `text`: "a\tb" with a tab as `stop` gives "a" and leaves
// "\tb". Inside quotes `stop` has no meaning, since the closing quote ends the path.
std::optional<std::string> take_git_path(std::string_view& text, std::string_view stop) {
  if (!text.starts_with('"')) {
    const std::size_t end = stop.empty() ? std::string_view::npos : text.find(stop);
    std::string plain(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return plain;
  }
  std::string path;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return path;
    }
    if (c != '\\') {
      path.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape, so the form was cut short.
    if (++i == text.size()) return std::nullopt;
    switch (const char e = text[i]) {
      case 'a': path.push_back('\a'); break;
      case 'b': path.push_back('\b'); break;
      case 't': path.push_back('\t'); break;
      case 'n': path.push_back('\n'); break;
      case 'v': path.push_back('\v'); break;
      case 'f': path.push_back('\f'); break;
      case 'r': path.push_back('\r'); break;
      case '"': case '\\': path.push_back(e); break;
      default: {
        // Three octal digits: one byte.
        if (i + 2 >= text.size()) return std::nullopt;
        int byte = 0;
        for (std::size_t k = i; k < i + 3; ++k) {
          if (text[k] < '0' || text[k] > '7') return std::nullopt;
          // "\303" gives 3, then 24, then 195, the byte 0xC3. A character of several bytes arrives
          // as several such escapes, each adding one byte.
          byte = byte * 8 + (text[k] - '0');
        }
        // Three octal digits reach 511, but a byte ends at 255 ("\377").
        if (byte > 0xff) return std::nullopt;
        path.push_back(static_cast<char>(byte));
        // Steps over two digits; the loop's own increment takes the third.
        i += 2;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_git_path(std::string_view written) {
  auto path = take_git_path(written);
  // An unquoted path takes all of the text, so what can be left over here is text after a closing
  // quote.
  if (!path || !written.empty()) return std::nullopt;
  return path;
}

std::optional<GitResult> git_command(CommandRunner& runner, const fs::path& folder,
                                     const std::vector<std::string>& args) {
  auto run = run_git_capture(runner, folder, "git", args);
  if (!run) return std::nullopt;
  return GitResult{run->success, std::move(run->stdout_text)};
}

std::optional<std::string> git_config_get_all(CommandRunner& runner, std::string_view key) {
  auto run = runner.run_program("git", {"config", "--global", "--get-all", std::string(key)});
  if (!run || !run->success) return std::nullopt;
  std::string_view text = run->stdout_text;
  if (text.empty()) return std::nullopt;
  // The final line feed goes first, or the search for the last line would find the empty text
  // after it. "a\nb\n" becomes "a\nb" and gives "b".
  if (text.back() == '\n') text.remove_suffix(1);
  std::string_view last = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  // A blank last value counts as no value, even when an earlier line has one.
  if (last.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  return std::string(last);
}

std::string git_exclude_pattern(std::string_view relative_path) {
  // Git cuts a line's trailing blanks unless each is escaped; a blank inside stays as written.
  const std::size_t kept = relative_path.find_last_not_of(' ') + 1;
  // The leading slash ties the pattern to the top of the checkout, and it also keeps a path
  // starting with "#" or "!" from being read as a comment or a negation.
  std::string pattern = "/";
  for (std::size_t i = 0; i < relative_path.size(); ++i) {
    const char c = relative_path[i];
    if (c == '\\' || c == '*' || c == '?' || c == '[' || (c == ' ' && i >= kept)) pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

namespace {

// The paths git names, one a line, as `rev-parse` prints them; none unless there are `count`.
std::optional<std::vector<fs::path>> git_named_paths(std::string_view text, std::size_t count) {
  std::vector<fs::path> paths;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Callers pick paths by position, so an empty line voids the whole answer instead of being
    // skipped and shifting the rest.
    if (line.empty()) return std::nullopt;
    paths.emplace_back(std::string(line));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (paths.size() != count) return std::nullopt;
  return paths;
}

// Resolves links in the part of the path that exists and keeps the rest, so a missing tail is no
// error. Paths must both pass through this before they are compared, or two spellings of one
// folder would differ.
fs::path real_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : real;
}

// A path a git folder's own file names (its first line, trimmed), taken from `base` when relative.
std::optional<fs::path> named_in(const HeldFolder& folder, std::string_view name, const fs::path& base) {
  const auto text = folder.read_file(name, 64u << 10);
  if (!text) return std::nullopt;
  std::string_view line = trim_ascii_space(std::string_view(*text).substr(0, text->find('\n')));
  if (line.empty()) return std::nullopt;
  fs::path named{std::string(line)};
  return named.is_relative() ? base / named : named;
}

// The git folder `common` outside the checkout `root`, held only when it names this checkout
// back: a linked worktree's `worktrees/<name>/gitdir` names the checkout's ".git" (`git_dir` being
// that folder), a submodule's or a `--separate-git-dir` checkout's configuration names the
// checkout as its `core.worktree`. Anything else (a ".git" file or a "commondir" an agent wrote
// to lead elsewhere) is refused with why.
std::expected<HeldFolder, std::string> git_folder_naming_back(CommandRunner& runner, const fs::path& root,
                                                              const fs::path& git_dir, const fs::path& common) {
  const std::string refused =
      "its git folder " + common.string() + " lies outside the checkout and does not name it back, so nothing is excluded";
  auto held = hold_folder(common);
  if (!held) return std::unexpected(refused);
  if (git_dir.parent_path() == common / "worktrees" && git_dir != common) {
    // Opened beneath the held folder, not by its path again, so the answer comes from the same
    // folder that is returned.
    auto own = held->folder_below(fs::path("worktrees") / git_dir.filename());
    if (!own) return std::unexpected(refused);
    const auto named = named_in(*own, "gitdir", git_dir);
    // `root` is already resolved. If the named ".git" is itself a link leading elsewhere, it
    // resolves to another path and is refused.
    if (!named || real_or_as_is(*named) != root / ".git") return std::unexpected(refused);
    return std::move(*held);
  }
  // Outside the worktree layout both must be one folder; a ".git" that leads to one place and a
  // common folder in another is refused.
  if (git_dir != common) return std::unexpected(refused);
  const auto config = held->read_file("config", 1u << 20);
  if (!config) return std::unexpected(refused);
  RunRequest request;
  request.program = "git";
  clear_git_env(request);
  request.args = {"config", "--file", "-", "--get", "core.worktree"};
  // Git parses the bytes read through the held folder, so it does not open the file by path a
  // second time, when it could have changed.
  request.stdin_bytes = *config;
  request.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  auto run = runner.run(request);
  if (!run || run->exit_code != 0) return std::unexpected(refused);
  const std::string_view worktree = trim_ascii_space(run->stdout_text);
  if (worktree.empty()) return std::unexpected(refused);
  fs::path named{std::string(worktree)};
  // A relative value counts from the git folder: "../../../sub" in "/r/.git/modules/sub" is
  // "/r/sub".
  if (named.is_relative()) named = common / named;
  if (real_or_as_is(named) != root) return std::unexpected(refused);
  return std::move(*held);
}

}  // namespace

std::expected<GitExclusions, std::string> hold_git_exclusions(CommandRunner& runner, const fs::path& repo) {
  // The answers come in the order of the options: 0 is the checkout's root, 1 its git folder, 2
  // the exclude file.
  auto located = git_command(runner, repo,
                             {"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-path", "info/exclude"});
  const auto named = located && located->success ? git_named_paths(located->stdout_text, 3) : std::nullopt;
  if (!named) return std::unexpected("cannot locate Git exclusions");
  const fs::path file = (*named)[2].lexically_normal();
  // Only the folder above "info" is used from here on, and "info" and "exclude" are opened by
  // these fixed names, so a path of another shape would lead to a different file than the one git
  // named.
  if (file.filename() != "exclude" || file.parent_path().filename() != "info")
    return std::unexpected("cannot locate Git exclusions");
  const fs::path root = real_or_as_is((*named)[0]);
  const fs::path git_folder = real_or_as_is(file.parent_path().parent_path());
  // Purely textual, which is why both sides were resolved first. From "/r", "/r/.git" gives ".git"
  // and is inside, while "/m/.git" gives "../m/.git" and is outside. An empty result means that no
  // relative path exists.
  const fs::path inside = git_folder.lexically_relative(root);
  const bool within = !inside.empty() && *inside.begin() != "..";
  // Inside the checkout, whoever works there can change every folder on the way: walked from its
  // root without a link. Outside, only a git folder that names this checkout back.
  std::expected<HeldFolder, std::error_code> held = std::unexpected(std::error_code());
  if (within) {
    held = hold_folder_below(root, inside);
  } else {
    auto back = git_folder_naming_back(runner, root, real_or_as_is((*named)[1]), git_folder);
    if (!back) return std::unexpected(back.error());
    held = std::move(*back);
  }
  if (!held) {
    if (held.error() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected("Git exclusions are a symlink; refusing to modify them");
    return std::unexpected("cannot open Git exclusions");
  }
  auto info = held->make_folder("info", HeldMode::plain(0777), IfThere::kOpen);
  if (!info) {
    if (info.error() == std::errc::too_many_symbolic_link_levels)
      return std::unexpected("Git exclusions are a symlink; refusing to modify them");
    return std::unexpected("cannot open Git exclusions");
  }
  // Only the folder is held: the exclude file has not been opened and may not exist yet.
  return GitExclusions{std::move(*info), HeldPlace(file)};
}

std::expected<void, CommandError> ensure_git_excluded(CommandRunner& runner, const fs::path& repo,
                                                      std::string_view relative_path) {
  auto held = hold_git_exclusions(runner, repo);
  if (!held) return fail(kExcludeFailure, held.error());
  const HeldFolder& info = held->info;

  std::string content;
  // A missing file falls through all three branches and leaves `content` empty, so the append
  // below creates it. Other read errors stop here, before a write.
  if (auto read = info.read_file("exclude", 16u << 20)) {
    content = std::move(*read);
  } else if (read.error() == std::errc::too_many_symbolic_link_levels) {
    return exclude_error("Git exclusions are a symlink; refusing to modify them");
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return exclude_error("cannot read Git exclusions");
  }

  // A line break would split the pattern in two, and the second half would be a rule of its own
  // that could hide other files.
  if (relative_path.find_first_of("\r\n") != std::string_view::npos)
    return exclude_error("generated path cannot be safely excluded from Git");
  const std::string pattern = git_exclude_pattern(relative_path);

  bool present = false;
  std::string_view rest = content;
  // Lines are compared as text, not as patterns: a wider rule that already covers the path does
  // not count, and the exact line is still added. Dropping "\r" lets a file with Windows line ends
  // match, so repeated calls add nothing.
  while (!rest.empty() && !present) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    present = line == pattern;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }

  if (!present) {
    std::string line;
    // If the last line has no line feed, the pattern would run into it: "*.o" and "/out" would
    // become the single rule "*.o/out".
    if (!content.empty() && content.back() != '\n') line.push_back('\n');
    line += pattern;
    line.push_back('\n');
    // Into the folder read above: a link planted since is never followed.
    if (auto error = info.append_file("exclude", line, HeldMode::plain())) {
      if (error == std::errc::too_many_symbolic_link_levels)
        return exclude_error("Git exclusions are a symlink; refusing to modify them");
      return exclude_error("cannot write Git exclusions");
    }
  }

  // Asked even when the line was already there, since a line in the file is no proof: git does not
  // report a tracked path as ignored, and a "!" rule of higher precedence can undo the pattern. On
  // failure an added line stays in the file. The "--" keeps a path that starts with "-" from being
  // read as an option.
  auto check = git_command(runner, repo, {"check-ignore", "-q", "--", std::string(relative_path)});
  if (!check || !check->success) return exclude_error("generated path could not be excluded from Git");
  return {};
}

}  // namespace tavrel
