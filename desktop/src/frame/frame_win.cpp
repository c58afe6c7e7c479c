#include "desktop/src/frame/frame.hpp"

#include <cstdio>

namespace tavrel::desktop {

// The Windows window (WebView2) is not part of this build: a window request ends as one that
// cannot be built.
int run_window(const WindowRequest& request) {
  std::fprintf(stderr, "tavrel-desktop: %s: no web view in this build\n",
               request.kind == WindowKind::kWizard ? "the wizard builds" : "the panels build");
  return 101;
}

}  // namespace tavrel::desktop
