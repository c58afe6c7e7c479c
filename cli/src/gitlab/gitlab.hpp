#pragma once
// The `gitlab`, `mr` and `links` commands as the command table calls them: every request goes
// to the portal with the person's client; GitLab itself is never called from here.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/gitlab/gitlab_grammar.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `gitlab status|connect|disconnect|repos|branches|mrs`: exit 4 without a session (before any
/// other check), 5 for `disconnect` without `--yes`, the portal's refusals as mapped.
Outcome run_gitlab_command(const grammar::Matches& matches, RunContext& ctx);
/// `mr open` and `mr show` in the run's current folder.
Outcome run_mr_command(const grammar::Matches& matches, RunContext& ctx);
/// `links`: the platform's tools the person may use.
Outcome run_links_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
