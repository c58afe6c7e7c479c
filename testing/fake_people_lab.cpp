/*
 * Plays Vault, Keycloak, GitLab and Netbird to a client under test, over state held in memory. A
 * test fills that state through the public methods; the client's requests then arrive through
 * answer(), which tries the faults first and otherwise picks a service by the start of the target.
 * Writes made by requests land in the same containers the test filled, so later requests and the
 * getters see them. One mutex guards this state: answer() holds it while a service handler runs,
 * so handlers use the fields directly and must not call a public method that locks it again.
 */
#include "testing/fake_people_lab.hpp"

#include <algorithm>
#include <string>

#include "testing/fake_replies.hpp"

namespace tavrel::testing {

namespace {

using nlohmann::json;

// Shared by gitlab() and the fallback in answer(); the other handlers build their own error
// bodies, because their shapes differ ("errors" as a list, "error", "message").
Reply error_reply(int status, std::string_view message) { return json_reply(status, {{"message", message}}); }

// Items [first, first+max) of a list.
json page(const std::vector<json>& items, std::size_t first, std::size_t max) {
  // Starting from array() makes an empty page [] where a default json would be null. A `first`
  // past the end gives that empty page, which lets a client that pages until nothing comes back
  // stop.
  json out = json::array();
  for (std::size_t i = first; i < items.size() && i < first + max; ++i) out.push_back(items[i]);
  return out;
}

// Pages are counted from 1: page=3 with per_page=20 gives first = (3 - 1) * 20 = 40, so items 40
// to 59. Without parameters a list of 25 is cut to its first 20, so a client must page to see the
// rest.
json gitlab_page(const std::vector<json>& items, const std::map<std::string, std::string>& query) {
  std::size_t per_page = query.contains("per_page") ? std::stoul(query.at("per_page")) : 20;
  std::size_t number = query.contains("page") ? std::stoul(query.at("page")) : 1;
  return page(items, (number - 1) * per_page, per_page);
}

// Here the query holds an item offset, not a page number: first=100 with max=50 gives items 100 to
// 149. Without parameters the first 100 items are returned.
json keycloak_page(const std::vector<json>& items, const std::map<std::string, std::string>& query) {
  std::size_t first = query.contains("first") ? std::stoul(query.at("first")) : 0;
  std::size_t max = query.contains("max") ? std::stoul(query.at("max")) : 100;
  return page(items, first, max);
}

}  // namespace

FakePeopleLab::FakePeopleLab(LoopbackServer& server) : server_(server) {
  // One handler per method on "/" sends all four through answer(). The handlers hold `this`, so
  // the lab must stay alive for as long as the server may call them.
  for (const char* method : {"GET", "POST", "PUT", "DELETE"})
    server_.on_prefix(method, "/", [this](const RecordedRequest& request) { return answer(request); });
}

void FakePeopleLab::accept_approle(std::string role_id, std::string secret_id) {
  std::lock_guard lock(mutex_);
  role_id_ = std::move(role_id);
  secret_id_ = std::move(secret_id);
}

void FakePeopleLab::set_secret(std::string path, json data) {
  std::lock_guard lock(mutex_);
  secrets_[std::move(path)] = std::move(data);
}

void FakePeopleLab::add_vault_entity(std::string accessor, std::string name, std::string id) {
  std::lock_guard lock(mutex_);
  // emplace leaves an entity that is already there alone, so a second alias for the same id keeps
  // its disabled flag. It also has to come first, since the next line moves `id` away.
  entities_.emplace(id, false);
  entity_aliases_[{std::move(accessor), std::move(name)}] = std::move(id);
}

bool FakePeopleLab::entity_disabled(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = entities_.find(id);
  // An unknown id reads as not disabled, so a test that mistypes an id gets false, not an error.
  return it != entities_.end() && it->second;
}

void FakePeopleLab::accept_client(std::string id, std::string secret) {
  std::lock_guard lock(mutex_);
  client_id_ = std::move(id);
  client_secret_ = std::move(secret);
}

// The path must stay equal to the one keycloak() compares for the token request. No lock is needed
// for the lab's own state, as none of it is read.
std::string FakePeopleLab::token_url() const { return server_.url() + "/realms/lab/protocol/openid-connect/token"; }

void FakePeopleLab::add_keycloak_user(json user) {
  std::lock_guard lock(mutex_);
  // The default id follows the position in the list: the first user added becomes "kc-1", the
  // second "kc-2", whether or not earlier ones brought their own ids.
  if (!user.contains("id")) user["id"] = "kc-" + std::to_string(keycloak_users_.size() + 1);
  keycloak_users_.push_back(std::move(user));
}

std::string FakePeopleLab::add_keycloak_group(std::string name, std::vector<std::string> members, json attributes,
                                              std::optional<std::string> parent) {
  std::lock_guard lock(mutex_);
  keycloak_groups_.push_back({std::move(name), std::move(members), std::move(attributes), std::move(parent)});
  // The id is the index in keycloak_groups_, so the first group is "g-0". keycloak() turns ids
  // back into indexes, which works because groups are appended and not removed or reordered.
  return "g-" + std::to_string(keycloak_groups_.size() - 1);
}

std::string FakePeopleLab::add_lab(const std::string& slug, std::optional<std::string> gitlab_path,
                                   const std::map<std::string, std::vector<std::string>>& roles) {
  // No lock is taken in this method: add_keycloak_group() locks mutex_ itself, and a std::mutex
  // must not be locked twice by one thread. The root's id is kept in labs_root_, so later labs
  // hang under the same root.
  if (!labs_root_) labs_root_ = add_keycloak_group("labs", {}, {{"tavrel_kind", {"labs"}}});
  json attributes = {{"tavrel_kind", {"lab"}}};
  // Attribute values are lists of strings, as Keycloak represents them, so even a single path is
  // wrapped in one.
  if (gitlab_path) attributes["gitlab_path"] = {*gitlab_path};
  auto lab = add_keycloak_group(slug, {}, attributes, labs_root_);
  for (const auto& [role, members] : roles) add_keycloak_group(role, members, {{"tavrel_kind", {"lab-role"}}}, lab);
  return lab;
}

std::uint64_t FakePeopleLab::add_gitlab_user(json user) {
  std::lock_guard lock(mutex_);
  if (!user.contains("id")) user["id"] = next_user_id_;
  std::uint64_t id = user["id"].get<std::uint64_t>();
  // Keeps the next free id above those seen so far: after a user with id 10 it is 11, and a later
  // user with id 5 leaves it at 11. Adding an id that exists replaces that user.
  next_user_id_ = std::max(next_user_id_, id + 1);
  if (!user.contains("is_admin")) user["is_admin"] = false;
  gitlab_users_[id] = std::move(user);
  return id;
}

void FakePeopleLab::add_gitlab_group(std::string path, std::string token, std::map<std::uint64_t, std::uint64_t> members) {
  std::lock_guard lock(mutex_);
  groups_[std::move(path)] = Group{std::move(token), std::move(members)};
}

void FakePeopleLab::add_gitlab_project(std::string path, std::string token, std::string visibility,
                                       std::map<std::uint64_t, std::uint64_t> members) {
  std::lock_guard lock(mutex_);
  projects_[std::move(path)] = Project{std::move(token), std::move(visibility), std::move(members)};
}

void FakePeopleLab::set_admin_token(std::string token) {
  std::lock_guard lock(mutex_);
  admin_token_ = std::move(token);
}

void FakePeopleLab::fault(std::string method, std::string prefix, Reply reply) {
  std::lock_guard lock(mutex_);
  // The key has the form answer() builds, for example "GET /api/v4/users". Faults are kept in the
  // order added and the first match wins, so a narrow prefix must be added before a wider one that
  // covers it.
  faults_.emplace_back(method + " " + prefix, std::move(reply));
}

void FakePeopleLab::add_netbird_user(json user) {
  std::lock_guard lock(mutex_);
  netbird_users_.push_back(std::move(user));
}

void FakePeopleLab::add_netbird_peer(std::string id, std::string user_id) {
  std::lock_guard lock(mutex_);
  netbird_peers_.emplace_back(std::move(id), std::move(user_id));
}

json FakePeopleLab::netbird_user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& user : netbird_users_)
    if (user.value("id", "") == id) return user;
  // nullptr becomes a JSON null, which a test can tell from a user with no fields.
  return nullptr;
}

