/*
 * Decides and formats for `push` without starting a process or touching a file: it turns the
 * arguments into checked paths, picks out the files that call for a build, and words the ssh error
 * and the result. Output can be judged in two ways that follow the same rules: `tail_of_output`
 * and `msbuild_is_missing` take a finished capture, while `BuildOutputTail` takes lines as they
 * come and holds the only state kept between calls. Its lines must be added before its tails and
 * its verdict are read.
 */
#include "cli/src/push/push_plan.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

// A leading dash is refused because ssh would read such a host as an option. `user@host` passes; a
// colon does not, so neither a port nor an IPv6 address fits.
bool is_host_name(std::string_view host) {
  return !host.empty() && !host.starts_with('-') &&
         std::all_of(host.begin(), host.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '@' || c == '_'; });
}

CommandError usage(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

}  // namespace

bool is_plain_windows_path(std::string_view text) {
  if (text.empty() || text.size() > 200 || text.starts_with('-')) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') {
      // A colon may stand only as the second character with a slash after it: `C:/src` passes,
      // `C:src` and `a/b:c` do not.
      if (i != 1 || i + 1 >= text.size() || text[i + 1] != '/') return false;
      continue;
    }
    if (!is_ascii_alnum(c) && c != ' ' && c != '-' && c != '.' && c != '/' && c != '_') return false;
  }
  // Compares whole parts between slashes, so `a/../b` and a final `..` are refused while `a..b` is
  // an ordinary name.
  std::string_view rest = text;
  while (true) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

std::expected<PushPaths, CommandError> resolve_push_paths(const PushArgs& args) {
  // The application name rule is the one of catalogue and definition names.
  if (!devkit::is_definition_name(args.application))
    return fail(usage(fmt::format("`{}` is not an application name (lowercase letters, digits and dashes)",
                                  args.application)));
  if (!is_host_name(args.host)) return fail(usage(fmt::format("`{}` is not a host name", args.host)));
  PushPaths paths;
  paths.dest = args.dest ? *args.dest : "C:/src/" + args.application;
  while (paths.dest.ends_with('/')) paths.dest.pop_back();
  // Checked after the trailing slashes are gone: `C:/src/shop/` becomes `C:/src/shop`, while `C:/`
  // shrinks to `C:` and `/` to nothing, and both are refused.
  if (!is_plain_windows_path(paths.dest))
    return fail(usage(fmt::format("--dest `{}`: use forward slashes, letters, digits, spaces and . _ - only", paths.dest)));
  paths.project = args.project ? *args.project : args.application + ".sln";
  // A plain path may still be absolute, so a leading slash and a drive's colon are ruled out here
  // as well.
  if (!is_plain_windows_path(paths.project) || paths.project.starts_with('/') ||
      paths.project.find(':') != std::string::npos)
    return fail(usage(fmt::format("--project `{}`: a relative path with letters, digits, spaces and . _ - only",
                                  paths.project)));
  return paths;
}

// Splits at NUL bytes, so names with spaces or line breaks stay whole. `a`, NUL, `b` gives two
// names with or without a closing NUL, and empty pieces are dropped.
std::vector<std::string> split_nul_list(std::string_view bytes) {
  std::vector<std::string> pieces;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!piece.empty()) pieces.push_back(utf8_lossy(piece));
    bytes.remove_prefix(nul == std::string_view::npos ? bytes.size() : nul + 1);
  }
  return pieces;
}

bool is_build_input(std::string_view path) {
  // Cuts the folders off first, so that a dot in `v1.2/readme` is not taken for the start of an
  // extension.
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A dot in front makes a hidden name, not an extension: `.props` is no build input, `a.props`
  // is.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  static constexpr std::string_view kInputs[] = {"cs", "vb", "sln", "resx", "props", "vbproj", "csproj", "targets"};
  return std::find(std::begin(kInputs), std::end(kInputs), extension) != std::end(kInputs);
}

