// The scan of the service's folder on Windows: one FindFirstFileW listing per folder, which
// also gives each file's size and last-write time; name-surrogate reparse points (symbolic
// links and junctions) are not followed.

#include <windows.h>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dev/in_site/in_site.hpp"

namespace tavrel::in_site {
namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::string to_utf8(const wchar_t* name) {
  const int size = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, name, -1, out.data(), size, nullptr, nullptr);
  return out;
}

unsigned __int128 stamp_time(const FILETIME& t) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  if (ticks < kUnixEpochTicks) return 0;
  return static_cast<unsigned __int128>(ticks - kUnixEpochTicks) * 100u;
}

}  // namespace

std::expected<void, std::error_code> scan_local_folder(const std::filesystem::path& folder, const std::string& prefix,
                                                       FolderSnapshot& out) {
  WIN32_FIND_DATAW data{};
  const std::wstring pattern = (folder / L"*").wstring();
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  std::expected<void, std::error_code> result;
  do {
    const std::wstring_view wide = data.cFileName;
    if (wide == L"." || wide == L"..") continue;
    const std::string name = to_utf8(data.cFileName);
    if (name.empty() || !is_valid_utf8(name)) continue;
    std::string rel = prefix + name;
    if (!check_guest_relative_path(rel)) continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(data.dwReserved0))
      continue;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      result = scan_local_folder(folder / std::filesystem::path(data.cFileName), rel + "/", out);
      if (!result) break;
      continue;
    }
    const std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    out.insert_or_assign(std::move(rel), FileStamp{stamp_time(data.ftLastWriteTime), size});
  } while (::FindNextFileW(find, &data));
  if (result && ::GetLastError() != ERROR_NO_MORE_FILES) result = std::unexpected(last_error());
  ::FindClose(find);
  return result;
}

}  // namespace tavrel::in_site
