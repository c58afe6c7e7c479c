/*
 * Queues lines for the panel within a byte limit and writes them from one thread, so that a slow
 * panel does not hold up the sender. send() sorts each line into progress, end or other, drops
 * what it makes stale and trims the queue; write_lines() takes lines from the front and writes
 * them unlocked. The queue, its byte count and the ended state are shared under mutex_.
 */
#include "desktop/src/platform/panel_feed.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

// The thread starts inside the initializer list and uses the other members at once, so thread_
// must stay the last member declared.
PanelFeed::PanelFeed(Writer writer, std::size_t byte_limit)
    : writer_(std::move(writer)), byte_limit_(byte_limit), thread_(guarded_thread("the panel's feed", [this] { write_lines(); })) {}

PanelFeed::~PanelFeed() { close(); }

PanelFeed::Line PanelFeed::classify(std::string text) {
  Line line;
  constexpr std::string_view kTask = "task ";
  if (std::string_view(text).starts_with(kTask)) {
    // Text that cannot be read becomes a null value, fails the object test and is queued as an
    // ordinary line.
    const nlohmann::json record = read_line_value(std::string_view(text).substr(kTask.size())).value_or(nlohmann::json());
    if (record.is_object()) {
      const auto id = record.find("id");
      const auto state = record.find("state");
      if (id != record.end() && id->is_string() && state != record.end() && state->is_string()) {
        line.task = id->get<std::string>();
        line.progress = state->get<std::string>() == "running";
        // Any state other than "running" counts as an end, including one not known here.
        line.end = !line.progress;
      }
    }
  }
  line.text = std::move(text);
  line.text.push_back('\n');
  return line;
}

void PanelFeed::send(std::string text) {
  Line line = classify(std::move(text));
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (line.end) {
      // A task's end says all its progress still waiting would: that progress goes now, so
      // that the bound never takes the only progress line of a task that still runs.
      std::erase_if(queue_, [&](const Line& queued) {
        if (!queued.progress || queued.task != line.task) return false;
        bytes_ -= queued.text.size();
        ++dropped_;
        return true;
      });
    }
    if (line.progress) {
      auto waiting = std::find_if(queue_.begin(), queue_.end(),
                                  [&](const Line& queued) { return queued.progress && queued.task == line.task; });
      if (waiting != queue_.end()) {
        // The new line takes the old one's place in the queue. With 100 bytes queued, replacing 40
        // by 50 gives 110.
        bytes_ = bytes_ - waiting->text.size() + line.text.size();
        *waiting = std::move(line);
        ++dropped_;
        trim_locked();
        return;
      }
    }
    bytes_ += line.text.size();
    queue_.push_back(std::move(line));
    trim_locked();
  }
  wake_.notify_one();
}

void PanelFeed::trim_locked() {
  // Progress goes first, then other lines that are not ends; ends alone may exceed the limit. With
  // a limit of 100 and progress 60, other 30, end 20 and newest 50 queued, dropping the progress
  // leaves 100 and stops.
  for (const bool progress_only : {true, false}) {
    while (bytes_ > byte_limit_ && queue_.size() > 1) {
      // The newest line stays: it is what the panel most needs next.
      auto oldest = std::find_if(queue_.begin(), queue_.end() - 1, [&](const Line& queued) {
        return progress_only ? queued.progress : !queued.end;
      });
      if (oldest == queue_.end() - 1) break;
      bytes_ -= oldest->text.size();
      queue_.erase(oldest);
      ++dropped_;
    }
  }
}

void PanelFeed::write_lines() {
  for (;;) {
    Line line;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_.load() || !queue_.empty(); });
      if (closing_.load()) break;
      line = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= line.text.size();
    }
    // Runs without the lock, so send() can go on queueing while the panel blocks; this line has
    // left the queue and can no longer be replaced.
    if (!writer_(line.text, closing_)) break;
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  queue_.clear();
  bytes_ = 0;
}

void PanelFeed::close() {
  closing_ = true;
  wake_.notify_all();
  // The check lets the destructor call close() again after an explicit close.
  if (thread_.joinable()) thread_.join();
}

bool PanelFeed::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::size_t PanelFeed::dropped() const {
  std::lock_guard lock(mutex_);
  // Counts replaced, outdated and trimmed lines, but not those cleared when the feed ends.
  return dropped_;
}

}  // namespace tavrel::desktop
