// The site's users with the passwords of this PC, and the checks of the guest access step.

#include "cli/src/vm/up/site_users.hpp"

#include <array>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/os_random.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/core/vm_lock.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "devkit/src/try_users/site_passwords.hpp"

namespace tavrel {

namespace {

using ordered = nlohmann::ordered_json;

// A guest's word as the kept file writes it: a JSON string.
std::string file_text(const GuestText& text) { return GuestReader::for_checked_reader(text); }

// The line feed is left out on purpose of the set: `normalize_device_key` has refused any inner
// one before it splits words.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Compact output without line breaks. Bytes that are not valid UTF-8 become the replacement
// character, where the default handler would throw.
std::string dump(const ordered& value) { return value.dump(-1, ' ', false, ordered::error_handler_t::replace); }

// Draws 16 bytes from the operating system's random source and has the devkit turn them into text
// that is easy to read and type.
std::string new_site_password() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  return devkit::random_unambiguous_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One kept user from an object or from the array of its seven values.
std::expected<EnvUser, std::string> read_user(const nlohmann::json& value) {
  // The array form is turned into the object form by position, so one set of checks serves both:
  // `["ann", true, [], {}, "pw", null, null]` gives login "ann" and password "pw". A shorter array
  // simply lacks the later keys, so one of four values is refused for its missing password; values
  // past the seventh are ignored.
  nlohmann::json object = value;
  if (value.is_array()) {
    static constexpr std::array<const char*, 7> kKeys = {"login", "granted", "authorized", "roles",
                                                         "password", "check", "ok"};
    object = nlohmann::json::object();
    for (std::size_t i = 0; i < value.size() && i < kKeys.size(); ++i) object[kKeys[i]] = value[i];
  }
  if (!object.is_object()) return std::unexpected("a kept user is neither an object nor an array");
  EnvUser user;
  // The login is read first because every later message names the user by it.
  auto login = object.find("login");
  if (login == object.end() || !login->is_string()) return std::unexpected("a kept user has no text \"login\"");
  user.login = GuestReader::kept(login->get<std::string>());
  const std::string who = "the kept user " + quote_guest_line(user.login);
  auto granted = object.find("granted");
  if (granted == object.end() || !granted->is_boolean()) return std::unexpected(who + " has no flag \"granted\"");
  user.granted = granted->get<bool>();
  auto password = object.find("password");
  if (password == object.end() || !password->is_string()) return std::unexpected(who + " has no text \"password\"");
  user.password = password->get<std::string>();
  const std::string of = " of " + quote_guest_line(user.login);
  // An absent or null list leaves the user with no paths, while a value of another type is
  // refused. "roles" below follows the same rule.
  if (auto it = object.find("authorized"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected("\"authorized\"" + of + " is not a list");
    for (const auto& path : *it) {
      if (!path.is_string()) return std::unexpected("\"authorized\"" + of + " holds a non-text");
      user.authorized.push_back(GuestReader::kept(path.get<std::string>()));
    }
  }
  if (auto it = object.find("roles"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected("\"roles\"" + of + " is not an object");
    for (const auto& [path, role] : it->items()) {
      if (!role.is_string()) return std::unexpected("\"roles\"" + of + " holds a non-text");
      user.roles[GuestReader::kept(path)] = GuestReader::kept(role.get<std::string>());
    }
  }
  // These two are optional results: a value of the wrong type is read as none and does not refuse
  // the user. This is also how the null that `serialize_env_users` writes comes back.
  if (auto it = object.find("check"); it != object.end() && it->is_string()) user.check = it->get<std::string>();
  if (auto it = object.find("ok"); it != object.end() && it->is_boolean()) user.ok = it->get<bool>();
  return user;
}

}  // namespace

// Builds the text that `parse_env_users` reads back. The ordered JSON type keeps members as
// inserted, so the order of the assignments below is the order in the file.
StandardInput serialize_env_users(const std::vector<EnvUser>& users) {
  JsonWithSecrets kept;
  ordered array = ordered::array();
  for (const EnvUser& user : users) {
    ordered entry;
    entry["login"] = file_text(user.login);
    entry["granted"] = user.granted;
    ordered authorized = ordered::array();
    for (const GuestText& path : user.authorized) authorized.push_back(file_text(path));
    entry["authorized"] = std::move(authorized);
    ordered roles = ordered::object();
    for (const auto& [path, role] : user.roles) roles[file_text(path)] = file_text(role);
    entry["roles"] = std::move(roles);
    // The entry gets what `slot` returns, not the password itself, and the dumped array later
    // passes through the same `kept`. Slots and the final `dumped` call must therefore use one
    // object.
    entry["password"] = kept.slot(InputSecret(user.password));
    // An unset value is written as null, so the key is there in each entry.
    entry["check"] = user.check ? ordered(*user.check) : ordered(nullptr);
    entry["ok"] = user.ok ? ordered(*user.ok) : ordered(nullptr);
    array.push_back(std::move(entry));
  }
  return StandardInput().json(kept.dumped(dump(array)));
}

// One bad entry refuses the whole list: a partly read file would make the missing users look new,
// and they would be given other passwords.
std::expected<std::vector<EnvUser>, std::string> parse_env_users(std::string_view text) {
  auto value = records::parse_json_strict(text);
  if (!value) return std::unexpected(value.error().placed());
  if (!value->is_array()) return std::unexpected("not a list of users");
  std::vector<EnvUser> users;
  for (const auto& entry : *value) {
    auto user = read_user(entry);
    if (!user) return std::unexpected(user.error());
    users.push_back(std::move(*user));
  }
  return users;
}

std::vector<EnvUser> assign_site_user_passwords(const std::vector<EnvUser>& kept, std::vector<EnvUser> site) {
  std::map<GuestText, std::string> known;
  // `emplace` does not overwrite, so when a login is kept twice the first password wins.
  for (const EnvUser& user : kept) known.emplace(user.login, user.password);
  // The site's list decides who is in the result. With ann and bob kept and bob and cid on the
  // site, bob keeps his password, cid gets a new one and ann is dropped.
  for (EnvUser& user : site) {
    auto it = known.find(user.login);
    user.password = it != known.end() ? it->second : new_site_password();
  }
  return site;
}

std::filesystem::path site_users_path(Hypervisor& hypervisor, const std::filesystem::path& root,
                                      std::string_view name) {
  return vm_dir(root, name) / std::string(hypervisor.users_file());
}

namespace {

// Shared by the kept file and the set-aside copy, which have the same protected form.
std::expected<std::optional<std::vector<EnvUser>>, CommandError> read_users_file(Hypervisor& hypervisor,
                                                                                const std::filesystem::path& path) {
  std::error_code ec;
  // No file is a success that holds none, which callers can tell from a file that holds an empty
  // list.
  if (!std::filesystem::exists(link_status(path, ec)) || ec)
    return std::optional<std::vector<EnvUser>>();
  auto bytes = hypervisor.read_secret(path);
  if (!bytes) return fail(std::move(bytes.error()));
  auto users = parse_env_users(*bytes);
  // A file that can be read but not parsed is an error, not "no users". Treating it as none would
  // replace the passwords still in it.
  if (!users) return fail(exit_code::kUnexpected, path.string() + " is not what tavrel kept: " + users.error());
  return std::optional<std::vector<EnvUser>>(std::move(*users));
}

}  // namespace

std::expected<std::optional<std::vector<EnvUser>>, CommandError> read_kept_site_users(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name) {
  return read_users_file(hypervisor, site_users_path(hypervisor, root, name));
}

std::filesystem::path set_aside_users_path(Hypervisor& hypervisor, const std::filesystem::path& root,
                                           std::string_view name) {
  return root / "vms" / (std::string(name) + "." + std::string(hypervisor.users_file()));
}

std::expected<void, CommandError> set_aside_site_users(const VmLock& held, Hypervisor& hypervisor,
                                                       const std::filesystem::path& root) {
  // The name comes from the lock, so the copy can only be made for the VM whose lock the caller
  // holds.
  const std::string_view name = held.name();
  auto failed = [&](const std::string& why) {
    return fail(exit_code::kUnexpected,
                "cannot keep the site users' passwords while " + std::string(name) + " is made again: " + why);
  };
  // The protected bytes as they are: the copy reads back as the file does.
  auto bytes = read_file_text(site_users_path(hypervisor, root, name));
  if (!bytes) {
    // Returns before the write, so a copy set aside earlier stays as it is when the VM has no
    // users file.
    if (bytes.error().missing()) return {};
    return failed(bytes.error().message);
  }
  auto written = write_state_file(set_aside_users_path(hypervisor, root, name), *bytes, StateFileMode::kOwnerOnly);
  if (!written) return failed(written.error().message);
  return {};
}

std::expected<std::optional<std::vector<EnvUser>>, CommandError> read_set_aside_site_users(
    Hypervisor& hypervisor, const std::filesystem::path& root, std::string_view name) {
  return read_users_file(hypervisor, set_aside_users_path(hypervisor, root, name));
}

// Call this only once the new VM has its own users file, since until then the copy is the one
// place that holds the passwords. The `error_code` form of `remove` keeps a failure from throwing.
void drop_set_aside_site_users(const VmLock& held, Hypervisor& hypervisor, const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::remove(set_aside_users_path(hypervisor, root, held.name()), ec);
}

std::string sql_readiness_wait(std::string_view database) {
  std::string db = std::string(powershell::quote_powershell(database));
  // The name is placed inside a longer quoted argument, so only the inner part is wanted: `O'Neil`
  // is quoted as `'O''Neil'` and becomes `O''Neil`.
  db = db.substr(1, db.size() - 2);  // the doubled quotes without the enclosing ones
  std::string s;
  s += "$deadline = (Get-Date).AddMinutes(4)\n";
  s += "while ($true) {\n";
  // `-b` makes sqlcmd report an SQL error through its exit code, which the next line tests. All
  // output is dropped, because `set_site_users` puts this wait in front of the listing and parses
  // what the joined script prints.
  s += "  & sqlcmd.exe -S localhost -E -b -h -1 -d '" + db + "' -Q 'SELECT 1' 2>&1 | Out-Null\n";
  s += "  if ($LASTEXITCODE -eq 0) { break }\n";
  // The deadline is checked after a failed attempt, so the database is tried at least once. The
  // throw ends the script before the listing that follows it.
  s += "  if ((Get-Date) -gt $deadline) { throw \"the database " + db + " did not answer in 4 minutes\" }\n";
  s += "  Start-Sleep -Seconds 10\n";
  s += "}\n";
  return s;
}

std::expected<std::size_t, CommandError> set_site_users(const VmLock& held, Hypervisor& hypervisor,
                                                        const std::filesystem::path& root,
                                                        const GuestCredential& credential, std::uint32_t minutes,
                                                        const std::vector<EnvUser>& kept,
                                                        const powershell::SiteUsersQuery& query) {
  const std::string_view name = held.name();
  const std::filesystem::path users_file = site_users_path(hypervisor, root, name);
  // The wait and the listing are one guest run, so `minutes` has to cover up to 4 minutes of
  // waiting as well as the listing.
  const std::string list_script = sql_readiness_wait(query.database) + powershell::users_list_script(query);
  auto listed = hypervisor.run_in_guest(name, list_script, credential, minutes, std::nullopt);
  if (!listed) return fail(std::move(listed.error()));
  // The devkit's reader checks each line; its refusal carries the line it met, quoted under ours.
  auto parsed = powershell::parse_users_list(GuestReader::for_checked_reader(*listed));
  if (!parsed) return fail(exit_code::kUnexpected, with_guest_text("the site's users could not be read", parsed.error()));
  // What the reader checked is still the guest's words: a login, paths and roles.
  std::vector<EnvUser> site;
  // `check` and `ok` are not set here, so a list fresh from the guest is kept with null for both.
  for (const auto& user : *parsed) {
    EnvUser entry;
    entry.login = GuestReader::text_of(user.login);
    entry.granted = user.may_sign_in;
    for (const std::string& path : user.paths) entry.authorized.push_back(GuestReader::text_of(path));
    for (const auto& [path, role] : user.roles) entry.roles[GuestReader::text_of(path)] = GuestReader::text_of(role);
    site.push_back(std::move(entry));
  }
  // `kept` supplies the known passwords, so a VM made again gives its users the ones they had.
  site = assign_site_user_passwords(kept, std::move(site));
  std::filesystem::path twin = users_file;
  // Appended to the full name, not swapped for the extension: `users.json` becomes
  // `users.json.new`. The twin sits in the same folder, so the later rename does not cross
  // volumes.
  twin += ".new";
  // The passwords must be on disk before the guest learns them. Were the guest changed first, a
  // crash in between would leave accounts whose new passwords nobody has.
  if (auto kept_twin = hypervisor.write_secret(twin, serialize_env_users(site)); !kept_twin)
    return fail(std::move(kept_twin.error()));
  // The guest needs just the login and password of each user; paths and roles came from it and are
  // not sent back.
  std::vector<powershell::SiteUser> hashes;
  for (const EnvUser& user : site) {
    powershell::SiteUser entry;
    entry.login = file_text(user.login);  // back to the guest, in the users file's JSON
    entry.password = user.password;
    hashes.push_back(std::move(entry));
  }
  auto set = hypervisor.run_in_guest(name, powershell::set_passwords_script(query, std::nullopt), credential, minutes,
                                     StandardInput().data(powershell::users_file_json(hashes)));
  // A failure here leaves the earlier users file untouched and the twin beside it, so the real
  // file never claims passwords the guest did not confirm.
  if (!set) return fail(std::move(set.error()));
  std::error_code ec;
  // This is the step that makes the new list the kept one, replacing an older file. If it fails,
  // the guest already has the new passwords and the twin still holds them.
  std::filesystem::rename(twin, users_file, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot keep the site's passwords: " + ec.message());
  return site.size();
}

SiteHint read_site_hint(const nlohmann::json& site) {
  // Gives none for a missing key, a value that is not text, or a `site` that is no object at all,
  // so the hint can be read from any answer without throwing.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!site.is_object()) return std::nullopt;
    auto it = site.find(key);
    if (it == site.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  SiteHint hint;
  hint.url = text("url").value_or("");
  // Stays optional, unlike its neighbours, because `render_site_hint` picks its second line by
  // whether a warning is there.
  hint.warning = text("warning");
  hint.certificate = text("certificate").value_or("");
  hint.passwords = text("passwords").value_or("");
  hint.sign_in = GuestReader::text_member(site, "sign_in");
  return hint;
}

std::string render_site_hint(const SiteHint& site) {
  std::string out = "Open the site: " + site.url + "\n";
  // The warning takes the place of the host's address line, so the hint is four lines either way.
  out += site.warning ? "  warning: " + *site.warning + "\n" : "  " + std::string(kLocalSiteHost) + " -> 172.31.250.10\n";
  out += "  1. its certificate: " + site.certificate + "\n";
  // The user to sign in as is one the guest listed: its words, quoted and cut to the row.
  out += "  2. sign in as " + (site.sign_in ? quote_guest_line(*site.sign_in) : std::string("a user it lists")) +
         "; its password: " + site.passwords + "\n";
  return out;
}

// Reduces a key line to type, key and a fixed comment: `ssh-ed25519 AAAA ann@pc` becomes
// `ssh-ed25519 AAAA tavrel-vm`. Whatever follows the second word is dropped.
std::optional<std::string> normalize_device_key(std::string_view text) {
  // One closing line feed is allowed, as a key file normally has. A second one, or a second key,
  // is refused by the next check. A carriage return before it counts as a space and needs no step
  // of its own.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    // Blanks at the end of the text leave `start` at the end, and the test keeps that from adding
    // an empty word.
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  if (words.size() < 2) return std::nullopt;
  const std::string_view type = words[0];
  // The type must be the first word, so a line that opens with options, as authorized_keys allows,
  // gives none. The two prefixes cover whole families, such as `ecdsa-sha2-nistp256`.
  const bool known_type = type == "ssh-rsa" || type == "ssh-ed25519" || type.starts_with("ecdsa-sha2-") ||
                          type.starts_with("sk-");
  if (!known_type) return std::nullopt;
  // Checks only that each character belongs to the Base64 alphabet; the key is not decoded. This
  // also keeps quotes and other special characters out of the result.
  for (char c : words[1]) {
    const bool ok = is_ascii_alnum(c) || c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  return std::string(type) + " " + std::string(words[1]) + " tavrel-vm";
}

std::optional<std::string> read_rdp_pin(const GuestAnswer& text) {
  // Lines as the guest script prints them: a carriage return before the line feed is dropped, and
  // nothing else is, so a pin line holds exactly the prefix and the digits.
  for (const GuestText& line : GuestReader::printed_lines(text)) {
    const auto rest = GuestReader::after(line, "rdp-sha256=");
    // Lines without the prefix are passed over, so other output before the pin does no harm.
    if (!rest) continue;
    const auto word = rest->checked(GuestWord::kToken);
    // The first line with the prefix decides: if its value is malformed the answer is none, and
    // later lines are not tried. A SHA-256 value is 32 bytes, so 64 digits.
    if (!word || word->size() != 64) return std::nullopt;
    const std::string_view digits = *word;
    std::string pin;
    for (char c : digits) {
      if (!is_ascii_hex_digit(c)) return std::nullopt;
      // Lower case gives one spelling per pin, so two pins can be compared as plain text.
      pin += ascii_lower(c);
    }
    return pin;
  }
  return std::nullopt;
}

}  // namespace tavrel
