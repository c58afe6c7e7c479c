// The secret masks: a secret planted behind a secret key word in any line never survives, a
// known secret planted anywhere in any text never survives the known-value redaction, masking
// what was masked changes nothing, and the fast line mask (its scan, skips and hand-written
// matchers) gives exactly what running every pattern on every line gives.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/mask/line_reference.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

constexpr std::string_view kSecret = "Zq7vK2mW9xR4tY8pL3nB";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  if (size == 0) return 0;
  // The first byte chooses how the secret is planted; the rest is the line around it.
  const unsigned form = data[0] % 5;
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  const std::size_t cut = line.size() / 2;
  std::string head = line.substr(0, cut);
  std::string tail = line.substr(cut);
  std::string planted;
  if (form == 4) {
    // A known value, glued to whatever bytes surround it, line breaks included.
    static const Redactor known({std::string(kSecret)});
    const std::string_view around(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t at = around.size() / 2;
    planted = std::string(around.substr(0, at)) + std::string(kSecret) + std::string(around.substr(at));
    const std::string redacted = redact_secret_matches(known, planted);
    fuzz::check(redacted.find(kSecret) == std::string::npos, "a known secret never survives");
    fuzz::check_same_text(redact_secret_matches(known, redacted), redacted,
                          "redacting twice changes nothing");
    return 0;
  }
  switch (form) {
    case 0: planted = head + " password=" + std::string(kSecret) + " " + tail; break;
    case 1: planted = head + " Authorization: Bearer " + std::string(kSecret); break;
    case 2: planted = head + " https://user:" + std::string(kSecret) + "@example.test/ " + tail; break;
    default: planted = head + " token: " + std::string(kSecret); break;
  }

  const std::string masked = mask_output_line(planted);
  fuzz::check(masked.find(kSecret) == std::string::npos, "a planted secret never survives");
  fuzz::check_same_text(mask_output_line(masked), masked, "masking twice changes nothing");

  fuzz::check_same_text(masked, mask_detail::mask_output_line_unscanned(planted),
                        "the fast mask equals every pattern run");
  const std::string plain = mask_output_line(line);
  fuzz::check_same_text(mask_output_line(plain), plain, "masking twice changes nothing");
  fuzz::check_same_text(plain, mask_detail::mask_output_line_unscanned(line),
                        "the fast mask equals every pattern run");
  return 0;
}
