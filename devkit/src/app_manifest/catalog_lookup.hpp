#pragma once
// The questions every subsystem asks of the app catalogue: an app by name, the owner of a
// database, an app's dependencies, the Windows services that use some databases, the databases
// a backup file belongs to, and the app a repository is. Pure functions over the manifests in
// catalogue order; "first" always means first in that order, and nothing here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::devkit {

/// One database a backup file may be restored into.
struct BackupTarget {
  std::string app;
  std::string role;
  std::string lab_name;
  std::string default_name;
  /// The Windows services to stop around the restore, ascending.
  std::vector<std::string> services;
  std::uint32_t restore_order = 0;
  /// True unless the database's replication kind is local.
  bool replicated = false;
  friend bool operator==(const BackupTarget&, const BackupTarget&) = default;
};

/// The first manifest whose `app` equals `name` exactly (case counts), or null.
const AppManifest* find_app(std::span<const AppManifest> manifests, std::string_view name);

/// The first manifest and database whose `lab_name`, else `default_name`, equals `database`
/// ignoring ASCII case; none when no database has that name.
std::optional<std::pair<const AppManifest*, const DatabaseSpec*>> find_app_by_database(
    std::span<const AppManifest> manifests, std::string_view database);

/// The manifests `app` depends on, directly or not, each once and after its own dependencies;
/// never `app` itself, and empty for an unknown app. A cycle stops at a name already visited.
std::vector<const AppManifest*> dependency_closure(std::span<const AppManifest> manifests,
                                                   std::string_view app);

/// The Windows services of every app that owns or shares one of `databases` (names trimmed,
/// blank ones dropped, compared ignoring ASCII case), ascending and without repeats.
std::vector<std::string> windows_services_for_databases(std::span<const AppManifest> manifests,
                                                        std::span<const std::string> databases);

/// The whole `name` matches the whole `pattern`, "*" standing for any run of characters (the
/// empty run too); characters compared as Unicode scalars with ASCII letters folded.
bool wildcard_match(std::string_view name, std::string_view pattern);

/// The databases whose backup-file patterns match the file name of `backup_path` (its last
/// non-empty piece between "/" and "\"), most specific pattern first, then by restore order,
/// app and role.
std::vector<BackupTarget> match_backup_targets(std::span<const AppManifest> manifests,
                                               std::string_view backup_path);

/// White space and "/" removed at both ends, one final ".git" removed when at least 4
/// characters remain, ASCII letters lowered.
std::string normalize_repository_path(std::string_view repository);

/// Whether the manifest's normalized repository is `key`, ends with "/" and `key`, or has
/// `key` as its last segment. `key` must already be normalized.
bool repository_matches(std::string_view key, const AppManifest& manifest);

/// Every manifest (with or without a recipe) whose repository matches `repository`, in
/// catalogue order; none for a blank key.
std::vector<const AppManifest*> apps_sharing_repository(std::span<const AppManifest> manifests,
                                                        std::string_view repository);

/// The app with a development recipe that a repository path or folder name stands for: by app
/// name, then repository path, then product, then by the last segment; null when none fits.
const AppManifest* find_dev_app_for_repository(std::span<const AppManifest> manifests,
                                               std::string_view repository);
/// The same look-up over every app, with a development recipe or not.
const AppManifest* find_app_for_repository(std::span<const AppManifest> manifests, std::string_view repository);

}  // namespace tavrel::devkit
