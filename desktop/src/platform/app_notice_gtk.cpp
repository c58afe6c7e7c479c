/*
 * Shows a desktop notice through libnotify, doing all its work on the main loop, and hands the
 * button's callback to the notice as a heap copy that lives until libnotify releases it.
 */
#include "desktop/src/platform/app_notice.hpp"

#include "desktop/src/platform/main_loop_gtk.hpp"
#include "desktop/src/tray/tray_view.hpp"

namespace tavrel::desktop {
namespace {

void on_open_action(NotifyNotification*, char*, gpointer data) {
  // An empty function would throw when called, so it is tested first.
  const auto& open = *static_cast<std::function<void()>*>(data);
  if (open) open();
}

void forget_open(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::expected<void, std::string> show_app_notice(const std::string& title, const std::string& body,
                                                 const std::string& button, std::function<void()> on_open) {
  return main_loop::on_main([&]() -> std::expected<void, std::string> {
    // Initialises libnotify only once per process.
    if (!notify_is_initted() && !notify_init("Tavrel")) return std::unexpected(std::string("no notification server"));
    NotifyNotification* shown = main_loop::new_notice(title, body);
    if (main_loop::server_has("actions")) {
      // The notice owns the copied function from here, and forget_open deletes it.
      notify_notification_add_action(shown, "open", tray_safe_line(button).c_str(), NOTIFY_ACTION_CALLBACK(on_open_action),
                                     new std::function<void()>(std::move(on_open)), forget_open);
    }
    return main_loop::show_kept(shown);
  });
}

}  // namespace tavrel::desktop
