// The dispatcher's watch reading the portal's event stream, as a person runs it: the built
// program as a process, `tavrel --json issues dispatch --watch`, against a loopback HTTPS portal
// and GitLab with nothing to dispatch, whose stream sends a known number of events (1,000,000 by
// default, ~100 MB) and then ends. Timed from the program's start until it prints that the stream
// ended, which it can say only after every event before the end was read; its reconnection must
// then name the last event's id (all were parsed), and a SIGTERM must end it with exit 0, or the
// bench fails. Against `curl -N --cacert` reading the same stream from the same server to
// /dev/null, interleaved in one run, each the mean of the middle half of its runs. The watch's
// start pass runs beside the reading, as it does for a person; when the program asked for the
// stream and when that pass ended are printed beside the ratio.
// Aim: at most 1.2x; past it the bench says MISSED.
// Run by hand: build/bench/event_stream/tavrel_event_stream_bench [runs] [events].

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dry_dispatch.hpp"
#include "bench/lib/middle_mean.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_vault.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"

namespace {

constexpr int kEventsPerPiece = 100;

std::vector<std::string> event_stream(int events) {
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 1; i <= events; ++i) {
    const std::string id = std::to_string(i);
    piece += "id: " + id + "\ndata: {\"kind\":\"issue.updated\",\"id\":\"" + id + "\",\"at\":\"2026-12-28T10:00:00Z\"}\n\n";
    if (i % kEventsPerPiece == 0 || i == events) pieces.push_back(std::move(piece)), piece.clear();
  }
  return pieces;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The step text of one --json output line, or empty.
std::string step_text(const std::string& line) {
  const auto record = nlohmann::json::parse(line, nullptr, false);
  if (!record.is_object() || record.value("type", "") != "step") return {};
  return record.value("message", "");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(8, 1);
  const int events = argc > 2 ? std::max(1, std::atoi(argv[2])) : tavrel::bench::sized(1000000, 10000);
  tavrel::bench::DryDispatchLab lab;
  if (!lab.ready) {
    std::fprintf(stderr, "the authority could not be pinned\n");
    return 1;
  }
  tavrel::testing::FakeVault vault(lab.server);
  tavrel::issues_lab::install_machine_identity(lab.env, lab.server, lab.gitlab, vault);
  lab.env.set("XDG_RUNTIME_DIR", lab.env.temp().mkdir("run").string())
      .set("TAVREL_TEST_EVENT_ISOLATION", "1")
      .set("TAVREL_TEST_JOURNAL_PATH", lab.env.temp().file("system-journal").string())
      .set("TAVREL_LOOP_METRICS_PUSH", "off")
      .set("TAVREL_HEALTH_METRICS_PUSH", "off")
      .set("TAVREL_WATCH_RELOAD_UPDATES", "0")
      .set("PATH", tavrel::testing::source_dir() + "/testing/fake_programs/worker:/usr/bin:/bin")
      .set("FAKE_WORKER_DIR", lab.env.temp().mkdir("systemctl").string());

  // A connection that names no last event gets the whole stream, which then ends; the watch's
  // reconnection gets a quiet stream that stays open, and its last event id is kept.
  tavrel::testing::Reply stream{200, "", "text/event-stream"};
  stream.chunks = event_stream(events);
  std::mutex resumed_mutex;
  std::optional<std::string> resumed_from;
  std::optional<std::chrono::steady_clock::time_point> asked_at;
  lab.server.on("GET", "/api/events/stream", [&](const tavrel::testing::RecordedRequest& request) {
    const auto last = request.header("last-event-id");
    if (!last) {
      std::lock_guard lock(resumed_mutex);
      asked_at = std::chrono::steady_clock::now();
      return stream;
    }
    {
      std::lock_guard lock(resumed_mutex);
      resumed_from = *last;
    }
    tavrel::testing::Reply quiet{200, "", "text/event-stream"};
    quiet.chunks = {": quiet\n\n"};
    quiet.hold_open = true;
    return quiet;
  });
  const std::string url = lab.server.url() + "/api/events/stream";
  const tavrel::Env env = lab.env.build();

  // One watch: the seconds to the stream's end, or none (said) when the run went wrong.
  // When the start pass ended, or a negative number when that came after the stream's end; when
  // the program asked for the stream.
  double start_pass_s = -1;
  double asked_s = 0;
  auto watch = [&]() -> std::optional<double> {
    start_pass_s = -1;
    {
      std::lock_guard lock(resumed_mutex);
      resumed_from.reset();
      asked_at.reset();
    }
    const auto start = std::chrono::steady_clock::now();
    tavrel::testing::BackgroundProgram program(
        tavrel::testing::tavrel_program(),
        {"--json", "issues", "dispatch", "--watch", "--label", "agent::ready", "--debounce-secs", "600",
         "--fallback-secs", "3600"},
        env);
    std::optional<double> ended;
    std::string seen;
    for (std::string line = program.read_line(); !line.empty(); line = program.read_line()) {
      const std::string step = step_text(line);
      if (step.starts_with("pass 1 ")) start_pass_s = seconds_since(start);
      if (step.starts_with("event stream ended (closed by the portal)")) {
        ended = seconds_since(start);
        break;
      }
      seen += line + "\n";
    }
    // The reconnection tells how far the reading got.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool resumed = false;
    while (ended && !resumed && std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(resumed_mutex);
        resumed = resumed_from.has_value();
      }
      if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(program.pid(), SIGTERM);
    seen += program.read_to_end();
    const int status = program.wait();
    std::string from;
    {
      std::lock_guard lock(resumed_mutex);
      from = resumed_from.value_or("(none)");
      asked_s = asked_at ? std::chrono::duration<double>(*asked_at - start).count() : 0;
    }
    if (!ended || from != std::to_string(events) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr,
                   "the watch did not read the stream as expected (stream end %s, resumed from %s of %d, status %d):\n"
                   "%.3000s\n",
                   ended ? "seen" : "never seen", from.c_str(), events, status, seen.c_str());
      return std::nullopt;
    }
    return ended;
  };

