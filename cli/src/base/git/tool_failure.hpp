#pragma once
// Turning outside tools' output into short reasons, and the small texts around starting them.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The level of a structured log line ("level=error" ... anywhere, ASCII case ignored), tried in
/// the order error, info, warn, debug, trace; none for other lines.
std::optional<std::string_view> log_line_level(std::string_view line);

/// One short reason for a failed run: the first error log line, else the first line that is not
/// a log line nor PowerShell's location/echo/category lines, else a fallback text.
std::string summarize_command_failure(const CapturedOutput& output);

/// The standard output of a successful run; else an error (exit code 1): "<context>: <program>
/// did not start", or "<context>: " and the summarized failure.
std::expected<std::string, CommandError> describe_command_failure(
    const std::optional<CapturedOutput>& run, std::string_view program, std::string_view context);

/// A file's path as ssh reads it back. ssh fills "%x" and "${NAME}" in every file it is given
/// (a key, the known hosts, a control socket) and reads "~" at the start as a home folder; in an
/// option or a configuration line it also reads backslashes and quotes. A path passes when it
/// holds no control character, does not begin with "~" and holds no "${" (which ssh cannot be
/// told to take as written); it is then written so that ssh reads exactly it.
class SshPath {
 public:
  static std::optional<SshPath> read(std::string_view path);
  /// A file under the home ssh runs for: "~/" and `relative`, which passes as a path does and
  /// does not begin with "/" or "~".
  static std::optional<SshPath> in_home(std::string_view relative);
  /// The path as given, for messages.
  const std::string& text() const { return path_; }
  /// As a word of its own ("-i" <path>): each "%" doubled.
  std::string argument() const;
  /// In double quotes, as an option's value or in a configuration line: each "%" doubled, and
  /// each backslash and double quote escaped.
  std::string quoted() const;
  /// As the value of a configuration line: `argument()` when it holds no blank, quote, backslash
  /// or "#" (which ssh would split or read), else `quoted()`.
  std::string config_word() const;

 private:
  explicit SshPath(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// An ssh "-o" option whose value is a file, as `name="path"`: ssh splits an unquoted value at its
/// blanks (UserKnownHostsFile takes several files), so a home with a space would name others.
std::string ssh_file_option(std::string_view name, const SshPath& path);

/// The text in single quotes for a POSIX shell, each ' written as '\''; always quoted.
std::string shell_quote(std::string_view value);

/// The text as one PowerShell string in single quotes: each quote that would end it (', and the
/// typographic single quotes U+2018 to U+201B, which PowerShell takes for ' as well) written
/// twice; always quoted.
std::string powershell_literal(std::string_view value);

/// The path argument of a cmdlet in a generated PowerShell script: `-LiteralPath` and the path as a
/// `powershell_literal`. Under -Path a cmdlet reads "[", "]", "*" and "?" as wildcards, so a folder
/// named with brackets would name another file, or none.
std::string powershell_literal_path(std::string_view path);

/// The text as it is when it is made only of letters, digits and "_@%+=:,./-" (and not empty),
/// else `shell_quote`d: a command shown to the person stays plain where it can.
std::string shell_quote_if_needed(std::string_view value);

/// A command as the person would type it: each word `shell_quote_if_needed`, joined by spaces, so
/// that a value from outside (a portal's name, a path) stays the one word it is when pasted.
std::string shown_command(std::initializer_list<std::string_view> words);
std::string shown_command(const std::vector<std::string>& words);

/// `shown_command` of `words`, then of `values`, each a value the command takes by its place (a
/// portal's id): "--" comes before them when one begins with "-" (a lone "-" is a value), which the
/// command line would otherwise read as an option.
std::string shown_command_with_values(std::initializer_list<std::string_view> words,
                                      std::initializer_list<std::string_view> values);

/// The value of `key` in name=value lines: the first line whose trimmed name equals the key,
/// value trimmed; none when absent or empty there.
std::optional<std::string> read_env_file_value(std::string_view text, std::string_view key);

/// The arguments for `powershell` that run `script` with progress output silenced, passed as
/// base64 of UTF-16LE so that no quoting can break it.
std::vector<std::string> encode_powershell_command(std::string_view script);

}  // namespace tavrel
