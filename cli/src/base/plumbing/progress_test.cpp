/*
 * Compares the renderer's output, character by character, for terminal, JSON and plain progress,
 * and does the same for Prometheus metric text. Each progress test captures output in a
 * StringWriter that the TransferProgress points to. The progress object also carries state from
 * one render to the next, such as the drawn-line flag and the last line's length, so the order of
 * calls within a test matters.
 */
#include "cli/src/base/plumbing/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel {
namespace {

// The result keeps a pointer to `out`, so the writer must outlive it. A `total` of 0 stands for an
// unknown size.
TransferProgress terminal(StringWriter& out, std::string label, std::uint64_t total) {
  TransferProgress progress;
  progress.label = std::move(label);
  progress.phase = "downloading";
  progress.mode = ProgressMode::kTerminal;
  progress.writer = &out;
  progress.total = total;
  return progress;
}

TEST(TransferProgress, TerminalLines) {
  StringWriter out;
  auto progress = terminal(out, "disk.qcow2", 3'400'000'000);
  // 1.2 of 3.4 GB is 35.29 percent, shown as 35%; a gigabyte here is 10^9 bytes.
  render_transfer_progress(progress, 1'200'000'000, 10, 0);
  // 120 MB/s, 2.2 GB left: 18.33 s -> 18s.
  EXPECT_EQ(out.text(), "\rdisk.qcow2: 1.2 / 3.4 GB  35%  120.0 MB/s  ETA 18s");
  EXPECT_TRUE(progress.line_drawn);
  EXPECT_EQ(progress.elapsed_secs, 10u);

  // A shorter line is padded so nothing of the old one stays visible.
  const std::size_t previous = progress.last_line_length;
  // Clearing the writer drops only the captured text. The old line's length lives in `progress`
  // and had to be read before the next render replaces it.
  out.clear();
  progress.label = "d";
  render_transfer_progress(progress, 3'400'000'000, 20, 0);
  // 3.4 GB in 20 s is 170 MB/s, and with nothing left to fetch the ETA part is gone.
  const std::string line = "d: 3.4 / 3.4 GB  100%  170.0 MB/s";
  EXPECT_EQ(out.text(), "\r" + line + std::string(previous - line.size(), ' '));

  out.clear();
  // The first call ends the drawn line; the second must write nothing, so just one line feed is
  // expected.
  finish_progress_line(progress);
  finish_progress_line(progress);
  EXPECT_EQ(out.text(), "\n");
}

TEST(TransferProgress, UnknownTotalResumeAndZeroTime) {
  StringWriter out;
  auto progress = terminal(out, "image", 0);
  progress.start_offset = 500'000'000;
  // 0 elapsed counts as 1 ms; the rate uses this run's bytes only.
  render_transfer_progress(progress, 500'001'000, 0, 0);
  // 1000 new bytes in 1 ms make 1.0 MB/s. Without a total there is no second amount, percentage or
  // ETA.
  EXPECT_EQ(out.text(), "\rimage: 0.5 GB  1.0 MB/s");
}

TEST(TransferProgress, LabelCutToTheWidth) {
  struct Case {
    std::size_t label_length;
    std::string expected_label;
  };
  // The tail below has 40 characters, leaving 39 for the label: a label that fits is whole, a
  // longer one keeps 36 characters and "...".
  for (const Case& c : std::vector<Case>{{39, std::string(39, 'x')},
                                         {40, std::string(36, 'x') + "..."},
                                         {80, std::string(36, 'x') + "..."}}) {
    SCOPED_TRACE(c.label_length);
    StringWriter out;
    // Half of 1000 bytes took 60 s, so the other half needs 60 s more, while both amounts round to
    // 0.0 GB.
    auto progress = terminal(out, std::string(c.label_length, 'x'), 1000);
    render_transfer_progress(progress, 500, 60, 0);
    const std::string tail = ": 0.0 / 0.0 GB  50%  0.0 MB/s  ETA 1m00s";
    EXPECT_EQ(out.text(), "\r" + c.expected_label + tail);
    // The whole line is held to 79 characters, the carriage return not counted: 79 - 40 = 39,
    // which is also 36 plus three dots.
    EXPECT_EQ(79 - tail.size(), 39u);
  }
}

TEST(TransferProgress, JsonAndPlain) {
  StringWriter out;
  TransferProgress progress{.label = "img", .phase = "downloading", .mode = ProgressMode::kJson,
                            .writer = &out, .total = 2'000'000'000};
  // JSON mode gives raw byte counts, and the label appears as "id". 10^9 bytes in 2 s give the
  // rate of 500000000.
  render_transfer_progress(progress, 1'000'000'000, 2, 0);
  EXPECT_EQ(out.text(),
            R"({"done":1000000000,"id":"img","phase":"downloading","rate":500000000,"total":2000000000,"type":"progress"})"
            "\n");
  out.clear();
  progress.mode = ProgressMode::kPlain;
  progress.total = 0;
  render_transfer_progress(progress, 1'000'000'000, 2, 0);
  // Plain lines give each amount its unit, an unknown total as 0.0 GB.
  EXPECT_EQ(out.text(), "img: 1.0 GB / 0.0 GB, 500.0 MB/s\n");
}

TEST(TransferProgress, TimeLeft) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  // Seconds are padded below an hour and dropped from an hour on: 187 = 3 * 60 + 7 gives "3m07s",
  // and 7500 = 2 * 3600 + 5 * 60 gives "2h05m".
  for (const Case& c : std::vector<Case>{
           {45, "45s"}, {59, "59s"}, {60, "1m00s"}, {187, "3m07s"}, {3600, "1h00m"}, {7500, "2h05m"}}) {
    EXPECT_EQ(format_time_left(c.seconds), c.text);
  }
  StringWriter out;
  auto slow = terminal(out, "x", 1'000'000);
  render_transfer_progress(slow, 0, 10, 0);  // rate 0: no time left shown
  EXPECT_EQ(out.text().find("ETA"), std::string::npos);
}

TEST(PrometheusFamily, Lines) {
  std::string buffer;
  // A family without samples leaves no HELP or TYPE line behind.
  write_prometheus_family(buffer, "tavrel_up", "gauge", "Whether it is up", {});
  EXPECT_EQ(buffer, "");
  // An empty label text still gets its braces, and the non-finite values have spellings of their
  // own.
  write_prometheus_family(buffer, "tavrel_runs", "counter", "Runs",
                          {{"agent=\"codex\"", 1}, {"", 0.25},
                           {"x=\"y\"", std::numeric_limits<double>::infinity()},
                           {"", -std::numeric_limits<double>::infinity()},
                           {"", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(buffer,
            "# HELP tavrel_runs Runs\n# TYPE tavrel_runs counter\ntavrel_runs{agent=\"codex\"} 1\n"
            "tavrel_runs{} 0.25\ntavrel_runs{x=\"y\"} inf\ntavrel_runs{} -inf\ntavrel_runs{} NaN\n");

  std::string plain;  // never an exponent, however large or small
  write_prometheus_family(plain, "v", "gauge", "h", {{"", 1e21}, {"", 1e-7}});
  // The search skips the HELP and TYPE lines, so only the samples are compared.
  EXPECT_EQ(plain.substr(plain.find("v{}")), "v{} 1000000000000000000000\nv{} 0.0000001\n");
}

}  // namespace
}  // namespace tavrel
