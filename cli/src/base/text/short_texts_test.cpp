#include <gtest/gtest.h>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/short_texts.hpp"

namespace tavrel {
namespace {

TEST(ShortTextsTest, NpmWarningsProbesAndRestorePairs) {
  EXPECT_TRUE(is_npm_warning_line("  NPM WARN deprecated x"));
  EXPECT_TRUE(is_npm_warning_line("npm warning y"));
  EXPECT_FALSE(is_npm_warning_line("npm ERR! z"));
  EXPECT_FALSE(is_npm_warning_line("npm war"));
  EXPECT_EQ(local_connector_base_url(), "http://127.0.0.1:39751/");
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::uint16_t{499})), std::nullopt);
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::uint16_t{503})), "answered 503");
  EXPECT_EQ(probe_failure_text(ProbeOutcome(std::string("connection refused"))), "connection refused");
  EXPECT_EQ(restore_pair_texts({{"sales", std::nullopt}, {"crm", "crm_dev"}}),
            (std::vector<std::string>{"sales -> (its own database)", "crm -> crm_dev"}));
}

TEST(ShortTextsTest, TablesPadByCharactersAndLeaveTheLastColumn) {
  EXPECT_EQ(pad_right("é", 3), "é  ");
  EXPECT_EQ(pad_right("long", 2), "long");
  EXPECT_EQ(render_text_table({"a", "bb"}, {{"ééé", ""}, {"x", "y"}}), "a    bb\nééé\nx    y\n");
}

}  // namespace
}  // namespace tavrel
