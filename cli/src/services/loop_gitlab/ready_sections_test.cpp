// The definition of ready: how a description is cut into sections, what is no content, the
// Dependencies rule, and the template that is valid yet not ready.

#include "cli/src/services/loop_gitlab/ready_sections.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using Names = std::vector<std::string>;
// The order follows kRequiredReadySections, since missing_ready_sections reports in that order and
// the vectors are compared element by element.
const Names kAllFive = {"Goal", "Non-goals", "Allowed paths", "Verification plan", "Tier hint"};

// Builds a body whose other four sections hold text, so just the Goal content decides a case.
// `goal` is pasted in raw and may carry fences, comments or headings of its own. With an empty
// `goal` the section holds one blank line and counts as empty. The leading "## Goal\n" is 8
// characters long, which is what `substr(8)` cuts off in one case below.
std::string filled(std::string goal) {
  return "## Goal\n" + goal +
         "\n## Non-goals\nno UI\n## Allowed paths\ncli/src/x/\n## Verification plan\nctest -R x\n## Tier hint\n1\n";
}

// The fence case shows why run length matters: four backticks open the fence, so the
// three-backtick line and "## Non-goals" are content until four backticks come again. Were the
// fence closed at three, the last run would open a new one and swallow the real headings after it.
TEST(ReadySections, MissingSectionsByTheWayTheDescriptionIsWritten) {
  struct Case {
    std::string name;
    std::string description;
    Names missing;
  } cases[] = {
      {"the template as printed", std::string(new_issue_template()), kAllFive},
      {"all five filled, no Dependencies", filled("Ship it"), {}},
      {"headings in any case, trailing hashes", "## GOAL ##\nx\n## non-GOALS\nx\n## Allowed Paths\nx\n"
                                                "## verification plan\nx\n##   Tier hint   \nx\n", {}},
      {"placeholders and decoration", filled("- [ ] TODO\n**tbd**\n`...`\n---"), {"Goal"}},
      {"a comment spanning lines", filled("<!-- one\ntwo -->"), {"Goal"}},
      {"text after a comment on its line", filled("<!-- note --> real goal"), {}},
      {"comment markers inside a fence are content", filled("```\n<!-- kept -->\n```"), {}},
      {"a fence closed by a shorter run stays open", filled("````\n```\n## Non-goals\n````"), {}},
      {"an indented line is content, never a heading", filled("    ## not a heading"), {}},
      {"a level-1 heading ends the section", "# Title\n## Goal\n# Other\nstray\n## Non-goals\nx\n"
                                            "## Allowed paths\nx\n## Verification plan\nx\n## Tier hint\nx\n",
       {"Goal"}},
      {"level-3 headings keep the section", filled("### Detail\nreal text"), {}},
      {"#123 is content", filled("#123"), {}},
      {"text before the first heading is dropped", "Goal text\n## Goal\n" + filled("").substr(8), {"Goal"}},
      {"a repeated heading continues the section", filled("") + "## Goal\nlate goal\n", {}},
      {"no sections at all", "just prose", kAllFive},
  };
  for (const auto& c : cases) {
    // The cases share one EXPECT line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_ready_sections(c.description), c.missing);
  }
}

// Traces the cut line by line: the comment and the blanks around "first" go, the empty line leaves
// nothing, and "second" loses its tab and carriage return.
TEST(ReadySections, SectionTextIsTrimmedLinesWithoutComments) {
  const IssueSections sections = check_definition_of_ready("## Goal\n  first  <!-- x -->\n\n\tsecond\r\n");
  // Stops the test here if the key is absent, as `at` would throw. The key is the heading in lower
  // case.
  ASSERT_TRUE(sections.contains("goal"));
  EXPECT_EQ(sections.at("goal"), "first\nsecond\n");
}

// In the accepted list "none" matches in any case and adds no number, "+7" reads as 7, and the
// repeated 12 stays, giving 12, 7, 12. Zero is refused, and so is the twenty-digit number, which
// is above the 64-bit maximum of 18446744073709551615.
TEST(ReadySections, Dependencies) {
  // One fixed text answers each kind of bad line, so the error does not say which line was at
  // fault.
  const std::string error = "Dependencies must contain one `- #123` per blocking issue, or `None`";
  struct Case {
    std::string section;
    std::expected<std::vector<std::uint64_t>, std::string> want;
  } cases[] = {
      {"None", std::vector<std::uint64_t>{}},
      {"none\n- #12\n- #+7\n- #12", std::vector<std::uint64_t>{12, 7, 12}},
      {"- #0", std::unexpected(error)},
      {"- #12 and more", std::unexpected(error)},
      {"see #12", std::unexpected(error)},
      {"- #99999999999999999999", std::unexpected(error)},
      {"None of these", std::unexpected(error)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(parse_dependencies(check_definition_of_ready("## Dependencies\n" + c.section + "\n")), c.want);
  }
  // A body without the section gives an empty list, not an error.
  EXPECT_EQ(parse_dependencies(check_definition_of_ready(filled("x"))), std::vector<std::uint64_t>{});
  EXPECT_EQ(parse_dependencies(check_definition_of_ready(std::string(new_issue_template()))),
            std::vector<std::uint64_t>{});
}

// Goal is filled, Tier hint holds just a comment, and the other three are absent. The message
// lists absent and empty sections together, in the order of kRequiredReadySections.
TEST(ReadySections, TheBodyRefusalNamesWhatIsMissing) {
  EXPECT_TRUE(check_new_issue_body(filled("x")));
  auto refused = check_new_issue_body("## Goal\nx\n## Tier hint\n<!-- -->\n");
  // Must stop the test when the body is accepted, because `error()` may not be called on an
  // expected that holds a value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message,
            "the body lacks or leaves empty: Non-goals, Allowed paths, Verification plan, Tier hint; the loop "
            "would hold the issue as needs-spec");
  EXPECT_EQ(refused.error().next, "start from `tavrel issues new --template`");
  EXPECT_EQ(refused.error().data,
            nlohmann::json({{"missing", {"Non-goals", "Allowed paths", "Verification plan", "Tier hint"}}}));
}

}  // namespace
}  // namespace tavrel
