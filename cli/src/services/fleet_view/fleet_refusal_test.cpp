/*
 * Checks the texts shown for refused fleet calls and for a recipe's build steps. Two tables send a
 * failure with a fixed message and hint through the explaining functions, one for calls in general
 * and one for approvals, so each row shows which of the two texts is replaced and which survives.
 * The approval table also varies the exit code, because the sentence about the web page belongs to
 * code 5 alone. The last test compares build-step lines with literal text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cli/src/services/fleet_view/fleet_refusal.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Every failure starts with "portal said no" and "earlier hint", so finding either in a result
// means that the function left it alone.
CommandError refused(int code, std::optional<json> body) {
  CommandError failure = with_next_hint(new_command_error(code, "portal said no"), "earlier hint");
  failure.data = std::move(body);
  return failure;
}

constexpr const char* kApproveSentence =
    "a person approves a fleet change on the portal's web page, never with the CLI's or an agent's token";

TEST(FleetRefusal, ThePortalsSentenceAndTheHintOfItsCode) {
  struct Case {
    const char* name;
    // nullopt is a failure without a body, as opposed to a body that is a bare string such as
    // "blocked"; both leave the texts as they were.
    std::optional<json> body;
    const char* message;
    const char* next;
  };
  const Case cases[] = {
      {"message and a known code", json{{"message", "outside every window"}, {"code", "outside_window"}},
       "outside every window",
       "tavrel fleet calendar <env> shows its windows: pick a time inside one, or --next-window"},
      {"error when message is not a text", json{{"message", 3}, {"error", "plan moved"}, {"code", "plan_changed"}},
       "plan moved", "plan again and request it again"},
      {"code compared exactly", json{{"message", "frozen now"}, {"code", "Frozen"}}, "frozen now", "earlier hint"},
      {"a code that is not a text", json{{"code", 5}}, "portal said no", "earlier hint"},
      {"the last row of the table", json{{"code", "forbidden"}}, "portal said no",
       "ask an operator or an admin (an agent removes applications, retires and forgets servers in the lab only)"},
      {"a body that is not an object", json("blocked"), "portal said no", "earlier hint"},
      {"no body", std::nullopt, "portal said no", "earlier hint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = explain_fleet_refusal(refused(5, c.body));
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.next, std::optional<std::string>(c.next));
    EXPECT_EQ(out.code, 5);
    // The body has to come back unchanged, also when the message and the hint were taken from it.
    EXPECT_EQ(out.data, c.body);
  }
}

// `same_person` keeps the portal's message and gets the table's hint. An empty code counts as an
// unknown one, not as a missing one, so nothing is replaced. `forbidden` with exit code 7 is no
// refusal and gets only the table's hint.
TEST(FleetRefusal, ApprovingIsAPersonsActOnThePortal) {
  struct Case {
    const char* name;
    int code;
    std::optional<json> body;
    const char* message;
    const char* next;
  };
  const char* kOpen = "open the change in the portal (Operate, the environment's changes) and approve it there";
  const Case cases[] = {
      {"forbidden", 5, json{{"message", "no"}, {"code", "forbidden"}}, kApproveSentence, kOpen},
      {"no code", 5, json{{"message", "no"}}, kApproveSentence, kOpen},
      {"no body", 5, std::nullopt, kApproveSentence, kOpen},
      {"a code of another kind", 5, json{{"code", nullptr}}, kApproveSentence, kOpen},
      {"same person", 5, json{{"message", "you planned it"}, {"code", "same_person"}}, "you planned it",
       "ask another operator or an admin to approve it"},
      {"an empty code", 5, json{{"code", ""}}, "portal said no", "earlier hint"},
      {"not a refusal", 7, json{{"code", "forbidden"}}, "portal said no",
       "ask an operator or an admin (an agent removes applications, retires and forgets servers in the lab only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = explain_approve_refusal(refused(c.code, c.body));
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.next, std::optional<std::string>(c.next));
    EXPECT_EQ(out.code, c.code);
  }
}

TEST(RecipeSteps, OneLinePerStepWhileBuilding) {
  EXPECT_EQ(recipe_step_line(json{{"key", "build"}}), "build -");
  EXPECT_EQ(recipe_step_line(json{{"key", "sign"}, {"status", 3}}), "sign 3");
  EXPECT_EQ(recipe_step_line(json{{"key", nullptr}, {"status", json{{"a", true}, {"b", json::array({1, 2})}}}}),
            R"(- {"a":true,"b":[1,2]})");
  EXPECT_EQ(recipe_step_line(json("build")), "- -");

  // The element 4 is no object but still takes its place as `- -`, so the line has as many entries
  // as the build has steps.
  EXPECT_EQ(recipe_building_line(json{{"steps", json::array({json{{"key", "fetch"}, {"status", "done"}},
                                                             json{{"key", "build"}, {"status", "running"}}, 4})}}),
            "Merged; its installer is being built (fetch done, build running, - -).");
  EXPECT_EQ(recipe_building_line(json{{"steps", "none"}}), "Merged; its installer is being built ().");
}

}  // namespace
}  // namespace tavrel
