// The words of `ws`: every subcommand, argument and help text, and the conversion of the
// parser's matches into the family's cases. No I/O, so a test parses an argument list directly.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/ws/ws.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::ValueType;

namespace {

// The bare workspace argument of the commands that name one workspace.
Arg pick_arg() {
  // Not marked required, so leaving the name out is no usage error: the parsed case then carries
  // an empty optional. The id `workspace` is the same as in which_arg(), so text(m, "workspace")
  // reads either form.
  return Arg::positional_arg("workspace", "WORKSPACE",
                             "The workspace: `ws-<user>-<name>` or just `<name>`; default: the one you are in "
                             "(TAVREL_WORKSPACE, hostname)");
}

// The `--workspace` option; global, so that it is accepted before or after the other options.
Arg which_arg() {
  // Shares the id `workspace` with pick_arg(), so a command takes one of the two, not both. This
  // form suits commands whose positional slot is already taken, such as the app of `deploy` or the
  // script of `ps`.
  return Arg::option("workspace", "workspace", "WORKSPACE",
                     "The workspace (ws-<user>-<name>); default: TAVREL_WORKSPACE, else this machine's hostname")
      .with_global();
}

// Adds the two arguments that parse_wait() reads back by the ids `wait` and `timeout`; a
// subcommand whose case holds a WsWait needs both calls. The default of 1800 matches the one in
// WsWait and gives parse_wait() a number even when --wait was not typed.
Command& add_wait(Command& command) {
  return command.with_arg(Arg::flag("wait", "wait", "Wait until it is ready (or --timeout)"))
      .with_arg(Arg::option("timeout", "timeout", "TIMEOUT", "With --wait: seconds")
                    .with_time_limit()
                    .with_default("1800"));
}

// Starts a subcommand that takes its workspace through --workspace. The command is returned by
// value, so callers can chain further arguments onto it or keep it as a local.
Command with_which(std::string name, std::string about) {
  Command command(std::move(name), std::move(about));
  command.with_arg(which_arg());
  return command;
}

// Builds the `windows` level, whose words and argument ids parse_windows_command() looks up again
// as plain strings. Renaming one here without changing it there still compiles, but breaks the
// lookup.
Command windows_subcommands() {
  Command windows("windows", "The workspace's own Windows machine");
  windows.requiring_subcommand();
  Command status = with_which("status", "Where it is: state, URL, `ssh win`, SQL, logs, deploys");
  add_wait(status);
  Command attach = with_which("attach", "Attach one (or resume it): queued when no host has room, unless --no-wait");
  // The conflict refers to the id `wait`, which add_wait() declares just below. It covers --wait
  // alone: --timeout is not part of it.
  attach.with_arg(Arg::flag("no_wait", "no-wait", "Refuse (exit 5, code capacity) instead of queueing")
                      .with_conflicts({"wait"}));
  add_wait(attach);
  Command detach =
      with_which("detach", "Stop it now and delete it after the grace period (attach again before to keep it)");
  // The grace period has no default here, so leaving it out reaches the case as an empty optional,
  // distinct from a typed number, and the portal's own value can apply.
  detach
      .with_arg(Arg::option("grace_minutes", "grace-minutes", "GRACE_MINUTES",
                            "Minutes before it is deleted (default: the portal's)")
                    .with_time_limit())
      .with_arg(Arg::flag("now", "now", "Delete it now"));
  Command recreate = with_which(
      "recreate",
      "A fresh machine from the current baseline in place of this one (each lasts at most 11 days): the "
      "workspace's link kept, `ssh win` written again once ready");
  add_wait(recreate);
  Command touch = with_which("touch", "Counts as use (no idle stop)");
  Command ssh = with_which("ssh", "Write `ssh win` into the workspace again (a new certificate)");
  Command renew = with_which(
      "ssh-renew",
      "Renew `ssh win`'s certificate when it ends within --within-minutes (the generated ssh config runs this "
      "before each `ssh win`: an agent never meets an expired certificate)");
  // The default of 30 repeats the one in WinSshRenew, and parse_windows_command() reads this
  // argument as a required count, so it must stay when the help text or option changes.
  renew
      .with_arg(Arg::flag("quiet", "quiet",
                          "Print nothing (for ssh's `Match exec`); the exit code is 0 unless the renewal failed"))
      .with_arg(Arg::option("within_minutes", "within-minutes", "WITHIN_MINUTES",
                            "Renew when the certificate ends within this many minutes")
                    .with_time_limit()
                    .with_default("30"));
  Command ps = with_which("ps", "Run PowerShell on it: `tavrel ws windows ps -- Get-Service W3SVC`");
  // Declares its own `timeout` instead of calling add_wait(): the default is 60 seconds and there
  // is no --wait. Script words come after `--`, which keeps PowerShell's own dashes from being
  // taken as options of this command.
  ps.with_arg(Arg::option("file", "file", "FILE", "Read the script from this file (`-`: standard input)"))
      .with_arg(Arg::option("timeout", "timeout", "TIMEOUT", "Seconds").with_time_limit().with_default("60"))
      .with_arg(Arg::positional_arg("script", "SCRIPT", "The script").with_trailing().after_double_dash());
  Command logs = with_which("logs", "Its IIS and Event Log lines (the portal's observability, yours only)");
  // The id and the typed option differ for the last argument: the user writes --for, the parser
  // asks for `follow_for`. --since stays text such as `1h`, while --limit is typed as unsigned and
  // has no default.
  logs.with_arg(Arg::option("source", "source", "SOURCE", "iis or eventlog (default: both)"))
      .with_arg(Arg::option("since", "since", "SINCE", "").with_default("1h"))
      .with_arg(Arg::option("level", "level", "LEVEL", ""))
      .with_arg(Arg::option("grep", "grep", "GREP", ""))
      .with_arg(Arg::option("limit", "limit", "LIMIT", "").with_type(ValueType::kUnsigned))
      .with_arg(Arg::flag("follow", "follow", "").with_short('f'))
      .with_arg(Arg::option("follow_for", "for", "FOLLOW_FOR", "").with_time_limit().with_default("600"));
  Command deploy = with_which(
      "deploy",
      "Build <app> for a branch or merge request in tavrel-fleet (its recipe, the Windows runner), have the fleet "
      "sign and publish it, and install it with ov");
  // The conflict rules out giving both --branch and --mr, but cannot demand that one be present;
  // parse_windows_command() checks that part.
  deploy.with_arg(Arg::positional_arg("app", "APP", "The application's fleet name (morvane, valdrix…)").with_required())
      .with_arg(Arg::option("branch", "branch", "BRANCH", "").with_conflicts({"mr"}))
      .with_arg(Arg::option("mr", "mr", "MR", "").with_type(ValueType::kUnsigned));
  add_wait(deploy);
  Command deploy_status = with_which("deploy-status", "One deploy");
  deploy_status.with_arg(Arg::positional_arg("deploy", "DEPLOY", "").with_required());
  add_wait(deploy_status);
  // Built directly rather than with with_which(), as it concerns the portal's schema and no
  // particular workspace.
  Command describe("describe", "The portal's schema of these operations (MCP-ready)");
  // The list holds pointers because an initializer list of Commands would hold const copies that
  // could not be moved from. Each local is moved from here, so it must be complete before this
  // loop, and a new subcommand has to be added to the list to be reachable.
  for (Command* c : {&status, &attach, &detach, &recreate, &touch, &ssh, &renew, &ps, &logs, &deploy, &deploy_status,
                     &describe})
    windows.with_subcommand(std::move(*c));
  return windows;
}

// A group with a single word today; requiring_subcommand() makes a bare `ws repo` incomplete. Its
// counterpart in parse_ws_command() reads the workspace and the project from the nested matches.
Command repo_subcommands() {
  Command repo("repo", "Clone a repository into a workspace: `repo add` (wsrepo)");
  repo.requiring_subcommand();
  repo.with_subcommand(with_which("add", "Clone a GitLab repository into the workspace (idempotent)")
                           .with_arg(Arg::positional_arg("repo", "REPO", "The GitLab project: `group/project`")
                                         .with_required()));
  return repo;
}

Command worktree_subcommands() {
  Command worktree("worktree", "Add or remove a workspace's worktrees: `worktree add`, `worktree rm` (wsrepo)");
  worktree.requiring_subcommand();
  // Neither --branch nor --mr has to be given, unlike in `windows deploy`: with both left out, the
  // choice of branch is the portal's. Giving both is refused.
  worktree.with_subcommand(
      with_which("add", "Add a worktree of a cloned repository: a new or existing branch, or a merge request's")
          .with_arg(Arg::option("repo", "repo", "REPO", "The cloned repository (`tavrel ws repos` lists them)")
                        .with_required())
          .with_arg(Arg::option("branch", "branch", "BRANCH", "The branch (default: the portal's choice)")
                        .with_conflicts({"mr"}))
          .with_arg(Arg::option("mr", "mr", "MR", "A merge request's iid: its source branch").with_type(ValueType::kUnsigned))
          .with_arg(Arg::option("environment", "environment", "ENVIRONMENT", "An environment to bind to it")));
  // --force and --yes are separate flags and neither implies the other. The grammar requires
  // neither, so their absence arrives as false in WsWorktreeRm instead of a usage error.
  worktree.with_subcommand(
      with_which("rm", "Remove a worktree; refused when it has changes or unpushed commits unless --force")
          .with_arg(Arg::positional_arg("worktree", "WORKTREE", "The worktree's id (`tavrel ws repos` lists them)")
                        .with_required())
          .with_arg(Arg::flag("force", "force", "Throw away uncommitted or unpushed work"))
          .with_arg(Arg::flag("yes", "yes", "Really remove it")));
  return worktree;
}

Command credential_subcommands() {
  Command credential("credential",
                     "Issue or revoke the workspace's git credential; the value is never shown (wsrepo)");
  credential.requiring_subcommand();
  // `add` takes no credential value as an argument, since the workspace is all the request needs;
  // this keeps a secret off the command line.
  credential.with_subcommand(
      with_which("add", "Issue a new workspace credential (the old one stops working); the value is never shown"));
  credential.with_subcommand(with_which("rm", "Revoke it: git in the workspace gets no more GitLab tokens")
                                 .with_arg(Arg::flag("yes", "yes", "Really revoke it")));
  return credential;
}

// The positional counterpart of with_which(), for commands where the workspace is the main thing
// named, as in `ws stop review`.
Command picked(std::string name, std::string about) {
  Command command(std::move(name), std::move(about));
  command.with_arg(pick_arg());
  return command;
}

// An argument that was not given comes back as an empty optional and goes into the case unchanged,
// so defaults such as the current workspace are not resolved during parsing.
std::optional<std::string> text(const Matches& m, std::string_view id) { return m.value(id); }

// Works only on matches of a subcommand that went through add_wait(). With no options typed the
// result is {false, 1800}; with `--wait --timeout 60` it is {true, 60}. A timeout without --wait
// is kept, not refused.
std::expected<WsWait, CommandError> parse_wait(const Matches& m) {
  const auto timeout = TAVREL_TRY(required_count(m, "timeout"));
  return WsWait{m.flag("wait"), timeout};
}

// Turns the matches below `windows` into one case, comparing the word with the names given in
// windows_subcommands(). Each TAVREL_TRY ends the function with the error when a read fails, so no
// half-filled case is returned.
std::expected<WindowsCommand, CommandError> parse_windows_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  // Read before the word is known, so it also runs for `describe`, which declares no workspace;
  // this relies on value() giving an empty optional for an undeclared id.
  auto ws = text(m, "workspace");
  if (word == "status") {
    const auto wait = TAVREL_TRY(parse_wait(m));
    return WinStatus{ws, wait};
  }
  if (word == "attach") {
    const auto wait = TAVREL_TRY(parse_wait(m));
    // `attach --no-wait` gives no_wait true with a wait of {false, 1800}. The two flags are not
    // opposites: with neither typed, both are false and the request may queue without the program
    // waiting for it.
    return WinAttach{ws, m.flag("no_wait"), wait};
  }
  // `detach --now` leaves grace_minutes empty and sets now, while `detach --grace-minutes 15`
  // gives 15 and false.
  if (word == "detach") return WinDetach{ws, m.unsigned_value("grace_minutes"), m.flag("now")};
  if (word == "recreate") {
    const auto wait = TAVREL_TRY(parse_wait(m));
    return WinRecreate{ws, wait};
  }
  if (word == "touch") return WinTouch{ws};
  if (word == "ssh") return WinSsh{ws};
  if (word == "ssh-renew") {
    const auto within_minutes = TAVREL_TRY(required_count(m, "within_minutes"));
    return WinSshRenew{ws, m.flag("quiet"), within_minutes};
  }
  if (word == "ps") {
    const auto timeout = TAVREL_TRY(required_count(m, "timeout"));
    // `ps -- Get-Service W3SVC` yields the script words {"Get-Service", "W3SVC"}, no file and a
    // timeout of 60. The words stay separate here, and a call with neither file nor script still
    // parses.
    return WinPs{ws, text(m, "file"), timeout, m.values("script")};
  }
  if (word == "logs") {
    auto since = TAVREL_TRY(required_value(m, "since"));
    const auto follow_for = TAVREL_TRY(required_count(m, "follow_for"));
    // The values follow the field order of WinLogs. Source, level and grep have the same type, so
    // swapping two of them would compile and silently filter on the wrong thing.
    return WinLogs{ws,
                   text(m, "source"),
                   std::move(since),
                   text(m, "level"),
                   text(m, "grep"),
                   m.unsigned_value("limit"),
                   m.flag("follow"),
                   follow_for};
  }
  if (word == "deploy") {
    // Exactly one of the two names what to build; the grammar states only that they conflict.
    if (!m.present("branch") && !m.present("mr")) {
      // `deploy morvane` ends here, while `deploy morvane --mr 42` passes and yields an empty
      // branch with mr 42. Together with the grammar's conflict, this guarantees that a WinDeploy
      // from this parser names one source.
      return fail(usage_error("the following required arguments were not provided: --branch <BRANCH>"));
    }
    auto app = TAVREL_TRY(required_value(m, "app"));
    const auto wait = TAVREL_TRY(parse_wait(m));
    return WinDeploy{ws, std::move(app), text(m, "branch"), m.unsigned_value("mr"), wait};
  }
  if (word == "deploy-status") {
    auto deploy = TAVREL_TRY(required_value(m, "deploy"));
    const auto wait = TAVREL_TRY(parse_wait(m));
    return WinDeployStatus{ws, std::move(deploy), wait};
  }
  if (word == "describe") return WinDescribe{};
  // Catches a word that windows_subcommands() accepts but no branch above handles, so a new
  // subcommand needs an entry in both places.
  return fail(unknown_subcommand(word));
}

}  // namespace

