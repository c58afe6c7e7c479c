#pragma once
// The schedule of a long transfer's progress: a step of 5% (64 MiB to 1 GB) and a least time
// between two emissions that depends on where the lines go.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/plumbing/progress.hpp"

namespace tavrel {

/// Where progress goes: JSON records on standard output, plain lines on a redirected standard
/// error, or one redrawn line on a terminal.
struct ProgressTarget {
  ProgressMode mode = ProgressMode::kPlain;
  Writer* writer = nullptr;
  Clock* clock = nullptr;
};

/// One transfer's progress and its schedule.
class TransferSchedule {
 public:
  /// Starts and writes the first emission: "<label>: <phase> <total>" or "<label>: resuming at
  /// <done> of <total>" (a progress record under --json).
  TransferSchedule(ProgressTarget target, std::string label, std::string phase, std::uint64_t done,
                   std::uint64_t total);
  /// A redrawn terminal line still open is ended with a line feed, on every way out of the
  /// transfer, so that what follows (a failure's message too) starts on a line of its own.
  ~TransferSchedule();
  TransferSchedule(const TransferSchedule&) = delete;
  TransferSchedule& operator=(const TransferSchedule&) = delete;
  /// Emits when a step is crossed (JSON and plain lines) or the least time has passed.
  void tick(std::uint64_t done);
  friend void finish_transfer_progress(TransferSchedule& progress, std::uint64_t done);

  std::uint64_t step() const { return progress_.step; }

 private:
  void emit(std::uint64_t done, std::chrono::steady_clock::time_point now);
  std::chrono::milliseconds least_gap() const;

  ProgressTarget target_;
  TransferProgress progress_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

/// Ends the report once the last bytes are written and hashed: one more emission at `done`
/// whatever the schedule (step and least time do not apply), then a line feed after a redrawn
/// terminal line so that the next output starts on a line of its own.
void finish_transfer_progress(TransferSchedule& progress, std::uint64_t done);

/// The step of a transfer of `total` bytes.
std::uint64_t progress_step(std::uint64_t total);

}  // namespace tavrel
