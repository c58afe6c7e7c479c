#include "cli/src/services/site/site_record.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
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
  // The kit's count of a site user's roles that may write; its paths ignore letter case. The
  // guest's words are only compared there.
  const auto plain = [](const GuestText& text) { return GuestReader::for_checked_reader(text); };
  powershell::SiteUser counted;
  for (const GuestText& path : user.authorized) counted.paths.push_back(plain(path));
  for (const auto& [path, role] : user.roles) counted.roles[plain(path)] = plain(role);
  return powershell::count_non_reader_roles(counted);
}

std::optional<GuestText> choose_sign_in_user(const std::vector<SiteUserView>& users) {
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
  return best ? std::optional<GuestText>(best->login) : std::nullopt;
}

GuestRecord list_site_users(const std::vector<SiteUserView>& users) {
  GuestRecord rows = GuestRecord::list();
  for (const auto& u : users) {
    GuestRecord roles;
    for (const auto& [path, role] : u.roles) roles.set(path, role);
    GuestRecord row;
    row.set("login", u.login);
    row.set_own("may_sign_in", u.granted);
    row.set("roles", roles);
    row.set_own("password", u.password);
    rows.push(row);
  }
  return rows;
}

std::expected<GuestRecord, CommandError> check_vm_site(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                                                std::string_view name, bool check,
                                                const std::optional<std::vector<SiteUserView>>& users) {
  const std::string vm(name);
  if (!users)
    return std::unexpected(with_next_hint(new_command_error(exit_code::kIncomplete, vm + "'s site users have no password of this PC yet"),
                                          shown_command({"tavrel", "vm", "up", "--name", vm})));
  GuestRecord record;
  record.set_own("name", vm);
  record.set_own("url", site_url());
  record.set_own("host", kLocalSiteHost);
  record.set("sign_in", choose_sign_in_user(*users));
  record.set("users", list_site_users(*users));
  record.set_own("checked", check);
  for (const char* key : {"warning", "fix", "hint", "trusted", "state"}) record.set_own(key, nullptr);
  if (!check) return record;
  const SiteCheck c = probe_site_https(hypervisor, vm_root, name, Tristate::kUnknown);
  record.set_own("warning", or_null(site_warning_line(c)));
  if (is_ca_untrusted(c)) record.set_own("trusted", false);
  record.set_own("hint", c.state == "ok" ? json(nullptr) : json(c.hint));
  record.set_own("fix", c.fix);
  if (is_vm_not_responding(c)) record.set_own("state", "vm_not_responding");
  return record;
}

namespace {

// A user's login and roles are the guest's words (its list of the site's users, kept in the users
// file as it said them): each drawn as a guest's text is, on one line and cut to what its row
// leaves, so that a long one cannot push the next cell's words to the margin. The record keeps them
// whole. So are the passwords, read back from the file this PC keeps; the address and the VM's
// name are the program's own.
std::string guest_cell(const GuestJson& record, std::string_view key, std::string_view fallback) {
  const auto text = record.text(key);
  return text ? quote_guest_line(*text) : std::string(fallback);
}

std::string own_word(const GuestJson& record, std::string_view key, GuestWord rule) {
  const auto text = record.text(key);
  return text ? text->checked(rule).value_or("?") : std::string();
}

}  // namespace

std::string render_site_users(const GuestJson& record) {
  std::string out = own_word(record, "url", GuestWord::kToken) + " (VM " + own_word(record, "name", GuestWord::kVmName) +
                    "): sign in as " + guest_cell(record, "sign_in", "-") + "\n";
  out += pad_right("LOGIN", 16) + " " + pad_right("SIGN-IN", 8) + " " + pad_right("PASSWORD", 18) + " ROLES\n";
  const auto users = record.member("users");
  for (const GuestJson& u : users ? users->items() : std::vector<GuestJson>{}) {
    std::vector<GuestText> roles;
    if (const auto listed = u.member("roles"))
      for (const auto& [path, role] : listed->members())
        roles.push_back(GuestReader::joined({path, role.text().value_or(GuestText())}, "="));
    out += pad_right(guest_cell(u, "login", ""), 16) + " " + pad_right(u.boolean("may_sign_in").value_or(false) ? "yes" : "refused", 8) +
           " " + pad_right(guest_cell(u, "password", ""), 18) + " " +
           (roles.empty() ? std::string("-") : quote_guest_line(GuestReader::joined(roles, "; "))) + "\n";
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
  GuestRecord record;
  record.set_own("url", site_url());
  record.set_own("host", kLocalSiteHost);
  record.set_own("address", kSiteAddress);
  record.set_own("resolves", resolves);
  record.set_own("resolved", probe.resolved);
  record.set_own("dns", resolves ? json(nullptr) : or_null(c.next));
  record.set_own("warning", or_null(site_warning_line(c)));
  record.set_own("fix", c.fix);
  record.set_own("hint", c.state == "ok" ? json(nullptr) : json(c.hint));
  record.set_own("certificate", "the image's shared self-signed one: the browser warns, accept it for this local VM only");
  record.set("sign_in", users ? choose_sign_in_user(*users) : std::nullopt);
  record.set_own("passwords", shown_command({"tavrel", "vm", "users", name}));
  return record;
}

}  // namespace tavrel
