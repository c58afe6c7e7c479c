#pragma once
// Small readers and tests other families call around the coding agents: which process is an
// orphaned agent, the lines of an installer's description, the dispatch journal's round
// events, the gate summary's totals and probe rows, and a few value and file helpers.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One running process as the caller lists it.
struct ProcessEntry {
  std::int32_t pid = 0;
  std::int32_t parent = 0;
  std::string command_line;
  std::optional<std::filesystem::path> folder;
  std::uint8_t flags = 0;
};

/// What one pass of the orphan cleanup matches against.
struct OrphanContext {
  std::vector<std::string> agent_programs;
  std::vector<std::filesystem::path> worktree_roots;
  std::vector<std::filesystem::path> excluded_roots;
  std::unordered_set<std::int32_t> pane_pids;
  std::unordered_map<std::int32_t, std::int32_t> parents;
};

/// A process recognised as an orphaned agent.
struct OrphanAgent {
  std::string program;
  std::int32_t pid = 0;
  std::filesystem::path folder;
  std::uint8_t flags = 0;
};

/// The orphan a process is: an agent program (or an interpreter running one) working under a
/// worktree root and outside the excluded roots, with no herdr pane among itself and its
/// ancestors (64 steps at most); none otherwise.
std::optional<OrphanAgent> match_orphan_agent(const OrphanContext& context, const ProcessEntry& process);

/// True when `folder` lies under `root`, compared part by part.
bool path_is_under(const std::filesystem::path& folder, const std::filesystem::path& root);

/// "name: trigger as account", with " (disabled)" when `enabled` is false.
std::string installer_task_line(const nlohmann::json& task);
/// "- " and the value's text.
std::string installer_list_line(const nlohmann::json& value);
/// A requirement's name, with " (range)" when its range is text; "-" for anything else.
std::string installer_requirement_text(const nlohmann::json& item);
/// "FAILED", "BUILDING", "NOT PUBLISHED", else the value's text.
std::string installer_status_label(const nlohmann::json& status);
/// The array's text items joined with ", "; empty for anything else.
std::string installer_joined_list(const nlohmann::json& value);

/// A journal line of a CI-fix round for this issue and head commit.
bool is_ci_fix_round_event(const nlohmann::json& line, std::string_view project, std::uint64_t iid,
                           std::string_view head);
/// A journal line of a conflict round for this issue.
bool is_conflict_round_event(const nlohmann::json& line, std::string_view project, std::uint64_t iid);

/// A tool's finding total in the gate summary; none when it was skipped or has no whole total.
std::optional<std::uint64_t> summary_tool_total(std::string_view summary, std::string_view tool);
/// "name: kind address", each member as text ("-" for null or missing).
std::string probe_row_text(const nlohmann::json& probe);

/// Seconds since 1970 from a whole number, an RFC 3339 text or a decimal text; none otherwise.
std::optional<std::uint64_t> json_unix_seconds(const nlohmann::json& value);
/// "name (value)" when the value is text; none otherwise.
std::optional<std::string> name_with_detail(std::string_view name, const nlohmann::json& value);
/// Only the text's ASCII letters, digits, "_" and "-".
std::string sanitize_identifier(std::string_view text);
/// The value of the first pair named exactly VIRTUAL_ENV.
std::optional<std::string> virtual_env_of(const std::vector<std::pair<std::string, std::string>>& env);
/// The existing folders listed in `tavrel_dev_checkout.pth` of a site-packages folder, in order.
std::vector<std::filesystem::path> dev_checkout_folders(const std::filesystem::path& site_packages);
/// One line without its final "\n" (and a "\r" before it); none at the end of the input.
std::optional<std::string> read_line_trimmed(std::istream& in);

}  // namespace tavrel
