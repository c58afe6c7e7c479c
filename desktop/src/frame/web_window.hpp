#pragma once
// The web view of the panel and the wizard lives in a module of its own,
// libtavrel_desktop_web.so, which the program carries inside itself and which only those modes
// open from memory: WebKit and JavaScriptCore map tens of megabytes that the tray, which runs
// all session long, never uses.
// The module links WebKitGTK and nothing of the program: the program hands it what the window
// needs through these hooks. Module and program are built together from the same headers, so
// C++ types cross the line.

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/pages/pages.hpp"

namespace tavrel::desktop {

/// What the program may ask of a running window, from any thread; each runs on the window's
/// thread later, and does nothing once the window is gone.
struct WebWindowControl {
  /// Sends the event to the page's listeners, the payload as JSON text.
  std::function<void(std::string event, std::string payload)> emit;
  /// Shows the window, out of the minimised state, with the focus; `cause` is what asked (the
  /// test mode prints it).
  std::function<void(std::string cause)> reveal;
  /// Hides the window; the process goes on.
  std::function<void()> hide;
  /// Closes the window, which ends its loop.
  std::function<void()> close;
};

/// What the module's window is built with; every hook is set but those said to be optional.
struct WebWindowHooks {
  bool wizard = false;
  /// The page's web process ended once already in this window's process (it was started again
  /// for it): the next end closes the window.
  bool web_process_ended_before = false;
  /// The page's console to standard output, the window closed once the page has settled.
  bool test_mode = false;
  /// In the test mode, where a picture of the screen goes (empty: none).
  std::string shot_file;
  /// In the test mode: the page's origin never answers, so the page never finishes loading, and
  /// the window closes once it has been shown.
  bool hold_page = false;
  /// The person's language as a web tag ("fr-FR"), empty when the system names none.
  std::string language;
  /// The answer to a request of the program's origin, for its path.
  std::function<PageAnswer(std::string_view path)> answer_page;
  /// A page's message (its JSON text) answered as JSON text, or the text its promise is rejected
  /// with. Called on a thread of its own: it may block.
  std::function<std::expected<std::string, std::string>(std::string_view message)> answer_message;
  /// Runs `work` on a thread of its own, through the program's guarded starter (the module starts
  /// none itself); false, with nothing started, when no thread can be had.
  std::function<bool(std::function<void()> work)> start_apart;
  /// A line for the program's log.
  std::function<void(const std::string&)> log;
  /// The wizard's pending request, trimmed, taken off (none when there is none); looked at once a
  /// second in the wizard only, and only when the hook is set.
  std::function<std::optional<std::string>()> take_wizard_request;
  /// Optional: the window starts hidden and is shown by its first finished page load or by the
  /// control's `reveal` (the program's fallback), whichever comes first.
  bool hidden_until_loaded = false;
  /// Optional: called once on the window's thread when the window is built, with its controls.
  std::function<void(const WebWindowControl&)> on_built;
  /// Optional: called on the window's thread at every finished page load.
  std::function<void()> on_loaded;
  /// Optional: called on the window's thread when the window gains (true) or loses the focus.
  std::function<void(bool)> on_focus;
  /// Optional: files dragged over the panel's web view are the page's, never WebKit's: the
  /// payload of the page's "file-drop" event for the drag's step ("enter", "leave" or "drop")
  /// and, on a drop, the drag's `text/uri-list` as it came.
  std::function<std::string(std::string_view type, std::string_view uri_list)> file_drop;

  /// Optional: asked on the window's thread when the person closes the window; true keeps it
  /// (the program hides it itself).
  std::function<bool()> keep_on_close;
  /// Optional, in the wizard: the program acts on a request itself (the window's own handling,
  /// "quit" closes and anything else shows, is then not used).
  std::function<void(const std::string&)> on_wizard_request;
  /// Clipboard clearings still due: the process does not end above 0.
  std::atomic<int>* pending_clears = nullptr;
};

/// The symbol the program looks up in the module.
inline constexpr const char* kWebWindowEntry = "tavrel_desktop_web_window";

/// Builds the window on an initialised GTK, shows the page and runs the loop until the window
/// closes; gives 0.
using WebWindowFn = int (*)(const WebWindowHooks* hooks);

}  // namespace tavrel::desktop
