#pragma once
// Small readers of other programs' answers that other command families use: pipeline and job
// records, an agent's project listing, update and check results turned into failure texts.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One project of an agent program's `project list --all`.
struct ProjectListingEntry {
  std::string name;
  std::uint64_t folders = 0;
  bool current = false;
  bool archived = false;
};

/// A pipeline's id and commit.
struct PipelineIdAndSha {
  std::uint64_t id = 0;
  std::string sha;
};

/// An unsigned 64-bit decimal: an optional "+", then digits only; none otherwise (a lone sign,
/// "-", other characters, overflow).
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

/// {"id": whole number, "sha": string}, else none.
std::optional<PipelineIdAndSha> read_pipeline_id_and_sha(const nlohmann::json& value);

/// The id of a job of exactly this name whose status is "failed" or "success".
std::optional<std::uint64_t> pick_finished_job_id(std::string_view name, const nlohmann::json& value);

/// "* api  [3 folder(s)]": marker, first word, folder count, "(archived)" before the bracket.
std::optional<ProjectListingEntry> parse_project_listing_line(std::string_view line);

/// "cannot read the local backup: <error>", exit 1.
CommandError make_backup_read_error(std::string error_text);

/// The value is an object whose "outcome" is "failed".
bool is_failed_outcome(const nlohmann::json& value);

/// "{app}: {reason}" for each failed element, in order.
std::vector<std::string> list_failed_app_texts(const std::vector<nlohmann::json>& results);

/// Whether the value is an object whose "ok" is the JSON value false.
bool is_failed_check_json(const nlohmann::json& value);

/// Takes the next object with "ok" false off the front of `rest`, dropping what it passes.
std::optional<nlohmann::json> take_next_failed_check(std::deque<nlohmann::json>& rest);

/// "{name}: {error}" for each record with "ok" false, in order ("?" and "failed" stand in).
std::vector<std::string> list_failed_check_texts(std::optional<std::vector<nlohmann::json>> checks);

}  // namespace tavrel
