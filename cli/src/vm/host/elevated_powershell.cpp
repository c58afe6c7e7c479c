/*
 * Builds two nested PowerShell scripts from templates, runs the outer one through a CommandRunner
 * and turns its exit code and log into an ElevatedOutcome. The caller's script is encoded into the
 * inner template, and the inner one is quoted as a literal into the outer. Both templates carry
 * the same log path, because the log is how text gets back from the elevated side, while the exit
 * code decides the kind of outcome. After a run the log is read and deleted before the outcome is
 * chosen, and its text is cleaned and shortened for a failed run alone.
 */
#include "cli/src/vm/host/elevated_powershell.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrologue = "$ProgressPreference = 'SilentlyContinue'";
constexpr std::size_t kMaxText = 600;
// Used in both directions: the outer script compares the native error with it and exits with it,
// and `run_elevated_powershell` reads it back as kDeclined. Exit codes of the script are passed on
// too, so a script must not use this one for an end of its own.
constexpr int kDeclinedCode = 1223;

// Fills one hole per call and leaves the text as it is when the hole is absent; a hole that occurs
// twice needs two calls.
std::string replace_first(std::string text, std::string_view hole, std::string_view value) {
  const auto at = text.find(hole);
  if (at != std::string::npos) text.replace(at, hole.size(), value);
  return text;
}

// The inner script with its two holes: the log literal and the encoded arguments.
constexpr std::string_view kInner =
    "$l = <L>; $c = 1; try { $o = @(& powershell.exe <A> 2>&1 | ForEach-Object { $_.ToString() "
    "}); $c = $LASTEXITCODE; if ($null -eq $c) { $c = 1 } } catch { $e = $_.Exception; while "
    "($e.InnerException) { $e = $e.InnerException }; $o = @('powershell.exe could not run: ' + "
    "$e.Message + ' (' + $e.GetType().FullName + ')'); $c = 1 }; if ($c -ne 0) { if (-not ($o | "
    "Where-Object { $_.Trim() })) { $h = ''; if (($c -lt 0) -or ($c -gt 65535)) { $h = ' (' + "
    "('0x{0:X8}' -f $c) + ')' }; $o = @('powershell.exe exited with code ' + $c + $h + ' and "
    "printed nothing') }; $o = @($o) + ('elevated as ' + "
    "[Security.Principal.WindowsIdentity]::GetCurrent().Name) }; try { Set-Content -LiteralPath "
    "$l -Value $o -Encoding UTF8 -ErrorAction Stop } catch { try { [IO.File]::WriteAllText($l, "
    "($o -join [Environment]::NewLine)) } catch { } }; exit $c";

// The log is created before the approval prompt, so it exists even when nothing elevated starts. A
// declined prompt exits without text, while another start failure writes its innermost message to
// the log and exits 1. Quotes around the inner script are made with [char]34, since this text is
// itself one command-line argument; for the same reason the inner template must contain no double
// quote.
constexpr std::string_view kOuter =
    "$ErrorActionPreference = 'Stop'; $l = <L>; New-Item -ItemType File -Force -Path $l | "
    "Out-Null; $i = New-Object Diagnostics.ProcessStartInfo 'powershell.exe'; $i.Verb = 'runas'; "
    "$i.UseShellExecute = $true; $i.WindowStyle = 'Hidden'; $i.Arguments = '-NoProfile "
    "-NonInteractive -ExecutionPolicy Bypass -Command ' + [char]34 + <I> + [char]34; try { $p = "
    "[Diagnostics.Process]::Start($i) } catch { $e = $_.Exception; while ($e.InnerException) { $e "
    "= $e.InnerException }; if (($e -is [ComponentModel.Win32Exception]) -and ($e.NativeErrorCode "
    "-eq <D>)) { exit <D> }; Set-Content -LiteralPath $l -Value $e.Message; exit 1 }; "
    "$p.WaitForExit(); exit $p.ExitCode";

std::vector<std::string> outer_args(const std::string& outer) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", outer};
}

}  // namespace

std::optional<std::string> admin_powershell_failure_text(const ElevatedOutcome& outcome) {
  switch (outcome.kind) {
    case ElevatedOutcome::Kind::kDone:
      return std::nullopt;
    case ElevatedOutcome::Kind::kNotStarted:
      return "the administrator PowerShell could not be started";
    case ElevatedOutcome::Kind::kDeclined:
      return "Windows declined the approval";
    case ElevatedOutcome::Kind::kFailed:
      break;
  }
  // A failed run may carry no text, when its log was unreadable or nothing in it was worth
  // showing.
  return outcome.text.value_or("the administrator PowerShell failed without saying why");
}

std::vector<std::string> clean_powershell_error_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (auto raw : text_lines(text)) {
    std::string_view line = trim_unicode_space(raw);
    // Tested after trimming, so indented pointer lines such as "    + ~~~~" are dropped as well.
    if (line.empty() || line.starts_with("+ ") || line.starts_with("At line:")) continue;
    // PowerShell echoes the prologue ahead of an error: only what follows its " : " is the error.
    if (const auto colon = line.find(" : "); line.starts_with(kPrologue) && colon != std::string_view::npos) {
      line = trim_unicode_space(line.substr(colon + 3));
      if (line.empty()) continue;
    }
    // Checked on what is left after the prologue is cut. A line that names a secret is dropped
    // whole, not masked in part.
    if (!line_names_no_secret(line)) continue;
    kept.emplace_back(line);
  }
  return kept;
}

