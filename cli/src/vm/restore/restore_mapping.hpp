#pragma once
// The offline half of `vm restore`: the plain arguments split into the VM and the backups, each
// backup (a .bak, or the .bak entries of a .zip) mapped to the site database it goes to, the
// unconfirmed plan and its refusal, and the human text of every restore answer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::vm_restore {

using Catalogue = std::span<const devkit::AppManifest>;

/// What is copied for one backup: a .bak, or one .bak entry of a .zip (then the archive's path,
/// size and write time).
struct BackupSource {
  std::string file;
  std::filesystem::path path;
  std::optional<std::string> entry;
  std::uint64_t size_bytes = 0;
  /// Whole seconds since 1970-01-01 UTC, 0 for an earlier time.
  std::uint64_t modified = 0;
};

/// One backup with the database it goes to, as the offline mapping leaves it.
struct MappedBackup {
  std::string file;
  std::filesystem::path path;
  std::optional<std::string> entry;
  std::optional<std::string> database;
  std::optional<std::string> app;
  std::optional<std::string> role;
  /// "map", "catalog" or "header"; after the read in the VM also "header_catalog".
  std::string matched_by = "header";
  std::uint64_t size_bytes = 0;
  std::uint64_t modified = 0;
  std::uint32_t restore_order = 100;
  bool replicated = false;
  bool remove_replication = false;
  bool fix_orphan_users = false;
};

/// The whole mapping: the VM, its backups in restore order, and the services and health paths
/// the databases touch.
struct RestoreMapping {
  std::string name;
  std::vector<MappedBackup> backups;
  std::vector<std::string> services;
  std::vector<std::string> health_urls;
  /// The --target pairs as given (each part trimmed), in order: the command that confirms the
  /// plan must map the backups the same way.
  std::vector<std::string> targets;
};

/// The optional VM name and the backup paths of the plain arguments.
struct SplitArguments {
  std::optional<std::string> name;
  std::vector<std::string> backups;
};

/// The database settings a target takes from the catalogue (or the defaults of an unknown one).
struct CatalogueMapping {
  std::string database;
  std::optional<std::string> app;
  std::optional<std::string> role;
  std::uint32_t restore_order = 100;
  bool replicated = false;
  bool remove_replication = true;
  bool fix_orphan_users = true;
};

/// Whether the text ends in ".bak", ".zip" or ".7z" (ASCII case ignored).
bool is_backup_file_name(std::string_view text);
/// The first argument is the VM when it is a VM name, no backup file name and no existing file.
SplitArguments split_restore_arguments(std::span<const std::string> args);
/// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits, "_" and "-".
bool valid_database_name(std::string_view name);
/// The names of the entries of a .zip that end in ".bak" (ASCII case ignored), in archive order;
/// a usage error (exit 2) when the file cannot be opened, is no readable .zip or holds none.
std::expected<std::vector<std::string>, CommandError> list_zip_backups(const std::filesystem::path& path);
/// The sources of one backup argument; usage errors (exit 2).
std::expected<std::vector<BackupSource>, CommandError> expand_backup_argument(const std::string& path);
/// The name a site gives a catalogue database: its lab name, else its default name.
std::string catalogue_database_name(const devkit::DatabaseSpec& database);
/// The catalogue's settings for a database it owns, else those of a database of its own.
CatalogueMapping app_mapping(Catalogue catalogue, std::string_view database);
/// Sets the backup's target and its settings from the mapping.
void set_backup_target(MappedBackup& backup, const CatalogueMapping& mapping, std::string_view matched_by);
/// The backup's target: the `--target` table (path, then file name, both lowercased), the
/// catalogue's patterns, else left to the header.
MappedBackup match_backup(const BackupSource& source, const std::map<std::string, std::string>& targets,
                          Catalogue catalogue);

/// The Windows services and the health paths that the backups' databases touch.
struct AffectedServices {
  std::vector<std::string> services;
  std::vector<std::string> health_urls;
};
AffectedServices affected_services(std::span<const MappedBackup> items, Catalogue catalogue);

/// The mapping of every backup, or the usage error (exit 2) that refuses it.
std::expected<RestoreMapping, CommandError> map_backups(const std::string& name,
                                                        std::span<const std::string> paths,
                                                        std::span<const std::string> maps, Catalogue catalogue);

/// The local path as text; what cannot be shown as Unicode becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
/// One element of the unconfirmed plan.
nlohmann::json mapped_backup_json(const MappedBackup& backup);
/// The data of the unconfirmed refusal.
nlohmann::json restore_plan_json(const RestoreMapping& mapping, std::string_view hint);
/// "<file> -> <database>" per backup ("(its own database)" without one), joined by ", ".
std::string restore_pair_list(const RestoreMapping& mapping);
/// The refusal of a restore given neither --plan nor --yes (exit 5).
CommandError refuse_unconfirmed_restore(const RestoreMapping& mapping);
/// The human text of a successful restore, proposal or undo answer.
std::string render_restore_text(const nlohmann::json& data);

}  // namespace tavrel::vm_restore
