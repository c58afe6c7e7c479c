// The image's own documents as the registry gives them: `manifest.json` and the OCI manifest.
// Any bytes read or are refused with one sentence; an accepted manifest is UTF-8, holds no
// value that looks like a credential and names disks by their digests; a refusal never repeats
// a secret planted in the document's values; the layers of an OCI manifest are found only by
// digest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/image_pull.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/planted.hpp"

namespace {

constexpr std::string_view kRefusal = "the image's manifest.json is not a developers' VM manifest: ";

void manifest_json(std::string_view text) {
  using namespace tavrel;
  auto manifest = validate_image_manifest(text, kDefaultVariant);
  if (!manifest) {
    fuzz::check(manifest.error().starts_with(kRefusal), "a refusal is one sentence");
    fuzz::check(is_valid_utf8(manifest.error()), "a refusal is UTF-8");
    return;
  }
  fuzz::check(is_valid_utf8(text), "an accepted manifest is UTF-8");
  auto value = records::parse_json_value(text);
  fuzz::check(value.has_value() && !find_secret_like_value(*value), "an accepted manifest holds no secret");
  fuzz::check(manifest->variant == kDefaultVariant, "the variant is the one asked for");
  fuzz::check(is_lower_hex64(manifest->disks.qcow2.sha256) && is_lower_hex64(manifest->disks.vhdx.sha256),
              "disks are named by their digests");
  fuzz::check(apps_are_names_and_versions(manifest->apps), "applications are names and versions");
  fuzz::check(is_app_set_hash(compute_app_set_hash(manifest->apps)), "the set of the applications is a set hash");
}

void oci_manifest(std::string_view text) {
  using namespace tavrel;
  auto oci = read_oci_manifest(text);
  if (!oci) {
    fuzz::check(is_valid_utf8(oci.error()), "a refusal is UTF-8");
    return;
  }
  fuzz::check(is_valid_utf8(text), "an accepted OCI manifest is UTF-8");
  for (bool qcow2 : {true, false}) {
    auto layer = parse_oci_manifest(*oci, disk_media_type(qcow2), qcow2 ? "disk.qcow2" : "disk.vhdx.zst");
    if (!layer) continue;
    fuzz::check(layer->digest.starts_with("sha256:") && is_lower_hex64(std::string_view(layer->digest).substr(7)),
                "a disk layer is found only with a sha256 digest");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  manifest_json(text);
  oci_manifest(text);
  // A value that looks like a credential is refused before anything of the document is named.
  if (auto value = records::parse_json_value(text)) {
    const std::string planted = fuzz::plant_in_values(*value, "password=");
    auto refused = validate_image_manifest(planted, kDefaultVariant);
    fuzz::check(!refused.has_value() && !fuzz::holds_secret(refused.error()), "a planted secret never reaches a refusal");
    auto oci = read_oci_manifest(planted);
    fuzz::check(oci.has_value() || !fuzz::holds_secret(oci.error()), "a planted secret never reaches a refusal");
  }
  return 0;
}
