#pragma once
// What proves a merge request's head: its pipeline (CI delivery), or the verify stamp the loop
// wrote for the head in its own stamp folder from a verification it ran, or the "tavrel/verify"
// commit status that carries the stamp to GitLab (local delivery); and where a run's verify
// announces itself while it works.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

class ReadOnlyFolder;  // cli/src/base/store/read_only_folder.hpp

/// The commit status that carries a local verification.
inline constexpr std::string_view kVerifyStatusName = "tavrel/verify";

/// True for 40 or 64 hexadecimal digits (either case): the only texts that may name a file
/// or a path segment as a commit.
bool is_full_commit_sha(std::string_view text);

/// The loop's own stamp folder, the only one a head's proof is read from: every sandbox of an
/// agent or of its code sees it read-only, and the loop writes a stamp there only from a
/// verification it ran itself. Only `resolve_verify_stamp_dir` makes one, so no reader can be
/// handed a folder a run wrote (its own HOME's).
class VerifyStampFolder {
 public:
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit VerifyStampFolder(std::filesystem::path path) : path_(std::move(path)) {}
  friend std::optional<VerifyStampFolder> resolve_verify_stamp_dir(const Env& env);
  std::filesystem::path path_;
};

/// TAVREL_VERIFY_DIR when not empty, else ".cache/tavrel/verify" under HOME; none without both.
std::optional<VerifyStampFolder> resolve_verify_stamp_dir(const Env& env);

/// The folders the verify runs of one agent run leave their ".active" markers in, where each
/// writes them: the run's own HOME's verify folder first (its sandboxed `just verify` writes
/// there), then the loop's stamp folder's, where a run without a HOME of its own wrote. A marker
/// says a run is busy and nothing more: no stamp is read from a run's folder. Only the maker
/// below gives one, so no reader of markers looks in the loop's folder alone, and only `open`
/// reaches them.
class VerifyMarkerPlaces {
 public:
  /// The author run of issue `iid` of `project`.
  static VerifyMarkerPlaces of_author(const Env& env, std::string_view project, std::uint64_t iid);
  /// The folders that are there, in order. The run's own is opened from the loop's folder of run
  /// HOMEs name by name, never through a link: what lies in a run's HOME is its agent's to make,
  /// and a link there would have the loop read what it names as the run's. The loop's own may
  /// be reached through links.
  std::vector<ReadOnlyFolder> open() const;

 private:
  struct Place {
    std::filesystem::path base;
    std::vector<std::string> below;
    bool agents_own = false;
  };
  VerifyMarkerPlaces() = default;
  std::vector<Place> places_;
};

/// The stamp the loop writes for `head` once its own verification of it against `base` passed
/// (both full commit shas): what `check_stamp_base` takes as the proof of that head.
std::string loop_verify_stamp_text(std::string_view head, std::string_view base);

/// True when a line of the stamp (split at line feeds, a carriage return before one dropped)
/// is exactly `line`.
bool stamp_has_line(std::string_view stamp, std::string_view line);
/// "gate offline-v4" when the stamp has that line, else "gate offline-v3" when it has that one.
std::optional<std::string> stamp_verifier_version(std::string_view stamp);

/// A head's local proof: the stamp's modification time (Unix seconds, when the file system
/// gives one from 1970 on) when it is proven, else the reason it is not.
using StampResult = std::expected<std::optional<std::uint64_t>, std::string>;

/// The stamp of `head` in `stamp_dir` checked against the merge base: a full head sha, a full
/// merge base, a readable UTF-8 file, and the lines "PASS", "head <head>", "base <base>" and a
/// verifier version; the first rule broken is the reason.
StampResult check_stamp_base(const VerifyStampFolder& stamps, std::string_view head,
                             const std::optional<std::string>& merge_base);

/// The merge request's head proven by its stamp, else (TAVREL_CI_VERIFY=1) by a green head
/// pipeline of the head itself (no time); else "no valid local verify stamp for <sha12>:
/// <reason>; run `just verify` on that commit and push".
StampResult read_local_verify_stamp(const Env& env, const nlohmann::json& merge_request);

/// "failed" when the head pipeline of the head itself failed, else "success" with a valid
/// stamp result, else none.
std::optional<std::string> local_verify_status(const nlohmann::json& merge_request, const StampResult* stamp);

enum class HeadProof { kGreen, kPending, kNotGreen };
/// None for a draft; with a stamp result (local delivery) green when `local_verify_status` is
/// "success"; else by the head pipeline's status (success green, the waiting states pending).
std::optional<HeadProof> head_proof_state(const nlohmann::json& merge_request, const StampResult* stamp);

/// "base <merge base> <verifier line>" when the head and merge base are full shas and the
/// head's stamp names a verifier; no other stamp rule is applied here.
std::optional<std::string> describe_local_stamp(const Env& env, const nlohmann::json& merge_request);

/// True for a "tavrel/verify" status whose "sha" is absent, null or the merge request's head.
bool is_verify_status_of_head(const nlohmann::json& status, const nlohmann::json& merge_request);

/// The "created_at" of the first verify status of the head that proves it (success, set by a
/// trusted author, for the merge base, with a known verifier), else the last candidate's reason.
std::expected<std::string, std::string> check_verify_commit_status(const nlohmann::json& statuses,
                                                                   const nlohmann::json& merge_request,
                                                                   const std::vector<std::uint64_t>& trusted_authors);

/// The owner areas named by `owner::<area>` labels, in the order corvexa, portal, miltrane,
/// joined by "+"; none without one.
std::optional<std::string> owner_area_key(const std::vector<std::string>& labels);

/// True for a dependency manifest or lock file by its last path component.
bool is_dependency_manifest(std::string_view path);

}  // namespace tavrel
