// What each kind of change takes, checked in a fixed order so that a line with several faults
// always names the same one, and the request body of accepted arguments. Pure functions of the
// arguments: nothing is read and nothing is sent.

#include <algorithm>

#include "cli/src/fleet_changes/fleet_changes.hpp"

namespace tavrel::fleet_changes {

namespace {

using nlohmann::json;

constexpr const char* kAgentUpdateUsage = "tavrel fleet plan <env> agent-update <version> --ring R --reason TEXT";
constexpr const char* kSiteLevelUsage =
    "tavrel fleet plan <env> update <application> <version> --level site --site S --reason R";
constexpr const char* kLevelUsage =
    "tavrel fleet plan <env> update <application> <version> [--level environment | --level site --site S --reason R "
    "[--until YYYY-MM-DD] | --level server --server H --reason R [--until YYYY-MM-DD]]";
constexpr const char* kUpdateBackUsage = "tavrel fleet plan <env> update|back <application> [version] [--server S]...";
constexpr const char* kExceptionUsage = "tavrel fleet plan <env> exception-remove <application> --level site --site S";
constexpr const char* kAdoptUsage = "tavrel fleet plan <env> adopt <machine> --site S --role R --fingerprint FP";
constexpr const char* kRekeyUsage = "tavrel fleet plan <env> rekey <server> --fingerprint F";
constexpr const char* kMoveUsage = "tavrel fleet plan <env> move <server> --to ENV";
constexpr const char* kAppsUsage =
    "tavrel fleet plan <env> apps <server> [--app NAME[@VERSION]]... [--uninstall NAME]...";
constexpr const char* kRoleUsage = "tavrel fleet plan <env> role <server> --role R, or add <server>... --role R";
constexpr const char* kSeveralServerUsage =
    "tavrel fleet plan <env> add|remove|pause|resume|retry-install <server>... [--app NAME[@VERSION]]... | add "
    "<server>... --role R";
constexpr const char* kOneServerUsage = "tavrel fleet plan <env> retire|unretire|forget <server> | role <server> --role R";

CommandError usage(std::string message, const char* line) { return fleet_usage_error(std::move(message), line); }

bool is_one_of(const std::string& kind, std::initializer_list<const char*> kinds) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const char* k) { return kind == k; });
}
// Membership here decides two things at once: which option rules apply in the checks, and which
// body shape build_fleet_plan_request produces.
bool is_level_kind(const std::string& kind) {
  return is_one_of(kind, {"update", "back", "exception-remove", "exception-edit"});
}
bool is_exception_kind(const std::string& kind) { return is_one_of(kind, {"exception-remove", "exception-edit"}); }
bool is_several_server_kind(const std::string& kind) {
  return is_one_of(kind, {"add", "remove", "pause", "resume", "retry-install"});
}
// A kind in this group also gets no "applications" key in its body, which is why check_one_server
// has to refuse --app.
bool is_one_server_kind(const std::string& kind) {
  return is_one_of(kind, {"retire", "unretire", "forget", "role", "adopt", "rekey", "move"});
}

std::string wire_form(std::string kind) {
  std::replace(kind.begin(), kind.end(), '-', '_');
  return kind;
}

// Servers may be typed as plain words or with --server, and both count: "resume s1 --server s2"
// makes 2. A server typed twice counts twice.
std::size_t server_count(const ChangeArgs& a) { return a.words.size() + a.servers.size(); }

std::optional<CommandError> check_agent_update(const ChangeArgs& a) {
  if (a.words.size() != 1) return usage("agent-update takes <version>, no more", kAgentUpdateUsage);
  if (!a.ring || !a.reason) return usage("agent-update needs --ring and --reason", kAgentUpdateUsage);
  // This kind returns before check_foreign_options runs, so it refuses the other kinds' options
  // itself. An option left off this list would be accepted and then silently dropped, because the
  // body carries only version, ring and reason.
  if (!a.servers.empty() || !a.apps.empty() || !a.uninstall.empty() || !a.confirmed.empty() || a.role || a.site ||
      a.fingerprint || a.to_environment || a.domain || a.delete_machine || a.level || a.until)
    return usage("agent-update takes only <version>, --ring and --reason", kAgentUpdateUsage);
  return std::nullopt;
}

