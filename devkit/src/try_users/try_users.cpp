#include "devkit/src/try_users/try_users.hpp"

#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "cli/src/base/records/yaml_record.hpp"

namespace tavrel::devkit {

namespace {

using records::OrderedNode;
using Reader = records::OrderedObjectReader;

std::optional<Users> decode_users(const OrderedNode& node) {
  Reader r(node, "Users");
  Users users;
  users.database = r.required<std::string>("database");
  users.list = r.required<std::string>("list");
  users.table = r.required<std::string>("table");
  users.login_column = r.required<std::string>("login_column");
  users.password_column = r.required<std::string>("password_column");
  r.deny_unknown();
  return r.finish(std::move(users));
}

// The users-only view of the file: every other section is left unread.
// An empty file reads as an empty mapping, so it misses `users` like any file without it.
std::optional<Users> decode_only(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) -> std::optional<Users> {
    Reader r(n, "Only");
    Users users = r.required("users", decode_users);
    return r.finish(std::move(users));
  });
}

// The first key that the (first) `users` section gives twice ("users: duplicate field `table`"),
// else a second `users` ("duplicate field `users`"); none when each is there once. The file
// has read as `Only`, so it and its first `users` are mappings.
std::optional<std::string> repeated_users_key(const nlohmann::ordered_json& file) {
  auto users = file.begin();
  while (users.key() != "users") ++users;
  std::set<std::string_view> seen;
  for (auto it = users->begin(); it != users->end(); ++it) {
    if (!seen.insert(it.key()).second) return "users: duplicate field `" + it.key() + "`";
  }
  for (auto it = std::next(users); it != file.end(); ++it) {
    if (it.key() == "users") return std::string("duplicate field `users`");
  }
  return std::nullopt;
}

}  // namespace

bool is_plain_sql_name(std::string_view name) {
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

std::expected<Users, std::string> read_try_users(std::string_view text) {
  // Every scalar of the section is a text (a plain 21 is "21"), so the file is read as texts.
  // The other sections belong to the portal's reader and are not judged here: a key they repeat
  // is theirs to refuse, so keys may repeat while the file is read and only `users` and its own
  // keys are held to once each.
  auto value = records::parse_yaml_strict(text, records::YamlScalars::kText, records::YamlTags::kRefuse,
                                          records::YamlMode::kStrict, records::YamlKeys::kRepeatable);
  if (!value) return std::unexpected("try.yaml: " + value.error().placed());
  auto users = records::read_record(*value, decode_only);
  if (!users) return std::unexpected("try.yaml: " + users.error().placed());
  if (auto twice = repeated_users_key(*value)) return std::unexpected("try.yaml: " + *twice);
  // These names go into the SQL the guest runs, so only plain names pass.
  for (const std::string* name : {&users->table, &users->login_column, &users->password_column}) {
    if (!is_plain_sql_name(*name)) return std::unexpected("try.yaml: users: " + *name + " is not a plain SQL name");
  }
  return std::move(*users);
}

}  // namespace tavrel::devkit
