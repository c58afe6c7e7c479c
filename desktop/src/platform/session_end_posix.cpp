/*
 * Restart starts a detached systemctl found through the caller's PATH. Sign-out ignores its Env
 * and talks to logind over a system bus connection opened for that one call: it asks for this
 * process's session path, then sends Terminate to that path. Success therefore means the request
 * was handed over, not that the session or system has ended.
 */
#include "desktop/src/platform/session_end.hpp"

#include <gio/gio.h>

#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/core/child.hpp"

namespace tavrel::desktop {
namespace {

constexpr const char* kSessionLogind = "org.freedesktop.login1";

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards; `fallback`
// serves when there is no error or it has no message.
std::string gerror_text(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::expected<void, std::string> system_reboot(const Env& env) {
  const auto path = env.get(path_variable_name(env));
  auto found = find_helper_program(path.value_or(""), "systemctl", {"reboot"});
  if (!found) return std::unexpected(std::string("could not restart: systemctl is not on the search path"));
  if (auto started = DetachedStarts::start_detached(found->first, found->second, {}); !started) {
    return std::unexpected("could not restart: " + started.error());
  }
  return {};
}

std::expected<void, std::string> system_sign_out(const Env&) {
  // One pointer serves all three blocking calls: each failure returns at once, so it is still null
  // when the next call gets it.
  GError* error = nullptr;
  // A connection of its own: the shared one may belong to a loop on another thread.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return std::unexpected("could not sign out: " + gerror_text(error, "no system bus"));
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return std::unexpected("could not sign out: " + gerror_text(error, "no system bus"));
  // "auto" names the session this process belongs to.
  GVariant* answer = g_dbus_connection_call_sync(bus, kSessionLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "GetSession", g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"),
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The wait for this answer is bounded at 5000 ms.
  if (answer == nullptr) {
    g_object_unref(bus);
    return std::unexpected("could not sign out: " + gerror_text(error, "no session"));
  }
  const gchar* session = nullptr;
  g_variant_get(answer, "(&o)", &session);
  // The session ends with this process in it: nobody would read the reply.
  g_dbus_connection_call(bus, kSessionLogind, session, "org.freedesktop.login1.Session", "Terminate", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  // `session` points into `answer`, so this comes only after the Terminate call has taken the
  // path.
  g_variant_unref(answer);
  // The call above only queues its message; flushing sends it before the connection is released.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return {};
}

}  // namespace tavrel::desktop
