// The words of `agent-runs` and the conversion of their matches. No I/O.

#include "cli/src/agent_runs/agent_runs.hpp"
#include "cli/src/base/context/usage.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::ValueType;

namespace {

// Declares the four subcommands as grammar arguments and turns the matches of one command line
// into the matching `AgentRunsCommand` alternative. The ids given to the arguments are the keys
// the conversion reads back, so both functions have to change together: `invocation_id` is the
// key, while `invocation-id` is what the person types. Bounds, number types, required marks and
// paired options are refused by the grammar; the other values are carried on unchecked for the run
// functions to judge.
Arg required_option(std::string id, std::string long_name, std::string value_name) {
  return Arg::option(std::move(id), std::move(long_name), std::move(value_name), "").with_required();
}

}  // namespace

void add_agent_runs_grammar(Command& command) {
  command.with_subcommand(
      Command("list", "List your runs, newest first")
          // The width of the field; the list request checks the help's 1 to 100.
          .with_arg(Arg::option("limit", "limit", "LIMIT", "Maximum number of runs (1 to 100; default 50)")
                        .with_bounds(0, 255))
          .with_arg(Arg::option("before", "before", "BEFORE", "Continue from the cursor returned by list")));
  command.with_subcommand(Command("get", "Read one of your runs").with_arg(Arg::positional_arg("id", "ID", "").with_required()));
  command.with_subcommand(Command("report", "Submit a structured report from standard input")
                              .with_arg(Arg::positional_arg("id", "ID", "").with_required()));
  // `project` and `issue` require each other, so one given alone is refused by the grammar and the
  // conversion sees both or neither.
  command.with_subcommand(
      Command("watch", "Observe a bounded physical run and report as the signed-in person")
          .with_arg(Arg::positional_arg("id", "ID", "").with_required())
          .with_arg(required_option("host", "host", "HOST"))
          .with_arg(required_option("agent", "agent", "AGENT"))
          .with_arg(required_option("unit", "unit", "UNIT"))
          .with_arg(required_option("invocation_id", "invocation-id", "INVOCATION_ID"))
          .with_arg(Arg::option("ssh", "ssh", "SSH", ""))
          .with_arg(Arg::option("project", "project", "PROJECT", "").with_requires({"issue"}))
          .with_arg(Arg::option("issue", "issue", "ISSUE", "").with_type(ValueType::kUnsigned).with_requires({"project"}))
          .with_arg(Arg::option("seconds", "seconds", "SECONDS", "").with_type(ValueType::kUnsigned).with_default("1200"))
          .with_arg(Arg::flag("once", "once", "")));
}

std::expected<AgentRunsCommand, CommandError> parse_agent_runs_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  if (word == "list") {
    AgentRunsList list;
    // The cast loses nothing only because the grammar bounds the value to 0 to 255. A wider bound
    // would let 257 become 1, a valid limit, before `agent_runs_list_path` could refuse it.
    // Without the option the limit stays unset and is left out of the query.
    if (auto limit = m.unsigned_value("limit")) list.limit = static_cast<std::uint8_t>(*limit);
    list.before = m.value("before");
    return AgentRunsCommand(std::move(list));
  }
  if (word == "get") return AgentRunsCommand(AgentRunsGet{TAVREL_TRY(required_value(m, "id"))});
  if (word == "report") return AgentRunsCommand(AgentRunsReport{TAVREL_TRY(required_value(m, "id"))});
  if (word == "watch") {
    AgentRunsWatchArgs args;
    args.id = TAVREL_TRY(required_value(m, "id"));
    args.host = TAVREL_TRY(required_value(m, "host"));
    args.agent = TAVREL_TRY(required_value(m, "agent"));
    args.unit = TAVREL_TRY(required_value(m, "unit"));
    args.invocation_id = TAVREL_TRY(required_value(m, "invocation_id"));
    args.ssh = m.value("ssh");
    args.project = m.value("project");
    args.issue = m.unsigned_value("issue");
    // The fallback repeats the grammar's default of 1200, so the two numbers have to change
    // together.
    args.seconds = m.unsigned_value("seconds").value_or(1200);
    args.once = m.flag("once");
    return AgentRunsCommand(std::move(args));
  }
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
