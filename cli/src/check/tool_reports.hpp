#pragma once
// The readers of the tools' reports: one entry that picks the reader by the tool's word, the
// small readers they share, and the path normalisation of the paths and URIs reports carry.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/check/findings.hpp"

namespace tavrel::gate {

/// Findings, or the one error text of the reading (never a partial list).
using Findings = std::expected<std::vector<GateFinding>, std::string>;

/// The findings of `report`, read by the reader of `tool`.
Findings normalize_tool_report(std::string_view tool, std::string_view report, const std::filesystem::path& root,
                               const std::vector<std::string>& strip_prefixes, const Env& env);

/// The SARIF reader's findings (`tool` sarif, osv or megalinter) read from the report parsed
/// whole into one document: what the reader, which walks the text instead, gives.
Findings sarif_findings_of_document(std::string_view tool, std::string_view report, const std::filesystem::path& root,
                                    const std::vector<std::string>& strip_prefixes);

/// One JSON value from the whole text (objects ordered by member name); the error names the
/// place as " at line L column C".
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);
/// `parse_json_text` that must give an object: "the report is not a JSON object".
std::expected<nlohmann::json, std::string> parse_report_object(std::string_view text);
/// The member `key` when it is a string: "<key> is missing or not a string".
std::expected<std::string, std::string> require_string(const nlohmann::json& object, std::string_view key);
/// The member `key` when it is a non-negative integer: "<key> is missing or not an integer".
std::expected<std::uint64_t, std::string> require_integer(const nlohmann::json& object, std::string_view key);
/// The member `key` of an object; null for a missing member or a value that is no object.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key);
/// The member when it is a string, else `fallback`.
std::string string_or(const nlohmann::json& value, std::string_view fallback);
/// True for a JSON number without fraction or exponent from 0 to 2^64 - 1.
bool is_integer(const nlohmann::json& value);

/// A report path or URI made relative to `root`, after the first matching strip prefix.
std::string normalize_report_path(std::string_view uri, const std::filesystem::path& root,
                                  const std::vector<std::string>& strip_prefixes);
/// "%XX" decoded to bytes, the result read as UTF-8 with invalid sequences replaced.
std::string percent_decode_path(std::string_view text);

/// SHA-256 of the clone's collapsed `fragment`, in hex.
std::string fragment_fingerprint(const nlohmann::json& clone);
/// jscpd's report: one finding per clone.
Findings parse_jscpd_report(std::string_view report);
/// jscpd's clones as a report object's `duplicates`.
Findings jscpd_findings(const nlohmann::json& duplicates);
/// The part of a jscpd side's name before its last ":".
std::string clone_side_path(std::string_view name);

/// The readers of the repository's own tools: knip, lizard, filesize, docs-sync, cargo-machete.
Findings parse_repo_tool_output(std::string_view tool, std::string_view text, const std::filesystem::path& root,
                                const Env& env);
/// A slash path cleaned lexically ("a/./b/../c" gives "a/c").
std::string clean_slash_path(std::string_view path);

}  // namespace tavrel::gate
