#pragma once
// The platform host's peers as the people service meets them, on one loopback server: Vault
// (AppRole login, token renewal, KV version 2 reads), Keycloak (client-credentials token, paged
// users, groups by exact name and their members) and GitLab (users, administrators, group
// members), each keeping what it is told to write, with per-route faults.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakePeopleLab {
 public:
  /// Takes over every path of `server`.
  explicit FakePeopleLab(LoopbackServer& server);
  FakePeopleLab(const FakePeopleLab&) = delete;
  FakePeopleLab& operator=(const FakePeopleLab&) = delete;

  /// The AppRole login accepts exactly this pair (default "role-1", "secret-1").
  void accept_approle(std::string role_id, std::string secret_id);
  /// The data of the KV secret at `path` (e.g. "tavrel/people-hooks/gitlab-access").
  void set_secret(std::string path, nlohmann::json data);
  /// A Vault identity entity found by the alias `name` under the auth mount `accessor`.
  void add_vault_entity(std::string accessor, std::string name, std::string id);
  /// Whether the Vault entity `id` is disabled now.
  bool entity_disabled(const std::string& id) const;
  /// The Keycloak client the token endpoint accepts (default "hooks", "kc-secret").
  void accept_client(std::string id, std::string secret);
  /// The token URL of the realm "lab", for the gitlab-access secret.
  std::string token_url() const;
  /// A Keycloak user ("username", "enabled", "email", "emailVerified").
  void add_keycloak_user(nlohmann::json user);
  /// A Keycloak group and the usernames of its members (members must be added users), under
  /// `parent` (a group id) when given, with its attributes; returns its id. Searches find only
  /// top-level groups.
  std::string add_keycloak_group(std::string name, std::vector<std::string> members, nlohmann::json attributes = nullptr,
                                 std::optional<std::string> parent = std::nullopt);
  /// A lab under the root "labs" (made on first use): its group with `gitlab_path` when given
  /// and one role group per entry of `roles` (role name -> usernames). Returns the lab's id.
  std::string add_lab(const std::string& slug, std::optional<std::string> gitlab_path,
                      const std::map<std::string, std::vector<std::string>>& roles);
  /// A GitLab user; its "id" is the next one when it has none. Returns the id.
  std::uint64_t add_gitlab_user(nlohmann::json user);
  /// A GitLab group read and written with `token`, and its direct members (id -> level).
  void add_gitlab_group(std::string path, std::string token, std::map<std::uint64_t, std::uint64_t> members = {});
  /// A GitLab project read with `token`: its visibility and its members with inherited access
  /// (id -> level), answered by GET /projects/<path> and /projects/<path>/members/all/<id>.
  void add_gitlab_project(std::string path, std::string token, std::string visibility,
                          std::map<std::uint64_t, std::uint64_t> members = {});
  /// The GitLab token with administrator rights (default "admin-tok").
  void set_admin_token(std::string token);
  /// A Netbird user ("id", "email", "name", "role", "auto_groups", "is_blocked",
  /// "is_service_user") and a peer of a user, read with "Token <pat>" (default pat "nb-pat").
  void add_netbird_user(nlohmann::json user);
  void add_netbird_peer(std::string id, std::string user_id);
  /// The Netbird user `id` as it stands (null when unknown), and the peers' ids left.
  nlohmann::json netbird_user(const std::string& id) const;
  std::vector<std::string> netbird_peers() const;
  /// From now on `method` on every raw target starting with `prefix` answers `reply`.
  void fault(std::string method, std::string prefix, Reply reply);

  /// The direct members of a GitLab group as they stand.
  std::map<std::uint64_t, std::uint64_t> members(const std::string& path) const;
  /// Whether GitLab user `id` is an administrator now.
  bool is_admin(std::uint64_t id) const;
  /// AppRole logins answered with a token.
  int logins() const;

 private:
  Reply answer(const RecordedRequest& request);
  Reply vault(const RecordedRequest& request);
  Reply keycloak(const RecordedRequest& request);
  Reply gitlab(const RecordedRequest& request);
  Reply netbird(const RecordedRequest& request);

  LoopbackServer& server_;
  mutable std::mutex mutex_;
  std::string role_id_ = "role-1";
  std::string secret_id_ = "secret-1";
  std::string vault_token_ = "hvs.people-hooks";
  std::map<std::string, nlohmann::json> secrets_;
  std::map<std::pair<std::string, std::string>, std::string> entity_aliases_;  // (accessor, name) -> id
  std::map<std::string, bool> entities_;                                       // id -> disabled
  std::string client_id_ = "hooks";
  std::string client_secret_ = "kc-secret";
  std::string keycloak_access_ = "kc-access";
  std::vector<nlohmann::json> keycloak_users_;
  struct KeycloakGroup {
    std::string name;
    std::vector<std::string> members;
    nlohmann::json attributes;
    std::optional<std::string> parent;
  };
  std::vector<KeycloakGroup> keycloak_groups_;  // id "g-<index>"
  std::optional<std::string> labs_root_;
  std::map<std::uint64_t, nlohmann::json> gitlab_users_;
  std::uint64_t next_user_id_ = 1;
  struct Group {
    std::string token;
    std::map<std::uint64_t, std::uint64_t> members;
  };
  std::map<std::string, Group> groups_;
  struct Project {
    std::string token;
    std::string visibility;
    std::map<std::uint64_t, std::uint64_t> members;
  };
  std::map<std::string, Project> projects_;
  std::string admin_token_ = "admin-tok";
  std::string netbird_pat_ = "nb-pat";
  std::vector<nlohmann::json> netbird_users_;
  std::vector<std::pair<std::string, std::string>> netbird_peers_;  // id, user id
  std::vector<std::pair<std::string, Reply>> faults_;  // "<method> <prefix>"
  int logins_ = 0;
};

}  // namespace tavrel::testing
