/*
 * Turns the quota texts of both cgroup versions into a processor count. Each parser only trims or
 * splits its own format; the shared division then answers none for a number that is unreadable or
 * zero.
 */
#include "cli/src/base/host/usable_processors.hpp"

#include <charconv>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace {

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A quota of "max" or "-1" fails to parse as unsigned and so becomes no quota; trailing
  // characters fail too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned> quota_over_period(std::string_view quota, std::string_view period) {
  const auto q = whole_number(quota);
  const auto p = whole_number(period);
  if (!q || !p || *q == 0 || *p == 0) return std::nullopt;
  // Rounds up: 150000 over 100000 gives 1 + 1 = 2, and 50000 over 100000 gives 1.
  const std::uint64_t count = *q / *p + (*q % *p != 0 ? 1 : 0);
  return count > 0xFFFFu ? 0xFFFFu : static_cast<unsigned>(count);
}

}  // namespace

std::optional<unsigned> processors_of_cpu_max(std::string_view cpu_max) {
  const auto fields = split_blank_fields(trim_ascii_space(cpu_max));
  if (fields.size() != 2) return std::nullopt;
  return quota_over_period(fields[0], fields[1]);
}

std::optional<unsigned> processors_of_cfs_quota(std::string_view quota_us, std::string_view period_us) {
  return quota_over_period(trim_ascii_space(quota_us), trim_ascii_space(period_us));
}

}  // namespace tavrel
