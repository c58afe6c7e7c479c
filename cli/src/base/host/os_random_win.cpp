/*
 * Fills the span through BCryptGenRandom with no algorithm handle, piece by piece, and throws at
 * the first failing status; an empty span makes no call.
 */
#include "cli/src/base/host/os_random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

namespace tavrel {

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The call takes a 32-bit length; larger requests go in pieces.
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, part,
                                              BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      throw std::system_error(static_cast<int>(status), std::system_category(), "BCryptGenRandom");
    }
    done += part;
  }
}

}  // namespace tavrel
