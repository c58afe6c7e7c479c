// The words of `labs` and `machines` and the conversion of their matches. No I/O.

#include "cli/src/base/context/usage.hpp"
#include "cli/src/labs/labs.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Only the three exact words: a portal that read "Reset" without regard to case would reset a
// lab that no --yes confirmed.
Arg action_arg() {
  // The list is closed: "restart" or "Reset" ends in a usage error (exit 2), so
  // require_yes_for_reset may compare with exactly "reset".
  return Arg::positional_arg("action", "ACTION", "start, stop or reset (back to the `clean` snapshot)")
      .with_values({{"start", ""}, {"stop", ""}, {"reset", ""}})
      .with_required();
}

// Accepted beside start and stop too, where require_yes_for_reset has no use for it.
Arg yes_arg() { return Arg::flag("yes", "yes", "Confirm a reset: what changed since the clean snapshot is lost"); }

}  // namespace

// The names given here ("mine", "act", "owner", "action", "yes") are the keys that
// parse_labs_command looks up; rename one in both places.
void add_labs_grammar(Command& labs) {
  labs.with_subcommand(Command("mine", "Your lab: its state and snapshots"));
  labs.with_subcommand(
      Command("act", "Start, stop or reset your lab (the portal checks the host has the memory before a start or a reset)")
          .with_arg(action_arg())
          .with_arg(yes_arg()));
  labs.with_subcommand(Command("all", "Every lab (admins)"));
  // Positionals are taken in the order they are added: in "admin-act user1 reset" the owner is
  // user1 and the action is reset.
  labs.with_subcommand(
      Command("admin-act", "Start, stop or reset someone's lab (admins; the same admission as for their own)")
          .with_arg(Arg::positional_arg("owner", "OWNER", "Whose lab (`tavrel labs all`)").with_required())
          .with_arg(action_arg())
          .with_arg(yes_arg()));
}

// Each TAVREL_TRY returns its error at once, so a case is built only from values that are present.
// "act reset" gives LabsAct{"reset", false}: the missing --yes is no error here but is left to the
// guard in act.
std::expected<LabsCommand, CommandError> parse_labs_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "mine") return LabsCommand(LabsMine{});
  if (word == "all") return LabsCommand(LabsAll{});
  if (word == "act") return LabsCommand(LabsAct{TAVREL_TRY(required_value(m, "action")), m.flag("yes")});
  if (word == "admin-act") {
    auto owner = TAVREL_TRY(required_value(m, "owner"));
    auto action = TAVREL_TRY(required_value(m, "action"));
    return LabsCommand(LabsAdminAct{std::move(owner), std::move(action), m.flag("yes")});
  }
  // A subcommand added to the grammar without a branch above ends here as an error.
  return fail(unknown_subcommand(word));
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
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "ls") return MachinesCommand(MachinesLs{});
  // The reference is kept as typed: run_machines splits it after the sign-in, so "web" without a
  // project passes here.
  if (word == "apps") return MachinesCommand(MachinesApps{TAVREL_TRY(required_value(m, "machine")), m.flag("refresh")});
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
