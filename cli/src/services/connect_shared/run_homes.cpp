#include "cli/src/services/connect_shared/run_homes.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::string claude_folder_name(const std::string& path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if ((c & 0xC0) == 0x80) continue;  // one "-" for each character, not for each byte
    name.push_back(is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '-');
  }
  return name;
}

bool existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The loop's HOME, where every run's own HOME lies below.
std::optional<fs::path> loop_home(const Env& env) {
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return std::nullopt;
  return fs::path(std::string(*home));
}

void add_once(std::vector<fs::path>& list, fs::path path) {
  if (std::ranges::find(list, path) == list.end()) list.push_back(std::move(path));
}

}  // namespace

std::string run_folder_name(std::string_view project, std::string_view suffix) {
  // A plain "group/repo" keeps the name it always had. Writing "_" and "-" as bytes keeps
  // "a/b_c" apart from "a_b/c", and leaves the first "-" the end of the project's part, so no
  // suffix makes one project's folder another's.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(project.size() + suffix.size() + 1);
  for (const char c : project) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') name += '_';
    else if (is_ascii_alnum(c) || c == '.') name += c;
    else name += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  }
  return name + "-" + std::string(suffix);
}

fs::path run_folders_root(const fs::path& home, RunFolder kind) {
  return home / ".cache" / "tavrel" / (kind == RunFolder::kHome ? "home" : "tmp");
}

fs::path run_folder_path(const fs::path& home, RunFolder kind, std::string_view project, std::string_view suffix) {
  return run_folders_root(home, kind) / run_folder_name(project, suffix);
}

std::optional<fs::path> run_home_of(const Env& env, std::string_view project, std::string_view suffix) {
  const auto home = loop_home(env);
  if (!home) return std::nullopt;
  return run_folder_path(*home, RunFolder::kHome, project, suffix);
}

void TranscriptPlaces::add_home(const fs::path& home) {
  add_once(claude_, home / ".claude");
  add_once(codex_, home / ".codex");
}

void TranscriptPlaces::add_loops_own(const Env& env) {
  if (auto claude = home_dir(env, "CLAUDE_CONFIG_DIR", ".claude")) add_once(claude_, std::move(*claude));
  if (auto codex = home_dir(env, "CODEX_HOME", ".codex")) add_once(codex_, std::move(*codex));
}

TranscriptPlaces TranscriptPlaces::of_author(const Env& env, std::string_view project, std::uint64_t iid) {
  TranscriptPlaces places;
  if (const auto home = run_home_of(env, project, std::to_string(iid))) places.add_home(*home);
  places.add_loops_own(env);
  return places;
}

TranscriptPlaces TranscriptPlaces::of_reviewer(const Env& env, std::string_view project, std::uint64_t iid,
                                               std::string_view label) {
  TranscriptPlaces places;
  if (const auto home = run_home_of(env, project, std::to_string(iid) + "-" + std::string(label))) places.add_home(*home);
  places.add_loops_own(env);
  return places;
}

TranscriptPlaces TranscriptPlaces::of_unnamed_run(const Env& env) {
  TranscriptPlaces places;
  places.add_loops_own(env);
  return places;
}

TranscriptPlaces TranscriptPlaces::of_every_run(const Env& env) {
  TranscriptPlaces places;
  if (const auto home = loop_home(env)) {
    std::vector<fs::path> homes;
    std::error_code ec;
    for (fs::directory_iterator it(run_folders_root(*home, RunFolder::kHome), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code type_ec;
      // A run's HOME is made by the loop; a link there could lead anywhere.
      if (!is_link(link_status(*it, type_ec)) && it->is_directory(type_ec)) homes.push_back(it->path());
    }
    std::ranges::sort(homes);
    for (const fs::path& run_home : homes) places.add_home(run_home);
  }
  places.add_loops_own(env);
  return places;
}

std::vector<fs::path> TranscriptPlaces::claude_folders(const fs::path& worktree, bool canonical_too) const {
  std::vector<fs::path> folders;
  std::optional<std::string> canonical_name;
  if (canonical_too) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(worktree, ec);
    if (!ec) canonical_name = claude_folder_name(canonical.string());
  }
  const std::string name = claude_folder_name(worktree.string());
  for (const fs::path& config : claude_) {
    if (fs::path direct = config / "projects" / name; existing_folder(direct)) folders.push_back(std::move(direct));
    else if (canonical_name)
      if (fs::path resolved = config / "projects" / *canonical_name; existing_folder(resolved))
        folders.push_back(std::move(resolved));
  }
  return folders;
}

}  // namespace tavrel
