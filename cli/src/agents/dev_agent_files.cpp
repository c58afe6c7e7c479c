/*
 * Puts the development setup for coding agents into a checkout: a note on the product's services,
 * and a Tavrel MCP server entry for agents whose program is found. write_agent_tool_configs drives
 * the pass and sends each file through AgentFileWriter, which creates files that are absent and
 * untracked and never changes one that exists. What it created is noted in the agents-added
 * record, saved once at the end under a lock, so that tavrel agents unlink can find it again.
 * hermes has no file in the checkout; it is registered through its own program. Reading and
 * recognising these files go by one list of allowed names.
 */
#include "cli/src/agents/dev_agent_files.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include <toml++/toml.h>

#include "cli/src/agents/hermes.hpp"
#include "cli/src/agents/signed_in.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One MiB, 1,048,576 bytes: the limit given to the reader for an agent's file.
constexpr std::size_t kMaxAgentFile = 1u << 20;

// Every name the writer uses has to be here, both the notes and the files in repo_files. A name
// that is missing reads as refused, so a new agent's file would end as a conflict each time.
constexpr std::string_view kAllowed[] = {
    "AGENTS.md",        "CLAUDE.md",          "GEMINI.md",         "QWEN.md",           "AGENTS.tavrel.md",
    ".mcp.json",        ".pi/mcp.json",       ".omp/mcp.json",     "opencode.json",     ".cursor/mcp.json",
    ".factory/mcp.json", ".grok/config.toml", ".codex/config.toml", ".amp/settings.json", ".kimi-code/mcp.json",
    ".qwen/settings.json", ".gemini/settings.json"};

// One agent's file in a checkout: its name, its format and where the server entry goes.
struct RepoFile {
  std::string_view kind;
  std::string_view instructions;  // empty: none
  std::string_view file;
  bool toml;
  // The object names from the top of the JSON file down to the entry. It cannot be had by
  // splitting key at its dots, since "amp.mcpServers" is a single name. It is empty for TOML,
  // where the table header is fixed text.
  std::vector<std::string> entry_path;
  // Has to equal the "key" in the carried manifest's "mcp" object, or write_config refuses the
  // file.
  std::string_view key;
};

// claude and copilot share .mcp.json. The first of them to be handled creates it, and the other
// then finds an equal entry and leaves it as current.
const std::vector<RepoFile>& repo_files() {
  static const std::vector<RepoFile> files = {
      {"claude", "CLAUDE.md", ".mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"copilot", "", ".mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"gemini", "GEMINI.md", ".gemini/settings.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"qwen", "QWEN.md", ".qwen/settings.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"cursor", "", ".cursor/mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"pi", "", ".pi/mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"omp", "", ".omp/mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"kimi", "", ".kimi-code/mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"droid", "", ".factory/mcp.json", false, {"mcpServers", "tavrel"}, "mcpServers.tavrel"},
      {"amp", "", ".amp/settings.json", false, {"amp.mcpServers", "tavrel"}, "amp.mcpServers.tavrel"},
      {"opencode", "", "opencode.json", false, {"mcp", "tavrel"}, "mcp.tavrel"},
      {"codex", "", ".codex/config.toml", true, {}, "mcp_servers.tavrel"},
      {"grok", "", ".grok/config.toml", true, {}, "mcp_servers.tavrel"},
  };
  return files;
}

// Null means the kind has no file in the checkout, as for hermes. The pointer stays valid because
// the table is a static that is built once.
const RepoFile* repo_file_of(std::string_view kind) {
  for (const RepoFile& file : repo_files())
    if (file.kind == kind) return &file;
  return nullptr;
}

// kCurrent means the file already holds what would be written. It is neither reported nor
// recorded.
enum class FileOutcome { kConflict, kCurrent, kWritten };

class AgentFileWriter {
 public:
  // The checkout path and the record are held by reference, so both must outlive the writer.
  AgentFileWriter(CommandRunner& runner, const fs::path& checkout, AgentsAddedRecord& record)
      : runner_(runner), checkout_(checkout), record_(record) {}

  // With --error-unmatch git fails for a path it does not track, so success means tracked. A git
  // that cannot be run also gives false.
  bool tracked(std::string_view name) {
    auto git = git_command(runner_, checkout_, {"ls-files", "--error-unmatch", "--", std::string(name)});
    return git && git->success;
  }