  const tavrel::testing::ProgramDriver curl_driver("/usr/bin/curl");
  const std::vector<std::string> curl{"-N", "--silent", "--show-error", "--fail", "--cacert", lab.ca.ca_path().string(),
                                      "-H", "authorization: Bearer bench-token", "-o", "/dev/null", url};
  auto curl_run = [&]() -> std::optional<double> {
    const auto start = std::chrono::steady_clock::now();
    const auto result = curl_driver.run(curl, env, {}, std::chrono::seconds(120));
    const double took = seconds_since(start);
    if (result.exit_code != 0) {
      std::fprintf(stderr, "curl -N failed (exit %d): %.400s\n", result.exit_code, result.err.c_str());
      return std::nullopt;
    }
    return took;
  };

  if (!watch()) return 1;  // once first, so a failure shows before anything is measured
  std::vector<double> ours, baseline, start_passes, asked;
  for (int i = 0; i < runs; ++i) {
    const auto read = watch();
    const auto curled = curl_run();
    if (!read || !curled) return 1;
    ours.push_back(*read);
    start_passes.push_back(start_pass_s);
    asked.push_back(asked_s);
    baseline.push_back(*curled);
  }
  const double ours_s = tavrel::bench::middle_mean(ours);
  const double curl_s = tavrel::bench::middle_mean(baseline);
  std::printf("the watch asked for the stream %.1f ms after its start (middle mean)\n",
              tavrel::bench::middle_mean(asked) * 1e3);
  const auto late = std::count_if(start_passes.begin(), start_passes.end(), [](double s) { return s < 0; });
  if (late == 0)
    std::printf("the watch's start pass ended %.1f ms after its start (middle mean)\n",
                tavrel::bench::middle_mean(start_passes) * 1e3);
  else
    std::printf("the watch's start pass ended after the stream's end in %ld of %d runs\n", static_cast<long>(late), runs);
  constexpr double kAim = 1.2;
  const double ratio = ours_s / curl_s;
  std::printf("tavrel issues dispatch --watch, stream of %d events to its end: %8.1f ms, curl -N: %8.1f ms, ratio %.2fx "
              "(aim <= %.1fx)%s\n",
              events, ours_s * 1e3, curl_s * 1e3, ratio, kAim, ratio > kAim ? " MISSED" : "");
  lab.server.stop();
  return 0;
}
