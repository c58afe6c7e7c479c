#include "desktop/src/platform/app_notice.hpp"

#include "desktop/src/platform/main_loop_gtk.hpp"
#include "desktop/src/tray/tray_view.hpp"

namespace tavrel::desktop {
namespace {

void on_open_action(NotifyNotification*, char*, gpointer data) {
  const auto& open = *static_cast<std::function<void()>*>(data);
  if (open) open();
}

void forget_open(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void on_closed(NotifyNotification* notice, gpointer) { g_object_unref(notice); }

}  // namespace

std::expected<void, std::string> show_app_notice(const std::string& title, const std::string& body,
                                                 const std::string& button, std::function<void()> on_open) {
  return main_loop::on_main([&]() -> std::expected<void, std::string> {
    if (!notify_is_initted() && !notify_init("Tavrel")) return std::unexpected(std::string("no notification server"));
    const std::string safe_title = tray_safe_line(title);
    const std::string safe_body = tray_safe_body(body, main_loop::server_has("body-markup"));
    NotifyNotification* shown = notify_notification_new(safe_title.c_str(), safe_body.c_str(), nullptr);
    notify_notification_set_app_name(shown, "Tavrel");
    notify_notification_set_hint(shown, "desktop-entry", g_variant_new_string(main_loop::kAppId));
    if (main_loop::server_has("actions")) {
      notify_notification_add_action(shown, "open", tray_safe_line(button).c_str(), NOTIFY_ACTION_CALLBACK(on_open_action),
                                     new std::function<void()>(std::move(on_open)), forget_open);
    }
    // Kept until the server closes it, so that its button still answers.
    g_signal_connect(shown, "closed", G_CALLBACK(on_closed), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(shown, &error)) {
      std::string why = error ? error->message : "the notification server refused";
      if (error) g_error_free(error);
      g_object_unref(shown);
      return std::unexpected(why);
    }
    return {};
  });
}

}  // namespace tavrel::desktop
