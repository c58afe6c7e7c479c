/*
 * Fills the span from getrandom, going on after a short read or an interrupting signal, and throws
 * with errno on any other failure.
 */
#include "cli/src/base/host/os_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace tavrel {

void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace tavrel
