#pragma once
// What a devfile service becomes when it runs: the literal variables of its process, command
// lines that carry them for POSIX shells and PowerShell, and its configuration keys with their
// sources made final for the target (placeholders filled from the environment's variables).

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

/// One environment variable: its name and value.
struct EnvPair {
  std::string name;
  std::string value;
  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};

/// A fixed value as text: a string as it stands, an integer in decimal, true or false.
std::string scalar_text(const Scalar& value);

/// The service's process environment: its `process_env` entries with a fixed value, in name
/// order, then NODE_EXTRA_CA_CERTS=`ca_file` when a certificate authority file is given.
std::vector<EnvPair> service_process_env(const Service& service, const std::optional<std::string>& ca_file);

/// "A=x B='y z' " (values quoted with `quote_posix_shell`); "" for no pairs.
std::string posix_env_prefix(std::span<const EnvPair> pairs);
/// "A=x " for one pair.
std::string posix_env_assignment(const EnvPair& pair);
/// "$env:A='x'; $env:B='y z'; " (values quoted with `quote_powershell`); "" for no pairs.
std::string powershell_env_prefix(std::span<const EnvPair> pairs);
/// "$env:A='x'; " for one pair.
std::string powershell_env_assignment(const EnvPair& pair);

/// A command line for each shell.
struct EnvCommandLines {
  std::string posix;
  std::string powershell;
  friend bool operator==(const EnvCommandLines&, const EnvCommandLines&) = default;
};

/// `command` behind the variables' prefix of each shell.
EnvCommandLines env_command_line(std::span<const EnvPair> pairs, std::string_view command);

/// Where a service runs: the environment id, the host it serves, the person ("local" for the
/// local site) and the branch.
struct TargetVars {
  std::string id;
  std::string host;
  std::string user;
  std::string branch;
};

/// Prepared sources: what is left to do for each kind once the placeholders are filled.
struct RenderRef {
  std::string template_text;  // resolved from the portal's rendering (`render_value`)
  friend bool operator==(const RenderRef&, const RenderRef&) = default;
};
struct VaultRef {
  std::string path;  // placeholders filled
  std::string key;
  bool optional = false;
  friend bool operator==(const VaultRef&, const VaultRef&) = default;
};
struct UrlValue {
  std::string text;
  friend bool operator==(const UrlValue&, const UrlValue&) = default;
};
struct HostValue {
  std::string host;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};
struct FixedValue {
  std::string text;
  friend bool operator==(const FixedValue&, const FixedValue&) = default;
};
struct DbRef {
  std::string db;
  std::optional<std::string> as;
  friend bool operator==(const DbRef&, const DbRef&) = default;
};
/// A configuration key's source with its texts made final.
using PreparedSource = std::variant<RenderRef, VaultRef, UrlValue, HostValue, FixedValue, DbRef>;

/// The placeholder table: (name, value) pairs in order.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;

/// `template_text` with each "{name}" of the first `count` entries of `table` replaced.
std::string render_placeholders(std::string_view template_text, const PlaceholderTable& table, std::size_t count);

/// Every key's source prepared with `table` (host, id, user, branch, path): Vault paths filled
/// from the first three entries, URL templates from all, host from the `host` entry; render,
/// value and db taken as they are. Throws std::logic_error("validated") for a Vault reference
/// that does not parse, which the devfile checks refuse before.
std::map<std::string, PreparedSource> prepare_key_sources(const std::map<std::string, KeySource>& keys,
                                                          const PlaceholderTable& table);

/// The service's configuration keys prepared for `target` (the path variable is its first
/// route's path, "" without routes); empty without `config`.
std::map<std::string, PreparedSource> config_key_values(const Service& service, const TargetVars& target);

}  // namespace tavrel::devkit
