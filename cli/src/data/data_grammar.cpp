/*
 * Declares the subcommands of `data` on a grammar command, then turns the matches of a parsed line
 * into one typed DataCommand value. The two halves meet only through strings: the subcommand words
 * and the argument ids written in the grammar are looked up again by the parser, so a rename has
 * to be made on both sides. Checks that need the meaning of a value, such as whether a load target
 * is a file or a pack id, are made in neither half; the values are passed on as given.
 */
#include "cli/src/base/context/usage.hpp"
#include "cli/src/data/data.hpp"

namespace tavrel::data {
namespace {

using grammar::Arg;
using grammar::Command;

Arg env_arg(std::string help) { return Arg::option("env", "env", "ENV", std::move(help)); }

// The id `backup` is what parse_data_command reads for describe, learn and push, so these three
// share one spelling of the operand and differ only in its help.
Arg backup_operand(std::string help) { return Arg::positional_arg("backup", "BACKUP", std::move(help)).with_required(); }

// The grammar sets no default here. The help names the runner's, and the parser hands an absent
// value on as absent instead of filling in a name.
Arg database_arg() {
  return Arg::option("database", "database", "DATABASE", "The database inside the backup (default: the runner's)");
}

constexpr const char* kInRoom = "A backup in the room's volume (`tavrel data backups`)";

// Reads the second level of words, below `data room`. It gets the matches of `room` itself, not
// those of `data`, and its result becomes one alternative of DataCommand in the caller.
std::expected<RoomCommand, CommandError> parse_room(const grammar::Matches& room) {
  // The grammar already asks for a subcommand, but both the name and its matches are dereferenced
  // below, so each is checked first and a gap becomes a usage error.
  if (!room.subcommand_name() || !room.subcommand())
    return std::unexpected(usage_error("a subcommand is required but one was not provided"));
  const std::string& word = *room.subcommand_name();
  if (word == "status") return RoomStatus{};
  if (word == "down") return RoomDown{};
  if (word == "up") return RoomUp{TAVREL_TRY(required_value(*room.subcommand(), "learner"))};
  return std::unexpected(unknown_subcommand(word));
}

}  // namespace

// Adds to the command the caller owns. Each word declared here needs a branch in
// parse_data_command, or in parse_room for the words under `room`; without one, a line the grammar
// accepts ends as an unknown subcommand. The alias `packs` has no branch of its own: the parser
// compares with `ls`.
void add_data_grammar(Command& data) {
  data.with_subcommand(Command("ls", "The data packs the portal offers, by application and scale")
                           .with_alias("packs")
                           .with_arg(Arg::option("app", "app", "APP", "Only the packs of this application"))
                           .with_arg(Arg::option("scale", "scale", "SCALE", "Only the packs of this scale (for example `site`)")));
  // The default of 900 seconds is written twice, as text here and as a number in the parser's
  // fallback; change both together.
  data.with_subcommand(
      Command("use", "Put a data pack in an environment (idempotent; exit 3 while it is prepared: run it again)")
          .with_arg(Arg::positional_arg("pack", "PACK", "A pack of `tavrel data ls`").with_required())
          .with_arg(Arg::option("version", "version", "VERSION", "The pack's version (default: the portal's current one)"))
          .with_arg(env_arg("The environment (default: your only one)"))
          .with_arg(Arg::option("timeout", "timeout", "TIMEOUT",
                                "Seconds to follow the preparation before exit 3 (run the same command again)")
                        .with_time_limit()
                        .with_default("900")));
  data.with_subcommand(Command("current", "The pack an environment runs on").with_arg(env_arg("The environment (default: your only one)")));
  data.with_subcommand(
      Command("room", "The learner's clean room: status, up, down")
          .with_subcommand(Command("status", "The room: instance, network card, backups volume, the backups in it"))
          .with_subcommand(Command("up", "Launch the room (admins; ~10-15 min, refused when the host has no memory for it)")
                               .with_arg(Arg::option("learner", "learner", "LEARNER",
                                                     "The learner image by digest: `registry/name@sha256:<64 hex>`")
                                             .with_required()))
          .with_subcommand(Command("down", "Delete the room (the backups volume stays; admins)"))
          .requiring_subcommand());
  data.with_subcommand(Command("backups", "The backups in the room's volume (`--mine`: only yours)")
                           .with_arg(Arg::flag("mine", "mine",
                                               "Your own backups (names, sizes, dates) instead of the room's: what you "
                                               "loaded with `data load --mine`")));
  // `--mine` is a flag that must be given although it is the only way to run the command: the user
  // has to say that an own backup is meant. The parser still carries it into RemoveArgs.
  data.with_subcommand(
      Command("remove", "Delete one of your own backups from the room (`--mine`)")
          .with_arg(Arg::positional_arg("name", "NAME", "One of your own backups (`tavrel data backups --mine`)").with_required())
          .with_arg(Arg::flag("mine", "mine",
                              "Required: only your own backups can be removed this way (an admin removes with `room.sh "
                              "remove`)")
                        .with_required()));
  data.with_subcommand(Command("describe", "Describe a backup in the room (schema report, no profile; admins)")
                           .with_arg(backup_operand(kInRoom))
                           .with_arg(database_arg()));
  data.with_subcommand(
      Command("learn", "Learn a backup in the room: the profile comes out, nothing else (admins)")
          .with_arg(backup_operand(kInRoom))
          .with_arg(Arg::option("rules", "rules", "RULES", "A rules file of lab/data/rules/ (by name)").with_required())
          .with_arg(database_arg())
          .with_arg(Arg::option("revision", "revision", "REVISION",
                                "The repository revision for the runner manifest (7-40 hex; default: HEAD)")));
  data.with_subcommand(Command("push", "Push the profile of the last learn of a backup to Ruriva's inbox (admins)")
                           .with_arg(backup_operand("A backup with a profile brought out by `tavrel data learn`")));
  // One word covers two jobs, told apart by the targets. The grammar cannot see which one is
  // meant, so `--env` stays optional here although a pack id needs it, and `--mine` is accepted
  // beside any target. The one link it does enforce is that `--i-know` comes with `--mine`.
  data.with_subcommand(
      Command("load",
              "Load a synthetic pack into an environment (`<pack> --env <id>`), or upload backup files into the room's "
              "volume (`<file.bak>...`; admins, or `--mine` for functional users; CLI only, an agent never uploads "
              "backups)")
          .with_arg(Arg::positional_arg("targets", "TARGETS",
                                        "Backup files (`*.bak`) to upload into the room's volume, one after the other; "
                                        "or one pack id of `tavrel data ls` (then `--env` is required)")
                        .with_append()
                        .with_required())
          .with_arg(env_arg("With a pack id: the environment to load the pack into (`tavrel env ls`)"))
          .with_arg(Arg::flag("mine", "mine",
                              "Backup files only: load them as your own (functional users and admins): only you list "
                              "and delete them"))
          .with_arg(Arg::flag("i_know", "i-know",
                              "With `--mine` from a workspace: backups never transit a workspace; load from your laptop "
                              "unless you know")
                        .with_requires({"mine"})));
}

// Expects the matches of `data`, one level above the subcommand's own. The argument structs are
// filled by position, so the order of the values in each branch has to follow the order of the
// struct's fields.
std::expected<DataCommand, CommandError> parse_data_command(const grammar::Matches& matches) {
  const grammar::Matches* sub = matches.subcommand();
  if (!sub || !matches.subcommand_name()) return std::unexpected(usage_error("a subcommand is required but one was not provided"));
  const std::string& word = *matches.subcommand_name();
  if (word == "ls") return LsArgs{sub->value("app"), sub->value("scale")};
  if (word == "use") {
    // The fallback repeats the grammar's default, for matches that hold no number under `timeout`.
    return UseArgs{TAVREL_TRY(required_value(*sub, "pack")), sub->value("version"), sub->value("env"),
                   sub->unsigned_value("timeout").value_or(900)};
  }
  if (word == "current") return CurrentArgs{sub->value("env")};
  if (word == "room") return DataCommand{TAVREL_TRY(parse_room(*sub))};
  if (word == "backups") return BackupsArgs{sub->flag("mine")};
  if (word == "remove") return RemoveArgs{TAVREL_TRY(required_value(*sub, "name")), sub->flag("mine")};
  if (word == "describe") return DescribeArgs{TAVREL_TRY(required_value(*sub, "backup")), sub->value("database")};
  if (word == "learn") {
    // Unpacked one after the other, so when both are missing the error is about the backup, the
    // first operand.
    auto backup = TAVREL_TRY(required_value(*sub, "backup"));
    auto rules = TAVREL_TRY(required_value(*sub, "rules"));
    return LearnArgs{std::move(backup), std::move(rules), sub->value("database"), sub->value("revision")};
  }
  if (word == "push") return PushArgs{TAVREL_TRY(required_value(*sub, "backup"))};
  // The i_know flag is looked up by its id with an underscore; `i-know` is only the spelling on
  // the command line. Unlike the single operands, the targets are not checked for presence here:
  // the grammar's required mark does that.
  if (word == "load") return LoadArgs{sub->values("targets"), sub->value("env"), sub->flag("mine"), sub->flag("i_know")};
  return std::unexpected(unknown_subcommand(word));
}

}  // namespace tavrel::data
