// Command catalogue entries: Develop runs, workspaces, worktrees, fixes and VM updates.

#include "cli/src/describe/catalogue_row.hpp"

namespace tavrel::describe {

// Adds one group of command descriptions to a JSON table that the caller owns. Each row is plain
// data: the command line as a person types it, prose on what it does, in most rows the shape of
// its result, and the command paths the row speaks for. The function builds the rows as one braced
// list and hands them with the table to `append_rows` in a single call. It returns nothing and
// runs none of the commands, so its effect reaches the caller through `table`. Exit codes, limits
// and defaults here are text, which must be edited together with the behaviour it describes.
void append_develop_workspace_entries(nlohmann::json& table) {
  // The fields are designated initializers, which C++ accepts only in the order the row type
  // declares them, so a new row keeps `command`, `does`, `result`, `covers`, `mcp`. A field left
  // out takes its default: `env rm` gives no `result`, and `vm checkpoint` alone sets `mcp`.
  // `covers` holds the command words without `tavrel`, options or arguments. One row can stand for
  // several commands: the `ws list` row names seven paths, from `ws list` to `ws ssh`, while `ws
  // windows *` uses a single pattern for its subcommands. A subcommand added to a row that lists
  // its paths needs its own entry there. Windows paths double each backslash because these are
  // ordinary string literals.
  append_rows(table, {
      {
       .command = "tavrel develop tests",
       .does = "the lab scenarios and the last CI run",
       .result = "{tests, run_all_command, repository, ci}",
       .covers = {"develop tests"},
      },
      {
       .command = "tavrel develop run-tests --yes",
       .does = "starts the scenarios pipeline in the CI and returns at once; refused without --yes (it uses compute)",
       .result = "{id, status, url}",
       .covers = {"develop run-tests"},
      },
      {
       .command = "tavrel develop builds",
       .does = "your open merge requests of the applications group with their head pipeline",
       .result = "{source, builds}",
       .covers = {"develop builds"},
      },
      {
       .command = "tavrel env rm [id]",
       .does = "deletes it (a queued one is cancelled); idempotent",
       .covers = {"env rm"},
      },
      {
       .command = "tavrel ws windows status|attach|recreate|detach|touch|ssh|ps|logs|deploy|deploy-status|describe [--workspace W]",
       .does = "the workspace's own Windows machine: attach (queued when no host has room; `--no-wait` refuses), `ssh win` written into the workspace, PowerShell, IIS/Event Log lines, `deploy <app> --branch B|--mr N` (the merge request is read with the person's own GitLab account, built by `tavrel-fleet` with the application's recipe without secrets, signed and published by the fleet, and installed by `ov`; the steps and stable codes are in `WindowsDeploy`), and detach (deleted after the grace period); the default workspace is `TAVREL_WORKSPACE` or the host name.",
       .result = "WindowsMachine | {code, stdout, stderr} | WindowsDeploy",
       .covers = {"ws windows *"},
      },
      {
       .command = "tavrel ws list [--all] | create <name> [--template T] [--repo PROJECT]... [--ssh-key KEY|FILE]... [--wait [--timeout S]] | start|stop|rm|describe [workspace] | ssh [workspace] [--herdr] [--run]",
       .does = "the person's workspaces; `list` shows them with the templates and the quota; `create` is for an admin or operator with workspace access and is idempotent, and with `--wait` it polls until the workspace is running and booted, exit 3 on timeout; `start`, `stop`, `rm`; `describe` gives state, access, repos and worktrees; `ssh` prints the `ssh` or `herdr --remote` command from the workspace's access, `--run` runs it, and it refuses a stopped workspace with next = `ws start`; a workspace is named by its id (`ws-<user>-<name>`), by its short name, or by nothing inside one.",
       .result = "WorkspaceList | Workspace | {id, removed} | {id, command, kind, host, user}",
       .covers = {"ws list", "ws create", "ws start", "ws stop", "ws rm", "ws describe", "ws ssh"},
      },
      {
       .command = "tavrel ws agent start --worktree W [--kind K] [--prompt TEXT] [--workspace WS]",
       .does = "starts an agent (a kind from /etc/tavrel/agents.json: tavrel agents status) on a worktree of the workspace: a herdr tab, the agent in it, the optional first prompt",
       .result = "{name, …}",
       .covers = {"ws agent start"},
      },
      {
       .command = "tavrel work <issue or MR URL | project#issue | project!mr | project branch> [--agent K] [--prompt TEXT] [--no-agent]",
       .does = "it runs inside a workspace, with no portal call and no login; it clones `~/src/<repo>` if missing (with `git-credential-tavrel`); it makes the branch: for an issue `<iid>-<slug of the title>` from the default branch, for a merge request `mr-<iid>` from `merge-requests/<iid>/head`, for a branch the existing one or a new one; it makes the worktree `~/src/<repo>.worktrees/<branch>`, with worktrunk and its hooks when `wt` and `.config/wt.toml` are there, else with `herdr worktree create`, else with `git worktree add`; then it opens a herdr tab in the worktree and starts the agent (`--agent`, else `TAVREL_DEFAULT_AGENT`, else `claude`) with the optional prompt; it is idempotent: run again, it resumes at the missing step; `project` is a GitLab path (the example given is `tavrel-lab/tavrel/ov`) or the short name of a checkout in `~/src`.",
       .result = "{target, project, repo, repo_dir, cloned, branch, base, worktree: {path, created, via}, workspace, tab, agent}",
       .covers = {"work"},
      },
      {
       .command = "tavrel work session --agent NAME [--dir ROOT | --pick | --vm VM --user USER] [--launch]",
       .does = "check a local worktree and agent, or check a running VM for personal SSH access. The VM user chooses a worktree inside Windows. Only --launch in a personal terminal starts an interactive session, one per worktree. The agy option uses Gemini 4 Neon Medium.",
       .result = "{agent, launched, worktree?, branch?, vm?, user?}",
       .covers = {"work session"},
      },
      {
       .command = "tavrel work targets [--vm NAME]",
       .does = "The default when tavrel has no command. Discover this machine's worktrees, Git, agent programs and local VMs. Only --vm checks system tools on a running VM. Never boots a VM or starts an agent.",
       .result = "{local, vms}",
       .covers = {"work targets"},
      },
      {
       .command = "tavrel work ls",
       .does = "every worktree under ~/src/*.worktrees: branch, upstream, ahead, behind, changed files, unpushed commits",
       .result = "{worktrees: [{repo, branch, path, upstream, ahead, behind, changed, unpushed}]}",
       .covers = {"work ls"},
      },
      {
       .command = "tavrel work rm <worktree|branch|repo/branch|path> [--force]",
       .does = "it removes a worktree (with `herdr worktree remove` when herdr knows it, else with `git worktree remove`) and prunes, or a clone of its own that the issue loop made for an agent (its folder, `via` `clone`); it refuses (exit 5, `data.code` `dirty` or `unpushed`, next = the `--force` command) when the worktree has uncommitted changes or commits on no remote; the branch stays, and only a merge request's local `mr-<iid>` is deleted.",
       .result = "{removed, branch, branch_deleted, via}",
       .covers = {"work rm"},
      },
      {
       .command = "tavrel fix start <issue URL | project#issue> [--agent K] [--no-agent]",
       .does = "it runs inside a workspace; it makes `tavrel work`'s worktree on `<iid>-<slug>` and its agent, plus `.tavrel/fix-context.md` in the worktree (git-ignored, never committed) holding the issue's text quoted as untrusted data, the environment and version from the issue's footer, and the working rules; the agent's first prompt points at that file; it is idempotent: run again, it resumes the same worktree, leaves a running agent alone, restarts one that is gone, and says what is not pushed yet; it reads the issue with the person's own GitLab account.",
       .result = "{issue: {iid, title, url}, project, branch, worktree: {path, created}, context: {file, written}, tab, agent, changed, unpushed}",
       .covers = {"fix start"},
      },
      {
       .command = "tavrel fix done [--draft]",
       .does = "it works in a fix worktree; it refuses with exit 5 and code `dirty` (with `data.files`) or `nothing_committed` when files are not committed or there is no commit yet, and it refuses on the project's main branch; it pushes the branch with `git push -u origin HEAD`, never forced; it opens the merge request as the person, with `Closes #<iid>`; it is idempotent: an open merge request is returned; it never merges.",
       .result = "{issue, branch, pushed, created, merge_request}",
       .covers = {"fix done"},
      },
      {
       .command = "tavrel fix ls",
       .does = "your fix worktrees (those with .tavrel/fix-context.md): issue, title, branch, pushed or not, changed files, unpushed commits, and the merge request's state when the portal can read it",
       .result = "{fixes: [{issue, title, project, branch, path, pushed, changed, unpushed, merge_request}]}",
       .covers = {"fix ls"},
      },
      {
       .command = "tavrel vm lines [<name>] [--app APP]...",
       .does = "the builds each application has on the lab's lines (next, release: Ruriva tavrel-lines, tags <X.Y.Z>-<line>.<n>) and released (tavrel), read from GET /api/devvm/lines (tavrel-devs and admins), against what the VM runs and what its config wants; read-only",
       .result = "{name, applications: [{app, running: {version, line}|null, wanted, lines: {next|release: {version, pushed_at, age_seconds, newer, kind: update|replace|downgrade|same, downgrade}|null}, released: {version, pushed_at, age_seconds, newer, kind, downgrade}|null, rollback: {possible, to, taken_at, why}|null}], rollback: {possible, checkpoint, taken_at, why, apps: [{app, from, to}]}|null, next}; newer is semver (prerelease included: an older build of a line is never newer), downgrade an older release; rollback is the checkpoint the latest vm update took (per application: the ones it changed), possible while the hypervisor still has it (why says it is gone or cannot be read)",
       .covers = {"vm lines"},
      },
      {
       .command = "tavrel vm update [<name>] [--app APP]... [--reinstall] | --all [--yes]",
       .does = "it updates applications of a running VM in place, data and users staying, when the VM is enrolled in the ov fleet; each application goes to the newest build of its line (the configuration's `APP=next|release`, else the line it runs on) or to the chosen version; without `--yes`: exit 5, listing the changes as `data.plan`; with `--yes` it takes a hypervisor checkpoint of the whole VM named `tavrel-before-update-<UTC time>`: Hyper-V `Checkpoint-VM`, production, else standard; libvirt an internal qcow2 snapshot, `virsh snapshot-create-as` live, else `qemu-img snapshot` with the VM shut down for it; it is refused (exit 5, nothing changed, `data.hint`) when the VM's volume has not 5 GiB plus the VM's memory free, or when a checkpoint fails; then it deletes the older `tavrel-before-update-*` (one per VM; checkpoints with other names are never touched) and saves the checkpoint and the replaced versions in `vms/<name>/rollback.json`; it PUTs the versions through `/api/devvm/eph/{host}` and waits for the portal's run of the fleet pipeline (minutes); it reads the ov agent's files in the guest, none of which holds secrets: `installer\\pending-transaction.json`, the newest `runs\\<id>\\status.json`, and `deployments\\agent-<app>\\<host>.json` of environment `devvm`; the interval comes from `<root>\\config\\agent.yaml` and the root from `ov host status --format json`; it never runs `ov agent check`, whose registry credentials are LocalSystem's; it restarts the `VUZazaRoriv` service once, and only when no transaction is open and no run is live; it names `vm.agent_busy` (a busy agent is waited for), `vm.agent_started` (a stopped service is started, not restarted) and `vm.agent_restarted`; it waits until each application's `devvm` deployment succeeded at the wanted version; a run after the request that failed on an application fails that application, with the agent's error verbatim; the wait is `TAVREL_VM_BOOT_MINUTES` (20), or two of the agent's polls when that is longer; `--all` leaves out an older build (a downgrade is not an update); a named application going to an older release needs the agent's consent (`allow_downgrade` in `agent.yaml`, from the fleet), else exit 5 before anything changes; then it checks the application's services; progress lines: \"{type: progress, id: the VM, phase: vm.update_checkpoint|vm.update_request|vm.update_agent|vm.update_check, done, total: 4}\"; exit 1 with the same data when an application failed, with next naming `tavrel vm rollback`; `--reinstall` (with `--app` only) installs the named applications again at the version they run; it is the repair of the doctor's site check `args.reinstall` (an installed application whose service is missing or whose path answers 5xx); the fleet is not asked; the agent's `devvm` deployment record of each application is renamed `<file>.reinstall` while the agent is idle (busy: exit 5, nothing changed; progress `vm.update_reinstall`); then come the same checkpoint, wait and check.",
       .result = "{name, updated: [{app, from, to, line, outcome: updated|replaced|downgraded|reinstalled|failed, reason, healthy}], checkpoint: {name, taken_at, kind: production|standard|live|disk}, rollback: {apps: [{app, version}], file}, ok, failed: [app], next, hint, site_data: <as vm up>, site_cert: <as vm up>}; data.plan entries carry kind: update|replace|downgrade; every failure has data.hint, a plain sentence for a person without a terminal",
       .covers = {"vm update"},
      },
      {
       .command = "tavrel vm rollback [<name>] [--yes]",
       .does = "it brings back the checkpoint that the latest `vm update` took: the whole VM as it was before the update, data included; what was done on the site since is lost; it is refused (exit 5, `data.hint`) when no update took one or the hypervisor no longer has it; without `--yes`: exit 5 with data \"{name, plan: [{app, from, to, line}], checkpoint: {name, taken_at}, hint}\"; with `--yes`, after the memory rule (the VM's own memory comes back), it turns the VM off and restores the checkpoint (Hyper-V `Restore-VMSnapshot`; libvirt `snapshot-revert` or `qemu-img snapshot -a`); it PUTs the saved versions through `/api/devvm/eph/{host}` and waits for the fleet's run while the VM is off, so that the ov agent never sees the update's versions again; a failure leaves the VM off at the checkpoint and the checkpoint in place, so the command can run again; it records the versions and deletes the checkpoint (one rollback per update); it starts the VM, waits for the guest and its host-only address, checks the site's name, and puts the VM's site certificate back when the served one is not its own; progress lines: \"phase: vm.rollback_restore|vm.rollback_request|vm.rollback_start|vm.rollback_check, total: 4\".",
       .result = "{name, rolled_back: [{app, from, to, line, outcome: restored}], checkpoint: {name, taken_at, kind}, lost_since, site: {state: ok|warn|fail, message, hint}, ok, failed: [], next, site_data: <as vm up>, site_cert: <as vm up>}",
       .covers = {"vm rollback"},
      },
      {
       .command = "tavrel vm checkpoint [<name>] [--yes]",
       .does = "it takes a checkpoint of the whole local VM now (Hyper-V production checkpoint, else standard; libvirt snapshot) and keeps it as the VM's rollback point, so that `tavrel vm rollback` brings the VM back to it; it deletes the earlier checkpoint that this program took of the VM (one per VM); it is refused when the disk lacks 5 GiB plus the VM's memory, and over the checkpoint of an update that did not finish; without `--yes` nothing is taken: exit 5 with data \"{name, replaces, hint}\".",
       .result = "{name, checkpoint: {name, taken_at, kind}, replaced}",
       .covers = {"vm checkpoint"},
       .mcp = "vm_checkpoint",
      },
  });
}

}  // namespace tavrel::describe
