/*
 * Keeps agents-added.json, the record of what tavrel added to each agent, and reports how far an
 * agent is connected to tavrel's MCP server. To change the record, a caller takes
 * lock_agents_added, loads, notes additions in memory and saves; the load, note and save functions
 * do not lock by themselves. agent_integration_status only reads: "added" comes from the record,
 * the rest from hermes itself or from the configuration file of codex or claude. In its result
 * null means not known, which is different from false.
 */
#include "cli/src/agents/integration.hpp"

#include <toml++/toml.h>

#include "cli/src/agents/hermes.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The lists has_agent_additions looks at. A new list name passed to note_agent_added belongs here
// too, or an entry holding only that list counts as having no additions.
constexpr const char* kLists[] = {"servers", "projects", "files"};

// Converts recursively, so that server_entry_connected can check TOML and JSON configurations with
// the same code.
json toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *table) out[std::string(key.str())] = toml_to_json(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    json out = json::array();
    for (const auto& value : *array) out.push_back(toml_to_json(value));
    return out;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* flag = node.as_boolean()) return flag->get();
  if (const auto* number = node.as_integer()) return number->get();
  if (const auto* number = node.as_floating_point()) return number->get();
  // Dates and times: what tavrel reads of an agent's configuration never is one.
  return nullptr;
}

}  // namespace

fs::path agents_added_path(const fs::path& config_dir) { return config_dir / "agents-added.json"; }

// Take this before load_agents_added and keep it until the save: two runs that both load and then
// save would otherwise lose the additions of the one that saved first.
std::expected<LockFile, CommandError> lock_agents_added(const fs::path& config_dir, std::chrono::milliseconds limit) {
  return wait_lock_file(config_dir / "agents-added.lock", limit,
                        new_command_error(exit_code::kIncomplete,
                                          "another tavrel run is changing agents-added.json; run it again"));
}

AgentsAddedRecord load_agents_added(const std::optional<fs::path>& config_dir) {
  AgentsAddedRecord record;
  if (!config_dir) return record;
  // Set before the file is read, so that a record whose file does not exist yet can still be
  // saved. Without a configuration folder the path stays empty and save_agents_added does nothing.
  record.path = agents_added_path(*config_dir);
  auto text = read_file_text(*record.path);
  if (!text) return record;
  auto value = records::parse_json_value(*text);
  if (!value || !value->is_object()) return record;
  auto agents = value->find("agents");
  // The value is taken over only once its shape is known; a file that is missing, unparsable or
  // without an "agents" object leaves the record at its defaults.
  if (agents == value->end() || !agents->is_object()) return record;
  record.value = std::move(*value);
  return record;
}

void note_agent_added(AgentsAddedRecord& record, std::string_view kind, std::string_view list, const json& value) {
  // operator[] creates a missing key as null, which the type checks below then turn into an object
  // or array. It throws on a json that is neither an object nor null, so record.value must be one
  // of these.
  json& agents = record.value["agents"];
  if (!agents.is_object()) agents = json::object();
  json& entry = agents[std::string(kind)];
  // A hand-edited entry that is not an object is replaced: the record only ever holds objects.
  if (!entry.is_object()) entry = json::object();
  json& items = entry[std::string(list)];
  if (!items.is_array()) items = json::array();
  // Items are compared whole: the same file noted again with another sha256 is a second item, not
  // a duplicate.
  for (const json& item : items)
    if (item == value) return;
  items.push_back(value);
}

void note_agent_file(AgentsAddedRecord& record, std::string_view kind, const fs::path& root, const fs::path& relative,
                     std::string_view written) {
  // Paths pass through utf8_lossy because dump() throws on strings that are not valid UTF-8. The
  // digest is of the text handed in, so a file edited since then no longer matches it.
  note_agent_added(record, kind, "files",
                   json{{"path", utf8_lossy((root / relative).string())},
                        {"root", utf8_lossy(root.string())},
                        {"sha256", sha256_hex(written)}});
}

// Failure is silent: the write's result is dropped and exceptions end here, so callers cannot tell
// whether the record reached the disk.
void save_agents_added(const AgentsAddedRecord& record) {
  if (!record.path) return;
  try {
    (void)write_state_file(*record.path, record.value.dump(2) + "\n");
  } catch (const std::exception&) {
    // A record that cannot be written stays as it was on disk.
  }
}

