#pragma once
// The entry points of the modes of `dev` that the dispatcher and its neighbours (`up`, a clone
// that runs) hand a command line to. Each mode's folder defines its own; nothing here knows
// their insides, so the modes build on the core without the core building on them.

#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/core/run_status.hpp"

namespace tavrel::lab {

/// The handler of both targets: the lab target runs here; the site target goes to the site
/// seam. `steps` are the check records `up` kept (empty for `dev`).
Outcome run_dev_lab(const DevArgs& args, const std::vector<nlohmann::json>& steps, RunContext& ctx);

}  // namespace tavrel::lab

namespace tavrel::dev_product {

/// `dev <name> --target site`: a product runs here, any other name as one service.
Outcome run_dev_site_here(const DevArgs& args, RunContext& ctx);

}  // namespace tavrel::dev_product

namespace tavrel::dev_clone {

/// `dev --clone`: the checkout prepared, then with `--run` the development run from it, else the
/// checkout reported ({"repository", "branch", "commit"}).
Outcome run_dev_clone(const DevArgs& args, RunContext& ctx);

}  // namespace tavrel::dev_clone

namespace tavrel::app_doctor {

/// `dev <app> --doctor [--vm NAME]`: the result record printed (JSON or text); exit 0 when the
/// app is ready, 8 when not, 2 for a name neither an app nor a product. `leftovers` are the runs
/// of this PC that left routes behind, as the dispatcher read them.
Outcome run_dev_doctor(const DevArgs& args, RunContext& ctx, std::vector<dev_core::LeftoverRun> leftovers);

}  // namespace tavrel::app_doctor