  // Creates a new file after keeping it out of Git, through the checkout's one writer: made as a
  // new file, and never through a link put on the way meanwhile. The agents' record, not the
  // runs' digests, says which files are tavrel's.
  FileOutcome create(std::string_view name, const std::string& text) {
    auto file = look_at_checkout_file({}, checkout_, fs::path(std::string(name)), text, {});
    if (!file || file->state() != CheckoutFileState::kAbsent) return FileOutcome::kConflict;
    // The exclusion comes before the write, so the new file does not show up in git status even
    // briefly, and a failed exclusion leaves no file behind.
    if (!ensure_git_excluded(runner_, checkout_, name)) return FileOutcome::kConflict;
    if (!write_checkout_file(*file)) return FileOutcome::kConflict;
    // Kept for keep(), which needs the exact text to record the file.
    written_[std::string(name)] = text;
    return FileOutcome::kWritten;
  }

  // A file with other text belongs to someone else and is a conflict. So is a tracked one, even
  // when its text is equal.
  FileOutcome write_instruction(std::string_view name, const std::string& text) {
    const AgentFileState state = read_agent_file(checkout_, name);
    if (state.kind == AgentFileState::kRefused) return FileOutcome::kConflict;
    if (state.kind == AgentFileState::kPresent && state.text != text) return FileOutcome::kConflict;
    // Asked for an absent file too: one deleted from the working tree can still be tracked, and
    // creating it would show as a change in the repository.
    if (tracked(name)) return FileOutcome::kConflict;
    if (state.kind == AgentFileState::kPresent) return FileOutcome::kCurrent;
    return create(name, text);
  }

  // Works out whether the entry is already there and what the file would look like with it, then
  // acts only if the file is absent. An existing file without the entry is a conflict, never an
  // edit.
  FileOutcome write_config(const RepoFile& file, const json& mcp, const std::vector<std::string>& entry_path,
                           const json& entry) {
    // A missing format or key reads as null here and so fails the comparison like a wrong one.
    if (!mcp.is_object() || mcp.value("format", json()) != json(file.toml ? "toml" : "json") ||
        mcp.value("key", json()) != json(std::string(file.key)))
      return FileOutcome::kConflict;
    const AgentFileState state = read_agent_file(checkout_, file.file);
    if (state.kind == AgentFileState::kRefused) return FileOutcome::kConflict;
    if (state.kind == AgentFileState::kPresent && state.text.empty()) return FileOutcome::kConflict;
    std::optional<std::string> new_text;
    if (file.toml) {
      toml::table document;
      try {
        document = toml::parse(state.text);
      } catch (const std::exception&) {
        return FileOutcome::kConflict;
      }
      // An existing table counts as tavrel's when its command is "tavrel" and its args are exactly
      // ["mcp"]. Other keys in it are not looked at.
      if (const toml::table* tavrel = document["mcp_servers"]["tavrel"].as_table()) {
        const auto* command = tavrel->get_as<std::string>("command");
        const auto* args = tavrel->get_as<toml::array>("args");
        const bool ours = command && command->get() == "tavrel" && args && args->size() == 1 &&
                          args->get_as<std::string>(0) && args->get_as<std::string>(0)->get() == "mcp";
        if (!ours) return FileOutcome::kConflict;
      } else {
        std::string appended = state.text + "\n[mcp_servers.tavrel]\ncommand = \"tavrel\"\nargs = [\"mcp\"]\n";
        // The lookup above also finds no table when tavrel is a plain value or mcp_servers is an
        // inline table. Adding the header would then clash, and parsing the result again catches
        // that.
        try {
          (void)toml::parse(appended);
        } catch (const std::exception&) {
          return FileOutcome::kConflict;
        }
        new_text = std::move(appended);
      }
    } else {
      json document = json::object();
      if (state.kind == AgentFileState::kPresent) {
        auto parsed = records::parse_json_value(state.text);
        if (!parsed) return FileOutcome::kConflict;
        document = std::move(*parsed);
      }
      json* at = &document;
      // Walks to the parent of the entry and makes the missing objects on the way. For {"mcp",
      // "servers", "tavrel"} it steps through mcp and servers and leaves tavrel for below. A null
      // on the way is replaced by an object.
      for (std::size_t i = 0; i + 1 < entry_path.size(); ++i) {
        if (!at->is_object()) return FileOutcome::kConflict;
        at = &(*at)[entry_path[i]];
        if (at->is_null()) *at = json::object();
      }
      // The last step needs its own check, as the loop looks at a value only before stepping into
      // it. Indexing an array or a string by name would throw.
      if (!at->is_object()) return FileOutcome::kConflict;
      const std::string& last = entry_path.back();
      if (at->contains(last)) {
        // The whole entry is compared, so one extra or changed key makes it a conflict. The order
        // of the keys does not matter.
        if ((*at)[last] != entry) return FileOutcome::kConflict;
      } else {
        (*at)[last] = entry;
        new_text = document.dump(2) + "\n";
      }
    }
    if (tracked(file.file)) return FileOutcome::kConflict;
    // An existing file that would need new text is left alone and reported; one that needs none is
    // current.
    if (state.kind == AgentFileState::kPresent) return new_text ? FileOutcome::kConflict : FileOutcome::kCurrent;
    return new_text ? create(file.file, *new_text) : FileOutcome::kConflict;
  }

