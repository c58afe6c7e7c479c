/*
 * Checks the date-time readers, the formatters and the calendar arithmetic against tables of known
 * answers, along with the clock settings taken from the environment and the line stamped with the
 * time of day. Where functions overlap, one table serves them together, so that their answers
 * cannot drift apart. Tests that touch the real clock cannot know the time, so they bound it or
 * check only the shape of the text.
 */
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/text/time.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <limits>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/output/clock_line.hpp"

namespace tavrel {
namespace {

// Day 19787 times 86400 is 1709596800, and 07:08:09 adds 25689 seconds.
constexpr std::int64_t kExample = 1709622489;  // 2024-03-05T07:08:09Z

// The rows hold real dates only, because each is converted both ways and must come back unchanged.
// From -1-12-31 to 0-03-01 is 61 days, so year 0 exists and has a 29 February.
TEST(CivilDays, MatchesKnownDays) {
  struct Case {
    CivilDate date;
    std::int64_t days;
  };
  const Case cases[] = {
      {{1970, 1, 1}, 0},       {{1969, 12, 31}, -1},      {{2000, 3, 1}, 11017},
      {{2000, 2, 29}, 11016},  {{1900, 3, 1}, -25508},    {{2024, 3, 5}, 19787},
      {{0, 3, 1}, -719468},    {{-1, 12, 31}, -719529},   {{9999, 12, 31}, 2932896},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(days_from_civil(c.date.year, c.date.month, c.date.day), c.days);
    EXPECT_EQ(civil_from_days(c.days), c.date);
  }
  // A day beyond the month's length counts on into the next month.
  EXPECT_EQ(days_from_civil(2024, 2, 31), days_from_civil(2024, 3, 2));
}

TEST(EnvNumbers, OnlyPlainDecimalNumbersOverride) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> number;  // none: the default applies
  };
  // 18446744073709551616 is one past the 64-bit maximum and must fall back to the default rather
  // than wrap to 0.
  const Case cases[] = {
      {"1700000000", 1700000000},
      {"+5", 5},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"2.5", std::nullopt},
      {" 5", std::nullopt},
      {" 30", std::nullopt},
      {"30 ", std::nullopt},
      {"++5", std::nullopt},
      {"+", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // Both variables get the same text, so one row tests both settings. The poll interval defaults
  // to 5, which means that "+5" proves something only through now_unix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Env::Vars vars;
    if (c.value) {
      vars["TAVREL_NOW_UNIX"] = *c.value;
      vars["TAVREL_POLL_SECONDS"] = *c.value;
    }
    Env env(vars, "/");
    // A poll no longer than the longest wait the program makes.
    EXPECT_EQ(poll_interval_secs(env), std::min<std::uint64_t>(c.number.value_or(5), kLongestWaitSeconds));
    if (c.number) {
      EXPECT_EQ(now_unix(env), *c.number);
    } else {
      // The clock may tick between two calls, so a test for equality could fail by a second; a
      // reading on either side bounds the answer instead.
      std::uint64_t before = system_unix_time();
      std::uint64_t now = now_unix(env);
      EXPECT_GE(now, before);
      EXPECT_LE(now, system_unix_time());
    }
  }
}

// Fails on a machine whose clock stands before 5 March 2024, for example one reset to 1970.
TEST(SystemUnixTime, IsAfterThisCodeWasWritten) {
  EXPECT_GT(system_unix_time(), static_cast<std::uint64_t>(kExample));
}

TEST(ParseRfc3339, TolerantReader) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> seconds;  // from the signed reader; none: refused
  };
  // An offset is taken away from the local time: 01:38:09 at -0530 becomes 01:38:09 plus 5:30,
  // which is 07:08:09. Missing seconds count as 0, hence kExample - 9. Second 60 passes but 61
  // does not.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-05T07:08:09Z", kExample},
      {"2024-03-05 07:08:09Z", kExample},
      {"2024-03-05t07:08:09z", kExample},
      {"2024-03-05T07:08:09.999Z", kExample},
      {"2024-03-05T07:08:09.Z", kExample},
      {"2024-03-05T09:08:09+02:00", kExample},
      {"2024-03-05T09:08:09+0200", kExample},
      {"2024-03-05T09:08:09+02", kExample},
      {"2024-03-05T02:08:09-05:00", kExample},
      {"2024-03-05T01:38:09-0530", kExample},
      {"2024-03-05T07:08:09", kExample},
      {"2024-03-05T07:08", kExample - 9},
      {"  2024-03-05T07:08:09Z \t\n", kExample},
      {"+2024-03-05T07:08:09Z", kExample},
      {"2024-03-05T+07:08:09Z", std::nullopt},  // the "+" starts the zone
      {"2016-12-31T23:59:60Z", 1483228800},    // a leap second is the next minute
      {"2024-02-31T00:00:00Z", 1709337600},    // read as 2024-03-02
      {"1969-12-31T23:59:59Z", -1},
      {"1900-01-01T00:00:00Z", -2208988800},
      {"2024-03-05", std::nullopt},
      {"2024-03-05T07", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T07:60:00Z", std::nullopt},
      {"2024-03-05T07:08:61Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-03-32T00:00:00Z", std::nullopt},
      {"2024-03-00T00:00:00Z", std::nullopt},
      {"2024-03-05T07:08:09:10Z", std::nullopt},
      {"-2024-03-05T07:08:09Z", std::nullopt},
      {"2024-03T07:08:09Z", std::nullopt},
      {"2024-03-05-01T07:08:09Z", std::nullopt},
      {"2024-03-05T07:08:09+", std::nullopt},
      {"2024-03-05T07:08:09+02:", std::nullopt},
      {"2024-03-05T07:08:09+ab:00", std::nullopt},
      {"2024-03-05T07:08:09Zjunk", std::nullopt},
      {"2024-03-05T07:08:.5Z", std::nullopt},
      {"2024-03-05Tab:08:09Z", std::nullopt},
      {"", std::nullopt},
      // Far outside 64-bit seconds: refused rather than wrapped.
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"2024-03-05T07:08:09+9223372036854775807", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339_signed(c.text), c.seconds);
    std::optional<std::uint64_t> unsigned_seconds;
    // A negative answer, such as -1 for 1969-12-31T23:59:59Z, becomes none for the unsigned
    // reader.
    if (c.seconds && *c.seconds >= 0) unsigned_seconds = static_cast<std::uint64_t>(*c.seconds);
    EXPECT_EQ(parse_rfc3339_seconds(c.text), unsigned_seconds);
  }
}

