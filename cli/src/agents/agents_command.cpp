// The `agents` grammar, the parsed command and its routing; the status and the local sign-in.

#include "cli/src/agents/agents.hpp"

#include <cstdint>

#include "cli/src/agents/manifest.hpp"
#include "cli/src/agents/skills.hpp"
#include "cli/src/agents/status.hpp"
#include "cli/src/agents/unlink.hpp"
#include "cli/src/agents/workspace_sign_in.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using nlohmann::json;

namespace {

constexpr std::string_view kKindHelp = "The agent: a kind from /etc/tavrel/agents.json (tavrel agents status)";

// Any whole number of seconds, a leading "+" allowed: the sign-in's deadline stops at the end
// of time rather than wrapping.
Arg timeout_arg(std::string help) {
  // Zero passes the range check. The default of 300 is also written in the `timeout` fields of
  // `AgentsLogin` and `AgentsSetup` and in the `value_or(300)` fallbacks of
  // `parse_agents_command`, so a new default has to be set in all of them.
  return Arg::option("timeout", "timeout", "TIMEOUT", std::move(help))
      .with_unsigned_range(0, UINT64_MAX)
      .with_default("300");
}

// An option that was not given stays `nullopt` instead of becoming an empty path, so later code
// can tell "no folder asked for" from a folder.
std::optional<std::filesystem::path> path_value(const Matches& matches, std::string_view id) {
  auto value = matches.value(id);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

// Builds one JSON document and derives the human text from that same document, so the two forms of
// the result cannot disagree about an agent.
Outcome run_status(const AgentsStatus& status, RunContext& ctx) {
  const AgentsAddedRecord record = load_agents_added(ctx.config_dir);
  // Passing an `IntegrationContext` is what sets this apart from `agents_status_json`, which
  // passes `nullopt`: here the record of what tavrel added and the optional folder go in too.
  const json document =
      agents_status_document(ctx.env, ctx.services.runner, IntegrationContext{record, status.dir});
  return ctx.out.emit_result(document, agents_status_text(document));
}

// Signs in on this machine by running the agent's own login command attached. The order matters:
// the kind is looked up first, `--print` returns before anything is searched for or run, and only
// then is the program resolved and started.
Outcome run_local_login(const AgentsLogin& login, RunContext& ctx) {
  const std::vector<AgentKind> kinds = load_agents_manifest(ctx.env);
  // Points into `kinds`, so that vector must stay alive and unchanged for as long as `found` is
  // used.
  const AgentKind* found = nullptr;
  std::vector<std::string> names;
  // Runs to the end even after a match, because the error for an unknown kind lists every name. If
  // a kind appears twice, the first entry wins.
  for (const AgentKind& kind : kinds) {
    names.push_back(kind.kind);
    if (!found && kind.kind == login.kind) found = &kind;
  }
  if (!found)
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "unknown agent " + login.kind +
                                                                         "; a kind from /etc/tavrel/agents.json: " +
                                                                         join_texts(names, ", ")),
                               "tavrel agents status"));
  // For display only: the parts are joined with spaces and not quoted. An argv of {"x", "login"}
  // shows as "x login", while the run below passes the arguments as a separate list.
  const std::string command = join_texts(found->login_argv, " ");
  // Comes before the program search, so a caller can read the login command even where the agent
  // is not installed.
  if (login.print) {
    // All four keys are present in every result; `mode` and `port` are null when the manifest
    // entry has none, so a reader need not test for missing keys.
    const json data = {{"argv", found->login_argv},
                       {"kind", found->kind},
                       {"mode", found->login_mode ? json(*found->login_mode) : json(nullptr)},
                       {"port", found->login_port ? json(*found->login_port) : json(nullptr)}};
    return ctx.out.emit_result(data, command + "\n");
  }
  // The first element of `login_argv` names the program, so the list must not be empty.
  auto program = resolve_program(ctx.env, found->login_argv.front(), ctx.services.runner);
  if (!program)
    return fail(with_next_hint(
        new_command_error(exit_code::kUnavailable, login.kind + " is not installed in this workspace"),
        "tavrel agents status"));
  // Advice and hint go to standard error, ahead of the start, so the user has read them by the
  // time the login asks for something.
  for (const std::string& advice : paste_advice()) ctx.out.write_human(Output::Stream::err, advice + "\n");
  if (found->login_hint) ctx.out.write_human(Output::Stream::err, *found->login_hint + "\n");
  // Drops the program name, which is passed separately as the resolved path: {"x", "login"} leaves
  // {"login"}.
  const std::vector<std::string> args(found->login_argv.begin() + 1, found->login_argv.end());
  const StartReason why;
  // The vendor's sign-in runs its code: it gets none of the program's own secrets.
  auto status = ctx.services.runner.run_attached_outside(program->string(), args);
  // Only a run that yields no status is an error here. A login that ran and failed is not reported
  // again: its own exit code becomes the exit code of this command.
  if (!status) return fail(exit_code::kUnexpected, "cannot run " + command + ": " + why.text());
  return status->exit_code;
}

}  // namespace

