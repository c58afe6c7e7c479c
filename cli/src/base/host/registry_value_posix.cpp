/*
 * Gives builds without a registry a definition that ignores both arguments.
 */
#include "cli/src/base/host/registry_value.hpp"

namespace tavrel {

std::optional<std::string> read_registry_path_value(RegistryHive, std::string_view) { return std::nullopt; }

}  // namespace tavrel