// The usual 20-character stamp has a quicker reading of its own; it must answer as the general
// one does (reached here through a trailing blank) for every byte changed anywhere in it.
TEST(ParseRfc3339, TheUsualFormReadsAsAnyOtherForm) {
  // All are 20 characters long and bring in the awkward cases: a leap second, a day past the
  // month's end, year 0 and a time before 1970.
  const std::string stamps[] = {"2024-03-05T07:08:09Z", "2016-12-31t23:59:60z", "2024-02-31 00:00:00Z",
                                "0000-03-01T00:00:00Z", "1969-12-31T23:59:59Z"};
  // With 5 stamps of 20 places and 15 replacements this makes 1500 texts. Where a replacement
  // equals the character already there, the unchanged stamp is tested.
  const std::string replacements = "0159-+:. tTzZa\x7f";
  for (const std::string& stamp : stamps) {
    for (std::size_t at = 0; at < stamp.size(); ++at) {
      for (char c : replacements) {
        std::string text = stamp;
        text[at] = c;
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_rfc3339_signed(text), parse_rfc3339_signed(text + " "));
        EXPECT_EQ(parse_rfc3339_seconds(text), parse_rfc3339_seconds(text + " "));
      }
    }
  }
}

// The strict reader takes a whole date-time with its zone; what the tolerant one fills in
// (no zone, no seconds, a short offset) is no instant here.
TEST(ParseDatePrefix, OnlyAFullDateTimeWithItsZone) {
  // A fraction needs a digit here: ".123Z" is read and ".Z" refused, while the tolerant table
  // accepts an empty fraction. Blanks around the text are refused as well.
  const struct Case {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"2024-03-05T07:08:09Z", 1709622489},
      {"2024-03-05t07:08:09z", 1709622489},
      {"2024-03-05 07:08:09.123Z", 1709622489},
      {"2024-03-05T09:08:09+02:00", 1709622489},
      {"2024-03-05T02:08:09-05:00", 1709622489},
      {"2024-03-05T07:08:09", std::nullopt},
      {"2024-03-05T07:08Z", std::nullopt},
      {"2024-03-05T09:08:09+0200", std::nullopt},
      {"2024-03-05T09:08:09+02", std::nullopt},
      {"2024-03-05T07:08:09.Z", std::nullopt},
      {"2024-03-05T07:08:09Z ", std::nullopt},
      {" 2024-03-05T07:08:09Z", std::nullopt},
      {"2024-3-05T07:08:09Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_date_prefix(c.text), c.seconds);
  }
}

TEST(FormatUnixTime, WritesUtcDateTimes) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  // The year is padded to four digits but not limited to them: 253402300799 is the last second of
  // 9999, and one second more gives a five-digit year.
  const Case signed_cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {kExample, "2024-03-05T07:08:09Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {-2208988800, "1900-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_signed_unix_time(c.seconds), c.text);
    if (c.seconds >= 0) {
      EXPECT_EQ(format_unix_time(static_cast<std::uint64_t>(c.seconds)), c.text);
    }
    if (c.seconds > 0 && c.seconds < 253402300800) {
      EXPECT_EQ(parse_rfc3339_signed(c.text), c.seconds);
    }
  }
  // A saturated deadline (a huge grace added to now) is far ahead, never 1970.
  EXPECT_EQ(format_unix_time(std::uint64_t{1} << 63), "292277026596-12-04T15:30:07Z");
  EXPECT_EQ(format_unix_time(std::numeric_limits<std::uint64_t>::max()), "292277026596-12-04T15:30:07Z");
  // The lowest value has no positive counterpart in 64 bits, so a formatter that flipped the sign
  // first would overflow on it.
  EXPECT_EQ(format_signed_unix_time(std::numeric_limits<std::int64_t>::min()),
            "-292277022657-01-27T08:29:52Z");
}

// The date is dropped and the time is in UTC. 86399 is the last second of a day, and an empty
// message still leaves the blank after the time.
TEST(ClockLine, TimeOfDayAndMessage) {
  EXPECT_EQ(format_clock_line(kExample, "hello"), "==> 07:08:09 hello\n");
  EXPECT_EQ(format_clock_line(0, ""), "==> 00:00:00 \n");
  EXPECT_EQ(format_clock_line(86399, "late"), "==> 23:59:59 late\n");
}

TEST(ClockLine, PrintsOnStandardErrorInBothModes) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    StringWriter out, err;
    Output output(out, err, json);
    print_clock_line(output, "regression found");
    EXPECT_EQ(out.text(), "");
    // The time printed is the current one, so only its width is known: 4 characters of "==> " and
    // 8 of time put the rest at 12. The size is asserted because substr(12) throws on a shorter
    // text.
    ASSERT_EQ(err.text().size(), std::string("==> 00:00:00 regression found\n").size());
    EXPECT_EQ(err.text().substr(0, 4), "==> ");
    EXPECT_EQ(err.text().substr(12), " regression found\n");
  }
}

}  // namespace
}  // namespace tavrel