// The first argument of each option is the id that `parse_agents_command` looks up, so "no_open"
// has to match there while "no-open" is what the user types. `--print` and `--workspace` exclude
// each other, which lets `run_agents` treat `--print` as local.
void add_agents_grammar(Command& agents) {
  agents.placeholder = false;
  agents
      .with_subcommand(
          Command("status",
                  "Which agents are installed here, whether each is signed in, and the command to sign in; with what "
                  "tavrel knows of its integration (connected to Tavrel, project ready, something tavrel added)")
              .with_arg(Arg::option("dir", "dir", "DIR",
                                    "Also whether the agent's project holds this folder (a repository's checkout)")))
      .with_subcommand(
          Command("unlink",
                  "Remove what tavrel added to an agent (its Tavrel MCP server entry, the project it created, the files "
                  "it wrote), only while each is still what tavrel wrote; every agent without a kind")
              .with_arg(Arg::positional_arg("kind", "KIND", "The agent: a kind of `tavrel agents status`")))
      .with_subcommand(
          Command("login",
                  "Sign in to an agent with its own login command (a kind from /etc/tavrel/agents.json: tavrel agents "
                  "status)")
              .with_arg(Arg::positional_arg("kind", "KIND", std::string(kKindHelp)).with_required())
              .with_arg(Arg::flag("print", "print",
                                  "Do not run anything: print {kind, argv, mode, port} (for a caller that drives the "
                                  "login itself)")
                            .with_conflicts({"workspace"}))
              .with_arg(Arg::option("workspace", "workspace", "WORKSPACE",
                                    "Sign in from here, in this workspace (ws-<user>-<name> or its short name): the "
                                    "portal runs the login there and this opens the URL in your browser. Default "
                                    "outside a workspace: TAVREL_WORKSPACE")
                            .with_conflicts({"print"}))
              .with_arg(Arg::flag("no_open", "no-open",
                                  "With --workspace: print the URL and the code instead of opening the browser"))
              .with_arg(timeout_arg("With --workspace: seconds to wait for the sign-in to finish")))
      .with_subcommand(
          Command("skills",
                  "Install the skills this CLI carries into the agents' skill directory (default ~/.claude/skills), "
                  "versioned: refuses a skill that cites a command or tool this CLI lacks, a newer install, and skills "
                  "edited here")
              .with_arg(Arg::option("dir", "dir", "DIR",
                                    "The skill directory (default: $CLAUDE_CONFIG_DIR/skills, else ~/.claude/skills)"))
              .with_arg(Arg::flag("check", "check",
                                  "Only report, per skill, current|outdated|modified|missing (exit 11 when any is not "
                                  "current)"))
              .with_arg(Arg::flag("force", "force", "Overwrite skills that were edited here")))
      .with_subcommand(
          Command("setup",
                  "The accounts wizard: which personal accounts you have (Claude, ChatGPT, Google, GitHub…), then signs "
                  "the agents of each in from here, one after another. Needs a terminal")
              .with_arg(Arg::option("workspace", "workspace", "WORKSPACE",
                                    "The workspace (ws-<user>-<name> or its short name); default: TAVREL_WORKSPACE"))
              .with_arg(Arg::flag("no_open", "no-open", "Print the URLs instead of opening the browser"))
              .with_arg(timeout_arg("Seconds to wait for each sign-in to finish")));
}

// Turns the matches into plain values, so the code that runs a command never touches the grammar.
// A new subcommand needs a branch here, an alternative in `AgentsCommand` and a route in
// `run_agents`.
std::expected<AgentsCommand, CommandError> parse_agents_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word == "status") return AgentsStatus{path_value(*sub, "dir")};
  if (word == "unlink") return AgentsUnlink{sub->value("kind")};
  // The values are positional and must follow the field order of `AgentsLogin`. The grammar
  // already requires the kind, so the empty fallback only unwraps the optional.
  if (word == "login")
    return AgentsLogin{sub->value("kind").value_or(""), sub->flag("print"), sub->value("workspace"),
                       sub->flag("no_open"), sub->unsigned_value("timeout").value_or(300)};
  // `check` and `force` are neighbouring bools: swapping them would still compile and would turn a
  // report into an overwrite.
  if (word == "skills") return AgentsSkills{path_value(*sub, "dir"), sub->flag("check"), sub->flag("force")};
  if (word == "setup")
    return AgentsSetup{sub->value("workspace"), sub->flag("no_open"), sub->unsigned_value("timeout").value_or(300)};
  return fail(unknown_subcommand(word));
}

Outcome run_agents(const AgentsCommand& command, RunContext& ctx) {
  if (const auto* status = std::get_if<AgentsStatus>(&command)) return run_status(*status, ctx);
  if (const auto* unlink = std::get_if<AgentsUnlink>(&command)) return unlink_agents(ctx, unlink->kind);
  if (const auto* login = std::get_if<AgentsLogin>(&command)) {
    // `--workspace` picks the workspace sign-in anywhere; `TAVREL_WORKSPACE` does so only outside
    // a workspace and when not empty. Inside one, a plain `agents login` therefore stays local.
    // When the variable decides, `login->workspace` is still unset, as the name is not copied in.
    if (!login->print && (login->workspace || (!inside_workspace(ctx.env) &&
                                               ctx.env.get_nonempty("TAVREL_WORKSPACE"))))
      return run_workspace_login(*login, ctx);
    // The local path does not read `no_open` or `timeout`.
    return run_local_login(*login, ctx);
  }
  if (const auto* skills = std::get_if<AgentsSkills>(&command)) return install_skills(*skills, ctx);
  // The last alternative is taken without a test, and `std::get` throws for any other, so a route
  // for a new subcommand belongs above this line.
  return run_accounts_wizard(std::get<AgentsSetup>(command), ctx);
}

Outcome run_agents_command(const Matches& matches, RunContext& ctx) {
  const AgentsCommand command = TAVREL_TRY(parse_agents_command(matches));
  return run_agents(command, ctx);
}

json agents_status_json(const Env& env, CommandRunner& runner) {
  return agents_status_document(env, runner, std::nullopt);
}

}  // namespace tavrel
