#pragma once
// The `users` section of the try-environments file: where a data pack's site users are kept and
// how to list them and set their passwords. Only this section of the file is read.

#include <expected>
#include <string>
#include <string_view>

#include "devkit/src/powershell/site_users.hpp"

namespace tavrel::devkit {

/// The `users` section (`database`, `list`, `table`, `login_column`, `password_column`): the
/// record the guest scripts of the local site take.
using Users = powershell::SiteUsersQuery;

/// Reads the `users` section of a try-environments text (one YAML document; other top-level
/// keys skipped; the five keys required, no others, each a scalar taken as its text) and
/// checks that `table`, `login_column` and `password_column` are plain SQL names. Fails with
/// "try.yaml: " and the reader's message, or "try.yaml: users: {value} is not a plain SQL name".
std::expected<Users, std::string> read_try_users(std::string_view text);

/// True when every character is an ASCII letter or digit, "_", ".", "[" or "]" (empty passes).
bool is_plain_sql_name(std::string_view name);

}  // namespace tavrel::devkit
