// base64 and base64url: any bytes survive encoding and decoding; whatever decodes, re-encodes
// to a text that decodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/text/base64.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::check(base64_decode(base64_encode(bytes)) == std::string(bytes), "base64 round trip");
  fuzz::check(base64url_decode(base64url_encode(bytes)) == std::string(bytes), "base64url round trip");
  if (auto decoded = base64_decode(bytes)) {
    fuzz::check(base64_decode(base64_encode(*decoded)) == decoded, "decoded bytes re-encode");
  }
  if (auto decoded = base64url_decode(bytes)) {
    fuzz::check(base64url_decode(base64url_encode(*decoded)) == decoded, "decoded bytes re-encode");
  }
  return 0;
}
