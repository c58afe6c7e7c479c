/*
 * Declares the options of dev, up and down on the grammar's command objects, then turns the
 * parser's matches into the typed records DevArgs, UpArgs and DownArgs. The two halves meet only
 * through string ids: what an add function registers is what the matching parse function reads, so
 * an id has to change on both sides at once. Options shared by dev and up are registered by
 * add_dev_flags and read by dev_flags. Parsing here copies values without judging them;
 * combinations the grammar cannot refuse are left to check_dev_args, which works on the filled
 * record. The describe functions render the up and down records as text.
 */
#include "cli/src/dev/core/dev.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Shared because down registers this flag itself instead of going through add_dev_flags; the
// constant keeps the help identical on the three commands.
constexpr const char* kRepoDevfileHelp =
    "Read the repository's own .tavrel/dev.yaml instead of the central app catalog's recipe (an explicit "
    "override: app manifests live in the catalog, never in the project repository)";
constexpr const char* kBranchHelp = "The branch (default: the checkout's)";

// Builds the lists that with_conflicts and with_requires take. The entries are ids, not typed
// spellings: `in_site` rather than `in-site`, and `release` also covers a command line that says
// --stop.
std::vector<std::string> ids(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Registers the six options that dev_flags reads back, so the two functions change together. The
// timeout range covers the whole 64-bit span: 0 and 18446744073709551615 parse, while -5, 1.5 and
// 18446744073709551616 are refused by the parser before a record exists.
void add_dev_flags(Command& command) {
  command.with_arg(Arg::option("branch", "branch", "BRANCH", kBranchHelp))
      .with_arg(Arg::option("profile", "profile", "PROFILE",
                            "Lab only. The definition's profile (`full`, `linux`); default: dev.yaml's, else the "
                            "definition's"))
      .with_arg(Arg::flag("no_wait", "no-wait",
                          "Lab only. Return at once when queued or preparing (exit 3) instead of waiting"))
      // No grammar default: an absent timeout must stay absent, or the check that refuses
      // lab-only options on the site target would refuse every site run.
      .with_arg(Arg::option("timeout", "timeout", "TIMEOUT",
                            "Lab only. How long to wait for the environment in seconds (default 1800)")
                    .with_unsigned_range(0, UINT64_MAX))
      .with_arg(Arg::option("address", "address", "ADDRESS",
                            "Lab only. This machine's Netbird address (default: `netbird status --json`)"))
      .with_arg(Arg::flag("repo_devfile", "repo-devfile", kRepoDevfileHelp));
}

// Copies the shared options while keeping "not given" apart from "given but empty": `--branch ""`
// yields a branch holding an empty string, no --branch yields an empty optional. Flags need no
// such guard, since an absent flag simply reads as false.
DevFlags dev_flags(const Matches& m) {
  DevFlags flags;
  if (m.present("branch")) flags.branch = m.value("branch");
  if (m.present("profile")) flags.profile = m.value("profile");
  flags.no_wait = m.flag("no_wait");
  // A timeout of 0 is stored as a value and is not the same as no timeout. The default of 1800
  // named in the help is not filled in here, so later code has to supply it.
  if (m.present("timeout")) flags.timeout = m.unsigned_value("timeout");
  if (m.present("address")) flags.address = m.value("address");
  flags.repo_devfile = m.flag("repo_devfile");
  return flags;
}

// The same absent-stays-absent rule as in dev_flags, for string options whose absence means
// something to the caller.
std::optional<std::string> optional_value(const Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  return m.value(id);
}

// The site actions that exclude every other kind of run.
const std::vector<std::string> kExportConflicts = ids({"doctor", "status", "run", "check", "clone", "release",
                                                       "in_site", "exec", "task", "task_undo", "migrations",
                                                       "repo_devfile"});

}  // namespace

