/*
 * Turns transfer counts into progress output and sample values into Prometheus text.
 * render_transfer_progress works out the rate once, then writes a JSON record, a plain line or a
 * terminal line that overwrites the one before. The terminal line relies on state kept in
 * TransferProgress between calls, and finish_progress_line must follow the last drawing so that
 * later output starts on a new line. The metric functions share none of that state and only append
 * to the caller's buffer.
 */
#include "cli/src/base/plumbing/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace

// Smaller units are cut off, not rounded: 187 gives 3m07s and 7500 gives 2h05m. Hours have no
// upper limit.
std::string format_time_left(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{:02}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{:02}m", seconds / 3600, (seconds % 3600) / 60);
}

void render_transfer_progress(TransferProgress& progress, std::uint64_t done,
                              std::uint64_t elapsed_secs, std::uint32_t elapsed_nanos) {
  progress.elapsed_secs = elapsed_secs;
  progress.elapsed_nanos = elapsed_nanos;
  if (progress.writer == nullptr) return;
  Writer& out = *progress.writer;
  // The floor of one millisecond keeps the first drawing from dividing by zero.
  const double elapsed =
      std::max(static_cast<double>(elapsed_secs) + static_cast<double>(elapsed_nanos) / 1e9, 0.001);
  // Only bytes moved in this run count towards the rate, or a resumed transfer would look far too
  // fast. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t moved = done > progress.start_offset ? done - progress.start_offset : 0;
  const double rate = static_cast<double>(moved) / elapsed;
  const std::string mb_per_second = fmt::format("{:.1f} MB/s", rate / 1e6);

  switch (progress.mode) {
    case ProgressMode::kJson:
      out.write(dump_record(new_progress_record(progress.label, progress.phase, done,
                                                progress.total, rate)) +
                "\n");
      return;
    case ProgressMode::kPlain:
      // Each amount carries its own unit here, unlike the terminal line's shared one.
      out.write(fmt::format("{}: {} / {}, {}\n", progress.label, gigabytes(done),
                            gigabytes(progress.total), mb_per_second));
      return;
    case ProgressMode::kTerminal:
      break;
  }

  std::string tail = ": ";
  if (progress.total > 0) {
    tail += fmt::format("{:.1f} / {}", static_cast<double>(done) / 1e9, gigabytes(progress.total));
    // The product is taken in 128 bits because done * 100 can exceed 64. min() caps the result at
    // 100, and the division rounds down, so 100% appears only when all bytes are there.
    const auto percent =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(std::min(done, progress.total)) *
                                    100) / progress.total);
    tail += fmt::format("  {}%", percent);
  } else {
    tail += gigabytes(done);
  }
  tail += "  " + mb_per_second;
  // Below one byte per second no estimate is shown, which also avoids dividing by zero. With 6 GB
  // left at 100 MB/s, left is 60 and the text is 1m00s.
  if (rate >= 1.0 && done < progress.total) {
    const double left = std::floor(static_cast<double>(progress.total - done) / rate + 0.5);
    tail += "  ETA " + format_time_left(static_cast<std::uint64_t>(left));
  }
  const std::size_t tail_length = utf8_char_count(tail);
  // The line aims at 79 columns, and the label gives way before the numbers do: a tail of 43
  // characters leaves 36, so a label of 40 is cut to 33 plus "...".
  const std::size_t width = tail_length >= 80 ? 0 : 79 - tail_length;
  std::string label = progress.label;
  if (utf8_char_count(label) > width) {
    label = std::string(first_utf8_chars(label, width >= 3 ? width - 3 : 0)) + "...";
  }
  const std::string line = label + tail;
  std::string draw = "\r" + line;
  // The carriage return erases nothing, so blanks must cover the rest of a longer previous line.
  if (progress.line_drawn && progress.last_line_length > line.size()) {
    draw.append(progress.last_line_length - line.size(), ' ');
  }
  out.write(draw);
  // The line has no line feed to push it out, so it is flushed by hand.
  out.flush();
  progress.line_drawn = true;
  progress.last_line_length = line.size();
}

void finish_progress_line(TransferProgress& progress) {
  if (!progress.line_drawn) return;
  // Clearing the flag makes a second call harmless and stops the next drawing from padding against
  // a line that has been left.
  progress.line_drawn = false;
  if (progress.writer != nullptr) progress.writer->write("\n");
}

std::string prometheus_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Plain notation of a double takes at most some 1100 characters (the smallest subnormal).
  char text[1200];
  // Without a precision, to_chars gives the shortest digits that read back as the same number. It
  // adds no terminating zero, so the length comes from result.ptr.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, static_cast<std::size_t>(result.ptr - text));
}

void write_prometheus_family(std::string& buffer, std::string_view name, std::string_view type,
                             std::string_view help, const std::vector<PrometheusSample>& samples) {
  // Checked before the header, so that no HELP and TYPE lines appear without a sample.
  if (samples.empty()) return;
  buffer += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  for (const PrometheusSample& sample : samples)
    buffer += fmt::format("{}{{{}}} {}\n", name, sample.labels, prometheus_value_text(sample.value));
}

}  // namespace tavrel
