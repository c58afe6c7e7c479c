// The zip module: libzip behind the table of zip_module.hpp. The program opens it only when an
// archive is read, so that every other command starts without libzip and what it brings.

#include "cli/src/base/zip/zip_module.hpp"

#include <zip.h>

#include <cstdio>

namespace {

void put(char* error, size_t error_size, const char* text) {
  if (error_size > 0) std::snprintf(error, error_size, "%s", text ? text : "unknown zip error");
}

void put_code(char* error, size_t error_size, int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  put(error, error_size, zip_error_strerror(&e));
  zip_error_fini(&e);
}

void* open_archive(const char* path, char* error, size_t error_size) {
  int code = 0;
  zip_t* zip = zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!zip) put_code(error, error_size, code);
  return zip;
}

void close_archive(void* archive) { zip_discard(static_cast<zip_t*>(archive)); }

long long entry_count(void* archive, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) put(error, error_size, zip_strerror(zip));
  return count;
}

const char* entry_name(void* archive, unsigned long long index, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
  if (!name) put(error, error_size, zip_strerror(zip));
  return name;
}

void* entry_open(void* archive, unsigned long long index, char* error, size_t error_size) {
  auto* zip = static_cast<zip_t*>(archive);
  zip_file_t* file = zip_fopen_index(zip, index, 0);
  if (!file) put(error, error_size, zip_strerror(zip));
  return file;
}

long long entry_read(void* entry, void* buffer, unsigned long long size, char* error, size_t error_size) {
  auto* file = static_cast<zip_file_t*>(entry);
  // libzip checks the CRC-32 once the data is read to its end and fails the read on a mismatch.
  const zip_int64_t got = zip_fread(file, buffer, size);
  if (got < 0) put(error, error_size, zip_file_strerror(file));
  return got;
}

int entry_close(void* entry, char* error, size_t error_size) {
  const int closed = zip_fclose(static_cast<zip_file_t*>(entry));
  if (closed == 0) return 0;
  put_code(error, error_size, closed);
  return -1;
}

constexpr TavrelZipTable kTable{kZipTableVersion, open_archive, close_archive, entry_count,
                                entry_name,       entry_open,   entry_read,    entry_close};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrelZipTable* tavrel_zip_table() { return &kTable; }
