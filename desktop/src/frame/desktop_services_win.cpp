#include "desktop/src/frame/desktop_services.hpp"

#include "desktop/src/core/checks.hpp"

namespace tavrel::desktop {

// The Windows forms (the shell's opener, the system clipboard) come with the Windows window,
// which is not part of this build.
std::expected<void, std::string> open_address(std::string_view text) {
  auto address = address_to_open(text);
  if (!address) return std::unexpected(address.error());
  return std::unexpected("no opener in this build");
}

std::expected<void, std::string> copy_text_to_clipboard(std::string_view) {
  return std::unexpected("The native clipboard is not accessible.");
}

std::expected<void, std::string> copy_and_clear_later(std::string_view text, std::chrono::milliseconds) {
  return copy_text_to_clipboard(text);
}

std::expected<void, std::string> on_window_thread(const std::function<std::expected<void, std::string>()>& work) {
  return work();
}

std::expected<void, std::string> open_folder(const std::filesystem::path&) {
  return std::unexpected("no opener in this build");
}

std::expected<std::vector<std::string>, std::string> pick_paths(PickKind) {
  return std::unexpected("no chooser in this build");
}

}  // namespace tavrel::desktop
