// The log of the timed guest calls and the rows of their steps.

#include "cli/src/services/site/guest_timing.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

TEST(GuestTimingLog, TheSixtyFifthRecordPushesOutTheFirst) {
  GuestTimingLog log;
  for (int i = 0; i < 65; ++i) log.append({std::to_string(i), 1, true, {}});
  const auto kept = log.take();
  ASSERT_EQ(kept.size(), kGuestTimingsKept);
  EXPECT_EQ(kept.front().call, "1");
  EXPECT_EQ(log.size(), 0u);
}

TEST(GuestSteps, RowsKeepOrderAndNameAServiceOnlyWhenThereIsOne) {
  EXPECT_EQ(guest_step_rows({}), json::array());
  EXPECT_EQ(guest_step_rows(
                {{"copy", std::nullopt, 1200, true}, {"restart", "Portal", 18446744073709551615ull, false}}),
            json::parse(R"([{"step":"copy","elapsed_ms":1200,"ok":true},
                            {"step":"restart","elapsed_ms":18446744073709551615,"ok":false,"service":"Portal"}])"));
}

TEST(GuestSteps, TheStepsKeyIsLeftOutWhenThereAreNone) {
  json args{{"call", "connect"}};
  put_guest_steps(args, {});
  EXPECT_EQ(args, (json{{"call", "connect"}}));
  put_guest_steps(args, {{"traefik", std::nullopt, 5, true}});
  EXPECT_EQ(args["steps"], json::parse(R"([{"step":"traefik","elapsed_ms":5,"ok":true}])"));
}

}  // namespace
}  // namespace tavrel
