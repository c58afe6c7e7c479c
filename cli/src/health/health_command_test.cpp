// The command line of `health` and `health history` against a loopback portal.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/health/health.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Registers the health family alone, with its own grammar and handler, so the argument lists in
// these tests meet the same two stages as on the command line.
class HealthCommandTest : public testing::PortalFamilyTest {
 protected:
  HealthCommandTest() : PortalFamilyTest({{"health", add_health_grammar, run_health_command}}) {}
};

TEST_F(HealthCommandTest, DaysOutsideOneToNinetyFailBeforeAnyRequest) {
  sign_in();
  // Counted after sign_in, so whatever signing in sends is not held against the refused runs. The
  // comparison at the end of the test covers every run in between.
  const auto before = server_.requests().size();
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"health", "--days", "0"}, 2},
      {{"health", "--days", "91"}, 2},
      {{"health", "--days", "x"}, 2},
      {{"health", "history", "--days", "0"}, 2},
      {{"health", "history", "--days", "91"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
  }
  // A whole number is the handler's to refuse; one that is none, or past 64 bits, the grammar's.
  const struct {
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit number: it still parses and
    // then fails the range check, while one more cannot be held and stops earlier.
    const char* days;
    bool handler;
  } refusals[] = {{"0", true}, {"91", true}, {"18446744073709551615", true}, {"18446744073709551616", false}, {"-1", false}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.days);
    // The value is joined with = so that -1 stays the value of --days and cannot be taken for an
    // option of its own.
    auto refused = run({"health", std::string("--days=") + r.days});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    if (r.handler) {
      EXPECT_EQ(refused.error().message, "--days is between 1 and 90");
      EXPECT_EQ(refused.error().next, std::nullopt);
    } else {
      EXPECT_NE(refused.error().message.find("--days <DAYS>"), std::string::npos) << refused.error().message;
    }
  }
  // 90 passes the check; this set-up names no GitLab, which ends the run next.
  EXPECT_NE(run({"health", "--days", "90"}).error().message, "--days is between 1 and 90");
  // This also covers the --days 90 run, which gets past the range check but ends without having
  // asked the portal.
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HealthCommandTest, HistoryAsksThePortalAndKeepsItsAnswerAsTheData) {
  sign_in();
  const json answer = {{"as_of", "2026-01-01T00:00:00Z"},
                       {"metrics",
                        {{"merges_per_day", {{"current", 2}, {"first", 1.5}, {"unit", "per day"}}},
                         {"lead_time", {{"current", "n/a"}, {"first", 3600.5}}}}}};
  server_.on("GET", "/api/observability/repo-health", Reply{.body = answer.dump()});
  auto outcome = run({"health", "history", "--days", "1"}, true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(server_.requests().back().target, "/api/observability/repo-health?days=1");
  // The whole answer is compared, so the "n/a" reading and the metric without a unit must come
  // through as they were sent.
  EXPECT_EQ(data(), answer);
}

TEST(HealthHistoryTextTest, NoteOrHeadingThenOneAlignedLinePerMetric) {
  const json answer = {{"metrics",
                        {{"merges_per_day", {{"current", 2}, {"first", 1.5}, {"unit", "per day"}}},
                         {"lead_time", {{"current", "n/a"}, {"first", 3600.5}}}}}};
  // The ? stands in for the missing as_of. The metrics come in name order, because a json object
  // keeps its keys sorted, and a current value that is not a number prints as a dash. The missing
  // unit of lead_time leaves the space at the end of its line.
  EXPECT_EQ(health_history_text(answer, 30),
            "health over 30 days, latest sample ? (first value of the range in brackets)\n"
            "lead_time                           - (3600.50) \n"
            "merges_per_day                   2.00 (1.50) per day\n");
  // A note takes the place of the heading and the metric lines, even though as_of is present.
  EXPECT_EQ(health_history_text({{"note", "no samples yet"}, {"as_of", "x"}}, 30), "no samples yet\n");
}

// With `history` the reading's own --days is not looked at, though it must still be a number.
TEST_F(HealthCommandTest, HistoryIgnoresTheReadingsOwnDays) {
  sign_in();
  server_.on("GET", "/api/observability/repo-health", Reply{.body = "{}"});
  // 0 and 91 lie outside the reading's range and 4294967296 is 2^32, one more than 32 bits hold.
  // The request asks for 30 days each time, since history got no --days of its own.
  for (const char* days : {"0", "91", "4294967296"}) {
    SCOPED_TRACE(days);
    auto outcome = run({"health", "--days", days, "history"});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(server_.requests().back().target, "/api/observability/repo-health?days=30");
  }
  // Counted anew because the three runs above did reach the portal.
  const auto before = server_.requests().size();
  auto refused = run({"health", "--days", "x", "history"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(server_.requests().size(), before);
}

TEST_F(HealthCommandTest, HistoryRefusalsMapToTheirCodes) {
  // This run has to come before sign_in, as the missing sign-in is what gives code 4.
  EXPECT_EQ(run({"health", "history"}).error().code, 4);  // nobody signed in
  sign_in();
  // The message expected below is the text of the body's error field, not something made from the
  // status.
  server_.on("GET", "/api/observability/repo-health", Reply{.status = 403, .body = R"({"error":"admins only"})"});
  auto outcome = run({"health", "history"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "admins only");
}

}  // namespace
}  // namespace tavrel