std::vector<std::string> FakePeopleLab::netbird_peers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& peer : netbird_peers_) ids.push_back(peer.first);
  return ids;
}

std::map<std::uint64_t, std::uint64_t> FakePeopleLab::members(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = groups_.find(path);
  // An unknown path and a group without members both give an empty map.
  return it == groups_.end() ? std::map<std::uint64_t, std::uint64_t>{} : it->second.members;
}

bool FakePeopleLab::is_admin(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = gitlab_users_.find(id);
  return it != gitlab_users_.end() && it->second.value("is_admin", false);
}

int FakePeopleLab::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

Reply FakePeopleLab::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Built from the raw target, query included, so a fault can be tied to one query. Being a prefix
  // match, "GET /api/v4/users/7" also catches user 70.
  std::string key = request.method + " " + request.target;
  // Faults come before routing and before token checks, so a faulted request changes no state: a
  // faulted login, for instance, is not counted in logins_.
  for (const auto& [prefix, reply] : faults_)
    if (key.starts_with(prefix)) return reply;
  if (request.target.starts_with("/v1/")) return vault(request);
  if (request.target.starts_with("/realms/") || request.target.starts_with("/admin/realms/")) return keycloak(request);
  if (request.target.starts_with("/api/v4/")) return gitlab(request);
  if (request.target.starts_with("/api/users") || request.target.starts_with("/api/peers")) return netbird(request);
  return error_reply(404, "404 Not Found");
}

