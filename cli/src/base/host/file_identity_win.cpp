/*
 * Asks Windows what a path names: the final path behind it, whether it is a link, and a record of
 * its size, times, index and kind; it also deletes whole trees. Links get the most care:
 * resolved_path goes through them, while is_link_or_junction, link_status and file_identity look
 * at the link itself. remove_tree takes the link-aware status first, empties a real folder from
 * the bottom up, then removes the name it was given. The FilesBelow part has nothing to report
 * here, so its answers are empty.
 */
#include "cli/src/base/host/file_identity.hpp"

#include <windows.h>

#include <string>

namespace tavrel {

namespace {

std::int64_t ns_of(LARGE_INTEGER t) { return t.QuadPart * 100; }

// Joins the two 32-bit halves into one 64-bit count: high 1 and low 0 give 4294967296.
std::int64_t ns_of(FILETIME t) {
  LARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = static_cast<LONG>(t.dwHighDateTime);
  return ns_of(v);
}

}  // namespace

std::filesystem::path resolved_path(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // Access 0 is enough to ask for the name, and full sharing keeps other programs free to write or
  // delete meanwhile. Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened.
  HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return {};
  }
  // The name as the volume keeps it: "\\?\C:\..." with the stored letter case.
  std::wstring name(MAX_PATH, L'\0');
  DWORD length = 0;
  while (true) {
    // When the name fits, the result is its length without the terminator; when it does not, the
    // size needed with it. A name of 300 characters first gives 301, the buffer grows to 301, and
    // the next call gives 300, which ends the loop.
    length = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < name.size()) break;
    name.resize(length);
  }
  // Read before CloseHandle, which may replace the thread's last error.
  const DWORD code = length == 0 ? ::GetLastError() : 0;
  ::CloseHandle(file);
  if (length == 0) {
    error.assign(static_cast<int>(code), std::system_category());
    return {};
  }
  name.resize(length);
  return std::filesystem::path(name);
}

bool is_link_or_junction(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A cheap first test: a name that is missing or has no reparse point needs no directory search.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  // The reparse tag is what the directory listing reports of the entry itself.
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  // dwReserved0 holds a tag only when the reparse attribute is set, hence the second test. Only
  // tags that stand for another name count, such as symbolic links and junctions; other reparse
  // points give false.
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(data.dwReserved0);
}

std::filesystem::file_status link_status(const std::filesystem::path& path, std::error_code& error) {
  // A junction is reported as a symlink too, so callers need to test for one kind only.
  if (is_link_or_junction(path)) {
    error.clear();
    return std::filesystem::file_status(std::filesystem::file_type::symlink);
  }
  return std::filesystem::symlink_status(path, error);
}

std::filesystem::file_status link_status(const std::filesystem::directory_entry& entry, std::error_code& error) {
  return link_status(entry.path(), error);
}

// Counts each name removed, folders included: a folder with two files gives 3. The first failure
// stops the work and leaves `error` set, with the count so far returned.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  std::uintmax_t removed = 0;
  // The type is tested before the error, because a not_found status may come with an error code
  // set; a missing path counts as success.
  if (link_status(path, error).type() == std::filesystem::file_type::not_found) {
    error.clear();
    return 0;
  }
  if (error) return 0;
  // A link or junction is removed as itself below; only a real folder is walked into.
  if (is_real_directory(path)) {
    std::filesystem::directory_iterator it(path, error);
    for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
      removed += remove_tree(it->path(), error);
      if (error) return removed;
    }
    if (error) return removed;
  }
  if (std::filesystem::remove(path, error)) ++removed;
  return removed;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the identity is the link's and not its
  // target's.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  // Two queries, as the change time is only in FILE_BASIC_INFO; if either fails, no partial
  // identity is given.
  const bool read = ::GetFileInformationByHandle(file, &info) != 0 &&
                    ::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) != 0;
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  // Size and index each come in halves: high 1 and low 5 make 4294967301. The index tells files
  // apart only within one volume, so the serial number goes with it. The link test precedes the
  // folder test because a junction carries both attributes.
  return FileIdentity{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      ns_of(info.ftLastWriteTime), ns_of(basic.ChangeTime),
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                      info.dwVolumeSerialNumber,
                      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::kLink
                      : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::kDirectory
                                                                                  : FileKind::kRegular};
}

// Here every name is looked at whole by its caller.
struct FilesBelow::Open {};

FilesBelow::FilesBelow(const std::filesystem::path&) : open_(std::make_unique<Open>()) {}

// Defined after Open, since destroying the unique_ptr needs the complete type.
FilesBelow::~FilesBelow() = default;

std::optional<FileIdentity> FilesBelow::look(std::string_view) { return std::nullopt; }

std::vector<std::optional<FileIdentity>> look_files_below(const std::filesystem::path&,
                                                          const std::vector<std::string_view>& names) {
  // One empty result for each name, so positions still match `names`.
  return std::vector<std::optional<FileIdentity>>(names.size());
}

std::int64_t file_clock_now_ns() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  return ns_of(now);
}

}  // namespace tavrel
