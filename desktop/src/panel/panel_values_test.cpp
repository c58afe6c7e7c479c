/*
 * Runs the value checks over tables of inputs, each paired with the expected answer, and compares
 * error texts word for word. Changing a message in the checks therefore means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include "desktop/src/panel/panel_values.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;

TEST(PanelValues, TimesAndClockTimesAreReadByTheirShape) {
  struct Case {
    std::string text;
    bool rfc3339;
    bool clock;
  };
  // Each refused text aims at one rule. "T2026-03-29-02:30" has a fitting length and only allowed
  // characters, and fails because it starts with no digit. The full-width zero takes three bytes
  // in UTF-8, so its text has seven bytes instead of five.
  const std::vector<Case> cases = {
      {"2026-03-29T02:30:00+02:00", true, false}, {"2026-03-29T00:30Z", true, false},
      {"2026-03-29T02:30:00.123456789+02:00", true, false}, {"2026-03-29t02:30:00z", false, false},
      {"2026-03-29 02:30:00Z", false, false}, {"T2026-03-29-02:30", false, false},
      {"00:00", false, true}, {"23:59", false, true}, {"24:00", false, false}, {"12:60", false, false},
      {"7:30", false, false}, {"07-30", false, false}, {"０7:30", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(check_rfc3339_time(c.text).has_value(), c.rfc3339);
    EXPECT_EQ(check_clock_time(c.text).has_value(), c.clock);
  }
  EXPECT_EQ(check_rfc3339_time("2026-03-29").error(), R"("2026-03-29" is not an RFC 3339 time)");
  EXPECT_EQ(check_clock_time("9:00").error(), R"("9:00" is not a time)");
}

TEST(PanelValues, TimeZonesAreNamesOfZones) {
  for (const char* ok : {"Europe/Paris", "UTC", "Etc/GMT+1", "America/Port_of_Spain"}) EXPECT_TRUE(check_time_zone(ok)) << ok;
  // In turn: an offset, a leading digit, a space inside, and the empty text.
  for (const char* bad : {"+01:00", "1Europe", "Europe/ Paris", ""}) EXPECT_FALSE(check_time_zone(bad)) << bad;
}

TEST(PanelValues, AChangeStartIsNowTheNextWindowOrATime) {
  struct Case {
    json when;
    std::vector<std::string> words;
    std::string error;
  };
  // An empty `error` marks a case that must succeed. The "note" member shows that extra members
  // are ignored, and the last two cases show the two error forms: the whole value for a non-text
  // "at", only the text for a malformed one.
  const std::vector<Case> cases = {
      {nullptr, {}, ""},
      {"now", {}, ""},
      {"next_window", {"--next-window"}, ""},
      {{{"at", "2026-03-29T02:30:00Z"}, {"note", 1}}, {"--at", "2026-03-29T02:30:00Z"}, ""},
      {"Now", {}, R"("Now" is not a time)"},
      {5, {}, "5 is not a time"},
      {{{"at", 5}}, {}, R"({"at":5} is not a time)"},
      {json::array(), {}, "[] is not a time"},
      {{{"at", "2026-03-29"}}, {}, R"("2026-03-29" is not an RFC 3339 time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when.dump());
    const auto when = read_change_when(c.when);
    if (!c.error.empty()) {
      EXPECT_EQ(when.error(), c.error);
      continue;
    }
    // Has to stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(when) << when.error();
    EXPECT_EQ(when_arguments(*when), c.words);
  }
}

TEST(PanelValues, AWindowIsItsDaysAndHours) {
  struct Case {
    json window;
    std::string expect;
  };
  // The second case fixes that repeated days and a window running past midnight are kept as sent.
  const std::vector<Case> cases = {
      {{{"days", {"sat", "sun"}}, {"start", "02:00"}, {"end", "06:00"}}, "sat,sun 02:00-06:00"},
      {json::array({{"sat", "sat"}, "22:00", "02:00"}), "sat,sat 22:00-02:00"},
      {{{"days", {"sat", "Sun"}}, {"start", "02:00"}, {"end", "06:00"}}, R"(["sat", "Sun"] are not days of the week)"},
      {{{"days", json::array()}, {"start", "02:00"}, {"end", "06:00"}}, "[] are not days of the week"},
      {{{"days", {"mon"}}, {"start", "02:00"}, {"end", "24:00"}}, R"("24:00" is not a time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window.dump());
    const auto text = window_text(c.window);
    // One column serves both outcomes: the window's text on success, the error otherwise.
    EXPECT_EQ(text ? *text : text.error(), c.expect);
  }
}

}  // namespace
}  // namespace tavrel::desktop
