// The clipboard and the opener's policy on a real display (run under with_display.sh).

#include "desktop/src/frame/desktop_services.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void run_until_cleared() {
  while (pending_clipboard_clears().load() > 0) g_main_context_iteration(nullptr, TRUE);
}

TEST(Clipboard, SecretIsTakenOffUnlessSomethingElseWasCopied) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  ASSERT_TRUE(copy_and_clear_later("first-secret", std::chrono::milliseconds(0)).has_value());
  EXPECT_EQ(clipboard_text(), "first-secret");
  EXPECT_EQ(pending_clipboard_clears().load(), 1);
  run_until_cleared();
  EXPECT_EQ(clipboard_text(), "");
  // A second secret copied before the first clearing: that clearing leaves it, its own clears.
  ASSERT_TRUE(copy_and_clear_later("one", std::chrono::milliseconds(0)).has_value());
  ASSERT_TRUE(copy_and_clear_later("two", std::chrono::milliseconds(50)).has_value());
  EXPECT_EQ(pending_clipboard_clears().load(), 2);
  while (pending_clipboard_clears().load() > 1) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(clipboard_text(), "two");
  run_until_cleared();
  EXPECT_EQ(clipboard_text(), "");
}

TEST(Opener, RefusedAddressesAreNeverOpened) {
  EXPECT_EQ(open_address("http://lab.example/").error(), "only https, vscode, and cursor addresses are opened");
  EXPECT_EQ(open_address("vscode://").error(), "not a valid address");
}

}  // namespace
}  // namespace tavrel::desktop
