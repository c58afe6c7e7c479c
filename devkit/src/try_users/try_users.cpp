#include "devkit/src/try_users/try_users.hpp"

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
  auto users = records::read_yaml_record(text, decode_only, records::YamlScalars::kText);
  if (!users) return std::unexpected("try.yaml: " + users.error().placed());
  // These names go into the SQL the guest runs, so only plain names pass.
  for (const std::string* name : {&users->table, &users->login_column, &users->password_column}) {
    if (!is_plain_sql_name(*name)) return std::unexpected("try.yaml: users: " + *name + " is not a plain SQL name");
  }
  return std::move(*users);
}

}  // namespace tavrel::devkit
