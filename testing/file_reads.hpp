#pragma once
// How many times a step read a file through, watched from outside with inotify: a reader's open
// ends in a close of a file not opened for writing; a writer's does not.

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace tavrel::testing {

/// How many times `step` read `path` through to its close; -1 where the file cannot be watched.
inline int reads_during(const std::filesystem::path& path, const std::function<void()>& step) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch < 0) return -1;
  // The opens are watched too, or two reads in a row would come as one event.
  if (::inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_CLOSE_WRITE) < 0) {
    ::close(watch);
    return -1;
  }
  step();
  int reads = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      reads += (event->mask & IN_CLOSE_NOWRITE) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  return reads;
}

}  // namespace tavrel::testing
