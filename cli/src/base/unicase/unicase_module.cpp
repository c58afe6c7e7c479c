// ICU's full case mapping, in its own module: ICU's libraries cost a start that only the few
// commands that upper-case a name should pay.

#include "cli/src/base/unicase/unicase_module.hpp"

#include <climits>

#include <unicode/ucasemap.h>

namespace {

long long to_upper(const char* in, size_t in_size, char* out, size_t out_size) {
  if (in_size > INT32_MAX || out_size > INT32_MAX) return -1;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: a name upper-cases the same whatever language this PC is set to.
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return -1;
  status = U_ZERO_ERROR;
  const int32_t needed = ucasemap_utf8ToUpper(map, out, static_cast<int32_t>(out_size), in,
                                              static_cast<int32_t>(in_size), &status);
  ucasemap_close(map);
  if (status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING || U_SUCCESS(status))
    return needed;
  return -1;
}

constexpr TavrelUnicaseTable kTable{kUnicaseTableVersion, to_upper};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TavrelUnicaseTable* tavrel_unicase_table() { return &kTable; }
