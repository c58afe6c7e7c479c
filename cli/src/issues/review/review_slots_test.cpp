/*
 * Runs reviewer planning through tables of cases and compares seats and refusal texts word for
 * word. The first tests call the plain functions, from the model of one reviewer up to a whole
 * slot set, with the input written out in each row. The ReviewPlan tests go through
 * plan_reviewer_slots and validate_reviewer_option, with the startable kinds in a manifest file
 * named in the environment. There the pass object is the shared state: it carries quotas, routes
 * and the vendor cache from one plan to the next.
 */
#include "cli/src/issues/review/review_slots.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using Kinds = std::vector<std::string>;

// "kind/model id/alias/label/lens" of each seat, to compare plans in one line.
std::vector<std::string> seats(const std::vector<ReviewerSlot>& slots) {
  std::vector<std::string> out;
  // A model without an alias prints as "-", so a codex seat on its own model reads
  // codex/default/-/review/general. Route and reasoning effort are not in the string; a test that
  // needs them reads the slot itself.
  for (const auto& s : slots)
    out.push_back(s.kind + "/" + s.model.name + "/" + s.model.model.value_or("-") + "/" + s.label + "/" +
                  std::string(lens_name(s.lens)));
  return out;
}

// In the claude rows the author's model outranks the request: with author claude-opus-4 a request
// for opus gives sonnet, as both are of the opus family, and with author claude-sonnet a request
// for sonnet gives opus. Codex takes gpt-5 as asked, but a Claude name or a text starting with a
// dash falls back to its default.
TEST(ReviewSlots, ReviewerModels) {
  struct Case {
    const char* kind;
    std::optional<std::string> requested, author;
    const char* name;
    std::optional<std::string> alias;
  } cases[] = {
      {"claude", std::nullopt, std::nullopt, "claude-opus", "opus"},
      {"claude", std::nullopt, "claude-opus", "claude-sonnet", "sonnet"},
      {"claude", "claude-opus-4", "claude-opus-4", "claude-sonnet", "sonnet"},
      {"claude", "sonnet", "claude-sonnet", "claude-opus", "opus"},
      {"claude", "opus", "claude-opus-4", "claude-sonnet", "sonnet"},
      {"claude", " haiku ", "claude-opus", "claude-haiku", "haiku"},
      {"codex", "sonnet", std::nullopt, "default", std::nullopt},
      {"codex", "claude-opus", std::nullopt, "default", std::nullopt},
      {"codex", "gpt-5", std::nullopt, "gpt-5", "gpt-5"},
      {"codex", "-x", std::nullopt, "default", std::nullopt},
      {"gemini", "gemini-pro", std::nullopt, "default", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.requested.value_or("-") + " " + c.author.value_or("-"));
    const ModelChoice choice = reviewer_model_choice(c.kind, c.requested, c.author);
    EXPECT_EQ(choice.name, c.name);
    EXPECT_EQ(choice.model, c.alias);
  }
  // The family is found wherever it stands in the name, and version and date are dropped. Without
  // a known family the text passes unchanged, as claude-x does, while the space in "claude opus"
  // means no result.
  EXPECT_EQ(normalize_claude_model("claude-opus-4-1"), "claude-opus");
  EXPECT_EQ(normalize_claude_model("claude-3-5-sonnet-20241022"), "claude-sonnet");
  EXPECT_EQ(normalize_claude_model("claude-x"), "claude-x");
  EXPECT_EQ(normalize_claude_model("gpt-5"), "gpt-5");
  EXPECT_EQ(normalize_claude_model("claude opus"), std::nullopt);
  EXPECT_EQ(format_utc_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc_timestamp(86400), "1970-01-02T00:00:00Z");
  // The rule is not symmetric: opencode has no vendor, so as an author it differs from codex, but
  // as a reviewer it is turned down.
  EXPECT_TRUE(is_other_vendor("opencode", "codex"));
  EXPECT_FALSE(is_other_vendor("codex", "opencode"));
  EXPECT_FALSE(is_other_vendor("claude", "claude"));
  // The result follows vendor order, not the order of either argument. Codex is startable, but
  // openai is not among the credentials, so it drops out.
  EXPECT_EQ(usable_review_vendors({"codex", "claude", "pi", "gemini"}, {"google", "anthropic"}), (Kinds{"anthropic", "google"}));
}

