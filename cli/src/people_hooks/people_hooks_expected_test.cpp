// The reconcile pass's configuration read and its expected members of one group rule.

#include "cli/src/people_hooks/people_hooks_expected.hpp"

#include <gtest/gtest.h>

namespace tavrel::people_hooks {
namespace {

using nlohmann::json;

TEST(ExpectedGroupMembers, VerifiedAddressesAndGroupsWithinTheBoundPeople) {
  // Only Ann meets every condition. Bob is unverified, cy's flag is a string, dee has another
  // domain, eve's username is a number, and the last item is no object.
  const std::vector<json> users = json::parse(R"([
    {"emailVerified":true,"email":"Ann@Ovantis.COM","username":"Ann"},
    {"emailVerified":false,"email":"bob@ovantis.com","username":"bob"},
    {"emailVerified":"true","email":"cy@ovantis.com","username":"cy"},
    {"emailVerified":true,"email":"dee@elsewhere.org","username":"dee"},
    {"emailVerified":true,"email":"eve@ovantis.com","username":7},
    "not a user"])").get<std::vector<json>>();
  // "lou" is in a group but not in `bound`, so he must drop out; "Kim" must keep the capital,
  // because group names are taken as stored.
  const std::map<std::string, std::set<std::string>> members = {{"devs", {"Kim", "lou"}}, {"ops", {"max"}}};
  const std::set<std::string> bound = {"ann", "bob", "cy", "Kim", "max"};
  struct Case {
    std::optional<std::string> domain;
    std::vector<std::string> groups;
    std::set<std::string> expected;
  };
  // The second case shows that the rule's domain is compared as given; in the third, "nobody" is a
  // group without an entry and adds no one.
  const Case cases[] = {
      {"@ovantis.com", {}, {"ann"}},
      {"@Ovantis.com", {}, {}},
      {std::nullopt, {"devs", "nobody"}, {"Kim"}},
      {"@ovantis.com", {"devs", "ops"}, {"ann", "Kim", "max"}},
      {std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain.value_or("-"));
    AccessTarget rule{"lab/people", c.groups, c.domain, "people_token"};
    auto [kept, names] = expected_group_members(rule, users, members, bound);
    EXPECT_EQ(kept.group_path, "lab/people");
    EXPECT_EQ(names, c.expected);
  }
}

TEST(ReconcileConfiguration, NamesEveryMissingVariableInOrder) {
  // The Vault address holds only blanks and must count as missing. The message follows the order
  // of `reconcile_required_variables`, where it comes third.
  const Env env({{"HOOKS_VAULT_ADDR", "   "}, {"HOOKS_GITLAB_URL", "https://gitlab.lab.test"}}, ".");
  auto config = load_hooks_config_required(env);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message, "not configured: HOOKS_ROLE_ID_FILE, HOOKS_SECRET_ID_FILE, HOOKS_VAULT_ADDR not set");
  EXPECT_EQ(config.error().code, 6);
}

}  // namespace
}  // namespace tavrel::people_hooks
