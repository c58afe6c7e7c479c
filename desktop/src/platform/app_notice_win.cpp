#include "desktop/src/platform/app_notice.hpp"

namespace tavrel::desktop {

// Windows shows notices through the tray's icon; a window process has none of its own.
std::expected<void, std::string> show_app_notice(const std::string&, const std::string&, const std::string&,
                                                 std::function<void()>) {
  return std::unexpected(std::string("notices need the tray's icon on this system"));
}

}  // namespace tavrel::desktop
