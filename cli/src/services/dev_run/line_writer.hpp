#pragma once
// Whole lines over one shared output. The checks of a development site run on parallel threads;
// each prints through its own `LineWriter`s, and the run's shared writer receives one whole
// line at a time under its lock, so lines of different checks may alternate but never mix.

#include <mutex>
#include <string>
#include <string_view>

#include "cli/src/base/output/writer.hpp"

namespace tavrel {

/// The run's shared writer behind its lock; it outlives every `LineWriter` over it.
struct SharedWriter {
  /// Wraps `target`, which must outlive this.
  explicit SharedWriter(Writer& target) : writer(target) {}
  std::mutex lock;  ///< held for one line's write and flush
  Writer& writer;   ///< the run's output
};

/// A writer for one thread that passes each completed line (its line feed included) to the
/// shared writer with one lock, one write and one flush; bytes of an unfinished line wait, and
/// what waits when it is destroyed is written as it stands, no line feed added.
class LineWriter final : public Writer {
 public:
  /// A writer over `sink`, with nothing pending.
  explicit LineWriter(SharedWriter& sink) : sink_(sink) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  /// Writes the unfinished last line, if any.
  ~LineWriter() override;
  /// Adds `bytes`, then passes on every line they complete, in order; once the shared writer
  /// fails, the line it failed on is lost and the lines after it stay pending.
  void write(std::string_view bytes) noexcept override;
  /// Whether the shared writer failed under one of this writer's lines.
  bool failed() const noexcept override { return failed_; }
  /// Does nothing: an unfinished line waits for its line feed.
  void flush() noexcept override {}

 private:
  bool put(std::string_view line) noexcept;

  SharedWriter& sink_;
  std::string pending_;
  bool failed_ = false;
};

}  // namespace tavrel
