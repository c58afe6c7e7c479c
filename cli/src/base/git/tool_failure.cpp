/*
 * Reduces captured tool output to one masked reason and builds the text needed to call other
 * programs: ssh paths, POSIX shell words, PowerShell literals and encoded PowerShell scripts. On
 * failure, a line is picked from the output, masked, and prefixed with the caller's context. The
 * quoting functions build on one another, so a change to `shell_quote` or `SshPath::argument` also
 * changes the commands and ssh options made from them. They keep no shared state.
 */
#include "cli/src/base/git/tool_failure.hpp"

#include <algorithm>
#include <cstdint>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/mask/mask.hpp"

namespace tavrel {
namespace {

// Packs three bytes into 24 bits and emits four 6-bit digits, highest first. A tail of one or two
// bytes is zero-filled and padded with "=": the single byte "M" (0x4D) gives digits 19 and 16, so
// "TQ==". The casts to uint8_t stop a byte of 0x80 or more from being sign-extended over its
// neighbours.
void append_base64(std::string& out, const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(n >> (6 * k)) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
}

std::string utf16le(std::string_view utf8) {
  // The decoder below takes the length from the lead byte and reads that many bytes unchecked, so
  // it depends on this text being well-formed UTF-8.
  const std::string text = utf8_lossy(utf8);
  std::string out;
  auto unit = [&](std::uint32_t u) {
    // Low byte first, which is what makes the result little-endian.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    const auto b0 = std::uint8_t(text[i]);
    std::uint32_t cp;
    int len;
    if (b0 < 0x80) { cp = b0; len = 1; }
    else if (b0 < 0xE0) { cp = b0 & 0x1F; len = 2; }
    else if (b0 < 0xF0) { cp = b0 & 0x0F; len = 3; }
    else { cp = b0 & 0x07; len = 4; }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (std::uint8_t(text[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    if (cp >= 0x10000) {
      // Code points past 0xFFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
      // give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

}  // namespace

// The order of the list decides, not the position in the line: one holding both "level=info" and
// "level=error" is an error. The returned view points at a literal, so it outlives `line`.
std::optional<std::string_view> log_line_level(std::string_view line) {
  const std::string lowered = ascii_lower(line);
  for (std::string_view level : {"error", "info", "warn", "debug", "trace"})
    if (lowered.find("level=" + std::string(level)) != std::string::npos) return level;
  return std::nullopt;
}

namespace {
// The reason picked from what a tool printed, before it becomes part of a message.
std::string pick_failure_reason(const CapturedOutput& output) {
  // Standard output is consulted only when standard error is blank; the two are never mixed.
  const std::string& source =
      trim_unicode_space(output.stderr_text).empty() ? output.stdout_text : output.stderr_text;
  std::vector<std::string_view> lines;
  for (auto line : text_lines(source)) {
    line = trim_unicode_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) {
    if (output.exit_code) return "no output, exit code " + std::to_string(*output.exit_code);
    return "no output";
  }
  // A full pass of its own, so an error log line wins even when plain text comes before it.
  for (auto line : lines)
    if (log_line_level(line) == "error") return std::string(line);
  for (auto line : lines) {
    if (log_line_level(line) || line.starts_with("At line:") || line.starts_with("+ ") ||
        line.starts_with("CategoryInfo") || line.starts_with("FullyQualifiedErrorId"))
      continue;
    return std::string(line);
  }
  // Reached only when the loop above skipped every line, so the first one is either a log line
  // below error level or one of PowerShell's location lines.
  if (log_line_level(lines.front()))
    return "the command failed and printed only a log line, not its error (" +
           std::string(lines.front()) + ")";
  return std::string(lines.front());
}
}  // namespace

std::string summarize_command_failure(const CapturedOutput& output) {
  // A tool's output can hold credentials (a remote URL, a token in an error): it passes the
  // masks before it becomes a failure message.
  return mask_output_line(pick_failure_reason(output));
}

std::expected<std::string, CommandError> describe_command_failure(
    const std::optional<CapturedOutput>& run, std::string_view program, std::string_view context) {
  // An empty `run` must be handled before it is dereferenced below. On success the output is
  // returned as captured, untrimmed.
  if (!run)
    return fail(exit_code::kUnexpected,
                std::string(context) + ": " + std::string(program) + " did not start");
  if (run->success) return run->stdout_text;
  return fail(exit_code::kUnexpected, std::string(context) + ": " + summarize_command_failure(*run));
}

// The constructor is private, so a path exists only after these checks or those of `in_home`. A
// "~" further along, as in "a~b", is accepted.
std::optional<SshPath> SshPath::read(std::string_view path) {
  if (path.empty() || path.starts_with('~') || has_control_character(path) ||
      path.find("${") != std::string_view::npos)
    return std::nullopt;
  return SshPath(std::string(path));
}

std::optional<SshPath> SshPath::in_home(std::string_view relative) {
  // The relative part is checked before "~/" is added, because `read` refuses a leading "~". It
  // also rejects an empty name.
  if (relative.starts_with('/') || !read(relative)) return std::nullopt;
  return SshPath("~/" + std::string(relative));
}

std::string SshPath::argument() const {
  std::string out;
  for (char c : path_) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::string SshPath::quoted() const {
  std::string out = "\"";
  // Starts from `argument()`, so percent signs are already doubled: a"b%c becomes "a\"b%%c".
  for (char c : argument()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string SshPath::config_word() const {
  // Testing the raw path is enough, since doubling "%" adds none of these characters.
  return path_.find_first_of(" \t\"'\\#") == std::string::npos ? argument() : quoted();
}

std::string ssh_file_option(std::string_view name, const SshPath& path) { return std::string(name) + "=" + path.quoted(); }

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside POSIX single quotes, so this closes the string, adds an
      // escaped quote and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string powershell_literal(std::string_view value) {
  std::string out = "'";
  for (std::size_t i = 0; i < value.size(); ++i) {
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    const bool typographic = value.substr(i, 2) == "\xE2\x80" && i + 2 < value.size() &&
                             static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
                             static_cast<unsigned char>(value[i + 2]) <= 0x9B;
    // A typographic quote is taken as its whole three bytes, so that doubling repeats the
    // character and does not split its encoding.
    const std::string_view one = value.substr(i, typographic ? 3 : 1);
    out += one;
    if (typographic || one == "'") out += one;
    // The loop adds one itself, so a three-byte quote advances `i` by two here.
    i += one.size() - 1;
  }
  return out + "'";
}

std::string powershell_literal_path(std::string_view path) { return "-LiteralPath " + powershell_literal(path); }

std::string shell_quote_if_needed(std::string_view value) {
  // An empty value has to be quoted as '', or the word would vanish from the command.
  const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  return plain ? std::string(value) : shell_quote(value);
}

namespace {

template <class Words>
std::string joined_shown_words(const Words& words) {
  std::string text;
  for (std::string_view word : words) {
    // An empty `text` means the first word, because even an empty word is written as two quote
    // characters.
    if (!text.empty()) text.push_back(' ');
    text += shell_quote_if_needed(word);
  }
  return text;
}

}  // namespace

std::string shown_command(std::initializer_list<std::string_view> words) { return joined_shown_words(words); }

std::string shown_command(const std::vector<std::string>& words) { return joined_shown_words(words); }

std::string shown_command_with_values(std::initializer_list<std::string_view> words,
                                      std::initializer_list<std::string_view> values) {
  std::vector<std::string_view> all(words);
  // A lone "-" is a value to the command line, as it is to most programs.
  if (std::ranges::any_of(values, [](std::string_view value) { return value.size() > 1 && value.starts_with('-'); }))
    all.emplace_back("--");
  // The separator goes in once, ahead of all values, even if only a later one begins with "-":
  // "rm" with "a" and "-b" is shown as rm -- a -b.
  all.insert(all.end(), values.begin(), values.end());
  return joined_shown_words(all);
}

std::optional<std::string> read_env_file_value(std::string_view text, std::string_view key) {
  for (auto line : text_lines(text)) {
    // Splits at the first "=", so the value may hold more of them: "A=b=c" gives "b=c" for "A".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii_space(line.substr(0, eq)) != key) continue;
    const std::string_view value = trim_ascii_space(line.substr(eq + 1));
    // The first line with the key settles the answer; when its value is empty, a later duplicate
    // is not tried.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::string> encode_powershell_command(std::string_view script) {
  // The preference must be set before the script's own commands run. As it takes the first line,
  // `script` cannot open with a param block, which PowerShell accepts only at the top.
  const std::string full = "$ProgressPreference = 'SilentlyContinue'\n" + std::string(script);
  std::string encoded;
  append_base64(encoded, utf16le(full));
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          encoded};
}

}  // namespace tavrel
