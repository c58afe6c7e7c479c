/*
 * Builds the archive as three strings, entries, directory and end record, written in that order;
 * the stored offsets hold only because the entries start the file.
 */
#pragma once
// Tests only: a small stored .zip with the given entry names (each holding its own name).

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tavrel::vm_restore {

inline void write_zip(const std::string& path, const std::vector<std::string>& names) {
  std::string local, central;
  auto put = [](std::string& out, std::uint64_t value, int width) {
    // Lowest byte first, as zip requires: 0x0102 in width 2 gives 02 01. Bits beyond the width are
    // dropped.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  for (const auto& name : names) {
    // Taken before the entry is appended. An entry is 30 bytes plus the name twice, so names a and
    // bc start at 0 and 32.
    const std::uint32_t offset = static_cast<std::uint32_t>(local.size());
    put(local, 0x04034b50, 4);
    put(local, 20, 2);
    put(local, 0, 2);
    put(local, 0, 2);
    put(local, 0, 4);
    put(local, 0, 4);
    put(local, name.size(), 4);
    put(local, name.size(), 4);
    put(local, name.size(), 2);
    put(local, 0, 2);
    local += name;
    local += name;
    put(central, 0x02014b50, 4);
    put(central, 20, 2);
    put(central, 20, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, 0, 4);
    put(central, name.size(), 4);
    put(central, name.size(), 4);
    put(central, name.size(), 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 2);
    put(central, 0, 4);
    put(central, offset, 4);
    central += name;
  }
  std::string end;
  put(end, 0x06054b50, 4);
  put(end, 0, 2);
  put(end, 0, 2);
  put(end, names.size(), 2);
  put(end, names.size(), 2);
  // For a and bc the directory has 95 bytes, 46 plus the name for each, and starts at 66, where
  // the entries end.
  put(end, central.size(), 4);
  put(end, local.size(), 4);
  put(end, 0, 2);
  std::ofstream(path, std::ios::binary) << local << central << end;
}

}  // namespace tavrel::vm_restore