// A conflict needs to be listed on only one of the two options. --check names `release` and
// --release names nothing, yet `--stop --check` is refused, in that typing order too. When adding
// a mode, list its conflicts with the existing ones on the new option and leave the others alone.
void add_dev_grammar(Command& dev) {
  // --iis excludes what --export-changes excludes, plus --export-changes itself. That last id
  // cannot go into the shared list, because the list is also handed to --export-changes, which
  // would then name itself. The shared vector is built during static initialisation, so this
  // function must not be called from another file's static initialiser.
  std::vector<std::string> iis_conflicts = kExportConflicts;
  iis_conflicts.push_back("export_changes");
  // The first of two positionals; the trailing `command` at the end of the chain is the second.
  // Even after `--` the first free word fills the service: `--exec -- -x alembic current` gives
  // service `-x` and command `alembic current`.
  dev.with_arg(Arg::positional_arg("service", "SERVICE",
                                   "The service of the repository's recipe in the central app catalog (`frontend`), "
                                   "or an application name; with `--target site --run`, a product (`tavrelng`) "
                                   "starts all its services, supervised, until stopped")
                   .with_required());
  add_dev_flags(dev);
  // The default turns a line without --target into a site run, so `frontend --timeout 600` passes
  // the grammar and is refused later by check_dev_args as a lab-only option. Values match by exact
  // case: `LAB` is a usage error, just as `moon` is.
  dev.with_arg(Arg::option("target", "target", "TARGET",
                           "Choose `site` for the local VM or `lab` for a remote environment. Lab requires an "
                           "explicit --target lab")
                   .with_values({{"lab", ""}, {"site", ""}})
                   .with_default("site"))
      .with_arg(Arg::option("vm", "vm", "VM", "Local VM name (implies --target site, defaults to your only VM)"))
      .with_arg(Arg::flag("doctor", "doctor",
                          "Check dev_mode, local toolchain requirements, and dependencies from the central catalog "
                          "(offline)")
                    .with_conflicts(ids({"run", "check", "release"})))
      .with_arg(Arg::flag("status", "status",
                          "Whether a product's supervised run (`--target site --run`) is up on this PC: its "
                          "services, URLs, ports, debuggers and the last failure with what fixes it (read-only, from "
                          "the run's state file)")
                    .with_conflicts(ids({"doctor", "run", "check", "release", "clone"})))
      .with_arg(Arg::flag("run", "run",
                          "Then start the service (with mise; process_env and NODE_EXTRA_CA_CERTS in its "
                          "environment) and check it answers through the environment")
                    .with_conflicts(ids({"check", "release"})))
      .with_arg(Arg::flag("clone", "clone",
                          "Clone the catalog repository. With --target site --branch NAME, prepare that exact branch "
                          "separately")
                    .with_conflicts(ids({"doctor", "check", "release", "repo_devfile"})))
      .with_arg(Arg::option("review_id", "review-id", "REVIEW_ID",
                            "Pin a Windows branch checkout, or select its VM copy for IIS preview or export"))
      .with_arg(Arg::flag("export_changes", "export-changes",
                          "Save a Windows VM project's sources and available Git patches to a new folder on this PC")
                    .with_conflicts(kExportConflicts))
      .with_arg(Arg::option("iis", "iis", "IIS",
                            "Build trusted code as Administrator in the paired VM and preview its web DLL in local "
                            "IIS, or restore the installed DLL")
                    .with_values({{"preview", ""}, {"restore", ""}})
                    .with_conflicts(iis_conflicts))
      .with_arg(Arg::flag("reinstall_deps", "reinstall-deps",
                          "Reinstall dependencies, allowing npm ci to replace existing node_modules")
                    .with_requires(ids({"run"})))
      .with_arg(Arg::flag("debug", "debug",
                          "With a product's `--run`: open each service's debugger on 127.0.0.1 (Node inspector, "
                          "debugpy) at its port plus 10000, for the editors' attach configurations `tavrel dev` "
                          "writes")
                    .with_requires(ids({"run"})))
      .with_arg(Arg::flag("check", "check", "Only check that the service answers through the environment (closed loop)")
                    .with_conflicts(ids({"release"})))
      .with_arg(Arg::flag("release", "release", "Stop routing to this machine and start the environment's own copy again")
                    .with_shown_alias("stop"))
      .with_arg(Arg::flag("in_site", "in-site",
                          "With `--target site --run` (or `--release`): run the service inside the site VM, its "
                          "folder synced there from this checkout as you edit (a recipe with `in_site`, Node only)")
                    .with_conflicts(ids({"doctor", "status", "check", "debug", "clone"})))
      .with_arg(Arg::flag("exec", "exec",
                          "Run the command after `--` in the service's folder with its runtime environment "
                          "(toolchain, venv, its rendered configuration, process_env), rendering the configuration "
                          "first; exit code: the command's")
                    .with_conflicts(ids({"doctor", "status", "run", "check", "release", "clone", "in_site", "task",
                                         "task_undo"})))
      .with_arg(Arg::option("task", "task", "NAME",
                            "Run one of the service's catalog tasks (`migrate`, `revision`, ...) the way --exec runs "
                            "a command; a task that writes to the databases takes a restore point first")
                    .with_conflicts(ids({"doctor", "status", "run", "check", "release", "clone", "in_site",
                                         "task_undo"})))
      .with_arg(Arg::option("params", "param", "KEY=VALUE", "A param of the task, `key=value` (repeat it)")
                    .with_append()
                    .with_requires(ids({"task"})))
      .with_arg(Arg::flag("no_restore_point", "no-restore-point",
                          "Run a task that writes to the databases without taking a restore point first")
                    .with_requires(ids({"task"})))
      .with_arg(Arg::flag("task_undo", "task-undo",
                          "Put the service's databases back to the restore point its last writing task took")
                    .with_conflicts(ids({"doctor", "status", "run", "check", "release", "clone", "in_site"})))
      .with_arg(Arg::flag("migrations", "migrations",
                          "The service's migrations read structurally (its tasks `history` and `current`): the "
                          "current revision, the heads, what is left to apply and the history; nothing is written")
                    .with_conflicts(ids({"doctor", "status", "run", "check", "release", "clone", "in_site", "exec",
                                         "task", "task_undo"})))
      .with_arg(Arg::option("restore_point", "restore-point", "ID",
                            "With --task-undo: the restore point's id (default: the service's newest)")
                    .with_requires(ids({"task_undo"})))
      .with_arg(Arg::positional_arg("command", "COMMAND", "The command --exec runs (after `--`)")
                    .with_trailing()
                    .with_requires(ids({"exec"})));
}

