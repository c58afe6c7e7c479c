#pragma once
// The lines the tray sends to the panel it started, written by a thread of their own: a panel
// that does not read, is stopped or hangs fills its pipe, and then only this thread waits, never
// the tray's main loop, its task threads or its request scan.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrel::desktop {

/// A bounded queue of lines to the panel and the thread that writes them.
class PanelFeed {
 public:
  /// Writes `text` (one line with its line feed) whole; false when the panel can take no more
  /// (it ended or its input broke), which ends the feed. It may wait while the panel does not
  /// read, but gives up within about 200 ms once `closing` is raised.
  using Writer = std::function<bool(std::string_view text, const std::atomic<bool>& closing)>;

  /// What the queue holds at most before it drops lines.
  static constexpr std::size_t kByteLimit = 256 * 1024;

  explicit PanelFeed(Writer writer, std::size_t byte_limit = kByteLimit);
  ~PanelFeed();
  PanelFeed(const PanelFeed&) = delete;
  PanelFeed& operator=(const PanelFeed&) = delete;

  /// Queues `line` (without its line feed) and returns at once. A task's progress line replaces
  /// that task's progress line still waiting, and a task's end drops it; past the limit the
  /// oldest progress lines go, then the oldest lines that are not a task's end. A task's end and
  /// the other lines are kept.
  void send(std::string line);
  /// Ends the feed: what was not written is dropped, and the thread is waited for.
  void close();
  /// Whether the writer gave up (the panel is gone) or the feed was closed.
  bool ended() const;
  /// How many lines were dropped to keep the bound.
  std::size_t dropped() const;

 private:
  struct Line {
    std::string text;
    // The task's id for a "task" line; empty for every other line.
    std::string task;
    bool progress = false;
    bool end = false;
  };
  static Line classify(std::string text);
  void trim_locked();
  void write_lines();

  Writer writer_;
  std::size_t byte_limit_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Line> queue_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  std::atomic<bool> closing_{false};
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tavrel::desktop
