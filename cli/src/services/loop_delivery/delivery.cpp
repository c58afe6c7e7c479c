/*
 * Decides whether the head commit of a merge request counts as verified, from stamp files on disk
 * and from JSON that GitLab returned. For local delivery, `resolve_verify_stamp_dir` picks the
 * folder, `check_stamp_base` judges the stamp, and `read_local_verify_stamp` adds the pipeline
 * fallback; its result goes by pointer to `head_proof_state`, where null selects CI delivery.
 * `describe_local_stamp` builds the text that `check_verify_commit_status` later takes apart, so
 * the two must change together. JSON is read through `member`, which turns missing fields into
 * null instead of throwing.
 */
#include "cli/src/services/loop_delivery/delivery.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/read_only_folder.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/connect_shared/run_homes.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/owner_areas.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// 65536 bytes, far above need: a stamp with 40-digit shas takes 5 + 46 + 46 + 16 = 113 bytes.
constexpr std::size_t kMaxStampBytes = 64u << 10;
// Compared as a whole stamp line and as the whole tail of a status description. Another version
// needs its place in `stamp_verifier_version` and in `check_verify_commit_status`, or the proofs
// that carry it are refused.
constexpr std::string_view kVerifierV4 = "gate offline-v4";
constexpr std::string_view kVerifierV3 = "gate offline-v3";

// A value that is no object, an absent key and a stored null look alike to the caller, so calls
// can be nested without checks between them. The result refers into `value`, which must outlive
// it.
const json& member(const json& value, const char* key) {
  // Static because a reference to it is returned.
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}
// A value of another type counts as missing: a "sha" of 7 gives none, not "7".
std::optional<std::string> delivery_text_member(const json& value, const char* key) {
  const json& found = member(value, key);
  return found.is_string() ? std::optional<std::string>(found.get<std::string>()) : std::nullopt;
}
// Counts bytes; its callers pass shas already found to be hexadecimal, so no character is split.
std::string first_chars(std::string_view text, std::size_t count) { return std::string(text.substr(0, count)); }

std::optional<std::string> merge_base_of(const json& merge_request) {
  return delivery_text_member(member(merge_request, "diff_refs"), "base_sha");
}

