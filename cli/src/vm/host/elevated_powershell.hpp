#pragma once
// One PowerShell script run as administrator behind a single Windows approval prompt: an
// unelevated PowerShell starts an elevated, hidden one (verb runas), which runs the script in a
// nested PowerShell and keeps its output in a log file that this program reads and deletes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// How an elevated run ended.
struct ElevatedOutcome {
  enum class Kind {
    kDone,        // exit code 0
    kDeclined,    // the person refused the approval prompt (1223)
    kNotStarted,  // the unelevated PowerShell could not be started
    kFailed,      // any other end; `text` is the cleaned end of the log, when usable
  };
  Kind kind = Kind::kDone;
  std::optional<std::string> text;
  bool operator==(const ElevatedOutcome&) const = default;
};

/// The text shown for an outcome; none for Done.
std::optional<std::string> admin_powershell_failure_text(const ElevatedOutcome& outcome);

/// PowerShell's error lines worth showing: trimmed, without empty lines, "+ " and "At line:"
/// lines, the encoded-command prologue cut to what follows its first " : ", and without any line
/// that mentions a password, secret, token or credential.
std::vector<std::string> clean_powershell_error_lines(std::string_view text);

/// The outcome text of a failed run's log: UTF-8 (byte-order marks dropped), CLIXML read, lines
/// cleaned, the last four joined by " | ", trailing dots dropped, at most 600 characters (then
/// "…"); none when nothing is left.
std::optional<std::string> elevated_failure_text(std::string_view log_bytes);

/// "tavrel-admin-<pid>-<nanoseconds within the second>.log" in `folder`.
std::filesystem::path elevated_log_path(const std::filesystem::path& folder, std::uint32_t pid,
                                        std::uint32_t nanoseconds);

/// The log of this run: this process's id and the system clock, in the temporary folder.
std::filesystem::path default_elevated_log_path();

/// The unelevated script that starts the elevated one, for the log `log` and the script.
std::string elevated_outer_script(const std::filesystem::path& log, std::string_view script);

/// Runs `script` elevated (program "powershell", -Command with the outer script) and reads, then
/// deletes, the log. A command line over the PowerShell bound is refused before anything runs
/// (Failed with the too-long sentence).
ElevatedOutcome run_elevated_powershell(CommandRunner& runner, std::string_view script,
                                        const std::filesystem::path& log);

}  // namespace tavrel
