#pragma once
// What the Linux forms of the tray shell and of the program's own notices share: a call run on
// the main loop's thread, the application id, and the notification server's capabilities.

#include <cstring>
#include <future>
#include <utility>

#include <glib.h>
#include <libnotify/notify.h>

namespace tavrel::desktop::main_loop {

inline constexpr const char* kAppId = "ov.tavrel.desktop";

/// Runs `f` on the main loop's thread and gives its answer; inline when this thread owns it.
template <typename F>
auto on_main(F f) -> decltype(f()) {
  using R = decltype(f());
  std::packaged_task<R()> task(std::move(f));
  auto answer = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return answer.get();
}

/// Whether the notification server names `capability` ("actions", "body-markup").
inline bool server_has(const char* capability) {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* it = caps; it; it = it->next) {
    if (std::strcmp(static_cast<const char*>(it->data), capability) == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

}  // namespace tavrel::desktop::main_loop
