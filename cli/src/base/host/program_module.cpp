/*
 * Decides which file names count as program modules, which folders a module is looked for in and
 * how a refusal reads. The set folder's name is derived from the modules' digests, so builds with
 * different modules look in different folders. A loader walks the places in order and asks here
 * whether a file's digest is the one built in. The only state that changes is the fallback folder,
 * kept behind a mutex.
 */
#include "cli/src/base/host/program_module.hpp"

#include <mutex>

#include "cli/src/base/host/plain_sha256.hpp"
#include "cli/src/base/host/program_module_place.hpp"

namespace tavrel {
namespace {

std::mutex& fallback_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& fallback_folder() {
  static std::filesystem::path folder;
  return folder;
}

bool is_word(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_program_module_file(std::string_view file_name, bool windows) {
  const std::string_view prefix = windows ? "tavrel_" : "libtavrel_";
  const std::string_view suffix = windows ? ".dll" : ".so";
  if (!file_name.starts_with(prefix) || !file_name.ends_with(suffix)) return false;
  // What lies between prefix and suffix must be a word: "libtavrel_crypto.so" leaves "crypto" and
  // passes, while "libtavrel_.so" leaves nothing.
  if (file_name.size() <= prefix.size() + suffix.size()) return false;
  return is_word(file_name.substr(prefix.size(), file_name.size() - prefix.size() - suffix.size()));
}

// The map iterates in name order, so equal sets hash the same text and get the same folder. A
// changed digest or name gives another one.
std::string program_module_set_folder(const std::map<std::string, std::string>& digests) {
  PlainSha256 sha;
  for (const auto& [name, digest] : digests) {
    const std::string line = digest + " " + name + "\n";
    sha.update(line.data(), line.size());
  }
  return "tavrel-modules/" + sha.hex().substr(0, 16);
}

void set_program_module_fallback(std::filesystem::path folder) {
  std::lock_guard lock(fallback_mutex());
  fallback_folder() = std::move(folder);
}

std::vector<std::filesystem::path> program_module_places(const std::filesystem::path& program_folder) {
  std::vector<std::filesystem::path> places;
  if (!program_folder.empty()) {
    places.push_back(program_folder / program_module_set_folder(program_module_digests()));
    places.push_back(program_folder);
  }
  // Held while the fallback is tested and copied, so a concurrent setter cannot change the path in
  // between.
  std::lock_guard lock(fallback_mutex());
  if (!fallback_folder().empty()) places.push_back(fallback_folder());
  return places;
}

std::string module_refusal(const ProgramModule& module, std::string_view what) {
  return "the " + std::string(module.name) + " module " + std::string(what) + ": reinstall or update";
}

std::string module_mismatch(const ProgramModule& module) {
  return module_refusal(module, "does not match this program");
}

bool module_digest_matches(std::string_view file_name, std::string_view digest) {
  const auto& known = program_module_digests();
  const auto it = known.find(std::string(file_name));
  return it != known.end() && it->second == digest;
}

}  // namespace tavrel
