/*
 * Checks the buffer growth and the UTF-16 conversion without touching a registry. StoredValue
 * stands in for the system's read and records the buffer size of each attempt, so the cases can
 * compare both the text and the exact sequence of reads. A second test uses a reader that is never
 * satisfied, to pin down where the loop stops.
 */
#include "cli/src/base/host/registry_value.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel {
namespace {

using Status = RegistryRead::Status;

// Plays the registry for `read_growing_string_value`: a stored UTF-16 value (its NUL included,
// as the system counts it), answering "more room" while the buffer is too small; `failures`
// lists attempts that fail outright.
struct StoredValue {
  std::u16string value;
  std::vector<std::size_t> seen_units;
  // Attempts count from 0, so -1 matches none and the read never fails outright.
  int fail_at = -1;
  RegistryRead operator()(std::u16string& buffer) {
    // Taken before the push, so the first call is attempt 0.
    const int attempt = int(seen_units.size());
    seen_units.push_back(buffer.size());
    if (attempt == fail_at) return {Status::kFailed, 0};
    // For 5000 units this is 10002 bytes, more than the 8192 of the first buffer, hence the second
    // read with 5001 units.
    const std::size_t bytes = (value.size() + 1) * sizeof(char16_t);
    if (buffer.size() * sizeof(char16_t) < bytes) return {Status::kMoreRoom, bytes};
    std::copy(value.begin(), value.end(), buffer.begin());
    buffer[value.size()] = u'\0';
    return {Status::kRead, bytes};
  }
};

TEST(RegistryValue, ReadsUtf16GrowingTheBufferAsAsked) {
  struct Case {
    const char* name;
    std::u16string value;
    int fail_at;
    std::optional<std::string> text;
    std::vector<std::size_t> units;
  };
  const std::u16string wide(5000, u'a');
  // The case with an inner NUL passes its length, 9, because a string built from the bare literal
  // would already end at that NUL.
  const Case cases[] = {
      {"non-ASCII folder", u"C:\\Users\\Zo\u00eb\\bin;C:\\\u6f22", -1, "C:\\Users\\Zo\xC3\xAB\\bin;C:\\\xE6\xBC\xA2", {4096}},
      {"a pair of surrogates", u"\U0001F600", -1, "\xF0\x9F\x98\x80", {4096}},
      {"a lone surrogate", std::u16string(u"a") + char16_t(0xD800) + u"b", -1, "a\xEF\xBF\xBD" "b", {4096}},
      {"text ends at the first NUL", std::u16string(u"C:\\a\0C:\\b", 9), -1, "C:\\a", {4096}},
      {"longer than the first buffer", wide, -1, std::string(5000, 'a'), {4096, 5001}},
      {"a failure gives none", u"C:\\a", 0, std::nullopt, {4096}},
      {"a failure after growing gives none", wide, 1, std::nullopt, {4096, 5001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredValue stored{c.value, {}, c.fail_at};
    // Passed by reference because std::function would otherwise copy the object, and seen_units
    // would stay empty in this one.
    EXPECT_EQ(read_growing_string_value(std::ref(stored)), c.text);
    EXPECT_EQ(stored.seen_units, c.units);
  }
}

TEST(RegistryValue, AValueThatKeepsGrowingIsGivenUpAfterThreeMoreTries) {
  std::vector<std::size_t> seen;
  const auto growing = [&](std::u16string& buffer) {
    seen.push_back(buffer.size());
    // Asks for ten units more than it was given each time, so no buffer is ever enough.
    return RegistryRead{Status::kMoreRoom, (buffer.size() + 10) * sizeof(char16_t)};
  };
  EXPECT_EQ(read_growing_string_value(growing), std::nullopt);
  EXPECT_EQ(seen, (std::vector<std::size_t>{4096, 4106, 4116, 4126}));
  // Off Windows there is no registry at all.
#ifndef _WIN32
  EXPECT_EQ(read_registry_path_value(RegistryHive::kCurrentUser, kUserEnvironmentSubkey), std::nullopt);
#endif
}

}  // namespace
}  // namespace tavrel
