// The Labs pass: the Keycloak tree of labs read and checked, each lab's GitLab group planned
// against it, and the plan written with the lab's own group token.

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_service.hpp"

namespace tavrel::people_hooks {

namespace {

using nlohmann::json;

// The level is what GitLab receives as access_level, and the name must match the name of a role
// group under a lab exactly.
struct Role {
  std::string_view name;
  std::uint64_t level;
};
// In the order the role groups' members are read, lowest level first.
constexpr std::array<Role, 4> kRoles = {{{"viewer", 20}, {"developer", 30}, {"maintainer", 40}, {"admin", 50}}};

// Returns 0 for a name outside kRoles. No role has level 0, so read_labs_tree can use 0 as its
// test for an unknown role group.
std::uint64_t role_level(std::string_view role) {
  for (const auto& r : kRoles)
    if (r.name == role) return r.level;
  return 0;
}

struct LabMember {
  std::string username;
  std::string role;
};

// One lab as Keycloak describes it, before GitLab is asked anything. Trouble inside the lab's role
// groups is collected here rather than failing the tree, so one badly set up lab does not hide the
// others.
struct Lab {
  std::string slug;
  // Empty when the lab has no gitlab_path attribute. Planning and offboarding both pass over such
  // a lab, so their later dereferences of this field rely on that check coming first.
  std::optional<std::string> gitlab_path;
  // Holds one entry per lower-cased username, even when the person sits in several role groups;
  // duplicate_roles names those people.
  std::vector<LabMember> members;
  std::vector<std::string> duplicate_roles;
  std::vector<std::string> missing_roles;
  std::vector<std::string> problems;
};

using Failure = std::unexpected<std::string>;

// Reads one attribute as a single value, with three outcomes: a value, nothing, or an error.
// Keycloak keeps attributes as lists, so ["lab"] gives "lab", while [] and ["a","b"] are errors. A
// missing attribute, a null and [null] all give nothing, and a value that is not a list is
// returned as it is, so callers must still check its type.
std::expected<std::optional<json>, std::string> read_group_attribute(const json& group, const char* name) {
  if (!group.is_object()) return std::nullopt;
  auto attributes = group.find("attributes");
  if (attributes == group.end() || !attributes->is_object()) return std::nullopt;
  auto value = attributes->find(name);
  if (value == attributes->end() || value->is_null()) return std::nullopt;
  if (!value->is_array()) return *value;
  if (value->size() != 1) return Failure("Keycloak Labs attribute is malformed");
  if ((*value)[0].is_null()) return std::nullopt;
  return (*value)[0];
}

// A missing or non-string tavrel_kind is simply false; an error comes back only when the
// attribute's list does not hold exactly one value. Callers treat the two differently: the error
// fails the whole tree.
std::expected<bool, std::string> group_kind_is(const json& group, std::string_view kind) {
  auto value = read_group_attribute(group, "tavrel_kind");
  if (!value) return Failure(value.error());
  return *value && (*value)->is_string() && (*value)->get_ref<const std::string&>() == kind;
}

// The group's id as one encoded path segment: it goes into the admin API's paths, so an id of
// "." or ".." (which encoding keeps as it is) would climb out of the group.
std::expected<std::string, std::string> read_group_id(const json& group) {
  // The contains test has to come before the lookup, because operator[] on a const json object
  // must not be given a key that is absent.
  if (group.is_object() && group.contains("id") && group["id"].is_string()) {
    if (auto segment = checked_path_segment(group["id"].get_ref<const std::string&>(), "Keycloak group id"))
      return std::move(*segment);
  }
  return Failure("Keycloak Labs group is malformed");
}

// Gives nothing for a non-object, an absent key or a non-string value, so callers can pass
// unchecked elements of an answer straight in. An empty string is returned as a value, and callers
// who mind test for it.
std::optional<std::string> text_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// std::unique drops only neighbouring equals, so the sort must come first.
void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Walks three levels: the root named labs, its children as labs, and their children as role groups
// with members. A failed request, a bad root or a badly formed lab group fails the whole tree,
// since a partial tree would make real members look unwanted. Faults in role groups and members
// are mostly recorded on the lab and the walk goes on.
std::expected<std::vector<Lab>, std::string> read_labs_tree(const HooksClient& client, const KeycloakAdminAccess& access) {
  auto found = keycloak_list(access, client, "/groups?search=labs&exact=true&briefRepresentation=false");
  if (!found) return Failure(found.error());
  // These pointers look into *found, which must stay alive and unchanged while root is in use.
  std::vector<const json*> roots;
  for (const auto& group : *found)
    if (text_member(group, "name") == "labs") roots.push_back(&group);
  if (roots.size() != 1) return Failure("Keycloak Labs root is missing or duplicated");
  const json& root = *roots[0];
  auto root_kind = read_group_attribute(root, "tavrel_kind");
  if (!root_kind) return Failure(root_kind.error());
  // Compared as json, so a kind that is not a string is unequal too and is refused like a wrong
  // one.
  if (!*root_kind || **root_kind != "labs") return Failure("Keycloak Labs root is malformed");
  auto root_id = read_group_id(root);
  if (!root_id) return Failure(root_id.error());

  auto children = keycloak_get_all(access, client, "/groups/" + *root_id + "/children?briefRepresentation=false");
  if (!children) return Failure(children.error());
  std::vector<Lab> tree;
  std::set<std::string> slugs;
  for (const auto& child : *children) {
    auto slug = text_member(child, "name");
    // The slug is the key under which the lab's group token is looked up, so it must already be in
    // lower case. "Optics" is refused rather than folded to "optics", and so is a name with a
    // slash.
    bool well_named = slug && !slug->empty() && unicode_lower(*slug) == *slug && slug->find('/') == std::string::npos;
    if (well_named) {
      auto is_lab = group_kind_is(child, "lab");
      if (!is_lab) return Failure(is_lab.error());
      well_named = *is_lab;
    }
    if (!well_named) return Failure("Keycloak Labs group is malformed");
    // Two labs with one slug would share one group token and could not be told apart in the
    // reports, so this fails the tree.
    if (!slugs.insert(*slug).second) return Failure(fmt::format("Keycloak Labs group {} is duplicated", *slug));
    Lab lab;
    lab.slug = *slug;
    auto path = read_group_attribute(child, "gitlab_path");
    if (!path) return Failure(path.error());
    if (*path) {
      // A path that is present must be a string with something besides white space in it. An
      // absent path is allowed and leaves gitlab_path empty.
      if (!(*path)->is_string() || trim_unicode_space((*path)->get_ref<const std::string&>()).empty())
        return Failure(fmt::format("Keycloak Labs group {} has a malformed GitLab path", *slug));
      lab.gitlab_path = (*path)->get<std::string>();
    }
    auto lab_id = read_group_id(child);
    if (!lab_id) return Failure(lab_id.error());

    auto role_groups = keycloak_get_all(access, client, "/groups/" + *lab_id + "/children?briefRepresentation=false");
    if (!role_groups) return Failure(role_groups.error());
    std::map<std::string, std::string> role_ids;
    std::set<std::string> problems;
    std::set<std::string> duplicates;
    for (const auto& role_group : *role_groups) {
      auto name = text_member(role_group, "name");
      // The name test comes first because the other two dereference it. When a second "viewer"
      // child turns up, the first keeps its place in role_ids and the lab is marked as having a
      // problem.
      if (!name || role_level(*name) == 0 || role_ids.contains(*name)) {
        problems.insert("malformed role child");
        continue;
      }
      // A wrong kind marks only this lab, but an attribute that cannot be read at all fails the
      // tree.
      auto is_role = group_kind_is(role_group, "lab-role");
      if (!is_role) return Failure(is_role.error());
      if (!*is_role) {
        problems.insert("malformed role child");
        continue;
      }
      auto id = read_group_id(role_group);
      if (!id) return Failure(id.error());
      role_ids[*name] = *id;
    }
    // Role groups rejected above never reached role_ids, so their roles count as missing here as
    // well, unless another child supplied a good one.
    for (const auto& role : kRoles)
      if (!role_ids.contains(std::string(role.name))) lab.missing_roles.emplace_back(role.name);
    sort_unique(lab.missing_roles);
    if (!lab.missing_roles.empty()) problems.insert("missing role child");
    // Members are read in kRoles order and not in the order Keycloak lists the groups. The
    // overwrite of known->role below depends on it.
    for (const auto& role : kRoles) {
      auto id = role_ids.find(std::string(role.name));
      if (id == role_ids.end()) continue;
      auto members = keycloak_get_all(access, client, "/groups/" + id->second + "/members");
      if (!members) return Failure(members.error());
      for (const auto& member : *members) {
        auto username = text_member(member, "username");
        if (!username || username->empty()) {
          problems.insert("malformed role member");
          continue;
        }
        // Usernames are folded once here, so "Ada" and "ada" are one person, and later comparisons
        // with context.people and context.only can be plain equality.
        auto lowered = unicode_lower(*username);
        auto known = std::find_if(lab.members.begin(), lab.members.end(), [&](const LabMember& m) { return m.username == lowered; });
        // The later role replaces the earlier one, and as roles run from lowest to highest the
        // highest stays. Someone in viewer and maintainer ends as maintainer, level 40, and is
        // also listed in duplicates, which makes plan_lab_memberships refuse the lab.
        if (known != lab.members.end()) {
          duplicates.insert(lowered);
          known->role = std::string(role.name);
        } else {
          lab.members.push_back({lowered, std::string(role.name)});
        }
      }
    }
    // Both sets are already sorted and free of repeats, so the lists come out in the same order on
    // each run.
    lab.duplicate_roles.assign(duplicates.begin(), duplicates.end());
    lab.problems.assign(problems.begin(), problems.end());
    tree.push_back(std::move(lab));
  }
  return tree;
}

// A membership the lab should have: the Keycloak username joined to the GitLab user id that writes
// need.
struct DesiredMember {
  std::string username;
  std::uint64_t user_id = 0;
  std::uint64_t access_level = 0;
};

// A membership GitLab reports now. The user field holds the full record from the users endpoint,
// not the entry of the member list, because classify_gitlab_user is given that record.
struct CurrentMember {
  // Empty when GitLab's entry has no usable level. That compares unequal to each wanted level, so
  // such a member lands in wrong_level with a null observed value.
  std::optional<std::uint64_t> access_level;
  std::string username;
  json user;
  std::uint64_t user_id = 0;
};

struct WrongLevel {
  std::string username;
  std::uint64_t expected = 0;
  std::optional<std::uint64_t> observed;
};

// Carries one lab from planning to writing. The name lists are what gets reported; desired and
// current keep the ids and levels that the writes need. Planning leaves the status as ok,
// mismatch, unavailable or error, and writing turns it into reconciled or error.
struct LabReport {
  std::string slug;
  std::string gitlab_path;
  std::vector<std::string> duplicate_roles;
  std::vector<std::string> missing_roles;
  std::vector<std::string> unknown_users;
  std::vector<std::string> missing;
  std::vector<std::string> stale;
  std::vector<WrongLevel> wrong_level;
  std::vector<std::string> protected_exceptions;
  std::vector<std::string> skipped_no_gitlab_user;
  std::vector<std::string> problems;
  std::vector<DesiredMember> desired;
  std::vector<CurrentMember> current;
  // The secret the write step signs in with. lab_record leaves it out, along with desired and
  // current, so that it does not reach a report; keep it out when adding fields there.
  std::string lab_token;
  std::string status = "ok";
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  bool missing_token = false;
  bool missing_target = false;
};

// Must be called after any writes for the lab, since it copies the status, problems and counts as
// they stand at that moment.
json lab_record(const LabReport& lab) {
  json wrong = json::array();
  for (const auto& w : lab.wrong_level)
    wrong.push_back({{"username", w.username}, {"expected", w.expected}, {"observed", w.observed ? json(*w.observed) : json()}});
  return {{"slug", lab.slug},
          {"gitlab_path", lab.gitlab_path},
          {"status", lab.status},
          {"missing_token", lab.missing_token},
          {"missing_target", lab.missing_target},
          {"duplicate_roles", lab.duplicate_roles},
          {"missing_roles", lab.missing_roles},
          {"unknown_users", lab.unknown_users},
          {"missing", lab.missing},
          {"stale", lab.stale},
          {"wrong_level", wrong},
          {"protected", lab.protected_exceptions},
          {"skipped_no_gitlab_user", lab.skipped_no_gitlab_user},
          {"problems", lab.problems},
          {"added", lab.added},
          {"updated", lab.updated},
          {"removed", lab.removed}};
}

// The plan of one lab that names its GitLab group; only reads.
LabReport plan_lab_memberships(const HooksClient& client, LabsContext& context, const Lab& lab) {
  LabReport report;
  report.slug = lab.slug;
  report.gitlab_path = *lab.gitlab_path;
  report.duplicate_roles = lab.duplicate_roles;
  report.missing_roles = lab.missing_roles;
  // Role trouble ends the plan before GitLab is asked anything. With a role group missing or
  // ambiguous, the wanted list cannot be relied on, and members could be removed or given the
  // wrong level because of it.
  if (!lab.problems.empty() || !lab.missing_roles.empty() || !lab.duplicate_roles.empty()) {
    report.problems = lab.problems;
    if (!lab.duplicate_roles.empty()) report.problems.emplace_back("duplicate role membership");
    report.status = "error";
    return report;
  }
  // A lab without its own token is unavailable, not an error: run_labs_pass files the problem but
  // does not raise labs_errors for it.
  auto token = context.labs_group_tokens.find(lab.slug);
  if (token == context.labs_group_tokens.end()) {
    report.missing_token = true;
    report.status = "unavailable";
    report.problems.emplace_back("missing Labs group token");
    return report;
  }
  report.lab_token = token->second;
  const Credential lab_credential = Credential::private_token(report.lab_token);
  const Credential admin_credential = Credential::private_token(context.admin_token);
  // Captures the report by reference and returns a copy, so each caller below has to return the
  // result at once.
  auto read_failed = [&](const std::string& text) {
    report.status = "error";
    report.problems.push_back("GitLab read failed: " + text);
    return report;
  };
  const auto group_path = hooks_path("/groups/{}", {{report.gitlab_path, "GitLab group path", true, true}});
  if (!group_path) return read_failed(group_path.error());
  const std::string group_url = context.api_base + *group_path;
  auto group = client.send("GET", group_url, lab_credential, std::nullopt);
  if (group.error) return read_failed(*group.error);
  // A 404 is split off from other failures because it means that the group is not there for this
  // token. It gives unavailable with missing_target set, where a failed read gives error.
  if (group.status == 404) {
    report.missing_target = true;
    report.status = "unavailable";
    report.problems.emplace_back("GitLab group target not found");
    return report;
  }
  if (!group.value || !group.value->is_object()) return read_failed("GitLab group target is malformed");
  auto members = client.gitlab_list(group_url + "/members", report.lab_token);
  if (!members) return read_failed(members.error());
  // Remembers each id's lookup, failures included, so an id that occurs twice in the list is asked
  // for once. An empty value means that the user could not be read.
  std::map<std::uint64_t, std::optional<json>> by_id;
  std::set<std::string> unknown;
  for (const auto& member : *members) {
    auto id = non_negative_member(member, "id");
    std::optional<json> record;
    if (id) {
      auto cached = by_id.find(*id);
      if (cached == by_id.end()) {
        auto answer = client.send("GET", fmt::format("{}/users/{}", context.api_base, *id), admin_credential, std::nullopt);
        std::optional<json> value;
        if (!answer.error && answer.value) value = *answer.value;
        cached = by_id.emplace(*id, std::move(value)).first;
      }
      record = cached->second;
    }
    auto username = record ? text_member(*record, "username") : std::nullopt;
    // A username implies that id is set, because record is filled only under an id; that is why
    // *id can be read here.
    if (username) {
      report.current.push_back({non_negative_member(member, "access_level"), unicode_lower(*username), *record, *id});
    } else {
      // Members without an id all fold into the single entry "member". If ids 7 and 9 cannot be
      // resolved and two entries have no id, the list is id:7, id:9, member.
      unknown.insert(id ? fmt::format("id:{}", *id) : std::string("member"));
    }
  }
  report.unknown_users.assign(unknown.begin(), unknown.end());

  for (const auto& member : lab.members) {
    // People outside context.people are not wanted in the lab whatever Keycloak's role groups say.
    // In a full pass this makes their existing GitLab membership stale, unless the account is
    // protected.
    if (!context.people.contains(member.username)) continue;
    if (context.only && member.username != *context.only) continue;
    // The cache lives in the context, so someone in several labs is looked up once per context.
    // "No such user" is cached as an empty value; a failed request is not cached and ends this
    // lab's plan.
    auto cached = context.user_cache.find(member.username);
    if (cached == context.user_cache.end()) {
      auto answer = client.read_list(fmt::format("{}/users?username={}", context.api_base, percent_encode(member.username)),
                                     admin_credential);
      if (!answer) {
        // Without this answer the person's membership could be taken for stale, so the whole lab
        // becomes an error, and run_labs_pass then writes nothing to it.
        report.status = "error";
        report.problems.push_back("GitLab user lookup failed: " + answer.error());
        report.current.clear();
        return report;
      }
      std::optional<json> user;
      if (!answer->empty() && answer->front().is_object()) user = std::move(answer->front());
      cached = context.user_cache.emplace(member.username, std::move(user)).first;
    }
    if (!cached->second) {
      report.skipped_no_gitlab_user.push_back(member.username);
      continue;
    }
    // A protected account is left out of desired, so it is neither added nor has its level
    // changed.
    if (classify_gitlab_user(*cached->second)) {
      report.protected_exceptions.push_back(member.username);
      continue;
    }
    auto id = non_negative_member(*cached->second, "id");
    if (!id) continue;
    DesiredMember desired{member.username, *id, role_level(member.role)};
    // Keeps desired to one entry per GitLab user id. If two usernames lead to the same account,
    // the later one takes over the slot, so one plan cannot ask for two levels for that account.
    auto same = std::find_if(report.desired.begin(), report.desired.end(), [&](const DesiredMember& d) { return d.user_id == *id; });
    if (same != report.desired.end()) *same = std::move(desired);
    else report.desired.push_back(std::move(desired));
  }

  // Matching goes by user id, not by name. Levels must be equal, so a member at 40 who should be
  // at 30 is lowered, just as one at 20 is raised.
  for (const auto& desired : report.desired) {
    auto current = std::find_if(report.current.begin(), report.current.end(),
                                [&](const CurrentMember& c) { return c.user_id == desired.user_id; });
    if (current == report.current.end()) report.missing.push_back(desired.username);
    else if (current->access_level != desired.access_level)
      report.wrong_level.push_back({desired.username, desired.access_level, current->access_level});
  }
  // When context.only names one person, desired holds at most that person, and everyone else in
  // the group would look stale. Stale members are therefore worked out only in a full pass.
  if (!context.only) {
    for (const auto& current : report.current) {
      if (classify_gitlab_user(current.user)) {
        report.protected_exceptions.push_back(current.username);
      } else if (std::none_of(report.desired.begin(), report.desired.end(),
                              [&](const DesiredMember& d) { return d.user_id == current.user_id; })) {
        report.stale.push_back(current.username);
      }
    }
  }
  // A protected person who is both in Keycloak and in the group was pushed twice, once by each
  // loop above; this leaves one entry.
  for (auto* list : {&report.missing, &report.stale, &report.protected_exceptions, &report.skipped_no_gitlab_user})
    sort_unique(*list);
  // Protected exceptions are reported but do not count as a difference, so a lab with nothing else
  // to report stays ok. Unresolved members and people without a GitLab user do count.
  bool differs = !report.missing.empty() || !report.stale.empty() || !report.unknown_users.empty() ||
                 !report.skipped_no_gitlab_user.empty() || !report.wrong_level.empty();
  report.status = differs ? "mismatch" : "ok";
  return report;
}

// The plans of every lab of the tree that names its GitLab group, in the tree's order, or the
// tree's failure; only reads, and all of it before any lab is written.
std::expected<std::vector<LabReport>, std::string> plan_labs(const HooksClient& client,
                                                             const KeycloakAdminAccess& keycloak, LabsContext& context) {
  auto tree = read_labs_tree(client, keycloak);
  if (!tree) return Failure(tree.error());
  std::vector<LabReport> plans;
  for (const auto& lab : *tree)
    if (lab.gitlab_path) plans.push_back(plan_lab_memberships(client, context, lab));
  return plans;
}

void file_lab_problem(ReconcileReport& pass, const LabReport& lab, const std::string& problem) {
  pass.problems.push_back(fmt::format("Labs {}: {}", lab.slug, problem));
}

// Applies a plan that ended as ok or mismatch: additions, then level changes, then removals. The
// first failed request stops the lab, and writes already made stay in GitLab and in the counts. A
// plan without differences sends nothing and still ends as reconciled.
void write_lab_memberships(const HooksClient& client, const std::string& api_base, LabReport& lab, ReconcileReport& pass,
                           bool removals) {
  const Credential credential = Credential::private_token(lab.lab_token);
  const auto members_path = hooks_path("/groups/{}/members", {{lab.gitlab_path, "GitLab group path", true, true}});
  // The missing and wrong_level lists carry names only for the write's purposes, so the user id
  // and level are fetched from desired.
  auto desired_named = [&](const std::string& name) -> const DesiredMember* {
    auto it = std::find_if(lab.desired.begin(), lab.desired.end(), [&](const DesiredMember& d) { return d.username == name; });
    return it == lab.desired.end() ? nullptr : &*it;
  };
  // Raises the error count and files the problem in both the lab and the pass, so callers only
  // need to return it.
  auto failed = [&](const std::string& text) {
    ++pass.labs_errors;
    lab.status = "error";
    lab.problems.push_back("GitLab membership write failed: " + text);
    file_lab_problem(pass, lab, lab.problems.back());
  };
  if (!members_path) return failed(members_path.error());
  const std::string members_url = api_base + *members_path;
  for (const auto& name : lab.missing) {
    const auto* desired = desired_named(name);
    if (!desired) continue;
    auto answer = client.send("POST", members_url, credential,
                              json{{"access_level", desired->access_level}, {"user_id", desired->user_id}});
    if (answer.error) return failed(*answer.error);
    ++lab.added;
    ++pass.labs_added;
  }
  for (const auto& wrong : lab.wrong_level) {
    const auto* desired = desired_named(wrong.username);
    if (!desired) continue;
    auto answer = client.send("PUT", fmt::format("{}/{}", members_url, desired->user_id), credential,
                              json{{"access_level", desired->access_level}});
    if (answer.error) return failed(*answer.error);
    ++lab.updated;
    ++pass.labs_updated;
  }
  // The stale list holds names, but the DELETE needs an id, so the loop goes through current and
  // picks the members whose names are listed.
  if (removals) {
    for (const auto& current : lab.current) {
      if (std::find(lab.stale.begin(), lab.stale.end(), current.username) == lab.stale.end()) continue;
      auto answer = client.send("DELETE", fmt::format("{}/{}", members_url, current.user_id), credential, std::nullopt);
      if (answer.error) return failed(*answer.error);
      ++lab.removed;
      ++pass.labs_removed;
    }
  }
  pass.labs_skipped_no_gitlab_user += lab.skipped_no_gitlab_user.size();
  lab.status = "reconciled";
  // Members who could not be resolved do not block the writes above, but they may be people who
  // should be gone. The lab therefore ends as an error even though its changes were made.
  if (!lab.unknown_users.empty()) {
    ++pass.labs_errors;
    lab.status = "error";
    lab.problems.push_back(fmt::format("{} GitLab member(s) could not be resolved", lab.unknown_users.size()));
    file_lab_problem(pass, lab, lab.problems.back());
  }
}

// DELETE the billable membership, else the plain one; whether the person was removed.
std::expected<bool, std::string> remove_gitlab_group_member(const HooksClient& client, const std::string& gitlab_url,
                                                            const std::string& group, const std::string& token,
                                                            std::uint64_t id) {
  const auto group_path = hooks_path("/api/v4/groups/{}", {{group, "GitLab group path", true, true}});
  if (!group_path) return Failure(group_path.error());
  const std::string base = gitlab_url + *group_path;
  const Credential credential = Credential::private_token(token);
  auto billable = client.send("DELETE", fmt::format("{}/billable_members/{}", base, id), credential, std::nullopt);
  if (billable.error) return Failure(*billable.error);
  // Anything but a 404 without an error means the billable entry was removed, and the plain one is
  // not tried. A 404 leads to the plain membership, and a 404 there too gives false: the person
  // was not a member.
  if (billable.status != 404) return true;
  auto member = client.send("DELETE", fmt::format("{}/members/{}", base, id), credential, std::nullopt);
  if (member.error) return Failure(*member.error);
  return member.status != 404;
}

json labs_check_failure(const std::string& message) {
  return {{"errors", {message}}, {"groups", json::array()}, {"status", "failed"}};
}

// A check writes nothing, so the three write counts would always be zero and are dropped. The
// "protected" list is renamed to "protected_exceptions" in this form of the record.
json lab_check_entry(const LabReport& lab) {
  json record = lab_record(lab);
  for (const char* count : {"added", "updated", "removed"}) record.erase(count);
  record["protected_exceptions"] = record["protected"];
  record.erase("protected");
  return record;
}

}  // namespace

// Compares every lab with GitLab through the same plan_labs that the writing pass uses, but stops
// at the plan. A setup or tree failure gives one error and no groups. Otherwise errors is empty,
// and a single lab that is mismatch, unavailable or error makes the overall status failed.
json check_gitlab_labs(HooksState& state) {
  const WorkDeadline deadline(kCheckLimit);
  auto secrets = state.vault->secrets();
  if (!secrets) return labs_check_failure("setup: vault: " + secrets.error());
  auto admin_token = secrets->gitlab_access.find("admin_token");
  if (admin_token == secrets->gitlab_access.end() || admin_token->second.empty())
    return labs_check_failure("setup: no admin read credential");
  const HooksClient& client = *state.client;
  auto keycloak = fetch_keycloak_service_token(client, secrets->gitlab_access, state.config.keycloak_admin_url);
  if (!keycloak) return labs_check_failure("setup: " + keycloak.error());
  auto users = keycloak_get_all(*keycloak, client, "/users");
  if (!users) return labs_check_failure("setup: " + users.error());
  LabsContext context{state.config.gitlab_url + "/api/v4", admin_token->second, {},
                      read_labs_group_tokens(secrets->gitlab_access), std::nullopt, {}};
  // Must be set before plan_labs runs: with people empty, nobody would be wanted in any lab and
  // unprotected members would be reported as stale.
  context.people = enabled_people(*users);
  auto plans = plan_labs(client, *keycloak, context);
  if (!plans) return labs_check_failure("Labs tree: " + plans.error());
  json groups = json::array();
  bool all_ok = true;
  for (const auto& plan : *plans) {
    all_ok = all_ok && plan.status == "ok";
    groups.push_back(lab_check_entry(plan));
  }
  return {{"errors", json::array()}, {"groups", std::move(groups)}, {"status", all_ok ? "ok" : "failed"}};
}

// Takes one person out of the main group, the other access targets and the labs, and unsets the
// GitLab admin flag. Any failure returns at once or after the labs loop and does not undo removals
// already made. A later run can repeat the steps, since a membership already gone answers 404 and
// counts as nothing to revoke.
std::expected<HookOutcome, std::string> offboard_gitlab(HooksState& state, const HooksSecrets& secrets,
                                                        const RevocationRequest& person) {
  const HooksConfig& config = state.config;
  const HooksClient& client = *state.client;
  // An empty value counts as absent, so a blank Vault field is reported as a missing token and not
  // sent to GitLab.
  auto value_of = [](const std::map<std::string, std::string>& map, const std::string& key) -> std::optional<std::string> {
    auto it = map.find(key);
    if (it == map.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto gitlab_token = value_of(secrets.service, "gitlab_token");
  if (!gitlab_token) return Failure("no gitlab_token in Vault (kv/tavrel/services/people-hooks)");
  auto found = client.read_list(config.gitlab_url + "/api/v4/users?username=" + percent_encode(person.username),
                                Credential::private_token(*gitlab_token));
  if (!found) return Failure(found.error());
  std::optional<std::uint64_t> id;
  if (!found->empty()) id = non_negative_member(found->front(), "id");
  if (!id) return HookOutcome{"nothing_to_revoke", {{"gitlab", "no such user"}}};
  bool is_protected = classify_gitlab_user(found->front());
  bool changed = false;
  json removed = json::object();
  // Records each group's outcome in removed and lets changed only go from false to true, so one
  // real removal is enough for the final answer to be "revoked".
  auto remove = [&](const std::string& group, const std::string& token) -> std::expected<void, std::string> {
    auto done = remove_gitlab_group_member(client, config.gitlab_url, group, token, *id);
    if (!done) return Failure(done.error());
    changed = changed || *done;
    removed[group] = *done ? "revoked" : "nothing_to_revoke";
    return {};
  };
  // Done before the other tokens are checked, so the main group is cleared even when the
  // offboarding then stops for a missing token.
  if (auto done = remove(config.gitlab_group, *gitlab_token); !done) return Failure(done.error());

  std::vector<std::pair<std::string, std::string>> plan;
  std::vector<std::string> consulted;
  bool complete = true;
  for (const auto& target : access_targets(config)) {
    // The slash matters: for a main group "team", "team/site" is covered by its token, while
    // "team-two/site" is not and needs the token named in token_field.
    if (target.group_path.starts_with(config.gitlab_group + "/")) {
      plan.emplace_back(target.group_path, *gitlab_token);
      continue;
    }
    consulted.push_back(target.token_field);
    auto token = value_of(secrets.gitlab_access, target.token_field);
    if (!token) complete = false;
    else plan.emplace_back(target.group_path, *token);
  }
  auto admin_token = value_of(secrets.gitlab_access, "admin_token");
  // Tokens are gathered first, so no further target is touched unless all of them and the admin
  // token are there. The message names each separate token field that was looked up, found or not,
  // and admin_token.
  if (!complete || !admin_token) {
    consulted.emplace_back("admin_token");
    return Failure(fmt::format("no {} in Vault (kv/tavrel/people-hooks/gitlab-access): offboarding not complete",
                               fmt::join(consulted, " or ")));
  }
  for (const auto& [group, token] : plan)
    if (auto done = remove(group, token); !done) return Failure(done.error());

  bool admin_unset = false;
  std::string user_url = fmt::format("{}/api/v4/users/{}", config.gitlab_url, *id);
  auto user = client.send("GET", user_url, Credential::private_token(*admin_token), std::nullopt);
  if (user.error) return Failure(*user.error);
  // The object test has to precede value(), which throws on other json types. A missing is_admin
  // becomes null and is not equal to true. The account is classified again from this fresh record,
  // and a protected one keeps its admin flag.
  if (user.value && user.value->is_object() && user.value->value("is_admin", json()) == true && !classify_gitlab_user(*user.value)) {
    auto put = client.send("PUT", user_url, Credential::private_token(*admin_token), json{{"admin", false}});
    if (put.error) return Failure(*put.error);
    admin_unset = true;
  }

  json labs = json::object();
  if (!is_protected) {
    auto keycloak = fetch_keycloak_service_token(client, secrets.gitlab_access, config.keycloak_admin_url);
    if (!keycloak) return Failure(keycloak.error());
    auto tokens = read_labs_group_tokens(secrets.gitlab_access);
    auto tree = read_labs_tree(client, *keycloak);
    if (!tree) return Failure("Labs tree: " + tree.error() + ": Labs memberships not removed");
    std::vector<std::string> problems;
    // One lab's failure does not stop the rest: problems are gathered, and the whole offboarding
    // fails after the loop if there are any. Role problems recorded on a lab are not consulted
    // here, because removing a person needs only the path and the token.
    for (const auto& lab : *tree) {
      if (!lab.gitlab_path) continue;
      auto token = tokens.find(lab.slug);
      if (token == tokens.end()) {
        problems.push_back(*lab.gitlab_path + ": no Labs group token");
        continue;
      }
      auto done = remove_gitlab_group_member(client, config.gitlab_url, *lab.gitlab_path, token->second, *id);
      if (!done) {
        problems.push_back(*lab.gitlab_path + ": " + done.error());
        continue;
      }
      labs[*lab.gitlab_path] = *done;
      changed = changed || *done;
    }
    if (!problems.empty()) return Failure(fmt::format("Labs memberships not removed from {}", fmt::join(problems, "; ")));
  }
  changed = changed || admin_unset;
  return HookOutcome{changed ? "revoked" : "nothing_to_revoke",
                     {{"admin_unset", admin_unset}, {"gitlab_user", *id}, {"group", config.gitlab_group}, {"labs", labs},
                      {"removed", removed}}};
}

// The field holds a json object of lab slug to token. An absent or unreadable field gives an empty
// map rather than an error, and blank or non-string entries are left out, so the labs concerned
// show up later as having no token.
std::map<std::string, std::string> read_labs_group_tokens(const std::map<std::string, std::string>& gitlab_access) {
  std::map<std::string, std::string> tokens;
  auto value = gitlab_access.find("labs_group_tokens");
  if (value == gitlab_access.end()) return tokens;
  auto parsed = records::parse_json_value(value->second);
  if (!parsed || !parsed->is_object()) return tokens;
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) tokens[it.key()] = it->get<std::string>();
  return tokens;
}

// Every plan is made before the first write, so a tree that cannot be read changes nothing in
// GitLab. After that each lab stands alone: one that fails to write does not keep the next from
// being tried.
void run_labs_pass(const HooksClient& client, const KeycloakAdminAccess& keycloak, LabsContext& context,
                   ReconcileReport& report) {
  auto plans = plan_labs(client, keycloak, context);
  if (!plans) {
    std::string problem = "Labs tree: " + plans.error();
    ++report.labs_errors;
    report.labs.push_back({{"status", "error"}, {"problems", {problem}}});
    report.problems.push_back(std::move(problem));
    return;
  }
  for (auto& plan : *plans) {
    if (plan.status == "error") {
      ++report.labs_errors;
      for (const auto& problem : plan.problems) file_lab_problem(report, plan, problem);
    } else if (plan.status == "unavailable") {
      for (const auto& problem : plan.problems) file_lab_problem(report, plan, problem);
    } else {
      // Labs whose plan is ok come here too, which turns their status into reconciled. Removals
      // are off when the pass is limited to one person.
      write_lab_memberships(client, context.api_base, plan, report, !context.only);
    }
    // Has to follow the write, which changes plan's status, problems and counts in place.
    report.labs.push_back(lab_record(plan));
  }
}

}  // namespace tavrel::people_hooks
