// Progress of downloads and decodes, throttled so that a log or the desktop is not flooded.

#include "cli/src/vm/images/transfer_progress.hpp"

#include <algorithm>

#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

// Decides when a running transfer reports its progress and hands each report to the renderer. The
// constructor writes the opening message and sets the first marks, `tick` weighs bytes and time
// against them, and `emit` moves both marks on before it draws. The finish function skips the
// schedule for a closing report, and the destructor ends a line left open by a transfer that
// stopped early.
std::uint64_t progress_step(std::uint64_t total) {
  // The step is never zero, which the divisions by it rely on.
  if (total == 0) return 1000000000;
  return std::clamp<std::uint64_t>(total / 20, 67108864, 1000000000);
}

TransferSchedule::TransferSchedule(ProgressTarget target, std::string label, std::string phase, std::uint64_t done,
                                   std::uint64_t total)
    : target_(target) {
  progress_.label = std::move(label);
  progress_.phase = std::move(phase);
  progress_.mode = target.mode;
  progress_.writer = target.writer;
  progress_.total = total;
  progress_.start_offset = done;
  progress_.step = progress_step(total);
  // The next multiple strictly above `done`: with a step of 100 MB, 250 MB gives 300 MB and 300 MB
  // gives 400 MB.
  progress_.next_threshold = (done / progress_.step + 1) * progress_.step;
  start_ = last_ = target_.clock ? target_.clock->steady_now() : std::chrono::steady_clock::now();
  if (target_.writer == nullptr) return;
  if (target_.mode == ProgressMode::kJson) {
    target_.writer->write(dump_record(new_progress_record(progress_.label, progress_.phase, done, total, std::nullopt)) + "\n");
  } else if (done > 0) {
    target_.writer->write(progress_.label + ": resuming at " + gigabytes_text(done) + " GB of " + gigabytes_text(total) + " GB\n");
  } else {
    target_.writer->write(progress_.label + ": " + progress_.phase + " " + gigabytes_text(total) + " GB\n");
  }
  target_.writer->flush();
}

TransferSchedule::~TransferSchedule() { finish_progress_line(progress_); }

std::chrono::milliseconds TransferSchedule::least_gap() const {
  switch (target_.mode) {
    case ProgressMode::kJson: return std::chrono::milliseconds(3000);
    case ProgressMode::kPlain: return std::chrono::milliseconds(10000);
    case ProgressMode::kTerminal: break;
  }
  return std::chrono::milliseconds(500);
}

void TransferSchedule::tick(std::uint64_t done) {
  const auto now = target_.clock ? target_.clock->steady_now() : std::chrono::steady_clock::now();
  // A terminal goes by time alone.
  if (target_.mode != ProgressMode::kTerminal && done >= progress_.next_threshold) {
    emit(done, now);
    return;
  }
  if (now - last_ >= least_gap()) emit(done, now);
}

void TransferSchedule::emit(std::uint64_t done, std::chrono::steady_clock::time_point now) {
  // Computed from `done`, so a jump over several steps gives one report, not a burst.
  progress_.next_threshold = (done / progress_.step + 1) * progress_.step;
  last_ = now;
  const auto elapsed = now - start_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  // 1.5 s is passed as 1 and 500000000. Negative parts become zero, since the unsigned cast would
  // turn them into huge values.
  render_transfer_progress(progress_, done, static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 0)),
                           static_cast<std::uint32_t>(std::max<std::int64_t>(nanos.count(), 0)));
}

void finish_transfer_progress(TransferSchedule& progress, std::uint64_t done) {
  const ProgressTarget& target = progress.target_;
  progress.emit(done, target.clock ? target.clock->steady_now() : std::chrono::steady_clock::now());
  finish_progress_line(progress.progress_);
}

}  // namespace tavrel
