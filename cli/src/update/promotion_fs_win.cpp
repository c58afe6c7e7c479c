// The disk form of the promotion's file operations on Windows: wide paths throughout, writes
// flushed with FlushFileBuffers, renames that replace in one step.

#include "cli/src/update/promotion_fs.hpp"

#include <windows.h>

#include <array>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

bool is_not_found(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

HANDLE open_file(const std::filesystem::path& path, DWORD flags, std::error_code& error) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) error = last_error();
  return file;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// A plain file, never through a link or junction. A reparse point of another kind (a cloud or
// deduplicated file) is a file whose bytes its filter gives: opened again the ordinary way, and
// kept only when that open reached the same file.
HANDLE open_regular(const std::filesystem::path& path, std::error_code& error) {
  HANDLE file = open_file(path, FILE_FLAG_OPEN_REPARSE_POINT, error);
  if (file == INVALID_HANDLE_VALUE) return file;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) {
    error = last_error();
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag))) {
    error = std::make_error_code(std::errc::invalid_argument);
    ::CloseHandle(file);
    return INVALID_HANDLE_VALUE;
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return file;
  HANDLE content = open_file(path, 0, error);
  if (content != INVALID_HANDLE_VALUE && !same_file(file, content)) {
    error = std::make_error_code(std::errc::invalid_argument);
    ::CloseHandle(content);
    content = INVALID_HANDLE_VALUE;
  }
  ::CloseHandle(file);
  return content;
}

// Hands every piece of a regular file to `take`, then closes it.
template <class Take>
std::error_code read_pieces(const std::filesystem::path& path, Take&& take) {
  std::error_code error;
  HANDLE file = open_regular(path, error);
  if (file == INVALID_HANDLE_VALUE) return error;
  std::array<char, 1 << 16> buffer{};
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = last_error();
      break;
    }
    if (got == 0) break;
    take(std::string_view(buffer.data(), got));
  }
  ::CloseHandle(file);
  return error;
}

class DiskFs final : public PromotionFs {
 public:
  EntryStatus status(const std::filesystem::path& path) override {
    // Only a link or junction (a name-surrogate reparse point) counts as a link: a cloud or
    // deduplicated file is a regular file.
    EntryStatus status;
    std::error_code error;
    const std::filesystem::file_status seen = link_status(path, error);
    if (seen.type() == std::filesystem::file_type::not_found) {
      if (error && !is_not_found(static_cast<DWORD>(error.value()))) status.error = error;
      return status;
    }
    if (error) {
      status.error = error;
      return status;
    }
    status.kind = seen.type() == std::filesystem::file_type::regular ? EntryKind::kRegular : EntryKind::kOther;
    status.mode = 0755;
    return status;
  }

  std::expected<std::string, std::error_code> read(const std::filesystem::path& path) override {
    std::string bytes;
    if (auto error = read_pieces(path, [&](std::string_view piece) { bytes.append(piece); }))
      return std::unexpected(error);
    return bytes;
  }

  std::expected<std::optional<std::string>, std::error_code> digest(const std::filesystem::path& path) override {
    Sha256Stream hash;
    if (auto error = read_pieces(path, [&](std::string_view piece) { hash.update(piece); })) {
      if (is_not_found(static_cast<DWORD>(error.value()))) return std::optional<std::string>();
      return std::unexpected(error);
    }
    const auto sum = hash.finish();
    return std::optional<std::string>(
        hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size())));
  }

  std::expected<std::vector<std::string>, std::error_code> list(const std::filesystem::path& folder) override {
    std::error_code error;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, error))
      names.push_back(entry.path().filename().string());
    if (error) return std::unexpected(error);
    return names;
  }

  std::error_code create(const std::filesystem::path& path, std::string_view bytes, CreateMode) override {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    std::error_code error;
    std::size_t written = 0;
    while (!error && written < bytes.size()) {
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
      if (!::WriteFile(file, bytes.data() + written, want, &n, nullptr)) error = last_error();
      else if (n == 0) error = short_write_error();
      else written += n;
    }
    if (!error && !::FlushFileBuffers(file)) error = last_error();
    ::CloseHandle(file);
    return error;
  }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return last_error();
    return {};
  }

  std::error_code link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return last_error();
    return {};
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (!::DeleteFileW(path.c_str())) return last_error();
    return {};
  }

  void delete_at_restart(const std::filesystem::path& path) override {
    ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }

  // A folder's rights on Windows live in its access lists, which no cheap look answers: the
  // first write says it, before anything is replaced.
  std::error_code check_writable(const std::filesystem::path&) override { return {}; }
};

}  // namespace

PromotionFs& disk_promotion_fs() {
  static DiskFs fs;
  return fs;
}

}  // namespace tavrel
