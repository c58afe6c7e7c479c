// The one reader of `manifest.json` and the names derived from an image's description.

#include "cli/src/vm/images/image_manifest.hpp"

#include <memory>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Turns the bytes of an image's description into a `Manifest` or one refusal sentence, and holds
// the naming rules for variants, disks and application sets. `validate_image_manifest` parses the
// JSON, searches its values for secret words, decodes it through the nested `read_*` functions and
// then checks the meaning of the fields, stopping at the first failure. Each record reader takes
// its required fields, refuses unknown keys and lets `finish` give the record or nothing. The
// naming functions below keep no changing state and can be called alone.
constexpr std::string_view kRefusal = "the image's manifest.json is not a developers' VM manifest: ";
constexpr std::string_view kDiskPrefix = "application/vnd.tavrel.devvm.disk.v1.";

// The search is for parts of words in the lowered text, so "Tokens: none" matches through "token".
// The words in the list must stay lower-case, or they could never match.
bool holds_secret_word(std::string_view text) {
  const std::string lowered = unicode_lower(text);
  for (std::string_view word : {"password", "passwd", "secret", "token", "kv/", "private key"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<ImageWindows> read_windows(const Node& node) {
  ObjectReader r(node, "Windows");
  ImageWindows w;
  w.release = r.required<std::string>("release");
  w.edition = r.required<std::string>("edition");
  r.deny_unknown();
  return r.finish(std::move(w));
}

std::optional<ImageRequirements> read_requirements(const Node& node) {
  ObjectReader r(node, "Requirements");
  ImageRequirements q;
  q.min_memory_gib = r.required<std::uint64_t>("min_memory_gib");
  // The type asked for sets the range: 4294967296 does not fit 32 bits and is refused as an
  // invalid value, not cut down to 0.
  q.min_vcpus = r.required<std::uint32_t>("min_vcpus");
  r.deny_unknown();
  return r.finish(q);
}

std::optional<ImageBoot> read_boot(const Node& node) {
  ObjectReader r(node, "Boot");
  ImageBoot b;
  b.firmware = r.required<std::string>("firmware");
  b.secure_boot = r.required<bool>("secure_boot");
  b.secure_boot_template = r.required<std::string>("secure_boot_template");
  b.hyperv_generation = r.required<std::uint8_t>("hyperv_generation");
  b.qemu_disk_bus = r.required<std::string>("qemu_disk_bus");
  r.deny_unknown();
  return r.finish(std::move(b));
}

std::optional<ImageFirstBoot> read_first_boot(const Node& node) {
  ObjectReader r(node, "FirstBoot");
  ImageFirstBoot f;
  f.rotate_admin_password = r.required<bool>("rotate_admin_password");
  r.deny_unknown();
  return r.finish(f);
}

std::optional<DiskInfo> read_disk_info(const Node& node) {
  ObjectReader r(node, "DiskInfo");
  DiskInfo d;
  d.file = r.required<std::string>("file");
  d.media_type = r.required<std::string>("media_type");
  d.sha256 = r.required<std::string>("sha256");
  d.size = r.required<std::uint64_t>("size");
  r.deny_unknown();
  return r.finish(std::move(d));
}

std::optional<ImageDisks> read_disks(const Node& node) {
  ObjectReader r(node, "Disks");
  ImageDisks d;
  d.qcow2 = r.required("qcow2", read_disk_info);
  d.vhdx = r.required("vhdx", read_disk_info);
  r.deny_unknown();
  return r.finish(std::move(d));
}

// Only the shape is read here, text to text. What counts as a name or a version is checked later
// by `apps_are_names_and_versions`.
std::optional<std::map<std::string, std::string>> read_apps(const Node& node) {
  return records::decode_map(node, [](const Node& n) { return records::decode<std::string>(n); });
}

std::optional<Manifest> read_manifest(const Node& node) {
  ObjectReader r(node, "Manifest");
  Manifest m;
  m.schema = r.required<std::string>("schema");
  m.variant = r.required<std::string>("variant");
  m.image_variant = r.required<std::string>("image_variant");
  m.windows = r.required("windows", read_windows);
  m.apps = r.required("apps", read_apps);
  m.requirements = r.required("requirements", read_requirements);
  m.boot = r.required("boot", read_boot);
  // Kept as raw JSON, so null and unknown keys are accepted inside it. The search for secret words
  // still covers its values, since that runs over the whole document.
  m.source = r.required<nlohmann::json>("source");
  m.disks = r.required("disks", read_disks);
  m.first_boot = r.required("first_boot", read_first_boot);
  m.inputs = r.required<std::string>("inputs");
  m.created_at = r.required<std::string>("created_at");
  r.deny_unknown();
  return r.finish(std::move(m));
}

// The file name and media type must agree with the format of the slot: "disk.qcow2" for the first
// disk, "disk.vhdx" for the second, whose media type also ends in "+zstd". Swapped disks therefore
// fail.
bool disk_is_valid(const DiskInfo& disk, bool qcow2) {
  return is_lower_hex64(disk.sha256) && disk.size > 0 && disk.file == std::string("disk.") + std::string(disk_format_name(qcow2)) &&
         disk.media_type == disk_media_type(qcow2);
}

// Accepts 1 to 64 ASCII letters and digits, so "Microsoft-Windows" fails on its dash.
bool template_is_valid(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c)) return false;
  }
  return true;
}

