#include "cli/src/base/host/git_drivers.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include <fstream>
#endif

#include <algorithm>
#include <optional>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The most of one attribute or configuration file read.
constexpr std::size_t kDriverFileBytes = std::size_t{1} << 20;

// A regular file's text, never waiting on anything else (a FIFO an agent put there), and never
// through a link unless `follow` (the person's own files, which git reads through theirs); none
// otherwise. Only its start past the bound.
std::optional<std::string> read_plain_file(const fs::path& path, bool follow = false) {
#ifndef _WIN32
  const int fd = ::open(path.c_str(), O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> text;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    text.emplace();
    char buffer[8192];
    for (ssize_t n; text->size() < kDriverFileBytes && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      text->append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
#else
  std::error_code ec;
  if (follow ? !fs::is_regular_file(path, ec) : !is_real_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kDriverFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
#endif
}

void add_named(GitDriverNames& names, std::string_view key, std::string_view value) {
  // A name git could not take as a key's part (a control character) names no driver it runs.
  if (value.empty() || std::any_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return;
  if (key == "filter") names.filter.emplace(value);
  else if (key == "diff") names.diff.emplace(value);
  else if (key == "merge") names.merge.emplace(value);
}

// The lines of a text.
template <class Each>
void each_line(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    each(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// A configuration value without its quotes and a comment after it.
std::string config_value(std::string_view value) {
  value = trim_ascii_space(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return std::string(value.substr(1, value.size() - 2));
  for (const char comment : {'#', ';'})
    if (const auto at = value.find(comment); at != std::string_view::npos) value = trim_ascii_space(value.substr(0, at));
  return std::string(value);
}

// A git folder of the checkout at `checkout`: its own ".git" folder, or the folder its ".git"
// file names and, of a worktree of another clone, that clone's own too.
std::vector<fs::path> git_folders(const fs::path& checkout) {
  const fs::path dot_git = checkout / ".git";
  if (is_real_directory(dot_git)) return {dot_git};
  const auto link = read_plain_file(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return {};
  fs::path own = std::string(trim_ascii_space(std::string_view(*link).substr(8)));
  if (own.is_relative()) own = checkout / own;
  std::vector<fs::path> folders{own};
  if (const auto common = read_plain_file(own / "commondir")) {
    fs::path folder = std::string(trim_ascii_space(*common));
    folders.push_back(folder.is_relative() ? own / folder : folder);
  }
  return folders;
}

// A variable of `env` that is set and not empty.
std::optional<std::string> env_value(const Env::Vars& env, const char* name) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The configuration files git reads beside a checkout's own, as `env` has it find them: the
// person's global ones and the system's.
std::vector<fs::path> person_config_files(const Env::Vars& env) {
  std::vector<fs::path> files;
  const auto home = env_value(env, "HOME");
  if (const auto global = env_value(env, "GIT_CONFIG_GLOBAL")) {
    files.emplace_back(*global);
  } else {
    if (const auto xdg = env_value(env, "XDG_CONFIG_HOME")) files.push_back(fs::path(*xdg) / "git" / "config");
    else if (home) files.push_back(fs::path(*home) / ".config" / "git" / "config");
    if (home) files.push_back(fs::path(*home) / ".gitconfig");
  }
  const auto nosystem = env_value(env, "GIT_CONFIG_NOSYSTEM");
  const bool system = !nosystem || ascii_iequal(*nosystem, "0") || ascii_iequal(*nosystem, "false") ||
                      ascii_iequal(*nosystem, "no") || ascii_iequal(*nosystem, "off");
  if (system) files.emplace_back(env_value(env, "GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  return files;
}

}  // namespace

void add_attribute_drivers(std::string_view text, GitDriverNames& names) {
  each_line(text, [&](std::string_view line) {
    line = trim_ascii_space(line);
    if (line.empty() || line.front() == '#') return;
    // The pattern first: a quoted one ends at its closing quote, its escapes taken as written.
    std::size_t at = 0;
    if (line.front() == '"') {
      for (at = 1; at < line.size() && line[at] != '"'; ++at)
        if (line[at] == '\\') ++at;
      ++at;
    } else {
      while (at < line.size() && !is_ascii_space(line[at])) ++at;
    }
    std::string_view rest = at < line.size() ? line.substr(at) : std::string_view();
    while (!rest.empty()) {
      rest = trim_ascii_space(rest);
      auto end = rest.find_first_of(" \t\r");
      const std::string_view word = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      const auto eq = word.find('=');
      if (eq != std::string_view::npos) add_named(names, word.substr(0, eq), word.substr(eq + 1));
    }
  });
}

std::vector<std::string> add_config_drivers(std::string_view text, GitDriverNames& names) {
  std::vector<std::string> includes;
  bool in_include = false;
  each_line(text, [&](std::string_view line) {
    line = trim_ascii_space(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    if (line.front() == '[') {
      const auto close = line.find(']');
      std::string_view header = line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      std::string section, sub;
      if (const auto quote = header.find('"'); quote != std::string_view::npos) {
        section = ascii_lower(trim_ascii_space(header.substr(0, quote)));
        std::string_view inner = header.substr(quote + 1);
        if (const auto last = inner.rfind('"'); last != std::string_view::npos) inner = inner.substr(0, last);
        for (std::size_t i = 0; i < inner.size(); ++i) sub += inner[i] == '\\' && i + 1 < inner.size() ? inner[++i] : inner[i];
      } else if (const auto dot = header.find('.'); dot != std::string_view::npos) {
        section = ascii_lower(trim_ascii_space(header.substr(0, dot)));
        sub = ascii_lower(trim_ascii_space(header.substr(dot + 1)));
      } else {
        section = ascii_lower(trim_ascii_space(header));
      }
      in_include = section == "include" || section == "includeif";
      add_named(names, section, sub);
      // What follows the header on its line is a line of its own.
      if (close != std::string_view::npos && close + 1 < line.size()) line = trim_ascii_space(line.substr(close + 1));
      else return;
      if (line.empty()) return;
    }
    const auto eq = line.find('=');
    if (in_include && eq != std::string_view::npos && ascii_iequal(trim_ascii_space(line.substr(0, eq)), "path"))
      includes.push_back(config_value(line.substr(eq + 1)));
  });
  return includes;
}

GitDriverNames checkout_driver_names(const fs::path& checkout, const Env::Vars& env) {
  GitDriverNames names;
  const auto attributes = [&](const fs::path& file) {
    if (const auto text = read_plain_file(file)) add_attribute_drivers(*text, names);
  };
  const auto config = [&](const fs::path& file, bool follow) {
    const auto text = read_plain_file(file, follow);
    if (!text) return;
    for (const std::string& included : add_config_drivers(*text, names)) {
      fs::path path(included);
      if (included.starts_with("~/")) {
        const auto home = env.find("HOME");
        if (home == env.end()) continue;
        path = fs::path(home->second) / included.substr(2);
      } else if (path.is_relative()) {
        path = file.parent_path() / path;
      }
      if (const auto inner = read_plain_file(path, follow)) (void)add_config_drivers(*inner, names);
    }
  };
  for (const fs::path& git : git_folders(checkout)) {
    attributes(git / "info" / "attributes");
    config(git / "config", false);
    config(git / "config.worktree", false);
  }
  // Every driver the person's own configuration defines: an attribute that names one need not be
  // in the work tree (the index holds it, a tree checked out brings it, the walk stops short).
  for (const fs::path& file : person_config_files(env)) config(file, true);
  std::error_code ec;
  std::size_t seen = 0;
  for (fs::recursive_directory_iterator it(checkout, fs::directory_options::none, ec), end; !ec && it != end; it.increment(ec)) {
    if (++seen > kAttributeWalkEntries) break;
    // The listing's own kind of each entry: the walk costs the folders' listings and no more.
    const std::string name = it->path().filename().string();
    if (name != ".git" && name != ".gitattributes") continue;
    std::error_code kind_ec;
    const auto status = link_status(*it, kind_ec);
    if (name == ".git" && fs::is_directory(status)) it.disable_recursion_pending();
    else if (name == ".gitattributes" && fs::is_regular_file(status)) attributes(it->path());
  }
  // The configuration the environment gives git: the person's own entries and the loop's.
  for (const auto& [key, value] : env) {
    if (!key.starts_with("GIT_CONFIG_KEY_")) continue;
    const std::string_view name = value;
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first != std::string_view::npos && last > first)
      add_named(names, ascii_lower(name.substr(0, first)), name.substr(first + 1, last - first - 1));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> git_driver_overrides(const GitDriverNames& names) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const std::string& name : names.filter) {
    for (const char* key : {".clean", ".smudge", ".process"}) pairs.emplace_back("filter." + name + key, "");
    pairs.emplace_back("filter." + name + ".required", "false");
  }
  for (const std::string& name : names.diff)
    for (const char* key : {".textconv", ".command"}) pairs.emplace_back("diff." + name + key, "");
  for (const std::string& name : names.merge) pairs.emplace_back("merge." + name + ".driver", "");
  return pairs;
}

}  // namespace tavrel
