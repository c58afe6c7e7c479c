#pragma once
// The guest scripts that list the local site's users and set their password hashes, the reader
// of the list, the users file that carries the hashes into the guest, and small site-user helpers.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::powershell {

/// The fields of a data pack's `users` section (try.yaml) that the scripts use.
struct SiteUsersQuery {
  std::string database;         ///< the site database
  std::string list;             ///< SQL printing login, sign-in flag and roles per row
  std::string table;            ///< the table holding the users
  std::string login_column;     ///< its login column
  std::string password_column;  ///< its password-hash column
};

/// One user of the site, as the list script prints it.
struct SiteUser {
  std::string login;
  bool may_sign_in = false;
  std::vector<std::string> paths;            ///< the applications reached, in row order
  std::map<std::string, std::string> roles;  ///< path to role text
  std::string password;                      ///< empty until a password is made for the user

  friend bool operator==(const SiteUser&, const SiteUser&) = default;
};

/// The script that prints one "login|flag|roles" row per user (sqlcmd, trusted connection).
std::string users_list_script(const SiteUsersQuery& users);

/// The most characters a login, a path or a role of the users' list may hold.
inline constexpr std::size_t kSiteUserWordChars = 128;

/// Whether `text` may be a login, a path or a role of the users' list: 1 to kSiteUserWordChars
/// characters of well-formed UTF-8, each one a terminal draws (no control or format character,
/// none drawn blank), but single spaces between them.
bool is_site_user_word(std::string_view text);

/// Reads the list script's output (CLIXML blocks decoded first). Fails with "unexpected line of
/// the users' list: <line>", "unexpected login of the users' list: <line>" or "unexpected roles of
/// the users' list: <line>" (a login, path or role that is no `is_site_user_word`), or "the data
/// pack has no user (try.yaml users.list)".
std::expected<std::vector<SiteUser>, std::string> parse_users_list(std::string_view output);

/// The roles column: its paths in order and the path-to-role map ("app1=admin; app2" or "a b").
std::pair<std::vector<std::string>, std::map<std::string, std::string>> parse_roles_field(
    std::string_view field);

/// The role of `path` (ASCII case ignored) in the user's map, or none.
std::optional<std::string> role_of(const SiteUser& user, std::string_view path);

/// How many of the user's paths have a role other than "lecteur" (a path without role counts).
std::size_t count_non_reader_roles(const SiteUser& user);

/// The compact JSON array [{"login":..,"sha1":..}] of the users, each with the SHA-1 of the new
/// `password` made for it.
std::string users_file_json(const std::vector<SiteUser>& users);

/// The script that writes the hashes of the users file into the site's table, one UPDATE per
/// user that must hit exactly one row. The file comes from `guest_folder`\users.json (read once
/// and removed) or, without a folder, from standard input.
std::string set_passwords_script(const SiteUsersQuery& users,
                                 const std::optional<std::string>& guest_folder);

/// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

/// A SQL Server identifier in brackets, each dot-separated part on its own ("dbo.Users" gives
/// [dbo].[Users]; an already bracketed part is taken as it stands inside); "]" is doubled.
std::string quote_sql_identifier(std::string_view name);

}  // namespace tavrel::powershell
