// Command catalogue entries: Development runs and lab environments.

#include <string>
#include <string_view>

#include "cli/src/describe/catalogue_row.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::describe {

namespace {

// Adds the help rows for `tavrel dev` and `tavrel env` to the caller's JSON table, most of them as
// plain literals. Two descriptions quote a host name held in a constant, so dev_lab_does and
// dev_site_does join them at run time and return views that the matching rows use as their `does`
// text. Each helper keeps its joined string in a function-local static, built on the first call
// and reused afterwards; that is the only state kept here. The helpers do not depend on each other
// and run while the row list is being built, before append_rows is entered. This first one
// describes `--target lab`.
std::string_view dev_lab_does() {
  // Three pieces are joined: text, devkit::kPublicGitHost, text. The compiler merges only
  // neighbouring string literals, so a named constant in the middle needs a join at run time. The
  // first piece ends with an opening parenthesis and a backtick and the last begins with the
  // closing pair, so a host of `h` reads as (`h`) in the finished sentence; keep both halves when
  // editing either piece. Being static, the string is built once, on the first call, and C++ makes
  // that initialisation safe when threads arrive together. If the join throws, the static stays
  // uninitialised and the next call tries again.
  static const std::string text = joined_text({"with `--clone` it gets the catalog repository from the public GitLab host (`", devkit::kPublicGitHost, "`) with the developer's Git credentials into `~/src`, reusing the matching checkout; it takes the service from the repository's recipe in the central app catalog (the portal's, else the built-in copy; `--repo-devfile`: the repository's own `.tavrel/dev.yaml` instead); it creates or resumes `<user>-<branch>` (queued when the host is full: exit 3, run it again); it routes the service's paths to this machine over Netbird; it stops the environment's copy; it writes the service's configuration (rendered keys + Vault secrets with your identity); it prints what to run."});
  // The string converts to a view without copying its characters, so the caller gets a pointer
  // into `text`. That is valid because `text` is static and lives until the program's static
  // objects are destroyed; with an ordinary local string the view would dangle as soon as the
  // function returned, before the row could be used.
  return text;
}

// Supplies the `does` text of the `--target site` row, which explains developing a service on this
// PC against the local VM, including the `--in-site` variant that runs it inside the VM. It works
// as dev_lab_does does: the first call joins the text, later calls return a view of the same
// characters. It is a function and not a namespace-scope string, so the text is built only when it
// is first asked for and does not depend on the order in which globals of different source files
// are initialised.
std::string_view dev_site_does() {
  // The constant in the middle is kNodeDownloadSite, so the help names the same download host as
  // the constant and follows it when it changes. Its backticks and parentheses are split across
  // the outer pieces, the opening ones at the end of the first and the closing ones at the start
  // of the last. The last piece goes straight on with a comma, so spaces and punctuation at the
  // joins have to be written in the pieces themselves. The text covers start, sync, failure and
  // release of one mode, so a change to what `--release` or `--stop` restores touches several
  // clauses of it.
  static const std::string text = joined_text({"it develops one service on this PC against your local site instead of a remote lab; `host_proxy` apps get a per-service Traefik dynamic route in the VM to this PC (host-only network) and the service's local config, with the replaced Windows services stopped; `--run` starts it and removes the route when it ends; `--release`/`--stop` restores (safe to repeat, also after a crash); `remote_ssh` apps (.NET 4.8 / IIS) print the SSH and editor connection; the local config uses a per-VM SQL login, `tavrel_dev`: made in the VM's SQL Server through the guest, `db_owner` of the app's databases only, its password kept on this PC and never printed, SQL authentication turned on if it was off (a PC is not in the VM's Windows domain); render/vault keys come from the values the VM's agent rendered, and a render key that it lacks fails the start; a dotenv config's values are also the `--run` environment; `--doctor` reports `sql_login`; `--in-site` (with `--run` or `--release`; for a recipe with `in_site`: the frontend of `tavrelng`, one service) runs the service INSIDE the VM instead, edited here; the guest is prepared first: the catalog's Node from the public Node.js download host (`", kNodeDownloadSite, "`), the folder mirrored over SSH with your device key, `npm ci` through the lab's npm proxy when the lockfiles changed or with `--reinstall-deps`; then the route leads to the VM's loopback, and the configuration (`.env*` files included) is synced too; every save is pushed (deletes too), a failing sync is tried again, the log is streamed masked; the end stops the guest's process tree and puts the site's own service back; `--release --in-site` does the same from names alone, also without the checkout."});
  // As in dev_lab_does, the view refers to the static string, so it may be kept after the call,
  // and a second call returns the same characters at the same address. The string is const, so
  // nothing can change or reallocate it under a view handed out earlier.
  return text;
}

}  // namespace

