#pragma once
// The one way a thread of a GTK process has a call run on the main thread, whose main loop owns
// GTK. GLib's own "invoke" runs the call on the calling thread whenever no one holds the loop's
// context, which is so before the loop runs (and for the moments its owner is outside it): a
// call given then ran beside the main thread, and a quit given then was lost. Here the call is
// queued on the loop's context and the loop runs it, on the main thread, once it runs.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <utility>

#include <glib.h>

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

/// Runs `f` on the main thread and gives its answer (or throws what it threw): inline on the
/// main thread, or on the thread that holds the loop's context; from any other thread it waits
/// for the main loop to run it.
template <typename F>
auto run(F f) -> decltype(f()) {
  if (on_it() || g_main_context_is_owner(g_main_context_default())) return f();
  using R = decltype(f());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto answer = task->get_future();
  post([task] { (*task)(); });
  return answer.get();
}

}  // namespace tavrel::desktop::main_thread
