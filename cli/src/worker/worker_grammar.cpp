// The words of `worker` and the conversion of their matches. No I/O.

#include <limits>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/worker/worker.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Upper end of the range declared for `--cpus` and `--ticks`. It is what lets `u32_value` narrow
// without a check of its own.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// An option that was not given stays none instead of becoming 0, because later code gives absence
// a meaning: without `--cpus` the first installation takes half the machine's processors, and
// without `--ticks` the guard loop has no end. The cast relies on the range declared in the
// grammar, so a new option read through here needs that range too.
std::optional<std::uint32_t> u32_value(const Matches& m, std::string_view id) {
  auto value = m.unsigned_value(id);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

// The subcommand words and option ids declared here are looked up again as plain strings in
// `parse_worker_command`, so a rename has to be made in both places.
void add_worker_grammar(Command& command) {
  // `--cpus 0` is within the declared range on purpose of the later check: `check_on_args` refuses
  // it with its own message. `--memory` is taken as plain text here and its number and unit are
  // judged there as well.
  command.with_subcommand(
      Command("on", "Start lending this machine to a project's CI")
          .with_long_about("Start lending this machine to a project's CI\n\n"
                           "The first time it installs and registers gitlab-runner; idempotent.")
          .with_arg(Arg::option("project", "project", "PROJECTS",
                                "A GitLab project, `group/path` (repeat it; default: this checkout's origin)")
                        .with_append())
          .with_arg(Arg::option("cpus", "cpus", "CPUS",
                                "CPUs a job may use (default: half the machine's, only when the runner is first registered)")
                        .with_unsigned_range(0, kMaxU32))
          .with_arg(Arg::option("memory", "memory", "MEMORY",
                                "Memory a job may use, for example `4g` (default: 4g, only when the runner is first registered)")));
  command.with_subcommand(
      Command("off", "Stop lending this machine to a project (default: every project)")
          .with_long_about("Stop lending this machine to a project (default: every project)\n\n"
                           "The last project removes the local runner.")
          .with_arg(Arg::option("project", "project", "PROJECTS",
                                "A GitLab project, `group/path` (repeat it; default: every project this machine serves)")
                        .with_append()));
  command.with_subcommand(Command(
      "status", "The projects this machine serves and the local service's state, with whether it is paused and why"));
  command.with_subcommand(Command(
      "pause", "Stop this machine from taking new CI jobs (a job that runs goes on); the guard will not resume it"));
  command.with_subcommand(Command("resume", "Take CI jobs again, after a pause or an automatic one (battery, load)"));
  // The guard unit starts `worker guard` with no options, so the defaults declared here are what
  // the service runs with: 15 seconds between readings and no end.
  command.with_subcommand(
      Command("guard", "The loop of `tavrel-worker-guard.service`: pauses on battery or high load, resumes when it drops")
          .with_hidden()
          .with_arg(Arg::option("interval", "interval", "INTERVAL", "Seconds between two readings")
                        // Any number: a wait longer than a duration holds is the longest one.
                        .with_unsigned_range(0, std::numeric_limits<std::uint64_t>::max())
                        .with_default("15"))
          .with_arg(Arg::option("ticks", "ticks", "TICKS", "Stop after this many readings (default: never)")
                        .with_unsigned_range(0, kMaxU32)));
}

// Converts without judging: project texts, sizes and counts pass through as given, and the flows
// check them.
std::expected<WorkerCommand, CommandError> parse_worker_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "on") return WorkerCommand(WorkerOn{m.values("project"), u32_value(m, "cpus"), m.value("memory")});
  if (word == "off") return WorkerCommand(WorkerOff{m.values("project")});
  if (word == "status") return WorkerCommand(WorkerStatus{});
  if (word == "pause") return WorkerCommand(WorkerPause{});
  if (word == "resume") return WorkerCommand(WorkerResume{});
  // The fallback of 15 repeats the grammar's default and the one in `WorkerGuard`; the three have
  // to stay equal.
  if (word == "guard") return WorkerCommand(WorkerGuard{m.unsigned_value("interval").value_or(15), u32_value(m, "ticks")});
  // Also reached by a word that was added to the grammar but has no branch above.
  return fail(unknown_subcommand(word));
}

Outcome run_worker_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_worker_command(matches));
  return run_worker(command, ctx);
}

}  // namespace tavrel
