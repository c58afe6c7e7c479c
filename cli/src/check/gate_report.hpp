#pragma once
// `check report`: the gate folder read back (one status file per tool, its findings file and
// skip note) and the four reports written from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::gate {

/// One finding as read back from a findings file.
struct FindingEntry {
  std::string rule;
  std::string severity;
  std::string path;
  nlohmann::json line;
  std::string message;
  std::string fingerprint;
  bool is_new = false;
};

/// The outcome of one tool's gate step.
struct ToolStatus {
  std::string name;
  std::vector<FindingEntry> findings;
  std::optional<std::string> skip_reason;
  /// From the status file; 1 for an empty one, 2 when the findings were unreadable.
  std::int64_t exit_code = 0;
};

/// One status per entry of `status/`, in byte order of the names.
std::expected<std::vector<ToolStatus>, std::string> read_gate_statuses(const std::filesystem::path& out_dir);
/// 2 when a tool failed, 1 when a new finding blocks, else 0.
int gate_state(const std::vector<ToolStatus>& tools);

/// The Markdown summary's lines.
std::vector<std::string> render_summary_markdown(const std::vector<ToolStatus>& tools, const std::string& base,
                                                 const std::string& mode, int state);
/// GitLab's Code Quality report.
std::string render_code_quality(const std::vector<ToolStatus>& tools);
/// The JSON summary.
std::string render_summary_json(const std::vector<ToolStatus>& tools, const std::string& base, const std::string& mode,
                                int state);
/// The JUnit report's lines.
std::vector<std::string> render_junit(const std::vector<ToolStatus>& tools);
/// `&`, `<` and `>` escaped, after what XML forbids became U+FFFD (`xml_characters`).
std::string escape_xml_text(std::string_view text);
/// An attribute value with its quotes.
std::string quote_xml_attribute(std::string_view text);

}  // namespace tavrel::gate
