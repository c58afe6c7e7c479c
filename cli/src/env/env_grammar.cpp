/*
 * Declares the command line of `env` and turns the matches of a parse into one typed record.
 * add_env_grammar and parse_env_command are tied together by argument ids such as "own_overview"
 * and "paths": the first declares them, the second looks values up by them, so an id has to change
 * in both places. Required values are checked again while the record is built, and a gap comes
 * back as a usage error instead of an empty field. run_env_command parses first and hands the
 * finished record to run_env.
 */
#include <limits>

#include "cli/src/env/env.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Both the errors for missing values and those for bad ones are built here, so they share the exit
// code kUsage and the hint to the help.
CommandError usage(std::string message) {
  return with_next_hint(new_command_error(exit_code::kUsage, std::move(message)),
                        "tavrel --help, or tavrel describe --json");
}

// Takes the argument's id, not its spelling on the command line: a missing `--port` is reported as
// "port".
CommandError missing(std::string_view id) {
  return usage("the following required argument was not provided: " + std::string(id));
}

// Takes the command by value and moves it through with_arg, so a temporary can be wrapped in place
// while the grammar is built. The id is not marked as required, because leaving it out means this
// checkout's branch.
Command with_id(Command command) {
  return std::move(command).with_arg(Arg::positional_arg("id", "ID", ""));
}

// Shared by `route set` and `route rm`, so that parse_route can read "service" before it knows
// which of the two it has.
Arg service_arg() { return Arg::positional_arg("service", "SERVICE", "The service's name").with_required(); }
Arg route_id_arg() {
  return Arg::positional_arg("id", "ID", "The environment's id (default: this checkout's branch)");
}

// Keeps "not given" apart from a given value: the record then holds nullopt, and the default is
// chosen later, when the command runs.
std::optional<std::string> optional_value(const Matches& m, std::string_view id) {
  if (!m.present(id)) return std::nullopt;
  return m.value(id);
}

// Reads the matches one level below `route`. The service is taken first because both subcommands
// need it; `rm` is then complete with the optional id, and what follows builds the record of
// `set`.
std::expected<EnvRouteCommand, CommandError> parse_route(const Matches& route) {
  const auto& word = route.subcommand_name();
  const Matches* sub = route.subcommand();
  if (!word || !sub) return fail(usage("a subcommand is required but one was not provided"));
  auto service = sub->value("service");
  if (!service) return fail(missing("service"));
  if (*word == "rm") return EnvRouteCommand(EnvRouteRm{*service, optional_value(*sub, "id")});
  if (*word != "set") return fail(usage("the subcommand '" + *word + "' wasn't recognized"));
  EnvRouteSet set;
  set.service = *service;
  set.id = optional_value(*sub, "id");
  // The lists are looked up by id, and the id "paths" belongs to the option spelled `--path`. Each
  // is declared with with_append, so repeated options gather in one list.
  set.paths = sub->values("paths");
  set.except = sub->values("except");
  set.replaces = sub->values("replaces");
  auto address = sub->value("address");
  if (!address) return fail(missing("address"));
  set.address = *address;
  auto port = sub->unsigned_value("port");
  if (!port) return fail(missing("port"));
  // The grammar takes the port as an unsigned number of a wider type, so the range has to be
  // checked before the cast below. Without it 65536 would be cut to 16 bits and become port 0;
  // 65535 still passes.
  if (*port > std::numeric_limits<std::uint16_t>::max())
    return fail(usage("invalid value '" + std::to_string(*port) + "' for '--port <PORT>': " + std::to_string(*port) +
                      " is not in 0..=65535"));
  set.port = static_cast<std::uint16_t>(*port);
  return EnvRouteCommand(std::move(set));
}

}  // namespace

