#include "desktop/src/core/line_reader.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {

std::optional<std::string> LineReader::next(std::chrono::milliseconds wait) {
  if (auto line = take_line()) return line;
  if (stopped()) return std::nullopt;
  const auto read = child_.read_into(buffer_, wait);
  if (!read) {
    if (start_ >= buffer_.size()) {
      finish(End::kClosed);
      return std::nullopt;
    }
    std::string last = buffer_.substr(start_);
    finish(End::kClosed);
    if (last.size() > max_line_) {
      end_ = End::kTooLarge;
      return std::nullopt;
    }
    return checked(std::move(last));
  }
  if (*read == 0) return std::nullopt;
  return take_line();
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
  const std::size_t end = buffer_.find('\n', std::max(start_, scanned_));
  if (end == std::string::npos) {
    // One byte over the cap may be the carriage return before the line feed still to come.
    if (buffer_.size() - start_ > max_line_ + 1) {
      finish(End::kTooLarge);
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
    finish(End::kTooLarge);
    return std::nullopt;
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