// Unlike dev, the service is optional here and stays absent in UpArgs when not typed. There is no
// trailing positional, so a second word, as in `up a b`, is refused.
void add_up_grammar(Command& up) {
  up.with_arg(Arg::positional_arg("service", "SERVICE", "The service of the repository's recipe (default: its only service)"));
  add_dev_flags(up);
}

// Takes no positional and only part of the shared options, which is why `down web` and `down
// --profile full` are refused. `stop` is an option with its own id here; on dev the same spelling
// is an alias that sets `release`.
void add_down_grammar(Command& down) {
  down.with_arg(Arg::option("branch", "branch", "BRANCH", kBranchHelp))
      .with_arg(Arg::flag("stop", "stop", "Also ask the portal to stop (idle-stop) the environment; nothing is deleted"))
      .with_arg(Arg::flag("repo_devfile", "repo-devfile", kRepoDevfileHelp));
}

// Expects the matches of the dev subcommand, not those of the top level, and a tree built by
// add_dev_grammar, whose ids it reads. It does not fail and checks no combinations, so callers run
// check_dev_args on the result before acting on it.
DevArgs parse_dev_args(const Matches& m) {
  DevArgs args;
  // The grammar requires the service, so a line that parsed has one; the fallback only unwraps the
  // optional.
  args.service = m.value("service").value_or("");
  args.flags = dev_flags(m);
  // The grammar admits just `lab` and `site`, so one comparison decides. A third value added there
  // would turn into the site target here without any error until this line learns it.
  args.target = m.value("target").value_or("site") == "lab" ? DevTarget::kLab : DevTarget::kSite;
  args.vm = optional_value(m, "vm");
  args.doctor = m.flag("doctor");
  args.status = m.flag("status");
  args.run = m.flag("run");
  args.clone = m.flag("clone");
  args.review_id = optional_value(m, "review_id");
  args.export_changes = m.flag("export_changes");
  args.iis = optional_value(m, "iis");
  args.reinstall_deps = m.flag("reinstall_deps");
  args.debug = m.flag("debug");
  args.check = m.flag("check");
  // True for --release and for its alias --stop alike; the record does not keep which one was
  // typed.
  args.release = m.flag("release");
  args.in_site = m.flag("in_site");
  // The modes that work on a service's folder or databases go into a nested record. The grammar
  // makes exec, task, task_undo and migrations exclude one another pair by pair, so at most one of
  // the four is set.
  args.exec.exec = m.flag("exec");
  args.exec.task = optional_value(m, "task");
  // One entry for each --param in the order typed, still as whole `key=value` text; nothing is
  // split or checked at this point.
  args.exec.params = m.values("params");
  args.exec.no_restore_point = m.flag("no_restore_point");
  args.exec.task_undo = m.flag("task_undo");
  args.exec.migrations = m.flag("migrations");
  args.exec.restore_point = optional_value(m, "restore_point");
  // The words after `--` that follow the service, with option-like words kept as they are: `api
  // --exec -- npm --version` gives `npm` and `--version`. Empty when no command was typed, which
  // the grammar does not refuse.
  args.exec.command = m.values("command");
  return args;
}

