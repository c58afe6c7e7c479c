#pragma once
// Introducing the version layers into a fleet checkout that has only fleet.yaml's pins, so that
// the layers describe what already runs: environments pinned by their purpose get the version
// most of their servers run, and every server that differs becomes an exception with a reason.
// Works on the in-memory checkout files and returns new texts; fleet.yaml is never touched.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/src/fleet_versions/layers.hpp"

namespace tavrel::fleet_versions {

/// The reason written into every exception the migration adds.
inline constexpr std::string_view kMigrationReason = "differed when the layers were introduced";

/// What a migration would change.
struct MigrationResult {
  /// The check of the migrated checkout, plus the reading problems of the files it would
  /// rewrite (their refused parts would be lost); empty when it checks.
  std::vector<LayerProblem> problems;
  std::map<std::string, std::string> files;  ///< path → complete new text; empty when problems
  std::map<std::string, std::map<std::string, std::string>> pinned;  ///< env → app → version written
  std::map<std::string, std::size_t> exceptions;                      ///< env → exceptions added
};

/// Migrates `files` judged against `day` (YYYY-MM-DD). Refusals come back as problems.
MigrationResult migrate_fleet_versions(const FleetFiles& files, std::string_view day);

/// `migrate_fleet_versions` against today.
MigrationResult migrate_fleet_versions_today(const FleetFiles& files);

/// `text` without its top-level `versions:` blocks (and trailing blank lines), lines ending in
/// "\n", followed by `block`.
std::string replace_versions_block(std::string_view text, std::string_view block);

/// `text` as a JSON string literal, so that YAML reads it back as a text (1.10 stays "1.10").
std::string json_string_literal(std::string_view text);

}  // namespace tavrel::fleet_versions
