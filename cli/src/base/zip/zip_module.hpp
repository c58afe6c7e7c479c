#pragma once
// The boundary between the program and its zip module (libtavrel_zip.so): a table of plain C
// functions, so that nothing of libzip's types crosses it. Archives and entries are opaque.
// Every function that can fail writes its reason into `error` (at most `error_size` bytes, NUL
// included).

#include <cstddef>

extern "C" {

// Reads exactly `size` bytes at `offset` of the archive into `into`; 0, or -1 on failure.
typedef int (*TavrelZipReadAt)(void* source, unsigned long long offset, unsigned long long size, void* into);

struct TavrelZipTable {
  int version;
  // Opens the archive of `size` bytes that `read_at` reads from `source` (which must outlive
  // the archive), its directory checked; null on failure.
  void* (*open)(void* source, TavrelZipReadAt read_at, unsigned long long size, char* error, size_t error_size);
  void (*close)(void* archive);
  // The number of entries; -1 on failure.
  long long (*entry_count)(void* archive, char* error, size_t error_size);
  // The entry's name as the archive stores it; null on failure.
  const char* (*entry_name)(void* archive, unsigned long long index, char* error, size_t error_size);
  // Opens the entry's data, decompressed; null on failure (an encrypted entry, a method unknown).
  void* (*entry_open)(void* archive, unsigned long long index, char* error, size_t error_size);
  // Reads up to `size` bytes; 0 at the end, -1 on failure (a CRC-32 mismatch at the end).
  long long (*entry_read)(void* entry, void* buffer, unsigned long long size, char* error, size_t error_size);
  // Closes the entry; 0, or -1 on failure.
  int (*entry_close)(void* entry, char* error, size_t error_size);
};

}  // extern "C"

inline constexpr int kZipTableVersion = 2;
inline constexpr const char* kZipModuleEntry = "tavrel_zip_table";
using TavrelZipEntryFn = const TavrelZipTable* (*)();
