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
#include "cli/src/services/connect_shared/agent_lines.hpp"

namespace tavrel {

class ReadOnlyFolder;  // cli/src/base/store/read_only_folder.hpp

/// The most of one run's transcript files one listing gives a reader: the newest, the rest passed
/// over with a warning that counts them. An agent can make files without end; each one a reader
/// lists, keeps and opens costs it time and memory.
inline constexpr std::size_t kAgentFilesPerReading = 4096;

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

/// One folder that agents' transcripts lie in (a Claude Code configuration folder or a Codex
/// home), and how it is reached: one in a run's own HOME is opened from the loop's folder of run
/// HOMEs name by name, and nothing below that is entered through a link (what lies in a run's
/// HOME is its agent's to make: a link there could show the loop the person's own sessions); the
/// loop's own folder, and the folders below it, may be links. Only `TranscriptPlaces` makes one.
class TranscriptPlace {
 public:
  /// Where it lies, for messages.
  const std::filesystem::path& path() const { return path_; }
  /// The ".jsonl" files directly in `projects/<folder>` below it, in name order (the newest
  /// `kAgentFilesPerReading` of them; `passed` is told how many it passed over).
  std::vector<AgentFile> claude_transcripts(std::string_view folder, const AgentLineSkipped& passed) const;
  /// The ".jsonl" files of every folder directly in `projects` below it (the newest
  /// `kAgentFilesPerReading` of each).
  std::vector<AgentFile> every_claude_transcript(const AgentLineSkipped& passed) const;
  /// The files named "rollout-*.jsonl" in `sessions` below it and its folders down to four
  /// levels, in name order (the newest `kAgentFilesPerReading` of them); a folder there that is
  /// a link is never entered.
  std::vector<AgentFile> codex_rollouts(const AgentLineSkipped& passed) const;
  /// Whether `projects/<folder>` is a folder below it.
  bool has_claude_folder(std::string_view folder) const;

  auto operator<=>(const TranscriptPlace& other) const { return path_ <=> other.path_; }
  bool operator==(const TranscriptPlace& other) const { return path_ == other.path_; }

 private:
  friend class TranscriptPlaces;
  TranscriptPlace(std::filesystem::path base, std::vector<std::string> inside, bool agents_own);
  /// The folder `below` names under it, opened as the place says.
  std::optional<ReadOnlyFolder> open(const std::vector<std::string>& below) const;
  std::vector<std::string> parts(const std::vector<std::string>& below) const;

  std::filesystem::path base_;
  std::vector<std::string> inside_;
  bool agents_own_ = false;
  std::filesystem::path path_;
};

/// The Claude Code and Codex folders that the transcripts of one agent run (or of every run) lie
/// in: each run's own HOME first, then the loop's own (CLAUDE_CONFIG_DIR or `~/.claude`,
/// CODEX_HOME or `~/.codex`), where a run started without a HOME of its own wrote. Only the
/// makers below give one, so that no reader of transcripts takes the loop's HOME alone, and only
/// its listings give the files a reader opens (`AgentFile`).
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
  const std::vector<TranscriptPlace>& claude_places() const { return claude_; }
  const std::vector<TranscriptPlace>& codex_places() const { return codex_; }
  /// Their paths, for messages.
  std::vector<std::filesystem::path> claude_configs() const;
  std::vector<std::filesystem::path> codex_homes() const;

  /// The transcripts of the Claude Code sessions of `worktree`, a configuration at a time:
  /// those of `projects/<name>`, <name> the path with every character that is not an ASCII
  /// letter or digit made "-". With `canonical_too`, the canonical path's name is tried where the
  /// given one has no folder.
  /// Of all its places together, the newest `kAgentFilesPerReading`; `passed` is told how many
  /// were passed over.
  std::vector<AgentFile> claude_transcripts(const std::filesystem::path& worktree, bool canonical_too,
                                            const AgentLineSkipped& passed) const;
  /// Every Codex home's rollouts, a home at a time (the newest `kAgentFilesPerReading` of them
  /// all).
  std::vector<AgentFile> codex_rollouts(const AgentLineSkipped& passed) const;

  auto operator<=>(const TranscriptPlaces&) const = default;

 private:
  TranscriptPlaces() = default;
  void add_home(const std::filesystem::path& runs, const std::string& name);
  void add_loops_own(const Env& env);

  std::vector<TranscriptPlace> claude_;
  std::vector<TranscriptPlace> codex_;
};

}  // namespace tavrel
