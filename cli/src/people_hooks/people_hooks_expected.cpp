/*
 * Works out from data already fetched, without a request of its own, which user names one access
 * rule grants. Candidates are gathered from the mail domain and from the rule's groups, then cut
 * down to the bound set.
 */
#include "cli/src/people_hooks/people_hooks_expected.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::people_hooks {

std::expected<HooksConfig, CommandError> load_hooks_config_required(const Env& env) {
  return load_hooks_config(env, reconcile_required_variables());
}

std::pair<AccessTarget, std::set<std::string>> expected_group_members(
    AccessTarget rule, const std::vector<nlohmann::json>& users,
    const std::map<std::string, std::set<std::string>>& members, const std::set<std::string>& bound) {
  std::set<std::string> names;
  if (rule.email_domain) {
    for (const nlohmann::json& user : users) {
      if (!user.is_object()) continue;
      auto verified = user.find("emailVerified");
      auto email = user.find("email");
      auto username = user.find("username");
      // The type is tested before the value is read, since `get<bool>` throws on a string: "true"
      // in quotes counts as unverified.
      if (verified == user.end() || !verified->is_boolean() || !verified->get<bool>()) continue;
      if (email == user.end() || !email->is_string() || username == user.end() || !username->is_string()) continue;
      // The address is lowered, the rule's domain is not: a domain with capitals never matches.
      if (unicode_lower(email->get<std::string>()).ends_with(*rule.email_domain))
        names.insert(unicode_lower(username->get<std::string>()));
    }
  }
  for (const std::string& group : rule.keycloak_groups)
    if (auto found = members.find(group); found != members.end()) names.insert(found->second.begin(), found->second.end());
  // The cut comes last so that it covers both sources. It compares exactly, so a group member
  // stored as "Kim" stays only if `bound` spells it so.
  std::erase_if(names, [&](const std::string& name) { return !bound.contains(name); });
  return {std::move(rule), std::move(names)};
}

}  // namespace tavrel::people_hooks
