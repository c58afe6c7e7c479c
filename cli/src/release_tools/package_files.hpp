#pragma once
// The inputs of the offline package check: a folder's files read whole and the package list of
// its packages.json in file order.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One package of packages.json: its key and its value kept whole.
using PackageEntry = std::pair<std::string, nlohmann::json>;

/// The folder's file as UTF-8 text; exit 1 "<folder/name>: <error>" when it cannot be read.
std::expected<std::string, CommandError> read_folder_file(const std::filesystem::path& folder,
                                                          std::string_view name);

/// exit 1 "packages.json: <parse error>".
CommandError packages_json_error(std::string_view parse_error);

/// The top-level object's entries in the order their keys first appear; a repeated key takes
/// the last value in its first place. A text that is not one object (white space around it
/// allowed) gives the parse error's text.
std::expected<std::vector<PackageEntry>, std::string> read_package_entries(std::string_view text);

}  // namespace tavrel
