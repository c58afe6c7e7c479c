// The strict JSON reader: what it accepts is UTF-8, reads back equal after writing, and refuses
// the same way whichever key order the record layer asks for; the check that builds nothing
// refuses what the value reader refuses, with its words.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/src/base/records/json_check.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/json_write.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sorted = records::parse_json_strict(text);
  auto ordered = records::parse_json_strict_ordered(text);
  fuzz::check(sorted.has_value() == ordered.has_value(), "sorted and ordered readers agree");
  auto value = records::parse_json_value(text);
  auto checked = records::check_json_value(text);
  fuzz::check(value.has_value() != checked.has_value(), "the check refuses what the value reader refuses");
  fuzz::check(value || checked->message == value.error().message, "the check's error is the value reader's");
  if (!sorted) return 0;
  fuzz::check(is_valid_utf8(text), "accepted text is UTF-8");

  const std::string compact = sorted->dump();
  auto again = records::parse_json_strict(compact);
  fuzz::check(again.has_value(), "a written document reads again");
  fuzz::check(*again == *sorted, "written and read again is equal");

  auto pretty = records::parse_json_strict_ordered(records::write_pretty(*ordered));
  fuzz::check(pretty.has_value() && *pretty == *ordered, "the pretty file form reads back equal");
  return 0;
}
