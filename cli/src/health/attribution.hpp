#pragma once
// Who made a change: a person, the loop's agent or a coding-agent vendor, read from merge
// request and issue labels, the bot user and Co-Authored-By trailers; the first-parent history
// of main read into commits; reverts and incidents traced back to a commit or merge request.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/health/health_gitlab.hpp"

namespace tavrel::health {

/// One file of a commit: its path after the commit, its line counts and whether it moved.
struct FileChange {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  bool moved = false;
};

/// One commit of main's first-parent history.
struct Commit {
  std::string sha;
  std::vector<FileChange> changes;
  std::optional<std::string> merge_branch;  ///< the branch a "Merge branch '...'" subject names
  std::int64_t time = 0;
};

/// Commit hash → its trimmed Co-Authored-By values, one per line.
using TrailersMap = std::map<std::string, std::string>;

/// The kind an "author::" label of the merge request, else of its closed issue, gives; "agent"
/// for the bot's merge requests without one; none otherwise.
std::optional<std::string> author_kind_from_labels(const nlohmann::json& labels,
                                                   const std::optional<nlohmann::json>& closed_labels, bool by_bot);

/// "claude" or "codex" from the first trailer line that names a vendor; none otherwise.
std::optional<std::string> vendor_from_trailers(std::string_view trailers);

/// The new path of a numstat path, and whether it names a rename ("{old => new}" or
/// "old => new").
std::pair<std::string, bool> renamed_path(std::string_view path);

/// The commits of a `--first-parent -m -M --numstat --format=@@%H%x09%ct%x09%s` log, lockfiles
/// left out.
std::vector<Commit> parse_commit_history(std::string_view log);

/// The format of the one `git log -z` that reads the trailers of a window: each commit's hash and
/// parents, then its Co-Authored-By values.
inline constexpr std::string_view kTrailersLogFormat = "--format=%H %P%x1f%(trailers:key=Co-Authored-By,valueonly)";

/// The trailers of `commits` (main's first-parent history, newest first) from one `git log -z` in
/// `kTrailersLogFormat` of everything the newest reaches and the oldest does not: for a merge the
/// values of the commits it brought in (what its second parent reaches and its first does not) in
/// the log's order, else its own, trimmed, as `git log C^1..C^2` (or `git log -1 C`) gives them.
/// The commits the log cannot answer (the oldest, whose first parent it leaves out) go to `left`.
TrailersMap trailers_from_log(std::string_view log, const std::vector<Commit>& commits, std::vector<std::string>& left);

/// The commits in time order, the merge records with every kind filled, and the trailers.
struct AttributionIndex {
  std::vector<Commit> commits;
  std::vector<MergeRecord> merges;
  TrailersMap trailers;
};

/// Sorts the commits and fills the kind of each record without one from the trailers of its
/// merge commit ("human" when nothing names a vendor).
AttributionIndex build_attribution_index(std::vector<Commit> commits, std::vector<MergeRecord> merges,
                                         TrailersMap trailers);

/// The kind of a commit: its merge request's, else its trailers' vendor, else "human".
std::string author_kind_of_commit(const AttributionIndex& index, const Commit& commit);

/// The kind of the commit a revert entry names; "unattributed" when no commit begins with it.
std::string attribute_revert(const AttributionIndex& index, std::string_view entry);

/// The kind an incident traces to (through a "commit `<hash>" reference, else a "!<iid>" one)
/// and its merge request; "unattributed" when neither leads anywhere.
std::pair<std::string, std::optional<std::uint64_t>> attribute_incident(const AttributionIndex& index,
                                                                        std::string_view description);

}  // namespace tavrel::health