// In each argument the first string is the id the parser looks up and the second is what the
// person types or sees: "own_overview" stands for `--own-overview`. The order of the calls follows
// the order of the alternatives in EnvCommand. `route` is marked as requiring a subcommand, since
// it has no action of its own.
void add_env_grammar(Command& env) {
  env.with_subcommand(Command("ls", "Your environments (includes your queue entries by default)")
                          .with_arg(Arg::flag("own_overview", "own-overview",
                                              "Only your minimal rows; omit queue metadata")))
      .with_subcommand(
          Command("start",
                  "Create or resume one for a branch (default: this checkout's); it is queued when the host is full")
              .with_arg(Arg::option("definition", "definition", "DEFINITION", "The environment definition (`tavrelng`)")
                            .with_required())
              .with_arg(Arg::option("branch", "branch", "BRANCH", ""))
              .with_arg(Arg::option("profile", "profile", "PROFILE", ""))
              .with_arg(Arg::option("repo", "repo", "REPO", "The repository's name (default: this checkout's)")))
      .with_subcommand(with_id(
          Command("show", "One environment's state, queue place and progress (default: this checkout's branch)")))
      .with_subcommand(
          with_id(Command("stop", "Stop one (default: this checkout's branch); a queued one leaves the queue")))
      .with_subcommand(
          with_id(Command("rm", "Delete one (default: this checkout's branch); a queued one is cancelled")))
      .with_subcommand(with_id(
          Command("touch", "Keep one from idling out: marks it active now (default: this checkout's branch)")))
      .with_subcommand(
          Command("route",
                  "Route a service of the environment to a machine, or take the route back (the explicit form of "
                  "`tavrel dev`)")
              .requiring_subcommand()
              .with_subcommand(
                  Command("set",
                          "Serve paths of a service from a machine: the environment's own copies in `--replaces` "
                          "stop; idempotent")
                      .with_arg(service_arg())
                      .with_arg(route_id_arg())
                      .with_arg(Arg::option("paths", "path", "PATHS", "A path served by the machine (repeat it)")
                                    .with_append())
                      .with_arg(Arg::option("except", "except", "EXCEPT",
                                            "A path under the given paths that stays in the environment (repeat it; "
                                            "applies to every `--path`)")
                                    .with_append())
                      .with_arg(Arg::option("address", "address", "ADDRESS",
                                            "The machine's address the environment reaches")
                                    .with_required())
                      .with_arg(Arg::option("port", "port", "PORT", "The machine's port")
                                    .with_type(grammar::ValueType::kUnsigned)
                                    .with_required())
                      .with_arg(Arg::option("replaces", "replaces", "REPLACES",
                                            "The environment's copies to stop while the machine serves the paths "
                                            "(repeat it)")
                                    .with_append()))
              .with_subcommand(
                  Command("rm", "Take the route back: the environment starts its own copy again; idempotent")
                      .with_arg(service_arg())
                      .with_arg(route_id_arg())))
      .with_subcommand(
          Command("config",
                  "An application's configuration as the environment renders it: its keys, no secrets (default: "
                  "this checkout's branch)")
              .with_arg(Arg::positional_arg("app", "APP", "The application's name").with_required())
              .with_arg(Arg::positional_arg("id", "ID", "")))
      .with_subcommand(with_id(
          Command("recreate",
                  "A fresh one from the current baseline in its place (each lasts at most 11 days): the same id, its "
                  "routes kept, through the queue (default: this checkout's branch)")));
}

// Maps the subcommand's name to its alternative of EnvCommand. The names compared here must match
// those given to Command in add_env_grammar; one that is declared there but not handled here ends
// in the "wasn't recognized" error at the bottom.
std::expected<EnvCommand, CommandError> parse_env_command(const Matches& matches) {
  const auto& word = matches.subcommand_name();
  const Matches* sub = matches.subcommand();
  if (!word || !sub) return fail(usage("a subcommand is required but one was not provided"));
  // Looked up before the subcommand is known, to serve the five that take nothing else as well as
  // `config`. `ls`, `start` and `route` do not use it: `route` has its ids one level deeper, where
  // parse_route reads them.
  const auto id = optional_value(*sub, "id");
  if (*word == "ls") return EnvCommand(EnvLs{sub->flag("own_overview")});
  if (*word == "start") {
    auto definition = sub->value("definition");
    if (!definition) return fail(missing("definition"));
    return EnvCommand(EnvStart{*definition, optional_value(*sub, "branch"), optional_value(*sub, "profile"),
                               optional_value(*sub, "repo")});
  }
  if (*word == "show") return EnvCommand(EnvShow{id});
  if (*word == "stop") return EnvCommand(EnvStop{id});
  if (*word == "rm") return EnvCommand(EnvRm{id});
  if (*word == "touch") return EnvCommand(EnvTouch{id});
  // An error of parse_route leaves this function through TAVREL_TRY, so EnvRoute is built only
  // from a complete route command.
  if (*word == "route") return EnvCommand(EnvRoute{TAVREL_TRY(parse_route(*sub))});
  if (*word == "config") {
    auto app = sub->value("app");
    if (!app) return fail(missing("app"));
    return EnvCommand(EnvConfig{*app, id});
  }
  if (*word == "recreate") return EnvCommand(EnvRecreate{id});
  return fail(usage("the subcommand '" + *word + "' wasn't recognized"));
}

// A usage error returns before run_env is entered, so no portal client is set up for a command
// line that does not parse.
Outcome run_env_command(const Matches& matches, RunContext& ctx) {
  auto command = parse_env_command(matches);
  if (!command) return std::unexpected(std::move(command.error()));
  return run_env(*command, ctx);
}

}  // namespace tavrel
