// The module folder on a held folder: its refusals, its lock, and its entries by plain names.

#include "cli/src/update/module_folder.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

// Shared by the refusals for a link, for a plain file and for a wrong owner or mode, so they carry
// the same exit code and the same way out.
CommandError module_folder_refusal(const fs::path& folder, const std::string& why) {
  return with_next_hint(
      new_command_error(exit_code::kPathUnreachable, folder.string() + " " + why + ": nothing was changed"),
      "remove " + folder.string() + " (the update makes it again), or update a program in another folder");
}

// Opening without following links reports a link as "too many symbolic link levels", which would
// puzzle a reader, so that case and "not a directory" get their own words. Other errors keep the
// system's text and no advice to remove the folder.
CommandError module_folder_error(const fs::path& folder, std::error_code error) {
  if (error == std::errc::too_many_symbolic_link_levels)
    return module_folder_refusal(folder, "is a link: the modules are not written through it");
  if (error == std::errc::not_a_directory) return module_folder_refusal(folder, "is not a folder");
  return new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + error.message());
}

// Another update holds the folder while it downloads a set: a lock held by a process ends with
// it, so the wait is bounded only against an update that hangs.
std::expected<void, CommandError> wait_for_module_folder(HeldFolder& held, const fs::path& folder, Output& out) {
  // Measured on the steady clock, so setting the system's time neither shortens nor stretches the
  // wait.
  constexpr auto kLongest = std::chrono::minutes(10);
  const auto started = std::chrono::steady_clock::now();
  bool said = false;
  while (true) {
    std::string error;
    const LockTake take = held.try_lock(error);
    if (take == LockTake::kHeld) return {};
    // A lock that cannot be taken at all will not come free by waiting, so this ends at once; only
    // a busy lock goes round again.
    if (take == LockTake::kNoLock)
      return std::unexpected(new_command_error(exit_code::kUnavailable, "cannot lock " + folder.string() + ": " + error));
    if (std::chrono::steady_clock::now() - started > kLongest)
      return std::unexpected(new_command_error(
          exit_code::kUnavailable, "another update has written " + folder.string() + " for ten minutes: nothing was changed"));
    // Said on the first busy try alone, not every 50 milliseconds.
    if (!said) out.emit_step("waiting for another update writing " + folder.string());
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The modules' folders and files are the loader's to read and no one else's to write.
constexpr HeldMode kModuleMode = HeldMode::exactly(0755);

}  // namespace

// The order matters: the program's folder is opened first, the module folder by its name inside
// that, then owner and mode are checked on the opened folder, and only then is the lock waited
// for. A refused folder thus never costs a wait.
std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const fs::path& bin, bool make, Output& out) {
  // A bare "tavrel" has no parent path and means the current folder.
  const fs::path program_folder = bin.has_parent_path() ? bin.parent_path() : fs::path(".");
  // The set folder is "tavrel-modules/<set>" even for an empty set, so its parent is the name
  // wanted here and is spelled in one place only.
  const std::string name = fs::path(program_module_set_folder({})).parent_path().string();
  const fs::path folder = program_folder / name;
  auto parent = hold_folder(program_folder);
  if (!parent)
    return std::unexpected(new_command_error(exit_code::kPathUnreachable, program_folder.string() + ": " + parent.error().message()));
  auto held = parent->folder(name);
  if (!held && held.error() == std::errc::no_such_file_or_directory) {
    // An empty result is a success: the caller can tell "no modules yet" from a folder that could
    // not be opened.
    if (!make) return std::optional<ModuleFolder>();
    held = parent->make_folder(name, kModuleMode, IfThere::kRefuse);
    // Another update made it in between.
    if (!held && held.error() == std::errc::file_exists) held = parent->folder(name);
  }
  if (!held) return std::unexpected(module_folder_error(folder, held.error()));
  const auto status = held->status();
  if (!status) return std::unexpected(new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + status.error().message()));
  if (auto why = module_folder_not_kept(*status)) return std::unexpected(module_folder_refusal(folder, *why));
  TAVREL_TRY_VOID(wait_for_module_folder(*held, folder, out));
  // The lock goes with the held folder into the result and lasts as long as that does.
  return std::optional<ModuleFolder>(ModuleFolder(std::move(*held), folder));
}

