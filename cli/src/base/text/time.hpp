#pragma once
// "Now", calendar arithmetic and RFC 3339 date-times. All times are whole seconds since
// 1970-01-01T00:00:00Z; fractions are dropped everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// A proleptic Gregorian date.
struct CivilDate {
  std::int64_t year;
  unsigned month;  ///< 1 to 12
  unsigned day;    ///< 1 to 31

  bool operator==(const CivilDate&) const = default;
};

/// Days from 1970-01-01 to the date; a day beyond its month's length counts on into the next
/// month. Years beyond about ±2.5e16 fall outside 64 bits and give a meaningless number.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

/// The date `days` days after 1970-01-01 (before it when negative).
CivilDate civil_from_days(std::int64_t days);

/// The system's wall clock in whole seconds (rounded down); 0 for any time before 1970.
std::uint64_t system_unix_time();

/// A whole number of seconds written as an optional "+" and ASCII digits only; none for any
/// other text or a number past 64 bits.
std::optional<std::uint64_t> parse_decimal_seconds(std::string_view text);

/// Reads an RFC 3339 date-time tolerantly (space or "t" as separator, no zone means UTC, optional
/// seconds, dropped fraction, +hh:mm/+hhmm/+hh offsets). None when refused or before 1970.
std::optional<std::uint64_t> parse_rfc3339_seconds(std::string_view text);

/// Reads a full RFC 3339 date-time only: the date, "T", "t" or a space, the time of day with
/// its seconds (a fraction is dropped), then "Z", "z" or a "+hh:mm"/"-hh:mm" offset. None for
/// any other text or an instant before 1970.
std::optional<std::uint64_t> parse_date_prefix(std::string_view text);

/// The same reader, keeping times before 1970 as negative seconds. None when refused, or when
/// the result does not fit in 64 bits.
std::optional<std::int64_t> parse_rfc3339_signed(std::string_view text);

/// `hours` in seconds; the largest count when that does not fit, so that a limit given in hours
/// never wraps to a short one.
std::uint64_t hours_in_seconds(std::uint64_t hours);

/// `at` plus `seconds`; the largest count when the sum does not fit.
std::uint64_t seconds_after(std::uint64_t at, std::uint64_t seconds);

/// YYYY-MM-DDTHH:MM:SSZ; values beyond the signed 64-bit range give its latest time.
std::string format_unix_time(std::uint64_t seconds);

/// YYYY-MM-DDTHH:MM:SSZ, times before 1970 included (-1 gives 1969-12-31T23:59:59Z).
std::string format_signed_unix_time(std::int64_t seconds);

}  // namespace tavrel
