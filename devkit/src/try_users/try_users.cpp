#include "devkit/src/try_users/try_users.hpp"

#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "cli/src/base/records/yaml_parse.hpp"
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

// A tag in the first `users` section (kept while the file is read, for the other sections'
// sake), named with its place; none when the section holds plain texts and keys.
std::optional<std::string> tag_in_users(const nlohmann::ordered_json& file) {
  if (!file.is_object() || records::yaml_tagged(file)) return std::nullopt;
  const auto users = file.find("users");
  if (users == file.end()) return std::nullopt;
  if (auto tagged = records::yaml_tagged(*users)) return "users: unsupported tag " + std::string(tagged->tag);
  if (!users->is_object()) return std::nullopt;
  for (auto it = users->begin(); it != users->end(); ++it) {
    if (auto key = records::yaml_tagged_key(it.key())) {
      return "users: unsupported tag " + std::string(key->tag) + " on the key " + std::string(key->value);
    }
    if (auto tagged = records::yaml_tagged(*it)) {
      return "users." + it.key() + ": unsupported tag " + std::string(tagged->tag);
    }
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
  // or a tag they use is theirs to judge, so keys may repeat and tags are kept while the file is
  // read, and only `users` and its own keys are held to once each.
  auto value = records::parse_yaml_strict(text, records::YamlScalars::kText, records::YamlTags::kKeep,
                                          records::YamlMode::kStrict, records::YamlKeys::kRepeatable);
  if (!value) return std::unexpected("try.yaml: " + value.error().placed());
  if (auto tagged = tag_in_users(*value)) return std::unexpected("try.yaml: " + *tagged);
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
