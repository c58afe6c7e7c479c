// The fleet's request paths and the human texts of its answers. A text never fails on a missing
// or odd field: a value is shown as its text on one line (`one_line`), "-" for null or absent,
// compact JSON otherwise. What the portal, a fleet file or whoever set an exception wrote stays on
// its line: none forges a row of its own. Only the enrolment's instructions, a text for the person,
// keep their lines.

#include <string_view>

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/fleet/fleet.hpp"
#include "cli/src/services/fleet_view/fleet_change_text.hpp"
#include "cli/src/services/fleet_view/fleet_lists.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel::fleet {

namespace {

using nlohmann::json;

const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// The members of an answer as a renderer reads them: a plain answer's leniently, a change's
// through its check.
auto answer_members_of(const json& answer) {
  return [&answer](std::string_view key) -> const json& { return member(answer, key); };
}
auto answer_members_of(const ChangeAnswer& answer) {
  return [&answer](std::string_view key) -> const json& { return answer.other(key); };
}

std::string value_text(const json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return one_line(value.get_ref<const std::string&>());
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A string value on one line, or `otherwise` for a value of another type.
std::string string_text(const json& value, std::string_view otherwise = {}) {
  return value.is_string() ? one_line(value.get_ref<const std::string&>()) : std::string(otherwise);
}

// A text the person reads as a block of its own lines (controls go at the output layer).
std::string block_text(const json& value) { return value.is_string() ? value.get<std::string>() : value_text(value); }

// Columns are counted in characters, not bytes, so a name with an accent keeps its row aligned.
std::string padded(std::string_view text, std::size_t width) { return pad_right(text, width); }

// The texts of an array joined by `separator`; nothing when the value is not an array.
std::string joined(const json& list, std::string_view separator, std::string (*item)(const json&)) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& entry : list) {
    if (!out.empty()) out += separator;
    out += item(entry);
  }
  return out;
}

// The text items of `list`, joined; an item of another type is passed over.
std::string joined_texts(const json& list, std::string_view separator) {
  std::string out;
  if (!list.is_array()) return out;
  bool first = true;
  for (const auto& entry : list) {
    if (!entry.is_string()) continue;
    if (!first) out += separator;
    out += string_text(entry);
    first = false;
  }
  return out;
}

std::string layer_value_text(const json& level) {
  std::string out = value_text(member(level, "value"));
  const json& follows = member(level, "follows");
  if (follows.is_string() && follows.get<std::string>() != "stable") out += " (" + string_text(follows) + ")";
  const json& applied = member(level, "applied");
  if (applied.is_string()) out += " = " + string_text(applied);
  return out;
}

std::string exception_text(const json& entry) {
  std::string out = value_text(member(entry, "reason"));
  const json& until = member(entry, "until");
  if (until.is_string()) out += ", until " + string_text(until);
  if (member(entry, "expired") == json(true)) out += ", expired";
  return out;
}

}  // namespace

std::expected<std::string, CommandError> sources_request_path(const std::string& source, const SourceFilters& filters) {
  std::string path = TAVREL_TRY(request_path("/api/fleet/sources/{}", {{source, "source"}}));
  const std::pair<const char*, const std::optional<std::string>*> pairs[] = {
      {"q", &filters.q},           {"application", &filters.application}, {"environment", &filters.environment},
      {"locale", &filters.locale}, {"project", &filters.project},         {"repository", &filters.repository},
      {"prefix", &filters.prefix},
  };
  char joiner = '?';
  for (const auto& [key, value] : pairs) {
    if (!*value) continue;
    path += joiner;
    path += key;
    path += '=';
    path += percent_encode_strict(**value);
    joiner = '&';
  }
  return path;
}

std::expected<std::string, CommandError> files_request_path(const std::string& app,
                                                          const std::optional<std::string>& path) {
  if (!path) return request_path("/api/fleet/lab/applications/{}/files", {{app, "application"}});
  return request_path("/api/fleet/lab/applications/{}/files/{}", {{app, "application"}, {*path, "file path", true}});
}

std::expected<std::string, CommandError> secret_request_path(const std::string& env, const std::string& path) {
  return request_path("/api/fleet/environments/{}/secrets/{}", {{env, "environment"}, {path, "secret path", true}});
}

std::expected<std::string, CommandError> fleet_environment_path(const std::string& env, const std::string& rest) {
  return request_path("/api/fleet/environments/{}/" + rest, {{env, "environment"}});
}

