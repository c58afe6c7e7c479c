#pragma once
// The command line of `tavrel work`: the start form and `targets`, `session`, `ls`, `rm`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/work/work_run.hpp"
#include "cli/src/work/work_session.hpp"

namespace tavrel {

/// The help of `--agent` wherever a worktree's agent kind is chosen (`work`, `fix start`).
inline constexpr std::string_view kAgentKindHelp =
    "The agent kind: a kind from /etc/tavrel/agents.json, see `tavrel agents status` (default: "
    "TAVREL_DEFAULT_AGENT, else claude)";

/// `work targets [--vm NAME]`.
struct TargetsSub {
  std::optional<std::string> vm;
};
/// `work ls`.
struct LsSub {};
/// `work rm WORKTREE [--force]`.
struct RmSub {
  std::string worktree;
  bool force = false;
};

/// A parsed `work` command: a subcommand, or the start form.
struct WorkCmd {
  std::optional<std::variant<TargetsSub, SessionArgs, LsSub, RmSub>> sub;
  StartArgs start;
};

/// Adds the arguments and subcommands of `work` to its command.
void add_work_grammar(grammar::Command& work);

/// The `WorkCmd` of the matches of the `work` level.
WorkCmd parse_work_command(const grammar::Matches& matches);

}  // namespace tavrel
