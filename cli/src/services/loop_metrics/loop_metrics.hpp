#pragma once
// The issue loop's Prometheus families, recomputed whole from the loop-metrics spool at every
// push: the dispatcher's set (watcher passes, wake-ups, latency, tokens, cost) and the gate's
// set (issue-to-main time, merges, reverts, what the last evaluation left unmerged). Each job
// pushes only its own set, so neither overwrites the other's series.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/metrics_push/metrics_push.hpp"

namespace tavrel {

/// The wake-latency buckets' upper bounds, in seconds.
inline constexpr std::array<std::uint64_t, 7> kWakeLatencyBounds{1, 5, 10, 30, 60, 120, 300};

/// One job's wake-latency histogram: cumulative bucket counts, the count and the sum (seconds).
struct LatencyHistogram {
  std::array<double, kWakeLatencyBounds.size()> buckets{};
  double count = 0;
  double sum = 0;
};

/// The four token kinds a run record's "tokens" carries besides "total", in their order.
inline constexpr std::array<const char*, 4> kTokenKinds{"input", "output", "cache_read", "cache_write"};

/// The spool tallied in one pass; every table ordered by its key.
struct LoopTally {
  std::map<std::tuple<std::string, std::string, std::string>, double> wake_passes;  // job, cause, outcome
  std::map<std::string, double> coalesced;                                          // job
  std::map<std::string, double> rate_caps;                                          // job
  std::map<std::string, double> last_pass;                                          // job
  std::map<std::string, LatencyHistogram> latency;                                  // job
  std::map<std::pair<std::string, std::uint64_t>, double> merges;                   // area, tier
  std::map<std::pair<std::string, std::string>, double> reverts;                    // area, outcome
  std::map<std::uint64_t, std::pair<std::string, double>> issue_to_main;            // issue -> area, seconds
  std::map<std::pair<std::string, std::size_t>, double> tokens;                     // model, index in kTokenKinds
};

/// Tallies the spool's records (file order); `now` bounds the 7-day issue-to-main window.
LoopTally tally_loop_events(const std::vector<nlohmann::json>& records, std::uint64_t now);

/// The families of the dispatcher (`gate` false) or of the gate as Prometheus text; empty when
/// there is nothing to say. Prices come from TAVREL_LOOP_PRICE_<MODEL>.
std::string aggregate_loop_metrics(bool gate, const std::vector<nlohmann::json>& records,
                                   const std::optional<nlohmann::json>& snapshot, std::uint64_t now, const Env& env);

/// `url` with the gate's job label as a query parameter, so the store tells its series apart.
std::string with_gate_job_label(std::string_view url);

/// What the end-of-pass push needs besides the run's output and environment.
struct LoopMetricsPush {
  HttpClientFactory& http;
  std::optional<std::string> pem;  ///< the pinned lab authority, when there is one
  std::chrono::milliseconds limit = kMetricsPushLimit;
};

/// The end of a dispatcher pass (`gate` false) or of a merging gate run: reads the spool and
/// the gate snapshot, and pushes the job's families to TAVREL_LOOP_METRICS_PUSH (or the
/// address derived from the lab's GitLab host). Off, no address, no spool or nothing to say:
/// nothing is sent. A failed push, or an address `loop_metrics_push_url` refuses, is one warning
/// "loop metrics: ..."; nothing else changes.
void write_loop_metrics(Output& out, const Env& env, const LoopMetricsPush& push, bool gate);

/// The address the end-of-pass push goes to (with the gate's job label for `gate`), a user and
/// password in it read as its credential; none when pushing is off or has no address. Refused
/// with "TAVREL_LOOP_METRICS_PUSH: <address, its user-info masked> carries a password, and <the
/// secrets rule's refusal>".
std::optional<std::expected<GivenUrl, std::string>> loop_metrics_push_url(const Env& env, bool gate);

/// The start of a pass that will push (a live dispatcher pass, a merging gate run): an address
/// `loop_metrics_push_url` refuses fails with its refusal (exit 2) before the pass does anything.
std::expected<void, CommandError> check_loop_metrics_push(const Env& env, bool gate);

/// `write_loop_metrics` with the run's output, environment, HTTP clients and the lab authority
/// pinned in its configuration folder.
void write_loop_metrics(RunContext& ctx, bool gate);

}  // namespace tavrel
