#pragma once
// `tavrel issues repair`: the author worktrees of blocked, working and review issues put back on
// the bot's credential helper and identity, their unpushed commits pushed (never forced), the
// missing merge request opened, and a blocked issue whose notes tell of push trouble returned
// to review. Without --apply it only says what it would do.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {

/// The outcome of one worktree.
struct WorktreeRepair {
  std::uint64_t iid = 0;
  std::string state;
  std::filesystem::path worktree;
  std::optional<std::string> branch;
  std::optional<std::string> problem;
  bool helper_fixed = false;
  bool pushed = false;
  std::uint64_t commits = 0;
  std::optional<std::uint64_t> mr;
  bool mr_opened = false;
  std::optional<std::string> label;
};

/// The entry's file name when it begins with `prefix` (byte for byte) and is no reviewer's folder
/// beside the work (ending in "-review" or "-review2"); none otherwise, and for a name that is not
/// valid Unicode.
std::optional<std::string> keep_work_folder_name(const std::filesystem::directory_entry& entry,
                                                 std::string_view prefix);

/// The issue's author worktrees: the one the journal recorded, then "<iid>-…" folders of
/// HOME/src/<repository>.worktrees (reviewers' "-review" and "-review2" ones aside) in byte
/// order; only those holding ".git", each real folder once.
std::vector<std::filesystem::path> find_issue_worktrees(const Env& env, const std::vector<nlohmann::json>& journal,
                                                        std::string_view project, std::uint64_t iid);

/// True when the newest five of `bodies` tell of push or credential trouble before an earlier
/// "Dispatcher repair:" note.
bool notes_report_push_trouble(const std::vector<std::string>& bodies);

/// The report's human text: the dry-run line, the table and a line per failure.
std::string render_repair_report(const std::vector<WorktreeRepair>& rows, const std::vector<nlohmann::json>& failed,
                                 bool apply);

/// One worktree's row of the JSON result (`would_…` keys in a dry run).
nlohmann::json write_worktree_repair_json(const WorktreeRepair& row, bool apply);

}  // namespace tavrel
