#include "cli/src/base/host/child_lines.hpp"

#include <string_view>
#include <vector>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::host_detail {

namespace {

// A reader counts itself out however it ends: one that threw and stayed counted would leave its
// run waiting for output that never comes.
template <class Out>
struct CountedOut {
  Out out;
  ~CountedOut() { out(); }
};
template <class Out>
CountedOut(Out) -> CountedOut<Out>;

}  // namespace

void queue_stream_lines(LineQueue& queue, bool from_stderr,
                        const std::function<std::ptrdiff_t(char*, std::size_t)>& read_some) {
  const CountedOut counted{[&queue]() noexcept {
    {
      // Under the lock, so a waiter between its check and its sleep cannot miss the end.
      std::lock_guard lock(queue.mu);
      queue.readers_left.fetch_sub(1);
    }
    queue.arrived.notify_all();
  }};
  std::string line;
  bool cut = false;  // the line reached its bound: the rest of it up to the break is dropped
  char buf[65536];
  // The lines of one read go to the queue together, with one wake of the supervisor: a chatty
  // child then costs a lock and a wake per read, not per line.
  std::vector<std::string> ready;
  auto finish_line = [&](std::string l) {
    if (!cut && !l.empty() && l.back() == '\r') l.pop_back();
    ready.push_back(is_valid_utf8(l) ? std::move(l) : utf8_lossy(l));
  };
  auto hand_over = [&] {
    if (ready.empty()) return;
    std::unique_lock lock(queue.mu);
    for (std::string& text : ready) {
      if (!queue.closed && queue.lines.size() >= kSupervisedQueueLines) {
        // Full: the supervisor hears of what waits before this reader sleeps on room.
        queue.arrived.notify_all();
        queue.room.wait(lock, [&] { return queue.closed || queue.lines.size() < kSupervisedQueueLines; });
      }
      if (!queue.closed) queue.lines.push_back({std::move(text), from_stderr});
    }
    lock.unlock();
    queue.arrived.notify_all();
    ready.clear();
  };
  auto add = [&](std::string_view part) {
    if (cut) return;
    if (line.size() + part.size() <= kSupervisedLineBytes) {
      line.append(part);
      return;
    }
    line.append(part.substr(0, kSupervisedLineBytes - line.size() + 1));
    line.resize(utf8_cut(line, kSupervisedLineBytes).size());
    cut = true;
  };
  for (;;) {
    const std::ptrdiff_t got = read_some(buf, sizeof buf);
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        add(chunk);
        break;
      }
      add(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      finish_line(std::move(line));
      line.clear();
      cut = false;
      // A read of many short lines waits no longer for its end than the queue holds.
      if (ready.size() == kSupervisedQueueLines) hand_over();
    }
    hand_over();
  }
  if (!line.empty()) finish_line(std::move(line));
  hand_over();
}

void QueuedLines::close_queue() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->room.notify_all();
}

std::vector<ChildLine> QueuedLines::take() {
  std::vector<ChildLine> out;
  {
    std::lock_guard lock(queue_->mu);
    out.assign(std::make_move_iterator(queue_->lines.begin()), std::make_move_iterator(queue_->lines.end()));
    queue_->lines.clear();
  }
  queue_->room.notify_all();
  return out;
}

std::vector<std::string> QueuedLines::take_texts() {
  std::vector<std::string> out;
  for (ChildLine& line : take()) out.push_back(std::move(line.text));
  return out;
}

bool QueuedLines::done() {
  std::lock_guard lock(queue_->mu);
  return queue_->readers_left.load() == 0 && queue_->lines.empty();
}

void QueuedLines::wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(queue_->mu);
  queue_->arrived.wait_for(lock, bound, [&] { return !queue_->lines.empty() || queue_->readers_left.load() == 0; });
}

void collect_stream_lines(StreamShared& shared, const std::function<std::ptrdiff_t(char*, std::size_t)>& read_some) {
  const CountedOut counted{[&shared]() noexcept { shared.readers_left.fetch_sub(1); }};
  std::string line;
  char buf[8192];
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!is_valid_utf8(l)) return false;
    std::lock_guard lock(shared.mu);
    shared.text.append(l);
    shared.text.push_back('\n');
    return true;
  };
  bool ok = true;
  while (ok) {
    const std::ptrdiff_t got = read_some(buf, sizeof buf);
    if (got <= 0) {
      if (!line.empty()) emit(line);
      break;
    }
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (ok && !chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      ok = emit(line);
      line.clear();
    }
  }
}

}  // namespace tavrel::host_detail
