// The lab's published facts and `setup.json`: any text reads or is refused with a message that
// never repeats its values; accepted facts are UTF-8 and are written and read again as the same facts,
// and writing them again gives the same file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/planted.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto facts = decode_facts(text);
  if (facts) {
    fuzz::check(is_valid_utf8(text), "accepted facts are UTF-8");
    const std::string written = encode_facts(*facts);
    auto again = decode_facts(written);
    fuzz::check(again.has_value(), "written facts read again");
    fuzz::check(*again == *facts, "written and read again is equal");
    fuzz::check_same_text(encode_facts(*again), written, "writing again gives the same file");
  } else {
    fuzz::check(is_valid_utf8(facts.error()), "a refusal is UTF-8");
  }
  if (auto value = records::parse_json_value(text)) {
    auto planted = decode_facts(fuzz::plant_in_values(*value));
    fuzz::check(planted.has_value() || !fuzz::holds_secret(planted.error()), "a refusal never repeats a value");
  }
  return 0;
}
