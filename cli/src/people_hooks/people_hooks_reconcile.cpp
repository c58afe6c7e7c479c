/*
 * Brings GitLab group membership and the admin flag in line with what Keycloak says about people.
 * A pass reads the Vault secrets, then the Keycloak users and groups, then the present members of
 * each target group, and only then starts to change anything, person by person. In the target
 * groups it adds people or raises their level; taking the admin flag away is a separate sweep that
 * runs when no single person was asked for, and the labs pass comes last. Failure to load secrets
 * or setup ends the pass, while later failures are recorded in the shared report and the work goes
 * on.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_expected.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel::people_hooks {

namespace {

// GitLab's Developer level. Its levels grow with the rights they give, so a plain >= tells whether
// a member already has enough.
constexpr std::uint64_t kDeveloper = 30;

// Empty text passes, so a caller that needs at least one digit has to check the length itself.
bool is_digits(std::string_view text, bool hex) {
  return std::all_of(text.begin(), text.end(),
                     [&](char c) { return hex ? is_lower_hex_digit(c) : is_ascii_digit(c); });
}

// project_<digits>_bot or group_<digits>_bot, optionally followed by "_" and lower-case hex.
bool is_token_bot_name(std::string_view name) {
  std::string_view rest;
  if (name.starts_with("project_")) rest = name.substr(8);
  else if (name.starts_with("group_")) rest = name.substr(6);
  else return false;
  // "project_42_bot_a1f" leaves "42_bot_a1f": the digits are "42" and the tail is "_a1f", so it
  // matches. "group_7_bot_" fails because its tail is a lone "_", and "project_bot" fails because
  // no "_bot" with digits before it is left.
  auto bot = rest.find("_bot");
  if (bot == std::string_view::npos || bot == 0 || !is_digits(rest.substr(0, bot), false)) return false;
  auto tail = rest.substr(bot + 4);
  if (tail.empty()) return true;
  return tail.size() >= 2 && tail.front() == '_' && is_digits(tail.substr(1), true);
}

// A missing key, a null or a value of another type, such as the string "true", counts as false.
bool is_true(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string missing_key(std::string_view key) {
  return fmt::format("no {} in Vault (kv/tavrel/people-hooks/gitlab-access)", key);
}

// A key stored with an empty value is treated as absent, so it is reported as missing rather than
// sent as a blank token.
std::optional<std::string> secret_value(const std::map<std::string, std::string>& secrets, const std::string& key) {
  auto it = secrets.find(key);
  if (it == secrets.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// What one pass knows before it touches GitLab. `persons` is the union of every target's desired
// names and the enabled admins, and it decides who is visited.
struct ReconcileSetup {
  KeycloakAdminAccess keycloak;
  std::set<std::string> admins;
  std::set<std::string> enabled_users;
  std::vector<std::pair<AccessTarget, std::set<std::string>>> targets;
  std::set<std::string> persons;
  std::string admin_token;
};

// A target whose token and member list could both be read. `members` maps a GitLab user id to its
// access level as it stood before this pass made changes; grants do not update it.
struct TargetAccess {
  AccessTarget target;
  std::set<std::string> desired;
  std::string group_token;
  std::map<std::uint64_t, std::uint64_t> members;
};

// Holds references into the state and the report, so both must outlive it, and the state's client
// must be set.
class Pass {
 public:
  Pass(HooksState& state, ReconcileReport& report) : state_(state), config_(state.config), client_(*state.client), report_(report) {}

  // All or nothing: the first failed read returns an error, so no access is decided from a partial
  // picture.
  std::expected<ReconcileSetup, std::string> load_setup(const std::map<std::string, std::string>& gitlab_access) {
    auto keycloak = fetch_keycloak_service_token(client_, gitlab_access, config_.keycloak_admin_url);
    if (!keycloak) return std::unexpected(keycloak.error());
    auto users = keycloak_get_all(*keycloak, client_, "/users");
    if (!users) return std::unexpected(users.error());
    auto admins = list_keycloak_group_members(*keycloak, client_, config_.admin_group);
    if (!admins) return std::unexpected(admins.error());
    // A missing admin group must be an error and not an empty set: with an empty set the sweep
    // would take the admin flag from every ordinary account.
    if (!*admins) return std::unexpected(fmt::format("Keycloak group {} not found", config_.admin_group));
    ReconcileSetup setup;
    setup.keycloak = *keycloak;
    setup.admins = std::move(**admins);
    setup.enabled_users = enabled_people(*users);
    std::map<std::string, std::set<std::string>> group_members;
    auto targets = access_targets(config_);
    for (const auto& target : targets) {
      for (const auto& group : target.keycloak_groups) {
        // Several targets may name the same Keycloak group; it is read once.
        if (group_members.contains(group)) continue;
        auto members = list_keycloak_group_members(*keycloak, client_, group);
        if (!members) return std::unexpected(members.error());
        // Unlike the admin group, a target's group that Keycloak does not have counts as one
        // without members.
        group_members[group] = members->value_or(std::set<std::string>{});
      }
    }
    for (auto& target : targets) {
      auto [rule, desired] = expected_group_members(std::move(target), *users, group_members, setup.enabled_users);
      // The names are copied out first, because the next statement moves `desired` away.
      setup.persons.insert(desired.begin(), desired.end());
      setup.targets.emplace_back(std::move(rule), std::move(desired));
    }
    auto admin_token = secret_value(gitlab_access, "admin_token");
    if (!admin_token) return std::unexpected(missing_key("admin_token"));
    setup.admin_token = *admin_token;
    // An admin may belong to no target group and must still be visited to get the flag. Disabled
    // accounts are left out.
    for (const auto& admin : setup.admins)
      if (setup.enabled_users.contains(admin)) setup.persons.insert(admin);
    return setup;
  }

  std::expected<std::map<std::uint64_t, std::uint64_t>, std::string> list_target_members(const AccessTarget& target,
                                                                                         const std::string& token) {
    const auto url = members_url(target);
    if (!url) return std::unexpected(url.error());
    auto items = client_.gitlab_list(*url, token);
    if (!items) return std::unexpected(items.error());
    std::map<std::uint64_t, std::uint64_t> members;
    for (const auto& [id, level] : collect_member_access_levels(nlohmann::json(*items))) members[id] = level;
    return members;
  }

  // Stops at the first failure, so this person's remaining targets and admin flag are not handled
  // in this pass; grants already made stay and are counted.
  std::expected<void, std::string> reconcile_person(const ReconcileSetup& setup, const std::vector<TargetAccess>& targets,
                                                    const std::string& username) {
    // The name is encoded so that a character such as "&" or "+" stays part of the value instead
    // of changing the query.
    auto answer = client_.read_list(api("/users?username=" + percent_encode(username)),
                                    Credential::private_token(setup.admin_token));
    if (!answer) return std::unexpected(answer.error());
    // No GitLab account for this name is an expected case: it is counted apart and is not an
    // error.
    if (answer->empty() || !answer->front().is_object()) {
      ++report_.skipped_no_gitlab_user;
      return {};
    }
    const auto& user = answer->front();
    auto id = non_negative_member(user, "id");
    if (!id) return std::unexpected(std::string("a GitLab user without id"));
    for (const auto& target : targets) {
      if (!target.desired.contains(username)) continue;
      auto granted = grant_developer_access(target, *id);
      if (!granted) return granted;
    }
    // The flag is written only when GitLab does not already report it as true, and bot or built-in
    // accounts are left as they are.
    if (setup.admins.contains(username) && !is_true(user, "is_admin") && !classify_gitlab_user(user)) {
      auto put = client_.send("PUT", api(fmt::format("/users/{}", *id)), Credential::private_token(setup.admin_token),
                              nlohmann::json{{"admin", true}});
      if (put.error) return std::unexpected(*put.error);
      ++report_.admin_set;
    }
    return {};
  }

  // Never lowers anyone. With level 40 nothing is sent, level 20 is raised to 30 by PUT, and an id
  // absent from the list is added at 30 by POST. The group's own token is used, not the admin
  // token.
  std::expected<void, std::string> grant_developer_access(const TargetAccess& target, std::uint64_t id) {
    const Credential credential = Credential::private_token(target.group_token);
    auto member = target.members.find(id);
    if (member != target.members.end() && member->second >= kDeveloper) return {};
    const auto members = members_url(target.target);
    if (!members) return std::unexpected(members.error());
    if (member != target.members.end()) {
      auto put = client_.send("PUT", fmt::format("{}/{}", *members, id), credential,
                              nlohmann::json{{"access_level", kDeveloper}});
      if (put.error) return std::unexpected(*put.error);
      ++report_.raised;
      return {};
    }
    auto post = client_.send("POST", *members, credential,
                             nlohmann::json{{"access_level", kDeveloper}, {"user_id", id}});
    if (post.error) return std::unexpected(*post.error);
    ++report_.added;
    return {};
  }

  // Only a failed listing is returned as an error; a failure on one account is recorded under its
  // name and the loop continues.
  std::expected<void, std::string> sweep_gitlab_admins(const ReconcileSetup& setup) {
    auto users = client_.gitlab_list(api("/users?admins=true"), setup.admin_token);
    if (!users) return std::unexpected(users.error());
    for (const auto& user : *users) {
      if (!user.is_object()) continue;
      std::string name = user.contains("username") && user["username"].is_string() ? user["username"].get<std::string>() : "";
      // `admins` holds lower-cased names, so GitLab's spelling is lowered before the lookup;
      // otherwise "Anna" would lose the flag granted to "anna".
      if (setup.admins.contains(unicode_lower(name)) || classify_gitlab_user(user)) continue;
      auto id = non_negative_member(user, "id");
      // The record itself must say the account is an admin; the query's filter alone is not relied
      // on.
      if (!is_true(user, "is_admin") || !id) continue;
      auto put = client_.send("PUT", api(fmt::format("/users/{}", *id)), Credential::private_token(setup.admin_token),
                              nlohmann::json{{"admin", false}});
      if (put.error) record_problem(report_, name, *put.error);
      else ++report_.admin_unset;
    }
    return {};
  }

  // With `only` set, the other people and the admin sweep are skipped, but the setup and member
  // lists are still read in full. A name that is not in `persons` changes nothing in the person
  // loop and records no problem.
  void run(const std::optional<std::string>& only) {
    auto secrets = state_.vault->secrets();
    if (!secrets) return record_problem(report_, "vault", secrets.error());
    auto setup = load_setup(secrets->gitlab_access);
    if (!setup) return record_problem(report_, "setup", setup.error());
    std::vector<TargetAccess> targets;
    for (const auto& [target, desired] : setup->targets) {
      // A target without a token or a readable member list is reported and dropped, so nobody is
      // added on the basis of an unknown membership; the other targets go on.
      auto token = secret_value(secrets->gitlab_access, target.token_field);
      if (!token) {
        record_problem(report_, target.group_path, missing_key(target.token_field));
        continue;
      }
      auto members = list_target_members(target, *token);
      if (!members) {
        record_problem(report_, "members", members.error());
        continue;
      }
      targets.push_back({target, desired, *token, std::move(*members)});
    }
    for (const auto& person : setup->persons) {
      if (only && person != *only) continue;
      auto done = reconcile_person(*setup, targets, person);
      if (!done) record_problem(report_, person, done.error());
    }
    // The sweep looks at all GitLab admins, so it belongs to a full pass only.
    if (!only) {
      auto swept = sweep_gitlab_admins(*setup);
      if (!swept) record_problem(report_, "admins", swept.error());
    }
    // Runs even when earlier steps recorded problems, and gets the same `only` limit.
    LabsContext labs{config_.gitlab_url + "/api/v4", setup->admin_token, setup->enabled_users,
                     read_labs_group_tokens(secrets->gitlab_access), only, {}};
    run_labs_pass(client_, setup->keycloak, labs, report_);
  }

 private:
  std::string api(std::string_view path) const { return config_.gitlab_url + "/api/v4" + std::string(path); }
  // The group's whole path is one segment: its "/" travel as "%2F".
  std::expected<std::string, std::string> members_url(const AccessTarget& target) const {
    auto path = hooks_path("/groups/{}/members", {{target.group_path, "GitLab group path", true, true}});
    if (!path) return std::unexpected(path.error());
    return api(*path);
  }

  HooksState& state_;
  const HooksConfig& config_;
  const HooksClient& client_;
  ReconcileReport& report_;
};

}  // namespace

// The JSON library keeps signed and unsigned integers apart, so a 7 built from a signed int needs
// the second check. -1, 7.0 and "7" all give nothing.
std::optional<std::uint64_t> non_negative_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An empty group path in the settings switches that target off. The last field of each entry is
// the key under which the group's token is looked up in the Vault secrets.
std::vector<AccessTarget> access_targets(const HooksConfig& config) {
  std::vector<AccessTarget> targets;
  if (!config.people_group.empty())
    targets.push_back({config.people_group, {config.functional_group}, config.people_domain, "group_token"});
  if (!config.devs_gitlab_group.empty())
    targets.push_back({config.devs_gitlab_group, config.devs_keycloak_groups, std::nullopt, "devs_group_token"});
  return targets;
}

// True for accounts whose admin flag the pass must not touch. A user_type that is absent, null or
// "human" marks a person; any other value does not.
bool classify_gitlab_user(const nlohmann::json& user) {
  if (!user.is_object()) return false;
  auto username = user.find("username");
  std::string name = username != user.end() && username->is_string() ? unicode_lower(username->get<std::string>()) : "";
  if (name == "tavrel-admin-sync" || name == "root" || is_token_bot_name(name)) return true;
  if (is_true(user, "bot")) return true;
  auto type = user.find("user_type");
  return type != user.end() && !type->is_null() && *type != "human";
}

// `errors` counts every problem, also those the rendered report leaves out.
void record_problem(ReconcileReport& report, std::string_view stage, std::string text) {
  ++report.errors;
  report.problems.push_back(fmt::format("{}: {}", stage, text));
}

nlohmann::json render_reconcile_report(const ReconcileReport& report, const std::optional<std::string>& only) {
  nlohmann::json record = {
      {"event", "reconcile"},
      {"only", only ? nlohmann::json(*only) : nlohmann::json()},
      {"added", report.added},
      {"raised", report.raised},
      {"admin_set", report.admin_set},
      {"admin_unset", report.admin_unset},
      {"skipped_no_gitlab_user", report.skipped_no_gitlab_user},
      {"errors", report.errors},
      {"labs_errors", report.labs_errors},
      {"labs_added", report.labs_added},
      {"labs_updated", report.labs_updated},
      {"labs_removed", report.labs_removed},
      {"labs_skipped_no_gitlab_user", report.labs_skipped_no_gitlab_user},
      {"labs", nlohmann::json::array()},
  };
  for (const auto& lab : report.labs) record["labs"].push_back(lab);
  if (!report.problems.empty()) {
    // At most ten texts are shown: with 14 problems the first ten are listed. The minimum also
    // keeps the end iterator inside a shorter list.
    auto end = report.problems.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(report.problems.size(), 10));
    record["problems"] = std::vector<std::string>(report.problems.begin(), end);
  }
  return record;
}

ReconcileReport reconcile_people_access(HooksState& state, const std::optional<std::string>& only) {
  // Must live until run() returns: it sets this thread's time limit, past which the client refuses
  // to send further requests and those failures land in the report.
  const WorkDeadline deadline(kPassLimit);
  ReconcileReport report;
  std::optional<std::string> lowered;
  if (only) {
    auto text = unicode_lower(*only);
    // An empty name counts as no name, so it starts a full pass, admin sweep included.
    if (!text.empty()) lowered = std::move(text);
  }
  Pass(state, report).run(lowered);
  return report;
}

}  // namespace tavrel::people_hooks
