#include "desktop/src/platform/tray_shell.hpp"

namespace tavrel::desktop {

std::array<std::uint8_t, 3> tray_level_colour(TrayLevel level) {
  switch (level) {
    case TrayLevel::kGood: return {46, 200, 102};
    case TrayLevel::kAttention: return {242, 165, 22};
    case TrayLevel::kTrouble: return {229, 72, 77};
    case TrayLevel::kUnknown: break;
  }
  return {154, 163, 173};
}

std::string autostart_entry_text(const std::filesystem::path& program) {
  // Inside a quoted argument, '"', '`', '$' and '\' take a backslash; the entry's own escape
  // rules then double every backslash; '%' is written twice (field codes).
  std::string quoted = "\"";
  for (const char c : program.string()) {
    if (c == '\n' || c == '\r') continue;
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Tavrel\nExec=" + quoted +
         "\nIcon=tavrel-desktop\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace tavrel::desktop
