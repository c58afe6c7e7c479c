// The Windows form: one handle, read at offsets; a link is a reparse point, looked at itself
// when it must not be followed.

#include "cli/src/base/store/read_only_file.hpp"

#include <windows.h>

#include <algorithm>
#include <string>

namespace tavrel {

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path, bool follow_link) {
  // Full sharing lets others write, rename or delete the file while it is open. With the reparse
  // flag a link is opened itself rather than its target, which is what lets adopt see the
  // attribute and refuse it.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!follow_link) return adopt(reinterpret_cast<std::intptr_t>(file));
  // adopt would refuse a reparse point, so the case where links are allowed makes its own check,
  // without that attribute.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (!regular) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  // Size and index come in 32-bit halves: a high half of 1 and a low half of 5 make 4294967301.
  return ReadOnlyFile(reinterpret_cast<std::intptr_t>(file),
                     (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

std::optional<std::filesystem::path> ReadOnlyFile::real_path() const {
  std::wstring name(32768, L'\0');
  const DWORD length = ::GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(handle_), name.data(),
                                                  static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A buffer that is too small gives the size needed, not an error, hence the second test.
  if (length == 0 || length >= name.size()) return std::nullopt;
  // The UNC form is tested first because it also begins with the shorter prefix:
  // "\\?\UNC\server\share" becomes "\\server\share", while "\\?\C:\a" becomes "C:\a".
  name.resize(length);
  // "\\?\C:\..." and "\\?\UNC\server\..." as the forms every other path takes.
  if (name.starts_with(L"\\\\?\\UNC\\")) name = L"\\\\" + name.substr(8);
  else if (name.starts_with(L"\\\\?\\")) name = name.substr(4);
  return std::filesystem::path(name);
}

std::optional<ReadOnlyFile> ReadOnlyFile::adopt(std::intptr_t handle) {
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  // The type is asked first, so a pipe or a console is turned away before its file information is
  // wanted.
  const bool regular = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  if (!regular) {
    ::CloseHandle(file);
    return std::nullopt;
  }
  return ReadOnlyFile(handle, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                      info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

void ReadOnlyFile::close() {
  // -1 is also the value of INVALID_HANDLE_VALUE; setting it again below makes a second close do
  // nothing.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool ReadOnlyFile::read_at(std::uint64_t offset, std::size_t bytes, char* into) const {
  while (bytes > 0) {
    // On a handle opened for synchronous use this structure only carries the offset, split into
    // two halves.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; 2.5 GiB take at least three
    // rounds.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), into, want, &got, &at) || got == 0) return false;
    into += got;
    bytes -= got;
    offset += got;
  }
  return true;
}

}  // namespace tavrel
