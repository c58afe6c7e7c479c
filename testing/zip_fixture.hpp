#pragma once
// Small zip archives made in a test (through libzip, which the zip reader links), and byte
// patches that make them damaged or give an entry a name no archiver would write.

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

/// One file of a zip archive made by `make_zip`.
struct ZipFile {
  std::string name;
  std::string data;
  bool deflate = true;
};

/// Writes `files` in order as the zip archive `path`; throws when libzip refuses.
inline void make_zip(const std::filesystem::path& path, const std::vector<ZipFile>& files) {
  int code = 0;
  zip_t* zip = zip_open(path.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) throw std::runtime_error("zip_open failed");
  for (const auto& file : files) {
    zip_source_t* source = zip_source_buffer(zip, file.data.data(), file.data.size(), 0);
    const zip_int64_t index = source ? zip_file_add(zip, file.name.c_str(), source, ZIP_FL_ENC_RAW) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(zip);
      throw std::runtime_error("zip_file_add failed for " + file.name);
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), file.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    throw std::runtime_error("zip_close failed");
  }
}

/// Replaces every occurrence of `from` in the file `path` with `to` (of the same length); throws
/// when `from` is not found.
inline void patch_bytes(const std::filesystem::path& path, std::string_view from, std::string_view to) {
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t at = bytes.find(from);
  if (at == std::string::npos || from.size() != to.size()) throw std::runtime_error("nothing to patch");
  for (; at != std::string::npos; at = bytes.find(from, at + to.size())) bytes.replace(at, from.size(), to);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace tavrel::testing
