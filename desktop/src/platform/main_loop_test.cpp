#include "desktop/src/platform/main_loop_gtk.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iterator>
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
  EXPECT_EQ(main_loop::on_main([] { return ::gettid(); }), ::getpid());

  std::atomic<pid_t> ran_on{0};
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    ran_on = main_loop::on_main([] { return ::gettid(); });
    answered = true;
  });
  // No loop runs for a while: the call is held, not run beside this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(answered.load());
  EXPECT_TRUE(iterate_until([&] { return answered.load(); }));
  caller.join();
  EXPECT_EQ(ran_on.load(), ::getpid());

  // What the call throws reaches its caller.
  std::future<void> thrown = std::async(std::launch::async, [] { main_loop::on_main([]() -> int { throw std::runtime_error("x"); }); });
  EXPECT_TRUE(iterate_until([&] { return thrown.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_THROW(thrown.get(), std::runtime_error);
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

// The desktop hands calls to the main loop only through the one helper that runs them there.
TEST(MainLoop, NoOtherSourceUsesGlibsInvoke) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(testing::source_dir() + "/desktop/src")) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text.find(std::string("g_main_context_") + "invoke"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tavrel::desktop
