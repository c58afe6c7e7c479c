/*
 * Turns what a caller-supplied read step delivers into UTF-8 text. read_growing_string_value owns
 * the buffer and the retry loop, cuts the units that arrive and passes them to utf8_of_utf16,
 * which joins surrogate pairs and has append_code_point encode each result. No system call is made
 * here, so the loop works alike with a real or a simulated reader.
 */
#include "cli/src/base/host/registry_value.hpp"

#include <algorithm>

namespace tavrel {

namespace {

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string utf8_of_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i
      // then skips the low half.
      append_code_point(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_code_point(out, 0xFFFD);
    } else {
      append_code_point(out, u);
    }
  }
  return out;
}

std::optional<std::string> read_growing_string_value(
    const std::function<RegistryRead(std::u16string& buffer)>& read) {
  std::u16string buffer(kRegistryFirstUnits, u'\0');
  for (int attempt = 0; attempt <= kRegistryRegrowths; ++attempt) {
    const RegistryRead got = read(buffer);
    if (got.status == RegistryRead::Status::kRead) {
      // Capped at the buffer's size, so a larger reported count cannot make the view run past its
      // end.
      std::u16string_view text(buffer.data(), std::min(buffer.size(), got.bytes / sizeof(char16_t)));
      text = text.substr(0, std::min(text.size(), text.find(u'\0')));
      return utf8_of_utf16(text);
    }
    // Only kMoreRoom leads to another read: 10002 reported bytes make 5001 units, and a report of
    // 0 still leaves one.
    if (got.status != RegistryRead::Status::kMoreRoom) return std::nullopt;
    // The size reported is in bytes; a value that grew odd still gets its last unit.
    buffer.assign(std::max<std::size_t>((got.bytes + 1) / sizeof(char16_t), 1), u'\0');
  }
  return std::nullopt;
}

}  // namespace tavrel
