#pragma once
// The hermes agent through its own command line: its projects (listed, searched by folder,
// archived) and tavrel's MCP server entry in its configuration. Every call is bounded; a hermes
// that is missing, slow or unexpected yields a state, never an error.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

/// One accepted line of `hermes project list --all`.
struct HermesProject {
  std::string slug;
  std::uint64_t folders = 0;
  bool active = false;
  bool archived = false;
};

/// The projects of a list output, lines that do not fit skipped.
std::vector<HermesProject> parse_hermes_project_list(std::string_view output);

/// The folder lines of a `project show` output (after "folders:").
std::vector<std::string> parse_hermes_show_folders(std::string_view output);

/// Whether a shown folder line names the checkout folder (case and separators aside, a note in
/// parentheses allowed).
bool hermes_folder_matches(std::string_view line, std::string_view folder);

/// The display name of a repository's project: "Tavrel", "Tavrel NG" for "tavrelng", else
/// "Tavrel " and the name with its first letter in upper case.
std::string hermes_display_name(std::string_view repository);

/// The slug of a display name: its runs of ASCII letters and digits, lower-cased, joined by "-".
std::string hermes_slug(std::string_view display_name);

/// The slug and id of a `project create` output's "Created project <slug> (<id>)" line.
std::optional<std::pair<std::string, std::string>> parse_hermes_created(std::string_view output);

/// How a registration of tavrel's server in hermes's configuration ended.
enum class HermesRegistration { kAlreadySet, kRegistered, kNotDone };

/// Removed now, already gone, or could not be taken back.
enum class UnlinkOutcome { kRemoved, kGone, kKept, kFailed };

/// Runs hermes within 60 s overall, each call at most 20 s: one session for one operation (a
/// project lookup, an archive), so that each has its own 60 s.
class HermesSession {
 public:
  HermesSession(CommandRunner& runner, std::filesystem::path program);
  /// The same, the budget kept on `clock`.
  HermesSession(CommandRunner& runner, std::filesystem::path program, Clock& clock);

  /// {"ready": true, "slug"} for the project holding the folder, {"ready": false}, or none when
  /// hermes could not answer.
  std::optional<nlohmann::json> project_for_folder(const std::filesystem::path& folder);
  /// Archives a project by its key (id, else slug): removed, gone or failed.
  UnlinkOutcome archive_project(const std::string& key);
  /// The configured server command: text, none when unset; error when hermes could not run.
  std::expected<std::optional<std::string>, bool> server_command();
  /// Unsets tavrel's server entry while it still names tavrel: removed, gone, kept or failed.
  UnlinkOutcome remove_server();
  /// A project for the checkout: {"state": "reused"|"created"|"failed"|"unavailable", ...}.
  nlohmann::json create_project(const std::filesystem::path& folder, std::string_view repository);
  /// Sets tavrel's server entry unless one is set.
  HermesRegistration register_server();
  /// Exit code 0 of `config get mcp_servers.tavrel.command`: true; another code false; none
  /// when it could not run.
  std::optional<bool> server_configured();

 private:
  /// The decoded output when hermes exited 0 in time; none otherwise.
  std::optional<std::string> answered(const std::vector<std::string>& args);
  std::optional<CapturedOutput> call(const std::vector<std::string>& args);
  /// The slug of the listed project holding the folder, none when none does; false when a
  /// project could not be shown.
  std::expected<std::optional<std::string>, bool> find_project(const std::vector<HermesProject>& projects,
                                                               const std::filesystem::path& folder);

  CommandRunner& runner_;
  std::filesystem::path program_;
  Clock& clock_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tavrel
