// What both systems' forms of a held folder share: its moves, its names, its words.

#include "cli/src/base/store/held_folder.hpp"

#include <chrono>
#include <utility>

namespace tavrel {
namespace fs = std::filesystem;

// `place_` copies the member `path_`, not the parameter, which has been moved from by then; this
// relies on `path_` being declared before `place_`.
HeldFolder::HeldFolder(std::shared_ptr<const Node> node, fs::path path)
    : node_(std::move(node)), path_(std::move(path)), place_(path_) {}
HeldFolder::HeldFolder(HeldFolder&& other) noexcept = default;
// Every reason names a folder no other party changes: each is the path it was reached by.
const fs::path& HeldFolder::own_path(OwnFolder) const { return path_; }
HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept = default;
// Members go in reverse order of declaration, so a lock in `lock_` is let go before the folder in
// `node_`.
HeldFolder::~HeldFolder() = default;

HeldMode held_mode_of(StateFileMode mode) {
  switch (mode) {
    case StateFileMode::kOwnerOnly:
      return HeldMode::owner_only();
    case StateFileMode::kKeepTarget:
      return HeldMode::of_replaced();
    // The default kind, like a value outside the enumeration, ends at the plain mode below: 0644
    // less the umask.
    case StateFileMode::kDefault:
      break;
  }
  return HeldMode::plain();
}

// Shifting the read bits right by two puts them on the search bits: 0640 gives 0440 >> 2 = 0110,
// so 0750. The mask keeps the set-id and sticky bits and drops anything above them.
std::uint32_t held_folder_bits(std::uint32_t bits) { return (bits | ((bits & 0444) >> 2)) & 07777; }

bool is_plain_entry_name(std::string_view name) {
#if defined(_WIN32)
  // The length is given because the set holds a NUL, at which a view made from the bare literal
  // would end. The colon keeps out drive prefixes and stream names such as "a:b".
  constexpr std::string_view kSeparators("/\\:\0", 4);
#else
  constexpr std::string_view kSeparators("/\0", 2);
#endif
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kSeparators) == std::string_view::npos;
}

std::expected<HeldFolder, std::error_code> hold_folder_below(const fs::path& root, const fs::path& relative) {
  auto held = hold_folder(root);
  if (!held) return held;
  if (relative.empty() || relative == ".") return held;
  return held->folder_below(relative);
}

std::expected<HeldFolder, std::error_code> make_folder_below(const fs::path& root, const fs::path& relative,
                                                             HeldMode mode) {
  // Both parts are tested because on Windows "C:x" has a root name without a root directory, and
  // "\x" the reverse.
  if (relative.has_root_name() || relative.has_root_directory())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto held = hold_folder(root);
  for (const fs::path& part : relative) {
    // After a failure the remaining parts are skipped, so the first error is returned; folders
    // made before it stay. An empty part comes from a trailing slash, as in "a/b/".
    if (!held || part.empty() || part == ".") continue;
    held = held->make_folder(part.string(), mode, IfThere::kOpen);
  }
  return held;
}

void HeldFolder::remove_stale_temporaries(std::string_view name) const {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t before = std::chrono::duration_cast<std::chrono::nanoseconds>(now - kStaleTemporaryAge).count();
  // The entries are a list taken beforehand, so removing while looping is fine. A failed removal
  // is ignored and leaves the file for a later sweep.
  for (const HeldEntry& entry : entries())
    if (entry.kind == HeldKind::kFile && entry.modified_ns < before && is_temporary_name_of(name, entry.name))
      (void)remove_entry(entry.name);
}

LockAttempt HeldFolder::try_lock_file(std::string_view name) const {
  LockAttempt attempt;
  // This stands when the name is not plain and `lock_entry` is never called; otherwise
  // `lock_entry` reports its own reason.
  std::error_code error = std::make_error_code(std::errc::invalid_argument);
  if (is_plain_entry_name(name)) {
    if (auto lock = lock_entry(std::string(name), attempt.take, error)) {
      attempt.take = LockTake::kHeld;
      attempt.lock.emplace(std::move(*lock));
      return attempt;
    }
  }
  attempt.error = held_failure_text(error);
  return attempt;
}

std::string held_failure_text(std::error_code error) {
  // Comparing with `std::errc` goes by meaning, so a system code that maps to the same condition
  // gets the same words as a generic one.
  if (error == std::errc::too_many_symbolic_link_levels) return "a link is there, and it is not followed";
  if (error == std::errc::not_a_directory) return "it is not a folder";
  if (error == std::errc::is_a_directory) return "it is a folder, not a file";
  if (error == std::errc::invalid_argument) return "it is not a plain file or not a plain name";
  if (error == std::errc::file_too_large) return "it is larger than the program reads";
  if (error == std::errc::file_exists) return "something is already there";
  return error.message();
}

}  // namespace tavrel
