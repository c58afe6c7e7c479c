#pragma once
// The lab configuration the portal hands the program (`GET /api/dev/cli`): the identity
// provider and client to sign in with, the audience, the domain, the lab's Vault and the rest.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// The lab's Vault for development secrets.
struct VaultConfig {
  std::string addr;
  std::string auth_mount;
  std::string role;
  std::string kv_mount;
  std::string prefix;
  bool operator==(const VaultConfig&) const = default;
};

/// The portal's answer to `GET /api/dev/cli`; values are kept as given.
struct CliConfig {
  std::string issuer;
  std::string client_id;
  std::string audience;
  std::string domain;
  std::optional<VaultConfig> vault;
  std::string backend;
  bool dev_identity = false;
  std::optional<std::string> laptop_ports;
  std::optional<std::string> npm_registry;
  bool operator==(const CliConfig&) const = default;
};

/// Reads a `CliConfig` from an object (unknown keys skipped) or from an array of six to nine
/// values in declared order; null `vault`, `laptop_ports`, `npm_registry` mean absent.
std::optional<CliConfig> read_cli_config(const records::Node& node);
/// Reads a `VaultConfig` (five required texts; object or array of five).
std::optional<VaultConfig> read_vault_config(const records::Node& node);

/// Reads a `CliConfig` from JSON text: one value, a key given twice refused.
std::expected<CliConfig, records::RecordError> decode_cli_config(std::string_view text);

/// The compact JSON form in declared key order; absent optional members are left out and
/// `dev_identity` is always written.
nlohmann::ordered_json encode_cli_config(const CliConfig& config);

}  // namespace tavrel
