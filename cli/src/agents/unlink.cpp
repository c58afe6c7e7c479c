#include "cli/src/agents/unlink.hpp"

#include <fmt/format.h>

#include "cli/src/agents/dev_agent_files.hpp"
#include "cli/src/agents/hermes.hpp"
#include "cli/src/agents/integration.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/held_folder.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An agent's file tavrel wrote is a page of settings; a larger one is not tavrel's.
constexpr std::size_t kUnlinkedFileCap = std::size_t{16} << 20;

std::string_view outcome_word(UnlinkOutcome outcome) {
  switch (outcome) {
    case UnlinkOutcome::kRemoved: return "removed";
    case UnlinkOutcome::kGone: return "gone";
    case UnlinkOutcome::kKept: return "kept";
    case UnlinkOutcome::kFailed: break;
  }
  return "failed";
}

json array_member(const json& entry, const char* name) {
  if (!entry.is_object()) return json::array();
  auto it = entry.find(name);
  return it != entry.end() && it->is_array() ? *it : json::array();
}

std::string string_member(const json& item, const char* name) {
  if (!item.is_object()) return {};
  auto it = item.find(name);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A file is removed only while its bytes are the ones tavrel wrote; a folder or a link is never
// followed. It is reached from the checkout it was written into, every folder below that root
// walked without a link (an agent works in the checkout and may have put one on the way to the
// person's own folders), and judged and removed through its folder held for both, so that a
// folder swapped for a link meanwhile leads the removal nowhere else. A record kept before its
// root was recorded names the root by the agent's file it holds.
UnlinkOutcome remove_written_file(const std::string& path, const std::string& recorded_root, const std::string& digest) {
  const fs::path file = fs::path(path).lexically_normal();
  const std::string name = file.filename().string();
  if (!is_plain_entry_name(name)) return UnlinkOutcome::kKept;
  const fs::path root = !recorded_root.empty() ? fs::path(recorded_root)
                                               : agent_file_checkout(file).value_or(file.parent_path());
  const fs::path relative = file.parent_path().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return UnlinkOutcome::kKept;
  auto folder = hold_folder_below(root, relative);
  if (!folder)
    return folder.error() == std::errc::no_such_file_or_directory || folder.error() == std::errc::not_a_directory
               ? UnlinkOutcome::kGone
           : folder.error() == std::errc::too_many_symbolic_link_levels ? UnlinkOutcome::kKept
                                                                         : UnlinkOutcome::kFailed;
  const auto entry = folder->look(name);
  if (!entry) return UnlinkOutcome::kFailed;
  if (entry->kind == HeldKind::kAbsent) return UnlinkOutcome::kGone;
  if (entry->kind != HeldKind::kFile) return UnlinkOutcome::kKept;
  auto bytes = folder->read_file(name, kUnlinkedFileCap);
  if (!bytes) return bytes.error() == std::errc::file_too_large ? UnlinkOutcome::kKept : UnlinkOutcome::kFailed;
  if (sha256_hex(*bytes) != digest) return UnlinkOutcome::kKept;
  return folder->remove_entry(name) ? UnlinkOutcome::kFailed : UnlinkOutcome::kRemoved;
}

struct Pusher {
  json& items;
  json& remaining;
  const std::string& kind;

  void push(const char* list, const char* what, const json& recorded, const std::string& name, UnlinkOutcome outcome) {
    items.push_back({{"kind", kind}, {"what", what}, {"name", name}, {"outcome", outcome_word(outcome)}});
    if (outcome == UnlinkOutcome::kFailed) remaining[list].push_back(recorded);
  }
};

}  // namespace

std::string format_unlink_line(const json& item) {
  return fmt::format("{:<8} {:<7} {} {}\n", member_or(item, "outcome", ""), member_or(item, "kind", ""), member_or(item, "what", ""),
                     member_or(item, "name", ""));
}

Outcome unlink_agents(RunContext& ctx, const std::optional<std::string>& only) {
  // A development run that records what it wrote must not lose its entries to this rewrite.
  LockFile lock = TAVREL_TRY(lock_agents_added(ctx.config_dir));
  AgentsAddedRecord record = load_agents_added(ctx.config_dir);
  json& agents = record.value["agents"];
  std::vector<std::string> kinds;
  for (auto it = agents.begin(); it != agents.end(); ++it)
    if (has_agent_additions(it.value()) && (!only || it.key() == *only)) kinds.push_back(it.key());

  const std::vector<AgentKind> manifest = load_agents_manifest(ctx.env);
  json items = json::array();
  for (const std::string& kind : kinds) {
    const json entry = agents[kind];
    std::string binary = kind;
    for (const AgentKind& offered : manifest)
      if (offered.kind == kind) {
        binary = offered.binary;
        break;
      }
    const auto program = kind == "hermes" ? resolve_program(ctx.env, binary, ctx.services.runner)
                                       : std::nullopt;
    // Each server and each project is its own hermes operation with its own time.
    auto hermes = [&] { return HermesSession(ctx.services.runner, *program, ctx.services.clock); };

    json remaining = {{"servers", json::array()}, {"projects", json::array()}, {"files", json::array()}};
    Pusher pusher{items, remaining, kind};
    for (const json& server : array_member(entry, "servers")) {
      const std::string name = server.is_string() ? server.get<std::string>() : std::string();
      pusher.push("servers", "server", server, name, program ? hermes().remove_server() : UnlinkOutcome::kFailed);
    }
    for (const json& project : array_member(entry, "projects")) {
      std::string key = string_member(project, "id");
      if (key.empty() && !(project.is_object() && project.contains("id") && project["id"].is_string()))
        key = string_member(project, "slug");
      const bool has_slug = project.is_object() && project.contains("slug") && project["slug"].is_string();
      const std::string name = has_slug ? project["slug"].get<std::string>() : key;
      pusher.push("projects", "project", project, name, program ? hermes().archive_project(key) : UnlinkOutcome::kFailed);
    }
    for (const json& file : array_member(entry, "files")) {
      const std::string path = string_member(file, "path");
      pusher.push("files", "file", file, path,
                  remove_written_file(path, string_member(file, "root"), string_member(file, "sha256")));
    }
    agents[kind] = std::move(remaining);
  }
  for (auto it = agents.begin(); it != agents.end();) {
    if (has_agent_additions(it.value())) ++it;
    else it = agents.erase(it);
  }
  save_agents_added(record);
  lock.release();

  const json data = {{"items", items}, {"kind", only ? json(*only) : json(nullptr)}};
  for (const json& item : items)
    if (item["outcome"] == "failed")
      return fail(with_error_data(
          new_command_error(exit_code::kIncomplete, "some of what tavrel added could not be removed; run it again"),
          data));
  std::string text;
  for (const json& item : items) text += format_unlink_line(item);
  if (items.empty()) text = "nothing of Tavrel's to remove\n";
  return ctx.out.emit_result(data, text);
}

}  // namespace tavrel