Reply FakePeopleLab::vault(const RecordedRequest& request) {
  // Login has to be handled before the token check below, since the client has no token yet.
  // logins_ rises only when both values match; a refused attempt leaves it alone.
  if (request.method == "POST" && request.path == "/v1/auth/approle/login") {
    auto body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || body.value("role_id", "") != role_id_ || body.value("secret_id", "") != secret_id_)
      return json_reply(400, {{"errors", {"invalid role or secret ID"}}});
    ++logins_;
    return json_reply(200, {{"auth", {{"client_token", vault_token_}}}});
  }
  // A request without the header compares unequal to the token and gets the same 403 as a wrong
  // one.
  if (request.header("x-vault-token") != vault_token_) return json_reply(403, {{"errors", {"permission denied"}}});
  // Renewal hands back the same token and leaves logins_ as it is, so a test can tell a client
  // that renews from one that logs in again.
  if (request.method == "POST" && request.path == "/v1/auth/token/renew-self")
    return json_reply(200, {{"auth", {{"client_token", vault_token_}}}});
  auto body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  if (request.method == "POST" && request.path == "/v1/identity/lookup/entity") {
    auto alias = entity_aliases_.find({body.value("alias_mount_accessor", ""), body.value("alias_name", "")});
    // An alias nobody registered is answered with 204 and no body, not 404, so the client has to
    // treat an empty success as "not found".
    if (alias == entity_aliases_.end()) return Reply{204, ""};
    return json_reply(200, {{"data", {{"id", alias->second}, {"disabled", entities_[alias->second]}}}});
  }
  constexpr std::string_view kEntity = "/v1/identity/entity/id/";
  if (request.method == "POST" && request.path.starts_with(kEntity)) {
    auto entity = entities_.find(request.path.substr(kEntity.size()));
    if (entity == entities_.end()) return json_reply(404, {{"errors", json::array()}});
    // A body without "disabled" falls back to the present value, so an update of other fields
    // leaves the flag as it was.
    entity->second = body.value("disabled", entity->second);
    return Reply{204, ""};
  }
  constexpr std::string_view kKv = "/v1/kv/data/";
  if (request.method == "GET" && request.path.starts_with(kKv)) {
    auto it = secrets_.find(request.path.substr(kKv.size()));
    if (it == secrets_.end()) return json_reply(404, {{"errors", json::array()}});
    // KV version 2 wraps the secret twice: the outer "data" is the response envelope, the inner
    // one the secret itself, beside its metadata. The version stays 1 however often set_secret()
    // replaces the data.
    return json_reply(200, {{"data", {{"data", it->second}, {"metadata", {{"version", 1}}}}}});
  }
  return json_reply(404, {{"errors", json::array()}});
}

