#pragma once
// `tavrel components`: what the system installed on this computer, each component checked
// against its signed source (`components`), what the installed release brought (`components
// notes`) and the update of the chosen ones (`components update`). The desktop application
// reads the `--json` forms.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/components/components_update.hpp"
#include "cli/src/services/machine_checks/setup_probes.hpp"
#include "cli/src/services/release/update_entry.hpp"

namespace tavrel {

/// The options and subcommands of `components`.
void add_components_grammar(grammar::Command& components);

/// What `components` was asked: the list, `update` with its arguments, or `notes`.
struct ComponentsArgs {
  enum class Command { kList, kUpdate, kNotes };
  Command command = Command::kList;
  ComponentsUpdateArgs update;
  bool check_images = false;
};

/// The parsed `components` command line.
ComponentsArgs parse_components_args(const grammar::Matches& matches);

/// The `components` handler: machine setup's probes answer for the pieces setup installs, and
/// `update` runs the CLI's own update in this process through `update`.
Outcome run_components(const ComponentsArgs& args, RunContext& ctx, const SetupProbes& probes,
                       const UpdateEntry& update);

}  // namespace tavrel
