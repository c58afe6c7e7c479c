/*
 * Picks single facts out of GitLab's JSON answers and out of job logs. A missing or mistyped
 * member gives none or an empty list instead of an exception; text_of does this for the branch
 * head, the changed paths and the note body. Only read_branch_head_sha sends a request, so it
 * alone can return an error. changed_paths reads what change_entries selects, which in turn falls
 * back to diff_entries.
 */
#include "cli/src/services/loop_delivery/self_heal.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::size_t kMutantLineChars = 140;

std::optional<std::string> text_of(const json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<std::optional<std::string>, CommandError> read_branch_head_sha(const GitLabApi& api,
                                                                            std::string_view branch) {
  // A branch name may hold "/" (issue/12-x) and anything else git allows: it is one segment.
  const std::string path = TAVREL_TRY(request_path("/repository/branches/{}", {{branch, "branch"}}));
  auto answer = TAVREL_TRY(call_gitlab_project(api, path));
  // An unknown branch is a success that holds none; a request error has already been returned by
  // the line above. Callers have to check both levels.
  if (!answer || !answer->is_object()) return std::optional<std::string>();
  auto commit = answer->find("commit");
  if (commit == answer->end()) return std::optional<std::string>();
  return text_of(*commit, "id");
}

bool head_pipeline_failed(const std::optional<std::string>& head_pipeline_status) {
  return head_pipeline_status == "failed";
}

bool is_mutant_outcome_line(std::string_view line) {
  // The words match anywhere in the line, so "Timeouts: 2" counts as an outcome as well.
  std::string lower(line);
  for (char& c : lower) c = ascii_lower(c);
  return lower.find("missed") != std::string::npos || lower.find("timeout") != std::string::npos ||
         lower.find("survived") != std::string::npos;
}

std::vector<std::string> mutant_lines(std::string_view log, std::size_t count) {
  std::vector<std::string> kept;
  while (!log.empty() && kept.size() < count) {
    const std::size_t end = log.find('\n');
    std::string_view line = log.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A last line without a line feed empties the log, which ends the loop after that line has
    // been judged.
    log = end == std::string_view::npos ? std::string_view() : log.substr(end + 1);
    // Blanks are trimmed before the cut, so an indent does not use up any of the 140 characters.
    if (is_mutant_outcome_line(line))
      kept.emplace_back(first_utf8_chars(trim_ascii_space(line), kMutantLineChars));
  }
  return kept;
}

std::vector<json> diff_entries(const json& changes) {
  if (changes.is_object()) {
    auto diffs = changes.find("diffs");
    if (diffs != changes.end() && diffs->is_array()) return {diffs->begin(), diffs->end()};
    return {};
  }
  if (changes.is_array()) return {changes.begin(), changes.end()};
  return {};
}

std::vector<json> change_entries(const json& changes) {
  if (changes.is_object()) {
    // An array here wins even when it is empty; "diffs" is read only when "changes" is missing or
    // no array.
    auto listed = changes.find("changes");
    if (listed != changes.end() && listed->is_array()) return {listed->begin(), listed->end()};
  }
  return diff_entries(changes);
}

std::vector<std::string> changed_paths(const json& changes) {
  std::vector<std::string> paths;
  // The linear search keeps the order of first sight. A rename from lab/old to lab/a, then an
  // entry with lab/a on both sides, gives lab/a, lab/old.
  const auto add = [&paths](const std::optional<std::string>& path) {
    if (path && !path->empty() && std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(*path);
  };
  for (const json& entry : change_entries(changes)) {
    add(text_of(entry, "new_path"));
    add(text_of(entry, "old_path"));
  }
  return paths;
}

std::optional<std::string> note_body(const json& note) { return text_of(note, "body"); }

}  // namespace tavrel