// The empty name stands for the module folder itself, opened once more; any other is looked up as
// one plain name. Each call gives a folder of its own, and folder_ stays held and locked.
std::expected<HeldFolder, std::error_code> ModuleFolder::inside(std::string_view inside) const {
  if (inside.empty()) return folder_.folder_below("");
  return folder_.folder(inside);
}

std::optional<std::string> ModuleFolder::read_file(std::string_view inside, std::string_view name,
                                                   std::size_t max_bytes) const {
  auto folder = this->inside(inside);
  if (!folder) return std::nullopt;
  auto text = folder->read_file(name, max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> ModuleFolder::file_digest(std::string_view inside, std::string_view name) const {
  auto folder = this->inside(inside);
  if (!folder) return std::nullopt;
  Sha256Stream hash;
  // Hashed piece by piece, so a large module is never whole in memory. A read that fails midway
  // drops the partial hash.
  if (folder->read_file_pieces(name, SIZE_MAX, [&](std::string_view piece) { hash.update(piece); })) return std::nullopt;
  const auto sum = hash.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::error_code ModuleFolder::remove_entry(std::string_view name) const { return folder_.remove_entry(name); }

// Three outcomes: an error when the set cannot be opened, an empty success when a program uses it,
// and otherwise the held set. On POSIX the check itself takes the lock, so the folder must be
// handed on, not opened again.
std::expected<std::optional<HeldFolder>, std::error_code> ModuleFolder::claim_unused_set(std::string_view name) const {
  auto set = inside(name);
  if (!set) return std::unexpected(set.error());
  if (module_set_in_use(*set)) return std::optional<HeldFolder>();
  return std::optional<HeldFolder>(std::move(*set));
}

std::error_code ModuleFolder::make_folder(std::string_view name) const {
  auto made = folder_.make_folder(name, kModuleMode, IfThere::kRefuse);
  return made ? std::error_code() : made.error();
}

// The folder has to exist already, unlike in replace_file(), which makes it.
std::error_code ModuleFolder::create_file(std::string_view inside, std::string_view name, std::string_view bytes) const {
  auto folder = this->inside(inside);
  if (!folder) return folder.error();
  return folder->create_file(name, bytes, kModuleMode);
}

std::error_code ModuleFolder::rename_entry(std::string_view from, std::string_view to) const {
  return folder_.rename_entry(from, to);
}

std::error_code ModuleFolder::replace_file(std::string_view inside, std::string_view name, std::string_view text) const {
  // An existing folder is opened here and not refused, so the same call serves the first write and
  // later ones.
  auto folder = inside.empty() ? folder_.folder_below("") : folder_.make_folder(inside, kModuleMode, IfThere::kOpen);
  if (!folder) return folder.error();
  return folder->replace_file(name, text, HeldMode::plain());
}

// A folder that cannot be opened gives an empty list, the same as one with nothing in it. Links
// and files are passed over.
std::vector<ModuleSubfolder> ModuleFolder::folders(std::string_view inside) const {
  std::vector<ModuleSubfolder> found;
  auto folder = this->inside(inside);
  if (!folder) return found;
  for (const HeldEntry& entry : folder->entries())
    if (entry.kind == HeldKind::kFolder) found.push_back({entry.name, entry.modified_ns});
  return found;
}

// The counterpart of folders(), with the same empty list on failure.
std::vector<std::string> ModuleFolder::files(std::string_view inside) const {
  std::vector<std::string> found;
  auto folder = this->inside(inside);
  if (!folder) return found;
  for (const HeldEntry& entry : folder->entries())
    if (entry.kind == HeldKind::kFile) found.push_back(entry.name);
  return found;
}

}  // namespace tavrel