std::optional<std::string> last_error_line(std::string_view error_output) {
  const std::string decoded = utf8_lossy(error_output);
  // Trimmed before the split, so blank lines at the end do not become the last line; output of
  // blanks alone gives no line.
  const auto lines = text_lines(trim_unicode_space(decoded));
  if (lines.empty()) return std::nullopt;
  return std::string(lines.back());
}

CommandError unreachable_over_ssh_error(std::string_view host, std::string_view error_output) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable,
                        fmt::format("cannot reach {} over ssh: {}", host,
                                    last_error_line(error_output).value_or("ssh failed without a message"))),
      "tavrel ws windows status (attached and ready?), then tavrel ws windows ssh to write `ssh win` again");
}

std::string tail_of_output(std::string_view text) {
  const auto lines = text_lines(text);
  // The comparison comes first because the sizes are unsigned: 25 lines start at 5, while 3 minus
  // 20 would wrap to a huge number.
  const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  std::string tail;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += '\n';
    tail += lines[i];
  }
  if (tail.size() <= 4096) return tail;
  // The byte limit counts from the end and can cut into a line: 5000 bytes start at 904.
  std::size_t cut = tail.size() - 4096;
  // Never start inside a character: skip continuation bytes.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  return tail.substr(cut);
}

bool msbuild_is_missing(std::string_view combined_output) {
  const std::string text = ascii_lower(combined_output);
  const bool missing = text.find("is not recognized") != std::string::npos ||
                       (text.find("not found") != std::string::npos && text.find("msbuild") != std::string::npos);
  // "error " with its space matches `error CS0103` and means a compiler ran, so a failed build
  // that happens to say "not found" is not blamed on msbuild.
  return missing && text.find("error ") == std::string::npos;
}

namespace {

// Must not be smaller than the 20 lines `tail_of_output` keeps, or `tail` would lose lines that a
// full capture would show.
constexpr std::size_t kTailLines = 20;

void keep_last(std::vector<std::string>& lines, std::string_view line) {
  if (lines.size() == kTailLines) lines.erase(lines.begin());
  lines.emplace_back(line);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  // The line end after the last line keeps standard output and standard error from running
  // together where `tail` joins them.
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

void BuildOutputTail::add_line(std::string_view line, bool from_stderr) {
  keep_last(from_stderr ? error_lines_ : lines_, line);
  // The flags look at lines of both streams and are not reset, so an error in the first of 500
  // lines still counts after the kept lines have dropped it.
  const std::string lower = ascii_lower(line);
  not_recognized_ = not_recognized_ || lower.find("is not recognized") != std::string::npos;
  not_found_ = not_found_ || lower.find("not found") != std::string::npos;
  names_msbuild_ = names_msbuild_ || lower.find("msbuild") != std::string::npos;
  compiler_error_ = compiler_error_ || lower.find("error ") != std::string::npos;
}

// The combined output is standard output, then standard error, as a capture of both gives it:
// its last lines lie among the last lines of each.
std::string BuildOutputTail::tail() const { return tail_of_output(joined(lines_) + joined(error_lines_)); }

// Up to 20 lines of standard error, without the 4096-byte limit that `tail` applies.
std::string BuildOutputTail::error_tail() const { return joined(error_lines_); }

bool BuildOutputTail::msbuild_missing() const {
  // The same test as in `msbuild_is_missing`; a change to one belongs in the other.
  return (not_recognized_ || (not_found_ && names_msbuild_)) && !compiler_error_;
}

json push_result_data(const PushPlan& plan, bool copied, const std::optional<BuildOutcome>& build) {
  // Stays null when no build ran, which tells that case apart from a build that ended with exit
  // code 0.
  json build_value;
  if (build)
    build_value = json{{"exit_code", build->exit_code}, {"project", plan.paths.project}, {"tail", build->tail}};
  return json{{"application", plan.args.application},
              {"build", build_value},
              {"copied", copied},
              {"deleted_locally", plan.changes.gone},
              {"dest", plan.paths.dest},
              {"files", plan.changes.files},
              {"host", plan.args.host},
              {"skipped", plan.changes.skipped}};
}

}  // namespace tavrel
