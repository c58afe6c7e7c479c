// Percent-encoding of path segments and query values: the result holds only unreserved
// characters and %XX escapes, so no input can add a "/", "?", "#" or a space to a URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/text/percent.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

void only_unreserved_and_escapes(const std::string& encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%') {
      tavrel::fuzz::check(i + 2 < encoded.size() && hex(encoded[i + 1]) && hex(encoded[i + 2]),
                          "a % starts an escape of two upper-case hex digits");
      i += 2;
    } else {
      tavrel::fuzz::check(unreserved(encoded[i]), "only unreserved characters stay as they are");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  only_unreserved_and_escapes(tavrel::percent_encode_segment(text));
  only_unreserved_and_escapes(tavrel::percent_encode_unreserved(text));
  return 0;
}