Reply FakePeopleLab::keycloak(const RecordedRequest& request) {
  if (request.method == "POST" && request.path == "/realms/lab/protocol/openid-connect/token") {
    auto form = form_fields(request.body);
    // `form` is a local map, so reading a missing field through [] yields an empty string, which
    // is then compared like a sent value.
    if (form["grant_type"] != "client_credentials" || form["client_id"] != client_id_ || form["client_secret"] != client_secret_)
      return json_reply(401, {{"error", "unauthorized_client"}});
    return json_reply(200, {{"access_token", keycloak_access_}, {"token_type", "Bearer"}});
  }
  if (request.header("authorization") != "Bearer " + keycloak_access_) return json_reply(401, {{"error", "HTTP 401 Unauthorized"}});
  auto query = form_fields(request.query);
  if (request.method == "GET" && request.path == "/admin/realms/lab/users") return json_reply(200, keycloak_page(keycloak_users_, query));
  if (request.method == "GET" && request.path == "/admin/realms/lab/groups") {
    json found = json::array();
    for (std::size_t i = 0; i < keycloak_groups_.size(); ++i) {
      // Groups with a parent are skipped, so a lab is reached by finding "labs" here and then
      // asking for its children.
      if (keycloak_groups_[i].parent) continue;
      const auto& name = keycloak_groups_[i].name;
      // With exact=true the whole name must match; otherwise any part will do, so a search for
      // "lab" also finds "labs". Without a search term the substring form matches every top-level
      // group, since an empty string is found in any name.
      bool match = query["exact"] == "true" ? name == query["search"] : name.find(query["search"]) != std::string::npos;
      if (!match) continue;
      // `i` is the index in the full list, not the position among the matches; the id would point
      // to another group if it were counted from the results.
      json group = {{"id", "g-" + std::to_string(i)}, {"name", name}, {"path", "/" + name}};
      if (!keycloak_groups_[i].attributes.is_null()) group["attributes"] = keycloak_groups_[i].attributes;
      found.push_back(std::move(group));
    }
    return json_reply(200, found);
  }
  constexpr std::string_view kGroups = "/admin/realms/lab/groups/g-";
  if (request.method == "GET" && request.path.starts_with(kGroups) && request.path.ends_with("/children")) {
    // Cuts out the id with its "g-", which kGroups includes, and drops the 9 characters of
    // "/children". For ".../groups/g-12/children" the path has 38 characters and kGroups 27, so
    // the piece starts at 25 and has 38 - 27 + 2 - 9 = 4 characters: "g-12".
    std::string id = request.path.substr(kGroups.size() - 2, request.path.size() - kGroups.size() + 2 - 9);
    std::vector<json> children;
    for (std::size_t i = 0; i < keycloak_groups_.size(); ++i) {
      // A top-level group has no parent value, which differs from any id, so it is skipped too. An
      // unknown id therefore gives an empty list, not a 404.
      if (keycloak_groups_[i].parent != id) continue;
      json group = {{"id", "g-" + std::to_string(i)}, {"name", keycloak_groups_[i].name}};
      if (!keycloak_groups_[i].attributes.is_null()) group["attributes"] = keycloak_groups_[i].attributes;
      children.push_back(std::move(group));
    }
    return json_reply(200, keycloak_page(children, query));
  }
  if (request.method == "GET" && request.path.starts_with(kGroups) && request.path.ends_with("/members")) {
    // stoul stops at the first character that is not a digit, so "3/members" gives 3 without
    // cutting the tail off.
    auto index = std::stoul(request.path.substr(kGroups.size()));
    if (index >= keycloak_groups_.size()) return json_reply(404, {{"error", "Could not find group by id"}});
    std::vector<json> members;
    // The result follows the order of the group's member names. A name without a matching user
    // adds nothing, so a member that was not added as a user is missing from the reply.
    for (const auto& name : keycloak_groups_[index].members)
      for (const auto& user : keycloak_users_)
        if (user.value("username", "") == name) members.push_back(user);
    return json_reply(200, keycloak_page(members, query));
  }
  return json_reply(404, {{"error", "RESTEASY003210: Could not find resource"}});
}