// Steps 2 to 8: the options that belong to other kinds.
std::optional<CommandError> check_foreign_options(const ChangeArgs& a) {
  // The first match wins, so "add s1 --app a --ring r --to pre" is refused for --ring and never
  // gets as far as --to.
  const std::string& k = a.kind;
  if (a.ring) return usage("--ring is for agent-update", kAgentUpdateUsage);
  if (!is_level_kind(k) && (a.level || a.reason || a.until))
    return usage("--level, --reason and --until are for update, back, exception-remove and exception-edit",
                 kSiteLevelUsage);
  // For the level kinds --site passes here whatever the level is; check_level then decides whether
  // that level allows it.
  if (!is_level_kind(k) && k != "adopt" && a.site) return usage("--site is for adopt and --level site", kAdoptUsage);
  if (k != "adopt" && (a.domain || !a.confirmed.empty())) return usage("--domain and --confirm are for adopt", kAdoptUsage);
  if (k != "adopt" && k != "rekey" && a.fingerprint) return usage("--fingerprint is for adopt or rekey", kRekeyUsage);
  if (k != "apps" && !a.uninstall.empty()) return usage("--uninstall is for apps", kAppsUsage);
  if (k != "move" && a.to_environment) return usage("--to is for move", kMoveUsage);
  return std::nullopt;
}

// Step 9: the level of the level kinds, and its reason.
std::optional<CommandError> check_level(const ChangeArgs& a) {
  // An absent --level is judged as environment, but the default stays local: the body carries
  // "level" only when it was typed.
  const std::string level = a.level.value_or("environment");
  const bool exception = is_exception_kind(a.kind);
  if (level == "site") {
    if (!a.site || !a.servers.empty()) return usage("--level site needs --site S, and no --server", kLevelUsage);
  } else if (level == "server") {
    // An update or back may name several servers at this level, while an exception kind takes
    // exactly one, so "exception-edit app --level server --server s1 --server s2 --reason r" is
    // refused.
    if (a.site || a.servers.empty() || (exception && a.servers.size() > 1))
      return usage("--level server needs --server H (one for an exception's change), and no --site", kLevelUsage);
  } else {
    // An exception kind typed without --level lands here through the default, so "exception-edit
    // app" is refused with this message. Past this line only update and back remain.
    if (exception) return usage("an exception is a site's or a server's: --level site or server", kLevelUsage);
    if (!a.servers.empty() || a.site)
      return usage("--level environment moves every server without an exception: no --site or --server", kLevelUsage);
    // This branch returns on its own because the rule below, which demands a reason, holds only
    // for site and server level.
    if (a.reason || a.until) return usage("--reason and --until are for --level site or server", kLevelUsage);
    return std::nullopt;
  }
  // Removing an exception is the one change at site or server level that must not carry a reason;
  // the others must have one, and --until stays optional for them.
  if (a.kind == "exception-remove") {
    if (a.reason || a.until) return usage("exception-remove takes no --reason or --until", kLevelUsage);
  } else if (!a.reason) {
    return usage("an exception needs --reason", kLevelUsage);
  }
  return std::nullopt;
}

// Step 10: the words of the level kinds.
std::optional<CommandError> check_level_words(const ChangeArgs& a) {
  if (is_exception_kind(a.kind)) {
    if (a.words.size() != 1) return usage(a.kind + " takes <application>, no more", kExceptionUsage);
    return std::nullopt;
  }
  if (a.words.empty()) {
    // With no words but some --app items, the line is the form that moves several applications,
    // and its own checker takes over. That checker also refuses "back". A --role beside the items
    // keeps the line out of this form, so "update --app a@1 --role web" is told that the
    // application is missing.
    if (!a.apps.empty() && !a.role) return check_several_update_args(a);
    return usage(a.kind + " needs the application", kUpdateBackUsage);
  }
  if (a.words.size() > 2) return usage(a.kind + " takes <application> [version], no more", kUpdateBackUsage);
  if (!a.apps.empty() || a.role)
    return usage(a.kind + " takes no --app or --role: name the application", kUpdateBackUsage);
  return std::nullopt;
}

