// The words of `labs` and `machines` and the conversion of their matches. No I/O.

#include "cli/src/labs/labs.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

constexpr std::string_view kUsageHint = "tavrel --help, or tavrel describe --json";

CommandError usage(std::string message) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)), std::string(kUsageHint));
}

std::expected<std::string, CommandError> required(const Matches& m, std::string_view id) {
  auto value = m.value(id);
  if (!value) return fail(usage("the following required argument was not provided: " + std::string(id)));
  return *value;
}

std::expected<const Matches*, CommandError> nested(const Matches& m, std::string& word) {
  if (!m.subcommand_name() || !m.subcommand()) return fail(usage("a subcommand is required but one was not provided"));
  word = *m.subcommand_name();
  return m.subcommand();
}

// The three actions the portal knows: a mistyped "Reset" is refused here rather than sent
// unguarded.
Arg action_arg() {
  return Arg::positional_arg("action", "ACTION", "start, stop or reset (back to the `clean` snapshot)")
      .with_required()
      .with_values({{"start", ""}, {"stop", ""}, {"reset", ""}});
}

Arg yes_arg() { return Arg::flag("yes", "yes", "Confirm a reset: what changed since the clean snapshot is lost"); }

}  // namespace

void add_labs_grammar(Command& labs) {
  labs.with_subcommand(Command("mine", "Your lab: its state and snapshots"));
  labs.with_subcommand(
      Command("act", "Start, stop or reset your lab (the portal checks the host has the memory before a start or a reset)")
          .with_arg(action_arg())
          .with_arg(yes_arg()));
  labs.with_subcommand(Command("all", "Every lab (admins)"));
  labs.with_subcommand(
      Command("admin-act", "Start, stop or reset someone's lab (admins; the same admission as for their own)")
          .with_arg(Arg::positional_arg("owner", "OWNER", "Whose lab (`tavrel labs all`)").with_required())
          .with_arg(action_arg())
          .with_arg(yes_arg()));
}

std::expected<LabsCommand, CommandError> parse_labs_command(const Matches& matches) {
  std::string word;
  const Matches& m = *TAVREL_TRY(nested(matches, word));
  if (word == "mine") return LabsCommand(LabsMine{});
  if (word == "all") return LabsCommand(LabsAll{});
  if (word == "act") return LabsCommand(LabsAct{TAVREL_TRY(required(m, "action")), m.flag("yes")});
  if (word == "admin-act") {
    return LabsCommand(LabsAdminAct{TAVREL_TRY(required(m, "owner")), TAVREL_TRY(required(m, "action")), m.flag("yes")});
  }
  return fail(usage("the subcommand '" + word + "' wasn't recognized"));
}

void add_machines_grammar(Command& machines) {
  machines.with_subcommand(Command("ls", "The machines you may see, with their state and address"));
  machines.with_subcommand(
      Command("apps",
              "What a running machine runs: its applications and their versions (the portal caches it for a while)")
          .with_arg(Arg::positional_arg("machine", "MACHINE", "The machine as `project/name` (`tavrel machines ls`)")
                        .with_required())
          .with_arg(Arg::flag("refresh", "refresh", "Collect again instead of the cached report")));
}

std::expected<MachinesCommand, CommandError> parse_machines_command(const Matches& matches) {
  std::string word;
  const Matches& m = *TAVREL_TRY(nested(matches, word));
  if (word == "ls") return MachinesCommand(MachinesLs{});
  if (word == "apps") return MachinesCommand(MachinesApps{TAVREL_TRY(required(m, "machine")), m.flag("refresh")});
  return fail(usage("the subcommand '" + word + "' wasn't recognized"));
}

}  // namespace tavrel