std::optional<std::string> elevated_failure_text(std::string_view log_bytes) {
  std::string text = utf8_lossy(log_bytes);
  while (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  const auto lines = clean_powershell_error_lines(powershell::parse_clixml(text));
  // The end of the log is kept because the failure stands there: six lines start at index 2. The
  // comparison keeps the subtraction from wrapping when there are fewer than four.
  const std::size_t first = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!joined.empty()) joined += " | ";
    joined += lines[i];
  }
  while (joined.ends_with('.')) joined.pop_back();
  // Lines of nothing but dots say nothing either.
  const bool only_dots = std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(),
                                     [](const std::string& line) {
                                       return line.find_first_not_of('.') == std::string::npos;
                                     });
  // Both tests are needed: the lines "..." and "." join to "... | .", which loses its last dot and
  // becomes "... | ", not empty but without content.
  if (joined.empty() || only_dots) return std::nullopt;
  // Counts characters and not bytes, so the cut never splits a multi-byte character. The ellipsis
  // comes on top of the 600.
  if (utf8_char_count(joined) > kMaxText) joined = std::string(first_utf8_chars(joined, kMaxText)) + "…";
  return joined;
}

fs::path elevated_log_path(const fs::path& folder, std::uint32_t pid, std::uint32_t nanoseconds) {
  return folder / ("tavrel-admin-" + std::to_string(pid) + "-" + std::to_string(nanoseconds) + ".log");
}

fs::path default_elevated_log_path() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // The remainder keeps the value between 0 and 999,999,999, which fits 32 bits; a clock set
  // before the epoch gives 0 instead of a negative number.
  const auto nanos = since.count() < 0
                         ? 0
                         : static_cast<std::uint32_t>(duration_cast<nanoseconds>(since).count() %
                                                      1'000'000'000);
  std::error_code ec;
  auto folder = fs::temp_directory_path(ec);
  // Without a usable temporary folder the log goes into the current directory.
  if (ec) folder = ".";
  return elevated_log_path(folder, current_process_id(), nanos);
}

// The log path is quoted once for each script, and the copy in the inner one is doubled again when
// that script becomes a literal: `it's` is `it''s` in the inner script and `it''''s` in the outer
// text.
std::string elevated_outer_script(const fs::path& log, std::string_view script) {
  const std::string l = powershell::quote_powershell(log.string());
  // The empty program name leaves one separator at the front of the line, which substr(1) drops,
  // as the template already names powershell.exe.
  const std::string a = powershell_command_line("", encode_powershell_command(script)).substr(1);
  const std::string inner = replace_first(replace_first(std::string(kInner), "<L>", l), "<A>", a);
  std::string outer = replace_first(std::string(kOuter), "<L>", l);
  outer = replace_first(std::move(outer), "<I>", powershell::quote_powershell(inner));
  outer = replace_first(std::move(outer), "<D>", std::to_string(kDeclinedCode));
  // The second fill is for the exit statement; the first filled the comparison before it.
  return replace_first(std::move(outer), "<D>", std::to_string(kDeclinedCode));
}

ElevatedOutcome run_elevated_powershell(CommandRunner& runner, std::string_view script,
                                        const fs::path& log) {
  // The same arguments are measured against the limit and then run, so the check covers exactly
  // what is started.
  const auto args = outer_args(elevated_outer_script(log, script));
  // Windows cuts command lines; a cut script would run something else than was written.
  if (auto refused = refuse_long_powershell("an administrator PowerShell script",
                                            powershell_command_line("powershell", args))) {
    return {ElevatedOutcome::Kind::kFailed, refused->message};
  }
  RunRequest request;
  request.program = "powershell";
  request.args = args;
  // It waits for the person's consent, then for the administrator's steps (installs among them).
  request.time_limit = kNoTimeLimit;
  auto run = runner.run(request);

  // The log holds everything a failed run printed, the output of installs among it.
  std::optional<std::string> bytes;
  // Read before the run's result is looked at, so that the log can be deleted on every path below.
  // A log that cannot be read leaves `bytes` empty and does not change the kind of outcome.
  if (auto text = read_file_text(log, std::size_t{64} << 20)) bytes = std::move(*text);
  std::error_code ignored;
  fs::remove(log, ignored);

  // Must come first: without a run there is no exit code to look at.
  if (!run) return {ElevatedOutcome::Kind::kNotStarted, std::nullopt};
  if (run->exit_code == 0) return {ElevatedOutcome::Kind::kDone, std::nullopt};
  if (run->exit_code == kDeclinedCode) return {ElevatedOutcome::Kind::kDeclined, std::nullopt};
  return {ElevatedOutcome::Kind::kFailed, bytes ? elevated_failure_text(*bytes) : std::nullopt};
}

}  // namespace tavrel
