#include "cli/src/services/site/site_record.hpp"

#include <algorithm>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "devkit/src/powershell/site_users.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

json or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

std::string site_url() { return "https://" + std::string(kLocalSiteHost) + "/"; }


}  // namespace

std::size_t sign_in_score(const SiteUserView& user) {
  // The kit's count of a site user's roles that may write; its paths ignore letter case.
  powershell::SiteUser counted;
  counted.paths = user.authorized;
  counted.roles = user.roles;
  return powershell::count_non_reader_roles(counted);
}

std::optional<std::string> choose_sign_in_user(const std::vector<SiteUserView>& users) {
  const SiteUserView* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& u : users) {
    if (!u.granted) continue;
    const std::size_t score = sign_in_score(u);
    if (best == nullptr || score > best_score) {
      best = &u;
      best_score = score;
    }
  }
  return best ? std::optional<std::string>(best->login) : std::nullopt;
}

json list_site_users(const std::vector<SiteUserView>& users) {
  json rows = json::array();
  for (const auto& u : users)
    rows.push_back({{"login", u.login}, {"may_sign_in", u.granted}, {"roles", u.roles}, {"password", u.password}});
  return rows;
}

std::expected<json, CommandError> check_vm_site(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                std::string_view name, bool check,
                                                const std::optional<std::vector<SiteUserView>>& users) {
  const std::string vm(name);
  if (!users)
    return std::unexpected(with_next_hint(new_command_error(exit_code::kIncomplete, vm + "'s site users have no password of this PC yet"),
                                          "tavrel vm up --name " + vm));
  json record{{"name", vm},
              {"url", site_url()},
              {"host", kLocalSiteHost},
              {"sign_in", or_null(choose_sign_in_user(*users))},
              {"users", list_site_users(*users)},
              {"checked", check},
              {"warning", nullptr},
              {"fix", nullptr},
              {"hint", nullptr},
              {"trusted", nullptr},
              {"state", nullptr}};
  if (!check) return record;
  const SiteCheck c = probe_site_https(hypervisor, vm_root, name, Tristate::kUnknown);
  record["warning"] = or_null(site_warning_line(c));
  if (is_ca_untrusted(c)) record["trusted"] = false;
  record["hint"] = c.state == "ok" ? json(nullptr) : json(c.hint);
  record["fix"] = c.fix;
  if (is_vm_not_responding(c)) record["state"] = "vm_not_responding";
  return record;
}

namespace {

// A user's login and roles are the guest's words (its list of the site's users, kept in the users
// file as it said them): each drawn as a guest's text is, on one line and cut to what its row
// leaves, so that a long one cannot push the next cell's words to the margin. The record keeps them
// whole.
std::string guest_cell(const json& record, std::string_view key, std::string_view fallback) {
  const auto text = GuestReader::text_member(record, key);
  return text ? quote_guest_line(*text) : std::string(fallback);
}

}  // namespace

std::string render_site_users(const json& record) {
  std::string out = records::text_member(record, "url") + " (VM " + records::text_member(record, "name") + "): sign in as " +
                    guest_cell(record, "sign_in", "-") + "\n";
  out += pad_right("LOGIN", 16) + " " + pad_right("SIGN-IN", 8) + " " + pad_right("PASSWORD", 18) + " ROLES\n";
  if (record.contains("users") && record["users"].is_array()) {
    for (const auto& u : record["users"]) {
      std::vector<std::string> roles;
      if (u.contains("roles") && u["roles"].is_object())
        for (const auto& [path, role] : u["roles"].items())
          roles.push_back(path + "=" + (role.is_string() ? role.get<std::string>() : std::string()));
      const bool may = u.contains("may_sign_in") && u["may_sign_in"].is_boolean() && u["may_sign_in"].get<bool>();
      out += pad_right(guest_cell(u, "login", ""), 16) + " " + pad_right(may ? "yes" : "refused", 8) + " " +
             pad_right(records::text_member(u, "password"), 18) + " " +
             (roles.empty() ? std::string("-") : quote_guest_line(GuestReader::kept(join_texts(roles, "; ")))) + "\n";
    }
  }
  return out;
}

json check_site_name(Hypervisor& hypervisor, std::string_view name,
                     const std::optional<std::vector<SiteUserView>>& users) {
  SiteProbe probe;
  probe.resolved = hypervisor.resolve_host(kLocalSiteHost);
  probe.hosts_block = hypervisor.hosts_block_present();
  probe.hostonly_adapter = hypervisor.has_hostonly_adapter(name);
  const SiteCheck c = diagnose_site(probe);
  bool resolves = false;
  for (const auto& a : probe.resolved) resolves = resolves || a == kSiteAddress;
  return {{"url", site_url()},
          {"host", kLocalSiteHost},
          {"address", kSiteAddress},
          {"resolves", resolves},
          {"resolved", probe.resolved},
          {"dns", resolves ? json(nullptr) : or_null(c.next)},
          {"warning", or_null(site_warning_line(c))},
          {"fix", c.fix},
          {"hint", c.state == "ok" ? json(nullptr) : json(c.hint)},
          {"certificate", "the image's shared self-signed one: the browser warns, accept it for this local VM only"},
          {"sign_in", users ? or_null(choose_sign_in_user(*users)) : json(nullptr)},
          {"passwords", "tavrel vm users " + std::string(name)}};
}

}  // namespace tavrel
