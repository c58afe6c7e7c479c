#pragma once
// Two renderers of numbers into text: the progress of a long byte transfer (a JSON record, a
// plain log line, or one terminal line that redraws itself) and one Prometheus metric family.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/writer.hpp"

namespace tavrel {

/// How a transfer's progress is drawn.
enum class ProgressMode { kJson, kPlain, kTerminal };

/// The drawing state of one transfer's progress reporter. Its owner decides when to draw.
struct TransferProgress {
  std::string label;  ///< Shown first; the progress id in JSON.
  std::string phase;  ///< Such as "downloading".
  ProgressMode mode = ProgressMode::kPlain;
  Writer* writer = nullptr;         ///< Where lines go; nothing is drawn without one.
  std::uint64_t total = 0;          ///< Total bytes, 0 when unknown.
  std::uint64_t start_offset = 0;   ///< Where this run started (a resumed transfer: above 0).
  std::uint64_t elapsed_secs = 0;   ///< Elapsed time of the last drawing.
  std::uint32_t elapsed_nanos = 0;
  bool line_drawn = false;          ///< A terminal line is on screen.
  std::size_t last_line_length = 0; ///< Bytes of the last terminal line.
  std::uint64_t step = 0;           ///< For the owner's drawing schedule.
  std::uint64_t next_threshold = 0; ///< For the owner's drawing schedule.
};

/// Draws one update for `done` bytes after the given elapsed time and records that time.
void render_transfer_progress(TransferProgress& progress, std::uint64_t done,
                              std::uint64_t elapsed_secs, std::uint32_t elapsed_nanos);

/// Ends a drawn terminal line with a line feed; does nothing when no line is drawn.
void finish_progress_line(TransferProgress& progress);

/// The "ETA" form of a number of seconds: 45s, 3m07s, 2h05m.
std::string format_time_left(std::uint64_t seconds);

/// One sample of a Prometheus family: the label text (name="value" pairs joined by ",") and
/// the value.
struct PrometheusSample {
  std::string labels;
  double value = 0;
};

/// A sample value as Prometheus text: the shortest plain notation that reads back as the same
/// number (never an exponent), "NaN", "+Inf" or "-Inf".
std::string prometheus_value_text(double value);

/// Appends the family (HELP, TYPE and one line per sample, values in plain notation) to `buffer`; nothing when there
/// are no samples.
void write_prometheus_family(std::string& buffer, std::string_view name, std::string_view type,
                             std::string_view help, const std::vector<PrometheusSample>& samples);

}  // namespace tavrel
