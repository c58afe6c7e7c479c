// herdr's release manifest from its site: any document gives one version's download for one
// platform or a refusal; what it gives is UTF-8, has a checksum, and is https unless the
// manifest's address was set by hand. The first byte picks the version and the platform.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/connect/herdr_install.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  if (size == 0) return 0;
  static constexpr std::string_view kVersions[] = {"0.5.2", "0", "1", "10", "v0.5.2-rc.1"};
  static constexpr std::string_view kPlatforms[] = {"linux-x86_64", "linux-aarch64"};
  const std::string_view version = kVersions[data[0] % 5];
  const std::string_view platform = kPlatforms[(data[0] / 5) % 2];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (bool https_only : {true, false}) {
    auto release = read_herdr_release(text, version, platform, https_only);
    if (!release) {
      fuzz::check(is_valid_utf8(release.error().message), "a refusal is UTF-8");
      continue;
    }
    fuzz::check(is_valid_utf8(text), "an accepted manifest is UTF-8");
    fuzz::check(is_valid_utf8(release->url) && is_valid_utf8(release->sha256), "the download is UTF-8");
    fuzz::check(!https_only || release->url.starts_with("https://"), "a download from the site is https");
  }
  return 0;
}
