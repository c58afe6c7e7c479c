/*
 * Tests the lock watch, restart and sign-out without touching the real machine. A fake logind runs
 * on a private dbus-daemon whose address is put in DBUS_SYSTEM_BUS_ADDRESS, so the code under test
 * must be started after the fake is built. The fake answers method calls on its own thread and
 * emits signals from the test's thread; mutexes and condition variables carry the results back.
 * Restart is tested with a stub systemctl on a search path made for the test.
 */
#include "desktop/src/platform/lock_watch.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/platform/session_end.hpp"
#include "testing/await_file.hpp"
#include "testing/external_programs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// GDBus checks incoming calls against this description before the handler sees them, so a further
// method needs an entry here as well as code in the handler.
constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='GetSession'><arg type='s' direction='in'/><arg type='o' direction='out'/></method>"
    "</interface></node>";
constexpr const char* kSessionXml =
    "<node><interface name='org.freedesktop.login1.Session'><method name='Terminate'/></interface></node>";
// GetSession's answer, the registered session object and the emitted session signals all use this
// path; the watch subscribes to the path it was answered, so they must agree.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// A private bus standing in for the system bus, and logind's part on it: the manager that names
// the session, the session's Terminate recorded, and the signals of the session and the manager.
class FakeLogind {
 public:
  FakeLogind() {
    // --nofork keeps the daemon as the very child held in daemon_, and --print-address=1 sends its
    // address to standard output, where the loop below reads it.
    auto daemon = CountedChild::start(Cli{}, testing::require_program("dbus-daemon"),
                                      {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    // A constructor that throws never runs its class's destructor, so both throws here must stay
    // ahead of the start of thread_, which would otherwise be destroyed while still joinable.
    if (!daemon) throw std::runtime_error(daemon.error());
    daemon_ = std::move(*daemon);
    std::string address;
    // One read may bring just part of the line, so the pieces are gathered until the line feed,
    // which is then cut off.
    while (address.find('\n') == std::string::npos) {
      auto bytes = (*daemon_)->read_some(std::chrono::milliseconds(1000));
      if (!bytes) throw std::runtime_error("the bus said no address");
      address += *bytes;
    }
    address_ = address.substr(0, address.find('\n'));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      // Comes before the objects are registered, because GDBus calls their handlers in the context
      // that is the thread's default at registration, and loop_ runs this one.
      g_main_context_push_thread_default(context_);
      logind_ = connect();
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* call, gpointer) {
            // The requested session name is not looked at: "auto" and any other string get the
            // same path.
            g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSessionPath));
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(logind_, "/org/freedesktop/login1", info->interfaces[0], &vtable, nullptr,
                                        nullptr, nullptr);
      // The registration holds its own reference to the interface description, so the parsed tree
      // can go at once.
      g_dbus_node_info_unref(info);
      GDBusNodeInfo* session = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
      static const GDBusInterfaceVTable session_vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* call, gpointer data) {
            auto* self = static_cast<FakeLogind*>(data);
            {
              // This handler runs on the fake's thread while await_calls reads the list on the
              // test's thread. The call is recorded before the reply is sent, so a caller that has
              // its reply can count on the record.
              std::lock_guard lock(self->mutex_);
              self->calls_.emplace_back(method);
            }
            self->changed_.notify_all();
            g_dbus_method_invocation_return_value(call, nullptr);
          },
          nullptr, nullptr, {}};
      g_dbus_connection_register_object(logind_, kSessionPath, session->interfaces[0], &session_vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(session);
      // The name is requested after both objects are registered, so that a client who finds logind
      // on the bus also finds them there.
      GVariant* owned = g_dbus_connection_call_sync(
          logind_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) g_variant_unref(owned);
      {
        // Setting up_ under the mutex also publishes logind_, written earlier on this thread, to
        // the test's thread that later reads it in emit().
        std::lock_guard lock(mutex_);
        up_ = true;
      }
      changed_.notify_all();
      g_main_loop_run(loop_);
      g_object_unref(logind_);
      g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return up_; });
  }

  ~FakeLogind() {
    // The thread is joined before the loop and context are released, since it uses both until it
    // ends; it drops its own connection on the way out.
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Emits a signal from logind's connection, or from another one that does not own its name.
  void emit(const char* path, const char* interface, const char* name, GVariant* params, bool from_logind = true) {
    // A fresh connection has a unique bus name of its own and does not own logind's, so a
    // subscription limited to logind as sender must pass its signals over.
    GDBusConnection* from = from_logind ? logind_ : connect();
    g_dbus_connection_emit_signal(from, nullptr, path, interface, name, params, nullptr);
    // Emitting just queues the message; the flush sends it out before a temporary connection is
    // released.
    g_dbus_connection_flush_sync(from, nullptr, nullptr);
    if (!from_logind) g_object_unref(from);
  }

  /// Waits up to five seconds for `n` calls of the session's methods; the calls so far.
  std::vector<std::string> await_calls(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On timeout the shorter list is returned, so a missing call shows up as a failed comparison
    // instead of a hang.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  std::optional<CountedChild> daemon_;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* logind_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool up_ = false;
  std::vector<std::string> calls_;
};


// The lock flag as each wake call found it, and a wait for the next calls.
struct Wakes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> locked_at_wake;
  // Runs on the watch's thread, while await() runs on the test's.
  void add(int locked) {
    std::lock_guard lock(mutex);
    locked_at_wake.push_back(locked);
    changed.notify_all();
  }
  std::vector<int> await(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return locked_at_wake.size() >= n; });
    return locked_at_wake;
  }
};

