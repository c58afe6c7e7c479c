#pragma once
// Two pieces of the reconcile pass: the configuration read of `people-hooks reconcile`, and who
// should hold a GitLab group's access by one group rule.

#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/people_hooks/people_hooks.hpp"

namespace tavrel::people_hooks {

/// `load_hooks_config` with the four variables one reconcile pass needs (the AppRole's two
/// files, Vault's and GitLab's addresses); fails as it does (exit 6, the unit's hint).
std::expected<HooksConfig, CommandError> load_hooks_config_required(const Env& env);

/// The rule and the user names that should hold its group's access: the verified people whose
/// e-mail (lower-cased) ends with the rule's domain (their names lower-cased), then the members of
/// its identity-provider groups as stored; only names in `bound` are kept. Malformed users are
/// skipped.
std::pair<AccessTarget, std::set<std::string>> expected_group_members(
    AccessTarget rule, const std::vector<nlohmann::json>& users,
    const std::map<std::string, std::set<std::string>>& members, const std::set<std::string>& bound);

}  // namespace tavrel::people_hooks
