#pragma once
// The decisions of `push`, apart from the programs it runs: the checks and defaults of its
// arguments, which changed paths are copied and which ask for a build, the texts of its
// failures and the result data.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The parsed command line of `push`.
struct PushArgs {
  std::string application;
  std::string host = "win";
  std::optional<std::string> dest;
  std::optional<std::string> project;
  std::string since = "HEAD";
  bool build = false;
  bool no_build = false;
};

/// What changed since the revision: the regular files to copy, the listed paths that are no
/// regular file now, following links (never removed on the Windows machine), the symbolic links
/// to a regular file (never copied: tar would carry the link), and whether a listed path is a
/// build input. Paths are relative to
/// the top folder, as git prints them; none is listed twice.
struct PushChanges {
  std::vector<std::string> files;
  std::vector<std::string> gone;
  std::vector<std::string> skipped;
  bool needs_build = false;
};

/// The settled destination folder and solution or project.
struct PushPaths {
  std::string dest;
  std::string project;
};

/// What the steps after the listing share.
struct PushPlan {
  PushArgs args;
  PushPaths paths;
  PushChanges changes;
};

/// The remote build's exit code and the tail of its output.
struct BuildOutcome {
  std::int32_t exit_code = 0;
  std::string tail;
};

/// 1 to 200 bytes of ASCII letters, digits, spaces, "-", ".", "/" and "_", not beginning with
/// "-", no ".." segment, and ":" only as a drive ("C:/"): nothing that can carry a quote or a
/// shell character into the remote command lines.
bool is_plain_windows_path(std::string_view text);

/// Checks the application and host and settles `dest` (default "C:/src/<application>", final
/// "/" cut) and `project` (default "<application>.sln", relative); exit 2 with the Part's texts.
std::expected<PushPaths, CommandError> resolve_push_paths(const PushArgs& args);

/// The pieces between NUL bytes, empty ones skipped, each decoded as UTF-8 with replacement.
std::vector<std::string> split_nul_list(std::string_view bytes);

/// True when the last component's extension is, ignoring ASCII case, one of cs, vb, sln, resx,
/// props, vbproj, csproj or targets (a name whose only "." is its first has no extension).
bool is_build_input(std::string_view path);

/// The last line of a program's trimmed error output (decoded with replacement); none when it is
/// empty.
std::optional<std::string> last_error_line(std::string_view error_output);

/// exit 7 "cannot reach {host} over ssh: {last error line}" with the next hint naming
/// `tavrel ws windows status`; ssh's own failures (exit 255) end this way.
CommandError unreachable_over_ssh_error(std::string_view host, std::string_view error_output);

/// The last 20 lines joined with "\n", then at most the last 4096 bytes, cut at a character
/// boundary.
std::string tail_of_output(std::string_view text);

/// True when a failed build's combined output says msbuild is missing ("is not recognized", or
/// "not found" with "msbuild") and holds no compiler "error " line.
bool msbuild_is_missing(std::string_view combined_output);

/// A build's combined output judged as it streams, line by line, holding only its end: a build
/// may print far more than is worth keeping, and is judged by how it ended.
class BuildOutputTail {
 public:
  /// One line of the output, without its line break.
  void add_line(std::string_view line, bool from_stderr);
  /// `tail_of_output` of the whole output so far.
  std::string tail() const;
  /// The end of the standard error lines so far (ssh's own message when it could not connect).
  std::string error_tail() const;
  /// `msbuild_is_missing` of the whole output so far.
  bool msbuild_missing() const;

 private:
  std::vector<std::string> lines_;        // the last standard output lines
  std::vector<std::string> error_lines_;  // the last standard error lines
  bool not_recognized_ = false;
  bool not_found_ = false;
  bool names_msbuild_ = false;
  bool compiler_error_ = false;
};

/// {"application", "build", "copied", "deleted_locally", "dest", "files", "host", "skipped"}.
nlohmann::json push_result_data(const PushPlan& plan, bool copied, const std::optional<BuildOutcome>& build);

}  // namespace tavrel
