// The words of the change road and the records read from their matches. The grammar checks
// presence, the kind and level words and the exclusions of --at, --next-window and --now; what
// each kind takes is checked later, before anything is sent.

#include <array>

#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "cli/src/base/context/usage.hpp"

namespace tavrel::fleet_changes {

namespace {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::PossibleValue;

// The kind words that plan and change request accept. The count is part of the type, so a new word
// also needs a higher number; with fewer words than the count the last entries would be null
// pointers, which kind_values would then read.
constexpr std::array<const char*, 18> kKinds{
    "update", "back",  "add",   "remove", "pause", "resume",           "retire",         "unretire",      "forget",
    "role",   "adopt", "rekey", "move",   "apps",  "exception-remove", "exception-edit", "retry-install", "agent-update"};

// A positional argument the grammar itself insists on. The parsers below still read it through
// required or segment, so an absent value ends in a usage error there too.
Arg operand(const char* id, const char* name, const char* help = "") {
  return Arg::positional_arg(id, name, help).with_required();
}
// An option without append, which the parsers read back with m.value as an optional text: not
// given means no value, not an empty one.
Arg single(const char* id, const char* long_name, const char* value_name, const char* help) {
  return Arg::option(id, long_name, value_name, help);
}
// An option whose values add up over its occurrences, so `--server a --server b` is read back with
// m.values as both a and b.
Arg repeated(const char* id, const char* long_name, const char* value_name, const char* help) {
  return Arg::option(id, long_name, value_name, help).with_append();
}

// The accepted values are built from kKinds so that the table stays the one place to add a kind.
// The old name deploy is added apart and is the one value with its last field true;
// parse_change_args turns it into update, so code after parsing needs no case for it.
std::vector<PossibleValue> kind_values() {
  std::vector<PossibleValue> values;
  for (const char* kind : kKinds) values.push_back({kind, "", false});
  values.push_back({"deploy", "", true});
  return values;
}

// The usage error for a value that turns out absent after the grammar ran. It prints the
// argument's id as given here, not the option's spelling, so the move check that passes "now"
// yields a message ending in `now`.
CommandError missing(const char* id) {
  return usage_error(std::string("the following required argument was not provided: ") + id);
}

// Turns an absent value into a usage error instead of reading an empty optional. Presence is all
// it tests: a value that was given but is an empty text passes, and what it may contain is left to
// the caller.
std::expected<std::string, CommandError> required(const Matches& m, const char* id) {
  auto value = m.value(id);
  if (!value) return fail(missing(id));
  return *value;
}

// A value that becomes a segment of the request's path.
std::expected<std::string, CommandError> segment(const Matches& m, const char* id, std::string_view what) {
  // Presence is settled first, so a missing value is reported as missing and not as a bad path
  // segment. The value comes back unchanged; turning it into a path is left to the request
  // builders in the runner.
  std::string value = TAVREL_TRY(required(m, id));
  TAVREL_TRY_VOID(check_fleet_segment(value, what));
  return value;
}

// The arguments shared by plan and change request, so what was planned can be requested with the
// same words. The first text of each argument is the id that parse_change_args looks up, and it
// can differ from the option: `--server` is read as servers, `--to` as to_environment. Renaming an
// id means changing both functions. Which option goes with which kind is told only in the help
// texts; the grammar here takes any combination.
void add_change_args(Command& command) {
  command.with_arg(operand("env", "ENV"))
      .with_arg(operand("kind", "KIND",
                        "update (an application to a version; `deploy`, its old name, is also taken), back (the "
                        "previous version), add or remove applications, pause or resume their updates, retire a "
                        "server (uninstall everything), unretire it, forget a retired one (take it out of the fleet), "
                        "or give a server another role, adopt a waiting machine, rekey a server, move it to another "
                        "environment, add and remove applications of one server in one change (apps), ask the agent "
                        "to retry now everything it holds on the servers (retry-install: no approval anywhere), or "
                        "set the ov version of one ring of agents (agent-update)")
                    .with_values(kind_values()))
      .with_arg(Arg::positional_arg("words", "WORDS",
                                    "update and back: `<application> [version]` (back may name an older one); add, "
                                    "remove, pause and resume: `<server>...`; retire, unretire, forget, role, adopt, "
                                    "rekey, move and apps: `<server>` (one); agent-update: `<version>`")
                    .with_append())
      .with_arg(repeated("servers", "server", "SERVERS",
                         "A server to change (repeatable); update and back default to every server of the environment "
                         "that runs the application"))
      .with_arg(repeated("apps", "app", "APPS",
                         "add and apps: NAME or NAME@VERSION (default version: what most servers of the environment "
                         "pin, else the newest published); remove and retry-install: NAME; pause and resume: NAME, "
                         "none = every application of the servers (maintenance); update with no <application>: "
                         "NAME@VERSION of each application it moves at the environment's level, in one change"))
      .with_arg(repeated("uninstall", "uninstall", "UNINSTALL",
                         "apps: an application of the server to uninstall (repeatable), beside the `--app`s it "
                         "installs"))
      .with_arg(single("role", "role", "ROLE",
                       "role or adopt: the server's role (roles.yaml); add: every application of this role a server "
                       "lacks, instead of --app"))
      .with_arg(single("site", "site", "SITE",
                       "adopt: the site the machine belongs to; --level site: the site whose exception it writes"))
      .with_arg(single("fingerprint", "fingerprint", "FINGERPRINT",
                       "adopt or rekey: fingerprint read by the person from the machine"))
      .with_arg(single("to_environment", "to", "TO_ENVIRONMENT", "move: destination environment"))
      .with_arg(single("domain", "domain", "DOMAIN", "adopt: FQDN (defaults to the machine's reported domain)"))
      .with_arg(repeated("confirmed", "confirm", "CONFIRMED", "adopt: completed checklist item (repeatable)"))
      .with_arg(Arg::flag("delete_machine", "delete-machine", "forget: also remove the platform-created lab VM after apply"))
      .with_arg(single("level", "level", "LEVEL",
                       "update, back: the level it writes at (default environment: every server without an "
                       "exception moves); exception-remove, exception-edit: site or server")
                    .with_values({{"environment", "", false}, {"site", "", false}, {"server", "", false}}))
      .with_arg(single("reason", "reason", "REASON",
                       "--level site|server: why this site or server has its own version (required; exception-edit: "
                       "the new reason); agent-update: why (required)"))
      .with_arg(single("ring", "ring", "RING", "agent-update: the ring of fleet.yaml `agent.rings` whose ov version it sets"))
      .with_arg(single("until", "until", "UNTIL",
                       "--level site|server: the date after which Today warns, YYYY-MM-DD (exception-edit: none "
                       "given, no date)"));
}

// The start time of request and move. Both options may be absent: for request that means no time
// was asked for, while move then insists on its own --now. Each option names the other as a
// conflict, so at most one of them reaches parse_when_args.
void add_when_args(Command& command) {
  command.with_arg(single("at", "at", "AT", "Start at this time, not before (RFC 3339: 2026-12-12T02:00:00+01:00)")
                       .with_conflicts({"next_window"}))
      .with_arg(Arg::flag("next_window", "next-window", "Start in the environment's next maintenance window")
                    .with_conflicts({"at"}));
}

// The environment comes before the change's id, and both are required. parse_change_ref_args reads
// the same two ids, so they must stay in step.
void add_change_ref_args(Command& command) {
  command.with_arg(operand("env", "ENV")).with_arg(operand("id", "ID", "The change's id (`fleet change list`)"));
}

// The start of each subcommand that names one existing change. It is returned by value so that the
// caller can chain further arguments onto it, as show, reject and move do.
Command ref_command(const char* word, const char* help) {
  Command command(word, help);
  add_change_ref_args(command);
  return command;
}

// Copies the matches into one record for plan and change request. Only env and kind can fail here;
// the other fields take what was given, with absent options left empty and absent lists without
// elements. Combinations that make no sense for the kind pass through and are refused by the
// runner's check_arguments.
std::expected<ChangeArgs, CommandError> parse_change_args(const Matches& m) {
  ChangeArgs args;
  // Of all the fields, env is checked as a path segment, because the runner places it in the
  // request's path.
  args.env = TAVREL_TRY(segment(m, "env", "environment"));
  args.kind = TAVREL_TRY(required(m, "kind"));
  // The old name ends here: `deploy web 1.2` and `update web 1.2` give the same record, so later
  // code needs to know update alone.
  if (args.kind == "deploy") args.kind = "update";
  args.words = m.values("words");
  args.servers = m.values("servers");
  args.apps = m.values("apps");
  args.uninstall = m.values("uninstall");
  args.role = m.value("role");
  args.site = m.value("site");
  args.fingerprint = m.value("fingerprint");
  args.to_environment = m.value("to_environment");
  args.domain = m.value("domain");
  args.confirmed = m.values("confirmed");
  args.delete_machine = m.flag("delete_machine");
  args.level = m.value("level");
  args.reason = m.value("reason");
  args.ring = m.value("ring");
  args.until = m.value("until");
  return args;
}

// Neither option given leaves both fields unset, which change_when_value reads as no time. The
// grammar has already refused the two together.
WhenArgs parse_when_args(const Matches& m) { return WhenArgs{m.value("at"), m.flag("next_window")}; }

// Both values become path segments, so each is checked. The environment is looked at first, and
// when both are bad its error is the one reported.
std::expected<ChangeRef, CommandError> parse_change_ref_args(const Matches& m) {
  ChangeRef ref;
  ref.env = TAVREL_TRY(segment(m, "env", "environment"));
  ref.id = TAVREL_TRY(segment(m, "id", "change id"));
  return ref;
}

// Reads three shapes of subcommand: request with its full arguments, list with an environment
// alone, and the words that act on one change by its id. Fields that a word does not use keep
// their defaults, so a reader of ChangeCommand must look at word before trusting the others.
std::expected<ChangeCommand, CommandError> parse_change_command(const Matches& m) {
  const Matches* sub = m.subcommand();
  // The grammar already requires a subcommand. This test keeps the pointer and the name below from
  // being read when there is none.
  if (!sub) return fail(usage_error("a subcommand is required but one was not provided"));
  const std::string& word = *m.subcommand_name();
  using Word = ChangeCommand::Word;
  ChangeCommand command;
  if (word == "request") {
    command.word = Word::kRequest;
    command.change = TAVREL_TRY(parse_change_args(*sub));
    command.when = parse_when_args(*sub);
    return command;
  }
  if (word == "list") {
    command.word = Word::kList;
    // A list has no change id, so ref.id stays empty and must not be used to build a change's
    // path.
    command.ref.env = TAVREL_TRY(segment(*sub, "env", "environment"));
    return command;
  }
  // The words that take `<env> <id>`, with the case each one stands for. A word declared through
  // ref_command but left out of this table would pass the grammar and then end in the last error
  // of this function.
  static constexpr std::array<std::pair<const char*, Word>, 7> kRefWords{{{"show", Word::kShow},
                                                                          {"process", Word::kProcess},
                                                                          {"approve", Word::kApprove},
                                                                          {"reject", Word::kReject},
                                                                          {"cancel", Word::kCancel},
                                                                          {"retry", Word::kRetry},
                                                                          {"move", Word::kMove}}};
  for (const auto& [known, case_word] : kRefWords) {
    if (word != known) continue;
    command.word = case_word;
    command.ref = TAVREL_TRY(parse_change_ref_args(*sub));
    // Only show declares this flag. The other words read it here as well, so the lookup has to
    // cope with an id their grammar does not have.
    command.follow = sub->flag("follow");
    // The reason goes into the body of the reject request. It is read after the change's
    // reference, so a bad environment or id is reported before it.
    if (case_word == Word::kReject) command.reason = TAVREL_TRY(required(*sub, "reason"));
    // Move alone has to name its time, because leaving it out would not say where the change
    // should go. `--at T` sets when.at, `--next-window` sets when.next_window, and `--now` sets
    // now and leaves when empty.
    if (case_word == Word::kMove) {
      command.when = parse_when_args(*sub);
      command.now = sub->flag("now");
      // The grammar refuses --now beside the others; one of the three must be given.
      if (!command.now && !command.when.at && !command.when.next_window) return fail(missing("now"));
    }
    return command;
  }
  return fail(usage_error("the subcommand '" + word + "' wasn't recognized"));
}

}  // namespace

// Two levels of words: `lab machines` stands alone, while `lab machine` needs a further `create
// <machine>`. parse_fleet_request walks the same levels.
Command lab_command() {
  Command lab = Command("lab", "Lab topology machines").requiring_subcommand();
  lab.with_subcommand(Command("machines", "List topology machines and their fleet and VM state"));
  lab.with_subcommand(Command("machine", "Create a lab machine")
                          .requiring_subcommand()
                          .with_subcommand(Command("create", "Create a topology machine and request its adoption")
                                               .with_arg(operand("machine", "MACHINE"))));
  return lab;
}

Command envs_command() {
  return Command("envs", "Every fleet environment: its servers, applications, pending changes and last result");
}

Command env_command() {
  return Command("env", "One environment: its servers with what they run, its changes, whether you may request one")
      .with_arg(operand("env", "ENV", "The fleet environment (lab, preprod, production...)"));
}

// Both operands end up as segments of one request path, so parse_fleet_request checks the
// application's name in the same way as the environment.
Command versions_command() {
  return Command("versions",
                 "The published versions of an application, newest first, with the servers that run each one")
      .with_arg(operand("env", "ENV"))
      .with_arg(operand("application", "APPLICATION", "The application's name"));
}

// Takes what change request takes except the start time, which has no bearing on what a change
// would do.
Command plan_command() {
  Command plan("plan",
               "What a change would do (update <application> <version>, back <application>, add, remove, pause or "
               "resume on servers with --app, or retire, unretire or forget one server): servers, steps, blockers; "
               "changes nothing");
  add_change_args(plan);
  return plan;
}

// Declares the words that parse_change_command reads. The two must be changed together: a
// subcommand added here alone is accepted by the grammar and then refused as not recognized.
Command change_command() {
  Command change =
      Command("change", "Request (now or at a time), list, show (and follow), approve, reject, cancel or move fleet changes")
          .requiring_subcommand();
  // Built as a named object because the two helpers add their arguments to a reference; it is
  // moved into change once complete.
  Command request("request",
                  "Ask for a change, now or at a time: approved at once in the lab, elsewhere it waits for another "
                  "person's approval");
  add_change_args(request);
  add_when_args(request);
  change.with_subcommand(std::move(request));
  change.with_subcommand(Command("list", "The environment's changes, newest first")
                             .with_arg(operand("env", "ENV", "The fleet environment (lab, preprod, production...)")));
  change.with_subcommand(ref_command("show", "One change: its plan, approvals, progress and result")
                             .with_arg(Arg::flag("follow", "follow", "Follow its progress until it ends")));
  change.with_subcommand(ref_command(
      "process",
      "What happens behind a change's steps, read live while it runs and for a day after it ended: who merged it, the "
      "merge guard, the jobs of the fleet's pipeline, the end of its apply's log, what each server reports"));
  change.with_subcommand(
      ref_command("approve", "Approve a change (a person, on the portal's web page: this says where to go)"));
  // The reason is required by the grammar here and read again through required in the parser, so a
  // reject without one does not get as far as a request.
  change.with_subcommand(
      ref_command("reject", "Reject a change awaiting approval (the requester, an operator or an admin)")
          .with_arg(single("reason", "reason", "REASON", "Why (required, at most 500 characters)").with_required()));
  change.with_subcommand(ref_command("cancel",
                                     "Cancel a change before it runs, or while it runs until it reaches the servers "
                                     "(the requester, an operator or an admin)"));
  change.with_subcommand(ref_command(
      "retry",
      "Run the failed apply of a change again (GitLab retries its apply job), within 24 hours of the failure and "
      "while no later change of the environment reached the fleet (as cancel: the requester, an operator or an "
      "admin)"));
  // A reference to one change plus the start times of request, with --now added below.
  Command move = ref_command(
      "move",
      "Move a change that has not started to another time (as cancel); outside the lab an approved one needs a new "
      "approval");
  add_when_args(move);
  // The exclusion is declared on --now rather than in add_when_args, since request shares those
  // two options and has no --now for them to name.
  move.with_arg(
      Arg::flag("now", "now", "As soon as it is approved (inside the environment's windows)").with_conflicts({"at", "next_window"}));
  change.with_subcommand(std::move(move));
  return change;
}

// Turns the top-level word and its matches into one alternative of FleetRequest. From here on the
// alternative's type, not the word, decides what is sent and how the answer is shown, so a new
// word needs an alternative, a request in prepare_fleet_request and a text in
// render_fleet_environments.
std::expected<FleetRequest, CommandError> parse_fleet_request(const std::string& word, const Matches& m) {
  if (word == "envs") return EnvironmentList{};
  if (word == "env") return EnvironmentDetail{TAVREL_TRY(segment(m, "env", "environment"))};
  if (word == "versions") {
    VersionList list;
    list.env = TAVREL_TRY(segment(m, "env", "environment"));
    list.application = TAVREL_TRY(segment(m, "application", "application"));
    return list;
  }
  if (word == "plan") return Plan{TAVREL_TRY(parse_change_args(m))};
  if (word == "change") return Change{TAVREL_TRY(parse_change_command(m))};
  if (word == "lab") {
    const Matches* sub = m.subcommand();
    if (!sub) return fail(usage_error("a subcommand is required but one was not provided"));
    // Any word other than machines is taken to be `machine`, whose own subcommand is read one
    // level deeper. A third word under lab would need its own test before this falls through.
    if (m.subcommand_name() == "machines") return LabMachines{};
    const Matches* create = sub->subcommand();
    if (!create) return fail(usage_error("a subcommand is required but one was not provided"));
    // The machine's name is tested for presence alone, because it travels in the JSON body and not
    // in the request's path.
    return LabMachineCreate{TAVREL_TRY(required(*create, "machine"))};
  }
  return fail(usage_error("the subcommand '" + word + "' wasn't recognized"));
}

}  // namespace tavrel::fleet_changes
