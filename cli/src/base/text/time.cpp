#include "cli/src/base/text/time.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cli/src/base/text/unicode.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace {

using Wide = __int128;

// Howard Hinnant's days-from-civil over eras of 400 years that begin on 1 March. In wide
// arithmetic any 64-bit year gives an exact answer; a year of four digits needs only 64 bits.
template <class Int>
Int days_from_civil_in(Int y, Int m, Int d) {
  y -= m <= 2 ? 1 : 0;
  Int era = (y >= 0 ? y : y - 399) / 400;
  Int yoe = y - era * 400;
  Int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  Int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Wide days_from_civil_wide(Wide y, Wide m, Wide d) { return days_from_civil_in<Wide>(y, m, d); }

// The offset east of UTC, in seconds, of a zone text that begins with "Z", "z", "+" or "-" (or
// is empty). Offsets are not range-checked; only unreadable ones refuse.
std::optional<Wide> zone_offset(std::string_view zone) {
  if (zone.empty() || zone == "Z" || zone == "z") return Wide{0};
  Wide sign = zone.front() == '-' ? -1 : 1;
  std::string_view rest = zone.substr(1);
  std::string_view hours_text = rest, minutes_text;
  bool has_minutes = true;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    hours_text = rest.substr(0, colon);
    minutes_text = rest.substr(colon + 1);
  } else if (rest.size() == 4) {
    hours_text = rest.substr(0, 2);
    minutes_text = rest.substr(2);
  } else {
    has_minutes = false;
  }
  auto hours = text_internal::parse_i64(hours_text);
  auto minutes = has_minutes ? text_internal::parse_i64(minutes_text) : std::optional<std::int64_t>(0);
  if (!hours || !minutes) return std::nullopt;
  return sign * (Wide{*hours} * 3600 + Wide{*minutes} * 60);
}

// The form nearly every stamp takes, "YYYY-MM-DDTHH:MM:SSZ" with "T" or "t" or a blank between
// and "Z" or "z" at the end, read at fixed places; none for anything else, which the general
// reading below then takes.
std::optional<Wide> parse_usual_form(std::string_view text) {
  if (text.size() != 20) return std::nullopt;
  const char* c = text.data();
  if (c[4] != '-' || c[7] != '-' || c[13] != ':' || c[16] != ':') return std::nullopt;
  if (c[10] != 'T' && c[10] != 't' && c[10] != ' ') return std::nullopt;
  if (c[19] != 'Z' && c[19] != 'z') return std::nullopt;
  bool digits = true;
  const auto number = [&](int at, int count) {
    unsigned value = 0;
    for (int i = at; i < at + count; ++i) {
      const unsigned digit = static_cast<unsigned char>(c[i]) - unsigned{'0'};
      digits = digits && digit <= 9;
      value = value * 10 + digit;
    }
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const unsigned hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
  if (!digits) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hours > 23 || minutes > 59 || seconds > 60)
    return std::nullopt;
  const std::int64_t days = days_from_civil_in<std::int64_t>(year, month, day);
  return Wide{days * 86400 + std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60 + seconds};
}

std::optional<Wide> parse_rfc3339_wide(std::string_view text) {
  using text_internal::parse_i64;
  if (auto usual = parse_usual_form(text)) return usual;
  text = trim_unicode_space(text);
  auto sep = text.find_first_of(" Tt");
  if (sep == std::string_view::npos) return std::nullopt;

  auto date = split_at(text.substr(0, sep), '-');
  if (date.size() != 3) return std::nullopt;
  auto year = parse_i64(date[0]), month = parse_i64(date[1]), day = parse_i64(date[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  std::string_view rest = text.substr(sep + 1);
  auto zone_at = rest.find_first_of("Zz+-");
  std::string_view zone = zone_at == std::string_view::npos ? std::string_view() : rest.substr(zone_at);
  auto time = split_at(rest.substr(0, zone_at), ':');
  if (time.size() < 2 || time.size() > 3) return std::nullopt;
  auto hours = parse_i64(time[0]), minutes = parse_i64(time[1]);
  std::optional<std::int64_t> seconds = 0;
  if (time.size() == 3) seconds = parse_i64(time[2].substr(0, time[2].find('.')));
  if (!hours || !minutes || !seconds) return std::nullopt;
  if (*hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59 || *seconds < 0 || *seconds > 60)
    return std::nullopt;

  auto offset = zone_offset(zone);
  if (!offset) return std::nullopt;
  Wide days = days_from_civil_wide(*year, *month, *day);
  return days * 86400 + Wide{*hours} * 3600 + Wide{*minutes} * 60 + *seconds - *offset;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  return static_cast<std::int64_t>(days_from_civil_wide(year, month, day));
}

CivilDate civil_from_days(std::int64_t days) {
  Wide z = Wide{days} + 719468;
  Wide era = (z >= 0 ? z : z - 146096) / 146097;
  Wide doe = z - era * 146097;
  Wide yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  Wide doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  Wide mp = (5 * doy + 2) / 153;
  Wide d = doy - (153 * mp + 2) / 5 + 1;
  Wide m = mp < 10 ? mp + 3 : mp - 9;
  Wide y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CivilDate{static_cast<std::int64_t>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::uint64_t system_unix_time() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // floor, so that a clock a fraction of a second before 1970 is still "before 1970"
  auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> parse_date_prefix(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&](std::size_t count) {
    for (std::size_t end = at + count; at < end; ++at)
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    return true;
  };
  const auto one_of = [&](std::string_view allowed) {
    if (at >= text.size() || allowed.find(text[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  if (!(digits(4) && one_of("-") && digits(2) && one_of("-") && digits(2) && one_of("Tt ") && digits(2) &&
        one_of(":") && digits(2) && one_of(":") && digits(2)))
    return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits(1)) return std::nullopt;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  }
  if (one_of("Zz")) {
    if (at != text.size()) return std::nullopt;
  } else if (!(one_of("+-") && digits(2) && one_of(":") && digits(2) && at == text.size())) {
    return std::nullopt;
  }
  return parse_rfc3339_seconds(text);
}

std::optional<std::uint64_t> parse_rfc3339_seconds(std::string_view text) {
  auto wide = parse_rfc3339_wide(text);
  if (!wide || *wide < 0 || *wide > Wide{std::numeric_limits<std::int64_t>::max()})
    return std::nullopt;
  return static_cast<std::uint64_t>(*wide);
}

std::optional<std::int64_t> parse_rfc3339_signed(std::string_view text) {
  auto wide = parse_rfc3339_wide(text);
  if (!wide || *wide < Wide{std::numeric_limits<std::int64_t>::min()} ||
      *wide > Wide{std::numeric_limits<std::int64_t>::max()})
    return std::nullopt;
  return static_cast<std::int64_t>(*wide);
}

std::string format_unix_time(std::uint64_t seconds) {
  // A time past the signed range (a saturated deadline) is the latest one that can be written,
  // never a date before now.
  constexpr auto latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return format_signed_unix_time(static_cast<std::int64_t>(std::min(seconds, latest)));
}

std::string format_signed_unix_time(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    days -= 1;
  }
  CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     of_day / 3600, of_day % 3600 / 60, of_day % 60);
}

std::optional<std::uint64_t> parse_decimal_seconds(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t hours_in_seconds(std::uint64_t hours) {
  constexpr std::uint64_t kHour = 3600;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  return hours > kLargest / kHour ? kLargest : hours * kHour;
}

std::uint64_t seconds_after(std::uint64_t at, std::uint64_t seconds) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  return at > kLargest - seconds ? kLargest : at + seconds;
}

}  // namespace tavrel
