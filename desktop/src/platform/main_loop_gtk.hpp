#pragma once
// What the Linux forms of the tray shell and of the program's own notices share: a call run on
// the main loop's thread, the application id, and the notification server's capabilities.

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <glib.h>
#include <libnotify/notify.h>

#include "desktop/src/core/main_thread_gtk.hpp"
#include "desktop/src/tray/tray_view.hpp"

namespace tavrel::desktop::main_loop {

inline constexpr const char* kAppId = "ov.tavrel.desktop";

/// Runs `f` on the main loop's thread and gives its answer; inline when this thread is that one.
template <typename F>
auto on_main(F f) -> decltype(f()) {
  return main_thread::run(std::move(f));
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

inline void let_go_when_closed(NotifyNotification* notice, gpointer) { g_object_unref(notice); }

/// A notice under the application's id, its title and body made safe to show; the caller adds
/// its picture and button and then shows it with `show_kept`.
inline NotifyNotification* new_notice(std::string_view title, std::string_view body) {
  const std::string safe_title = tray_safe_line(title);
  const std::string safe_body = tray_safe_body(body, server_has("body-markup"));
  NotifyNotification* notice = notify_notification_new(safe_title.c_str(), safe_body.c_str(), nullptr);
  notify_notification_set_app_name(notice, "Tavrel");
  notify_notification_set_hint(notice, "desktop-entry", g_variant_new_string(kAppId));
  return notice;
}

/// Shows `notice`, kept until the server closes it so that its button still answers; the
/// system's text when it cannot be shown.
inline std::expected<void, std::string> show_kept(NotifyNotification* notice) {
  g_signal_connect(notice, "closed", G_CALLBACK(let_go_when_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notice, &error)) {
    std::string why = error ? error->message : "the notification server refused";
    if (error) g_error_free(error);
    g_object_unref(notice);
    return std::unexpected(why);
  }
  return {};
}

}  // namespace tavrel::desktop::main_loop
