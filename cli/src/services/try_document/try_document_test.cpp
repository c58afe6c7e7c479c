#include "cli/src/services/try_document/try_document.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace tavrel {
namespace {

TEST(BuiltinTryFile, HoldsItsSectionsInOrderAndEachTokenCheckNamesItsRoles) {
  const YAML::Node document = YAML::Load(std::string(builtin_try_file()));
  std::vector<std::string> keys;
  for (const auto& entry : document) keys.push_back(entry.first.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "applications", "products", "platform", "home", "ready_made",
                                            "users", "sign_in", "checks"}));
  // A token check lets in only the users with one of its roles on the instance: a list of names.
  int token_checks = 0;
  for (const auto& app : document["checks"])
    for (const auto& check : app.second) {
      if (!check["token"]) continue;
      ++token_checks;
      const YAML::Node roles = check["token"]["roles"];
      ASSERT_TRUE(roles.IsSequence()) << app.first.as<std::string>();
      EXPECT_GT(roles.size(), 0U);
      for (const auto& role : roles) EXPECT_FALSE(role.as<std::string>().empty());
    }
  EXPECT_GT(token_checks, 0);
}

}  // namespace
}  // namespace tavrel
