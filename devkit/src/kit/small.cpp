/*
 * Parses and formats short texts such as port lists, memory reports, durations and relative paths
 * without keeping any state. The parsers cut their input into views, trim them and pass the digits
 * to one shared bounded number reader, so bad input ends as an empty optional instead of an
 * exception. Only the clock function depends on anything besides its arguments.
 */
#include "devkit/src/kit/small.hpp"

#include <chrono>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::kit {
namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

// Reads the whole text as decimal digits after at most one "+"; an empty text, a sign alone or any
// other character gives none. `max` must be at least 9, or the subtraction below could wrap.
std::optional<std::uint64_t> unsigned_number(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot overflow. With max 65535 and n = 6553, a digit 5
    // passes (65530 / 10 = 6553) and a digit 6 does not (65529 / 10 = 6552).
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::optional<std::vector<PortRange>> parse_port_ranges(std::string_view text) {
  std::vector<PortRange> ranges;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(',', start);
    const std::string_view item = trim_ascii_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    // Only the first dash splits; a second one stays in the upper part, where the number reader
    // refuses it.
    const std::size_t dash = item.find('-');
    const std::string_view low_text = trim_ascii_space(item.substr(0, dash));
    const std::string_view high_text = dash == std::string_view::npos ? low_text : trim_ascii_space(item.substr(dash + 1));
    const auto low = unsigned_number(low_text, 65535);
    const auto high = unsigned_number(high_text, 65535);
    // An empty text still yields one empty item and fails here, so a returned list is never empty.
    if (!low || !high || *low < 1024 || *high < *low) return std::nullopt;
    ranges.push_back({static_cast<std::uint16_t>(*low), static_cast<std::uint16_t>(*high)});
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return ranges;
}

bool port_in_ranges(std::uint16_t port, std::span<const PortRange> ranges) {
  for (const PortRange& r : ranges) {
    if (r.low <= port && port <= r.high) return true;
  }
  return false;
}

std::int64_t precise_unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A plain duration_cast would round toward zero and turn half a second before 1970 into 0
  // instead of -1.
  return std::chrono::floor<std::chrono::seconds>(now).count();
}

std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::size_t start = 0;
  while (start < meminfo.size()) {
    std::size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    const std::string_view line = meminfo.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    // The whole trimmed name must match, so "MemAvailableX" does not count as "MemAvailable".
    if (colon == std::string_view::npos || trim_ascii_space(line.substr(0, colon)) != key) continue;
    std::string_view rest = trim_ascii_space(line.substr(colon + 1));
    const std::size_t gap = rest.find_first_of(kSpace);
    const std::string_view number = rest.substr(0, gap);
    const std::string_view after = gap == std::string_view::npos ? std::string_view{} : trim_ascii_space(rest.substr(gap));
    const std::string_view unit = after.substr(0, after.find_first_of(kSpace));
    const auto kb = unsigned_number(number, UINT64_MAX);
    // An unreadable line is skipped rather than ending the search, so a later line with the same
    // key can still answer.
    if (!kb || (!unit.empty() && unit != "kB")) continue;
    // Beyond 2^54 kB the byte count no longer fits; such a line is not believed.
    if (*kb >= (1ull << 54)) continue;
    return *kb * 1024;
  }
  return std::nullopt;
}

std::string format_time_left(std::uint64_t s) {
  if (s >= 86400) {
    // Minutes are dropped once there are days: 90000 seconds leave 3600 after one day and give "1d
    // 1h".
    const std::uint64_t hours = (s % 86400) / 3600;
    return hours > 0 ? fmt::format("{}d {}h", s / 86400, hours) : fmt::format("{}d", s / 86400);
  }
  if (s >= 3600) return fmt::format("{}h", s / 3600);
  return fmt::format("{}m", s == 0 ? 0 : std::max<std::uint64_t>(1, s / 60));
}

bool valid_relative_location(std::string_view path, std::uint64_t number) {
  if (number < 1 || number >= (1ull << 53) || path.size() > 200) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    // A leading, trailing or doubled "/" leaves an empty segment, so this also refuses absolute
    // paths and the empty path.
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The result is a view into the argument and must not outlive its text. A path that ends in "/"
// gives an empty segment.
std::string_view repository_last_segment(std::string_view repository) {
  const std::size_t slash = repository.rfind('/');
  return slash == std::string_view::npos ? repository : repository.substr(slash + 1);
}

std::set<std::string> lowercase_name_set(std::span<const std::string> names) {
  std::set<std::string> out;
  for (const std::string& name : names) {
    // Trims Unicode spaces too, so a name made only of no-break spaces counts as blank.
    const std::string_view n = trim_unicode_space(name);
    if (n.empty()) continue;
    out.insert(ascii_lower(n));
  }
  return out;
}

}  // namespace tavrel::kit
