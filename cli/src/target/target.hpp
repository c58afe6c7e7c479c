#pragma once
// `target`: the local deployment targets of the lab repository (`targets/<name>.yaml`), the
// active one, their readiness, the shell exports of the infrastructure tools and the client setup
// JSON. Only local files are read and written; no lab service is called.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::target {

/// A target document: the YAML value tree, mappings in file order, tags kept.
using Value = nlohmann::ordered_json;

/// One value on one line: None, True/False, digits, floats shortest ("1.0", "1e20", ".nan"),
/// quoted strings with \\, \' and \n escaped, [a, b] and {'k': v}.
std::string render_value(const Value& value);
/// The string itself for a (plain) string, else `render_value`.
std::string value_text(const Value& value);
/// The text as one word for a POSIX shell: unchanged when it only holds letters, digits and
/// _%+=:,./- (and is not empty), else single-quoted.
std::string quote_shell_word(std::string_view text);
/// The value as compact JSON (tags dropped, keys in file order), or "null" when it cannot be.
std::string json_text_or_null(const Value& value);
/// The value as JSON, or none when a mapping key is no text.
std::optional<nlohmann::json> to_json(const Value& value);

/// The value at a dotted key ("a.b"), each part a key of a (plain) mapping; none when absent.
const Value* lookup_dotted(const Value& document, std::string_view key);

/// A 32-bit network address with its prefix length.
struct Ipv4Network {
  std::uint32_t address = 0;
  int prefix = 0;
};
/// Parses "a.b.c.d/n"; the message holds the whole text.
std::expected<Ipv4Network, std::string> parse_ipv4_network(std::string_view text);

/// Every readiness problem of a target, in order; empty when it is ready.
std::vector<std::string> validate_target(const Value& document, const std::filesystem::path& repo_root);
/// The readiness refusal "target <name> is not ready (<problems>): `just target check`".
std::expected<void, CommandError> require_target_ready(std::string_view name, const Value& document,
                                                       const std::filesystem::path& repo_root);
/// The document with `network.gw` and `lab_ip` derived from `network.cidr` where missing.
Value fill_network_defaults(Value document);

/// Where the targets live and which file names the active one.
struct TargetPaths {
  std::filesystem::path targets_dir;
  std::filesystem::path repo_root;
  std::filesystem::path state_file;
};

/// The first `targets` folder at or above the working directory, and the state file.
std::expected<TargetPaths, CommandError> find_target_paths(const Env& env);
/// The target names of `targets_dir` (`<name>.yaml`), sorted by bytes.
std::vector<std::string> list_targets(const std::filesystem::path& targets_dir);
/// The active target's name and where it was chosen ("TAVREL_TARGET" or the state file).
std::expected<std::pair<std::string, std::string>, CommandError> resolve_active_target(const Env& env,
                                                                                       const TargetPaths& paths);
/// The target `name` read and parsed.
std::expected<Value, CommandError> load_target(const std::filesystem::path& targets_dir, std::string_view name);

/// One exported variable.
struct EnvExport {
  std::string name;
  std::string value;
};
/// The fixed exports of the infrastructure tools for a ready target.
std::expected<std::vector<EnvExport>, CommandError> target_environment(const Value& document, std::string_view name,
                                                                       const std::filesystem::path& repo_root,
                                                                       const Env& env);
/// "export NAME=<quoted value>".
std::string export_line(const EnvExport& variable);

/// Adds `check`, `show`, `env`, `get`, `setup-json` and `use` to the `target` command word.
void add_target_grammar(grammar::Command& target);
/// The `target` command: the search goes back to the common failure handling; the subcommands
/// print their own failures. No subcommand runs `show`.
Outcome run_target_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::target
