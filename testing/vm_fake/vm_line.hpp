#pragma once
// One `vm` command line as a test runs it: parsed against the whole `vm` tree with the global
// --json, then routed by the front, over this computer's host or over a context the test built.

#include <string>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/core/vm_context.hpp"

namespace tavrel::testing {

/// "vm <args>" with the host `run_vm_family` makes from the run; a parse failure is exit 2.
Outcome run_vm_line(std::vector<std::string> args, RunContext& run);
/// "vm <args>" over `vm` (its run is the one the line runs in).
Outcome run_vm_line(std::vector<std::string> args, VmContext& vm);

}  // namespace tavrel::testing