// Two approvals do not force two seats: a codex author with only claude beside it gets one. In
// same-vendor review one kind fills both seats with the same model, and the second seat differs by
// its security-scope lens.
TEST(ReviewSlots, SlotSetsByAuthorPolicyAndRequest) {
  struct Case {
    const char* name;
    // Filled by position: author kind, manifest kinds, usable vendors, author model, requested
    // kind, approvals, requested model, policy. A field added in the middle of SlotPlanInput
    // shifts the values of every row.
    SlotPlanInput input;
    std::optional<std::string> kept;
    std::vector<std::string> seats;
    // Empty means the plan must succeed with the seats above; otherwise it is the full text
    // expected.
    std::string refusal;
  } cases[] = {
      {"two other vendors", {"claude", {"claude", "codex", "gemini"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, 0},
       std::nullopt, {"codex/default/-/review/general", "gemini/default/-/review2/general"}, ""},
      {"one other vendor for two approvals", {"codex", {"codex", "claude"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, 0},
       std::nullopt, {"claude/claude-opus/opus/review/general"}, ""},
      {"same vendor, another model",
       {"claude", {"claude"}, {"anthropic"}, "claude-opus", std::nullopt, 2, std::nullopt, 1}, std::nullopt,
       {"claude/claude-sonnet/sonnet/review/general", "claude/claude-sonnet/sonnet/review2/security-scope"}, ""},
      {"same vendor refused under other-vendor",
       {"claude", {"claude"}, {"anthropic"}, "claude-opus", std::nullopt, 2, std::nullopt, 0}, std::nullopt, {},
       "no startable agent kind of another vendor than the author's (claude) to review (kinds: claude)"},
      {"same vendor without the author's model",
       {"claude", {"claude"}, {"anthropic"}, "default", std::nullopt, 1, std::nullopt, 1}, std::nullopt, {},
       "same-vendor review needs the author's model, and its claim recorded none"},
      {"same vendor asked for the author's own model",
       {"claude", {"claude"}, {"anthropic"}, "claude-opus", std::nullopt, 1, "claude-opus", 1}, std::nullopt,
       {"claude/claude-sonnet/sonnet/review/general"}, ""},
      {"same vendor, no choosable model",
       {"codex", {"codex"}, {"openai"}, "gpt-5", std::nullopt, 1, std::nullopt, 1}, std::nullopt, {},
       "no other vendor has a session here, and same-vendor review needs a model that can be chosen: codex has none"},
      {"same vendor, no usable session",
       {"claude", {"claude", "codex"}, {}, "claude-opus", std::nullopt, 1, std::nullopt, 1}, std::nullopt, {},
       "no other vendor has a session here and claude has none usable to review (kinds with one: )"},
      {"--reviewer of the author's vendor", {"codex", {"codex", "claude"}, {}, std::nullopt, "codex", 1, std::nullopt, 0},
       std::nullopt, {}, "the reviewer must be of another vendor than the author's (codex), and --reviewer is codex"},
      {"--reviewer without a vendor", {"codex", {"codex", "opencode"}, {}, std::nullopt, "opencode", 1, std::nullopt, 0},
       std::nullopt, {},
       "reviewer kind opencode has no reviewer identity: no direct provider attribution (kinds with one: claude, codex, gemini)"},
      {"--reviewer not startable", {"claude", {"claude", "codex"}, {}, std::nullopt, "gemini", 1, std::nullopt, 0},
       std::nullopt, {}, "reviewer kind gemini is not startable here (kinds: claude, codex)"},
      {"a kept kind under tier-0-only", {"claude", {"claude", "codex"}, {}, std::nullopt, std::nullopt, 2, std::nullopt, 2},
       "gemini", {"gemini/default/-/review/general"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto slots = plan_slot_set(c.kept, c.input);
    if (c.refusal.empty()) {
      // A failed assert leaves the whole test, not just the row, so slots is not dereferenced
      // without a value and the later rows do not run.
      ASSERT_TRUE(slots) << slots.error();
      EXPECT_EQ(seats(*slots), c.seats);
    } else {
      ASSERT_FALSE(slots);
      EXPECT_EQ(slots.error(), c.refusal);
    }
  }
}

// Builds the environment for the plan tests. Call manifest() before env(), because manifest() puts
// the file's path into the variables that env() passes on.
class ReviewPlan : public ::testing::Test {
 protected:
  // Each kind doubles as its binary name. A second call writes agents.json under the same name
  // again, which lets a test narrow the startable kinds half way.
  void manifest(const Kinds& kinds) {
    json agents = json::array();
    for (const auto& kind : kinds) agents.push_back({{"kind", kind}, {"binary", kind}});
    env_vars_["TAVREL_AGENTS_MANIFEST"] = dir_.write("agents.json", json{{"agents", agents}}.dump()).string();
  }
  Env env() const { return Env(env_vars_, "/"); }

  tavrel::testing::TempDir dir_;
  Env::Vars env_vars_;
};

// The author is claude under the other-vendor policy, so codex and gemini are the possible
// reviewers, codex first. Waiting is expected only once both are out. The text then gives the
// earliest reset: of 90000 and 86400 that is 86400, one day after the epoch. Claude's reset of 5
// plays no part, as claude still has quota.
TEST_F(ReviewPlan, QuotaMakesTheReviewWaitOnlyWhenNoOtherKindCanReview) {
  manifest({"claude", "codex", "gemini"});
  const Env e = env();
  struct Case {
    const char* name;
    std::map<std::string, KindQuota> quotas;
    std::optional<std::string> requested;
    std::vector<std::string> seats;
    std::optional<PlanRefusal> refusal;
  } cases[] = {
      {"all have quota", {}, std::nullopt, {"codex/default/-/review/general"}, std::nullopt},
      {"codex out: gemini reviews", {{"codex", {true, 86400}}}, std::nullopt, {"gemini/default/-/review/general"}, std::nullopt},
      {"codex and gemini out", {{"codex", {true, 90000}}, {"gemini", {true, 86400}}, {"claude", {false, 5}}}, std::nullopt, {},
       PlanRefusal{PlanRefusal::Kind::kWaiting,
                   "no_vendor_with_quota: reviewers of codex, gemini are out of quota until 1970-01-02T00:00:00Z, and "
                   "without them no startable agent kind of another vendor than the author's (claude) to review (kinds: "
                   "claude); the review waits"}},
      {"no reset known", {{"codex", {true, std::nullopt}}, {"gemini", {true, std::nullopt}}}, std::nullopt, {},
       PlanRefusal{PlanRefusal::Kind::kWaiting,
                   "no_vendor_with_quota: reviewers of codex, gemini are out of quota, and without them no startable agent "
                   "kind of another vendor than the author's (claude) to review (kinds: claude); the review waits"}},
      {"a requested kind ignores quota", {{"codex", {true, 1}}}, "codex", {"codex/default/-/review/general"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pass for each row: its mutex makes it neither copyable nor assignable, and its vendor
    // cache would carry over.
    ReviewPlanPass pass;
    pass.quotas = c.quotas;
    pass.requested_kind = c.requested;
    // The fields left out keep their defaults: one approval, and no check of vendor sessions, so
    // the pass needs no compute_usable_vendors.
    const auto plan = plan_reviewer_slots(pass, SlotRoundContext{e, "claude", "claude-opus"});
    if (c.refusal) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refusal);
    } else {
      ASSERT_TRUE(plan) << plan.error().text;
      EXPECT_EQ(seats(plan->slots), c.seats);
    }
  }
}

TEST_F(ReviewPlan, VendorsAreReadOncePerPassAndRoutesPinTheClaudeModel) {
  manifest({"claude", "codex"});
  // Without a requested model claude would run opus here, so sonnet in the seats shows that this
  // variable was read.
  env_vars_["TAVREL_DISPATCH_REVIEW_MODEL"] = "sonnet";
  const Env e = env();
  int reads = 0;
  ReviewPlanPass pass;
  pass.reviewer_policy = kPolicySameVendorOtherModel;
  pass.compute_usable_vendors = [&] {
    ++reads;
    return Kinds{"anthropic", "openai"};
  };
  SlotRoundContext round{e, "codex"};
  // With this set the planner asks for the usable vendors. Openai is usable and same-vendor review
  // is allowed, yet the seat goes to claude: another vendor comes before the fallback.
  round.check_vendor_sessions = true;
  for (int i = 0; i < 2; ++i) {
    const auto plan = plan_reviewer_slots(pass, round);
    ASSERT_TRUE(plan);
    EXPECT_EQ(seats(plan->slots), (Kinds{"claude/claude-sonnet/sonnet/review/general"}));  // the environment's model
    EXPECT_EQ(plan->vendors, (Kinds{"anthropic", "openai"}));
  }
  // The second plan took the list from the pass's cache.
  EXPECT_EQ(reads, 1);

  auto policy = parse_policy(
      "routes:\n  deep:\n    model: claude-opus\n    reasoning: high\nreviewer:\n  default: deep\n");
  ASSERT_TRUE(policy) << policy.error();
  ReviewPlanPass routed;
  // The pass holds only a pointer, so policy must outlive every plan made with it.
  routed.routes = &*policy;
  const auto plan = plan_reviewer_slots(routed, SlotRoundContext{e, "codex"});
  ASSERT_TRUE(plan) << plan.error().text;
  ASSERT_EQ(plan->slots.size(), 1u);
  // The environment still says sonnet, so the route's model outranks it.
  EXPECT_EQ(plan->slots[0].model.name, "claude-opus");
  EXPECT_EQ(plan->slots[0].route, "deep");
  EXPECT_EQ(plan->slots[0].model.effort, ReasoningEffort::kHigh);

  // The author runs the route's model: the reviewer would be moved off it, so the plan blocks.
  manifest({"claude"});
  const Env only_claude = env();
  // Under the default policy a lone claude would be refused for its vendor, and the test would not
  // reach the clash over the route's model.
  routed.reviewer_policy = kPolicySameVendorOtherModel;
  routed.compute_usable_vendors = [] { return Kinds{"anthropic"}; };
  SlotRoundContext same{only_claude, "claude", "claude-opus"};
  same.check_vendor_sessions = true;
  const auto moved = plan_reviewer_slots(routed, same);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text,
            "route `deep` asks for the reviewer model claude-opus, but a same-vendor reviewer must differ from the "
            "author's (claude-opus) and would run on claude-sonnet: change the route policy");
}

// An empty result means the option is accepted, which covers no option at all. Gemini is a
// reviewer kind elsewhere in these tests, but it is missing from this manifest, and that alone
// refuses it.
TEST_F(ReviewPlan, TheReviewerOptionMustNameAManifestKind) {
  manifest({"claude", "codex"});
  EXPECT_FALSE(validate_reviewer_option(std::nullopt, env()));
  EXPECT_FALSE(validate_reviewer_option("codex", env()));
  const auto error = validate_reviewer_option("gemini", env());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, "--reviewer \"gemini\": not an agent kind startable here");
  EXPECT_EQ(error->code, 2);
}

}  // namespace
}  // namespace tavrel
