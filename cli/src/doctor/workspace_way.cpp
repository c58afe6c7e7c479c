#include "cli/src/doctor/workspace_checks.hpp"

namespace tavrel {

// connect (the device key, the SSH configuration, choosing and waiting for a workspace) is not
// in this build yet: without its steps the doctor writes no workspace line.
std::unique_ptr<WorkspaceWay> connect_workspace_way(Output&, const Env&, const std::filesystem::path&, SetupHost&) {
  return nullptr;
}

}  // namespace tavrel
