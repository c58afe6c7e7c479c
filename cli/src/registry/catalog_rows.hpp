#pragma once
// The catalogue's rows as fixed data, read by `build_tool_catalog` (inside the registry only).

#include <span>
#include <string_view>

#include "cli/src/registry/registry.hpp"

namespace tavrel::catalog_data {

using Bind = ParamBinding::Kind;
using Kind = ParamKind;

/// One tool argument as the data writes it.
struct ParamDef {
  Bind binding;
  std::string_view word;
  std::string_view on_word;
  std::string_view name;
  std::string_view description;
  bool required;
  Kind kind;
  bool local_path = false;
};

/// A `ParamDef`'s last member for an argument that names a file or folder on this computer.
inline constexpr bool kLocalPath = true;

/// One tool: its fixed words are one text, split at spaces when built.
struct ToolDef {
  std::string_view name;
  std::string_view description;
  std::string_view fixed_args;
  std::span<const ParamDef> params;
};

/// One row: `tool` null when the row offers none (then `reason` says why).
struct RowDef {
  std::string_view words;
  const ToolDef* tool;
  std::span<const ToolDef* const> extra_tools;
  std::string_view summary;  // rows without a tool only
  std::string_view reason;   // rows without a tool only
  std::span<const ApiRoute> api_routes;
  std::span<const std::string_view> other_services;
};

/// The rows in catalogue order.
std::span<const RowDef> catalog_rows();

}  // namespace tavrel::catalog_data
