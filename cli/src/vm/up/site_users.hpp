#pragma once
// The site's users as this PC keeps them: each user of the image's sample data with the password
// this PC gave it, kept protected in the VM's folder; the first up lists them in the guest, keeps
// them in a ".new" twin, sets their hashes in the site database and only then keeps the file.
// Also the small checks of the guest access step: the device key and the Remote Desktop pin.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "devkit/src/powershell/site_users.hpp"

namespace tavrel {

/// One site user as kept on this PC: its login, paths and roles are what the guest listed, and
/// stay the guest's text when the file is read back; the password is this PC's.
struct EnvUser {
  GuestText login;
  bool granted = false;
  std::vector<GuestText> authorized;
  std::map<GuestText, GuestText> roles;
  std::string password;
  std::optional<std::string> check;
  std::optional<bool> ok;

  friend bool operator==(const EnvUser&, const EnvUser&) = default;
};

/// The kept file's form: a compact JSON array of objects with the seven members in order.
StandardInput serialize_env_users(const std::vector<EnvUser>& users);
/// Reads that form (members in any order, unknown ones ignored; "login", "granted" and
/// "password" required; an array of the seven values also accepted); the parser's message.
std::expected<std::vector<EnvUser>, std::string> parse_env_users(std::string_view text);

/// The site's users in their order, each with the kept password of the same login, else a new
/// one of 16 unambiguous characters.
std::vector<EnvUser> assign_site_user_passwords(const std::vector<EnvUser>& kept, std::vector<EnvUser> site);

/// `vm_dir` joined with the hypervisor's `users_file`.
std::filesystem::path site_users_path(Hypervisor& hypervisor, const std::filesystem::path& root,
                                      std::string_view name);

/// The kept users; none when the file is not there; "<path> is not what tavrel kept: <why>".
std::expected<std::optional<std::vector<EnvUser>>, CommandError> read_kept_site_users(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name);

/// `<root>/vms/<name>.<users_file>`: where the kept users wait while the VM is made again,
/// outside the folder its removal deletes, until the new VM took them.
std::filesystem::path set_aside_users_path(Hypervisor& hypervisor, const std::filesystem::path& root,
                                           std::string_view name);
/// Copies the VM's kept users file whole to `set_aside_users_path` (an older copy is replaced);
/// nothing when the VM has none. Fails "cannot keep the site users' passwords while <name> is
/// made again: <error>" (1).
std::expected<void, CommandError> set_aside_site_users(const VmLock& held, Hypervisor& hypervisor,
                                                       const std::filesystem::path& root);
/// The users set aside for `name`; none when there are none; fails as `read_kept_site_users`.
std::expected<std::optional<std::vector<EnvUser>>, CommandError> read_set_aside_site_users(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name);
/// Deletes the users set aside for the held VM; a failure (a missing file included) is ignored.
void drop_set_aside_site_users(const VmLock& held, Hypervisor& hypervisor, const std::filesystem::path& root);

/// The seven lines that wait up to 4 minutes for SQL Server to answer on `database`.
std::string sql_readiness_wait(std::string_view database);

/// Lists the site's users in the guest, gives each a password, keeps them in the ".new" twin,
/// sets the hashes in the guest, then renames the twin over the held VM's users file
/// (`site_users_path`). The number of users.
std::expected<std::size_t, CommandError> set_site_users(const VmLock& held, Hypervisor& hypervisor,
                                                        const std::filesystem::path& root,
                                                        const GuestCredential& credential, std::uint32_t minutes,
                                                        const std::vector<EnvUser>& kept,
                                                        const powershell::SiteUsersQuery& query);

/// What the up answer says of the site: the program's own words, and the user to sign in as, one
/// the guest listed, still the guest's text.
struct SiteHint {
  std::string url;
  std::optional<std::string> warning;
  std::string certificate;
  std::string passwords;
  std::optional<GuestText> sign_in;
};
/// The hint of the up answer's "site" object (a member missing or no text is empty or none),
/// its "sign_in" read back as the guest's text it was.
SiteHint read_site_hint(const nlohmann::json& site);
/// The four lines that tell a person how to open the site.
std::string render_site_hint(const SiteHint& site);

/// "<type> <key> tavrel-vm" of a one-line SSH public key of an accepted type, or none.
std::optional<std::string> normalize_device_key(std::string_view text);

/// The 64 hexadecimal digits (lower case) of the first "rdp-sha256=" line, or none.
std::optional<std::string> read_rdp_pin(const GuestAnswer& text);

}  // namespace tavrel
