// The strict YAML reader and our YAML writer: whatever the reader accepts, the writer writes so
// that it reads back as the same value, in both scalar modes, and accepted text is UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/records/yaml_parse.hpp"
#include "cli/src/records/yaml_write.hpp"
#include "cli/src/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// NaN is the one value that is not equal to itself; compare the written forms instead.
bool same(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) ==
         b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void round_trip(std::string_view text, tavrel::records::YamlScalars scalars) {
  using namespace tavrel;
  auto value = records::parse_yaml_strict(text, scalars);
  if (!value) return;
  fuzz::check(is_valid_utf8(text), "accepted YAML is UTF-8");
  const std::string written = records::write_yaml(*value);
  auto again = records::parse_yaml_strict(written, scalars);
  fuzz::check(again.has_value(), "written YAML reads again");
  fuzz::check(same(*again, *value), "written and read again is equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, tavrel::records::YamlScalars::kCoreSchema);
  round_trip(text, tavrel::records::YamlScalars::kText);
  // Tags kept: only that nothing breaks.
  (void)tavrel::records::parse_yaml_strict(text, tavrel::records::YamlScalars::kCoreSchema,
                                           tavrel::records::YamlTags::kKeep);
  return 0;
}