  // Keeps the outcome: a conflict's name in the report, a written file in the record.
  void keep(FileOutcome outcome, std::string_view kind, std::string_view name, json& conflicts) {
    if (outcome == FileOutcome::kConflict) conflicts.push_back(std::string(name));
    if (outcome == FileOutcome::kWritten)
      note_agent_file(record_, kind, checkout_, fs::path(std::string(name)), written_[std::string(name)]);
  }

 private:
  CommandRunner& runner_;
  const fs::path& checkout_;
  AgentsAddedRecord& record_;
  std::map<std::string, std::string> written_;  // what this run wrote, by name
};

// The major version `opencode --version` prints, or none.
std::optional<std::uint64_t> opencode_major(const Env& env, CommandRunner& runner) {
  auto program = resolve_program(env, "opencode");
  if (!program) return std::nullopt;
  // The limit and the UTF-8 check hold for the bytes printed, before any decoding or trimming.
  auto run = run_agent_program(runner, *program, {"--version"}, std::chrono::seconds(3), true);
  if (!run || !run->success || run->stdout_text.size() > 128 || !is_valid_utf8(run->stdout_text)) return std::nullopt;
  // " v1.2.3\n" is trimmed to "v1.2.3", loses the v, is cut at the first dot and gives 1. Text
  // without a dot is taken whole.
  std::string_view text = trim_ascii_space(run->stdout_text);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('.'));
  // from_chars does not accept a leading plus, so it is removed first.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t major = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
  // The number must use up the whole part before the dot: "1-beta" stops at the dash and gives
  // none.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return major;
}

// Whether an agent without the server may still be signed in (then it is worth naming).
bool agent_still_unregistered(const Env& env, CommandRunner& runner, std::string_view kind) {
  // Uses the manifest from the environment, which may lack the kind. An unknown kind and a
  // kCannotTell both count as worth naming; only a clear "not signed in" silences it.
  for (const AgentKind& offered : load_agents_manifest(env))
    if (offered.kind == kind) return check_agent_signed_in(env, runner, offered) != SignInState::kNotSignedIn;
  return true;
}

}  // namespace

std::string development_context_text(std::span<const devkit::AppManifest> catalogue, std::string_view repository) {
  // A map sorts the services by name, which keeps the note's text steady between runs.
  // write_instruction compares whole texts, so a shuffled list would turn tavrel's own file into a
  // conflict. When two manifests name the same service, the first one found stands.
  std::map<std::string, std::pair<std::string, std::uint16_t>> services;
  for (const devkit::AppManifest* manifest : devkit::apps_sharing_repository(catalogue, repository)) {
    if (!manifest->dev) continue;
    for (const auto& [name, service] : manifest->dev->services)
      services.emplace(name, std::make_pair(service.dir.value_or("."), service.port));
  }
  std::string text =
      "<!-- tavrel: generated from the application catalog -->\n# Development context\n\nProduct: " +
      std::string(repository) +
      "\nSource: the Tavrel application catalog.\n\nUse the Tavrel MCP server for the developer's tools and catalog. "
      "The local site supplies the shared services and test data.\n\n## Services\n";
  // A service without a directory is shown at the root, for example: - api: directory `.`, local
  // port 8080.
  for (const auto& [name, place] : services)
    text += "- " + name + ": directory `" + place.first + "`, local port " + std::to_string(place.second) + ".\n";
  return text + "\n";
}

