#pragma once
// The boundary between the program and its Unicode case module (libtavrel_unicase.so): plain C
// functions, so that nothing of ICU's types crosses it.

#include <cstddef>

extern "C" {

struct TavrelUnicaseTable {
  int version;
  // The full upper-case form of the UTF-8 text `in` (`in_size` bytes, well formed) into `out`,
  // at most `out_size` bytes. Returns the size the whole form takes (more than `out_size`: call
  // again with that room), or -1 when ICU fails.
  long long (*to_upper)(const char* in, size_t in_size, char* out, size_t out_size);
};

}  // extern "C"

inline constexpr int kUnicaseTableVersion = 1;
inline constexpr const char* kUnicaseModuleEntry = "tavrel_unicase_table";
using TavrelUnicaseEntryFn = const TavrelUnicaseTable* (*)();
