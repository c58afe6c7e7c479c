// The PEM reader: the certificates it finds (as DER), written out as PEM again, are found again
// unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/pem.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto blocks = parse_pem_certificates(text);
  std::string joined;
  for (const auto& der : blocks) {
    fuzz::check(der.size() <= size, "a certificate is no longer than the text");
    const std::string body = base64_encode(der);
    joined += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) joined += body.substr(at, 64) + "\n";
    joined += "-----END CERTIFICATE-----\n";
  }
  fuzz::check(parse_pem_certificates(joined) == blocks, "found blocks are found again");
  return 0;
}