std::string render_fleet_secrets(const json& answer) {
  const json& secrets = member(answer, "secrets");
  if (!secrets.is_array()) return {};
  if (secrets.empty()) return "No secrets referenced by this environment.\n";
  std::string out;
  for (const auto& entry : secrets) {
    const bool own_vault = member(entry, "own_vault") == json(true);
    const char* state = own_vault ? "own-vault" : member(entry, "present") == json(true) ? "present" : "missing";
    const json& path = member(entry, "path");
    out += padded(state, 8) + " " + string_text(path) + "  apps=[" +
           joined_texts(member(entry, "applications"), ",") + "] servers=[" +
           joined_texts(member(entry, "servers"), ",") + "]";
    const json& version = member(entry, "version");
    if (version.is_number_unsigned()) out += " v" + version.dump();
    const json& expires = member(entry, "tls_not_after");
    if (expires.is_string()) out += " expires=" + string_text(expires);
    if (own_vault) out += "  (in the environment's own Vault: set it there)";
    out += '\n';
  }
  return out;
}

template <class Get>
std::string secret_written_text(Get&& get) {
  const json& path = get("pending_path");
  return "Pending secret written to " + string_text(path) +
         " (waits to be applied).\n";
}

template <class Get>
std::string enroll_command_text(Get&& get) {
  return "Paste this line in a PowerShell opened as administrator on the machine (valid 30 minutes, once):\n\n" +
         value_text(get("command")) + "\n\n" + block_text(get("instructions")) + "\n";
}

template <class Get>
std::string adopt_text(Get&& get) {
  return "adoption of " + value_text(get("host")) + " into " + value_text(get("environment")) + " (site " +
         value_text(get("site")) + ", role " + value_text(get("role")) + ", " + value_text(get("domain")) +
         "): " + value_text(get("state")) + "\n";
}

std::string render_secret_written(const json& answer) { return secret_written_text(answer_members_of(answer)); }
std::string render_secret_written(const ChangeAnswer& answer) { return secret_written_text(answer_members_of(answer)); }
std::string render_enroll_command(const json& answer) { return enroll_command_text(answer_members_of(answer)); }
std::string render_enroll_command(const ChangeAnswer& answer) { return enroll_command_text(answer_members_of(answer)); }
std::string render_adoption(const json& answer) { return adopt_text(answer_members_of(answer)); }
std::string render_adoption(const ChangeAnswer& answer) { return adopt_text(answer_members_of(answer)); }

std::string render_fleet_roles(const json& answer) {
  std::string out = "Roles of " + value_text(member(answer, "environment")) + ":\n";
  auto pin = [](const json& p) { return fleet_pin_text(p); };
  // A left-out application by its name and a site by its id: the names that `adopt` takes.
  const json& roles = member(answer, "roles");
  if (roles.is_array()) {
    for (const auto& role : roles) {
      out += "  " + padded(value_text(member(role, "name")), 14) + " " + value_text(member(role, "description")) + "\n";
      // The role's further lines stand under its description, whatever the length of its name.
      const std::string under = std::string(2 + 14 + 1, ' ');
      out += under + "pins: " + joined(member(role, "pins"), ", ", +pin) + "\n";
      const json& left_out = member(role, "skipped");
      if (left_out.is_array() && !left_out.empty())
        out += under + "left out: " + one_line(join_texts(collect_member_texts(left_out, "app"), ", ")) + "\n";
    }
  }
  out += "Sites: " + one_line(join_texts(collect_member_texts(member(answer, "sites"), "id"), ", ")) + "\n";
  return out;
}


std::string render_layers_text(const json& answer) {
  std::string out = value_text(member(answer, "application")) + " in " + value_text(member(answer, "environment")) +
                    ": " + layer_value_text(member(answer, "level")) + "\n";
  auto each = [](const json& list, auto&& line) {
    if (list.is_array())
      for (const auto& entry : list) line(entry);
  };
  each(member(answer, "sites"), [&](const json& e) {
    out += "  site " + value_text(member(e, "site")) + ": " + layer_value_text(e) + " (" + exception_text(e) + ")\n";
  });
  each(member(answer, "exceptions"), [&](const json& e) {
    out += "  server " + value_text(member(e, "server")) + ": " + layer_value_text(e) + " (" + exception_text(e) + ")\n";
  });
  each(member(answer, "servers"), [&](const json& e) {
    out += padded(value_text(member(e, "server")), 20) + " " + padded(string_text(member(e, "version"), "?"), 14) +
           " from " + value_text(member(e, "origin")) + "\n";
  });
  return out;
}

}  // namespace tavrel::fleet
