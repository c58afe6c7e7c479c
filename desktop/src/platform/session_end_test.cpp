/*
 * Restart runs against a stub script on a temporary PATH, and sign-out against a fake logind and
 * then a bus address with nothing behind it, so the real computer is left alone.
 */
#include "desktop/src/platform/session_end.hpp"

#include <gtest/gtest.h>

#include "desktop/src/platform/fake_logind.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(SessionEnd, RestartStartsSystemctlFromThePathAndDoesNotWait) {
  testing::TempDir dir;
  // The stub records its words, then lingers: the answer must not wait for it.
  dir.write("bin/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nsleep 30\n", 0755);
  const Env env({{"PATH", dir.file("bin").string()}}, "/");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(system_reboot(env));
  // The stub sleeps 30 s, so an answer within 5 s cannot have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The detached stub runs on its own time: poll for its file up to 300 times 10 ms, about 3 s.
  for (int i = 0; i < 300 && !dir.exists("bin/systemctl.args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(dir.read("bin/systemctl.args"), "reboot\n");
  const auto missing = system_reboot(Env({{"PATH", dir.file("empty").string()}}, "/"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not restart: systemctl is not on the search path");
}

TEST(SessionEnd, SignOutTerminatesThisSession) {
  FakeLogind logind;
  ASSERT_TRUE(system_sign_out(Env()));
  // Terminate's reply is not awaited, so the call may arrive after the function returned.
  EXPECT_EQ(logind.await_calls(1), std::vector<std::string>{"Terminate"});
}

TEST(SessionEnd, SignOutWithoutASystemBusSaysSo) {
  testing::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus").string()).c_str(), 1);
  const auto answer = system_sign_out(Env());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Checked after the variable is unset, because a failed ASSERT leaves the test at once.
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("could not sign out: ")) << answer.error();
}

}  // namespace
}  // namespace tavrel::desktop
