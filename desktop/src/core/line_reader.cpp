#include "desktop/src/core/line_reader.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

// The most a read takes at once: a pipe's capacity.
constexpr std::size_t kReadStep = 65536;

// Gives `text` room for `capacity` bytes exactly. A string's own growth may double what it is
// asked for (so that a line near the cap would take twice the cap); a string reserved from
// empty takes what it is asked.
void grow_to(std::string& text, std::size_t capacity) {
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(text);
  text.swap(bigger);
}

}  // namespace

std::optional<records::JsonLine> LineReader::next(std::chrono::milliseconds wait) {
  auto text = next_text(wait);
  if (!text) return std::nullopt;
  return records::JsonLine(std::move(*text));
}

std::optional<std::string> LineReader::next_text(std::chrono::milliseconds wait) {
  if (auto line = take_line()) return line;
  if (stopped()) return std::nullopt;
  // The unfinished line may hold the cap, a carriage return and the line feed, never more: a
  // read takes at most what is left of that, and the buffer grows by doubling up to it, so a
  // line past the cap is refused without its bytes being held past the cap.
  const std::size_t held = buffer_.size() - start_;
  const std::size_t allowed = max_line_ + 2;
  const std::size_t most = allowed > held ? std::min(allowed - held, kReadStep) : 1;
  if (buffer_.capacity() - buffer_.size() < most) {
    // Doubling, but straight to the most the line may take once a doubling comes near it.
    const std::size_t limit = start_ + allowed;
    const std::size_t doubled = std::max(buffer_.capacity() * 2, buffer_.size() + kReadStep);
    grow_to(buffer_, doubled + kReadStep >= limit ? limit : doubled);
  }
  const auto read = child_.read_into(buffer_, wait, most);
  if (!read) {
    if (start_ >= buffer_.size()) {
      finish(End::kClosed);
      return std::nullopt;
    }
    if (skipping_ || buffer_.size() - start_ > max_line_) {
      if (!skipping_) skipped_ = true;
      finish(overlong_ == Overlong::kSkip ? End::kClosed : End::kTooLarge);
      return std::nullopt;
    }
    std::string last = buffer_.substr(start_);
    finish(End::kClosed);
    return checked(std::move(last));
  }
  if (*read == 0) return std::nullopt;
  return take_line();
}

void LineReader::overlong() {
  if (overlong_ == Overlong::kEnd) {
    finish(End::kTooLarge);
    return;
  }
  skipped_ = true;
  skipping_ = true;
  std::string().swap(buffer_);
  start_ = scanned_ = 0;
}

void LineReader::finish(End why) {
  end_ = why;
  child_.close_output();
  // What was read is let go at once: a line cut at the cap must not hold its bytes until the
  // reader ends.
  std::string().swap(buffer_);
  start_ = scanned_ = 0;
}

std::optional<std::string> LineReader::take_line() {
  if (stopped()) return std::nullopt;
  if (skipping_) {
    // The rest of a skipped line: dropped up to its line feed.
    const std::size_t feed = buffer_.find('\n');
    if (feed == std::string::npos) {
      buffer_.clear();
      return std::nullopt;
    }
    buffer_.erase(0, feed + 1);
    skipping_ = false;
  }
  const std::size_t end = buffer_.find('\n', std::max(start_, scanned_));
  if (end == std::string::npos) {
    // One byte over the cap may be the carriage return before the line feed still to come.
    if (buffer_.size() - start_ > max_line_ + 1) {
      overlong();
      return std::nullopt;
    }
    // What was read of the unfinished line moves to the front; only the bytes that come next
    // are searched.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::size_t length = end - start_;
  if (length > 0 && buffer_[end - 1] == '\r') --length;
  if (length > max_line_) {
    if (overlong_ == Overlong::kEnd) {
      finish(End::kTooLarge);
      return std::nullopt;
    }
    skipped_ = true;
    buffer_.erase(0, end + 1);
    start_ = scanned_ = 0;
    return take_line();
  }
  std::string line;
  if (start_ == 0 && end + 1 >= buffer_.size() / 2) {
    // A line that fills most of the buffer (one long line) is the buffer itself, cut at its end:
    // the few bytes after it are copied instead of the line.
    std::string rest = buffer_.substr(end + 1);
    line = std::move(buffer_);
    line.resize(length);
    buffer_ = std::move(rest);
    start_ = scanned_ = 0;
  } else {
    line = buffer_.substr(start_, length);
    start_ = end + 1;
    scanned_ = start_;
  }
  return checked(std::move(line));
}

std::optional<std::string> LineReader::checked(std::string line) {
  if (is_valid_utf8(line)) return line;
  if (utf8_ == Utf8::kLossy) return utf8_lossy(line);
  finish(End::kNotUtf8);
  return std::nullopt;
}

}  // namespace tavrel::desktop
