#pragma once
// What a development run needs of the operating system beyond the command runner: a child that
// runs as long as the person works with it, whose output lines arrive one by one and which is
// asked to stop before it is killed; the console's stop request (Ctrl-C); and whether a port on
// this computer's loopback address answers. The POSIX forms live in process_posix.cpp and
// supervised_posix.cpp, the Windows forms in process_win.cpp and
// supervised_win.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/process.hpp"

namespace tavrel {

/// How a supervised child ended: its exit code, or the signal that ended it (0 when it exited).
struct ChildEnd {
  std::optional<std::int32_t> exit_code;
  int signal = 0;
};

/// How many output lines of a supervised child wait at most; past it the child's output is not
/// read (its writes block) until the supervisor takes lines.
inline constexpr std::size_t kSupervisedQueueLines = 1024;
/// The longest output line kept, in bytes; the rest of a longer line, up to its break, is dropped.
inline constexpr std::size_t kSupervisedLineBytes = std::size_t{64} << 10;

/// One output line of a supervised child and the stream it came from; the text lies in the
/// block of lines it was taken from.
struct ChildLine {
  std::string_view text;
  bool from_stderr = false;
};

/// Output lines of a supervised child held as one block: their texts back to back, and where
/// each lies and which stream it came from, so that a flood of lines costs two buffers that
/// grow once instead of a string per line. Clearing keeps the buffers for the next lines.
class ChildLines {
 public:
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  ChildLine operator[](std::size_t i) const {
    const Span& span = lines_[i];
    return {std::string_view(bytes_).substr(span.begin, span.end - span.begin), span.from_stderr};
  }
  /// Adds one line (without its line break).
  void add(std::string_view text, bool from_stderr);
  /// Adds the first lines of `text` (at most `most`) that end with a line break, each without
  /// its break and the carriage returns just before it, their bytes copied with one append; gives
  /// how much of `text` they took.
  std::size_t add_broken_lines(std::string_view text, bool from_stderr, std::size_t most);
  void clear() {
    bytes_.clear();
    lines_.clear();
  }
  void swap(ChildLines& other) noexcept {
    bytes_.swap(other.bytes_);
    lines_.swap(other.lines_);
  }

  class Iterator {
   public:
    Iterator(const ChildLines& lines, std::size_t at) : lines_(&lines), at_(at) {}
    ChildLine operator*() const { return (*lines_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const ChildLines* lines_;
    std::size_t at_;
  };
  Iterator begin() const { return {*this, 0}; }
  Iterator end() const { return {*this, lines_.size()}; }

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool from_stderr = false;
  };
  std::string bytes_;
  std::vector<Span> lines_;
};

/// A child started in its own process group with both output streams read line by line.
/// Releasing the handle kills what still runs.
class SupervisedChild {
 public:
  virtual ~SupervisedChild() = default;
  /// The lines (without their line break, invalid UTF-8 replaced) that arrived since the last
  /// call, standard output and standard error in the order they were read.
  virtual std::vector<std::string> take_lines() = 0;
  /// The same lines with their streams, in place of what `into` held (its buffers kept); a
  /// child that cannot tell says standard output.
  virtual void take_stream_lines(ChildLines& into) {
    into.clear();
    for (const std::string& text : take_lines()) into.add(text, false);
  }
  /// True once both output streams were read to their end and every line was taken; a child
  /// that cannot tell says false.
  virtual bool output_done() { return false; }
  /// Waits up to `bound` until a line can be taken or the output ended, so a supervisor takes
  /// lines as they come instead of on a tick (a flood of them gathered for a moment, so that it
  /// wakes once per gathering rather than once per read); true when it waited so, false when
  /// this child cannot (the caller then sleeps on its clock).
  virtual bool wait_for_lines(std::chrono::milliseconds bound) {
    (void)bound;
    return false;
  }
  /// None while the child runs; how it ended once it did.
  virtual std::optional<ChildEnd> poll() = 0;
  /// Asks the child and its group to stop (SIGTERM; on Windows a console break).
  virtual void request_stop() = 0;
  /// Ends the child and its group at once.
  virtual void kill() = 0;
  /// The id of the process group the child leads, which a run file keeps so a later run can
  /// end what a killed run left behind; none where the system has no such group.
  virtual std::optional<std::uint32_t> process_group() const { return std::nullopt; }
};

/// Starts `launch` under supervision, standard input on the null device; none when it cannot
/// be started, with the system's error text.
std::unique_ptr<SupervisedChild> spawn_supervised_child(const ChildSpec& launch, std::string& error_text);

/// The house's wait after asking a child to stop before its group is killed, then after the kill.
inline constexpr std::chrono::milliseconds kChildStopGrace{10'000};
inline constexpr std::chrono::milliseconds kChildKillGrace{1'000};

/// Which signals a stop watcher takes as a stop request.
enum class StopSignals {
  /// Ctrl-C and a termination request (SIGINT, SIGTERM; on Windows Ctrl-C and Ctrl-Break).
  kEnding,
  /// The same and a closed terminal (SIGHUP), for runs that must release what they took.
  kEndingAndHangUp,
};

/// The stop request while the watcher lives: each watched signal sets the flag instead of
/// ending this program. A signal the program was started with as ignored (nohup) stays
/// ignored. Only one watcher at a time.
class StopWatcher {
 public:
  explicit StopWatcher(StopSignals signals = StopSignals::kEnding);
  ~StopWatcher();
  StopWatcher(const StopWatcher&) = delete;
  StopWatcher& operator=(const StopWatcher&) = delete;
  /// True once a stop was asked.
  bool requested() const;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

/// True while a `StopWatcher` lives that has seen a stop: what a run started with `ends_on_stop`
/// asks while it waits.
bool stop_requested_now();

/// Signals the process group `group` left by an earlier run: SIGTERM, or SIGKILL when `kill`;
/// true when the group existed. The caller first checks that its leader is still the process it
/// recorded (`process_start_stamp`). Windows has no such groups: false.
bool signal_process_group(std::uint32_t group, bool kill);

/// True while any process of the group `group` still runs; false on Windows.
bool process_group_alive(std::uint32_t group);

/// True when a TCP connection to 127.0.0.1 at `port` is made within `limit`; nothing is sent.
bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tavrel
