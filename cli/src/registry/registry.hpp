#pragma once
// The registry of the program's commands as coding agents see them: the catalogue of every
// command (its words, summary, portal routes and other services, and either its MCP tool or the
// reason why agents get none), the flat tool list, each tool's input schema, the translation of
// a tool call into a command line, and the `api`/`mcp` members of `describe --json`.
//
// The catalogue is fixed data: every build returns equal rows in the same order, and nothing is
// cached, so each reader builds its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The words of every registered command, in catalogue order (for example "agents skills").
std::span<const std::string_view> registry_command_words();

/// The names of every MCP tool of the catalogue, in the order the tool list shows them.
std::span<const std::string_view> registry_tool_names();

/// What a tool argument fills on the command line.
struct ParamBinding {
  enum class Kind { kFlag, kFlagPair, kBare };
  Kind kind = Kind::kBare;
  /// kFlag: the option word ("--limit"); kFlagPair: the word written when the argument is off.
  std::string_view word;
  /// kFlagPair: the word written when the argument is on.
  std::string_view on_word;

  friend bool operator==(const ParamBinding&, const ParamBinding&) = default;
};

/// The JSON type a tool argument must have.
enum class ParamKind { kString, kInteger, kBoolean, kStringList };

/// One argument of a tool.
struct ToolParam {
  ParamBinding binding;
  std::string_view name;
  std::string_view description;
  bool required = false;
  ParamKind kind = ParamKind::kString;
  /// The argument names a file or folder on this computer: inside a tool call it may not lie in
  /// the program's own folders (base/store/tool_paths.hpp).
  bool local_path = false;

  friend bool operator==(const ToolParam&, const ToolParam&) = default;
};

/// One MCP tool: its arguments, name, description and the words it always runs after `--json`.
struct ToolDefinition {
  std::vector<ToolParam> params;
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> fixed_args;

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

/// Why coding agents get no tool for a command.
struct NotOffered {
  std::string_view reason;
  friend bool operator==(const NotOffered&, const NotOffered&) = default;
};

/// A row's tool, or the reason it has none.
using ToolExposure = std::variant<ToolDefinition, NotOffered>;

/// A portal route: method and path template.
struct ApiRoute {
  std::string_view method;
  std::string_view path;
  friend bool operator==(const ApiRoute&, const ApiRoute&) = default;
};

/// One row of the catalogue: one command of the program.
struct CommandDefinition {
  std::vector<ToolDefinition> extra_tools;
  ToolExposure exposure;
  std::vector<std::string_view> words;
  std::string_view summary;
  std::vector<ApiRoute> api_routes;
  std::vector<std::string_view> other_services;

  /// The offered tool, or null for a row without one.
  const ToolDefinition* tool() const { return std::get_if<ToolDefinition>(&exposure); }
  /// The words joined by single spaces.
  std::string name() const;

  friend bool operator==(const CommandDefinition&, const CommandDefinition&) = default;
};

/// The whole catalogue, freshly built, in its fixed order.
std::vector<CommandDefinition> build_tool_catalog();

/// The summary a row with a tool carries: its description before the first ". ", or all of it.
std::string_view tool_summary(std::string_view description);

/// A new catalogue flattened into its tools: each row's offered tool, then its extra tools.
std::vector<ToolDefinition> tool_list();

/// The tool of that exact name as `tool_list` holds it, built alone; none when no tool has it.
std::optional<ToolDefinition> find_tool(std::string_view name);

/// {"description", "inputSchema", "name"} of a tool as `tools/list` shows it.
nlohmann::json tool_list_entry(const ToolDefinition& tool);

/// The JSON Schema of a tool's arguments.
nlohmann::json tool_input_schema(const ToolDefinition& tool);

/// The command line a tool call runs ("tavrel", "--json", the fixed words, the flags, then "--"
/// and the bare values), or the failure text ("<tool>: missing argument <name>", ...). Only each
/// argument's name, JSON type and presence are checked.
std::expected<std::vector<std::string>, std::string> tool_call_arguments(const ToolDefinition& tool,
                                                                         const nlohmann::json& arguments);

/// The values a tool call gives its local path arguments, each with the argument's name, in the
/// order of the tool's arguments (a list's items in order); for arguments that passed
/// `tool_call_arguments`.
std::vector<std::pair<std::string, std::string>> tool_call_paths(const ToolDefinition& tool,
                                                                 const nlohmann::json& arguments);

/// Rewrites `describe`'s command entries in place: for each object entry, the routes and other
/// services of the rows its `covers` names become `api`, their tools `mcp` (names joined by
/// " | "); `covers` itself stays. A value that is not an array is left as it is.
void command_registry(nlohmann::json& commands);

}  // namespace tavrel
