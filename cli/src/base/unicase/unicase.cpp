#include "cli/src/base/unicase/unicase.hpp"

#include <mutex>
#include <stdexcept>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/unicase/unicase_module.hpp"

namespace tavrel {
namespace {

struct Loaded {
  const TavrelUnicaseTable* table = nullptr;
  std::string error;
};

// Opened once per process and never closed.
const TavrelUnicaseTable& table() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_unicase", "Unicode case"}, kUnicaseModuleEntry, loaded.error);
    if (entry == nullptr) return;
    const TavrelUnicaseTable* found = reinterpret_cast<TavrelUnicaseEntryFn>(entry)();
    if (found == nullptr || found->version != kUnicaseTableVersion) {
      loaded.error = "the Unicode case module does not match this program: reinstall or update";
      return;
    }
    loaded.table = found;
  });
  if (loaded.table == nullptr) throw ProgramModuleError(loaded.error);
  return *loaded.table;
}

}  // namespace

std::string unicode_upper(std::string_view text) {
  // ICU takes well-formed text only; what is not becomes U+FFFD here, one per byte.
  std::string well_formed;
  well_formed.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_utf8(text, i);
    append_utf8(well_formed, cp);
    i += length == 0 ? 1 : length;
  }
  const TavrelUnicaseTable& t = table();
  // Three bytes out for each in is the most any full mapping needs; one call in practice.
  std::string out(well_formed.size() * 3 + 4, '\0');
  long long needed = t.to_upper(well_formed.data(), well_formed.size(), out.data(), out.size());
  if (needed > static_cast<long long>(out.size())) {
    out.resize(static_cast<std::size_t>(needed));
    needed = t.to_upper(well_formed.data(), well_formed.size(), out.data(), out.size());
  }
  if (needed < 0 || needed > static_cast<long long>(out.size())) throw std::runtime_error("ICU could not upper-case a text");
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

}  // namespace tavrel
