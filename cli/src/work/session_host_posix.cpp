#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/src/work/session_host.hpp"

namespace tavrel {

bool process_is_elevated(const Env& env) {
  if (::geteuid() != ::getuid()) return true;
  // A root shell of its own is the person's own login; root reached from a person's login
  // through sudo or pkexec is the elevation the session refuses.
  return ::geteuid() == 0 && (env.get_nonempty("SUDO_UID") || env.get_nonempty("PKEXEC_UID"));
}

}  // namespace tavrel
