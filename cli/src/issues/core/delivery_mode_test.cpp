/*
 * Runs read_delivery_mode over a table of presets and TAVREL_DELIVERY values, and compares the
 * chosen mode or the whole error. Matching is exact: a capital letter or a trailing space is
 * refused, and a line break in the value shows as a space in the message.
 */
#include "cli/src/issues/core/delivery_mode.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(DeliveryMode, TheOptionWinsAndTheVariableIsReadExactly) {
  struct Case {
    std::optional<DeliveryMode> preset;
    std::optional<std::string> variable;
    // Holds the expected mode or, on its error side, the exact message. A preset beside `bogus`
    // still expects a mode, since the variable is not read then.
    std::expected<DeliveryMode, std::string> mode;
  } cases[] = {
      {std::nullopt, std::nullopt, DeliveryMode::kCi},
      {std::nullopt, "", DeliveryMode::kCi},
      {std::nullopt, "ci", DeliveryMode::kCi},
      {std::nullopt, "local", DeliveryMode::kLocal},
      {DeliveryMode::kCi, "local", DeliveryMode::kCi},
      {DeliveryMode::kLocal, "bogus", DeliveryMode::kLocal},
      {std::nullopt, "Local", std::unexpected("TAVREL_DELIVERY is `Local`: it must be `ci` or `local`")},
      {std::nullopt, "local ", std::unexpected("TAVREL_DELIVERY is `local `: it must be `ci` or `local`")},
      {std::nullopt, "ci\nfake: line", std::unexpected("TAVREL_DELIVERY is `ci fake: line`: it must be `ci` or `local`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    // Unset needs an Env without the entry, a different case from an empty value.
    const Env env = c.variable ? Env({{"TAVREL_DELIVERY", *c.variable}}, ".") : Env();
    const auto mode = read_delivery_mode(c.preset, env);
    if (c.mode) {
      ASSERT_TRUE(mode) << mode.error().message;
      EXPECT_EQ(*mode, *c.mode);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_EQ(mode.error().message, c.mode.error());
      EXPECT_EQ(mode.error().code, 2);
      EXPECT_FALSE(mode.error().next);
    }
  }
}

}  // namespace
}  // namespace tavrel