// Goes from an agent file's path back to its checkout, by names alone and without touching the
// disk: /src/app/.pi/mcp.json gives /src/app. A bare AGENTS.md has no parent path and gives none.
std::optional<fs::path> agent_file_checkout(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  for (std::string_view allowed : kAllowed) {
    fs::path root = normal;
    bool matches = true;
    const fs::path relative{std::string(allowed)};
    // Compares from the last part to the first and drops one folder from root each time, so after
    // a full match root is the checkout.
    for (auto part = std::distance(relative.begin(), relative.end()); part > 0 && matches; --part) {
      matches = root.has_parent_path() && root.filename() == *std::next(relative.begin(), part - 1);
      root = root.parent_path();
    }
    if (matches) return root;
  }
  return std::nullopt;
}

AgentFileState read_agent_file(const fs::path& checkout, std::string_view name) {
  AgentFileState state;
  if (std::find(std::begin(kAllowed), std::end(kAllowed), name) == std::end(kAllowed)) return state;
  // Through the checkout's own folders, as its one writer looks: a link on the way is refused.
  auto text = read_checkout_file(checkout, fs::path(std::string(name)), kMaxAgentFile);
  // This one error means absent. Any other failure must not, because absent is what lets the
  // writer create a file.
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    state.kind = AgentFileState::kAbsent;
    return state;
  }
  // Text that is not valid UTF-8 is refused like an unreadable file, so the JSON and TOML steps
  // never see it.
  if (!text || !is_valid_utf8(*text)) return state;
  state.kind = AgentFileState::kPresent;
  state.text = std::move(*text);
  return state;
}