// The initialisers follow the declaration order of UpArgs. A missing service stays an empty
// optional, where parse_dev_args would give an empty string.
UpArgs parse_up_args(const Matches& m) { return UpArgs{optional_value(m, "service"), dev_flags(m)}; }

// Filled by position, and the last two values are both bools: swapping them, or reordering the
// fields of DownArgs, would still compile and mix up --stop with --repo-devfile.
DownArgs parse_down_args(const Matches& m) {
  return DownArgs{optional_value(m, "branch"), m.flag("stop"), m.flag("repo_devfile")};
}

namespace {

// Absence shows as None and an empty string as Some(""), so the text keeps the difference that
// dev_flags preserves. Quotes and backslashes get a backslash in front: a"b becomes Some("a\"b").
std::string optional_debug(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string quoted = "Some(\"";
  for (char c : *value) {
    // The backslash is escaped as well as the quote; otherwise a value ending in a backslash would
    // appear to escape the closing quote and the text could be read two ways.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\")";
}

std::string flag_debug(bool value) { return value ? "true" : "false"; }

}  // namespace

// Names and order of the fields are fixed, because the tests compare the whole text. The timeout
// is a number and stands without quotes, as in Some(30). A field added to DevFlags has to be added
// here by hand.
std::string describe_dev_flags(const DevFlags& flags) {
  return "DevFlags { branch: " + optional_debug(flags.branch) + ", profile: " + optional_debug(flags.profile) +
         ", no_wait: " + flag_debug(flags.no_wait) +
         ", timeout: " + (flags.timeout ? "Some(" + std::to_string(*flags.timeout) + ")" : std::string("None")) +
         ", address: " + optional_debug(flags.address) + ", repo_devfile: " + flag_debug(flags.repo_devfile) + " }";
}

// Embeds the text of describe_dev_flags, so a change to that format changes this one too.
std::string describe_up_args(const UpArgs& args) {
  return "UpArgs { service: " + optional_debug(args.service) + ", flags: " + describe_dev_flags(args.flags) + " }";
}

// Lists its fields itself, since DownArgs carries branch and repo_devfile directly rather than a
// DevFlags.
std::string describe_down_args(const DownArgs& args) {
  return "DownArgs { branch: " + optional_debug(args.branch) + ", stop: " + flag_debug(args.stop) +
         ", repo_devfile: " + flag_debug(args.repo_devfile) + " }";
}

}  // namespace tavrel
