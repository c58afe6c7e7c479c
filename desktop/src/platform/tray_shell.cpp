#include "desktop/src/platform/tray_shell.hpp"

#include <system_error>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/files.hpp"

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

std::vector<std::string> take_panel_lines(PanelOutput& output, std::string_view more) {
  std::vector<std::string> lines;
  while (!more.empty()) {
    const std::size_t end = more.find('\n');
    const std::string_view segment = more.substr(0, end);
    if (!output.skipping && output.partial.size() + segment.size() > kMaxPanelLineBytes) {
      output.partial.clear();
      output.partial.shrink_to_fit();
      output.skipping = true;
    }
    if (!output.skipping) output.partial.append(segment);
    if (end == std::string_view::npos) break;
    if (!output.skipping) lines.emplace_back(trim_ascii_space(output.partial));
    output.partial.clear();
    output.skipping = false;
    more.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<std::string, std::string> autostart_entry_text(const std::filesystem::path& program) {
  const std::string path = program.string();
  // The entry's reader takes no line that is not UTF-8, and a control character has no escape in
  // it: such a path is refused rather than written as another one.
  if (!is_valid_utf8(path)) return std::unexpected(std::string(kAutostartPathNotUtf8));
  // Inside a quoted argument, '"', '`', '$' and '\' take a backslash; the entry's own escape
  // rules then double every backslash, and write a line feed, a carriage return and a tab as
  // \n, \r and \t, which its reader turns back into them; '%' is written twice (field codes).
  std::string quoted = "\"";
  for (const char c : path) {
    switch (c) {
      case '\n': quoted += "\\n"; continue;
      case '\r': quoted += "\\r"; continue;
      case '\t': quoted += "\\t"; continue;
      case '\\': quoted += "\\\\\\\\"; continue;
      default: break;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return std::unexpected(std::string(kAutostartPathControl));
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\nType=Application\nName=Tavrel\nExec=" + quoted +
         "\nIcon=tavrel-desktop\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<std::filesystem::path, std::string> autostart_entry_file(const Env& env) {
  std::filesystem::path config;
  if (auto dir = env.get_nonempty("XDG_CONFIG_HOME")) {
    config = std::string(*dir);
  } else if (auto home = env.get_nonempty("HOME")) {
    config = std::filesystem::path(std::string(*home)) / ".config";
  } else {
    return std::unexpected(std::string(kNoAutostartFolder));
  }
  return config / "autostart" / std::string(kAutostartEntryName);
}

std::expected<bool, std::string> autostart_entry_present(const std::filesystem::path& file) {
  std::error_code ec;
  const bool exists = std::filesystem::is_regular_file(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return exists;
}

std::expected<void, std::string> set_autostart_entry(const std::filesystem::path& file,
                                                     const std::filesystem::path& program, bool on) {
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  const auto text = autostart_entry_text(program);
  if (!text) return std::unexpected(text.error());
  if (auto made = make_private_dirs(file.parent_path()); !made) return std::unexpected(made.error());
  return write_file_atomically(file, *text, Durability::kSynced);
}

}  // namespace tavrel::desktop