void write_agent_tool_configs(Output& out, const Env& env, CommandRunner& runner, const fs::path& config_dir,
                              const fs::path& checkout, std::span<const devkit::AppManifest> catalogue,
                              std::string_view repository, std::chrono::milliseconds lock_limit) {
  // Looked up before the loop, because claude comes earlier in the carried manifest and may create
  // the .mcp.json that copilot reads as well.
  const bool copilot = resolve_program(env, "copilot").has_value();
  const std::string context = development_context_text(catalogue, repository);
  // A concurrent `agents unlink` rewrites the record whole: the lock keeps both from dropping
  // the other's entries.
  auto lock = lock_agents_added(config_dir, lock_limit);
  AgentsAddedRecord record = load_agents_added(config_dir);
  if (!lock) {
    out.emit_warning("agents-added.json is in use by another tavrel run: the agents' files written now are not "
                     "recorded, so tavrel agents unlink will leave them");
    // Without a path the save at the end does not overwrite the record the other run is working
    // on. The files are still written.
    record.path.reset();
  }
  AgentFileWriter writer(runner, checkout, record);

  json conflicts = json::array();
  json unsupported = json::array();
  json args = {{"claude", false}, {"codex", false}, {"kept_agents_md", false}, {"notes", nullptr},
               {"hermes_project", nullptr}};
  // A tracked AGENTS.md is the repository's own, so the note goes to AGENTS.tavrel.md beside it.
  // "notes" stays null unless that second file stands.
  const bool agents_md_tracked = writer.tracked("AGENTS.md");
  const std::string shared = agents_md_tracked ? "AGENTS.tavrel.md" : "AGENTS.md";
  const FileOutcome shared_outcome = writer.write_instruction(shared, context);
  writer.keep(shared_outcome, "notes", shared, conflicts);
  if (agents_md_tracked && shared_outcome != FileOutcome::kConflict) {
    args["kept_agents_md"] = true;
    args["notes"] = shared;
  }

  // The carried template is read here, not the manifest an environment variable may name. If it
  // cannot be read, the list is empty and the hermes project below is still tried.
  const auto source = records::parse_json_value(agents_manifest_source());
  const json agents = source && source->is_object() ? source->value("agents", json::array()) : json::array();
  for (const json& entry : agents) {
    if (!entry.is_object() || !entry.value("kind", json()).is_string() || !entry.value("binary", json()).is_string())
      continue;
    const std::string kind = entry["kind"].get<std::string>();
    const std::string binary = entry["binary"].get<std::string>();
    // An agent whose program is not found is passed over without a word. cursor also counts when
    // just a program named cursor is there, since its manifest binary has another name.
    if (!resolve_program(env, binary) && !(kind == "cursor" && resolve_program(env, "cursor"))) continue;
    const json mcp = entry.value("mcp", json());
    const RepoFile* file = repo_file_of(kind);
    if (!file) {
      // Without a file and without an "mcp" object there is nothing to set up, so the kind is not
      // named as unsupported either.
      if (!mcp.is_object()) continue;
      const auto program = kind == "hermes" ? resolve_program(env, binary) : std::nullopt;
      const HermesRegistration registration =
          program ? HermesSession(runner, *program).register_server() : HermesRegistration::kNotDone;
      // Only a registration made now is recorded, so unlink does not remove one that was there
      // before. One not done is named, unless the agent is clearly not signed in.
      if (registration == HermesRegistration::kRegistered) note_agent_added(record, kind, "servers", "tavrel");
      if (registration == HermesRegistration::kNotDone && agent_still_unregistered(env, runner, kind))
        unsupported.push_back(kind);
      continue;
    }
    if (!file->instructions.empty())
      writer.keep(writer.write_instruction(file->instructions, context), kind, file->instructions, conflicts);
    // Says that the program was found, even if its file then turns out to be a conflict.
    if (kind == "claude") args["claude"] = true;
    if (kind == "codex") args["codex"] = true;
    std::vector<std::string> entry_path = file->entry_path;
    json server = {{"args", {"mcp"}}, {"command", "tavrel"}};
    if (kind == "opencode") {
      std::error_code ec;
      // An opencode.jsonc already there is reported under its own name, and no opencode.json is
      // put beside it.
      if (link_status(checkout / "opencode.jsonc", ec).type() != fs::file_type::not_found && !ec) {
        conflicts.push_back("opencode.jsonc");
        continue;
      }
      const auto major = opencode_major(env, runner);
      // The place of the entry depends on the major version: mcp.tavrel for 1, mcp.servers.tavrel
      // for 2. With an unknown version the place would be a guess, so the file is reported and not
      // written.
      if (major != 1u && major != 2u) {
        conflicts.push_back("opencode.json");
        continue;
      }
      if (major == 2u) entry_path = {"mcp", "servers", "tavrel"};
      // opencode takes the program and its argument as one list, unlike the separate command and
      // args used for the others.
      server = {{"command", {"tavrel", "mcp"}}, {"type", "local"}};
    } else if (file->file == ".mcp.json" && copilot) {
      // Set for claude's entry too when copilot is installed. Both kinds must ask for an identical
      // entry, or the second would find the first one's file in conflict.
      server["tools"] = {"*"};
    }
    writer.keep(writer.write_config(*file, mcp, entry_path, server), kind, file->file, conflicts);
  }

  if (auto hermes = resolve_program(env, "hermes")) {
    json state = HermesSession(runner, *hermes).create_project(checkout, repository);
    // The project is recorded only when both its slug and its id came back. The folder is made
    // valid UTF-8 first, because dumping JSON throws on other bytes.
    if (state.value("slug", json()).is_string() && state.value("id", json()).is_string())
      note_agent_added(record, "hermes", "projects",
                       json{{"folder", utf8_lossy(checkout.string())}, {"id", state["id"]}, {"slug", state["slug"]}});
    args["hermes_project"] = std::move(state);
  }
  // Saved after the last note and while the lock is still held, since the lock lives until the
  // function returns.
  save_agents_added(record);
  args["conflicts"] = conflicts;
  args["unsupported"] = unsupported;
  std::vector<std::string> names;
  for (const json& kind : unsupported) names.push_back(kind.get<std::string>());
  out.emit_keyed_step("dev.agents", args,
                      names.empty() ? "development agent configuration checked"
                                    : "development agents without the Tavrel server yet (tried again on the next "
                                      "start): " + join_texts(names, ", "));
}

}  // namespace tavrel
