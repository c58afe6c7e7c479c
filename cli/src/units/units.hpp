#pragma once
// `tavrel issues units`: the installed copies of the loop's systemd user units compared with
// the ones this build carries (`status`), and brought in step (`sync`, `--install` enabling the
// sync timer, the health timer and the sessions service).

#include "cli/src/base/context/run_context.hpp"

namespace tavrel {

/// What `issues units` was asked.
struct UnitsRequest {
  bool sync = false;
  bool install = false;
};

/// The whole command on this machine's user systemd (Linux only; exit 5 elsewhere or without a
/// user session).
Outcome run_units_command(const UnitsRequest& request, RunContext& ctx);

}  // namespace tavrel