// The empty test comes first because front() on an empty string is undefined. "@2" counts as
// nameless, since the text before the first @ is the name.
bool has_no_name(const std::string& item) { return item.empty() || item.front() == '@'; }

std::optional<CommandError> check_apps_kind(const ChangeArgs& a) {
  if (server_count(a) != 1) return usage("apps takes exactly one server", kAppsUsage);
  if (a.role) return usage("apps takes no --role", kAppsUsage);
  if (a.apps.empty() && a.uninstall.empty()) return usage("apps needs at least one --app or --uninstall", kAppsUsage);
  for (const auto& item : a.apps)
    if (has_no_name(item)) return usage("--app " + item + " has no name", kAppsUsage);
  return std::nullopt;
}

std::optional<CommandError> check_several_servers(const ChangeArgs& a) {
  const std::string& k = a.kind;
  if (server_count(a) == 0) return usage(k + " needs at least one server", kSeveralServerUsage);
  if (k == "add" && a.role && !a.apps.empty()) return usage("add takes --app or --role, not both", kSeveralServerUsage);
  if (k == "add" && !a.role && a.apps.empty())
    return usage(k + " needs at least one --app (or --role)", kSeveralServerUsage);
  // Pause and resume are absent here on purpose of the rule: they may go without --app, and "pause
  // s1" then sends an empty applications list.
  if ((k == "remove" || k == "retry-install") && a.apps.empty())
    return usage(k + " needs at least one --app", kSeveralServerUsage);
  for (const auto& item : a.apps) {
    if (has_no_name(item)) return usage("--app " + item + " has no name", kSeveralServerUsage);
    // The name check runs first, so "remove s1 --app @2" is refused for its missing name and
    // "remove s1 --app b@2" for its version.
    if (k != "add" && item.find('@') != std::string::npos)
      return usage("--app " + item + ": a version goes with add only", kSeveralServerUsage);
  }
  return std::nullopt;
}

std::optional<CommandError> check_one_server(const ChangeArgs& a) {
  const std::string& k = a.kind;
  // The count comes before the options a kind needs, so "move s1 s2" without --to is refused for
  // its two servers.
  if (server_count(a) != 1) return usage(k + " takes exactly one server", kOneServerUsage);
  if (!a.apps.empty()) return usage(k + " takes no --app", kOneServerUsage);
  if (k == "move" && !a.to_environment) return usage("move needs --to", kMoveUsage);
  if (k == "role" && !a.role) return usage("role needs the new role: --role R", kOneServerUsage);
  if (k == "adopt" && (!a.role || !a.site || !a.fingerprint))
    return usage("adopt needs --site, --role and --fingerprint", kAdoptUsage);
  if (k == "rekey" && !a.fingerprint) return usage("rekey needs --fingerprint", kRekeyUsage);
  return std::nullopt;
}

// The parentheses matter: with braces the JSON library may take the vector as the single element
// of an outer array. An empty vector becomes [], not null.
json texts(const std::vector<std::string>& values) { return json(values); }

// An unset option leaves its key out of the body altogether instead of sending null.
void put_if(json& body, const char* key, const std::optional<std::string>& value) {
  if (value) body[key] = *value;
}

}  // namespace

CommandError fleet_usage_error(std::string message, std::string usage_line) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::move(usage_line));
}

