/*
 * Reads a package folder's files whole as UTF-8 text, words failures as command errors that name
 * the file, and turns packages.json text into a list of entries.
 */
#include "cli/src/release_tools/package_files.hpp"

#include "cli/src/base/records/json_parse.hpp"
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
  auto read = records::parse_outside_json_ordered(text);
  if (!read) return std::unexpected(read.error().message);
  nlohmann::ordered_json& top = *read;
  if (!top.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  // ordered_json and json are different types, so each value is written out and parsed again. The
  // vector of pairs holds the file's order, which a plain json object would lose by sorting its
  // keys.
  std::vector<PackageEntry> entries;
  // json-read-ok: the program's own writing of a value it holds, to change its kind
  for (auto& [key, value] : top.items()) entries.emplace_back(key, nlohmann::json::parse(value.dump()));
  return entries;
}

}  // namespace tavrel
