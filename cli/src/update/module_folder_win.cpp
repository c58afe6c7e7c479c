// The module folder on Windows, which has no calls relative to an open folder: the folder is held
// open, no link or junction, without letting anyone delete or rename it, so its path names the
// folder that was checked until it is let go; every entry inside is looked at as itself before it
// is used (a link or junction is never followed: removed as itself, refused as a folder to write
// in, and a new file is made only where nothing is), and the lock is the session's named mutex
// of the folder. Its rights are its ACL's, inherited from the program's folder.

#include <windows.h>

#include <utility>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/update/module_folder.hpp"
#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The folder `inside` of `folder` when it is a real folder ("" is `folder` itself).
std::optional<fs::path> real_inside(const fs::path& folder, std::string_view inside) {
  if (inside.empty()) return folder;
  if (!plain_name(inside)) return std::nullopt;
  const fs::path path = folder / std::string(inside);
  if (!is_real_directory(path)) return std::nullopt;
  return path;
}

}  // namespace

std::expected<std::optional<ModuleFolder>, CommandError> hold_module_folder(const fs::path& bin, bool make, Output& out) {
  const fs::path program_folder = bin.has_parent_path() ? bin.parent_path() : fs::path(".");
  const fs::path folder = program_folder / fs::path(program_module_set_folder({})).parent_path();
  std::error_code ec;
  fs::file_status status = link_status(folder, ec);
  if (status.type() == fs::file_type::not_found) {
    if (!make) return std::optional<ModuleFolder>();
    fs::create_directory(folder, ec);
    status = link_status(folder, ec);
  }
  if (is_link(status)) return std::unexpected(module_folder_refusal(folder, "is a link: the modules are not written through it"));
  if (status.type() != fs::file_type::directory) {
    if (status.type() == fs::file_type::not_found || ec)
      return std::unexpected(new_command_error(exit_code::kPathUnreachable, folder.string() + ": " + ec.message()));
    return std::unexpected(module_folder_refusal(folder, "is not a folder"));
  }
  HANDLE handle = ::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(new_command_error(
        exit_code::kPathUnreachable,
        folder.string() + ": " + std::system_category().message(static_cast<int>(::GetLastError()))));
  ModuleFolder held(reinterpret_cast<std::intptr_t>(handle), folder);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return std::unexpected(module_folder_refusal(folder, "is a link: the modules are not written through it"));
  TAVREL_TRY_VOID(wait_for_module_folder(folder, out, [&held](std::string& error) {
    FolderLockAttempt attempt = try_lock_folder(held.path_);
    if (attempt.take == LockTake::kHeld) held.lock_ = std::move(attempt.lock);
    error = attempt.error;
    return attempt.take;
  }));
  return std::optional<ModuleFolder>(std::move(held));
}

void ModuleFolder::close() {
  lock_.reset();
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::optional<std::string> ModuleFolder::read_file(std::string_view inside, std::string_view name,
                                                   std::size_t max_bytes) const {
  const auto folder = real_inside(path_, inside);
  if (!folder || !plain_name(name)) return std::nullopt;
  auto text = disk_promotion_fs().read(*folder / std::string(name));
  if (!text || text->size() > max_bytes) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> ModuleFolder::file_digest(std::string_view inside, std::string_view name) const {
  const auto folder = real_inside(path_, inside);
  if (!folder || !plain_name(name)) return std::nullopt;
  auto digest = disk_promotion_fs().digest(*folder / std::string(name));
  if (!digest || !*digest) return std::nullopt;
  return **digest;
}

std::error_code ModuleFolder::remove_entry(std::string_view name) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code error;
  remove_tree(path_ / std::string(name), error);
  return error;
}

std::error_code ModuleFolder::make_folder(std::string_view name) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code error;
  if (!fs::create_directory(path_ / std::string(name), error) && !error) return std::make_error_code(std::errc::file_exists);
  return error;
}

std::error_code ModuleFolder::create_file(std::string_view inside, std::string_view name, std::string_view bytes) const {
  const auto folder = real_inside(path_, inside);
  if (!folder || !plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  return disk_promotion_fs().create(*folder / std::string(name), bytes, CreateMode{0755, true});
}

std::error_code ModuleFolder::rename_entry(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return std::make_error_code(std::errc::invalid_argument);
  return disk_promotion_fs().rename(path_ / std::string(from), path_ / std::string(to));
}

std::error_code ModuleFolder::replace_file(std::string_view inside, std::string_view name, std::string_view text) const {
  if (!plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  if (!inside.empty()) {
    if (auto error = make_folder(inside); error && error != std::errc::file_exists) return error;
  }
  const auto folder = real_inside(path_, inside);
  if (!folder) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  const fs::path temporary = *folder / ("." + std::string(name) + ".new");
  std::error_code ignored;
  remove_tree(temporary, ignored);
  if (auto error = disk_promotion_fs().create(temporary, text, CreateMode{})) return error;
  return disk_promotion_fs().rename(temporary, *folder / std::string(name));
}

std::vector<ModuleSubfolder> ModuleFolder::folders(std::string_view inside) const {
  std::vector<ModuleSubfolder> found;
  const auto folder = real_inside(path_, inside);
  if (!folder) return found;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (link_status(*it, kind).type() != fs::file_type::directory) continue;
    const auto when = fs::last_write_time(it->path(), kind);
    if (!kind) found.push_back({it->path().filename().string(), when.time_since_epoch().count()});
  }
  return found;
}

std::vector<std::string> ModuleFolder::files(std::string_view inside) const {
  std::vector<std::string> found;
  const auto folder = real_inside(path_, inside);
  if (!folder) return found;
  std::error_code ec;
  for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (link_status(*it, kind).type() == fs::file_type::regular) found.push_back(it->path().filename().string());
  }
  return found;
}

}  // namespace tavrel
