#include "cli/src/services/release/remembered_digest.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/release/receipt_checks.hpp"

namespace tavrel {

namespace {

constexpr std::size_t kKeptFiles = 8;
constexpr std::size_t kRecordCap = 64 * 1024;

// "<device> <inode> <size> <changed ns> <modified ns> <digest> <path>", the path last so that it
// may hold blanks.
std::string identity_key(const FileIdentity& id) {
  return std::to_string(id.device) + ' ' + std::to_string(id.inode) + ' ' + std::to_string(id.size) + ' ' +
         std::to_string(id.changed_ns) + ' ' + std::to_string(id.modified_ns);
}

bool is_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Entry {
  std::string key;
  std::string digest;
  std::string path;
};

// The record's well-formed lines; anything else is dropped, so damage costs one read of a file.
std::vector<Entry> read_entries(const std::filesystem::path& record) {
  std::vector<Entry> entries;
  const auto id = file_identity(record);
  if (!id || id->kind != FileKind::kRegular) return entries;
  auto text = read_file_text(record, kRecordCap);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty() && entries.size() < kKeptFiles) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a torn last line is not believed
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::size_t at = 0;
    for (int field = 0; field < 5 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos || at + 65 >= line.size() || line[at + 64] != ' ') continue;
    const std::string_view digest = line.substr(at, 64);
    if (!is_digest(digest)) continue;
    entries.push_back({std::string(line.substr(0, at - 1)), std::string(digest), std::string(line.substr(at + 65))});
  }
  return entries;
}

}  // namespace

std::optional<std::string> remembered_sha256_file_hex(const std::filesystem::path& path,
                                                      const std::filesystem::path& record) {
  const auto id = file_identity(path);
  if (!id || id->kind != FileKind::kRegular) return sha256_file_hex(path);
  const std::string key = identity_key(*id);
  const std::string name = path.string();
  std::vector<Entry> entries = read_entries(record);
  for (const auto& entry : entries)
    if (entry.path == name && entry.key == key) return entry.digest;
  auto digest = sha256_file_hex(path);
  // A file changed while it was read is not remembered: its digest may be of neither content.
  if (!digest || name.find_first_of("\r\n") != std::string::npos || file_identity(path) != id) return digest;
  std::string text = key + ' ' + *digest + ' ' + name + '\n';
  std::size_t kept = 1;
  for (const auto& entry : entries) {
    if (entry.path == name) continue;
    if (++kept > kKeptFiles) break;
    text += entry.key + ' ' + entry.digest + ' ' + entry.path + '\n';
  }
  (void)write_state_file(record, text, StateFileMode::kOwnerOnly);
  return digest;
}

}  // namespace tavrel
