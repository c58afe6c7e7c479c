// The clipboard and the opener's policy on a real display (run under with_display.sh).

#include "desktop/src/frame/desktop_services.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/frame/frame.hpp"
#include "testing/external_programs.hpp"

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

// A task's thread copies a secret while the window's thread owns the main loop: the copy is made
// on the window's thread, the task's thread waiting for it.
TEST(Clipboard, ACopyFromATasksThreadIsMadeOnTheWindowsThread) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  std::promise<bool> copied;
  std::future<bool> answer = copied.get_future();
  // The clear is due well after the copy: one due at once may run in the loop's next turn, before
  // the copy is read back.
  std::thread task([&copied] { copied.set_value(copy_and_clear_later("from-a-task", std::chrono::seconds(1)).has_value()); });
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the clipboard was touched on the task's thread";
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  task.join();
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(clipboard_text(), "from-a-task");
  run_until_cleared();
  EXPECT_EQ(clipboard_text(), "");
  g_main_context_release(nullptr);
}

GtkWindow* the_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_widget_get_realized(GTK_WIDGET(item->data))) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// One step of a script run on the window's thread `at` this long after the window is built.
struct Step {
  int at_ms;
  std::function<void(const WebWindowControl&)> run;
};

struct Script {
  std::vector<Step> steps;
  WebWindowControl control;
  std::size_t next = 0;
};

gboolean run_step(gpointer data) {
  auto* script = static_cast<Script*>(data);
  script->steps[script->next++].run(script->control);
  return G_SOURCE_REMOVE;
}

// Runs the panel's window (no test mode: it closes only when asked) through `script`; gives how
// long the window ran once built (its build, which a loaded machine makes slow, is not counted).
std::chrono::milliseconds run_panel_window(Script& script) {
  WindowRequest request;
  request.section = "overview";
  request.dispatch = [](std::string_view, const nlohmann::json&, auto reply) {
    reply(std::unexpected(std::string("not here")));
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  request.on_built = [&script, &start](const WebWindowControl& control) {
    start = std::chrono::steady_clock::now();
    script.control = control;
    for (const Step& step : script.steps) g_timeout_add(step.at_ms, run_step, &script);
  };
  EXPECT_EQ(run_window(request), 0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

void close_window() { gtk_window_close(the_window()); }
bool window_visible() { return gtk_widget_get_visible(GTK_WIDGET(the_window())); }

TEST(PanelWindow, ClosingWhileAClearIsDueHidesItUntilTheClearHasRun) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  bool hidden = false;
  Script script{{
      {200, [](const WebWindowControl&) { ASSERT_TRUE(copy_and_clear_later("secret", std::chrono::milliseconds(2000))); }},
      {300, [](const WebWindowControl&) { close_window(); }},
      {800, [&](const WebWindowControl&) { hidden = the_window() != nullptr && !window_visible(); }},
  }};
  const auto ran = run_panel_window(script);
  EXPECT_TRUE(hidden);
  // Ended after the clear, about a second later at the most, and the secret is gone.
  EXPECT_GE(ran, std::chrono::milliseconds(2200));
  EXPECT_LT(ran, std::chrono::milliseconds(6000));
  EXPECT_EQ(pending_clipboard_clears().load(), 0);
  EXPECT_EQ(clipboard_text(), "");
}

TEST(PanelWindow, AHiddenWindowShownAgainKeepsThePanelRunning) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  bool alive_after_clear = false;
  Script script{{
      {200, [](const WebWindowControl&) { ASSERT_TRUE(copy_and_clear_later("secret", std::chrono::milliseconds(1000))); }},
      {300, [](const WebWindowControl&) { close_window(); }},
      {700, [](const WebWindowControl& control) { control.reveal("the test"); }},
      {3500, [&](const WebWindowControl&) { alive_after_clear = window_visible() && pending_clipboard_clears().load() == 0; }},
      // With nothing due a close is a close.
      {3600, [](const WebWindowControl&) { close_window(); }},
  }};
  const auto ran = run_panel_window(script);
  EXPECT_TRUE(alive_after_clear);
  EXPECT_LT(ran, std::chrono::milliseconds(5000));
}

TEST(Opener, RefusedAddressesAreNeverOpened) {
  EXPECT_EQ(open_address("http://lab.example/").error(), "only https, vscode, and cursor addresses are opened");
  EXPECT_EQ(open_address("vscode://").error(), "not a valid address");
}

// Presses Escape on the visible window titled $0 until it is gone, as a person would press again
// when the first press came before the dialog took the keyboard. The presses go on for a time,
// not a count, since a loaded machine makes each slow. Every xdotool run is bounded: a window this
// script never sees ends it with 2 (a press before it, delivered late, may close a dialog before
// the search finds it), one that never goes with 1, within a minute.
constexpr const char* kPressEscapeUntilGone = R"sh(
title="^$0\$"
timeout 20 xdotool search --sync --onlyvisible --name "$title" >/dev/null || exit 2
until=$(($(date +%s) + 40))
while [ "$(date +%s)" -lt "$until" ]; do
  timeout 5 xdotool search --onlyvisible --name "$title" windowfocus key Escape >/dev/null 2>&1
  sleep 0.25
  timeout 5 xdotool search --onlyvisible --name "$title" >/dev/null 2>&1 || exit 0
done
exit 1
)sh";

// Answers Cancel for every chooser still open, and says so in `forced`: run a minute after the
// chooser opened, it makes a press that never took fail the test instead of holding it until the
// runner's time limit.
gboolean cancel_open_dialogs(gpointer forced) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      *static_cast<bool*>(forced) = true;
      gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    }
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

// Notes in `shown` that a chooser is on the screen.
gboolean note_shown_dialogs(gpointer shown) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) *static_cast<bool*>(shown) = true;
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

// One real chooser on the display, cancelled with Escape by xdotool as a person would.
TEST(Chooser, ACancelledDialogAnswersNothing) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under tests/desktop/with_display.sh";
  testing::require_program("xdotool");
  for (const auto& [kind, title] : {std::pair{PickKind::kBackupFiles, "Choose backup files"},
                                    std::pair{PickKind::kFolder, "Choose a folder"}}) {
    SCOPED_TRACE(title);
    // A counter of its own: the windows' tests before it end the process's runs.
    Cli presser;
    presser.runs = std::make_shared<RunsInFlight>();
    auto press = CountedChild::start(presser, "sh", {"-c", kPressEscapeUntilGone, title});
    ASSERT_TRUE(press) << press.error();
    bool forced = false;
    bool shown = false;
    const guint watchdog = g_timeout_add_seconds(60, cancel_open_dialogs, &forced);
    const guint looker = g_timeout_add(20, note_shown_dialogs, &shown);
    const auto picked = pick_paths(kind);
    g_source_remove(watchdog);
    g_source_remove(looker);
    // The chooser's unmapping waits in the client's buffer until the loop runs again: send it, so
    // that the presser sees the window gone.
    gdk_display_flush(gdk_display_get_default());
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_TRUE(picked->empty());
    EXPECT_TRUE(shown) << "the chooser never showed";
    EXPECT_FALSE(forced) << "Escape never closed the chooser";
    const auto pressed = press->child().wait();
    EXPECT_TRUE(pressed == 0 || pressed == 2) << (pressed ? *pressed : -1);
    // Presses still on their way reach no later chooser.
    while (gtk_events_pending()) gtk_main_iteration();
  }
}

}  // namespace
}  // namespace tavrel::desktop
