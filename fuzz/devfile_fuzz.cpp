// The devfile reader and checker: any text reads or is refused with a message; a devfile that
// reads is written and read again as the same devfile, and its checks agree on both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::devkit;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = parse_devfile_text(text);
  if (!checked) fuzz::check(!checked.error().empty(), "a refusal says why");

  auto value = records::parse_yaml_strict(text);
  if (!value) return 0;
  auto devfile = read_devfile_value(*value);
  if (!devfile) return 0;
  fuzz::check(is_valid_utf8(text), "an accepted devfile is UTF-8");
  const std::string written = write_devfile_yaml(*devfile);
  auto again_value = records::parse_yaml_strict(written);
  fuzz::check(again_value.has_value(), "a written devfile is YAML");
  auto again = read_devfile_value(*again_value);
  fuzz::check(again.has_value(), "a written devfile reads again");
  fuzz::check(devfile_to_value(*again) == devfile_to_value(*devfile), "written and read again is equal");
  fuzz::check(check_devfile(*again) == check_devfile(*devfile), "checks agree on the copy");
  return 0;
}
