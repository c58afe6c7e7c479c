#include "desktop/src/platform/main_loop_gtk.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/build_dirs.hpp"

namespace tavrel::desktop {
namespace {

// Runs the default context's loop on this (the main) thread until `done` holds or 20 s pass.
bool iterate_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A call given by another thread while no loop runs waits for the loop and runs on the main
// thread (GLib's invoke would take the free context and run it on the caller); the main thread's
// own call runs at once.
TEST(MainLoop, ACallGivenBeforeTheLoopRunsRunsOnTheMainThread) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the test runs on the process's first thread";
  const auto thread_id = []() -> std::expected<pid_t, std::string> { return ::gettid(); };
  EXPECT_EQ(main_loop::on_main(thread_id), ::getpid());

  std::atomic<pid_t> ran_on{0};
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    ran_on = main_loop::on_main(thread_id).value_or(0);
    answered = true;
  });
  // No loop runs for a while: the call is held, not run beside this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(iterate_until([&] { return answered.load(); }));
  caller.join();
  EXPECT_EQ(ran_on.load(), ::getpid());

  // What the call throws reaches its caller.
  std::future<void> thrown = std::async(std::launch::async, [] { main_loop::on_main([]() -> std::expected<int, std::string> { throw std::runtime_error("x"); }); });
  EXPECT_TRUE(iterate_until([&] { return thrown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

// Once the loop has ended no one runs what is handed to it: a call from another thread, one
// waiting as the loop ends and one given after, fails with the Windows form's words at once
// rather than waiting for ever; a loop run again takes calls again.
TEST(MainLoop, ACallGivenAfterTheLoopEndedFails) {
  const auto thread_id = []() -> std::expected<pid_t, std::string> { return ::gettid(); };
  const auto failure = [](const std::expected<pid_t, std::string>& a) { return a ? std::string("ran") : a.error(); };
  std::future<std::expected<pid_t, std::string>> waiting;
  main_thread::hold_loop([&] {
    // The loop ends without coming to the call, which is left queued.
    waiting = std::async(std::launch::async, [&] { return main_loop::on_main(thread_id); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a waiting call still waits";
  EXPECT_EQ(failure(waiting.get()), kLoopGone);

  auto after = std::async(std::launch::async, [&] { return main_loop::on_main(thread_id); });
  ASSERT_EQ(after.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a call after the end waits";
  EXPECT_EQ(failure(after.get()), kLoopGone);

  // The main thread's own call still runs where it is.
  EXPECT_EQ(main_loop::on_main(thread_id), ::getpid());

  // A loop run again runs what is handed to it, once: the call left queued above is not run.
  std::future<std::expected<pid_t, std::string>> again;
  main_thread::hold_loop([&] {
    again = std::async(std::launch::async, [&] { return main_loop::on_main(thread_id); });
    EXPECT_TRUE(iterate_until([&] { return again.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  });
  EXPECT_EQ(again.get(), ::getpid());
}

// A quit handed to the loop before it runs ends it once it runs, rather than being lost.
TEST(MainLoop, AQuitGivenBeforeTheLoopRunsEndsIt) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread([loop] { main_thread::post([loop] { g_main_loop_quit(loop); }); }).join();
  // A lost quit would leave the loop to this bound, which ends it too.
  struct Bound {
    GMainLoop* loop;
    bool reached = false;
  } bound{loop};
  const guint source = g_timeout_add_seconds(
      20,
      [](gpointer data) -> gboolean {
        auto* b = static_cast<Bound*>(data);
        b->reached = true;
        g_main_loop_quit(b->loop);
        return G_SOURCE_REMOVE;
      },
      &bound);
  g_main_loop_run(loop);
  if (!bound.reached) g_source_remove(source);
  EXPECT_FALSE(bound.reached);
  g_main_loop_unref(loop);
}

// The desktop hands calls to the main loop only through the one helper that runs them there,
// and runs the main loop only inside `hold_loop`, which fails the calls no one runs once it ends.
// The lock watch runs a loop of its own context on its own thread; the web window's module runs
// GTK's loop inside the frame's `hold_loop`.
TEST(MainLoop, NoOtherSourceUsesGlibsInvokeOrRunsTheLoopUnheld) {
  const std::set<std::string> own_loops = {"lock_watch_posix.cpp", "web_window_gtk.cpp"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::source_dir() + "/desktop/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find(std::string("g_main_context_") + "invoke"), std::string::npos) << entry.path();
    if (own_loops.contains(name) || name.ends_with("_test.cpp")) continue;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const bool runs = line.find(std::string("g_main_loop_") + "run(") != std::string::npos ||
                        line.find(std::string("gtk_") + "main()") != std::string::npos;
      EXPECT_FALSE(runs && line.find("hold_loop(") == std::string::npos) << entry.path() << ": " << line;
    }
  }
}

}  // namespace
}  // namespace tavrel::desktop
