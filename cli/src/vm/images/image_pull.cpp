// verify_image_manifest, pull_image_disk and the report of `vm pull`.

#include "cli/src/vm/images/image_pull.hpp"

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/pull_credential.hpp"
#include "cli/src/vm/images/new_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include <algorithm>
#include <chrono>
#include <limits>


namespace tavrel {

namespace {

// ORAS records a layer's file name under this annotation; parse_oci_manifest compares it with the
// name it expects.
constexpr std::string_view kTitleAnnotation = "org.opencontainers.image.title";

// Every registry tool run is bounded: a registry that answers without end, or never, costs a
// failed pull, not the machine's memory or a hang.
constexpr std::chrono::minutes kToolTimeLimit{2};
// The descriptor and cosign's report are a few hundred bytes; the OCI manifest lists a handful
// of layers.
constexpr std::size_t kSmallAnswerCap = 1u << 20;
constexpr std::size_t kOciManifestCap = 4u << 20;
// What a tool may print to standard error beside a document of known size.
constexpr std::size_t kErrorRoom = 64u << 10;

// `raw` is set for the documents whose bytes are hashed afterwards, since a single changed line
// ending would break the digest. It is off for the descriptor and for cosign's report. Callers
// treat an empty result like a failed run.
std::optional<CapturedOutput> run_tool(RegistryTools& tools, const std::string& program, std::vector<std::string> args,
                                       bool raw, std::size_t max_output) {
  RunRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env_set = tools.env;
  request.raw_stdout = raw;
  request.time_limit = kToolTimeLimit;
  request.max_output = max_output;
  return tools.runner.run(request);
}

// The cap of a document the signed manifest gives the size of.
std::size_t document_cap(std::uint64_t size) {
  // The size comes from a document and may be any 64-bit value. Taking the error room off the
  // limit first keeps the sum from wrapping: 1000 gives 1000 + 65536 = 66536, and the largest size
  // gives exactly the maximum of size_t.
  constexpr std::uint64_t kMost = std::numeric_limits<std::size_t>::max() - kErrorRoom;
  return static_cast<std::size_t>(std::min<std::uint64_t>(size, kMost)) + kErrorRoom;
}

CommandError error_with(std::int32_t code, std::string message, std::optional<std::string> next = std::nullopt) {
  CommandError e = new_command_error(code, std::move(message));
  e.next = std::move(next);
  return e;
}

std::string digest_of(std::string_view bytes) { return "sha256:" + sha256_hex(bytes); }

// Only sha256 with lowercase digits is accepted, because digest_of computes nothing else and its
// result is compared as text. The 7 skipped characters are the prefix, and 64 digits must follow.
bool is_sha256_digest(std::string_view digest) {
  return digest.starts_with("sha256:") && is_lower_hex64(digest.substr(7));
}

// What a layer says of itself; the registry's other layers need not be well formed for the one
// the image is read from to be found.
LayerRef read_layer(const nlohmann::json& layer) {
  LayerRef out;
  if (!layer.is_object()) return out;
  // A key that is missing or holds no string reads as empty text. A malformed layer then simply
  // fails to match the wanted media type, and the layers beside it stay usable.
  auto text = [&](const nlohmann::json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  out.media_type = text(layer, "mediaType");
  out.digest = text(layer, "digest");
  if (auto annotations = layer.find("annotations"); annotations != layer.end() && annotations->is_object()) {
    out.title = text(*annotations, kTitleAnnotation);
  }
  // A negative, fractional or missing size is not taken, and the field keeps its default.
  if (auto size = layer.find("size"); size != layer.end() && size->is_number_unsigned()) out.size = size->get<std::uint64_t>();
  return out;
}

// The room the download still needs (the rest of the layer, and for vhdx the decoded disk
// beside it) against what the folder's file system has free, before a byte is asked for.
// What stands at the disk's name and is not the disk, as the pull's lines name it.
std::string stand_in_text(const std::filesystem::path& disk) {
  std::error_code ec;
  // link_status looks at the name itself, so a link is reported as a link whatever it points to. A
  // regular file that is not a single one must have further names; what remains is other content,
  // or something that is no regular file.
  const auto status = link_status(disk, ec);
  if (is_link(status)) return disk.string() + " is a link, which a pull never takes as the disk";
  if (std::filesystem::is_regular_file(status) && !is_single_regular_file(disk))
    return disk.string() + " has other names (hard links), which a pull never takes as the disk";
  return disk.string() + " is not the disk the manifest names";
}

// The room is decided before anything of the folder is removed: what stands at the disk's name
// counts as free only when it is a file of its own that goes (`frees`).
std::expected<void, CommandError> check_room_for_disk(const PullRequest& request, const std::filesystem::path& folder,
                                                      const LayerRef& layer, const DiskInfo& info,
                                                      const std::filesystem::path& partial, std::uint64_t frees,
                                                      const std::optional<std::string>& stand_in) {
  std::optional<std::uint64_t> free;
  // A request that brings its own free_bytes is asked instead of the file system, and it too may
  // answer that it does not know.
  if (request.free_bytes) {
    free = request.free_bytes(folder);
  } else {
    std::error_code ec;
    const auto space = std::filesystem::space(folder, ec);
    if (!ec) free = static_cast<std::uint64_t>(space.available);
  }
  if (!free) return {};  // a file system that does not say is not refused on a guess
  std::uint64_t there = 0;
  std::error_code ec;
  if (is_single_regular_file(partial)) there = std::filesystem::file_size(partial, ec);
  // A partial file longer than the layer cannot be the beginning of it, so it counts as nothing
  // downloaded. This also keeps the unsigned subtraction below from wrapping.
  if (ec || there > layer.size) there = 0;
  // For a vhdx with a 10 GB layer, 4 GB of it already there and a 30 GB disk, the need is 6 + 30 =
  // 36 GB. The qcow2 layer is the disk itself, so the same numbers would need 6 GB.
  const std::uint64_t needed = (layer.size - there) + (request.qcow2 ? 0 : info.size);
  // The file in the way is removed before the download, so its bytes count as room. The min caps
  // the sum at the largest 64-bit value instead of letting it wrap.
  const std::uint64_t room = *free + std::min(frees, std::numeric_limits<std::uint64_t>::max() - *free);
  if (needed <= room) return {};
  const std::uint64_t missing = needed - room;
  // The other variants are searched only once the room has proved too small, and the result is
  // just named in the hint: nothing is pruned from here.
  const auto other = prunable_variant(request.root, request.variant);
  std::string message = "not enough room for the image " + request.variant + " in " + folder.string() +
                        ": its disk needs " + gigabytes_text(needed) + " GB more, " + gigabytes_text(*free) +
                        " GB are free (" + gigabytes_text(missing) + " GB missing)";
  if (stand_in) message += "; nothing was removed: " + *stand_in;
  CommandError error = error_with(
      exit_code::kIncomplete, std::move(message),
      "free " + gigabytes_text(missing) + " GB there" +
          (other ? " (" + shown_command({"tavrel", "vm", "prune", "--windows", *other}) + " removes an image no VM is made from)"
                 : std::string()) +
          ", then run it again");
  // free_bytes is what the file system reported, without `frees`, so the three numbers need not
  // add up. With 36 GB needed, 20 GB free and 10 GB to be freed, 6 GB are missing.
  error.data = nlohmann::json{{"needed_bytes", needed}, {"free_bytes", *free}, {"missing_bytes", missing}};
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::string, std::pair<std::string, std::string>> resolve_image_digest(RegistryTools& tools,
                                                                                     const std::string& tag_reference) {
  auto run = run_tool(tools, "oras", {"manifest", "fetch", "--descriptor", tag_reference}, false, kSmallAnswerCap);
  if (!run) return std::unexpected(std::make_pair(std::string("oras did not start"), std::string("is it on PATH?")));
  if (!run->success) {
    const std::string summary = summarize_command_failure(*run);  // guest-text-ok: oras's words, on this PC
    // An absent tag gets the exact text "not found" as its first part, and verify_image_manifest
    // compares against that text to word its message. The two places must change together.
    if (summary.ends_with(": not found")) return std::unexpected(std::make_pair(std::string("not found"), summary));
    return std::unexpected(std::make_pair("cannot resolve " + tag_reference, summary));
  }
  auto value = records::parse_json_value(run->stdout_text);
  if (value && value->is_object()) {
    auto digest = value->find("digest");
    // The digest is checked before it is returned because it becomes part of the pinned reference
    // and is later compared with the hash of the fetched manifest.
    if (digest != value->end() && digest->is_string() && is_sha256_digest(digest->get<std::string>())) {
      return digest->get<std::string>();
    }
  }
  return std::unexpected(
      std::make_pair("cannot resolve " + tag_reference, std::string("the registry's descriptor has no sha256 digest")));
}

std::expected<OciManifest, std::string> read_oci_manifest(std::string_view bytes) {
  auto value = records::parse_json_value(bytes);
  if (!value) return std::unexpected("the registry's answer is no OCI manifest: " + value.error().message);
  // The iterator is used only after is_object has passed in the condition below; for any other
  // kind of value it is just a placeholder.
  const auto artifact = value->is_object() ? value->find("artifactType") : value->end();
  if (!value->is_object() || artifact == value->end() || !artifact->is_string() ||
      artifact->get<std::string>() != kImageArtifactType) {
    return std::unexpected(std::string("it is not a developers' VM image"));
  }
  OciManifest out;
  // Missing layers, or layers that are no array, leave the list empty. The failure then comes from
  // parse_oci_manifest, which finds no layer of the wanted type.
  if (auto layers = value->find("layers"); layers != value->end() && layers->is_array()) {
    for (const nlohmann::json& layer : *layers) out.layers.push_back(read_layer(layer));
  }
  return out;
}

std::expected<LayerRef, std::string> parse_oci_manifest(const OciManifest& manifest, std::string_view media_type,
                                                        std::string_view title) {
  // The media type alone picks the layer; a second one of that type is no image, whatever its title.
  const LayerRef* found = nullptr;
  std::size_t count = 0;
  for (const LayerRef& layer : manifest.layers) {
    if (layer.media_type == media_type) {
      found = &layer;
      ++count;
    }
  }
  // The count is tested first because `found` is still null when no layer matched.
  if (count != 1 || found->title != title) {
    return std::unexpected("the image has no single " + std::string(media_type) + " layer named " + std::string(title));
  }
  if (!is_sha256_digest(found->digest)) {
    return std::unexpected("the image's layer " + std::string(title) + " has no sha256 digest");
  }
  return *found;
}

// This runs before any contact with the registry, so a missing tool or key fails at once with its
// own hint. The returned name is the cosign program to run: the name of its Windows release file
// is accepted too, but only when tools.windows is set and plain cosign is absent.
std::expected<std::string, CommandError> check_pull_tools(RegistryTools& tools, std::string_view key_path) {
  const std::string install = "install oras and cosign: tavrel setup --vm";
  if (!tools.runner.has_program("oras")) {
    return fail(error_with(exit_code::kIncomplete, "oras is not installed: the image cannot be fetched and verified", install));
  }
  std::string cosign = "cosign";
  if (!tools.runner.has_program("cosign")) {
    if (!tools.windows || !tools.runner.has_program("cosign-windows-amd64")) {
      return fail(error_with(exit_code::kIncomplete, "cosign is not installed: the image cannot be fetched and verified", install));
    }
    cosign = "cosign-windows-amd64";
  }
  if (key_path.empty()) {
    return fail(error_with(exit_code::kIncomplete, "no signing key is pinned to verify the image with",
                           std::string(kPinKeyNext)));
  }
  return cosign;
}

std::expected<VerifiedImage, CommandError> verify_image_manifest(RegistryTools& tools, const PullRequest& request) {
  const std::string cosign = TAVREL_TRY(check_pull_tools(tools, request.key_path));
  const std::string tag = request.set ? app_set_tag(request.variant, *request.set) : request.variant;
  const std::string tag_reference = request.reference + ":" + tag;
  const std::string check = registry_check_hint(request.reference);

  auto digest = resolve_image_digest(tools, tag_reference);
  if (!digest) {
    const auto& [what, detail] = digest.error();
    std::string message = what == "not found" ? "cannot resolve " + tag_reference + ": " + detail : what + ": " + detail;
    return fail(error_with(exit_code::kUnavailable, std::move(message), check));
  }
  // A tag can be moved between two calls. From here on everything is addressed by digest, so the
  // manifest that is fetched is the one whose signature was checked.
  const std::string pinned = request.reference + "@" + *digest;

  // The signature first: nothing of the image is read before it verifies.
  auto verified = run_tool(tools, cosign, {"verify", "--key", request.key_path, "--insecure-ignore-tlog", pinned}, false,
                           kSmallAnswerCap);
  if (!verified || !verified->success) {
    return fail(error_with(exit_code::kRefused,
                           "the signature of " + pinned + " does not verify with the lab's key: refusing it",
                           "tavrel login (pins the lab's signing key), then again; if it repeats, tell corvexa"));
  }

  auto fetched = run_tool(tools, "oras", {"manifest", "fetch", "--output", "-", pinned}, true, kOciManifestCap);
  if (!fetched || !fetched->success) {
    return fail(error_with(exit_code::kUnavailable, "cannot read the image's OCI manifest: " + pinned, check));
  }
  // This carries the signature over to the bytes. The signature covers the digest, the digest this
  // manifest, the manifest the digest of manifest.json, and manifest.json the sha256 of the disk.
  // Dropping one comparison would leave all that follows it unproven.
  if (digest_of(fetched->stdout_text) != *digest) {
    return fail(exit_code::kUnexpected, "Ruriva's manifest does not match its digest");
  }
  auto oci = read_oci_manifest(fetched->stdout_text);
  if (!oci) return fail(exit_code::kUnavailable, tag_reference + ": " + oci.error());
  auto layer = parse_oci_manifest(*oci, kImageManifestMediaType, "manifest.json");
  if (!layer) return fail(exit_code::kUnavailable, tag_reference + ": " + layer.error());

  const std::string blob = request.reference + "@" + layer->digest;
  // The cap follows the size given in the manifest that has just been checked, with room for what
  // the tool prints beside it.
  auto document = run_tool(tools, "oras", {"blob", "fetch", "--output", "-", blob}, true, document_cap(layer->size));
  if (!document || !document->success) {
    return fail(error_with(exit_code::kUnavailable, "cannot read the image's manifest.json: " + blob, check));
  }
  if (digest_of(document->stdout_text) != layer->digest) {
    return fail(exit_code::kUnexpected, "manifest.json does not match its digest");
  }
  auto manifest = validate_image_manifest(document->stdout_text, request.variant);
  if (!manifest) return fail(error_with(exit_code::kUnavailable, manifest.error(), "tavrel update (a newer CLI may read it)"));
  // A valid signature does not say that the tag fits the content. The set's hash is computed again
  // from the listed applications, so a signed image standing under another set's tag is refused.
  if (request.set && compute_app_set_hash(manifest->apps) != *request.set) {
    return fail(error_with(exit_code::kRefused, "the image " + tag + " carries other applications than its set: refusing it",
                           "tell corvexa, with this message"));
  }
  VerifiedImage out;
  out.digest = *digest;
  out.oci_manifest = std::move(*oci);
  // The original text is kept, not a new serialization, because pull_image_disk writes it to the
  // store and into the pending record.
  out.manifest_json = std::move(document->stdout_text);
  out.manifest = std::move(*manifest);
  return out;
}

std::expected<PullOutcome, CommandError> pull_image_disk(RegistryTools& tools, const BlobSource& blobs,
                                                         const PullRequest& request, const ProgressTarget& progress) {
  // Verification comes before the lock and before the folder exists, so an image that is refused
  // leaves nothing behind and makes no one wait.
  VerifiedImage image = TAVREL_TRY(verify_image_manifest(tools, request));
  const DiskInfo& info = image.manifest.disk(request.qcow2);
  const std::filesystem::path disk = image_disk_path(request.root, request.variant, request.qcow2, info.sha256);
  const std::filesystem::path folder = image_dir(request.root, request.variant);
  PullOutcome outcome;
  // Nothing of the folder is touched before its lock is held: another pull or a prune waits.
  outcome.image_lock = std::make_shared<LockFile>(TAVREL_TRY(lock_image(request.root, request.variant, request.lock_wait)));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot create " + folder.string() + ": " + ec.message());

  // Adoption is tried only when the disk is not recognised as already there. A skipped download
  // still goes through the steps after this block: manifest and digest are written again and
  // superseded disks are pruned.
  outcome.skipped = disk_is_already_there(disk, info.sha256, info.size) || adopt_unmarked_disk(disk, info);
  if (!outcome.skipped) {
    auto layer = parse_oci_manifest(image.oci_manifest, disk_media_type(request.qcow2),
                                    request.qcow2 ? "disk.qcow2" : "disk.vhdx.zst");
    if (!layer) return fail(exit_code::kUnavailable, layer.error());
    // Something at the disk's name that is not the disk: a VM's base moved and linked back, a
    // second name, other bytes. It is named, goes only through the store's one removal, and only
    // once the room for the download is known.
    std::optional<std::string> stand_in;
    std::uint64_t frees = 0;
    // The name itself is examined, so a link whose target is gone still counts as standing in the
    // way.
    if (std::filesystem::exists(link_status(disk, ec))) {
      stand_in = stand_in_text(disk);
      if (auto kept = image_file_kept_for_a_vm(request.root, disk))
        return fail(error_with(exit_code::kRefused, *stand_in + ", and " + kept->reason + ": nothing was removed",
                               "put the disk itself (no link, no second name) back at " + disk.string() +
                                   ", then run it again"));
      // Removing a link, or one of several names, gives no space back, so just a file with a
      // single name adds to the room. A size that cannot be read counts as 0.
      if (is_single_regular_file(disk)) frees = std::filesystem::file_size(disk, ec);
      if (ec) frees = 0;
    }
    TAVREL_TRY_VOID(check_room_for_disk(request, folder, *layer, info, partial_disk_path(disk, request.qcow2), frees,
                                        stand_in));
    if (stand_in) {
      // The removal asks the VM records once more, so a record that appeared since the check above
      // still keeps the file.
      if (auto removed = remove_image_file(request.root, disk); !removed)
        return fail(exit_code::kUnexpected, "cannot remove " + disk.string() + ": " + removed.error().reason);
      outcome.replaced = *stand_in;
    }
    std::vector<std::string> words = {"tavrel", "vm", "pull", "--windows", request.variant};
    if (request.set) words.insert(words.end(), {"--set", *request.set});
    const std::string command = shown_command(words);
    // The pending record is written before the first byte of the disk. If the pull is cut off,
    // holds_pulled_image can still recognise the folder by it, and the record holds the command
    // that continues this very pull, with its set.
    if (auto pending = write_pending_download(request.root, request.variant, image.manifest_json, layer->size, command);
        !pending) {
      return fail(exit_code::kUnexpected, "cannot write " + folder.string() + ": " + pending.error());
    }
    auto fetched = fetch_disk(blobs, *layer, info, disk, request.qcow2, progress);
    if (!fetched) {
      // A partial file means there is something to continue, so the pending record stays with it.
      // Without one the record would announce a download that left nothing, and it is removed.
      if (!std::filesystem::exists(partial_disk_path(disk, request.qcow2), ec)) {
        remove_pending_download(request.root, request.variant);
      }
      return std::unexpected(std::move(fetched.error()));
    }
  }
  // The digest goes after the manifest it names and the old one before it: a pull cut between
  // the two leaves no digest, so a plan compares build times rather than call an image the same.
  const std::filesystem::path manifest_path = image_manifest_path(request.root, request.variant);
  const std::filesystem::path digest_path = image_digest_path(request.root, request.variant);
  // On a first pull there is no digest file; remove then returns false without setting an error,
  // and the pull goes on.
  std::filesystem::remove(digest_path, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot remove " + digest_path.string() + ": " + ec.message());
  if (auto written = write_state_file(manifest_path, image.manifest_json); !written) {
    return fail(exit_code::kUnexpected, "cannot write " + written.error().message);
  }
  if (auto written = write_state_file(digest_path, image.digest + "\n"); !written) {
    return fail(exit_code::kUnexpected, "cannot write " + written.error().message);
  }
  // The pending record goes only after the manifest is in place, so a pull cut between the two
  // steps still leaves a folder that counts as an image.
  clear_pending_download(request.root, request.variant);
  // Only disks of the pulled format are considered, and this one is kept; prune_image handles both
  // formats. The new manifest is written by now, and a disk that cannot be removed is listed as
  // kept rather than failing the pull.
  outcome.superseded = prune_superseded_disks(request.root, request.variant, request.qcow2, disk);
  outcome.manifest = std::move(image.manifest);
  outcome.path = disk;
  // A caller that makes a VM can ask to keep the lock until the VM's record names the disk. If it
  // were given up here, a prune could remove the disk in between.
  if (!request.keep_image_lock) outcome.image_lock.reset();
  return outcome;
}

// Nothing is pulled or checked here: the finished outcome is turned into a text and a JSON object.
// The tag is formed as in verify_image_manifest, so the report names the tag that was resolved.
PullReport ensure_image_pulled(const PullOutcome& outcome, std::string_view variant,
                               const std::optional<std::string>& set, bool qcow2) {
  const std::string tag = set ? app_set_tag(variant, *set) : std::string(variant);
  const DiskInfo& info = outcome.manifest.disk(qcow2);
  PullReport report;
  // The lines follow the order of events: what was replaced, the disk itself, then one line per
  // superseded disk. With nothing replaced or superseded, the disk's line is all there is.
  report.message = (outcome.replaced ? "replaced what stood in the disk's place: " + *outcome.replaced + "\n" : std::string()) +
                   tag + (outcome.skipped ? " already there: " : " pulled: ") + outcome.path.string() + "\n" +
                   describe_prune_outcome(outcome.superseded);
  report.data = {
      {"variant", std::string(variant)},
      {"tag", tag},
      {"disk", "disk." + std::string(disk_format_name(qcow2))},
      {"path", outcome.path.string()},
      {"sha256", info.sha256},
      {"size", info.size},
      {"skipped", outcome.skipped},
      {"windows", {{"edition", outcome.manifest.windows.edition}, {"release", outcome.manifest.windows.release}}},
      {"apps", outcome.manifest.apps},
      {"requirements", requirements_to_json(outcome.manifest.requirements)},
      {"superseded", prune_outcome_to_json(outcome.superseded)},
  };
  // This key is present only when something was replaced, while `superseded` is there even when
  // both of its lists are empty.
  if (outcome.replaced) report.data["replaced"] = *outcome.replaced;
  return report;
}

}  // namespace tavrel