// An entry such as {"files": []} counts as no additions; one nonempty list is enough for true.
bool has_agent_additions(const json& entry) {
  if (!entry.is_object()) return false;
  for (const char* list : kLists) {
    auto it = entry.find(list);
    if (it != entry.end() && it->is_array() && !it->empty()) return true;
  }
  return false;
}

// Gives null when there is no "tavrel" entry with a text command, false when the entry runs
// something else or is switched off, and true when it starts tavrel with "mcp" as first argument.
json server_entry_connected(const json& servers) {
  if (!servers.is_object()) return nullptr;
  auto it = servers.find("tavrel");
  if (it == servers.end() || !it->is_object()) return nullptr;
  const json& server = *it;
  auto command = server.find("command");
  if (command == server.end() || !command->is_string()) return nullptr;
  const std::string text = command->get<std::string>();
  // Both separators are cut on every platform, so "C:\bin\tavrel.exe" and "/usr/bin/tavrel" both
  // pass the name check.
  const std::size_t cut = text.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
  if (name != "tavrel" && name != "tavrel.exe") return false;
  auto args = server.find("args");
  if (args == server.end() || !args->is_array() || args->empty() || (*args)[0] != json("mcp")) return false;
  // Either switch can turn the entry off, "enabled" as false or "disabled" as true; one that is
  // absent or not a boolean is ignored.
  auto enabled = server.find("enabled");
  if (enabled != server.end() && enabled->is_boolean() && !enabled->get<bool>()) return false;
  auto disabled = server.find("disabled");
  if (disabled != server.end() && disabled->is_boolean() && disabled->get<bool>()) return false;
  return true;
}

std::optional<json> read_agent_config(const fs::path& file, bool toml_format) {
  auto text = read_file_text(file);
  if (!text) return std::nullopt;
  if (!toml_format) {
    auto value = records::parse_json_value(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  try {
    // toml::parse reports bad syntax by throwing, which the handler turns into none, as for
    // unparsable JSON.
    toml::table table = toml::parse(*text);
    return toml_to_json(table);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool integration_runs_program(const AgentKind& kind) { return kind.kind == "hermes"; }

json agent_integration_status(const Env& env, CommandRunner& runner, const AgentsAddedRecord& record,
                              const AgentKind& kind, const std::optional<fs::path>& folder) {
  json status = {{"added", false}, {"connected", nullptr}, {"project", nullptr}};
  const json agents = record.value.value("agents", json::object());
  // operator[] on a const json requires the key to exist, hence contains() first.
  if (agents.is_object() && agents.contains(kind.kind)) status["added"] = has_agent_additions(agents[kind.kind]);

  if (integration_runs_program(kind)) {
    // When the program is not found, control falls through to the end: no configuration file is
    // read for hermes, so "connected" and "project" stay null.
    if (auto program = resolve_program(env, kind.binary, runner)) {
      // The configuration query has its 20 s, the project lookup its own 60 s.
      if (auto configured = HermesSession(runner, *program).server_configured()) status["connected"] = *configured;
      if (folder)
        if (auto project = HermesSession(runner, *program).project_for_folder(*folder))
          status["project"] = std::move(*project);
      return status;
    }
  }
  const auto home = agents_home_dir(env);
  if (!home) return status;
  std::optional<json> config;
  // Set in the same branches as `config`, and used only when `config` holds a value, so the null
  // pointer is never passed on.
  const char* servers_key = nullptr;
  if (kind.kind == "codex") {
    const fs::path dir = env.get_nonempty("CODEX_HOME") ? fs::path(std::string(*env.get_nonempty("CODEX_HOME")))
                                                        : *home / ".codex";
    config = read_agent_config(dir / "config.toml", true);
    servers_key = "mcp_servers";
  } else if (kind.kind == "claude") {
    // The variable stands in for the home folder itself, not for a subfolder as with codex: by
    // default the file is ".claude.json" directly in the home folder.
    const fs::path dir = env.get_nonempty("CLAUDE_CONFIG_DIR")
                             ? fs::path(std::string(*env.get_nonempty("CLAUDE_CONFIG_DIR")))
                             : *home;
    config = read_agent_config(dir / ".claude.json", false);
    servers_key = "mcpServers";
  }
  // A readable file without the servers key passes on a null json, which gives null again and not
  // false.
  if (config && config->is_object()) status["connected"] = server_entry_connected(config->value(servers_key, json()));
  return status;
}

}  // namespace tavrel
