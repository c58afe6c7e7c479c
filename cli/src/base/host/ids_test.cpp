/*
 * Pins the exact text and limits of the identifier functions, and the order in which agent markers
 * in the environment are tried. The tables hold values on both sides of each limit, and
 * SCOPED_TRACE names the row that failed. Random ids cannot be compared with a fixed text, so
 * those tests check their shape, partly through is_uuid.
 */
#include "cli/src/base/host/ids.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/agent.hpp"

namespace tavrel {
namespace {

// All ones and all zeros show both halves of the masking: byte 6 goes from 0xFF to 0x4F and from
// 0x00 to 0x40, byte 8 from 0xFF to 0xBF and from 0x00 to 0x80, while the other bytes pass
// unchanged.
TEST(UuidV4Text, SetsVersionAndVariantBitsAndFormats) {
  std::array<std::uint8_t, 16> all_ones;
  all_ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(NewRequestId, IsFreshVersionFourUuid) {
  std::string a = new_request_id(), b = new_request_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    // Index 14 is the first digit of the third group, the high half of byte 6; index 19 is the
    // high half of byte 8.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
    EXPECT_TRUE(is_uuid(id).has_value());
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  }
}

TEST(AcceptRequestId, KeepsOnlyAcceptableValues) {
  struct Case {
    std::optional<std::string> value;
    bool kept;
  };
  // Lengths 8 and 64 are kept while 7 and 65 are not. The rows with "_", ".", a space or a
  // two-byte UTF-8 letter have an allowed length, so only the character check can refuse them.
  const Case cases[] = {
      {std::string(8, 'a'), true},
      {std::string(64, '-'), true},
      {"Run-2024-abcXYZ09", true},
      {std::string(7, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {"abcd_efgh", false},
      {"abcd.efgh", false},
      {"abcd efgh", false},
      {"abcd\xC3\xA9""efgh", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Left unset when the row has no value, so the missing variable is tested apart from the empty
    // one.
    std::optional<std::string_view> in;
    if (c.value) in = *c.value;
    std::string id = accept_request_id(in);
    if (c.kept) {
      EXPECT_EQ(id, *c.value);
    } else {
      EXPECT_NE(id, c.value.value_or(""));
      // A refused value must give way to a generated UUID, not to an empty or shortened id.
      EXPECT_TRUE(is_uuid(id).has_value()) << id;
    }
  }
}

TEST(IsUuid, GivesLowerCasePortalPathOrUsageError) {
  struct Case {
    std::string id;
    std::optional<std::string> path;
  };
  // The row with "/../x" and the last row are both 36 characters long, so they pass the length
  // check: the first fails on a "/" where a hex digit must stand, the second on the missing dash
  // at index 18.
  const Case cases[] = {
      {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", "/api/agent-runs/0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
      {"0a1b2c3d-4e5f-6789-abcd-ef0123456789", "/api/agent-runs/0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
      {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", std::nullopt},
      {"0a1b2c3d4e5f6789abcdef0123456789", std::nullopt},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678", std::nullopt},
      {"0a1b2c3d-4e5f-6789-abcd-ef012345678g", std::nullopt},
      {"0a1b2c3d-4e5f-6789-abcd-ef01234/../x", std::nullopt},
      {"0a1b2c3d-4e5f-67890abcd-ef0123456789", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto result = is_uuid(c.id);
    if (c.path) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.path);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, 2);
      EXPECT_EQ(result.error().message, "Invalid agent run ID");
      EXPECT_FALSE(result.error().next.has_value());
      EXPECT_FALSE(result.error().data.has_value());
    }
  }
}

TEST(DetectCallingAgent, FirstMatchingMarkerWins) {
  struct Case {
    const char* name;
    Env::Vars vars;
    std::optional<std::string> agent;
  };
  // Rows that set several markers fix the order: TAVREL_AGENT before CLAUDECODE before CODEX_HOME.
  // The explicit name comes back with its spaces, and an empty marker counts as not set.
  const Case cases[] = {
      {"nothing set", {}, std::nullopt},
      {"explicit agent wins", {{"TAVREL_AGENT", " My Agent "}, {"CLAUDECODE", "1"}, {"CODEX_HOME", "/c"}},
       " My Agent "},
      {"claude code", {{"CLAUDECODE", "1"}, {"CODEX_HOME", "/c"}}, "claude-code"},
      {"claude code marker must be exactly 1", {{"CLAUDECODE", "0"}}, std::nullopt},
      {"claude code marker true is not 1", {{"CLAUDECODE", "true"}}, std::nullopt},
      {"empty agent falls through to codex home", {{"TAVREL_AGENT", ""}, {"CODEX_HOME", "/c"}}, "codex"},
      {"codex sandbox", {{"CODEX_SANDBOX", "seatbelt"}}, "codex"},
      {"empty codex markers", {{"CODEX_SANDBOX", ""}, {"CODEX_HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_calling_agent(Env(c.vars, "/")), c.agent);
  }
}

}  // namespace
}  // namespace tavrel
