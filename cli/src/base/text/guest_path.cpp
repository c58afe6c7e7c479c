#include "cli/src/base/text/guest_path.hpp"

#include <array>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

constexpr std::array<std::string_view, 7> kRefusedComponents = {"",      ".",     "..",          ".git",
                                                                ".next", ".turbo", "node_modules"};

bool is_device_name(std::string_view component) {
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string name = ascii_lower(stem);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.starts_with("com") || name.starts_with("lpt")) && name[3] >= '1' && name[3] <= '9';
}

bool has_refused_character(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 32 || byte == 127) return true;
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    if (std::string_view("<>:\"\\|?*").find(path[i]) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool check_guest_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 240 || has_refused_character(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    for (std::string_view refused : kRefusedComponents)
      if (component == refused) return false;
    if (component.back() == ' ' || component.back() == '.' || is_device_name(component)) return false;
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
