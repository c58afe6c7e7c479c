#include "desktop/src/frame/desktop_services.hpp"

namespace tavrel::desktop {

std::atomic<int>& pending_clipboard_clears() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace tavrel::desktop
