#pragma once
// How a person signs in to the local site: the record of `vm users` (the site's address, the
// user to sign in as, every site user with its password and roles, and the site check in a few
// fields), its human form, and the `site` record of `vm up` made from the name resolution alone.
// The kept users come from the caller (their file belongs to `vm up`); any type with `login`,
// `granted`, `authorized`, `roles` and `password` members serves.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/site/site_check.hpp"

namespace tavrel {

/// What the records read of one kept site user: its login, paths and roles the guest's words.
struct SiteUserView {
  GuestText login;
  bool granted = false;
  std::vector<GuestText> authorized;
  std::map<GuestText, GuestText> roles;
  std::string password;
};

template <class User>
std::vector<SiteUserView> site_user_views(const std::vector<User>& users) {
  std::vector<SiteUserView> out;
  for (const auto& u : users) out.push_back({u.login, u.granted, u.authorized, u.roles, u.password});
  return out;
}

/// The authorized paths whose role is not "Lecteur" (any letter case; a path without a role counts).
std::size_t sign_in_score(const SiteUserView& user);

/// The granted user with the highest score, the first of equals; none without a granted user.
std::optional<GuestText> choose_sign_in_user(const std::vector<SiteUserView>& users);

/// [{login, may_sign_in, roles, password}] in the users' order.
GuestRecord list_site_users(const std::vector<SiteUserView>& users);

/// The `vm users` record. No kept users (none): "<name>'s site users have no password of this
/// PC yet" (exit code 6, next "tavrel vm up --name <name>"). With `check` the site check runs.
/// The users are the guest's words as a `GuestRecord` holds them.
std::expected<GuestRecord, CommandError> check_vm_site(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                          std::string_view name, bool check,
                                                          const std::optional<std::vector<SiteUserView>>& users);

/// The human form of the `vm users` record: the logins, roles and the user to sign in as quoted
/// and cut to their rows.
std::string render_site_users(const GuestJson& record);

/// The `site` record of `vm up`: name resolution, hosts-file block and adapter only.
nlohmann::json check_site_name(Hypervisor& hypervisor, std::string_view name,
                               const std::optional<std::vector<SiteUserView>>& users);

}  // namespace tavrel
