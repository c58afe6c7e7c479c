#pragma once
// Editor files for a development run against the local site: Visual Studio Code tasks, launch
// and extension recommendations, JetBrains run configurations and herdr's worktree script, all
// made from one description of the product's services. A generated file carries a marker in its
// first line; a file without it, tracked by Git, a link, a folder or over 1 MiB belongs to the
// person and is kept as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::editor_files {

/// The text every generated file holds in its first line.
inline constexpr std::string_view kMarker = "tavrel: generated from the application catalog by `tavrel dev`";
/// What follows the marker in that line.
inline constexpr std::string_view kMarkerTail = ": edits are replaced; delete this line to keep yours";
/// The largest file that is read to look for the marker.
inline constexpr std::uintmax_t kMaxGeneratedFile = 1 << 20;

#if defined(_WIN32)
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

/// The debugger an editor attaches to a service.
enum class Debugger { kNone, kNode, kDebugpy };

/// One service as the editors see it.
struct ToolingService {
  std::string name;
  /// The service's folder in the checkout, "." when it names none.
  std::string dir;
  /// The debugger port the run opens: the service's port plus 10000.
  std::uint16_t inspect_port = 0;
  /// The port an editor attaches to: one more than `inspect_port` for a Next.js server.
  std::uint16_t attach_port = 0;
  Debugger debugger = Debugger::kNone;
  std::uint16_t port = 0;
};

/// What every writer gets: the product, its services in order, and the local site's address of
/// the shortest first route.
struct ToolingInput {
  std::string product;
  std::vector<ToolingService> services;
  std::optional<std::string> site_url;
};

/// What one write did.
enum class WriteOutcome { kWritten, kUnchanged, kKept };

/// The files written and those kept as they were, by their names.
struct ToolingReport {
  std::vector<std::string> written;
  std::vector<std::string> kept;
  /// Files `name` under the outcome (unchanged goes nowhere).
  void record(std::string name, WriteOutcome outcome);
};

/// What is on disk at a path.
struct GeneratedFileState {
  enum class Kind { kMissing, kForeign, kGenerated };
  Kind kind = Kind::kMissing;
  /// The text of a generated file.
  std::string text;
};

/// The description of the catalogue's services of `repository`; none when it has no manifest
/// or no service.
std::optional<ToolingInput> build_tooling_input(std::span<const devkit::AppManifest> catalogue,
                                                std::string_view repository);

/// Looks at a path without following links.
GeneratedFileState read_generated_file(const std::filesystem::path& path);

/// Writes a generated file inside the checkout: kept when the path leaves the checkout or has an
/// empty, "." or ".." part, a folder on the way is no real folder, Git tracks it, or the file is
/// the person's; else written atomically (and kept out of Git) unless it already holds `text`.
WriteOutcome write_generated_checkout_file(CommandRunner& runner, const std::filesystem::path& checkout,
                                           std::string_view relative, std::string_view text);

/// Writes a generated file outside the checkout (no Git checks).
WriteOutcome write_generated_file(const std::filesystem::path& path, std::string_view text);

/// "dev", the product, "--target", "site", "--run" and with `debug` "--debug"; a product that
/// begins with "-" comes last, after "--", so that it is never read as an option.
std::vector<std::string> dev_run_args(const ToolingInput& input, bool debug);
/// The run command as a POSIX shell reads it: "tavrel " and `dev_run_args` joined by spaces, each
/// word that is not plain in single quotes, so the catalogue's product stays one argument.
std::string dev_run_command(const ToolingInput& input, bool debug);
/// The run command for the shell a run configuration starts: PowerShell on Windows (a word that
/// is not plain as a PowerShell literal, "--" too, which PowerShell would take for its own),
/// else `dev_run_command`.
std::string dev_run_script(const ToolingInput& input, bool debug, bool windows);

/// The marker comment line, then the value as JSON with two-space indents and sorted keys.
std::string render_generated_json(const nlohmann::json& value);

/// One Visual Studio Code attach configuration per debuggable service, in order.
nlohmann::json service_attach_configs(std::span<const ToolingService> services);
/// The tasks document: the run task and the debug task.
nlohmann::json vscode_tasks_document(const ToolingInput& input);
/// The launch document: attach configurations, the browser one, and their compound.
nlohmann::json vscode_launch_document(const ToolingInput& input);
/// The extension recommendations: the Python ones when a service is debugged with debugpy.
nlohmann::json vscode_extensions_document(const ToolingInput& input);
/// "<parent>/<name>.code-workspace" beside the checkout; none at a root.
std::optional<std::filesystem::path> code_workspace_path(const std::filesystem::path& checkout);

/// The Visual Studio Code files: `.vscode/{tasks,launch,extensions}.json`, or when Git tracks
/// `.vscode` the workspace file beside the checkout.
void write_vscode_configs(CommandRunner& runner, const std::filesystem::path& checkout, const ToolingInput& input,
                          ToolingReport& report);

/// "&", then the double quote, "<" and ">" as XML entities, line feed, carriage return and tab
/// as character references, after what XML forbids became U+FFFD (`xml_characters`).
std::string xml_attribute_escape(std::string_view text);
/// One JetBrains shell-script run configuration.
std::string shell_run_configuration(std::string_view name, std::string_view script, bool windows = kWindowsHost);
/// `.idea/runConfigurations`: run and debug of the product, an attach per Node service, and the
/// site in the browser.
void write_jetbrains_run_configs(CommandRunner& runner, const std::filesystem::path& checkout,
                                 const ToolingInput& input, ToolingReport& report, bool windows = kWindowsHost);
/// `.herdr/worktree.toml`, whose `run` script starts the product's development run.
void write_herdr_worktree_config(CommandRunner& runner, const std::filesystem::path& checkout,
                                 const ToolingInput& input, ToolingReport& report);

/// Every editor file of the repository's services in the checkout, then the step "dev.tooling"
/// with what was written and kept. Nothing fails; without manifest or service, no step.
void write_editor_files(Output& out, CommandRunner& runner, const std::filesystem::path& checkout,
                        std::span<const devkit::AppManifest> catalogue, std::string_view repository,
                        bool windows = kWindowsHost);

}  // namespace tavrel::editor_files
