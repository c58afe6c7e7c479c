#pragma once
// The output lines of a supervised child, shared by both platforms' forms: one reader thread per
// output stream splits what it reads into bounded lines and queues them for the supervisor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/host/supervised.hpp"

namespace tavrel::host_detail {

/// Lines read from both streams, shared with the reader threads (which may outlive the child's
/// handle), as one block that each read adds to. At most kSupervisedQueueLines wait: a reader
/// whose lines do not fit stops reading (so the child blocks on its full pipe) until the
/// supervisor takes lines or lets the child go.
struct LineQueue {
  std::mutex mu;
  std::condition_variable room;
  /// Told when a line was queued or a reader reached its end.
  std::condition_variable arrived;
  ChildLines lines;
  bool closed = false;
  std::atomic<int> readers_left{0};
};

/// Reads one stream to its end through `read_some` (bytes read into the buffer; 0 or less at
/// the end or on an error) and queues its lines: a line break ends a line, a carriage return
/// before it is dropped, invalid UTF-8 is replaced, and a line longer than kSupervisedLineBytes
/// keeps its first bytes only. Counts the reader out at the end.
void queue_stream_lines(LineQueue& queue, bool from_stderr,
                        const std::function<std::ptrdiff_t(char*, std::size_t)>& read_some);

/// The queue side of a supervised child: taking lines and telling when the output ended.
class QueuedLines {
 public:
  explicit QueuedLines(std::shared_ptr<LineQueue> queue) : queue_(std::move(queue)) {}
  /// Readers waiting for room drop what they still read from here on.
  void close_queue();
  /// The lines that arrived since the last call, with their streams, in place of what `into`
  /// held: its buffers go to the queue for the lines to come.
  void take(ChildLines& into);
  /// The same lines' texts only.
  std::vector<std::string> take_texts();
  /// True once both streams ended and every line was taken.
  bool done();
  /// Waits up to `bound` for a line to take or the end of both streams; once lines wait, lets
  /// more gather for a moment (2 ms, or until half the queue is full) within the bound.
  void wait(std::chrono::milliseconds bound);

 private:
  std::shared_ptr<LineQueue> queue_;
};

/// The text a streaming child printed, shared by its readers and its handle; the readers own a
/// reference, so the handle can be released while a descendant still holds a pipe.
struct StreamShared {
  std::mutex mu;
  std::string text;
  std::atomic<int> readers_left{0};
};

/// Reads one stream to its end through `read_some` and appends its lines, each with a line
/// break (a carriage return before it dropped), while the shared text stays within
/// `kStreamedOutputCap`: a line that would pass it, or is longer than it, is read and dropped;
/// at the first line that is not UTF-8 it stops keeping the stream. Counts the reader out at
/// the end.
void collect_stream_lines(StreamShared& shared, const std::function<std::ptrdiff_t(char*, std::size_t)>& read_some);

}  // namespace tavrel::host_detail
