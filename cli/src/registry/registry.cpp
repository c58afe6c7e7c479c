/*
 * Turns the fixed rows of `catalog_rows()` into command and MCP tool definitions, and turns the
 * JSON arguments of a tool call into a `tavrel` command line. `build_tool` is the single step from
 * row data to a `ToolDefinition`, so the whole catalogue, the tool list and a lookup by name
 * describe a tool alike. From a definition, `tool_list_entry` gives what a client sees,
 * `tool_call_arguments` checks and converts a call, and `tool_call_paths` picks out the values
 * that may name files; the last two both convert through `argument_values`. Nothing is cached: the
 * rows are read again on each call, and the functions share no changing state. The two long word
 * lists are constants of their own, not derived from the rows.
 */
#include "cli/src/registry/registry.hpp"

#include <algorithm>
#include <limits>

#include "cli/src/registry/catalog_rows.hpp"

namespace tavrel {

namespace {

// The words of every command agents may ask about, in catalogue order.
constexpr std::string_view kCommandWords[] = {
    "whoami", "profile", "profile dotfiles", "profile sessions", "profile revoke", "profile sign-out-all",
    "doctor", "setup", "setup plan", "setup git-identity", "setup defender-checkout", "update", "components",
    "components notes", "components update", "db open", "db dbdelve", "netbird renew", "vpn status",
    "vpn session", "vpn up", "vpn down", "support open", "support status", "support close", "support list",
    "support show", "support connect", "support event", "describe", "down", "push", "open grafana",
    "data load", "env ls", "env start", "env show", "env touch", "portal setup devices",
    "portal setup report-device", "docs", "changelog", "env route set", "env route rm", "env config",
    "env stop", "env rm", "env recreate", "try start", "try ls", "try show", "try check", "try reset-data",
    "try extend", "try wake", "try rm", "ws list", "ws create", "ws start", "ws stop", "ws rm", "ws describe",
    "ws ssh", "ws agent start", "ws repos", "ws repo add", "ws worktree add", "ws worktree rm",
    "ws credential add", "ws credential rm", "ws hosts list", "ws hosts projects", "gitlab status",
    "gitlab connect", "gitlab disconnect", "gitlab repos", "gitlab branches", "gitlab mrs",
    "ws windows status", "ws windows attach", "ws windows detach", "ws windows recreate", "ws windows touch",
    "ws windows ssh", "ws windows ps", "ws windows logs", "ws windows deploy", "ws windows deploy-status",
    "ws windows describe", "work session", "work", "work targets", "work ls", "work rm", "fix start",
    "fix done", "fix ls", "links", "alerts", "logs", "metrics", "changes", "ci failures", "mr open",
    "mr show", "worker on", "worker off", "worker status", "worker pause", "worker resume", "worker guard",
    "agent-runs list", "agent-runs get", "agent-runs watch", "agent-runs report", "report file",
    "report diagnostic", "develop tests", "develop run-tests", "develop builds", "ruriva login", "regenerate",
    "catalog apps", "dev", "issues grants list", "issues grants get", "issues status", "issues gate",
    "issues hardening status", "issues hardening close-check", "health", "health history", "loop-summary",
    "ops capacity", "ops targets", "chat new", "chat ls", "chat show", "chat models", "chat model",
    "chat proposal", "chat approve", "chat send", "data ls", "data use", "data current", "data room status",
    "data room up", "data room down", "data backups", "data remove", "data describe", "data learn",
    "data push", "apps list", "apps show", "apps events", "apps timeline", "apps migrations-issue",
    "apps deps graph", "apps deps show", "apps deps closure", "fleet envs", "fleet env", "fleet versions",
    "fleet layers show", "fleet lab machines", "fleet lab machine create", "fleet backends show",
    "fleet backends set", "fleet backends check", "fleet backends plan", "fleet backends apply",
    "fleet backends pending", "fleet backends approve", "fleet installers copy", "fleet bootstrap",
    "fleet sources", "fleet files", "fleet schemas", "fleet object set", "fleet object new", "fleet objects",
    "fleet object", "fleet place list", "fleet place show", "fleet place set", "fleet plan",
    "fleet change request", "fleet change list", "fleet change show", "fleet change process",
    "fleet change approve", "fleet change reject", "fleet change cancel", "fleet change retry",
    "fleet change move", "fleet calendar", "fleet windows set", "fleet freeze add", "fleet freeze remove",
    "fleet secrets", "fleet secret set", "ops overview", "ops describe", "ops run start", "ops run show",
    "ops run cancel", "db ls", "db query", "db users", "db tables", "db rows", "db replication", "labs mine",
    "labs act", "labs all", "labs admin-act", "try catalog", "try capacity", "try free", "machines ls",
    "machines apps", "portal version", "portal entry", "portal setup", "observability describe",
    "observability hits", "observability friction", "login", "logout", "connect", "ssh-config", "herdr",
    "config", "check ratchet", "check report", "check jscpd-filter", "config set", "git-credential", "up",
    "synthetic", "access-check", "target", "target check", "target show", "target env", "target get",
    "target setup-json", "target use", "mcp", "ws windows ssh-renew", "pack edmx", "pack complete",
    "errors status", "errors send", "check-packages", "vm pull", "vm up", "vm list", "vm users", "vm connect",
    "vm config show", "vm config set", "vm lines", "vm update", "vm rollback", "vm checkpoint", "vm restore",
    "vm plan", "vm apply", "vm recreate", "vm stop", "vm prune", "vm rm", "vm db ls", "vm db tables",
    "vm db rows", "vm db repair", "vm db connect", "vm db close", "share start", "share status", "share stop",
    "sessions ls", "sessions set", "sessions rm", "sessions up", "sessions coordinator new", "topology check",
    "topology machines", "topology plan", "topology lab-ip", "topology lab-host", "topology fleet-host",
    "topology waves", "fleet add", "fleet set-key", "fleet waves", "fleet layers check",
    "fleet layers migrate", "admin invite", "admin extend", "admin offboard", "admin users list",
    "admin users show", "admin users create", "admin users update", "admin users delete",
    "admin users reset-password", "admin users logout", "admin tick", "admin users groups preview",
    "admin users groups set", "admin groups", "admin audit", "admin audit-verify", "admin lab-groups",
    "admin lab-groups create", "admin lab-groups link", "admin lab-groups unlink",
    "admin lab-groups member-add", "admin lab-groups member-role", "admin lab-groups member-rm",
    "fleet enroll-command", "fleet roles", "fleet adopt", "sites map", "sites show", "installers list",
    "installers show", "installers watch", "recipes new-version", "recipes follow", "installers new-version",
    "vendor list", "vendor show", "admin invite-link", "admin resume", "admin cancel", "admin offboardings",
    "admin offboarding", "admin notices", "admin externals", "admin describe", "people-hooks reconcile",
    "people-hooks serve", "issues dispatch", "issues repair", "issues units status", "issues units sync",
    "issues hardening sync", "issues new", "issues tool-errors", "issues git-credential", "issues sandbox-run", "issues sandbox-relay", "agents status",
    "agents login", "agents setup", "agents skills", "agents unlink", "issues ci-runners",
    "issues grants create", "issues grants revoke", "issues authority inventory", "issues authority task",
    "issues authority reserve", "issues authority get", "issues authority transition", "ops disk-watch",
    "ops main-watch", "issues watch-events",
};

// Every MCP tool of the catalogue, in the order the tool list shows them.
constexpr std::string_view kToolNames[] = {
    "whoami", "profile_get", "profile_sessions", "doctor", "setup", "setup_plan", "setup_git_identity",
    "cli_update", "components", "components_notes", "netbird_renew", "vpn_status", "vpn_session", "vpn_up",
    "support_open", "support_status", "support_close", "support_list", "support_show", "support_run",
    "describe", "open_grafana", "data_load_pack", "env_list", "env_start", "env_show", "env_touch",
    "portal_setup_devices", "portal_setup_report_device", "docs_page", "changelog", "env_route_set",
    "env_route_remove", "env_config", "env_stop", "env_remove", "env_recreate", "try_start", "try_list",
    "try_show", "try_check", "try_reset_data", "try_extend", "try_wake", "try_remove", "ws_list", "ws_create",
    "ws_start", "ws_stop", "ws_remove", "ws_describe", "ws_ssh", "ws_agent_start", "ws_repos", "ws_repo_add",
    "ws_worktree_add", "ws_worktree_remove", "ws_credential_add", "ws_credential_remove", "ws_hosts",
    "ws_host_projects", "gitlab_status", "gitlab_connect", "gitlab_disconnect", "gitlab_repos",
    "gitlab_branches", "gitlab_mrs", "ws_windows_status", "ws_windows_attach", "ws_windows_detach",
    "ws_windows_recreate", "ws_windows_touch", "ws_windows_ssh", "ws_windows_ps", "ws_windows_logs",
    "ws_windows_deploy", "ws_windows_deploy_status", "ws_windows_describe", "work_start", "work_targets",
    "work_list", "work_remove", "fix_ls", "links_list", "alerts_list", "logs_query", "metrics_query",
    "changes_timeline", "ci_failures", "mr_open", "mr_show", "worker_on", "worker_off", "worker_status",
    "worker_pause", "worker_resume", "agent_runs_list", "agent_runs_get", "report_file", "report_diagnostic",
    "develop_tests", "develop_run_tests", "develop_builds", "ruriva_login", "regenerate", "catalog_apps",
    "dev_manifest", "dev_doctor", "dev_status", "dev_exec", "dev_task", "dev_migrations", "dev_task_undo",
    "issues_grants_list", "issues_grants_get", "issues_status", "issues_gate", "issues_hardening_status",
    "issues_hardening_close_check", "health", "health_history", "loop_summary", "ops_capacity", "ops_targets",
    "chat_ls", "chat_show", "chat_models", "chat_proposal", "data_packs_list", "data_use", "data_current",
    "data_room_status", "data_room_up", "data_room_down", "data_backups", "data_my_backups", "data_describe",
    "data_learn", "data_push", "apps_list", "apps_show", "apps_events", "apps_timeline",
    "apps_migrations_issue", "deps_graph", "deps_show", "deps_closure", "fleet_environments",
    "fleet_environment", "fleet_versions", "fleet_layers", "fleet_lab_machines", "fleet_lab_machine_create",
    "fleet_backends_show", "fleet_backends_check", "fleet_backends_plan", "fleet_enrollments_pending",
    "fleet_bootstrap", "fleet_sources", "fleet_files", "fleet_schemas", "fleet_object_set",
    "fleet_object_new", "fleet_objects", "fleet_object", "fleet_place_list", "fleet_place_show",
    "fleet_place_set", "fleet_plan", "fleet_change_request", "fleet_change_list", "fleet_change_show",
    "fleet_change_process", "fleet_change_reject", "fleet_change_cancel", "fleet_change_retry",
    "fleet_change_move", "fleet_calendar", "fleet_secrets", "ops_overview", "ops_describe", "ops_run_start",
    "ops_run_show", "ops_run_cancel", "db_list", "db_query", "db_users", "db_tables", "db_rows",
    "db_replication", "labs_mine", "labs_act", "labs_all", "labs_admin_act", "try_catalog", "try_capacity",
    "try_free", "machines_list", "machines_apps", "portal_version", "portal_entry", "portal_setup",
    "observability_describe", "logs_hits", "friction_summary", "vm_list", "vm_users", "vm_connect",
    "vm_config_show", "vm_config_set", "vm_lines", "vm_update", "vm_rollback", "vm_checkpoint", "vm_restore",
    "vm_plan", "vm_db_list", "vm_db_tables", "vm_db_rows", "vm_db_repair", "vm_db_connect", "vm_db_close",
    "share_start", "share_status", "share_stop", "admin_invite", "admin_extend", "admin_offboard",
    "admin_users_list", "admin_users_show", "admin_users_create", "admin_users_update", "admin_users_delete",
    "admin_users_reset_password", "admin_users_logout", "admin_tick", "admin_users_groups_preview",
    "admin_users_groups_set", "admin_groups", "admin_audit", "admin_audit_verify", "admin_lab_groups_list",
    "fleet_roles", "fleet_adopt", "sites_map", "sites_show", "installers_list", "packages_list",
    "installers_show", "packages_show", "recipes_new_version", "packages_new_version", "recipes_follow",
    "vendor_list", "vendor_show", "agents_status",
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const std::string_view> registry_command_words() { return kCommandWords; }

// Needs no catalogue build: the names come straight from the constant array, in its written order.
std::span<const std::string_view> registry_tool_names() { return kToolNames; }

namespace {

// The words are views into `text`, not copies, so the text behind it must outlive the result. "ws
// agent start" gives three words and an empty text gives none. Words must be parted by exactly one
// space: a doubled space yields an empty word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const auto space = text.find(' ');
    // For the last word `space` is npos, and `substr` then takes all that is left.
    words.push_back(text.substr(0, space));
    // Must come before the prefix is removed: npos + 1 wraps round to 0, so nothing would be
    // removed and the loop would not end.
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// Copies the data of one tool into the form the rest of the code uses. The fixed words remain
// views into `def.fixed_args`, so a `ToolDef` needs text that lives as long as the definitions
// built from it.
ToolDefinition build_tool(const catalog_data::ToolDef& def) {
  ToolDefinition tool;
  tool.params.reserve(def.params.size());
  // The order of the parameters is kept because it carries meaning: `tool_call_arguments` puts
  // flags, and bare values among themselves, on the command line in this order.
  for (const auto& p : def.params)
    tool.params.push_back(
        ToolParam{ParamBinding{p.binding, p.word, p.on_word}, p.name, p.description, p.required, p.kind, p.local_path});
  tool.name = def.name;
  tool.description = def.description;
  tool.fixed_args = split_words(def.fixed_args);
  return tool;
}

// A prefix pattern ends in " *" and covers the names that start with it, the space kept.
bool covered_by(const std::string& name, std::string_view text) {
  // Only the star is cut off. "setup *" becomes "setup ", which covers "setup plan" but not
  // "setup" itself, so an entry for both has to list both.
  if (text.ends_with(" *")) return name.starts_with(text.substr(0, text.size() - 1));
  return name == text;
}

// Ends the sentence "<tool>: <argument> must be ..." that `tool_call_arguments` reports, so each
// text has to read on from there.
const char* kind_demand(ParamKind kind) {
  switch (kind) {
    case ParamKind::kString: return "a string";
    case ParamKind::kInteger: return "a non-negative integer";
    case ParamKind::kBoolean: return "a boolean";
    case ParamKind::kStringList: return "an array of strings";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return "a string";
}

// The values an argument gives, or none when its JSON type does not fit the kind. A boolean
// gives no value: true counts as present, false as absent (`present` tells which).
std::optional<std::vector<std::string>> argument_values(ParamKind kind, const nlohmann::json& value, bool& present) {
  // Set before the switch so that a caller's old value cannot leak through; only the boolean case
  // changes it afterwards.
  present = true;
  switch (kind) {
    case ParamKind::kString:
      if (!value.is_string()) return std::nullopt;
      return std::vector<std::string>{value.get<std::string>()};
    case ParamKind::kInteger:
      // Integers only as written: 5.0 and 1e3 are floats to the reader and do not qualify.
      if (value.is_number_unsigned()) return std::vector<std::string>{std::to_string(value.get<std::uint64_t>())};
      // The JSON parser stores a non-negative integer as unsigned, which the line above takes. A
      // value built in code from a signed integer arrives here: 5 passes, while -1 falls through
      // to the refusal.
      if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::vector<std::string>{std::to_string(value.get<std::int64_t>())};
      return std::nullopt;
    case ParamKind::kBoolean:
      if (!value.is_boolean()) return std::nullopt;
      // False still returns an engaged but empty list. That keeps "given as false" apart from
      // `nullopt`, which means the type was wrong.
      present = value.get<bool>();
      return std::vector<std::string>{};
    case ParamKind::kStringList: {
      if (!value.is_array()) return std::nullopt;
      std::vector<std::string> values;
      for (const auto& item : value) {
        // One item of another type refuses the whole list, so no call runs with part of its
        // values. An empty array is accepted and gives no values, with `present` still true.
        if (!item.is_string()) return std::nullopt;
        values.push_back(item.get<std::string>());
      }
      return values;
    }
  }
  return std::nullopt;
}

}  // namespace

// Joins the words with single spaces, undoing `split_words` for a row written that way.
// `command_registry` compares this text with the `covers` patterns, so the spacing matters.
std::string CommandDefinition::name() const {
  std::string text;
  for (auto w : words) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  return text;
}

// The first sentence without its full stop: "Lists rooms. Read only." gives "Lists rooms". A lone
// sentence has no space after its stop and comes back whole, stop included. An abbreviation
// followed by a space also cuts, so the opening sentence of a description should avoid them. The
// result is a view into `description`.
std::string_view tool_summary(std::string_view description) {
  const auto stop = description.find(". ");
  return stop == std::string_view::npos ? description : description.substr(0, stop);
}

// Builds the whole catalogue anew on each call, one entry per row in row order, and hands it to
// the caller, who may move parts out of it as `tool_list` does.
std::vector<CommandDefinition> build_tool_catalog() {
  const auto rows = catalog_data::catalog_rows();
  std::vector<CommandDefinition> catalog;
  catalog.reserve(rows.size());
  for (const auto& row : rows) {
    CommandDefinition entry;
    // Extra tools are built whether or not the row has a main tool, so a row that offers none
    // under its own words can still contribute some.
    for (const auto* extra : row.extra_tools) entry.extra_tools.push_back(build_tool(*extra));
    if (row.tool != nullptr) {
      // The main tool's description is also the source of the summary, which is why a row with a
      // tool leaves its own `summary` unused.
      entry.exposure = build_tool(*row.tool);
      entry.summary = tool_summary(row.tool->description);
    } else {
      // `exposure` holds either a tool or the reason there is none. Readers have to ask which, as
      // `tool_list` does with `get_if`.
      entry.exposure = NotOffered{row.reason};
      entry.summary = row.summary;
    }
    entry.words = split_words(row.words);
    entry.api_routes.assign(row.api_routes.begin(), row.api_routes.end());
    entry.other_services.assign(row.other_services.begin(), row.other_services.end());
    catalog.push_back(std::move(entry));
  }
  return catalog;
}

// Flattens the catalogue: for each row the main tool comes first, then its extras. The temporary
// catalogue lives until the loop ends, so moving the definitions out of it is sound and saves
// copying them.
std::vector<ToolDefinition> tool_list() {
  std::vector<ToolDefinition> tools;
  for (auto& row : build_tool_catalog()) {
    // `get_if` gives null for a row that holds a `NotOffered`, and such a row then adds only its
    // extras.
    if (auto* tool = std::get_if<ToolDefinition>(&row.exposure)) tools.push_back(std::move(*tool));
    for (auto& extra : row.extra_tools) tools.push_back(std::move(extra));
  }
  return tools;
}

// Searches the raw rows and builds just the one that matches, instead of the whole catalogue. The
// search order is that of `tool_list`, so if a name occurred twice, the first one listed would
// win. The match is exact, case included; an unknown name gives `nullopt`.
std::optional<ToolDefinition> find_tool(std::string_view name) {
  for (const auto& row : catalog_data::catalog_rows()) {
    // The null check has to come first, since a row without a tool has no name to compare.
    if (row.tool != nullptr && row.tool->name == name) return build_tool(*row.tool);
    for (const auto* extra : row.extra_tools)
      if (extra->name == name) return build_tool(*extra);
  }
  return std::nullopt;
}

// Describes the arguments as a JSON Schema. It mirrors what `argument_values` and
// `tool_call_arguments` accept, so a new `ParamKind` or a changed check has to be carried over
// here as well.
nlohmann::json tool_input_schema(const ToolDefinition& tool) {
  // Started as an explicit object, and `required` as an explicit array, so that a tool without
  // parameters yields {} and [] rather than null.
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& param : tool.params) {
    nlohmann::json property;
    switch (param.kind) {
      case ParamKind::kString: property = {{"type", "string"}}; break;
      // The minimum matches `argument_values`, which refuses negative integers.
      case ParamKind::kInteger: property = {{"type", "integer"}, {"minimum", 0}}; break;
      case ParamKind::kBoolean: property = {{"type", "boolean"}}; break;
      // The doubled braces make `items` an object. With single ones the JSON library would read
      // {"type", "string"} as an array of two strings.
      case ParamKind::kStringList: property = {{"type", "array"}, {"items", {{"type", "string"}}}}; break;
    }
    // Added after the switch because each case assigns the whole property and would wipe out
    // anything set earlier.
    property["description"] = param.description;
    // `work`'s target is one or two words: a URL or reference, or a project and a branch.
    if (tool.name == "work_start" && param.name == "target") {
      property["minItems"] = 1;
      property["maxItems"] = 2;
    }
    properties[std::string(param.name)] = std::move(property);
    if (param.required) required.push_back(param.name);
  }
  // `additionalProperties` is false because `tool_call_arguments` refuses names it does not know.
  return {{"additionalProperties", false}, {"properties", std::move(properties)}, {"required", std::move(required)},
          {"type", "object"}};
}

// The keys are those an MCP client expects in a tool listing, so `inputSchema` keeps its camel
// case.
nlohmann::json tool_list_entry(const ToolDefinition& tool) {
  return {{"description", tool.description}, {"inputSchema", tool_input_schema(tool)}, {"name", tool.name}};
}

// Gives the full argument vector, program name first, or a message that begins with the tool's
// name. Flags come in parameter order, bare values last. As an example, fixed words "ws ssh", an
// integer flag "--limit" given 5 and a bare string "box" give: tavrel --json ws ssh --limit=5 --
// box.
std::expected<std::vector<std::string>, std::string> tool_call_arguments(const ToolDefinition& tool,
                                                                         const nlohmann::json& arguments) {
  const std::string name(tool.name);
  // The members come in sorted order: the first unknown one is named.
  if (arguments.is_object()) {
    // This pass runs before any conversion, so an unknown name is reported ahead of a missing or
    // wrongly typed argument.
    for (const auto& [key, value] : arguments.items()) {
      const bool known = std::any_of(tool.params.begin(), tool.params.end(),
                                     [&](const ToolParam& p) { return p.name == key; });
      if (!known) return std::unexpected(name + ": unknown argument " + key);
    }
  }
  // `--json` stands before the fixed words, so it is read as an option of the program and not of
  // one command.
  std::vector<std::string> line{"tavrel", "--json"};
  for (auto word : tool.fixed_args) line.emplace_back(word);
  // Bare values are held back until all parameters are seen; otherwise a flag declared after a
  // bare one would land behind the "--".
  std::vector<std::string> bare;
  for (const auto& param : tool.params) {
    const std::string key(param.name);
    const nlohmann::json* value = nullptr;
    // Arguments that are not an object count as none given: a required parameter then fails as
    // missing, and optional ones are left out.
    if (arguments.is_object()) {
      auto it = arguments.find(key);
      // An explicit null is treated like an absent member, so null for a required argument is
      // reported as missing, not as a wrong type.
      if (it != arguments.end() && !it->is_null()) value = &*it;
    }
    bool present = value != nullptr;
    std::vector<std::string> values;
    if (present) {
      // May turn `present` to false for a boolean given as false. The check for a required
      // argument hangs on the state before this call, so a required boolean given as false is not
      // reported as missing.
      auto converted = argument_values(param.kind, *value, present);
      if (!converted) return std::unexpected(name + ": " + key + " must be " + kind_demand(param.kind));
      values = std::move(*converted);
    } else if (param.required) {
      return std::unexpected(name + ": missing argument " + key);
    }
    switch (param.binding.kind) {
      case ParamBinding::Kind::kFlagPair:
        // A flag pair adds exactly one word in every case: `on_word` when present, `word`
        // otherwise. An optional boolean left out therefore gives the same line as false.
        line.emplace_back(present ? param.binding.on_word : param.binding.word);
        break;
      case ParamBinding::Kind::kFlag:
        if (!present) break;
        if (param.kind == ParamKind::kBoolean) {
          // A true boolean has no values, so the flag word stands alone.
          line.emplace_back(param.binding.word);
        } else {
          // Each value gets its own flag word: a list of "a" and "b" for "--x" gives --x=a --x=b.
          // Joining with "=" keeps a value that starts with a dash, or holds spaces, inside that
          // one word.
          for (const auto& v : values) line.push_back(std::string(param.binding.word) + "=" + v);
        }
        break;
      case ParamBinding::Kind::kBare:
        if (present) bare.insert(bare.end(), values.begin(), values.end());
        break;
    }
  }
  // By convention, words after "--" are read as operands, so a bare value such as "-v" is not
  // taken for an option. Without bare values the separator is left out.
  if (!bare.empty()) {
    line.emplace_back("--");
    line.insert(line.end(), bare.begin(), bare.end());
  }
  return line;
}

// Lists pairs of parameter name and value for what may name a file or folder. It reports no
// errors: null, missing or wrongly typed arguments are skipped, since refusing them is the work of
// `tool_call_arguments`.
std::vector<std::pair<std::string, std::string>> tool_call_paths(const ToolDefinition& tool,
                                                                 const nlohmann::json& arguments) {
  std::vector<std::pair<std::string, std::string>> paths;
  if (!arguments.is_object()) return paths;
  // The bare values reach the command as one list of words after "--", and the command tells a
  // name from a path by the word itself: beside a bare path argument, every bare one may name a
  // file, so each is judged as a path.
  const auto bare = [](const ToolParam& param) { return param.binding.kind == ParamBinding::Kind::kBare; };
  // One bare path parameter brings in all bare ones. With bare `target` unmarked and bare `file`
  // marked, the values of both are returned, while an unmarked flag is still left out.
  const bool bare_paths =
      std::any_of(tool.params.begin(), tool.params.end(), [&](const ToolParam& p) { return bare(p) && p.local_path; });
  for (const auto& param : tool.params) {
    if (!param.local_path && !(bare_paths && bare(param))) continue;
    auto it = arguments.find(std::string(param.name));
    if (it == arguments.end() || it->is_null()) continue;
    // Needed only as the output of `argument_values`. It is not read here, because a boolean gives
    // no values whichever way it is set.
    bool present = true;
    auto values = argument_values(param.kind, *it, present);
    if (!values) continue;
    // A list gives one pair per item, so the same parameter name can occur several times in the
    // result.
    for (std::string& value : *values) paths.emplace_back(std::string(param.name), std::move(value));
  }
  return paths;
}

// Adds `api` and `mcp` to each entry in place, from the catalogue rows its `covers` patterns
// match. An input that is not an array is left as it is, and so is an entry without usable
// patterns.
void command_registry(nlohmann::json& commands) {
  if (!commands.is_array()) return;
  const auto catalog = build_tool_catalog();
  // Runs parallel to `catalog`: `names[i]` belongs to `catalog[i]`. The names are joined once here
  // instead of again for each entry and pattern.
  std::vector<std::string> names;
  names.reserve(catalog.size());
  for (const auto& row : catalog) names.push_back(row.name());
  for (auto& entry : commands) {
    if (!entry.is_object()) continue;
    std::vector<std::string> covers;
    if (auto it = entry.find("covers"); it != entry.end() && it->is_array())
      for (const auto& c : *it)
        if (c.is_string()) covers.push_back(c.get<std::string>());
    std::vector<std::string> api;
    std::vector<std::string> tools;
    // Drops repeats but keeps the order of first appearance, since several commands under one
    // entry often share a route. The lists are short enough for a linear search.
    auto add_api = [&](std::string text) {
      if (std::find(api.begin(), api.end(), text) == api.end()) api.push_back(std::move(text));
    };
    // Going through rows on the outside keeps the output in catalogue order, whatever the order of
    // the patterns, and counts a row once even when two patterns match it.
    for (std::size_t i = 0; i < catalog.size(); ++i) {
      const bool covered =
          std::any_of(covers.begin(), covers.end(), [&](const std::string& c) { return covered_by(names[i], c); });
      if (!covered) continue;
      const CommandDefinition& row = catalog[i];
      // A route becomes its method and path with a space between; other services are added to the
      // same list as plain text.
      for (const auto& route : row.api_routes) add_api(std::string(route.method) + " " + std::string(route.path));
      for (auto service : row.other_services) add_api(std::string(service));
      // The pointer is null for a row that offers no tool, while its extras are still added below.
      if (const ToolDefinition* tool = row.tool()) tools.emplace_back(tool->name);
      for (const auto& extra : row.extra_tools) tools.emplace_back(extra.name);
    }
    // `covers` stays in the printed entry: the desktop app learns from it the commands that no
    // usage line spells out ("vm rm", "fleet roles", "components notes").
    if (!api.empty()) entry["api"] = api;
    // With nothing to report the key is not written at all, so a reader has to allow for its
    // absence; a value already under that key then stays.
    if (!tools.empty()) {
      std::string joined;
      // The separator goes before every name but the first, so two tools read as "ws_list |
      // ws_create".
      for (const auto& t : tools) joined += (joined.empty() ? "" : " | ") + t;
      entry["mcp"] = joined;
    }
  }
}

}  // namespace tavrel
