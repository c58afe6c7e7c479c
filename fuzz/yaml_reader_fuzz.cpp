// The strict YAML reader and our YAML writer: whatever the reader accepts, the writer writes so
// that it reads back as the same value, in both scalar modes, and accepted text is UTF-8. The
// lenient mode of the fleet files accepts whatever the strict mode does, as the same value, and
// the fleet's layer reader takes any text as any of its files without failing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/fleet_versions/layers.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// NaN is the one value that is not equal to itself; compare the written forms instead. Writing
// them refuses a text that is not UTF-8, which no value read from YAML may hold.
std::string written_form(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    tavrel::fuzz::property_failed("every text read is UTF-8");
  }
}

bool same(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return written_form(a) == written_form(b);
}

void round_trip(std::string_view text, tavrel::records::YamlScalars scalars) {
  using namespace tavrel;
  using records::YamlMode;
  using records::YamlTags;
  auto value = records::parse_yaml_strict(text, scalars);
  auto lenient = records::parse_yaml_strict(text, scalars, YamlTags::kRefuse, YamlMode::kLenient);
  if (lenient) {
    fuzz::check(is_valid_utf8(text), "YAML accepted leniently is UTF-8");
    (void)written_form(*lenient);
  }
  if (!value) return;
  fuzz::check(is_valid_utf8(text), "accepted YAML is UTF-8");
  fuzz::check(lenient.has_value() && same(*lenient, *value), "the lenient mode reads the same value");
  const std::string written = records::write_yaml(*value);
  auto again = records::parse_yaml_strict(written, scalars);
  fuzz::check(again.has_value(), "written YAML reads again");
  fuzz::check(same(*again, *value), "written and read again is equal");
}

// The fleet checkout's reader: the text as fleet.yaml and as a layer file of each kind.
void fleet_files(std::string_view text) {
  using namespace tavrel;
  const std::string copy(text);
  const fleet_versions::FleetFiles files = {{"fleet.yaml", copy},
                                            {"environments/lab.yaml", copy},
                                            {"sites/paris.yaml", copy},
                                            {"hosts/WEB1.yaml", copy}};
  try {
    (void)fleet_versions::read_version_layers(files);
    for (const auto& [path, _] : files) (void)fleet_versions::unread_version_entries(path, text);
  } catch (...) {
    fuzz::property_failed("the fleet reader threw");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, tavrel::records::YamlScalars::kCoreSchema);
  round_trip(text, tavrel::records::YamlScalars::kText);
  // Tags kept: only that nothing breaks.
  (void)tavrel::records::parse_yaml_strict(text, tavrel::records::YamlScalars::kCoreSchema,
                                           tavrel::records::YamlTags::kKeep);
  fleet_files(text);
  return 0;
}
