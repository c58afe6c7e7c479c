/*
 * Turns a devfile service into what its process and its configuration file need. Literal
 * process_env values become name and value pairs, which are then written as a prefix to a command
 * line, once quoted for POSIX shells and once for PowerShell. Configuration keys take another
 * path: config_key_values builds a placeholder table from the target and the first route, and
 * prepare_key_sources uses it to turn each source into the variant for its kind. The order of that
 * table matters, because Vault paths are filled from its first three entries only.
 */
#include "devkit/src/devfile/service_env.hpp"

#include <stdexcept>

#include "devkit/src/devfile/devfile_text.hpp"
#include "devkit/src/powershell/powershell_text.hpp"

namespace tavrel::devkit {

std::string scalar_text(const Scalar& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return std::get<bool>(value) ? "true" : "false";
}

std::vector<EnvPair> service_process_env(const Service& service, const std::optional<std::string>& ca_file) {
  std::vector<EnvPair> pairs;
  for (const auto& [name, source] : service.process_env) {
    // Only literal values reach a process; the checks refuse the other kinds here anyway.
    if (source.kind == KeySource::Kind::kValue) pairs.push_back({name, scalar_text(source.value)});
  }
  // Appended, not merged: a service that sets this name itself yields two pairs with the authority
  // file last. In the PowerShell prefix the later assignment overwrites the earlier one.
  if (ca_file) pairs.push_back({"NODE_EXTRA_CA_CERTS", *ca_file});
  return pairs;
}

// Only the value is quoted; the name goes in as it is. The trailing space separates the pair from
// the next one or from the command.
std::string posix_env_assignment(const EnvPair& pair) {
  return pair.name + "=" + quote_posix_shell(pair.value) + " ";
}

std::string posix_env_prefix(std::span<const EnvPair> pairs) {
  std::string out;
  for (const EnvPair& pair : pairs) out += posix_env_assignment(pair);
  return out;
}

// A statement of its own, ended by a semicolon, so the variable stays set in that PowerShell
// session after the command, whereas a POSIX prefix belongs to the command it precedes.
std::string powershell_env_assignment(const EnvPair& pair) {
  return "$env:" + pair.name + "=" + powershell::quote_powershell(pair.value) + "; ";
}

std::string powershell_env_prefix(std::span<const EnvPair> pairs) {
  std::string out;
  for (const EnvPair& pair : pairs) out += powershell_env_assignment(pair);
  return out;
}

EnvCommandLines env_command_line(std::span<const EnvPair> pairs, std::string_view command) {
  return {posix_env_prefix(pairs) + std::string(command), powershell_env_prefix(pairs) + std::string(command)};
}

std::string render_placeholders(std::string_view template_text, const PlaceholderTable& table, std::size_t count) {
  // The count is clamped to the table's size, so a short table is used whole instead of being read
  // past its end.
  const PlaceholderTable first(table.begin(), table.begin() + std::min(count, table.size()));
  return replace_placeholders(std::string(template_text), first);
}

std::map<std::string, PreparedSource> prepare_key_sources(const std::map<std::string, KeySource>& keys,
                                                          const PlaceholderTable& table) {
  // The first entry named host is taken; without one, host sources become an empty text.
  std::string host;
  for (const auto& [name, value] : table) {
    if (name == "host") {
      host = value;
      break;
    }
  }
  std::map<std::string, PreparedSource> out;
  for (const auto& [key, source] : keys) {
    switch (source.kind) {
      case KeySource::Kind::kRender:
        out.emplace(key, RenderRef{source.text});
        break;
      case KeySource::Kind::kVault: {
        auto reference = parse_vault_reference(source.text);
        if (!reference) throw std::logic_error("validated");
        // Three entries are host, id and user in the table that config_key_values builds, so
        // {branch} and {path} are not filled in a Vault path. Reordering that table would change
        // which names work here.
        out.emplace(key, VaultRef{render_placeholders(reference->first, table, 3), reference->second, source.optional});
        break;
      }
      case KeySource::Kind::kUrl:
        out.emplace(key, UrlValue{render_placeholders(source.text, table, table.size())});
        break;
      case KeySource::Kind::kHost:
        out.emplace(key, HostValue{host});
        break;
      case KeySource::Kind::kValue:
        out.emplace(key, FixedValue{scalar_text(source.value)});
        break;
      case KeySource::Kind::kDb:
        out.emplace(key, DbRef{source.text, source.as});
        break;
    }
  }
  return out;
}

std::map<std::string, PreparedSource> config_key_values(const Service& service, const TargetVars& target) {
  if (!service.config) return {};
  // Without routes the path is an empty text, so {path} vanishes from a URL; with several routes
  // only the first one counts.
  const PlaceholderTable table = {{"host", target.host},
                                  {"id", target.id},
                                  {"user", target.user},
                                  {"branch", target.branch},
                                  {"path", service.routes.empty() ? std::string() : service.routes.front().path}};
  return prepare_key_sources(service.config->keys, table);
}

}  // namespace tavrel::devkit
