#pragma once
// A GTK process whose display goes away: libX11 ends the process from its I/O error handler,
// and whatever ran under it would run on. The handler set here ends the process's runs first,
// in the stages its signal to end takes, and only then the process. A Wayland display's loss
// ends the process inside GDK with no hook to take, so only the X11 form is handled.

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {

namespace display_end_detail {

inline std::function<void()>& ending() {
  static std::function<void()> end;
  return end;
}

#ifdef GDK_WINDOWING_X11
[[noreturn]] inline int on_display_lost(Display*) {
  static std::atomic<bool> ending_now{false};
  // The first thread to find the display gone ends the process; any other waits for that end.
  if (ending_now.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  log_line("the display is gone: the runs are stopped before the program ends");
  if (ending()) ending()();
  close_log_file();
  std::fflush(nullptr);
  std::_Exit(1);  // process-end-ok: the runs were stopped just above
}
#endif

}  // namespace display_end_detail

/// Once GTK has opened its display (after `gtk_init_check`): when an X display's connection
/// breaks, `end` runs on the thread that found it (it stops the process's runs as a signal to end
/// does; nothing of the display may be used then), and the process then exits with 1.
inline void end_runs_with_the_display(std::function<void()> end) {
  display_end_detail::ending() = std::move(end);
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(display_end_detail::on_display_lost);
#endif
}

}  // namespace tavrel::desktop