// Joins `head` to the path unchecked, so callers must have passed it through `is_full_commit_sha`
// first. A failed read and text that is not UTF-8 both give none.
std::optional<std::string> read_stamp(const std::filesystem::path& stamp_dir, std::string_view head) {
  auto text = read_file_text(stamp_dir / std::string(head), kMaxStampBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The head pipeline ran for the head itself: a result of an older commit proves nothing.
bool head_pipeline_of_head(const json& merge_request, std::string_view status) {
  const json& pipeline = member(merge_request, "head_pipeline");
  const json& sha = member(pipeline, "sha");
  // The string test matters: without it, two absent shas would both be null and compare equal, and
  // a pipeline would pass for a head nobody named.
  return sha.is_string() && sha == member(merge_request, "sha") && member(pipeline, "status") == status;
}

}  // namespace

// The digit test leaves no room for a slash or a dot, so an accepted text stays a single file name
// when joined to a folder.
bool is_full_commit_sha(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// Only builds the path. A folder that does not exist shows up later, as "no stamp file" from
// `check_stamp_base`.
std::optional<VerifyStampFolder> resolve_verify_stamp_dir(const Env& env) {
  if (auto dir = env.get_nonempty("TAVREL_VERIFY_DIR")) return VerifyStampFolder(std::filesystem::path(*dir));
  // Under HOME on every system; USERPROFILE is not asked.
  if (auto home = env.get_nonempty("HOME"))
    return VerifyStampFolder(std::filesystem::path(*home) / ".cache" / "tavrel" / "verify");
  return std::nullopt;
}

VerifyMarkerPlaces VerifyMarkerPlaces::of_author(const Env& env, std::string_view project, std::uint64_t iid) {
  VerifyMarkerPlaces places;
  // The HOME's own name goes into `below` and only its parent is the base, so that the HOME itself
  // is opened under the same link rule as the folders inside it.
  if (auto home = run_home_of(env, project, std::to_string(iid)))
    places.places_.push_back({home->parent_path(),
                              {home->filename().string(), ".cache", "tavrel", "verify", ".active"},
                              true});
  // The whole path is the base here, with no names left to walk. Either place may be missing, and
  // with neither `open` returns an empty list.
  if (auto loops = resolve_verify_stamp_dir(env)) places.places_.push_back({loops->path() / ".active", {}, false});
  return places;
}

std::vector<ReadOnlyFolder> VerifyMarkerPlaces::open() const {
  std::vector<ReadOnlyFolder> folders;
  for (const Place& place : places_) {
    std::optional<ReadOnlyFolder> folder = ReadOnlyFolder::open(place.base);
    // Once a step fails `folder` is empty and the remaining names are passed over, so a partly
    // existing path never yields its parent.
    for (const std::string& name : place.below)
      if (folder) folder = folder->folder(name, !place.agents_own);
    // Places that could not be opened are left out, so an index does not tell which place a folder
    // came from: without the run's own, the loop's is first.
    if (folder) folders.push_back(std::move(*folder));
  }
  return folders;
}

std::string loop_verify_stamp_text(std::string_view head, std::string_view base) {
  return "PASS\nhead " + std::string(head) + "\nbase " + std::string(base) + "\n" + std::string(kVerifierV4) + "\n";
}

// Compares complete lines, byte for byte: "PASS " does not match "PASS", and a sha in another
// letter case does not match either.
bool stamp_has_line(std::string_view stamp, std::string_view line) {
  while (!stamp.empty()) {
    const std::size_t end = stamp.find('\n');
    std::string_view current = stamp.substr(0, end);
    // Only a carriage return followed by a line feed is dropped; one at the very end of the text
    // stays part of the line.
    if (end != std::string_view::npos && current.ends_with('\r')) current.remove_suffix(1);
    if (current == line) return true;
    // Needed before the step below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) break;
    stamp.remove_prefix(end + 1);
  }
  return false;
}

std::optional<std::string> stamp_verifier_version(std::string_view stamp) {
  // Newest first, so the order of the lines in the stamp does not matter.
  for (std::string_view version : {kVerifierV4, kVerifierV3})
    if (stamp_has_line(stamp, version)) return std::string(version);
  return std::nullopt;
}

// The checks on the two shas come before the file is touched, and the first one keeps `head` from
// becoming a path unchecked.
StampResult check_stamp_base(const VerifyStampFolder& stamps, std::string_view head,
                             const std::optional<std::string>& merge_base) {
  const std::filesystem::path& stamp_dir = stamps.path();
  // The sha names a file: nothing but a full commit id may become a path here.
  if (!is_full_commit_sha(head)) return std::unexpected(markdown_code(head) + " is not a full commit sha");
  if (!merge_base || !is_full_commit_sha(*merge_base))
    return std::unexpected(std::string("GitLab gave no merge base for the merge request"));
  const auto stamp = read_stamp(stamp_dir, head);
  if (!stamp) return std::unexpected(std::string("no stamp file"));
  if (!stamp_has_line(*stamp, "PASS")) return std::unexpected(std::string("the stamp has no PASS line"));
  if (!stamp_has_line(*stamp, "head " + std::string(head)))
    return std::unexpected(std::string("the stamp names another head"));
  if (!stamp_has_line(*stamp, "base " + *merge_base))
    return std::unexpected("the stamp's base is not the merge base " + first_chars(*merge_base, 12));
  if (!stamp_verifier_version(*stamp))
    return std::unexpected(std::string("the stamp has no known verifier version (gate offline-v3 or later)"));
  // The stamp is proven by now. An empty time still makes a successful result, so callers must
  // test the outer value and not the time.
  return file_written_at(stamp_dir / std::string(head));
}

StampResult read_local_verify_stamp(const Env& env, const json& merge_request) {
  // A missing sha becomes empty text, which `check_stamp_base` refuses by its length.
  const std::string head = delivery_text_member(merge_request, "sha").value_or("");
  std::string reason = "neither TAVREL_VERIFY_DIR nor HOME is set";
  if (auto dir = resolve_verify_stamp_dir(env)) {
    auto checked = check_stamp_base(*dir, head, merge_base_of(merge_request));
    if (checked) return checked;
    reason = checked.error();
  }
  // Reached without a folder as well as after a refused stamp. Only the exact value "1" turns it
  // on, and the result carries no time because no stamp was used.
  if (env.get("TAVREL_CI_VERIFY") == std::optional<std::string_view>("1") &&
      head_pipeline_of_head(merge_request, "success"))
    return std::optional<std::uint64_t>();
  // `head` may be any text GitLab sent, so it is shortened by characters here, not by bytes.
  return std::unexpected("no valid local verify stamp for " + std::string(first_utf8_chars(head, 12)) + ": " + reason +
                         "; run `just verify` on that commit and push");
}

std::optional<std::string> local_verify_status(const json& merge_request, const StampResult* stamp) {
  // Asked first, so a failed pipeline of this head outweighs a valid stamp.
  if (head_pipeline_of_head(merge_request, "failed")) return "failed";
  if (stamp && stamp->has_value()) return "success";
  return std::nullopt;
}

std::optional<HeadProof> head_proof_state(const json& merge_request, const StampResult* stamp) {
  // Only a JSON true counts; an absent field is null and does not make a draft.
  if (member(merge_request, "draft") == true || member(merge_request, "work_in_progress") == true) return std::nullopt;
  if (stamp) return local_verify_status(merge_request, stamp) == "success" ? HeadProof::kGreen : HeadProof::kNotGreen;
  static constexpr std::array<std::string_view, 6> kWaiting = {"created",   "pending",   "running",
                                                               "preparing", "scheduled", "waiting_for_resource"};
  const auto status = delivery_text_member(member(merge_request, "head_pipeline"), "status");
  if (!status) return HeadProof::kNotGreen;
  if (*status == "success") return HeadProof::kGreen;
  // Other states, "canceled" among them, fall through to not green.
  if (std::find(kWaiting.begin(), kWaiting.end(), *status) != kWaiting.end()) return HeadProof::kPending;
  return HeadProof::kNotGreen;
}

std::optional<std::string> describe_local_stamp(const Env& env, const json& merge_request) {
  const auto head = delivery_text_member(merge_request, "sha");
  const auto base = merge_base_of(merge_request);
  if (!head || !base || !is_full_commit_sha(*head) || !is_full_commit_sha(*base)) return std::nullopt;
  const auto dir = resolve_verify_stamp_dir(env);
  if (!dir) return std::nullopt;
  const auto stamp = read_stamp(dir->path(), *head);
  if (!stamp) return std::nullopt;
  const auto verifier = stamp_verifier_version(*stamp);
  if (!verifier) return std::nullopt;
  // The base is the merge request's, not read from the stamp. `check_verify_commit_status` expects
  // exactly this layout, blanks included.
  return "base " + *base + " " + *verifier;
}

bool is_verify_status_of_head(const json& status, const json& merge_request) {
  if (member(status, "name") != kVerifyStatusName) return false;
  const json& sha = member(status, "sha");
  return sha.is_null() || sha == member(merge_request, "sha");
}

// A refused status does not end the search: it leaves its reason, which a later refusal
// overwrites, and the first status to pass every check returns at once.
std::expected<std::string, std::string> check_verify_commit_status(const json& statuses, const json& merge_request,
                                                                   const std::vector<std::uint64_t>& trusted_authors) {
  const auto base = merge_base_of(merge_request);
  if (!base || !is_full_commit_sha(*base))
    return std::unexpected(std::string("GitLab gave no merge base for the merge request"));
  const std::string name = markdown_code(kVerifyStatusName);
  std::optional<std::string> last_reason;
  if (statuses.is_array()) {
    for (const json& status : statuses) {
      if (!is_verify_status_of_head(status, merge_request)) continue;
      const auto state = delivery_text_member(status, "status");
      if (state != "success") {
        last_reason = "the " + name + " status is " + state.value_or("unknown");
        continue;
      }
      const json& author = member(status, "author");
      const json& id = member(author, "id");
      // An id that is no non-negative integer gives none and so cannot match a trusted author.
      const auto author_id = json_non_negative(id);
      const bool trusted =
          author_id && std::find(trusted_authors.begin(), trusted_authors.end(), *author_id) != trusted_authors.end();
      if (!trusted) {
        last_reason = "the " + name + " status was set by " + delivery_text_member(author, "username").value_or("unknown") +
                      " (id " + (id.is_number() ? id.dump() : "?") +
                      "), neither the dispatcher's bot nor in TAVREL_VERIFY_STATUS_AUTHORS";
        continue;
      }
      const std::string description = delivery_text_member(status, "description").value_or("");
      // The closing blank makes the sha match in full: a 64-digit base that merely begins with
      // these 40 digits is refused.
      const std::string prefix = "base " + *base + " ";
      if (!description.starts_with(prefix)) {
        last_reason = "the " + name + " status is for another merge base than " + first_chars(*base, 12);
        continue;
      }
      const std::string_view verifier = std::string_view(description).substr(prefix.size());
      if (verifier != kVerifierV3 && verifier != kVerifierV4) {
        last_reason = "the " + name + " status has no known verifier version";
        continue;
      }
      if (auto created = delivery_text_member(status, "created_at")) return *created;
      last_reason = "the " + name + " status has no creation time";
    }
  }
  // No reason means that no status passed `is_verify_status_of_head`, or that `statuses` was no
  // array.
  if (!last_reason) return std::unexpected("no " + name + " commit status on the head");
  return std::unexpected(*last_reason);
}

std::optional<std::string> owner_area_key(const std::vector<std::string>& labels) {
  std::string key;
  // Walking the table instead of the labels fixes the order and names an area once even if its
  // label is repeated.
  for (const OwnerAreaPaths& area : kOwnerAreaTable) {
    if (std::find(labels.begin(), labels.end(), "owner::" + std::string(area.area)) == labels.end()) continue;
    if (!key.empty()) key += "+";
    key += area.area;
  }
  if (key.empty()) return std::nullopt;
  return key;
}

bool is_dependency_manifest(std::string_view path) {
  static constexpr std::array<std::string_view, 11> kManifests = {
      "go.mod",       "go.sum",         "uv.lock",        "yarn.lock",  "Cargo.toml",       "Cargo.lock",
      "poetry.lock",  "package.json",   "pnpm-lock.yaml", "pyproject.toml", "package-lock.json"};
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Whole names in exact case: "web/package.json" matches, "cargo.toml" does not.
  if (std::find(kManifests.begin(), kManifests.end(), name) != kManifests.end()) return true;
  return name.size() >= 12 && name.starts_with("requirements") && name.ends_with(".txt");
}

}  // namespace tavrel
