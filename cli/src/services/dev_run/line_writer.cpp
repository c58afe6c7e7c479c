// Whole-line writing over a shared output.

#include "cli/src/services/dev_run/line_writer.hpp"

namespace tavrel {

LineWriter::~LineWriter() {
  if (!pending_.empty()) put(pending_);
}

void LineWriter::write(std::string_view bytes) noexcept {
  // Only the new bytes can hold a line feed: what was pending held none.
  std::size_t scan = pending_.size();
  pending_.append(bytes);
  std::size_t start = 0;
  for (auto end = pending_.find('\n', scan); end != std::string::npos; end = pending_.find('\n', start)) {
    const bool written = put(std::string_view(pending_).substr(start, end + 1 - start));
    start = end + 1;
    if (!written) {
      // The shared writer failed: that line is lost, the lines after it stay pending.
      failed_ = true;
      break;
    }
  }
  pending_.erase(0, start);
}

bool LineWriter::put(std::string_view line) noexcept {
  std::lock_guard guard(sink_.lock);
  sink_.writer.write(line);
  sink_.writer.flush();
  return !sink_.writer.failed();
}

}  // namespace tavrel
