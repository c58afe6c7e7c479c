#pragma once
// App manifests: one application of the lab's sites, its databases and its development recipe.
// Their strict reading from YAML, their written forms, their checks and the catalogue's checks.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

/// An app's scope.
enum class AppScope { kPlatform, kTransversal, kDomain };
/// How an app is developed.
enum class DevMode { kHostProxy, kRemoteSsh };
/// An app's access to a database (the manifest's words: read, write).
enum class ManifestDbAccess { kRead, kWrite };
/// How a database takes part in replication.
enum class ReplicationKind { kTransactional, kMerge, kLocal };

/// One tool a developer of the app needs.
struct ToolchainReq {
  std::string tool;
  std::optional<std::string> version;
  std::optional<std::string> platform;
  std::optional<std::string> check_cmd;
  friend bool operator==(const ToolchainReq&, const ToolchainReq&) = default;
};

/// How the app runs on a site.
struct RuntimeSpec {
  std::vector<std::string> windows_services;
  std::optional<std::string> health_url;
  std::vector<std::string> site_roles;
  friend bool operator==(const RuntimeSpec&, const RuntimeSpec&) = default;
};

/// How a database is replicated.
struct ReplicationSpec {
  ReplicationKind kind = ReplicationKind::kLocal;
  std::optional<std::string> publisher;
  std::optional<std::string> filter;
  std::optional<std::string> configured_by;
  bool backup_required = false;
  friend bool operator==(const ReplicationSpec&, const ReplicationSpec&) = default;
};

/// What is done to a database right after a backup was restored into it.
struct ReanchorSpec {
  bool remove_replication = false;
  bool fix_orphan_users = false;
  std::vector<std::string> sql_hooks;
  friend bool operator==(const ReanchorSpec&, const ReanchorSpec&) = default;
};

/// One database the app owns.
struct DatabaseSpec {
  std::string role;
  ManifestDbAccess access = ManifestDbAccess::kRead;
  std::string default_name;
  std::string lab_name;
  std::vector<std::string> bak_patterns;
  std::uint32_t restore_order = 0;
  ReplicationSpec replication;
  ReanchorSpec reanchor;
  friend bool operator==(const DatabaseSpec&, const DatabaseSpec&) = default;
};

/// One application of the catalogue.
struct AppManifest {
  std::uint32_t format = 0;
  std::string app;
  std::string product;
  AppScope scope = AppScope::kPlatform;
  std::string repository;
  DevMode dev_mode = DevMode::kHostProxy;
  std::vector<std::string> depends_on;
  std::vector<ToolchainReq> toolchain;
  RuntimeSpec runtime;
  std::vector<DatabaseSpec> databases;
  std::map<std::string, ManifestDbAccess> shared_databases;
  std::optional<DevFile> dev;
  friend bool operator==(const AppManifest&, const AppManifest&) = default;
};

/// One manifest file: its name (only for messages) and its YAML text.
using ManifestFile = std::pair<std::string, std::string>;

/// Reads a manifest from a parsed YAML value (null reads as an empty mapping); the reading
/// error, with its dotted place, on failure.
std::expected<AppManifest, std::string> read_app_manifest(const nlohmann::ordered_json& value);

/// Reads one manifest text and checks it: the manifest, or its problems (without file prefix).
std::expected<AppManifest, std::vector<std::string>> parse_app_manifest(std::string_view yaml);

/// The problems of one manifest, in the order of the rules; empty when it passes.
std::vector<std::string> check_app_manifest(const AppManifest& manifest);

/// Every manifest of a catalogue in input order, or every problem ("{file}: {problem}", and
/// the dependency cycles).
std::expected<std::vector<AppManifest>, std::vector<std::string>> parse_app_manifests(
    const std::vector<ManifestFile>& files);

/// The manifest in its written form: declared key order, empty lists and absent texts left out.
nlohmann::ordered_json manifest_to_value(const AppManifest& manifest);
/// The manifest's JSON form (keys sorted when printed).
nlohmann::json serialize_app_manifest(const AppManifest& manifest);
/// The manifest as YAML text.
std::string serialize_app_manifest_yaml(const AppManifest& manifest);
/// Several manifests as one YAML sequence of mappings.
std::string serialize_app_manifests_yaml(const std::vector<AppManifest>& manifests);

/// The words of the enumerations, as written.
std::string_view scope_word(AppScope scope);
std::string_view dev_mode_word(DevMode mode);

}  // namespace tavrel::devkit
