#pragma once
// Delivery measures of one window: merges per day, lead time from claim to merge, change
// failure rate and time to restore main, with the reverts, how often main broke and whether
// it is red now. Pure computation over the lists one reading gathered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/health/health_inputs.hpp"

namespace tavrel::health {

/// One merged merge request: when it merged and when its work started.
struct MergeSample {
  std::int64_t merged_at = 0;
  std::int64_t start = 0;
  bool fallback = false;  ///< start is the merge request's creation, no claim was known
};

/// The delivery measures of one window.
struct DeliveryWindow {
  Window window;
  std::uint64_t merges = 0;
  double merges_per_day = 0.0;
  std::optional<std::uint64_t> lead_time_median_s;
  std::optional<std::uint64_t> lead_time_p90_s;
  std::uint64_t lead_time_fallbacks = 0;
  std::uint64_t reverts = 0;
  std::optional<std::uint64_t> main_broken;
  std::optional<double> change_failure_rate;
  std::optional<std::uint64_t> time_to_restore_median_s;
  std::optional<bool> main_red;
};

/// The leading run of hexadecimal digits of `text` when it holds at least 7 of them.
std::optional<std::string> revert_target(std::string_view text);

/// The revert entries of `window` from the revert log (records introduced by U+001E, each
/// "<committer time>\t<subject>\t<body>"): the reverted hash prefix, else "revert@<time>".
std::vector<std::string> collect_reverts(std::string_view log, const Window& window);

/// The value at nearest rank ceil(n * percent / 100) of the ascending `sorted`; none when empty.
std::optional<std::uint64_t> nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t percent);

/// The measures of `window` from every merge and main pipeline of the reading and the window's
/// own reverts.
DeliveryWindow compute_delivery_window(const Window& window, const std::vector<MergeSample>& merges,
                                       const std::vector<std::string>& reverts,
                                       const std::vector<MainPipeline>& pipelines);

/// The window as JSON: times as UTC text, absent values and ratios that are not finite as null.
nlohmann::json delivery_window_json(const DeliveryWindow& delivery);

}  // namespace tavrel::health
