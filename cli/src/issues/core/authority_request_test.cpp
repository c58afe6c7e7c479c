/*
 * Pins both outcomes of authority_request_body: a valid body becomes compact JSON, a refused one
 * becomes a plain usage error.
 */
#include <gtest/gtest.h>

#include "cli/src/issues/core/issues_ground.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(AuthorityRequest, ABodyTheWriterRefusesIsTheBareFailureAndIsNotSent) {
  EXPECT_EQ(authority_request_body(json{{"task", "issue-59"}, {"to", "running"}}).value(),
            R"({"task":"issue-59","to":"running"})");

  // The byte 0xff never occurs in valid UTF-8, so dump() throws here instead of returning text.
  auto refused = authority_request_body(json{{"task", std::string("bad \xff byte")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid execution authority request");
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_FALSE(refused.error().next);
  EXPECT_FALSE(refused.error().data);
}

}  // namespace
}  // namespace tavrel
