// Zip archives through libzip; the names are judged here, the CRC-32 by libzip's reader.

#include "cli/src/base/zip/zip_reader.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <fstream>

namespace tavrel {

namespace fs = std::filesystem;

struct ZipArchive::Handle {
  zip_t* zip = nullptr;
  ~Handle() {
    if (zip) zip_discard(zip);
  }
};

namespace {

std::string zip_error_text(zip_t* zip) {
  const char* text = zip_strerror(zip);
  return text ? text : "unknown zip error";
}

std::string file_error_text(zip_file_t* file) {
  const char* text = zip_file_strerror(file);
  return text ? text : "unknown zip error";
}

std::uint32_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The stored names as the central directory holds them, byte for byte: libzip turns a NUL byte
// inside a name into a space, which would let such a name pass as safe. None when the directory
// cannot be walked here (a zip64 archive, an archive comment that hides the end record); the
// names libzip gives are then taken as they are.
std::optional<std::vector<std::string>> raw_names(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65535 + 22);
  std::string tail(tail_size, '\0');
  in.seekg(static_cast<std::streamoff>(size - tail_size));
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail_size))) return std::nullopt;
  const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > tail.size()) return std::nullopt;
  const std::uint32_t count = little(tail, end + 10, 2);
  const std::uint32_t dir_size = little(tail, end + 12, 4);
  const std::uint32_t dir_offset = little(tail, end + 16, 4);
  if (count == 0xffff || dir_size == 0xffffffffu || dir_offset == 0xffffffffu) return std::nullopt;
  std::string dir(dir_size, '\0');
  in.seekg(dir_offset);
  if (!in.read(dir.data(), static_cast<std::streamsize>(dir_size))) return std::nullopt;
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 46 > dir.size() || dir.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
    const std::size_t name_size = little(dir, at + 28, 2);
    const std::size_t rest = std::size_t{little(dir, at + 30, 2)} + little(dir, at + 32, 2);
    if (at + 46 + name_size + rest > dir.size()) return std::nullopt;
    names.push_back(dir.substr(at + 46, name_size));
    at += 46 + name_size + rest;
  }
  return names;
}

}  // namespace

std::optional<fs::path> zip_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos) return std::nullopt;
  fs::path path;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    path /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(part.data()), part.size()));
  }
  if (path.empty()) return std::nullopt;
  return path;
}

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries)
    : handle_(std::move(handle)), entries_(std::move(entries)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(const fs::path& file) {
  int code = 0;
  const std::u8string name = file.u8string();
  zip_t* zip = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  auto handle = std::make_unique<Handle>();
  handle->zip = zip;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return std::unexpected(zip_error_text(zip));
  const auto raw = raw_names(file);
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (!raw_name) return std::unexpected(zip_error_text(zip));
    ZipEntry entry;
    entry.name = raw_name;
    if (raw && raw->size() == static_cast<std::size_t>(count)) entry.name = (*raw)[index];
    entry.index = index;
    entry.folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    entry.path = zip_entry_path(entry.name);
    entries.push_back(std::move(entry));
  }
  return ZipArchive(std::move(handle), std::move(entries));
}

std::expected<void, std::string> ZipArchive::extract(const ZipEntry& entry, const fs::path& target) const {
  zip_file_t* file = zip_fopen_index(handle_->zip, entry.index, 0);
  if (!file) return std::unexpected(entry.name + ": " + zip_error_text(handle_->zip));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) {
    zip_fclose(file);
    return std::unexpected(target.string() + ": cannot be created");
  }
  std::array<char, 65536> buffer{};
  for (;;) {
    // libzip checks the CRC-32 once the data is read to its end and fails the read on a mismatch.
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      std::string text = entry.name + ": " + file_error_text(file);
      zip_fclose(file);
      return std::unexpected(std::move(text));
    }
    if (got == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) {
      zip_fclose(file);
      return std::unexpected(target.string() + ": cannot be written");
    }
  }
  const int closed = zip_fclose(file);
  if (closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    std::string text = entry.name + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(text));
  }
  out.close();
  if (!out) return std::unexpected(target.string() + ": cannot be written");
  return {};
}

}  // namespace tavrel
