// The watch's reader of the portal's event stream (`read_portal_events`) over 100,000 events
// against `curl -N --cacert` reading the same stream from the same loopback HTTPS server to
// /dev/null, interleaved in one run; each the mean of the middle half of its runs. The reader
// reads every event into a wake (their count and time checked), curl only moves the bytes. Aim:
// at most 1.5x.
// Run by hand: build/bench/event_stream/tavrel_event_stream_bench [runs].

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/lib/middle_mean.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/issues/watch/issues_watch.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace {

constexpr int kEvents = 100000;
constexpr int kEventsPerPiece = 100;
constexpr std::uint64_t kEventAt = 1798452000;  // 2026-12-28T10:00:00Z

std::vector<std::string> event_stream() {
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 1; i <= kEvents; ++i) {
    const std::string id = std::to_string(i);
    piece += "id: " + id + "\ndata: {\"kind\":\"issue.updated\",\"id\":\"" + id + "\",\"at\":\"2026-12-28T10:00:00Z\"}\n\n";
    if (i % kEventsPerPiece == 0) pieces.push_back(std::move(piece)), piece.clear();
  }
  return pieces;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 8;
  tavrel::testing::TestCa ca;
  tavrel::testing::LoopbackServer server(ca);
  tavrel::testing::Reply stream{200, "", "text/event-stream"};
  stream.chunks = event_stream();
  server.on("GET", "/api/events/stream", stream);
  const std::string url = server.url() + "/api/events/stream";

  auto client = tavrel::build_stream_http_client(tavrel::curl_client_factory(), ca.ca_pem());
  if (!client) {
    std::fprintf(stderr, "no stream client: %s\n", client.error().text().c_str());
    return 1;
  }
  tavrel::SystemClock clock;
  const tavrel::StreamTokenProvider tokens = [] {
    return std::expected<tavrel::MachineToken, std::string>(tavrel::MachineToken{"bench-token", 300});
  };
  // The stream's end is the run's end: the reader is not to reconnect.
  const tavrel::ReaderPause stop_at_end = [](std::chrono::milliseconds) { return false; };
  const std::atomic<bool> never{false};
  auto reader = [&] {
    tavrel::WakeChannel channel;
    tavrel::read_portal_events(**client, clock, tokens, tavrel::StreamReaderSettings{url}, channel, stop_at_end,
                               never);
    // The connection's reconnect and every event, merged in the channel as they came.
    std::uint64_t causes = 0;
    std::optional<std::uint64_t> earliest;
    while (auto wakes = channel.try_receive()) {
      if (wakes->representative.kind == tavrel::WakeMessage::Kind::notice) continue;
      causes += wakes->count;
      earliest = wakes->earliest_at;
    }
    if (causes != kEvents + 1 || earliest != kEventAt) {
      std::fprintf(stderr, "the reader gave %llu causes of %d\n", static_cast<unsigned long long>(causes), kEvents + 1);
      std::exit(1);
    }
  };

  tavrel::testing::EnvBuilder env;
  const tavrel::Env snapshot = env.build();
  const tavrel::testing::ProgramDriver curl_driver("/usr/bin/curl");
  const std::vector<std::string> curl{"-N", "--silent", "--show-error", "--fail", "--cacert", ca.ca_path().string(),
                                      "-H", "authorization: Bearer bench-token", "-o", "/dev/null", url};
  auto curl_run = [&] {
    const auto result = curl_driver.run(curl, snapshot, {}, std::chrono::seconds(120));
    if (result.exit_code != 0) {
      std::fprintf(stderr, "curl -N failed (exit %d): %.400s\n", result.exit_code, result.err.c_str());
      std::exit(1);
    }
  };

  reader();  // once first, so a failure shows before anything is measured
  std::vector<double> ours, baseline;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of(reader));
    baseline.push_back(seconds_of(curl_run));
  }
  const double ours_s = tavrel::bench::middle_mean(ours);
  const double curl_s = tavrel::bench::middle_mean(baseline);
  std::printf("event stream reader (%d events): %8.1f ms, curl -N: %8.1f ms, ratio %.2fx (aim <= 1.5x)\n", kEvents,
              ours_s * 1e3, curl_s * 1e3, ours_s / curl_s);
  server.stop();
  return 0;
}
