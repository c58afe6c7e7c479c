// Paths of the image store, the pending-download record and the folders nobody can vouch for.

#include "cli/src/vm/images/image_store.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cli/src/vm/images/disk_download.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Maps a root folder and a variant to the paths of its image files, and reads the state of an
// image from what is on disk, with no cache between calls. Path helpers come first, and the
// readers, the writer and the cleanup build on them, so a file name is decided in one place.
// Manifest text passes through validation for the variant before its fields are used. Unfinished
// downloads are judged from a JSON record together with the size of the partial file, and compared
// with the pulled manifest.
std::filesystem::path append_to(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  // Path `+=` joins text with no separator and keeps the existing extension, where `/` would name
  // a file inside the disk path.
  out += std::string(suffix);
  return out;
}

// A missing or unreadable file counts as 0, so a download that has not written anything yet shows
// no progress instead of failing.
std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

std::filesystem::path image_dir(const std::filesystem::path& root, std::string_view variant) {
  return root / std::string(variant);
}

std::filesystem::path image_manifest_path(const std::filesystem::path& root, std::string_view variant) {
  return image_dir(root, variant) / "manifest.json";
}

std::filesystem::path image_disk_path(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                      std::string_view sha256) {
  std::string_view id = sha256;
  if (id.size() > 12) {
    // A 13th byte that continues a character keeps the whole text (never cut inside one).
    const unsigned char next = static_cast<unsigned char>(id[12]);
    // UTF-8 continuation bytes have the form 10xxxxxx. With 'c' (0x63) as the 13th byte the mask
    // gives 0x40 and the id is cut to 12; with 0xA9 it gives 0x80 and the whole text stays.
    // Hexadecimal digests are therefore cut, as in "disk-0123456789ab.qcow2".
    if ((next & 0xC0) != 0x80) id = id.substr(0, 12);
  }
  return image_dir(root, variant) / ("disk-" + std::string(id) + "." + std::string(disk_format_name(qcow2)));
}

std::filesystem::path partial_disk_path(const std::filesystem::path& disk, bool qcow2) {
  // Both suffixes must keep ending in ".part", because clear_pending_download finds partial files
  // of either format by that ending.
  return append_to(disk, qcow2 ? ".part" : ".zst.part");
}

std::filesystem::path disk_marker_path(const std::filesystem::path& disk) { return append_to(disk, ".sha256"); }

std::filesystem::path image_digest_path(const std::filesystem::path& root, std::string_view variant) {
  return image_dir(root, variant) / "manifest.digest";
}

std::filesystem::path pending_download_path(const std::filesystem::path& root, std::string_view variant) {
  return image_dir(root, variant) / "pending.json";
}

std::optional<std::string> read_pulled_image_digest(const std::filesystem::path& root, std::string_view variant) {
  auto text = read_file_text(image_digest_path(root, variant));
  if (!text) return std::nullopt;
  std::string_view digest = *text;
  // One final newline is tolerated; any other extra text stays in the digest and fails the check
  // below.
  if (digest.ends_with('\n')) digest.remove_suffix(1);
  if (!digest.starts_with("sha256:") || !is_lower_hex64(digest.substr(7))) return std::nullopt;
  return std::string(digest);
}

namespace {

// None when the manifest cannot be read, the validation failure when it is refused.
std::expected<std::optional<Manifest>, std::string> read_checked_manifest(const std::filesystem::path& root,
                                                                          std::string_view variant) {
  auto text = read_file_text(image_manifest_path(root, variant));
  // This is a success holding an empty optional, which callers must tell apart from the unexpected
  // value returned for a refused manifest.
  if (!text) return std::nullopt;
  auto manifest = validate_image_manifest(*text, variant);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return std::optional<Manifest>(std::move(*manifest));
}

}  // namespace

// Folds a refused manifest into the same empty answer as a missing one; local_image_state is the
// variant that keeps the reason.
std::optional<Manifest> read_pulled_manifest(const std::filesystem::path& root, std::string_view variant) {
  auto manifest = read_checked_manifest(root, variant);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

std::expected<std::optional<LocalImage>, std::string> local_image_state(const std::filesystem::path& root,
                                                                        std::string_view variant, bool qcow2) {
  auto manifest = read_checked_manifest(root, variant);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!*manifest) return std::nullopt;
  LocalImage image{std::move(**manifest), false};
  // Taken from the manifest already moved into `image`, so the reference stays valid for the check
  // below.
  const DiskInfo& disk = image.manifest.disk(qcow2);
  image.disk_present = disk_is_already_there(image_disk_path(root, variant, qcow2, disk.sha256), disk.sha256, disk.size);
  return image;
}

std::expected<void, std::string> write_pending_download(const std::filesystem::path& root, std::string_view variant,
                                                        std::string_view manifest_json, std::uint64_t layer_size,
                                                        std::string_view command) {
  // Parsing comes before the write, so bad text leaves an earlier record untouched. Only JSON
  // syntax is checked here; read_pending_download validates the manifest for its variant.
  auto manifest = records::parse_json_value(manifest_json);
  if (!manifest) return std::unexpected(pending_download_path(root, variant).string() + ": " + manifest.error().message);
  nlohmann::json record = {{"command", std::string(command)}, {"layer_size", layer_size}, {"manifest", *manifest}};
  auto written = write_state_file(pending_download_path(root, variant), dump_record(record));
  if (!written) return std::unexpected(written.error().message);
  return {};
}

