/*
 * Declares what `tavrel work` accepts and turns the resulting matches into one WorkCmd. The two
 * functions are a pair tied by argument ids and subcommand names: add_work_grammar registers
 * strings such as "no_agent" or "session", and parse_work_command looks up the same strings, so a
 * rename has to be made in both. Rules between options are stated in the grammar; the parser
 * copies values and checks none of them.
 */
#include "cli/src/work/work_grammar.hpp"

namespace tavrel {
using grammar::Arg;
using grammar::Command;

void add_work_grammar(Command& work) {
  work.placeholder = false;
  work.subcommand_required = false;
  // A target may take two words, as in `project branch`, so the positional collects a list.
  // --no-agent and the two agent options exclude each other, declared from both sides.
  work.with_arg(Arg::positional_arg("target", "TARGET",
                                    "An issue or merge request URL, `project#issue`, `project!mr`, or "
                                    "`project branch` (project: a GitLab path such as tavrel-lab/tavrel/ov, "
                                    "or the short name of a checkout in ~/src)")
                    .with_append())
      .with_arg(Arg::option("agent", "agent", "AGENT", std::string(kAgentKindHelp)).with_conflicts({"no_agent"}))
      .with_arg(Arg::option("prompt", "prompt", "PROMPT", "The agent's first prompt").with_conflicts({"no_agent"}))
      .with_arg(Arg::flag("no_agent", "no-agent", "Only the worktree: no herdr tab, no agent")
                    .with_conflicts({"agent", "prompt"}));

  work.with_subcommand(
      Command("targets", "Discover local worktrees, agent programs and recorded VMs without starting anything")
          .with_arg(Arg::option("vm", "vm", "VM", "Check the system tools on this running Windows VM (read-only)")));
  // --dir, --pick and --vm are three ways to say where the worktree is, and they exclude each
  // other. --pick is accepted only with --launch, and --vm and --user only together, so `--vm a`
  // without a user is refused. None of the three is required by the grammar.
  work.with_subcommand(
      Command("session", "Check or open a terminal agent at the root of the current Git worktree")
          .with_arg(Arg::option("agent", "agent", "AGENT",
                                "An installed interactive agent on this machine (agy uses Gemini 4 Neon Medium)")
                        .with_required()
                        .with_values({{"codex", ""}, {"claude", ""}, {"hermes", ""}, {"opencode", ""},
                                      {"pi", ""}, {"agy", ""}}))
          .with_arg(Arg::option("dir", "dir", "DIR", "Absolute path of a Git worktree root on this machine")
                        .with_conflicts({"pick", "vm"}))
          .with_arg(Arg::flag("pick", "pick", "Choose a worktree under ~/src in the terminal")
                        .with_requires({"launch"})
                        .with_conflicts({"dir", "vm"}))
          .with_arg(Arg::option("vm", "vm", "VM", "Connect to this local VM and choose a worktree in the Windows terminal")
                        .with_requires({"user"})
                        .with_conflicts({"dir", "pick"}))
          // A login that looks like an option reaches the session's check, which refuses it by name.
          .with_arg(Arg::option("user", "user", "USER", "Personal Windows SSH login on that VM")
                        .with_requires({"vm"})
                        .with_hyphen_values())
          .with_arg(Arg::flag("launch", "launch",
                              "Run interactively as the current developer, without a prompt or extra permissions")));
  work.with_subcommand(Command("ls", "Every worktree under ~/src: branch, ahead/behind, changed files"));
  work.with_subcommand(
      Command("rm",
              "Remove a worktree (by branch, folder name, repo/branch or path); refuses when it has changes "
              "or unpushed commits")
          .with_arg(Arg::positional_arg("worktree", "WORKTREE", "").with_required())
          .with_arg(Arg::flag("force", "force", "Remove it even with uncommitted changes or unpushed commits")));
}

// Reads the subcommand's own matches when there is one, otherwise the matches of the `work` level
// as the start form.
WorkCmd parse_work_command(const grammar::Matches& matches) {
  WorkCmd cmd;
  const grammar::Matches* sub = matches.subcommand();
  const auto& name = matches.subcommand_name();
  if (sub != nullptr && name) {
    if (*name == "targets") {
      cmd.sub = TargetsSub{sub->value("vm")};
    } else if (*name == "session") {
      SessionArgs args;
      // The grammar requires --agent, so the empty fallback only serves to fill a plain string.
      args.agent = sub->value("agent").value_or("");
      if (auto dir = sub->value("dir")) args.dir = std::filesystem::path(*dir);
      args.pick = sub->flag("pick");
      args.vm = sub->value("vm");
      args.user = sub->value("user");
      args.launch = sub->flag("launch");
      cmd.sub = std::move(args);
    } else if (*name == "ls") {
      cmd.sub = LsSub{};
    } else if (*name == "rm") {
      cmd.sub = RmSub{sub->value("worktree").value_or(""), sub->flag("force")};
    }
    // start keeps its defaults here. A subcommand name without a branch above would return with
    // sub empty, which reads as the start form without targets.
    return cmd;
  }
  cmd.start.target = matches.values("target");
  cmd.start.agent = matches.value("agent");
  cmd.start.prompt = matches.value("prompt");
  cmd.start.no_agent = matches.flag("no_agent");
  return cmd;
}

}  // namespace tavrel
