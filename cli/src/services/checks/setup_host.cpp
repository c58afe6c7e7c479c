#include "cli/src/services/checks/setup_host.hpp"

#include "cli/src/base/host/stale_copies.hpp"

namespace tavrel {

SetupHost make_setup_host(CommandRunner& runner) {
  auto path = running_executable();
  return SetupHost{runner, path ? *path : std::filesystem::path("tavrel"), kHostIsWindows};
}

}  // namespace tavrel
