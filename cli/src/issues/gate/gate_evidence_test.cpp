/*
 * Checks how claim notes are read, when a claim history yields an author vendor, and how owner
 * labels become path prefixes. The claim tests are tables of cases, each run under a trace so that
 * a failure names its row. Notes are built in memory by one helper, so no GitLab access is needed.
 */
#include "cli/src/issues/gate/gate_evidence.hpp"

#include <gtest/gtest.h>

#include "cli/src/issues/core/issues_core.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::uint64_t kBot = 100;

// Builds a non-system note with the fields the evidence code reads. The edited flag moves only
// updated_at, by one day, which is enough for the note to count as changed.
json claim(std::uint64_t id, std::string body, std::uint64_t author = kBot, bool edited = false) {
  return {{"id", id}, {"body", std::move(body)}, {"author", {{"id", author}}}, {"system", false},
          {"created_at", "2027-01-01T00:00:00Z"}, {"updated_at", edited ? "2027-01-02T00:00:00Z" : "2027-01-01T00:00:00Z"}};
}

// The three readers are checked on the same text because they fail separately: "with claude;
// Gateway on" has an agent and a gateway mark but no model.
TEST(GateClaims, TheClaimLineNamesTheAgentModelAndGateway) {
  struct Case {
    std::string body;
    std::optional<std::string> agent;
    std::optional<std::string> model;
    bool gateway;
  } cases[] = {
      {"  Dispatcher: claimed by the dispatcher with claude; model opus-4", "claude", "opus-4", false},
      {"Dispatcher: claimed by the dispatcher with codex; model openai/gpt-5 via the gateway", "codex", "openai/gpt-5",
       true},
      {"Dispatcher: claimed by the dispatcher with claude gateway", std::nullopt, std::nullopt, false},
      {"Dispatcher: claimed by the dispatcher with claude; Gateway on", "claude", std::nullopt, true},
      {"Dispatcher: claimed by the dispatcher with claude; model a//b; model b", "claude", "b", false},
      {"Dispatcher: claimed by the dispatcher with ", std::nullopt, std::nullopt, false},
      {"Claimed by the dispatcher with claude", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(claimed_agent(c.body), c.agent);
    EXPECT_EQ(claimed_model(c.body), c.model);
    EXPECT_EQ(claimed_via_gateway(c.body), c.gateway);
  }
  EXPECT_TRUE(is_valid_model_name("a/b"));
  EXPECT_FALSE(is_valid_model_name("/a"));
  EXPECT_FALSE(is_valid_model_name("a/"));
  // These two lines pin the length limit from both sides: 129 bytes fail and 128 pass.
  EXPECT_FALSE(is_valid_model_name(std::string(129, 'a')));
  EXPECT_TRUE(is_valid_model_name(std::string(128, 'a')));
}

// Each row after the plain claim changes one thing about the history. The re-claim with the same
// model lists id 9 before id 5, so it also shows that note order does not matter.
TEST(GateClaims, TheAuthorsVendorNeedsOneUneditedAgreeingClaimHistory) {
  const std::string claude = "Dispatcher: claimed by the dispatcher with claude; model opus";
  struct Case {
    std::string name;
    std::vector<json> notes;
    std::optional<std::uint64_t> bot;
    std::optional<std::string> vendor;
  } cases[] = {
      {"one claim", {claim(5, claude)}, kBot, "anthropic"},
      {"no bot id", {claim(5, claude)}, std::nullopt, std::nullopt},
      {"another author's claim", {claim(5, claude, 7)}, kBot, std::nullopt},
      {"the earliest claim edited, a later one not", {claim(5, claude, kBot, true), claim(9, claude)}, kBot, std::nullopt},
      {"a re-claim with the same model", {claim(9, claude), claim(5, claude)}, kBot, "anthropic"},
      {"a re-claim without its model line",
       {claim(5, claude), claim(9, "Dispatcher: claimed by the dispatcher with claude")}, kBot, std::nullopt},
      {"a re-claim by another vendor",
       {claim(5, claude), claim(9, "Dispatcher: claimed by the dispatcher with codex; model opus")}, kBot, std::nullopt},
      {"an agent kind without a vendor", {claim(5, "Dispatcher: claimed by the dispatcher with aider")}, kBot,
       std::nullopt},
      {"through the gateway", {claim(5, claude + " via gateway")}, kBot, std::nullopt},
  };
  // Expected values are optionals, so a row with no vendor passes only if the function returns
  // nothing, not an empty string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(claimed_author_vendor(c.notes, c.bot), c.vendor);
  }
  EXPECT_EQ(claimed_author_model({claim(5, claude)}, kBot), "opus");
}

// Covers a list with no owner label, one area and two areas. The two-area case checks only the
// first and last prefix of the joined result.
TEST(GateClaims, OwnerAreasGiveTheirPathPrefixes) {
  EXPECT_FALSE(owner_prefixes({"agent::review"}));
  EXPECT_EQ(owner_prefixes({"owner::miltrane"}), (std::vector<std::string>{"lab/", "docs/runbooks/", "docs/design/"}));
  const auto both = owner_prefixes({"owner::miltrane", "owner::corvexa"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->front(), "infra/");
  EXPECT_EQ(both->back(), "lab/");
  // The gate reads the brief's one table: each area gives what the brief allows it.
  for (const OwnerAreaPaths& area : kOwnerAreaTable) {
    // Running over the table itself means that a newly added area is covered without a new row
    // here.
    SCOPED_TRACE(area.area);
    EXPECT_EQ(owner_prefixes({"owner::" + std::string(area.area)}), resolve_owner_paths(area.area));
  }
}

}  // namespace
}  // namespace tavrel