Reply FakePeopleLab::netbird(const RecordedRequest& request) {
  if (request.header("authorization") != "Token " + netbird_pat_) return json_reply(401, {{"message", "token invalid"}});
  if (request.method == "GET" && request.path == "/api/users") return json_reply(200, netbird_users_);
  if (request.method == "GET" && request.path == "/api/peers") {
    json peers = json::array();
    for (const auto& [id, user] : netbird_peers_) peers.push_back({{"id", id}, {"user_id", user}});
    return json_reply(200, peers);
  }
  constexpr std::string_view kUsers = "/api/users/";
  if (request.method == "PUT" && request.path.starts_with(kUsers)) {
    auto body = json::parse(request.body, nullptr, false);
    for (auto& user : netbird_users_) {
      if (user.value("id", "") != request.path.substr(kUsers.size())) continue;
      if (!body.is_object()) return json_reply(400, {{"message", "bad body"}});
      // These three fields are copied when present; the rest of the body is dropped and the stored
      // user keeps its other values. The reply is the user after the change.
      for (const char* key : {"auto_groups", "is_blocked", "role"})
        if (body.contains(key)) user[key] = body[key];
      return json_reply(200, user);
    }
    return json_reply(404, {{"message", "user not found"}});
  }
  constexpr std::string_view kPeers = "/api/peers/";
  if (request.method == "DELETE" && request.path.starts_with(kPeers)) {
    auto id = request.path.substr(kPeers.size());
    // erase_if returns how many peers went, so deleting the same id a second time gives 404.
    auto gone = std::erase_if(netbird_peers_, [&](const auto& peer) { return peer.first == id; });
    return gone ? Reply{200, "{}"} : json_reply(404, {{"message", "peer not found"}});
  }
  return json_reply(404, {{"message", "not found"}});
}

