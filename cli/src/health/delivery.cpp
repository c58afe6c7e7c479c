/*
 * Turns merges, a revert log and main's pipelines into the delivery figures of one window, and
 * those into JSON. collect_reverts runs first, as compute_delivery_window takes its entries
 * already limited to the window and filters only merges and pipelines itself. Pipelines outside
 * the window still matter as neighbours: one before it can show that main was green, one after it
 * can end a break. Figures with no data behind them stay empty and become null, distinct from
 * zero.
 */
#include "cli/src/health/delivery.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel::health {
namespace {


// Values above INT64_MAX are refused, since the cast to a signed time could not hold them.
std::optional<std::int64_t> committer_time(std::string_view text) {
  auto value = parse_decimal(trim_ascii_space(text));
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

nlohmann::json or_null(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<std::string> revert_target(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_hex_digit(text[n])) ++n;
  // Shorter runs are refused, so collect_reverts falls back to the revert's own time for them.
  if (n < 7) return std::nullopt;
  return std::string(text.substr(0, n));
}

std::vector<std::string> collect_reverts(std::string_view log, const Window& window) {
  constexpr std::string_view kPhrase = "This reverts commit ";
  std::vector<std::string> entries;
  std::size_t at = 0;
  // `<=` lets the last piece, which has no separator after it, go through the loop; `at` is then
  // set to size + 1 to end it.
  while (at <= log.size()) {
    auto next = log.find('\x1e', at);
    std::string_view piece = log.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next == std::string_view::npos ? log.size() + 1 : next + 1;
    auto tab = piece.find('\t');
    // Also skips the empty piece in front of the first separator.
    if (tab == std::string_view::npos) continue;
    auto time = committer_time(piece.substr(0, tab));
    if (!time || !in_window(window, *time)) continue;
    std::string_view rest = piece.substr(tab + 1);
    auto second = rest.find('\t');
    std::string_view subject = rest.substr(0, second);
    std::string_view body = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    if (!subject.starts_with("Revert \"")) continue;
    std::optional<std::string> target;
    if (auto phrase = body.find(kPhrase); phrase != std::string_view::npos) {
      target = revert_target(body.substr(phrase + kPhrase.size()));
    }
    // The time keeps reverts without a readable hash apart, so they count separately in the
    // failure set unless they share a second.
    entries.push_back(target ? *target : "revert@" + std::to_string(*time));
  }
  return entries;
}

std::optional<std::uint64_t> nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t percent) {
  if (sorted.empty()) return std::nullopt;
  const std::uint64_t n = sorted.size();
  // Integer form of the rounded-up rank: 10 values at 90 percent give (900 + 99) / 100 = 9, the
  // ninth value. `percent` must not exceed 100, or the index runs past the end; the max below
  // covers a percent of 0.
  const std::uint64_t rank = (n * percent + 99) / 100;
  return sorted[std::max<std::uint64_t>(rank, 1) - 1];
}

DeliveryWindow compute_delivery_window(const Window& window, const std::vector<MergeSample>& merges,
                                       const std::vector<std::string>& reverts,
                                       const std::vector<MainPipeline>& pipelines) {
  DeliveryWindow out;
  out.window = window;
  std::vector<std::uint64_t> leads;
  for (const auto& merge : merges) {
    if (!in_window(window, merge.merged_at)) continue;
    ++out.merges;
    if (merge.fallback) ++out.lead_time_fallbacks;
    // Work recorded as starting after its merge counts as 0 seconds; without the check the
    // unsigned cast would make it huge.
    leads.push_back(merge.start > merge.merged_at ? 0 : static_cast<std::uint64_t>(merge.merged_at - merge.start));
  }
  std::sort(leads.begin(), leads.end());
  out.lead_time_median_s = nearest_rank(leads, 50);
  out.lead_time_p90_s = nearest_rank(leads, 90);
  out.merges_per_day = static_cast<double>(out.merges) / (static_cast<double>(window.to - window.from) / 86400.0);

  // Breaks and restores are read from neighbours in creation order, so a sorted copy is needed
  // whatever order the caller has.
  std::vector<MainPipeline> sorted = pipelines;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const MainPipeline& a, const MainPipeline& b) { return a.created_at < b.created_at; });
  std::vector<std::size_t> transitions;
  std::optional<std::size_t> last_in_window;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (!in_window(window, sorted[i].created_at)) continue;
    last_in_window = i;
    // A break is a failure right after a success, so a run of red pipelines counts once. The one
    // before may lie outside the window, and a first known pipeline that failed is no break.
    if (i >= 1 && !sorted[i].ok && sorted[i - 1].ok) transitions.push_back(i);
  }
  // With no pipeline in the window both stay empty: nothing is known of main, which is not the
  // same as zero breaks.
  if (last_in_window) {
    out.main_broken = transitions.size();
    out.main_red = !sorted[*last_in_window].ok;
  }
  std::vector<std::uint64_t> restores;
  for (std::size_t i : transitions) {
    // The first later success ends the break, even past the window's end. A break with none adds
    // no sample, so the median covers restored breaks only.
    for (std::size_t j = i + 1; j < sorted.size(); ++j) {
      if (!sorted[j].ok) continue;
      const std::int64_t took = sorted[j].updated_at - sorted[i].created_at;
      restores.push_back(took < 0 ? 0 : static_cast<std::uint64_t>(took));
      break;
    }
  }
  std::sort(restores.begin(), restores.end());
  out.time_to_restore_median_s = nearest_rank(restores, 50);

  out.reverts = reverts.size();
  if (out.merges > 0 && last_in_window) {
    // A set, so a commit reverted twice is one failure. Failures can outnumber merges, hence the
    // cap at 1.0.
    std::set<std::string> failed(reverts.begin(), reverts.end());
    for (std::size_t i : transitions) failed.insert(sorted[i].sha);
    out.change_failure_rate = std::min(1.0, static_cast<double>(failed.size()) / static_cast<double>(out.merges));
  }
  return out;
}

nlohmann::json delivery_window_json(const DeliveryWindow& delivery) {
  auto ratio = [](std::optional<double> value) {
    return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  return {
      {"change_failure_rate", ratio(delivery.change_failure_rate)},
      {"from", gitlab_time(delivery.window.from)},
      {"lead_time_fallbacks", delivery.lead_time_fallbacks},
      {"lead_time_median_s", or_null(delivery.lead_time_median_s)},
      {"lead_time_p90_s", or_null(delivery.lead_time_p90_s)},
      {"main_broken", or_null(delivery.main_broken)},
      {"main_red", delivery.main_red ? nlohmann::json(*delivery.main_red) : nlohmann::json(nullptr)},
      {"merges", delivery.merges},
      {"merges_per_day", ratio(delivery.merges_per_day)},
      {"reverts", delivery.reverts},
      {"time_to_restore_median_s", or_null(delivery.time_to_restore_median_s)},
      {"to", gitlab_time(delivery.window.to)},
  };
}

}  // namespace tavrel::health
