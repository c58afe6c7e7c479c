#include "cli/src/release_tools/package_files.hpp"

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::expected<std::string, CommandError> read_folder_file(const std::filesystem::path& folder,
                                                          std::string_view name) {
  const std::filesystem::path path = folder / std::string(name);
  auto text = read_file_text(path);
  if (!text) return fail(exit_code::kUnexpected, text.error().message);
  if (!is_valid_utf8(*text)) return fail(exit_code::kUnexpected, path.string() + ": stream did not contain valid UTF-8");
  return std::move(*text);
}

CommandError packages_json_error(std::string_view parse_error) {
  return new_command_error(exit_code::kUnexpected, "packages.json: " + std::string(parse_error));
}

std::expected<std::vector<PackageEntry>, std::string> read_package_entries(std::string_view text) {
  nlohmann::ordered_json top;
  try {
    top = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!top.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  std::vector<PackageEntry> entries;
  for (auto& [key, value] : top.items()) entries.emplace_back(key, nlohmann::json::parse(value.dump()));
  return entries;
}

}  // namespace tavrel