Reply FakePeopleLab::gitlab(const RecordedRequest& request) {
  std::string token = request.header("private-token").value_or("");
  auto query = form_fields(request.query);
  // Routes are matched on the raw target because a GitLab path is sent encoded as one segment. In
  // "a%2Fb/members" the first '/' is the one after the path; splitting a decoded "a/b/members"
  // there would give "a".
  std::string raw = request.target.substr(0, request.target.find('?'));
  // An empty body is read as JSON null, and parsing runs without exceptions, so a request that
  // carries no JSON can still reach its route.
  auto body = json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  if (raw == "/api/v4/users" && request.method == "GET") {
    // Any signed-in token may search users; only the administrator lists administrators.
    bool known = token == admin_token_ ||
                 std::any_of(groups_.begin(), groups_.end(), [&](const auto& group) { return group.second.token == token; });
    if (!known || (query["admins"] == "true" && token != admin_token_)) return error_reply(403, "403 Forbidden");
    std::vector<json> found;
    // GitLab finds a username whatever its case. Compared in place: a pass looks up every person
    // of a large realm, and copies here would be most of what the fake spends on it.
    const auto wanted = query.find("username");
    // Reads wanted->second, so it may be called only once `wanted` is known to be present, as the
    // loop below does.
    const auto same_name = [&](const json& user) {
      const auto name = user.find("username");
      if (name == user.end() || !name->is_string()) return wanted->second.empty();
      const std::string& have = name->get_ref<const std::string&>();
      // The form with both ends also compares lengths, so "ann" does not match "anna". The casts
      // are there because tolower must not be given a negative char.
      return std::equal(have.begin(), have.end(), wanted->second.begin(), wanted->second.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      });
    };
    for (const auto& [id, user] : gitlab_users_) {
      if (wanted != query.end() && !same_name(user)) continue;
      if (query["admins"] == "true" && !user.value("is_admin", false)) continue;
      found.push_back(user);
    }
    // Filtering comes before paging, so pages count matches. They run in id order, as
    // gitlab_users_ is a map by id. Without per_page the whole list goes out, unlike the member
    // list, which is cut to 20 by default.
    return json_reply(200, query.contains("per_page") ? gitlab_page(found, query) : json(found));
  }
  constexpr std::string_view kUsers = "/api/v4/users/";
  if (raw.starts_with(kUsers) && request.method == "GET") {
    if (token != admin_token_) return error_reply(403, "403 Forbidden");
    auto it = gitlab_users_.find(std::stoull(raw.substr(kUsers.size())));
    if (it == gitlab_users_.end()) return error_reply(404, "404 User Not Found");
    return json_reply(200, it->second);
  }
  if (raw.starts_with(kUsers) && request.method == "PUT") {
    if (token != admin_token_) return error_reply(403, "403 Forbidden");
    auto it = gitlab_users_.find(std::stoull(raw.substr(kUsers.size())));
    if (it == gitlab_users_.end()) return error_reply(404, "404 User Not Found");
    // The field is written as "admin" but read back as "is_admin", so the value has to be stored
    // under the other name for replies, the admins filter and is_admin() to see it.
    if (body.is_object() && body.contains("admin")) it->second["is_admin"] = body["admin"];
    return json_reply(200, it->second);
  }
  constexpr std::string_view kProjects = "/api/v4/projects/";
  if (raw.starts_with(kProjects) && request.method == "GET") {
    std::string rest = raw.substr(kProjects.size());
    auto slash = rest.find('/');
    auto project = projects_.find(form_decode(rest.substr(0, slash)));
    if (project == projects_.end()) return error_reply(404, "404 Project Not Found");
    // A project answers to its own token alone; the administrator's token is refused here, while
    // groups accept both.
    if (token != project->second.token) return error_reply(403, "403 Forbidden");
    if (slash == std::string::npos) return json_reply(200, {{"visibility", project->second.visibility}});
    constexpr std::string_view kAll = "/members/all/";
    if (rest.substr(slash).starts_with(kAll)) {
      // `slash` is where "/members/all/" starts in `rest`, so adding its length lands on the user
      // id. Someone without access gets a 404, the same status as an unknown project but with
      // another message.
      auto member = project->second.members.find(std::stoull(rest.substr(slash + kAll.size())));
      if (member == project->second.members.end()) return error_reply(404, "404 Not found");
      return json_reply(200, {{"id", member->first}, {"access_level", member->second}});
    }
  }
  constexpr std::string_view kGroups = "/api/v4/groups/";
  if (raw.starts_with(kGroups)) {
    std::string rest = raw.substr(kGroups.size());
    auto slash = rest.find('/');
    std::string path = form_decode(rest.substr(0, slash));
    // The tail keeps its leading slash: "a%2Fb/members/42" gives the tail "/members/42", and a
    // request for the group itself gives an empty one.
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    auto group = groups_.find(path);
    if (group == groups_.end()) return error_reply(404, "404 Group Not Found");
    if (token != group->second.token && token != admin_token_) return error_reply(403, "403 Forbidden");
    auto& members = group->second.members;
    // Every group reports the same id, so a client cannot tell groups apart by it; the path is
    // what identifies them.
    if (tail.empty() && request.method == "GET") return json_reply(200, {{"full_path", path}, {"id", 900}});
    if (tail == "/members" && request.method == "GET") {
      std::vector<json> items;
      for (const auto& [id, level] : members) items.push_back({{"id", id}, {"access_level", level}});
      return json_reply(200, gitlab_page(items, query));
    }
    if (tail == "/members" && request.method == "POST") {
      auto id = body.value("user_id", std::uint64_t{0});
      // Adding an existing member is refused and keeps the old level; changing a level takes the
      // PUT below, which in turn refuses someone who is not a member.
      if (members.contains(id)) return error_reply(409, "Member already exists");
      members[id] = body.value("access_level", std::uint64_t{0});
      return json_reply(201, {{"id", id}, {"access_level", members[id]}});
    }
    if (tail.starts_with("/members/") && request.method == "PUT") {
      // "/members/" has 9 characters, so "/members/42" leaves "42".
      auto id = std::stoull(tail.substr(9));
      if (!members.contains(id)) return error_reply(404, "404 Member Not Found");
      members[id] = body.value("access_level", std::uint64_t{0});
      return json_reply(200, {{"id", id}, {"access_level", members[id]}});
    }
    if (tail.starts_with("/members/") && request.method == "DELETE") {
      if (members.erase(std::stoull(tail.substr(9))) == 0) return error_reply(404, "404 Member Not Found");
      return Reply{204, ""};
    }
  }
  return error_reply(404, "404 Not Found");
}

}  // namespace tavrel::testing
