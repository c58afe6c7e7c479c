/*
 * Follows logind over the system D-Bus: the session's Lock and Unlock set and clear a shared
 * atomic flag, and a callback runs when a lock ends or the computer resumes. The thread in run()
 * subscribes to both signal sources, reports whether it is ready, then runs a GLib loop on its own
 * context until the destructor quits it. loop_ and stopping_ pass between the two threads under
 * mutex_.
 */
#include "desktop/src/platform/lock_watch.hpp"

#include <gio/gio.h>

#include <string_view>

namespace tavrel::desktop {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";

struct Handlers {
  std::atomic<std::uint8_t>* locked;
  std::function<void()>* wake;
};

void on_session_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                       gpointer data) {
  auto* h = static_cast<Handlers*>(data);
  const std::string_view name(signal);
  if (name == "Lock") {
    h->locked->exchange(1);
  } else if (name == "Unlock") {
    // exchange returns the old value, so a second Unlock in a row finds 0 and calls nothing.
    if (h->locked->exchange(0) == 1 && *h->wake) (*h->wake)();
  }
}

void on_manager_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer data) {
  auto* h = static_cast<Handlers*>(data);
  // Starts as TRUE so that a signal with other argument types counts as going to sleep and wakes
  // nothing.
  gboolean going_to_sleep = TRUE;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &going_to_sleep);
  if (!going_to_sleep && *h->wake) (*h->wake)();
}

}  // namespace

SessionLockWatch::~SessionLockWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Quitting under the mutex keeps the loop alive for this call: run() clears loop_ under the
    // same mutex before it drops its reference.
    if (loop_ != nullptr) g_main_loop_quit(static_cast<GMainLoop*>(loop_));
  }
  thread_.join();
}

void SessionLockWatch::run() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers signals to the context that was the thread's default at subscription, so this
  // must come before the subscribe calls.
  g_main_context_push_thread_default(context);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  GVariant* answer = nullptr;
  if (bus != nullptr) {
    // "auto" names the session this process belongs to; its signals come from its own path.
    answer = g_dbus_connection_call_sync(bus, kLogind, kManagerPath, "org.freedesktop.login1.Manager", "GetSession",
                                         g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"),
                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  if (answer == nullptr) {
    if (bus != nullptr) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    set_ready(false);
    return;
  }
  const gchar* session_path = nullptr;
  // "&o" borrows the path from answer, which is therefore released only after the subscription has
  // copied it.
  g_variant_get(answer, "(&o)", &session_path);
  // Lives on this stack frame and is handed to both subscriptions as a bare pointer, so they must
  // not outlive run().
  Handlers handlers{&locked_, &wake_};
  const guint session_sub = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Session", nullptr, session_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_session_signal, &handlers, nullptr);
  const guint manager_sub = g_dbus_connection_signal_subscribe(
      bus, kLogind, "org.freedesktop.login1.Manager", "PrepareForSleep", kManagerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_manager_signal, &handlers, nullptr);
  g_variant_unref(answer);
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  bool run_loop = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      loop_ = loop;
      run_loop = true;
    }
  }
  // A round trip to the bus makes sure the subscriptions are in place before anyone is told.
  g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  set_ready(true);
  if (run_loop) g_main_loop_run(loop);
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  g_dbus_connection_signal_unsubscribe(bus, session_sub);
  g_dbus_connection_signal_unsubscribe(bus, manager_sub);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace tavrel::desktop