std::unexpected<std::string> refuse(std::string_view reason) {
  return std::unexpected(std::string(kRefusal) + std::string(reason));
}

}  // namespace

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::expected<Manifest, std::string> validate_image_manifest(std::string_view bytes,
                                                             std::string_view expected_variant) {
  // The order of the checks from here on decides which reason is reported when several things are
  // wrong; the tests pin it.
  auto value = records::parse_json_value(bytes);
  if (!value) return refuse(value.error().message);
  // Runs before decoding, so it also sees values under keys the reader would refuse. The reason
  // does not repeat the text that was found.
  if (find_secret_like_value(*value)) return refuse("it holds something that looks like a secret");
  auto manifest = records::read_record(*value, read_manifest);
  if (!manifest) return refuse(manifest.error().message);
  const Manifest& m = *manifest;
  if (m.schema != kImageSchema) return refuse("schema " + m.schema + ", expected " + std::string(kImageSchema));
  if (m.variant != expected_variant) return refuse("variant " + m.variant + ", not " + std::string(expected_variant));
  if (!is_lower_hex64(m.inputs)) return refuse("no inputs key");
  if (m.requirements.min_memory_gib == 0 || m.requirements.min_vcpus == 0) return refuse("no requirements");
  // The template is checked even when secure boot is off, so an empty one is refused either way.
  // The bus names are compared exactly, and "SCSI" fails.
  const std::string& bus = m.boot.qemu_disk_bus;
  if (!template_is_valid(m.boot.secure_boot_template) || (bus != "scsi" && bus != "sata" && bus != "virtio")) {
    return refuse("an unknown secure boot template or disk bus");
  }
  if (!apps_are_names_and_versions(m.apps)) return refuse("an application that is not a name and a version");
  if (!disk_is_valid(m.disks.qcow2, true)) return refuse("no valid qcow2");
  if (!disk_is_valid(m.disks.vhdx, false)) return refuse("no valid vhdx");
  // `m` refers to the record moved from here, so it must not be read after this point.
  return std::move(*manifest);
}

bool find_secret_like_value(const nlohmann::json& value) {
  if (value.is_object() || value.is_array()) {
    // Iterating a JSON object this way yields its values without the keys, so a key named
    // "password" over a number passes. Numbers, booleans and null never match.
    for (const auto& child : value) {
      if (find_secret_like_value(child)) return true;
    }
    return false;
  }
  if (value.is_string()) return holds_secret_word(value.get_ref<const std::string&>());
  return false;
}

bool is_app_name(std::string_view name) {
  if (name.empty() || !(is_ascii_lower(name[0]) || is_ascii_digit(name[0]))) return false;
  for (char c : name) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// An empty map passes. Versions must begin with a digit: "10.2.1+b7" is accepted, "v10" is not.
// Neither part can hold "=" or a line break, the separators of the text in `compute_app_set_hash`.
bool apps_are_names_and_versions(const std::map<std::string, std::string>& apps) {
  for (const auto& [name, version] : apps) {
    if (!is_app_name(name)) return false;
    if (version.empty() || !is_ascii_digit(version[0])) return false;
    for (char c : version) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
  }
  return true;
}

std::string_view disk_media_type(bool qcow2) {
  // The strings are static because the function returns a view; a view of a local string would
  // dangle.
  static const std::string qcow2_type = std::string(kDiskPrefix) + "qcow2";
  static const std::string vhdx_type = std::string(kDiskPrefix) + "vhdx+zstd";
  return qcow2 ? qcow2_type : vhdx_type;
}

std::string_view disk_format_name(bool qcow2) { return qcow2 ? "qcow2" : "vhdx"; }

nlohmann::json requirements_to_json(const ImageRequirements& requirements) {
  return {{"min_memory_gib", requirements.min_memory_gib}, {"min_vcpus", requirements.min_vcpus}};
}

std::string compute_app_set_hash(const std::map<std::string, std::string>& apps) {
  std::string text;
  // The map iterates in name order, so the same applications give the same text however they were
  // inserted. Any change to this format gives every non-empty set a new name.
  for (const auto& [name, version] : apps) text += name + "=" + version + "\n";
  return sha256_hex(text).substr(0, 16);
}

bool is_app_set_hash(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Joins without checking either part. A variant may itself hold "-", as "ws2025-core" does, but a
// valid set never does, so the last "-" is the one that separates them.
std::string app_set_tag(std::string_view variant, std::string_view set) {
  return std::string(variant) + "-" + std::string(set);
}

bool is_image_variant(std::string_view variant) {
  // With no slash allowed and no leading dot, an accepted variant is a single folder name and can
  // be neither "." nor "..".
  if (variant.empty() || variant.size() > 64 || variant[0] == '.') return false;
  for (char c : variant) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-' && c != '.') return false;
  }
  // The VM root's own folders sit beside the variants' and are never one.
  for (std::string_view own : {"vms", "locks", "eph", "site-cert", "desired"}) {
    // Only the exact name is reserved; "vms-2" would pass.
    if (variant == own) return false;
  }
  return true;
}

// The variant is checked first, so its message wins when both are wrong. Without a set only the
// variant counts.
std::expected<void, CommandError> check_pull_target(std::string_view variant,
                                                    const std::optional<std::string>& set) {
  if (!is_image_variant(variant)) return fail(exit_code::kUsage, std::string(variant) + " is no image variant");
  if (set && !is_app_set_hash(*set)) {
    return fail(exit_code::kUsage, *set + " is no application set: 16 hex characters (tavrel vm plan names it)");
  }
  return {};
}

}  // namespace tavrel