// Passes the development and environment rows to append_rows for the caller's table. The first
// call also builds the two joined descriptions; later calls reuse them and differ in nothing else.
// The function sits outside the unnamed namespace because other source files call it, while the
// two helpers inside have internal linkage and cannot clash with names elsewhere. The two groups
// describe one mechanism at two levels: `env route set` is the explicit form of what `tavrel dev`
// does when it routes a service to this machine, and `dev --release`, like `env route rm`, gives
// the service back to the environment's own copy.
void append_dev_environment_entries(nlohmann::json& table) {
  // Eleven rows share the covered path `dev`, one for each way of calling it, so `covers` does not
  // identify a row here and `command` is what tells them apart. The `env` rows each cover one path
  // of their own. Some rows have no `result`, among them `dev --status` and `env stop`, and leave
  // that member at its default. `does` takes a literal in most rows and the view from a helper in
  // two, so its type has to accept both. In the task row the escaped quotes belong to the text:
  // they mark SQL fragments, state names and log lines, while backticks mark options and file
  // names.
  append_rows(table, {
      {
       .command = "tavrel dev <product> --run [--vm NAME]",
       .does = "start the product from this worktree against your local VM (the default). For Tavrel NG use tavrel dev tavrelng --run. Specify --target lab for remote service workflows.",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target lab [--clone] [--branch B] [--profile P] [--no-wait] [--timeout S] [--address IP] [--repo-devfile]",
       .does = dev_lab_does(),
       .result = "{environment, browse, config: {file, keys}, run: {dir, command, commands: {posix, powershell}, env}, next, check?}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target site --clone --branch NAME",
       .does = "prepare the upstream branch in a separate folder at its current commit, without changing your normal checkout. Review it before running trusted code.",
       .result = "{repository, branch, commit, build_script?}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <app> --target site [--vm NAME] [--review-id ID] (--clone --branch NAME [--run] | --iis preview | --export-changes)",
       .does = "Windows projects: pin a reviewed branch before copying it into its own VM folder, then use its review_id for preview or export even offline. Restore the shared installed DLL with --iis restore without an ID.",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target lab --run",
       .does = "the same, then starts the service (mise; process_env and NODE_EXTRA_CA_CERTS in its process environment) and checks it answers through the environment",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target lab --check",
       .does = "closed loop: the local port listens and each path answers at https://<environment><path>",
       .result = "{environment, url, check: {checked, answers}}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target lab --release",
       .does = "removes the route; the environment starts its own copy again",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <app-or-service> --status [--vm NAME]",
       .does = "read supervised development runs on this PC, optionally restricted to one VM. Naming a VM selects the local site and conflicts with --target lab.",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <app-or-service> --doctor [--vm NAME]",
       .does = "a read-only check that this PC can develop the app against your local site (My site): the VM runs and its name reaches it, the toolchain of the catalog manifest is here, the apps it depends on answer at their path through the site (else their Windows services run in the VM), its databases answer and Traefik can take a route; each failed check has a plain hint; the exit code is 8 when not ready.",
       .result = "{app, product, scope, repository, dev_mode, recommended_mode, ready, vm, checks: [{id, ok, blocking, hint, cause? (unfinished_run: left by an earlier run of this PC that did not finish putting the site back), fix? ({action, argv}: install_mise, release_leftovers)}], hints, toolchain, depends_on: [{app, healthy}], unfinished (null, or that earlier run: {product, state: crashed|stop_incomplete, services, fix})}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> [--target site] [--vm NAME] [--run] [--check] [--release|--stop] [--in-site [--reinstall-deps]]",
       .does = dev_site_does(),
       .result = "{target, mode, vm, service, route, browse, config, run}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel dev <service> --target site [--vm NAME] --exec -- <command...> | --task NAME [--param KEY=VALUE]... [--no-restore-point] | --task-undo [--restore-point ID]",
       .does = "it runs one command for a `host_proxy` service, in its folder of the current checkout (the desktop: its chosen folder), with exactly the runtime environment that `--run` gives it, whether its development run is going on or not; that environment is: its toolchain (`mise exec` for a non-Python service; a Python service runs the program of its venv, found on the command's own `PATH`); its dependencies and venv prepared as a start does; its configuration file rendered first by the same connection as a start but with no route (SQL Server's port for this PC, the VM's values, the developer SQL login; the port is closed again at the end when this command opened it); a dotenv file's values, `process_env` and `NODE_EXTRA_CA_CERTS` in the command's environment; standard input closed; output streamed as it is (with `--json`: `dev.log` lines \"{service, stream, line}\"), masked with the configuration's secrets; the exit code is the command's (a failure of the command is not reported as an error of this CLI); `--task` runs a catalog task of the service, of the form tasks: {name: {run: argv or line with {param} placeholders, params: [{name, label, required}], db: none|read|write, description}}; a param value is one argument, one line, never starting with a hyphen; a db write task first takes a restore point, a SQL Server database snapshot of exactly the databases that the service's configuration names, named \"<db>_tavrel_rp_<UTC time>\", one per database; the newest replaces ours that are older; the VM checkpoint is not used; such a task is refused (exit 5, `data.state` \"restore_point_unavailable\") when it cannot take one, unless `--no-restore-point`; `--task-undo` reverts those databases to the newest restore point (or `--restore-point ID`): \"SINGLE_USER WITH ROLLBACK IMMEDIATE\" (open connections closed), \"RESTORE FROM DATABASE_SNAPSHOT\", \"MULTI_USER\"; with no restore point: exit 5, `data.state` \"no_restore_point\".",
       .result = "{target, mode, vm, service, dir, argv, task, db, config, exit_status, stopped, output: [{stream, line}], restore_point: {id, kind: database_snapshot, databases, snapshots}|null, next}; --task-undo: {target, vm, service, restored: {id, kind, databases, snapshots}}",
       .covers = {"dev"},
      },
      {
       .command = "tavrel env ls",
       .does = "your environments, each with expires_in (seconds) and a warning in its last 48 h",
       .result = "{environments: [DevEnvironment + expires_in], queue: {host, max_running, running, waiting}}",
       .covers = {"env ls"},
      },
      {
       .command = "tavrel env start --definition D [--branch B] [--profile P] [--repo R]",
       .does = "creates or resumes <user>-<branch> and returns at once (queued when the host is full: its queue place is in the environment); does not wait",
       .result = "{id, created, environment, expires_in}",
       .covers = {"env start"},
      },
      {
       .command = "tavrel env show [id]",
       .does = "one environment: state, queue place, progress; default: this checkout's branch",
       .result = "{id, environment, expires_in}",
       .covers = {"env show"},
      },
      {
       .command = "tavrel env stop [id]",
       .does = "stops it (a queued one leaves the queue); default: this checkout's branch",
       .covers = {"env stop"},
      },
      {
       .command = "tavrel env recreate [id]",
       .does = "a fresh environment from the current baseline in its place: the same id, branch, definition and profile, its routes kept, through admission and the queue; idempotent while it is not ready yet; each environment lasts at most 11 days (`expires_at`), then it is stopped and deleted; in its last 48 h `env ls` warns.",
       .result = "{id, recreated, environment, expires_in}",
       .covers = {"env recreate"},
      },
      {
       .command = "tavrel env touch [id]",
       .does = "marks it active now so it is not stopped for idleness; idempotent",
       .result = "{id, environment, expires_in}",
       .covers = {"env touch"},
      },
      {
       .command = "tavrel env route set <service> [id] --path P... --address A --port N [--except E...] [--replaces S...]",
       .does = "serves the paths of a service from a machine and stops the environment's copies in --replaces; the same request twice is the same route (the explicit form of `tavrel dev`)",
       .result = "{id, service, environment}",
       .covers = {"env route set"},
      },
      {
       .command = "tavrel env route rm <service> [id]",
       .does = "takes the route back: the environment starts its own copy again; idempotent",
       .result = "{id, service, environment}",
       .covers = {"env route rm"},
      },
      {
       .command = "tavrel env config <app> [id]",
       .does = "the application's configuration as the environment renders it: keys only, never secrets",
       .result = "{id, config: {app, keys, simulated}}",
       .covers = {"env config"},
      },
  });
}

}  // namespace tavrel::describe
