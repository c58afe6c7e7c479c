// The words of `ops` and the conversion of their matches. No I/O.

#include <limits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/ops/ops.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::ValueType;

namespace {

// The first argument of each `Arg` is the key `parse_start_args` reads it back by ("op", "args",
// "yes", "wait"), so a renamed key must change in both places. The option is typed as `--arg` but
// stored under "args".
void build_start_args(Command& start) {
  start.with_arg(Arg::positional_arg("op", "OP", "The operation, as in the catalog (`ops describe`)").with_required())
      .with_arg(Arg::option("args", "arg", "ARGS", "An argument of the operation, `name=value` (repeatable)").with_append())
      .with_arg(Arg::flag("yes", "yes", "Really start it (only when the person agreed)"))
      .with_arg(Arg::flag("wait", "wait",
                          "Follow the run to its end (its steps are the CLI's steps) instead of returning once it is "
                          "accepted"));
}

// Each word defined here needs its branch in `parse_ops_run_command`, which compares the same
// literal names.
Command build_ops_run_command() {
  Command run("run", "Start, follow and stop the portal's operational runs");
  run.requiring_subcommand();
  Command start("start",
                "Start a changing operation (admins; an action: refused without --yes). The portal checks the allowlist, "
                "the arguments against the catalog and the host's capacity, and refuses what the host cannot afford");
  // The arguments must be added before the next line moves `start` into `run`; afterwards `start`
  // no longer holds the command.
  build_start_args(start);
  run.with_subcommand(std::move(start));
  run.with_subcommand(Command("show", "One run: state, steps, log tail and result")
                          .with_arg(Arg::positional_arg("id", "ID", "The run's id (`ops overview`)").with_required()));
  run.with_subcommand(
      Command("cancel",
              "Stop a running operation (admins; an action: refused without --yes); a run that already ended is reported, "
              "not an error")
          .with_arg(Arg::positional_arg("id", "ID", "The run's id").with_required())
          .with_arg(Arg::flag("yes", "yes", "Really stop it (only when the person agreed)")));
  return run;
}

// The values fill `OpsStartArgs` by position: op, args, yes, wait. The last two are both bool, so
// swapping them would still compile and turn `--wait` into the consent to start. The `--arg` texts
// are passed on unsplit; `parse_op_args` takes them apart later.
std::expected<OpsStartArgs, CommandError> parse_start_args(const Matches& r) {
  return OpsStartArgs{TAVREL_TRY(required_value(r, "op")), r.values("args"), r.flag("yes"), r.flag("wait")};
}

std::expected<OpsRunCommand, CommandError> parse_ops_run_command(const Matches& m) {
  const auto picked = matched_subcommand(m);
  if (!picked) return fail(picked.error());
  // `word` and `r` are reached through `picked`, which therefore has to stay alive until the end
  // of the function.
  const std::string& word = picked->first;
  const Matches& r = *picked->second;
  if (word == "start") return OpsRunCommand(TAVREL_TRY(parse_start_args(r)));
  if (word == "show") return OpsRunCommand(OpsRunShow{TAVREL_TRY(required_value(r, "id"))});
  // The flag is only recorded: without `--yes` the parse still succeeds, with `yes` false.
  if (word == "cancel") return OpsRunCommand(OpsRunCancel{TAVREL_TRY(required_value(r, "id")), r.flag("yes")});
  // Reached by a word that has no branch above, such as one added to the grammar alone.
  return fail(unknown_subcommand(word));
}

// The accepted range is exactly that of `std::int32_t`, which lets `parse_disk_watch_args` narrow
// the value without changing it. The default 92 also stands there and in `OpsDiskWatch`, so the
// three must change together.
void build_disk_watch_args(Command& disk_watch) {
  disk_watch
      .with_arg(Arg::option("threshold", "threshold", "THRESHOLD", "")
                    .with_signed_range(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())
                    .with_default("92"))
      .with_arg(Arg::option("path", "path", "PATH", "").with_default("/"));
}

OpsDiskWatch parse_disk_watch_args(const Matches& m) {
  // Any signed 32-bit limit: below 0 every run is over it, at 100 or more none is.
  const auto threshold = m.signed_value("threshold").value_or(92);
  return OpsDiskWatch{static_cast<std::int32_t>(threshold), m.value("path").value_or("/")};
}

void build_main_watch_args(Command& main_watch) {
  Arg pipelines = Arg::option("pipelines", "pipelines", "PIPELINES",
                              "How many of main's latest push pipelines to read (newest first): a job that did not run in "
                              "them is not judged")
                      .with_type(ValueType::kUnsigned)
                      .with_default("20");
  // This bound makes the cast to `std::uint32_t` in `parse_ops_command` lossless; without it
  // 4294967296 would arrive there as 0. It has to be set before `pipelines` is moved into the
  // command.
  pipelines.max_value = std::numeric_limits<std::uint32_t>::max();
  main_watch.with_arg(std::move(pipelines));
}

}  // namespace

// Adds the subcommands in the order of the `OpsCommand` alternatives. `parse_ops_command`
// recognises them by the same words, so a new one needs a definition here, a type in the variant
// and a branch there.
void define_ops_subcommands(Command& command) {
  Command disk_watch("disk-watch", "Alert on this host's full filesystem without relying on the portal or telemetry");
  build_disk_watch_args(disk_watch);
  command.with_subcommand(std::move(disk_watch));
  Command main_watch("main-watch",
                     "Open one GitLab alert issue while a blocking job of main is red, close it when they pass again");
  build_main_watch_args(main_watch);
  command.with_subcommand(std::move(main_watch));
  command.with_subcommand(
      Command("capacity", "Memory headroom of the platform host and the compute hosts, measured by the portal on the host"));
  command.with_subcommand(Command("targets", "The lab targets: ready or not, the active one"));
  command.with_subcommand(
      Command("overview", "The recent runs and whether the operation catalog is readable (admins and operators)"));
  command.with_subcommand(
      Command("describe",
              "The operation catalog (`describe`): each operation, whether it changes something, its arguments and steps; "
              "with a name, only that operation (exit 5 when the catalog has no such operation, 7 when it is unavailable)")
          .with_arg(Arg::positional_arg("op", "OP", "An operation of the catalog")));
  command.with_subcommand(build_ops_run_command());
}

std::expected<OpsCommand, CommandError> parse_ops_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "disk-watch") return OpsCommand(parse_disk_watch_args(m));
  if (word == "main-watch") {
    // The fallback repeats the grammar's default of 20.
    return OpsCommand(OpsMainWatch{static_cast<std::uint32_t>(m.unsigned_value("pipelines").value_or(20))});
  }
  if (word == "capacity") return OpsCommand(OpsCapacity{});
  if (word == "targets") return OpsCommand(OpsTargets{});
  if (word == "overview") return OpsCommand(OpsOverview{});
  // The name stays optional: absent asks for the whole catalog. Whether the catalog has such an
  // operation is not checked at this point.
  if (word == "describe") return OpsCommand(OpsDescribe{m.value("op")});
  // `run` has subcommands of its own, so its result is a variant inside the variant: `ops run show
  // 7` becomes an `OpsCommand` holding an `OpsRunCommand` that holds an `OpsRunShow`.
  if (word == "run") return OpsCommand(TAVREL_TRY(parse_ops_run_command(m)));
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
