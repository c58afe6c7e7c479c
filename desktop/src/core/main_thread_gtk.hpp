#pragma once
// The one way a thread of a GTK process has a call run on the main thread, whose main loop owns
// GTK. GLib's own "invoke" runs the call on the calling thread whenever no one holds the loop's
// context, which is so before the loop runs (and for the moments its owner is outside it): a
// call given then ran beside the main thread, and a quit given then was lost. Here the call is
// queued on the loop's context and the loop runs it, on the main thread, once it runs. Once the
// loop has ended no one runs the queue any more: a call from another thread then fails, as the
// Windows form's does once its window is gone, rather than waiting for ever.

#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <glib.h>

#include "desktop/src/core/loop_gone.hpp"

namespace tavrel::desktop::main_thread {

/// Whether the calling thread is the process's first, the one that runs the main loop.
inline bool on_it() { return ::gettid() == ::getpid(); }

/// Queues `call` for the main loop, which runs it on the main thread (at once if it runs, else
/// when it comes to run); the caller does not wait.
inline void post(std::function<void()> call) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(call)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace detail {

// A call another thread waits for: run by the loop or, once the loop has ended, failed; whichever
// takes it first under the lock does it, once.
struct Waiting {
  bool taken = false;
  std::function<void()> run;
  std::function<void()> fail;
};

struct Calls {
  std::mutex mutex;
  bool ended = false;
  std::vector<std::shared_ptr<Waiting>> waiting;
};

inline Calls& calls() {
  static Calls c;
  return c;
}

// Takes `call` from the waiting ones; false when it was taken before.
inline bool take(Calls& c, const std::shared_ptr<Waiting>& call) {
  std::lock_guard lock(c.mutex);
  if (call->taken) return false;
  call->taken = true;
  std::erase(c.waiting, call);
  return true;
}

}  // namespace detail

/// Runs the main loop through `loop`, which returns once the loop has ended, and gives its
/// answer. From then on a call another thread hands to the main thread fails with `kLoopGone`,
/// and so does one still waiting, until a loop runs here again.
template <typename Loop>
auto hold_loop(Loop loop) -> decltype(loop()) {
  auto& c = detail::calls();
  {
    std::lock_guard lock(c.mutex);
    c.ended = false;
  }
  struct EndLoop {
    detail::Calls& c;
    ~EndLoop() {
      std::vector<std::shared_ptr<detail::Waiting>> left;
      {
        std::lock_guard lock(c.mutex);
        c.ended = true;
        left.swap(c.waiting);
        for (const auto& call : left) call->taken = true;
      }
      for (const auto& call : left) call->fail();
    }
  } end{c};
  return loop();
}

/// Runs `f`, which answers a `std::expected` with a text for its error, on the main thread and
/// gives its answer (or throws what it threw): inline on the main thread, or on the thread that
/// holds the loop's context; from any other thread it waits for the main loop to run it, and
/// fails with `kLoopGone` once the loop has ended.
template <typename F>
auto run(F f) -> decltype(f()) {
  using R = decltype(f());
  static_assert(std::is_same_v<typename R::error_type, std::string>, "a call to the main thread may fail with a text");
  if (on_it() || g_main_context_is_owner(g_main_context_default())) return f();
  auto promise = std::make_shared<std::promise<R>>();
  auto answer = promise->get_future();
  auto call = std::make_shared<detail::Waiting>();
  call->run = [promise, f = std::move(f)]() mutable {
    try {
      promise->set_value(f());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  call->fail = [promise] { promise->set_value(R(std::unexpected(std::string(kLoopGone)))); };
  auto& c = detail::calls();
  {
    std::lock_guard lock(c.mutex);
    if (c.ended) return R(std::unexpected(std::string(kLoopGone)));
    c.waiting.push_back(call);
  }
  post([&c, call] {
    if (detail::take(c, call)) call->run();
  });
  return answer.get();
}

}  // namespace tavrel::desktop::main_thread
