#pragma once
// The entry point of the EDMX module (libtavrel_edmx.so), loaded with dlopen by `pack edmx` only.
// Module and program are built together from the same headers, so C++ types cross the line.

#include <expected>
#include <string>
#include <string_view>

#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {

/// The module's reader: `read_ssdl_model` itself.
using EdmxReadFn = std::expected<std::string, std::string> (*)(std::string_view text, std::string_view source_label,
                                                               const EdmxArgs& args);

}  // namespace tavrel::pack

/// The symbol the loader looks up: a function that returns the reader.
inline constexpr const char* kEdmxModuleEntry = "tavrel_edmx_reader";
using EdmxEntryFn = tavrel::pack::EdmxReadFn (*)();
