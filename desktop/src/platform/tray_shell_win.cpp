// The Windows form of the tray's shell: not built on this platform yet; every call answers
// that it is not available, so that the tray runs without an icon.
#include "desktop/src/platform/tray_shell.hpp"

namespace tavrel::desktop {

struct TrayShell::State {};

TrayShell::TrayShell(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrayShell::~TrayShell() = default;

std::expected<std::unique_ptr<TrayShell>, std::string> TrayShell::create(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
    const std::filesystem::path&, const std::vector<TrayMenuItem>&, TrayShellEvents) {
  return std::unexpected("the tray icon is not available on this platform yet");
}

TrayIcon* TrayShell::find_icon(std::string_view) { return nullptr; }
std::expected<bool, std::string> TrayShell::autostart_on() { return std::unexpected("not available"); }
bool TrayShell::set_picture(TrayLevel) { return false; }
bool TrayShell::set_tooltip(const std::string&) { return false; }
std::expected<void, std::string> TrayShell::set_menu(const std::vector<TrayMenuItem>&) {
  return std::unexpected("not available");
}
std::expected<void, std::string> TrayShell::set_autostart(bool) { return std::unexpected("not available"); }
std::expected<void, std::string> TrayShell::show_notice(const TrayNotice&) { return std::unexpected("not available"); }
std::expected<bool, std::string> TrayShell::open_panel(const std::filesystem::path&, const std::string&,
                                                       const std::vector<std::pair<std::string, std::string>>&) {
  return std::unexpected("not available");
}
void TrayShell::send_panel_line(const std::string&) {}
bool TrayShell::panel_running() { return false; }
void TrayShell::run() {}
void TrayShell::quit() {}

}  // namespace tavrel::desktop
