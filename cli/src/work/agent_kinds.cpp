/*
 * Reads the agents manifest and returns the kinds it offers, falling back to a built-in list when
 * the file cannot be read, is not the expected JSON or has no usable entry. Malformed entries are
 * skipped one by one and do not spoil the rest.
 */
#include "cli/src/work/agent_kinds.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

namespace {
// The kinds a machine offers when its manifest cannot be used.
constexpr const char* kBuiltinKinds[] = {"claude", "codex", "opencode", "pi", "hermes", "pellow"};

std::vector<std::string> builtin_kinds() {
  return std::vector<std::string>(std::begin(kBuiltinKinds), std::end(kBuiltinKinds));
}
}  // namespace

std::vector<std::string> list_agent_kinds(const Env& env) {
  const std::filesystem::path file =
      std::string(env.get_nonempty("TAVREL_AGENTS_MANIFEST").value_or("/etc/tavrel/agents.json"));
  auto text = read_file_text(file);
  if (!text) return builtin_kinds();
  auto manifest = records::parse_json_value(*text);
  if (!manifest || !manifest->is_object()) return builtin_kinds();
  auto agents = manifest->find("agents");
  if (agents == manifest->end() || !agents->is_array()) return builtin_kinds();
  std::vector<std::string> kinds;
  // Set before the herdr flag is looked at: a manifest with only {"kind":"pi","herdr":false} gives
  // an empty list, not the built-in kinds.
  bool any_entry = false;
  for (const nlohmann::json& entry : *agents) {
    if (!entry.is_object()) continue;
    auto kind = entry.find("kind");
    if (kind == entry.end() || !kind->is_string()) continue;
    any_entry = true;
    // Only a literal false excludes the kind; a missing or non-boolean value keeps it.
    auto herdr = entry.find("herdr");
    if (herdr != entry.end() && herdr->is_boolean() && !herdr->get<bool>()) continue;
    kinds.push_back(kind->get<std::string>());
  }
  return any_entry ? kinds : builtin_kinds();
}

}  // namespace tavrel
