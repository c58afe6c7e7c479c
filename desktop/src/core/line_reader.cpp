#include "desktop/src/core/line_reader.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {

std::optional<std::string> LineReader::next(std::chrono::milliseconds wait) {
  for (;;) {
    if (auto line = take_line()) return line;
    if (stopped_) return std::nullopt;
    auto bytes = child_.read_some(wait);
    if (!bytes) {
      stopped_ = true;
      child_.close_output();
      if (start_ >= buffer_.size()) return std::nullopt;
      std::string last = buffer_.substr(start_);
      buffer_.clear();
      start_ = scanned_ = 0;
      return checked(std::move(last));
    }
    if (bytes->empty()) return std::nullopt;
    buffer_.append(*bytes);
    wait = std::chrono::milliseconds(0);
  }
}

std::optional<std::string> LineReader::take_line() {
  if (stopped_) return std::nullopt;
  const std::size_t end = buffer_.find('\n', std::max(start_, scanned_));
  if (end == std::string::npos) {
    // What was read of the unfinished line moves to the front; only the bytes that come next
    // are searched.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned_ = buffer_.size();
    return std::nullopt;
  }
  std::string line;
  if (start_ == 0 && end + 1 >= buffer_.size() / 2) {
    // A line that fills most of the buffer (one long line) is the buffer itself, cut at its end:
    // the few bytes after it are copied instead of the line.
    std::string rest = buffer_.substr(end + 1);
    line = std::move(buffer_);
    line.resize(end);
    buffer_ = std::move(rest);
    start_ = scanned_ = 0;
  } else {
    line = buffer_.substr(start_, end - start_);
    start_ = end + 1;
    scanned_ = start_;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto kept = checked(std::move(line));
  if (!kept) {
    buffer_.clear();
    start_ = scanned_ = 0;
    child_.close_output();
  }
  return kept;
}

std::optional<std::string> LineReader::checked(std::string line) {
  if (is_valid_utf8(line)) return line;
  if (utf8_ == Utf8::kLossy) return utf8_lossy(line);
  stopped_ = true;
  return std::nullopt;
}

}  // namespace tavrel::desktop
