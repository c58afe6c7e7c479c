#pragma once
// The registry of the program's commands as coding agents see them: the words of every command
// (the words after `tavrel`) and the names of every MCP tool of the catalogue. The MCP server
// builds its tool descriptions and parameters on top of these.

#include <span>
#include <string_view>

namespace tavrel {

/// The words of every registered command, in catalogue order (for example "agents skills").
std::span<const std::string_view> registry_command_words();

/// The names of every MCP tool of the catalogue, in the order the tool list shows them.
std::span<const std::string_view> registry_tool_names();

}  // namespace tavrel