// The split is at the first @, so "a@1@x" becomes name "a" and version "1@x". Nothing is trimmed:
// " a @1" keeps both spaces in the name.
json app_spec_object(const std::string& item) {
  const auto at = item.find('@');
  if (at == std::string::npos) return json{{"name", item}};
  return json{{"name", item.substr(0, at)}, {"version", item.substr(at + 1)}};
}

std::optional<CommandError> parse_fleet_plan_args(const ChangeArgs& a) {
  // This has to come first: check_foreign_options refuses --ring for whatever kind it sees, and
  // agent-update requires it.
  if (a.kind == "agent-update") return check_agent_update(a);
  if (auto refused = check_foreign_options(a)) return refused;
  if (is_level_kind(a.kind)) {
    if (auto refused = check_level(a)) return refused;
    return check_level_words(a);
  }
  // apps is in none of the kind groups, so it is picked out by name, and before the general --role
  // rule so that its own wording and usage line are the ones shown.
  if (a.kind == "apps") return check_apps_kind(a);
  if (a.role && !is_one_of(a.kind, {"add", "role", "adopt"})) return usage(a.kind + " takes no --role", kRoleUsage);
  if (is_several_server_kind(a.kind)) return check_several_servers(a);
  if (is_one_server_kind(a.kind)) return check_one_server(a);
  // The eighteen kinds the grammar lists have all returned by now, so only a kind in none of the
  // groups gets here, and it passes without a server check. A new kind needs a place in one of the
  // groups.
  return std::nullopt;
}

// Expects arguments that parse_fleet_plan_args has accepted; nothing is checked again here, and
// refused arguments would still yield a body.
json build_fleet_plan_request(const ChangeArgs& a) {
  // This mirrors the test in check_level_words that hands over to check_several_update_args, and
  // the two must change together. Otherwise a line checked as one form would be sent as the other.
  if ((a.kind == "update" || a.kind == "back") && a.words.empty() && !a.apps.empty())
    return build_several_update_request(a);
  json body = json::object();
  body["kind"] = wire_form(a.kind);
  if (is_level_kind(a.kind)) {
    // The fallback keeps front() off an empty vector, which would be undefined; accepted arguments
    // have the application as their first word.
    body["application"] = a.words.empty() ? std::string() : a.words.front();
    body["servers"] = texts(a.servers);
    if ((a.kind == "update" || a.kind == "back") && a.words.size() > 1) body["version"] = a.words[1];
    put_if(body, "level", a.level);
    put_if(body, "site", a.site);
    put_if(body, "reason", a.reason);
    put_if(body, "until", a.until);
    return body;
  }
  if (a.kind == "agent-update") {
    // The null fallbacks only keep unset values from being dereferenced, since the check requires
    // all three.
    body["version"] = a.words.empty() ? json(nullptr) : json(a.words.front());
    body["ring"] = a.ring ? json(*a.ring) : json(nullptr);
    body["reason"] = a.reason ? json(*a.reason) : json(nullptr);
    return body;
  }
  // Words go before the --server values, whatever order they were typed in: "resume --server s2
  // s1" sends ["s1","s2"].
  std::vector<std::string> servers = a.words;
  servers.insert(servers.end(), a.servers.begin(), a.servers.end());
  body["servers"] = texts(servers);
  // The several-server kinds and apps always send this key, even when it is empty, as in "apps s1
  // --uninstall a".
  if (!is_one_server_kind(a.kind)) {
    json apps = json::array();
    for (const auto& item : a.apps) apps.push_back(app_spec_object(item));
    body["applications"] = std::move(apps);
  }
  if (!a.uninstall.empty()) body["uninstall"] = texts(a.uninstall);
  put_if(body, "role", a.role);
  put_if(body, "site", a.site);
  put_if(body, "fingerprint", a.fingerprint);
  put_if(body, "to_environment", a.to_environment);
  put_if(body, "domain", a.domain);
  if (a.delete_machine) body["delete_machine"] = true;
  if (!a.confirmed.empty()) body["confirmed"] = texts(a.confirmed);
  return body;
}

}  // namespace tavrel::fleet_changes
