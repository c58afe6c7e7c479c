#include "cli/src/services/cli_config/cli_config.hpp"

namespace tavrel {

using records::Node;
using records::ObjectReader;

std::optional<VaultConfig> read_vault_config(const Node& node) {
  ObjectReader r(node, "VaultConfig", ObjectReader::Form::object_or_array);
  VaultConfig v;
  v.addr = r.required<std::string>("addr");
  v.auth_mount = r.required<std::string>("auth_mount");
  v.role = r.required<std::string>("role");
  v.kv_mount = r.required<std::string>("kv_mount");
  v.prefix = r.required<std::string>("prefix");
  return r.finish(std::move(v));
}

std::optional<CliConfig> read_cli_config(const Node& node) {
  ObjectReader r(node, "CliConfig", ObjectReader::Form::object_or_array);
  CliConfig c;
  c.issuer = r.required<std::string>("issuer");
  c.client_id = r.required<std::string>("client_id");
  c.audience = r.required<std::string>("audience");
  c.domain = r.required<std::string>("domain");
  c.vault = r.optional("vault", read_vault_config);
  c.backend = r.required<std::string>("backend");
  // The members after `backend` may be left off the end of the array form.
  c.dev_identity = r.defaulted<bool>("dev_identity", false);
  c.laptop_ports = r.defaulted<std::optional<std::string>>("laptop_ports", std::nullopt);
  c.npm_registry = r.defaulted<std::optional<std::string>>("npm_registry", std::nullopt);
  return r.finish(std::move(c));
}

std::expected<CliConfig, records::RecordError> decode_cli_config(std::string_view text) {
  return records::read_json_record(text, read_cli_config);
}

nlohmann::ordered_json encode_cli_config(const CliConfig& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["issuer"] = c.issuer;
  out["client_id"] = c.client_id;
  out["audience"] = c.audience;
  out["domain"] = c.domain;
  if (c.vault) {
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["addr"] = c.vault->addr;
    v["auth_mount"] = c.vault->auth_mount;
    v["role"] = c.vault->role;
    v["kv_mount"] = c.vault->kv_mount;
    v["prefix"] = c.vault->prefix;
    out["vault"] = std::move(v);
  }
  out["backend"] = c.backend;
  out["dev_identity"] = c.dev_identity;
  if (c.laptop_ports) out["laptop_ports"] = *c.laptop_ports;
  if (c.npm_registry) out["npm_registry"] = *c.npm_registry;
  return out;
}

}  // namespace tavrel