void add_ws_grammar(Command& ws) {
  // A flag given twice is a usage error in every `ws` command, `ws windows` too.
  ws.with_flags_once();
  ws.with_subcommand(windows_subcommands());
  ws.with_subcommand(Command("list", "Your workspaces (and the templates, the quota)")
                         .with_arg(Arg::flag("all", "all", "Every workspace you may see (admins)")));
  // Declares --wait and --timeout itself instead of using add_wait(), because the default is 900
  // seconds and readiness here means a finished first boot. The ids `repos` and `ssh_keys` belong
  // to the options --repo and --ssh-key, which may be repeated: each use appends one value.
  ws.with_subcommand(
      Command("create", "Create one (idempotent: the same name is the same workspace), then --wait until it is ready")
          .with_arg(Arg::positional_arg("name", "NAME",
                                        "Its name (lowercase letters, digits and dashes): `main`, `review`")
                        .with_required())
          .with_arg(Arg::option("template", "template", "TEMPLATE",
                                "standard (default), minimal, or an operator template (admins)"))
          .with_arg(Arg::option("repos", "repo", "REPOS",
                                "A GitLab project to clone on first boot (`tavrel-lab/tavrel/ov`); repeat for several")
                        .with_append())
          .with_arg(Arg::option("ssh_keys", "ssh-key", "SSH_KEYS",
                                "A public SSH key (the key itself, or the path of a .pub file); repeat for several")
                        .with_append())
          .with_arg(Arg::flag("wait", "wait", "Wait until it is running and has finished its first boot (or --timeout)"))
          .with_arg(Arg::option("timeout", "timeout", "TIMEOUT", "With --wait: seconds")
                        .with_time_limit()
                        .with_default("900")));
  ws.with_subcommand(picked("start", "Start a stopped workspace"));
  ws.with_subcommand(picked("stop", "Stop a workspace (its disk stays)"));
  ws.with_subcommand(picked("rm", "Delete a workspace and everything in it"));
  // The flag typed as --run has the id `exec`, and the parser asks for it under that id.
  ws.with_subcommand(
      picked("ssh", "The ssh (or `herdr --remote`) command to reach it")
          .with_arg(Arg::flag("herdr", "herdr", "The `herdr --remote …` command (your agents' session) instead of plain ssh"))
          .with_arg(Arg::flag("exec", "run", "Run it now instead of only printing it")));
  ws.with_subcommand(picked("describe", "One workspace: state, access, template, repositories, worktrees"));
  Command agent("agent", "Agents in a workspace's herdr session");
  agent.requiring_subcommand();
  // The worktree is a required option here, whereas `worktree rm` takes it as a positional
  // argument. Kind and prompt stay empty when not given, leaving the agent to the portal's
  // default.
  agent.with_subcommand(
      with_which("start",
                 "Start an agent on a worktree of the workspace (a herdr tab, the agent in it, the optional first prompt)")
          .with_arg(Arg::option("worktree", "worktree", "WORKTREE", "The worktree's id (`tavrel ws describe` lists them)")
                        .with_required())
          .with_arg(Arg::option("kind", "kind", "KIND",
                                "The agent: claude, codex, opencode, pi, hermes… (default: the portal's)"))
          .with_arg(Arg::option("prompt", "prompt", "PROMPT", "Its first prompt")));
  ws.with_subcommand(std::move(agent));
  // `repos` lists and takes the workspace as a bare argument; `repo`, added next, is a separate
  // group that changes things and takes --workspace.
  ws.with_subcommand(picked("repos", "The repositories cloned in a workspace, with their worktrees"));
  ws.with_subcommand(repo_subcommands());
  ws.with_subcommand(worktree_subcommands());
  ws.with_subcommand(credential_subcommands());
  // Neither word below takes a workspace, so both are built without with_which().
  Command hosts("hosts", "The hosts workspaces run on: `hosts list`, `hosts projects` (wsrepo)");
  hosts.requiring_subcommand();
  hosts.with_subcommand(Command("list", "The hosts workspaces can run on: name, domain, whether new ones are accepted"));
  hosts.with_subcommand(
      Command("projects", "Make sure every developer's project exists on every enabled host (idempotent)"));
  ws.with_subcommand(std::move(hosts));
}

