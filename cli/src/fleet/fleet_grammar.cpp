// The `fleet` command tree: every word with its help line, in the order of its listing.

#include "cli/src/fleet/fleet.hpp"
#include "cli/src/fleet/fleet_schedule.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"

namespace tavrel::fleet {

namespace {

using grammar::Arg;
using grammar::ArgAction;
using grammar::Command;

// Help text only: no list of accepted values is attached to the operands that use it, so the names
// in brackets are examples and an environment outside them still parses.
constexpr const char* kEnvHelp = "The fleet environment (lab, dev, preprod, production...)";
// Shared by `objects` and `object` so both name the same kinds. It is prose, not a check: a new
// kind has to be added to this string by hand to show in the help, and an unknown one is not
// refused by this tree.
constexpr const char* kKindHelp =
    "Object kind: environment, server, place, profile, role, application, settings or vendor";

// Positionals are told apart by their place, so the order of the with_arg calls that use this is
// the order a person types.
Arg operand(const char* id, const char* help = "") {
  return Arg::positional_arg(id, "", help).with_required();
}

// The id and the typed name are given separately: `label_es` is the id, `--label-es` what a person
// writes. Renaming one leaves the other as it was.
Arg required_option(const char* id, const char* long_name, const char* help = "") {
  return Arg::option(id, long_name, "", help).with_required();
}

// The help has no default here, unlike in the two helpers above: an option that may be left out
// needs a text.
Arg optional_option(const char* id, const char* long_name, const char* help) {
  return Arg::option(id, long_name, "", help);
}

// For words that do nothing by themselves: `fleet place` alone is refused and needs one of its
// subcommands. `object` is not built with this, because it also works without a subcommand.
Command group(const char* word, const char* help) { return Command(word, help).requiring_subcommand(); }

// For words whose whole input is one required environment. A word that needs more, such as
// `backends approve`, is spelled out instead, with the same `env` id.
Command env_only(const char* word, const char* help) {
  return Command(word, help).with_arg(operand("env", "Fleet environment"));
}

Command place_commands() {
  Command place = group("place", "List, show or propose an edit to a place");
  place.with_subcommand(Command("list", "List places and their environments and servers"));
  place.with_subcommand(Command("show", "Show one place").with_arg(operand("id")));
  // An edit replaces the whole set of fields, so the labels, country and time zone are required
  // even when only one changes. Leaving out `--weekend` means no weekend days, not the days as
  // they were; with_append collects the repeats. `--from` and `--to` require each other: `--from
  // 09:00` alone is refused, while both or neither parse.
  place.with_subcommand(
      Command("set", "Propose the complete editable fields of a place")
          .with_arg(operand("id"))
          .with_arg(required_option("label_es", "label-es"))
          .with_arg(required_option("label_en", "label-en"))
          .with_arg(required_option("label_fr", "label-fr"))
          .with_arg(required_option("country", "country"))
          .with_arg(required_option("time_zone", "time-zone"))
          .with_arg(optional_option("weekend", "weekend", "Weekend day, repeat for each day (omit for none)")
                        .with_append())
          .with_arg(optional_option("from", "from", "Office opening time, HH:MM; omit both times for unset")
                        .with_requires({"to"}))
          .with_arg(optional_option("to", "to", "Office closing time, HH:MM").with_requires({"from"})));
  return place;
}

Command layers_commands() {
  Command layers = group("layers",
                         "Where each server's version comes from (environment, site or server), and the "
                         "checkout's layers checked or introduced");
  // Asks about a named environment and application, while `check` and `migrate` below take a
  // checkout folder and no environment.
  layers.with_subcommand(
      Command("show",
              "Where each server's version of an application in an environment comes from: the environment, its "
              "site or the server (an exception, with its reason)")
          .with_arg(operand("env", kEnvHelp))
          .with_arg(operand("application", "The application's name")));
  // Problems in the layers come back as one failure with a line per problem. A folder whose
  // fleet.yaml cannot be read fails earlier, as a usage error, before any layer is looked at.
  layers.with_subcommand(Command("check",
                                 "Check a tavrel-fleet checkout's version layers against its fleet.yaml (offline; "
                                 "exit 1 with the problems)")
                             .with_arg(required_option("dir", "dir", "The tavrel-fleet checkout")));
  // There is no confirming flag: running it writes. On success it prints the number of files
  // written, then the pinned application versions and the server exceptions per environment, for
  // example "3 file(s) written" and "preprod: 2 application version(s) pinned". If a write fails
  // midway, only the error is returned, without the list of files already replaced.
  layers.with_subcommand(
      Command("migrate",
              "Introduce the version layers in a tavrel-fleet checkout: an environment pinned by its purpose "
              "(preprod, production) gets the version its servers run written, lab and test ones keep following "
              "the latest, each server that differs from its level becomes an exception (fleet.yaml unchanged)")
          .with_arg(required_option("dir", "dir", "The tavrel-fleet checkout (its files are written in place)")));
  return layers;
}

Command backends_commands() {
  Command backends = group("backends", "Configure and prepare an environment's Ruriva and Vault");
  backends.with_subcommand(env_only("show", "Show URLs and credential status"));
  backends.with_subcommand(env_only("set", "Set URLs and credentials from a JSON object on stdin"));
  backends.with_subcommand(env_only("check", "Check both connections"));
  backends.with_subcommand(env_only("plan", "Plan preparation of an environment"));
  backends.with_subcommand(env_only("pending", "List pending machine enrollment requests"));
  backends.with_subcommand(Command("approve", "Approve a host after independently checking its fingerprint")
                               .with_arg(operand("env"))
                               .with_arg(required_option("host", "host"))
                               .with_arg(required_option("fingerprint", "fingerprint")));
  // `plan` takes the environment alone; this one also insists on a fingerprint, so an apply cannot
  // be started from the environment's name only.
  backends.with_subcommand(Command("apply", "Apply a confirmed plan")
                               .with_arg(operand("env"))
                               .with_arg(required_option("fingerprint", "fingerprint")));
  return backends;
}

}  // namespace

// Fills the caller's command in place and runs nothing. The order of the calls is the order of the
// listing, so a new word goes where it should be shown.
void add_fleet_grammar(Command& fleet) {
  fleet.with_subcommand(
      Command("add", "hosts/<host>.yaml, sites/<site>.yaml when missing, and the host in fleet.yaml; waves recomputed")
          .with_arg(operand("fleet_dir", "The tavrel-fleet checkout"))
          .with_arg(operand("machine", "Machine id in lab/topology/sites.yaml")));
  // Four bare positionals: checkout, host, host key, fingerprint. Reordering these calls would
  // change the meaning of command lines already in use.
  fleet.with_subcommand(
      Command("set-key", "The host key of the host's enrollment request; the fingerprint is only recorded in a comment")
          .with_arg(operand("fleet_dir"))
          .with_arg(operand("host"))
          .with_arg(operand("host_key"))
          .with_arg(operand("fingerprint")));
  fleet.with_subcommand(
      Command("waves", "Rewrite the lab waves for the hosts fleet.yaml lists").with_arg(operand("fleet_dir")));
  // The environment is an option here and in `roles` and `adopt`, but a positional in `backends`,
  // `bootstrap` and `secrets`.
  fleet.with_subcommand(
      Command("enroll-command",
              "The one command that connects any Windows machine to a fleet environment (paste it in an elevated "
              "PowerShell)")
          .with_arg(required_option("env", "env", "The fleet environment the machine joins (preprod, lab...)")));
  fleet.with_subcommand(Command("roles", "The fleet's roles for an environment, what each would pin, and its sites")
                            .with_arg(required_option("env", "env", "The fleet environment")));
  // `--yes` is a flag and not required, so a call without it still parses and the handler sees the
  // difference. Site, role and fingerprint have no default; only the domain may be left out.
  fleet.with_subcommand(
      Command("adopt", "Request adoption of a machine that asked to join")
          .with_arg(operand("host", "The machine's name, as it asked to join (its Windows computer name)"))
          .with_arg(required_option("env", "env", "The fleet environment it asked to join"))
          .with_arg(required_option("site", "site",
                                    "The fleet site it belongs to (`tavrel fleet roles --env <env>` lists them)"))
          .with_arg(required_option("role", "role", "What it runs (`tavrel fleet roles --env <env>`)"))
          .with_arg(required_option("fingerprint", "fingerprint",
                                    "The fingerprint the machine printed on its screen (never copied from the portal)"))
          .with_arg(optional_option("domain", "domain", "Its FQDN; default: what the machine reported when it asked"))
          .with_arg(Arg::flag("yes", "yes", "Really open the merge request (only when the person agreed)")));
  fleet.with_subcommand(Command("objects", "List objects of a kind").with_arg(operand("kind", kKindHelp)));
  // Only the source is required. The filters are not tied to a source or to each other, so
  // `--repository` without `--project` parses.
  fleet.with_subcommand(
      Command("sources", "List options for a schema source")
          .with_arg(operand("source", "Schema source name"))
          .with_arg(optional_option("q", "q", "Filter options by text"))
          .with_arg(optional_option("application", "application", "Application whose versions are requested"))
          .with_arg(optional_option("environment", "environment", "Environment whose servers are requested"))
          .with_arg(optional_option("project", "project", "Project for GitLab refs or Ruriva repositories"))
          .with_arg(optional_option("repository", "repository", "Ruriva repository for tags"))
          .with_arg(optional_option("prefix", "prefix", "Vault metadata prefix"))
          .with_arg(optional_option("locale", "locale", "Preferred label locale")));
  fleet.with_subcommand(Command("schemas", "List available object schemas"));
  {
    // One builder for `set` and `new`, so both take the same kind, id and file.
    auto edit = [](const char* word, const char* help) {
      return Command(word, help)
          .with_arg(operand("kind"))
          .with_arg(operand("id"))
          .with_arg(required_option("file", "file", "JSON file containing the object fields"));
    };
    // Kind and id are optional at this level because in `fleet object set place <id> --file
    // f.json` they belong to the subcommand. The reading form therefore parses without them too,
    // and its handler cannot count on either being there.
    fleet.with_subcommand(
        Command("object", "Read or edit one object")
            .with_arg(Arg::positional_arg("kind", "", kKindHelp))
            .with_arg(Arg::positional_arg("id", "", "Object id"))
            .with_arg(Arg::flag("text", "text", "Print the raw file text"))
            .with_subcommand(edit("set", "Propose updated fields as a merge request"))
            .with_subcommand(edit("new", "Propose a new object as a merge request")));
  }
  // The second positional picks the mode: with the application alone the files are listed, with a
  // path that one file's settings are read.
  fleet.with_subcommand(
      Command("files", "An application's configuration files, or one file as its settings")
          .with_arg(operand("app", "Application whose configuration files are read"))
          .with_arg(Arg::positional_arg(
              "path", "", "One file, by its path in the list (app/development.ini): its settings instead of the list")));
  fleet.with_subcommand(place_commands());
  fleet.with_subcommand(fleet_changes::lab_command());
  fleet.with_subcommand(fleet_changes::envs_command());
  fleet.with_subcommand(fleet_changes::env_command());
  fleet.with_subcommand(fleet_changes::versions_command());
  fleet.with_subcommand(layers_commands());
  fleet.with_subcommand(fleet_changes::plan_command());
  fleet.with_subcommand(fleet_changes::change_command());
  {
    // Arguments are added through a reference before the command is moved into the tree; after the
    // move the local must not be used. The same holds for the two groups below.
    Command calendar("calendar",
                     "An environment's calendar: its scheduled changes, maintenance windows and freezes over a period");
    add_calendar_args(calendar);
    fleet.with_subcommand(std::move(calendar));
    // As a group it demands a subcommand, so the call below has to add at least one for the word
    // to be usable.
    Command windows = group("windows", "An environment's maintenance windows: changes start only inside them");
    add_windows_commands(windows);
    fleet.with_subcommand(std::move(windows));
    Command freeze = group("freeze", "Freeze an environment (no change but back starts), or end a freeze");
    add_freeze_commands(freeze);
    fleet.with_subcommand(std::move(freeze));
  }
  fleet.with_subcommand(backends_commands());
  // The alias sits on the group, so `fleet bundles copy` reaches the same command as `fleet
  // installers copy`.
  fleet.with_subcommand(
      group("installers",
            "Copy the installers at an environment's versions (`tavrel fleet bundles` is the old name, still accepted)")
          .with_alias("bundles")
          .with_subcommand(Command("copy", "Copy the installers at the versions the fleet asks for a host")
                               .with_arg(operand("env"))
                               .with_arg(required_option("host", "host"))));
  fleet.with_subcommand(Command("bootstrap", "Obtain the machine bootstrap for an environment")
                            .with_arg(operand("env"))
                            .with_arg(required_option("host", "host")));
  fleet.with_subcommand(
      Command("secrets", "List the secrets an environment's applications need (metadata only, never values)")
          .with_arg(operand("env", kEnvHelp)));
  // Values come on stdin because arguments can end up in shell history and process listings. Names
  // and values pair by order: with `--field user --field password`, the first value supplied is
  // for user, the second for password. At least one field is required, and with_append keeps each
  // repeat. The id is `fields`, the typed name `--field`.
  fleet.with_subcommand(
      group("secret", "Write a pending secret value for an environment (reads value from stdin, never an argument)")
          .with_subcommand(
              Command("set", "Write pending secret fields (reads values from stdin, never arguments)")
                  .with_arg(operand("env", kEnvHelp))
                  .with_arg(operand("path", "The secret's relative path in the environment (e.g. apps/track)"))
                  .with_arg(Arg::option("fields", "field", "FIELDS",
                                        "Field name; repeat for each value, supplied on stdin in the same order")
                                .with_append()
                                .with_required())));
}

}  // namespace tavrel::fleet
