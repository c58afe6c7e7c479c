#pragma once
// The pure half of `components`: how the desktop application's row is judged from what was
// found and what its channel publishes, the selection of components by id, the human table, the
// notes body and the stable channel's status. Values in, values out.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/release/component.hpp"
#include "cli/src/services/release/release_notes.hpp"
#include "cli/src/services/release/release_records.hpp"

namespace tavrel {

/// The update command the desktop application's own update goes through.
inline constexpr std::string_view kDesktopUpdateCommand = "tavrel components update desktop";
/// Why the desktop package needs an administrator.
inline constexpr std::string_view kDesktopPackageReason =
    "update the tavrel-desktop package (dnf or apt), which ships tavrel too";

/// The Linux package managers the desktop application ships for.
enum class PackageKind { kRpm, kDeb };

/// How the desktop application is installed.
struct DesktopInstall {
  enum class Kind { kInstaller, kPackage, kStandalone };
  Kind kind = Kind::kStandalone;
  PackageKind package = PackageKind::kDeb;
  std::filesystem::path path;
  std::optional<std::string> version;
  /// A stand-alone copy found before an installed package's own executable.
  struct Shadowed {
    PackageKind kind = PackageKind::kDeb;
    std::filesystem::path path;
    std::optional<std::string> version;
  };
  std::optional<Shadowed> shadowed;
  /// A stand-alone file that is a symbolic link: no update replaces it.
  bool linked = false;
};

/// The release asset that installs or replaces an install of `kind` on this system.
std::string_view desktop_asset(DesktopInstall::Kind kind, PackageKind package, bool windows);

/// The channel's release as the list fetched it: the failure's text, or the signed file list
/// with the verified metadata when the release has it.
struct FetchedRelease {
  std::map<std::string, std::string> sums;
  std::optional<ReleaseManifest> manifest;
};
/// A release whose files were had but do not verify (a signature of other bytes, a digest that
/// differs, a manifest that does not read): no row built on it says all is well.
struct RefusedRelease {
  std::string message;
};
using ReleaseLookup = std::variant<std::string, FetchedRelease, RefusedRelease>;

/// (major, minor, patch) of the text before its first "-" or "+"; none unless three decimal
/// parts lead it.
std::optional<std::array<std::uint64_t, 3>> desktop_version_triple(std::string_view text);

/// The desktop row of an installed application: state, message and available version from the
/// install, its stand-alone digest when it was read, and the channel's release.
Component judge_installed_desktop(const DesktopInstall& install, const std::optional<std::string>& digest,
                                  const ReleaseLookup& release, bool windows, std::string_view channel);
/// The row of an application that is not installed, offered at an install of `kind`.
Component absent_desktop_row(DesktopInstall::Kind kind, const ReleaseLookup& release, bool windows);

/// Copies of the components named by `ids`, in that order; "no component <id>" (exit 2, the ids
/// listed in the hint) at the first unknown one.
std::expected<std::vector<Component>, CommandError> select_named_components(const std::vector<Component>& components,
                                                                            const std::vector<std::string>& ids);

/// The human form of the list: the column table, a message line under a row that is not ok,
/// and each outdated component's change lines.
std::string render_components_table(const std::vector<Component>& components);

/// The body of `components notes`: up to 20 English lines, the count of the rest and of the
/// internal changes; a plain sentence without notes.
std::string render_notes_text(const std::optional<std::vector<ChangeLine>>& lines, std::size_t total);

/// `channels.stable`: {"available": true} or {"available": false, "message": ...}.
nlohmann::json channel_status_json(bool available, const std::optional<std::string>& message);

/// What looking up the stable channel's published release gave: a release, nothing published,
/// or a look-up that failed with `error`.
struct StableLookup {
  enum class Kind { kFound, kNothingPublished, kFailed };
  Kind kind = Kind::kFailed;
  std::string error;
};

/// The message of `channels.stable` and whether a release is there: none and true for a release
/// found; "no stable release yet" and false when the channel publishes nothing; "no stable
/// release yet: {error}" and false when the look-up failed.
std::pair<std::optional<std::string>, bool> stable_channel_summary(const StableLookup& lookup);

/// The change lines of the outdated "cli" and "desktop" rows that the installed builds lack, and
/// one version step for an outdated tool; `commit` is this build's, `version` its version.
void attach_component_notes(std::vector<Component>& components, const ReleaseLookup& release,
                            const std::optional<ReleaseNotes>& notes, std::string_view version,
                            const std::optional<std::string>& commit);

}  // namespace tavrel
