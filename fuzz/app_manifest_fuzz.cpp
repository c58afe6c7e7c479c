// App manifests: any text reads or is refused with its problems; a manifest that reads is
// written and read again as the same manifest, and its checks agree on both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::devkit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_app_manifest(text);
  if (!manifest) {
    fuzz::check(!manifest.error().empty(), "a refusal lists its problems");
    return 0;
  }
  fuzz::check(is_valid_utf8(text), "an accepted manifest is UTF-8");
  auto again = parse_app_manifest(serialize_app_manifest_yaml(*manifest));
  fuzz::check(again.has_value(), "a written manifest reads again");
  fuzz::check(manifest_to_value(*again) == manifest_to_value(*manifest), "written and read again is equal");
  fuzz::check(check_app_manifest(*again) == check_app_manifest(*manifest), "checks agree on the copy");
  return 0;
}