// Dispatches on the first word. Simple commands are read from `m`, while groups descend one level
// and read from the nested matches, where with_which() declared their arguments.
std::expected<WsCommand, CommandError> parse_ws_command(const Matches& matches) {
  auto [word, level] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *level;
  // Serves the commands built with picked(). Groups do not use it: they read `workspace` again
  // from their own nested matches. It also runs for words such as `list` that declare no such
  // argument.
  auto ws = text(m, "workspace");
  if (word == "windows") return WsCommand(TAVREL_TRY(parse_windows_command(m)));
  if (word == "list") return WsCommand(WsList{m.flag("all")});
  if (word == "create") {
    auto name = TAVREL_TRY(required_value(m, "name"));
    const auto timeout = TAVREL_TRY(required_count(m, "timeout"));
    // `ws create review` becomes the name `review`, no template, two empty lists, wait false and
    // timeout 900. An SSH key is kept as typed, so whether it is a key or a path is not settled
    // here.
    return WsCommand(WsCreate{std::move(name), text(m, "template"), m.values("repos"), m.values("ssh_keys"),
                              m.flag("wait"), timeout});
  }
  if (word == "start") return WsCommand(WsStart{ws});
  if (word == "stop") return WsCommand(WsStop{ws});
  if (word == "rm") return WsCommand(WsRm{ws});
  if (word == "ssh") return WsCommand(WsSsh{ws, m.flag("herdr"), m.flag("exec")});
  if (word == "describe") return WsCommand(WsDescribe{ws});
  if (word == "repos") return WsCommand(WsRepos{ws});
  if (word == "agent") {
    auto [sub, nested] = TAVREL_TRY(matched_subcommand(m));
    const Matches& a = *nested;
    // Checked before the required worktree is read, so an unhandled word is reported as such and
    // not as a missing argument.
    if (sub != "start") return fail(unknown_subcommand(sub));
    auto worktree = TAVREL_TRY(required_value(a, "worktree"));
    // Wrapped twice, first in the group's variant and then in WsCommand, mirroring the nesting
    // that the header declares.
    return WsCommand(
        AgentCommand(WsAgentStart{text(a, "workspace"), std::move(worktree), text(a, "kind"), text(a, "prompt")}));
  }
  if (word == "repo") {
    auto [sub, nested] = TAVREL_TRY(matched_subcommand(m));
    const Matches& r = *nested;
    if (sub != "add") return fail(unknown_subcommand(sub));
    auto repo = TAVREL_TRY(required_value(r, "repo"));
    return WsCommand(RepositoryCommand(WsRepoAdd{text(r, "workspace"), std::move(repo)}));
  }
  if (word == "worktree") {
    auto [sub, nested] = TAVREL_TRY(matched_subcommand(m));
    const Matches& w = *nested;
    if (sub == "add") {
      auto repo = TAVREL_TRY(required_value(w, "repo"));
      // `worktree add --repo group/project --mr 42` leaves the branch and environment empty and
      // sets mr to 42. With no branch and no mr the case is still valid.
      return WsCommand(WorktreeCommand(WsWorktreeAdd{text(w, "workspace"), std::move(repo), text(w, "branch"),
                                                     w.unsigned_value("mr"), text(w, "environment")}));
    }
    if (sub == "rm") {
      auto worktree = TAVREL_TRY(required_value(w, "worktree"));
      return WsCommand(
          WorktreeCommand(WsWorktreeRm{text(w, "workspace"), std::move(worktree), w.flag("force"), w.flag("yes")}));
    }
    return fail(unknown_subcommand(sub));
  }
  if (word == "credential") {
    auto [sub, nested] = TAVREL_TRY(matched_subcommand(m));
    const Matches& c = *nested;
    if (sub == "add") return WsCommand(CredentialCommand(WsCredentialAdd{text(c, "workspace")}));
    // A missing --yes is not a parse error; it travels as false, so the code that carries out the
    // case can tell it was not confirmed.
    if (sub == "rm") return WsCommand(CredentialCommand(WsCredentialRm{text(c, "workspace"), c.flag("yes")}));
    return fail(unknown_subcommand(sub));
  }
  if (word == "hosts") {
    // Both cases are empty structs, so the word alone decides and the nested matches are not read.
    auto [sub, nested] = TAVREL_TRY(matched_subcommand(m));
    if (sub == "list") return WsCommand(HostsCommand(WsHostsList{}));
    if (sub == "projects") return WsCommand(HostsCommand(WsHostsProjects{}));
    return fail(unknown_subcommand(sub));
  }
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
