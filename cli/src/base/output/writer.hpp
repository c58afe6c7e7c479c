#pragma once
// Byte sinks for standard output and standard error. A failed write is dropped: a closed pipe
// must never kill the program or change its exit code.

#include <string>
#include <string_view>

namespace tavrel {

/// A byte sink that never fails towards its caller.
class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes all bytes (or as many as the sink takes); errors are ignored.
  virtual void write(std::string_view bytes) noexcept = 0;
  /// Pushes buffered bytes out; errors are ignored.
  virtual void flush() noexcept {}
  /// Whether some bytes could not be written (the reader is gone, say); it stays so.
  virtual bool failed() const noexcept { return false; }
  /// The system's text for the first bytes that could not be written; empty while none failed.
  virtual std::string failure_text() const { return {}; }
};

/// Writes straight to a file descriptor (1 or 2), retrying short and interrupted writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) noexcept override;
  bool failed() const noexcept override { return failed_; }
  std::string failure_text() const override;

 private:
  int fd_;
  bool failed_ = false;
  int error_ = 0;
};

/// Accepts everything and keeps nothing: the output of work whose lines must not reach the person.
class DiscardWriter final : public Writer {
 public:
  void write(std::string_view) noexcept override {}
};

/// Collects everything written, for tests and for capturing a command's output in-process.
class StringWriter final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override;
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace tavrel
