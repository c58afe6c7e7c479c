// The version rules of the lines and the pieces of the `vm lines` answer.

#include "cli/src/vm/images/image_lines.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

// Pins the version rules, the decoding of a lines answer and the age text of the lines table.
// Answers are built as JSON and go through `parse_image_lines`, whose result `find_line_build`
// then searches. The age tests instead fill a `LinesInput` by hand and follow it through
// `read_image_lines` into `render_image_lines`, or give `render_version_age` one cell directly.
// The tests share no state, so their order does not matter.
TEST(ImageLines, VersionRules) {
  struct Line {
    const char* version;
    std::optional<std::string> line;
  };
  for (const Line& c : std::vector<Line>{{"4.2.0-next.17", "next"}, {"4.2.0-release.3", "release"}, {"4.2.0-next", {}},
                                         {"4.2.0-next.", {}}, {"4.2.0-next.17+b", {}}, {"4.2.0-beta.1", {}}, {"4.2.0", {}}}) {
    EXPECT_EQ(parse_line_version(c.version), c.line) << c.version;
  }
  EXPECT_EQ(line_build_number("4.2.0-next.17"), 17u);
  EXPECT_EQ(line_build_number("4.2.0-next.x"), 0u);
  EXPECT_EQ(line_build_number("4.2.0-next.99999999999999999999"), 0u);
  struct Order {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  for (const Order& c : std::vector<Order>{{"4.2.0-next.10", "4.2.0-next.9", std::strong_ordering::greater},
                                           {"4.2.0-next.9", "4.2.0-release.1", std::strong_ordering::less},
                                           {"4.2.0", "4.2.0-release.5", std::strong_ordering::greater},
                                           {"4.2.0-next", "4.2.0-next.1", std::strong_ordering::less},
                                           {"4.2.0-1", "4.2.0-a", std::strong_ordering::less},
                                           {"4.2", "4.2.0", std::strong_ordering::equal},
                                           {"4.3.0-next.1", "4.2.9", std::strong_ordering::greater}}) {
    EXPECT_EQ(compare_build_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(ImageLines, NewestBuildOfALine) {
  // "portal" comes twice and "web" has neither "released" nor "lines": both are accepted, so a
  // missing list is no error.
  auto lines = parse_image_lines(json{{"applications",
                                       {{{"name", "portal"},
                                         {"lines", {{"next", {{{"version", "1.0.0-next.9"}}, {{"version", "1.0.0-next.10"}},
                                                              {{"version", "1.0.0-next.2"}}, {{"version", "1.0.0-next.10"},
                                                              {"digest", "second"}}}}}}},
                                        {{"name", "portal"}, {"lines", {{"next", {{{"version", "2.0.0-next.1"}}}}}}},
                                        {{"name", "web"}}}}});
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(find_line_build(*lines, "portal", "next").value(), "2.0.0-next.1");  // the later entry wins
  // A choice that names no line comes back as it is, without a look at whether such a build
  // exists.
  EXPECT_EQ(find_line_build(*lines, "portal", "4.0").value(), "4.0");
  auto missing = find_line_build(*lines, "web", "release");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "web has no build on the release line yet");
  EXPECT_EQ(missing.error().code, 5);
  EXPECT_EQ(missing.error().next, "tavrel vm lines (the builds each line has)");

  // x.10 and y.10 share build number 10, so the front must be the one that came first in the
  // answer. As text, x.9 would sort above x.10.
  auto sorted = parse_image_lines(json{{"applications", {{{"name", "a"}, {"lines", {{"next", {{{"version", "x.9"}}, {{"version", "x.10"}, {"digest", "first"}}, {{"version", "y.10"}}, {{"version", "x.2"}}}}}}}}}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->at("a").lines.at("next").front().digest, "first");
  // A "released" that is present but null fails the whole answer, unlike one that is left out.
  EXPECT_FALSE(parse_image_lines(json{{"applications", {{{"name", "a"}, {"released", nullptr}}}}}));
}

TEST(ImageLines, AgesAndTheNotEnrolledLine) {
  LinesByApp lines;
  lines["portal"].lines["next"] = {{"1.0.0-next.1", "2027-01-15T06:00:01Z", std::nullopt}};
  LinesInput in;
  in.name = "dev";
  in.lines = &lines;
  in.enrolled = true;
  struct Age {
    std::uint64_t seconds;
    const char* suffix;
  };
  // Each pair sits on both sides of a unit change, and the division rounds down: 3599 / 60 gives
  // 59m, 172799 / 3600 gives 47h, 172800 / 86400 gives 2d.
  for (const Age& a : std::vector<Age>{{119, " (now)"}, {120, " (2m)"}, {3599, " (59m)"}, {3600, " (1h)"},
                                       {172799, " (47h)"}, {172800, " (2d)"}}) {
    // 1800000000 is 2027-01-15T08:00:00Z, so 7199 seconds earlier is the 06:00:01 of the build
    // above. Change both together.
    in.now = 1800000000 - 7199 + a.seconds;  // pushed at 1800000000 - 7199
    json d = read_image_lines(in);
    EXPECT_FALSE(d.contains("not_enrolled"));
    EXPECT_NE(render_image_lines(d).find("1.0.0-next.1" + std::string(a.suffix)), std::string::npos) << a.seconds;
  }
  // `lines` stays null here and the filter matches nothing. The answer must still hold an empty
  // array, not null, and the table still begins with its header.
  json empty = read_image_lines(LinesInput{.name = "x", .apps_filter = {"nothing"}});
  EXPECT_EQ(empty["applications"], json::array());
  EXPECT_EQ(render_image_lines(empty).substr(0, 4), "app ");
}

TEST(ImageLines, VersionAgeCell) {
  struct Case {
    const char* line;  // as the answer's JSON text
    const char* text;
  };
  // An age counts only as an integer that fits a signed 64-bit number: 9223372036854775807 / 86400
  // gives the long day count, while one more drops the age and keeps the version. Negative ages,
  // down to the smallest, read as now. Fractions, exponents and strings give no age, and without a
  // string version the cell is "-" whatever the age.
  for (const Case& c : std::vector<Case>{
           {R"({"version":"1.2","age_seconds":119})", "1.2 (now)"},
           {R"({"version":"1.2","age_seconds":120})", "1.2 (2m)"},
           {R"({"version":"1.2","age_seconds":3599})", "1.2 (59m)"},
           {R"({"version":"1.2","age_seconds":3600})", "1.2 (1h)"},
           {R"({"version":"1.2","age_seconds":172799})", "1.2 (47h)"},
           {R"({"version":"1.2","age_seconds":172800})", "1.2 (2d)"},
           {R"({"version":"1.2","age_seconds":-30})", "1.2 (now)"},
           {R"({"version":"1.2","age_seconds":-9223372036854775808})", "1.2 (now)"},
           {R"({"version":"1.2","age_seconds":9223372036854775807})", "1.2 (106751991167300d)"},
           {R"({"version":"1.2","age_seconds":9223372036854775808})", "1.2"},
           {R"({"version":"1.2","age_seconds":18446744073709551615})", "1.2"},
           {R"({"version":"1.2","age_seconds":300.0})", "1.2"},
           {R"({"version":"1.2","age_seconds":3e3})", "1.2"},
           {R"({"version":"1.2","age_seconds":"300"})", "1.2"},
           {R"({"version":"1.2"})", "1.2"},
           {R"({"age_seconds":300})", "-"},
           {R"({"version":12,"age_seconds":300})", "-"},
           {"null", "-"},
       }) {
    EXPECT_EQ(render_version_age(json::parse(c.line)), c.text) << c.line;
  }
}

}  // namespace
}  // namespace tavrel
