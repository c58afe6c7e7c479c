// The panel's copy on a real display (run under with_display.sh): what a page copies stays on the
// clipboard, unlike a task's copy of a secret, which is taken off after its delay.

#include "desktop/src/app/panel_main.hpp"

#include <chrono>
#include <future>

#include <gtk/gtk.h>

#include "desktop/src/frame/desktop_services.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// Runs the window's loop until `done` is ready, as the panel's window does for its commands.
template <typename T>
T on_loop(std::future<T> done) {
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return done.get();
}

TEST(PanelHooks, APageCopyIsEmptiedLaterWhenTheClipboardStillHoldsIt) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  Panel panel(Cli{}, Env({}, "/nonexistent"));
  wire_panel_window_hooks(panel);
  ASSERT_TRUE(panel.hooks.copy_text);
  // A command's own thread asks; the window's thread copies.
  auto copied = on_loop(std::async(std::launch::async, [&] {
    return panel.hooks.copy_text("ssh -p 22 dev@10.0.0.4", std::chrono::milliseconds(200));
  }));
  ASSERT_TRUE(copied.has_value()) << copied.error();
  EXPECT_EQ(clipboard_text(), "ssh -p 22 dev@10.0.0.4");
  EXPECT_EQ(pending_clipboard_clears().load(), 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(clipboard_text(), "");
  EXPECT_EQ(pending_clipboard_clears().load(), 0);
}

}  // namespace
}  // namespace tavrel::desktop
