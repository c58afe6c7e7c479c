#pragma once
// The agent kinds a machine offers: the agents manifest (/etc/tavrel/agents.json, or the file
// in TAVREL_AGENTS_MANIFEST) read into records, else the six built-in kinds.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// The command that tells whether an agent is signed in, and how its answer reads.
struct SignedInProbe {
  /// The program and its arguments; never empty.
  std::vector<std::string> argv;
  /// The exit code that means "signed in" (or, with `line`, that the output can be read).
  std::int64_t ok_exit = 0;
  /// With it, the first output line beginning with this text decides.
  std::optional<std::string> line;
  /// Values after `line` that mean "not signed in".
  std::vector<std::string> none;
  /// Values after `line` that mean "cannot tell".
  std::vector<std::string> unknown;
};

/// A file or folder whose presence means an agent is signed in.
struct AuthPath {
  std::filesystem::path path;
  /// A folder, which must hold at least one entry; else a non-empty regular file.
  bool folder = false;
};

/// One agent kind the machine offers.
struct AgentKind {
  std::string kind;
  std::string name;
  std::string binary;
  /// The agent's own sign-in command; never empty.
  std::vector<std::string> login_argv;
  std::optional<std::string> login_mode;
  std::optional<std::uint64_t> login_port;
  std::optional<SignedInProbe> signed_in;
  std::vector<AuthPath> auth_paths;
  std::optional<std::string> version;
  std::optional<std::string> account;
  /// One sentence on how the agent's own sign-in goes (built-in kinds only).
  std::optional<std::string> login_hint;
  /// Whether herdr can start the agent in a tab.
  bool herdr = true;
};

/// The maintained source text the workspace image renders its manifest from.
std::string_view agents_manifest_source();

/// The manifest's path: TAVREL_AGENTS_MANIFEST when set and not empty, else /etc/tavrel/agents.json.
std::filesystem::path agents_manifest_path(const Env& env);

/// The home folder of the agents: HOME, else USERPROFILE (empty values count as unset).
std::optional<std::filesystem::path> agents_home_dir(const Env& env);

/// The offered kinds, never empty: the manifest's usable entries in order, else the built-in kinds.
/// Reads the file on every call.
std::vector<AgentKind> load_agents_manifest(const Env& env);

/// The six built-in kinds with their credential files and hermes's probe.
std::vector<AgentKind> builtin_agent_kinds(const Env& env);

/// The credential file of a built-in kind, or none for another kind or without a home folder.
std::optional<std::filesystem::path> agent_credential_paths(const Env& env, std::string_view kind);

/// The probe of the carried source's first entry of this kind, or none.
std::optional<SignedInProbe> builtin_signed_in_probe(std::string_view kind);

/// An entry's probe, or none when it has none or its argv holds no text.
std::optional<SignedInProbe> agent_signed_in_probe(const nlohmann::json& entry);

/// One entry as a kind, its paths under `home`; none when its `kind` is not text.
std::optional<AgentKind> parse_agent_kind(const nlohmann::json& entry, const std::optional<std::filesystem::path>& home);

}  // namespace tavrel