void remove_pending_download(const std::filesystem::path& root, std::string_view variant) {
  std::error_code ec;
  // The error code overload does not throw, and a file that is already gone is not an error.
  std::filesystem::remove(pending_download_path(root, variant), ec);
}

void clear_pending_download(const std::filesystem::path& root, std::string_view variant) {
  remove_pending_download(root, variant);
  std::error_code ec;
  std::filesystem::directory_iterator it(image_dir(root, variant), ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // Matches both "disk-….qcow2.part" and "disk-….vhdx.zst.part", while finished disks and their
    // ".sha256" markers do not end in ".part" and stay.
    if (!is_valid_utf8(name) || !name.starts_with("disk-") || !name.ends_with(".part")) continue;
    std::error_code ignored;
    // A file that cannot be removed is passed over and the sweep goes on.
    std::filesystem::remove(it->path(), ignored);
  }
}

std::optional<PendingDownload> read_pending_download(const std::filesystem::path& root, std::string_view variant,
                                                     bool qcow2) {
  auto text = read_file_text(pending_download_path(root, variant));
  if (!text) return std::nullopt;
  auto value = records::parse_json_value(*text);
  if (!value) return std::nullopt;
  // A record without a manifest yields JSON null, whose text "null" goes through the same
  // validation as a real manifest.
  nlohmann::json manifest_value = value->is_object() && value->contains("manifest") ? (*value)["manifest"] : nlohmann::json();
  auto pending = validate_image_manifest(manifest_value.dump(), variant);
  if (!pending) return std::nullopt;
  if (auto pulled = read_pulled_manifest(root, variant)) {
    // Only the disk of the requested format is compared, so a manifest that differs elsewhere but
    // names the same disk is not pending. Without a pulled manifest the download still counts.
    if (pulled->disk(qcow2).sha256 == pending->disk(qcow2).sha256) return std::nullopt;
  }
  PendingDownload out;
  out.created_at = pending->created_at;
  // Progress is the current length of the partial file, not a recorded number, so it needs no
  // update of the record while bytes arrive.
  out.done_bytes = file_size_or_zero(partial_disk_path(image_disk_path(root, variant, qcow2, pending->disk(qcow2).sha256), qcow2));
  const nlohmann::json& size = (*value)["layer_size"];
  // An absent key reads as null here, and null, negative, fractional or text values all give a
  // total of 0.
  out.total_bytes = size.is_number_unsigned() ? size.get<std::uint64_t>() : 0;
  const nlohmann::json& command = (*value)["command"];
  out.command = command.is_string() ? command.get<std::string>() : "tavrel vm pull";
  return out;
}

// With 1,250,000,000 of 4,000,000,000 bytes present, the progress part reads "(1.3/4.0 GB)".
std::optional<std::string> pending_download_message(const std::filesystem::path& root, std::string_view variant,
                                                    bool qcow2) {
  auto pending = read_pending_download(root, variant, qcow2);
  if (!pending) return std::nullopt;
  auto pulled = read_pulled_manifest(root, variant);
  std::string state = pulled ? "the VM is made from the image of " + pulled->created_at : "no image of it is complete here";
  return "a newer image of " + std::string(variant) + " (" + pending->created_at + ") is being downloaded (" +
         gigabytes_text(pending->done_bytes) + "/" + gigabytes_text(pending->total_bytes) + " GB): " + state +
         "; run `" + pending->command + "` to finish it, then `tavrel vm apply` (or `tavrel vm rm` and `tavrel vm up`) to make the VM from it";
}

std::vector<std::filesystem::path> vm_folders_without_record(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root / "vms", ec);
  // A missing "vms" folder gives an empty list, not an error.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // Plain files, and entries whose type cannot be determined, are skipped.
    if (!std::filesystem::is_directory(it->path(), kind)) continue;
    // The folder's name serves as the VM name for the record lookup.
    if (!read_vm_record(root, it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

std::optional<std::pair<Manifest, std::filesystem::path>> find_pulled_disk(const std::filesystem::path& root,
                                                                          std::string_view variant, bool qcow2) {
  auto manifest = read_pulled_manifest(root, variant);
  if (!manifest) return std::nullopt;
  std::filesystem::path disk = image_disk_path(root, variant, qcow2, manifest->disk(qcow2).sha256);
  std::error_code ec;
  // Existence is enough here; local_image_state also passes the expected digest and size to its
  // check.
  if (!std::filesystem::exists(disk, ec) || ec) return std::nullopt;
  return std::make_pair(std::move(*manifest), std::move(disk));
}

bool needs_image_pull(const std::filesystem::path& root, std::string_view name, std::string_view variant, bool qcow2) {
  // Checked first, so a VM with a record needs no pull even when the store no longer holds its
  // image.
  if (read_vm_record(root, name)) return false;
  return !find_pulled_disk(root, variant, qcow2);
}

// For example, 12,349,999,999 gives 123 tenths and "12.3", while 12,350,000,000 rounds up to 124
// and "12.4". Rounding before the split lets the carry reach the whole part: 999,950,000 becomes
// 10 tenths, "1.0".
std::string gigabytes_text(std::uint64_t bytes) {
  // One digit after the point, rounded to nearest, computed in integers so that huge counts
  // stay exact.
  const std::uint64_t tenths = bytes / 100000000 + ((bytes % 100000000) >= 50000000 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace tavrel
