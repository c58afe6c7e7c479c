#pragma once
// The language runtimes a checkout needs, as the app catalogue names them for its repository:
// pinned in `mise.local.toml` at the checkout's root (kept out of Git, never overwritten when
// it differs), installed by mise only when a pinned version is missing from mise's data folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::toolchain {

/// Whether this program runs on Windows.
#if defined(_WIN32)
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

/// A catalogue version requirement: one to three numbers, and whether it was ">=".
struct VersionConstraint {
  std::vector<std::uint32_t> parts;
  bool at_least = false;
  friend bool operator==(const VersionConstraint&, const VersionConstraint&) = default;
};

/// The file the pins go to, at the checkout's root.
inline constexpr std::string_view kMiseFile = "mise.local.toml";

/// Reads ">=20", "22.11.0": at most three numbers; anything else is exit 6 "unsupported
/// toolchain version constraint" with the text quoted.
std::expected<VersionConstraint, CommandError> check_node_constraint(std::string_view text);

/// The parts padded with zeros to three.
std::array<std::uint32_t, 3> pad_version(const VersionConstraint& constraint);

/// The governing requirement of a non-empty list: the greatest padded key, the later of equals.
const VersionConstraint& newest_requirement(std::span<const VersionConstraint> constraints);

/// The version to pin: "latest" without constraints, else the governing one's own numbers; exit 6
/// "incompatible toolchain requirements for <tool>" when another cannot hold with it.
std::expected<std::string, CommandError> resolve_tool_version(std::span<const VersionConstraint> constraints,
                                                              std::string_view tool);

/// mise's data folder for the toolchain step: on Windows MISE_DATA_DIR, else "mise" under
/// LOCALAPPDATA; elsewhere the rule of the tool search (`mise_data_folder`).
std::optional<std::filesystem::path> mise_data_dir(const Env& env, bool windows = kWindowsHost);

/// Whether data/installs/<tool>/<version> is a folder; a version that does not parse
/// ("latest") is never installed.
bool is_tool_version_installed(const std::filesystem::path& data_dir, std::string_view tool,
                               const std::optional<std::string>& version);

/// Creates `path` as a new file whole (failing when anything is there, a link included), as
/// `write_new_state_file` does; none on success, else the failure's text.
std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view text);

/// How one `mise install` ended.
struct MiseInstallOutcome {
  enum class Kind { kInstalled, kCannotStart, kCrashed, kFailed };
  Kind kind = Kind::kInstalled;
  /// For crashed and failed: at most 200 characters.
  std::string message;
};

/// `mise --no-config --no-hooks install <pins>` in the checkout. mise's standard output goes to
/// this program's standard error (standard output holds only records); its standard error is
/// read for the message. mise runs what a tool's installer gives it: it starts as code from
/// outside, without the program's own secrets.
MiseInstallOutcome run_mise_install(Output& out, CommandRunner& runner, const std::filesystem::path& checkout,
                                    const std::vector<std::string>& pins, bool windows = kWindowsHost);

/// What the toolchain step needs from its run.
struct ToolchainRun {
  Output& out;
  const Env& env;
  CommandRunner& runner;
  Clock& clock;
  bool windows = kWindowsHost;
  /// Where the digest of the pins file last written is kept; empty: none is kept, and only a
  /// file with the program's header counts as its own.
  std::filesystem::path config_dir{};
};

/// Pins and installs the toolchain of the catalogue's manifests of `repository` in `checkout`
/// (the root of a Git repository): none when no managed tool applies (nothing written, mise not
/// started), else the install pins ("node@22.11.0") in tool order. A pins file the program wrote
/// follows the catalogue; one of the person's own is refused with a next step. Failures are
/// exit 6.
std::expected<std::optional<std::vector<std::string>>, CommandError> ensure_mise_toolchain(
    const ToolchainRun& run, const std::filesystem::path& checkout, std::span<const devkit::AppManifest> catalogue,
    std::string_view repository);

/// The exact Node version (three numbers) the site VM runs for `repository`; exit 6 when the
/// catalogue pins none.
std::expected<std::string, CommandError> node_version_for_vm(std::span<const devkit::AppManifest> catalogue,
                                                             std::string_view repository,
                                                             bool windows = kWindowsHost);

}  // namespace tavrel::toolchain
