#include "cli/src/base/host/child_lines.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

void ChildLines::add(std::string_view text, bool from_stderr) {
  const std::size_t begin = bytes_.size();
  bytes_.append(text);
  lines_.push_back({begin, bytes_.size(), from_stderr});
}

std::size_t ChildLines::add_broken_lines(std::string_view text, bool from_stderr, std::size_t most) {
  const std::size_t base = bytes_.size();
  std::size_t taken = 0;
  for (; most > 0; --most) {
    const void* found = std::memchr(text.data() + taken, '\n', text.size() - taken);
    if (found == nullptr) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // A line ends with its break and every carriage return before it ("a\r\r\n" is "a").
    std::size_t end = nl;
    while (end > taken && text[end - 1] == '\r') --end;
    lines_.push_back({base + taken, base + end, from_stderr});
    taken = nl + 1;
  }
  bytes_.append(text.substr(0, taken));
  return taken;
}

}  // namespace tavrel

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

// Once lines wait, a supervisor lets more gather this long, or until this many wait, before it
// takes them: a chatty child then wakes it once per gathering instead of once per read.
constexpr std::chrono::milliseconds kGatherTime{2};
constexpr std::size_t kGatherLines = kSupervisedQueueLines / 2;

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
  // A line an earlier read began, which this one may end.
  std::string line;
  bool cut = false;  // the line reached its bound: the rest of it up to the break is dropped
  char buf[8192];  // the pipe is read 8 KiB at a time
  static_assert(sizeof buf <= kSupervisedLineBytes, "a line whole within one read is within the bound");
  // Adds lines straight to the queue's block under one lock: `add_some` adds at most the room it
  // is given and says whether it is done. A full queue makes this reader wait for room; a queue
  // let go drops the rest. A waiting supervisor needs to hear only of the first lines and of
  // enough to take, so a chatty child costs a lock per read and a wake per gathering.
  auto deliver = [&](auto&& add_some) {
    std::unique_lock lock(queue.mu);
    bool wake = queue.lines.empty();
    while (!queue.closed) {
      if (queue.lines.size() >= kSupervisedQueueLines) {
        // Full: the supervisor hears of what waits before this reader sleeps on room.
        queue.arrived.notify_all();
        queue.room.wait(lock, [&] { return queue.closed || queue.lines.size() < kSupervisedQueueLines; });
        wake = true;
        continue;
      }
      if (add_some(kSupervisedQueueLines - queue.lines.size())) break;
    }
    wake = wake || queue.lines.size() >= kGatherLines;
    lock.unlock();
    if (wake) queue.arrived.notify_all();
  };
  auto finish_line = [&] {
    if (!cut)
      while (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string text = is_valid_utf8(line) ? std::move(line) : utf8_lossy(line);
    deliver([&](std::size_t) {
      queue.lines.add(text, from_stderr);
      return true;
    });
    line.clear();
    cut = false;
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
    if (!line.empty() || cut) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        add(chunk);
        continue;
      }
      add(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      finish_line();
    }
    // The lines whole within this read: checked as UTF-8 at once (a line break is never part
    // of a character) and copied together into the queue; one that is not UTF-8 sends them
    // down line by line.
    const std::size_t last = chunk.rfind('\n');
    std::string_view whole = chunk.substr(0, last == std::string_view::npos ? 0 : last + 1);
    const std::string_view rest = chunk.substr(whole.size());
    if (!whole.empty() && is_valid_utf8(whole)) {
      deliver([&](std::size_t room) {
        whole.remove_prefix(queue.lines.add_broken_lines(whole, from_stderr, room));
        return whole.empty();
      });
    } else {
      for (std::size_t nl; (nl = whole.find('\n')) != std::string_view::npos; whole.remove_prefix(nl + 1)) {
        add(whole.substr(0, nl));
        finish_line();
      }
    }
    add(rest);
  }
  if (!line.empty()) finish_line();
}

void QueuedLines::close_queue() {
  {
    std::lock_guard lock(queue_->mu);
    queue_->closed = true;
  }
  queue_->room.notify_all();
}

void QueuedLines::take(ChildLines& into) {
  into.clear();
  {
    std::lock_guard lock(queue_->mu);
    into.swap(queue_->lines);
  }
  queue_->room.notify_all();
}

std::vector<std::string> QueuedLines::take_texts() {
  ChildLines lines;
  take(lines);
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const ChildLine line : lines) out.emplace_back(line.text);
  return out;
}

bool QueuedLines::done() {
  std::lock_guard lock(queue_->mu);
  return queue_->readers_left.load() == 0 && queue_->lines.empty();
}

void QueuedLines::wait(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(queue_->mu);
  const auto ended = [&] { return queue_->readers_left.load() == 0; };
  if (!queue_->arrived.wait_until(lock, until, [&] { return !queue_->lines.empty() || ended(); })) return;
  const auto gathered = std::min(until, std::chrono::steady_clock::now() + kGatherTime);
  queue_->arrived.wait_until(lock, gathered, [&] { return queue_->lines.size() >= kGatherLines || ended(); });
}

void collect_stream_lines(StreamShared& shared, const std::function<std::ptrdiff_t(char*, std::size_t)>& read_some) {
  const CountedOut counted{[&shared]() noexcept { shared.readers_left.fetch_sub(1); }};
  std::string line;
  bool line_too_long = false;  // the line passed the bound: it is dropped up to its break
  char buf[8192];
  auto emit = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!is_valid_utf8(l)) return false;
    std::lock_guard lock(shared.mu);
    if (shared.text.size() + l.size() + 1 <= kStreamedOutputCap) {
      shared.text.append(l);
      shared.text.push_back('\n');
    }
    return true;
  };
  auto take = [&](std::string_view part) {
    if (line_too_long) return;
    if (line.size() + part.size() >= kStreamedOutputCap) {
      line_too_long = true;
      line.clear();
      return;
    }
    line.append(part);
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
        take(chunk);
        break;
      }
      take(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line_too_long) ok = emit(line);
      line.clear();
      line_too_long = false;
    }
  }
}

}  // namespace tavrel::host_detail
