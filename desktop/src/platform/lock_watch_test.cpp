#include "desktop/src/platform/lock_watch.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/platform/fake_logind.hpp"

namespace tavrel::desktop {
namespace {

// The lock flag as each wake call found it, and a wait for the next calls.
struct Wakes {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> locked_at_wake;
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
  SessionLockWatch watch(locked, [&] { wakes.add(locked.load()); });
  ASSERT_TRUE(watch.wait_ready());
  const char* session = "org.freedesktop.login1.Session";
  const char* manager = "org.freedesktop.login1.Manager";
  const char* manager_path = "/org/freedesktop/login1";
  auto woke_from_sleep = [&] {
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
  EXPECT_EQ(wakes.await(4), (std::vector<int>{0, 1, 0, 1}));
}

TEST(SessionLockWatch, NoSystemBusEndsSilently) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  std::atomic<std::uint8_t> locked{0};
  SessionLockWatch watch(locked, [] {});
  EXPECT_FALSE(watch.wait_ready());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace tavrel::desktop
