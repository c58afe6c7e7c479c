/*
 * Turns version text into comparable triples and uses them to pick an installed executable out of
 * a folder tree. What a tool prints is first narrowed to its version word, then goes through the
 * same strict parser as folder names, so both sources obey the same number rules. The search lists
 * one tool folder, parses each real subfolder's name, looks for the executable inside and keeps
 * the greatest version that has it. Text that is no version gives an empty optional.
 */
#include "cli/src/vm/host/tool_versions.hpp"

#include <limits>
#include <system_error>
#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> version_part(std::string_view part) {
  // Only one plus is dropped, so "+" alone ends up empty and "++1" fails on its second plus.
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the run is:
    // 4294967296 is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string lossy_name(const fs::path& path) { return utf8_lossy(path.filename().string()); }

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::optional<ToolVersion> parse_version_triple(std::string_view text) {
  std::vector<std::uint32_t> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    // Without a further dot, npos as the length takes the rest. A trailing dot yields one more,
    // empty part, so "1.2.3." is refused.
    auto value = version_part(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  return ToolVersion{parts[0], parts[1], parts[2]};
}

std::optional<ToolVersion> tool_version_from_output(std::string_view text) {
  for (auto line : text_lines(text)) {
    line = trim_ascii_space(line);
    std::string_view rest;
    if (line.starts_with("Version:")) {
      rest = line.substr(8);
    } else if (line.starts_with("GitVersion:")) {
      rest = line.substr(11);
    } else {
      continue;
    }
    rest = trim_ascii_space(rest);
    if (rest.starts_with('v')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find_first_of(" \t(+-"));
    // The first labelled line decides: if its value does not parse, later lines are not tried.
    return parse_version_triple(rest);
  }
  return std::nullopt;
}

std::string version_text(const ToolVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.patch);
}

bool tool_dir_matches(std::string_view tool, std::string_view folder) {
  // The strict size test comes first because the index of the dash would wrap below zero for a
  // folder name no longer than the tool's.
  return folder == tool || (folder.size() > tool.size() && folder.ends_with(tool) &&
                            folder[folder.size() - tool.size() - 1] == '-');
}

std::optional<std::pair<ToolVersion, fs::path>> versioned_dir(const fs::directory_entry& entry) {
  auto version = parse_version_triple(lossy_name(entry.path()));
  if (!version) return std::nullopt;
  return std::pair{*version, entry.path()};
}

std::optional<std::pair<ToolVersion, fs::path>> tool_executable_in(std::string_view exe,
                                                                   const ToolVersion& version,
                                                                   const fs::path& folder) {
  for (const auto& candidate : {folder / "bin" / exe, folder / exe}) {
    if (is_file(candidate)) return std::pair{version, candidate};
  }
  return std::nullopt;
}

std::optional<std::pair<ToolVersion, fs::path>> newest_tool_version(const fs::path& tool_folder,
                                                                    std::string_view exe) {
  std::error_code ec;
  fs::directory_iterator it(tool_folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<ToolVersion, fs::path>> best;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // A failed type query leaves the entry out instead of throwing.
    if (is_link(link_status(entry, type_ec)) || !entry.is_directory(type_ec)) continue;
    auto version = versioned_dir(entry);
    if (!version) continue;
    auto found = tool_executable_in(exe, version->first, version->second);
    // The executable is looked up before comparing, so a greater version without it cannot
    // displace an older usable one.
    if (found && (!best || found->first >= best->first)) best = std::move(found);
  }
  return best;
}

}  // namespace tavrel
