#pragma once
// Where each run of the issue loop keeps its folders, and where its agent writes its transcripts:
// an agent started with a HOME of its own writes there, never under the loop's HOME.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The one name of a run's folders (its bot folder, its HOME and its TMPDIR): the project's path
/// with "/" as "_" and every byte but an ASCII letter, a digit or "." as "%XX" (so "_" and "-"
/// too), then "-" and the suffix. No two projects share a name, whatever the suffixes hold:
/// "a/b_c" gives "a_b%5Fc-3" and "a_b/c" gives "a%5Fb_c-3".
std::string run_folder_name(std::string_view project, std::string_view suffix);

/// The two folders beside each other that hold every run's HOME and every run's TMPDIR.
enum class RunFolder { kHome, kTmp };
/// `<home>/.cache/tavrel/home` or `<home>/.cache/tavrel/tmp`: every run's folders of that kind.
std::filesystem::path run_folders_root(const std::filesystem::path& home, RunFolder kind);
/// A run's HOME or TMPDIR: `run_folders_root` joined with `run_folder_name`.
std::filesystem::path run_folder_path(const std::filesystem::path& home, RunFolder kind, std::string_view project,
                                      std::string_view suffix);

/// The HOME of the run of `project` named `suffix` ("<iid>" for the author, "<iid>-<label>" for a
/// reviewer) below the loop's HOME (HOME, else USERPROFILE); none without one. Every reader of
/// what a run wrote in its own HOME finds it here.
std::optional<std::filesystem::path> run_home_of(const Env& env, std::string_view project, std::string_view suffix);

/// The Claude Code and Codex folders that the transcripts of one agent run (or of every run) lie
/// in: each run's own HOME first, then the loop's own (CLAUDE_CONFIG_DIR or `~/.claude`,
/// CODEX_HOME or `~/.codex`), where a run started without a HOME of its own wrote. Only the
/// makers below give one, so that no reader of transcripts takes the loop's HOME alone.
class TranscriptPlaces {
 public:
  /// The author run of issue `iid` of `project`.
  static TranscriptPlaces of_author(const Env& env, std::string_view project, std::uint64_t iid);
  /// The reviewer of issue `iid` of `project` whose slot is `label` (its HOME is named for
  /// "<iid>-<label>").
  static TranscriptPlaces of_reviewer(const Env& env, std::string_view project, std::uint64_t iid, std::string_view label);
  /// A run whose HOME the loop cannot name: the loop's own folders.
  static TranscriptPlaces of_unnamed_run(const Env& env);
  /// Every run's HOME that is there now (a linked one is not followed), then the loop's own.
  static TranscriptPlaces of_every_run(const Env& env);

  /// Claude Code's configuration folders, and Codex's homes, in reading order.
  const std::vector<std::filesystem::path>& claude_configs() const { return claude_; }
  const std::vector<std::filesystem::path>& codex_homes() const { return codex_; }
  /// The existing Claude Code project folders of `worktree`: `projects/<name>` below each
  /// configuration, <name> the path with every character that is not an ASCII letter or digit
  /// made "-". With `canonical_too`, the canonical path's name is tried where the given one has
  /// no folder.
  std::vector<std::filesystem::path> claude_folders(const std::filesystem::path& worktree, bool canonical_too) const;

  auto operator<=>(const TranscriptPlaces&) const = default;

 private:
  TranscriptPlaces() = default;
  void add_home(const std::filesystem::path& home);
  void add_loops_own(const Env& env);

  std::vector<std::filesystem::path> claude_;
  std::vector<std::filesystem::path> codex_;
};

}  // namespace tavrel
