// The alerts list path.

#include "cli/src/top_commands/request_paths.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Checks that an empty and an absent area give one path, and that status and area are both
// percent-encoded.
TEST(AlertsPath, LeavesOutAnEmptyArea) {
  EXPECT_EQ(alerts_path("firing", ""), "/api/alerts?status=firing");
  EXPECT_EQ(alerts_path("firing", std::nullopt), "/api/alerts?status=firing");
  EXPECT_EQ(alerts_path("a b", "db/x"), "/api/alerts?status=a%20b&area=db%2Fx");
}

}  // namespace
}  // namespace tavrel
