#pragma once
// Setup's anchoring of the installed program: right after the lab's facts, make sure the
// running executable has a receipt that ties it to the signed release it was installed from.

#include <filesystem>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/release/update_entry.hpp"

namespace tavrel {

class Output;

/// With a get address in the facts and the program's own executable in place: nothing when its
/// receipt verifies under the pinned key; otherwise the update anchors it (`anchor_only`, its
/// lines discarded), and a changed receipt gives the keyed step "update.anchored". Never fails:
/// a failure is one warning ending in "; tavrel update may ask for --bootstrap-reason".
void anchor_installed_program(Output& out, const SetupHost& host, const Facts& facts,
                              const std::filesystem::path& config_dir, const UpdateEntry& update);

}  // namespace tavrel
