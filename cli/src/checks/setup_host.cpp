/*
 * Binds one command's runner, program path and platform flag together; the runner is borrowed.
 */
#include "cli/src/checks/setup_host.hpp"

#include "cli/src/update/stale_copies.hpp"

namespace tavrel {

SetupHost make_setup_host(CommandRunner& system) {
  auto path = running_executable();
  return SetupHost{path ? path->string() : std::string("tavrel"), system, kHostIsWindows};
}

}  // namespace tavrel