TEST(SessionLockWatch, LockUnlockAndWakeFromLogindOnly) {
  FakeLogind logind;
  std::atomic<std::uint8_t> locked{0};
  Wakes wakes;
  // Declared after the flag, the record and the fake, so it is destroyed first and its thread is
  // joined while all that the callback refers to still exists.
  SessionLockWatch watch(locked, [&] { wakes.add(locked.load()); });
  // A signal sent before the subscriptions are in place would be lost, so nothing is emitted until
  // the watch is ready.
  ASSERT_TRUE(watch.wait_ready());
  const char* session = "org.freedesktop.login1.Session";
  const char* manager = "org.freedesktop.login1.Manager";
  const char* manager_path = "/org/freedesktop/login1";
  auto woke_from_sleep = [&] {
    // TRUE announces the sleep and must add no entry; the FALSE that follows is the resume and
    // adds one.
    logind.emit(manager_path, manager, "PrepareForSleep", g_variant_new("(b)", TRUE));
    logind.emit(manager_path, manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
  };
  // The signals reach the watch in their order; each wake shows the flag at that point.
  logind.emit(kSessionPath, session, "Lock", nullptr, /*from_logind=*/false);  // another sender: nothing
  woke_from_sleep();                                                            // wake, unlocked
  logind.emit(kSessionPath, session, "Lock", nullptr);
  woke_from_sleep();                                                            // wake, locked
  logind.emit(kSessionPath, session, "Unlock", nullptr);                       // wake, unlocked
  logind.emit(kSessionPath, session, "Unlock", nullptr);                       // no lock before: nothing
  logind.emit(kSessionPath, session, "Lock", nullptr);
  woke_from_sleep();                                                            // wake, locked
  // Had the foreign Lock counted, the first entry would be 1. Had the second Unlock called the
  // callback, a 0 would take the fourth place, giving 0, 1, 0, 0.
  EXPECT_EQ(wakes.await(4), (std::vector<int>{0, 1, 0, 1}));
}

// With no bus to connect to, run() reports false and returns without ever publishing a loop, and
// the destructor has just the thread to join.
TEST(SessionLockWatch, NoSystemBusEndsSilently) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  std::atomic<std::uint8_t> locked{0};
  SessionLockWatch watch(locked, [] {});
  EXPECT_FALSE(watch.wait_ready());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SessionEnd, RestartStartsSystemctlFromThePathAndDoesNotWait) {
  testing::TempDir dir;
  // The stub records its words, then lingers: the answer must not wait for it.
  dir.write("bin/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nsleep 30\n", 0755);
  const Env env({{"PATH", dir.file("bin").string()}}, "/");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(system_reboot(env));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The file is awaited because system_reboot may return before the stub has written it.
  EXPECT_EQ(testing::await_file_equal(dir.file("bin/systemctl.args"), "reboot\n"), "reboot\n");
  // The directory "empty" is never created, so the lookup finds no systemctl and the error text is
  // compared whole.
  const auto missing = system_reboot(Env({{"PATH", dir.file("empty").string()}}, "/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not restart: systemctl is not on the search path");
}

TEST(SessionEnd, SignOutTerminatesThisSession) {
  FakeLogind logind;
  ASSERT_TRUE(system_sign_out(Env()));
  EXPECT_EQ(logind.await_calls(1), std::vector<std::string>{"Terminate"});
}

TEST(SessionEnd, SignOutWithoutASystemBusSaysSo) {
  testing::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus").string()).c_str(), 1);
  const auto answer = system_sign_out(Env());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Checked after the address is unset: a failing ASSERT leaves the test at once and would pass
  // the address on to later tests.
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not sign out: ")) << answer.error();
}

}  // namespace
}  // namespace tavrel::desktop
