#include "cli/src/base/text/guest_path.hpp"

#include <array>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

constexpr std::array<std::string_view, 7> kRefusedComponents = {"",      ".",     "..",          ".git",
                                                                ".next", ".turbo", "node_modules"};

// The stem as Windows reads it to find a device: the part before the first ".", trailing blanks
// cut, ASCII letters in lower case and a superscript one, two or three (which Windows takes for
// the port's digit after com and lpt) as that digit. Anything else stays as written.
std::string device_stem(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string read;
  for (std::size_t i = 0; i < stem.size();) {
    const auto [cp, length] = decode_utf8(stem, i);
    if (cp == U'\u00B9') read += '1';
    else if (cp == U'\u00B2') read += '2';
    else if (cp == U'\u00B3') read += '3';
    else read += ascii_lower(stem.substr(i, length));
    i += length;
  }
  return read;
}

// What a name may hold: whole UTF-8 characters, none of them a control character (C0, DEL or
// C1) nor one of < > : " \ | ? *.
bool holds_only_name_characters(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t length = utf8_char_length(path, i);
    if (length == 0) return false;
    const char32_t cp = decode_utf8(path, i).first;
    if (is_control_code_point(cp) || std::u32string_view(U"<>:\"\\|?*").find(cp) != std::u32string_view::npos)
      return false;
    i += length;
  }
  return true;
}

}  // namespace

bool is_windows_device_name(std::string_view component) {
  const std::string name = device_stem(component);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) && name[3] >= '1' && name[3] <= '9';
}

bool check_guest_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 240 || !holds_only_name_characters(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    for (std::string_view refused : kRefusedComponents)
      if (component == refused) return false;
    if (component.back() == ' ' || component.back() == '.' || is_windows_device_name(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> normalize_guest_relative_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!check_guest_relative_path(path)) return std::nullopt;
  return std::string(path);
}

}  // namespace tavrel
