/*
 * Runs argument lists through two steps, the general grammar and then `parse_ws_command`, and
 * checks the typed command or the error that comes out. `usage_error` folds both kinds of error
 * into one answer for lines that must be refused, while `parsed_as` unwraps an accepted line to
 * the command type a test expects. The windows, agent, hosts and worktree commands are variants
 * held inside `WsCommand`, so their tests unwrap twice. Only parsing runs here, no handler, and
 * defaults are pinned as plain numbers.
 */
#include "testing/ws_fixture.hpp"

namespace tavrel {
namespace {

// Parses `args` below a root holding `ws` as the top-level grammar builds it.
std::variant<WsCommand, grammar::ParseError, CommandError> parse(std::vector<std::string> args) {
  const grammar::Command root = ws_test_root();
  // The caller leaves out the family's name: {"list"} is parsed as {"ws", "list"}, which is why
  // the subcommand read below is the `ws` one.
  args.insert(args.begin(), "ws");
  grammar::Parsed parsed;
  if (auto error = grammar::parse(root, args, parsed)) return *error;
  auto command = parse_ws_command(*parsed.matches.subcommand());
  if (!command) return command.error();
  return *command;
}

// True for a refusal from either step. A `ParseError` that is a request does not count, nor does a
// `CommandError` with another exit code, nor a line that parses.
bool usage_error(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (auto* e = std::get_if<grammar::ParseError>(&parsed)) return !e->is_request();
  if (auto* e = std::get_if<CommandError>(&parsed)) return e->code == exit_code::kUsage;
  return false;
}

// A failed expectation does not stop the function, so on an error the `std::get` below throws and
// ends the test; the message names the last argument. The same happens when the line parses to a
// command other than `T`.
template <class T>
T parsed_as(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  EXPECT_TRUE(std::holds_alternative<WsCommand>(parsed)) << args.back();
  return std::get<T>(std::get<WsCommand>(parsed));
}

TEST(WsGrammarTest, UsageErrors) {
  // Each list breaks one rule. `deploy` appears with neither `--branch` nor `--mr` and again with
  // both, since it takes exactly one; `ps` needs `--` before its script; and the flag that fills
  // `WsSsh::exec` is spelled `--run`, so `--exec` is unknown.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"create"},
      {"create", "main", "--timeout", "soon"},
      {"ssh", "--exec"},
      {"agent", "start"},
      {"hosts"},
      {"windows"},
      {"windows", "attach", "--no-wait", "--wait"},
      {"windows", "ps", "Get-Service"},
      {"windows", "deploy", "app1"},
      {"windows", "deploy", "app1", "--branch", "main", "--mr", "42"},
      {"windows", "deploy-status"},
      {"windows", "describe", "--workspace", "ws-user1-main"},
      {"repo", "add"},
      {"worktree", "add", "--repo", "g/a", "--branch", "f", "--mr", "12"},
      {"worktree", "add", "--repo", "g/a", "--mr", "twelve"},
      {"worktree", "add", "--branch", "f"},
      // A flag given twice, under whichever of its names.
      {"list", "--all", "--all"},
      {"create", "main", "--wait", "--wait"},
      {"ssh", "main", "--herdr", "--herdr"},
      {"ssh", "main", "--run", "--run"},
      {"worktree", "rm", "wt-1", "--yes", "--yes"},
      {"windows", "detach", "--now", "--now"},
      {"windows", "logs", "--follow", "--follow"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_TRUE(usage_error(args));
  }
  auto alone = std::get<grammar::ParseError>(parse({}));
  // `find` gives the largest value when the text is absent, so help that lost "windows" fails here
  // too.
  EXPECT_LT(alone.rendered.find("windows"), alone.rendered.find("list"));
}

TEST(WsGrammarTest, CreateKeepsItsListsInOrderAndItsDefaults) {
  auto plain = parsed_as<WsCreate>({"create", "main"});
  EXPECT_EQ(plain.name, "main");
  EXPECT_FALSE(plain.template_name);
  EXPECT_TRUE(plain.repos.empty());
  EXPECT_FALSE(plain.wait);
  EXPECT_EQ(plain.timeout, 900u);
  auto full = parsed_as<WsCreate>(
      {"create", "main", "--repo", "a/b", "--repo", "c/d", "--ssh-key", "~/.ssh/id.pub", "--wait", "--timeout", "60"});
  EXPECT_EQ(full.repos, (std::vector<std::string>{"a/b", "c/d"}));
  EXPECT_EQ(full.ssh_keys, std::vector<std::string>{"~/.ssh/id.pub"});
  EXPECT_TRUE(full.wait);
  EXPECT_EQ(full.timeout, 60u);
}

TEST(WsGrammarTest, WorkspaceArgumentsAndFlags) {
  // A missing workspace stays empty in the parsed command; choosing one is left to the handler.
  EXPECT_FALSE(parsed_as<WsStart>({"start"}).workspace);
  EXPECT_EQ(parsed_as<WsStart>({"start", "main"}).workspace, "main");
  auto ssh = parsed_as<WsSsh>({"ssh", "main", "--herdr", "--run"});
  EXPECT_TRUE(ssh.herdr && ssh.exec);
  auto agent = std::get<WsAgentStart>(parsed_as<AgentCommand>({"agent", "start", "--worktree", "w1", "--workspace", "ws-u1-main"}));
  EXPECT_EQ(agent.worktree, "w1");
  EXPECT_EQ(agent.workspace, "ws-u1-main");
  EXPECT_FALSE(agent.kind);
  EXPECT_TRUE(parsed_as<WsList>({"list", "--all", "--json"}).all);
  EXPECT_TRUE(std::holds_alternative<WsHostsProjects>(parsed_as<HostsCommand>({"hosts", "projects"})));
  auto rm = std::get<WsWorktreeRm>(parsed_as<WorktreeCommand>({"worktree", "rm", "w1"}));
  EXPECT_FALSE(rm.yes || rm.force);
}

TEST(WsGrammarTest, WindowsSubcommands) {
  // Takes its list by value because it puts "windows" in front before parsing.
  auto windows = [](std::vector<std::string> args) {
    args.insert(args.begin(), "windows");
    return parsed_as<WindowsCommand>(args);
  };
  auto status = std::get<WinStatus>(windows({"status"}));
  EXPECT_FALSE(status.workspace);
  EXPECT_FALSE(status.wait.wait);
  EXPECT_EQ(status.wait.timeout, 1800u);
  EXPECT_TRUE(std::get<WinAttach>(windows({"attach", "--no-wait"})).no_wait);
  auto detach = std::get<WinDetach>(windows({"detach", "--grace-minutes", "30"}));
  EXPECT_EQ(detach.grace_minutes, 30u);
  EXPECT_FALSE(detach.now);
  EXPECT_EQ(std::get<WinSshRenew>(windows({"ssh-renew", "--quiet"})).within_minutes, 30u);
  // Everything after `--` belongs to the script, so `-Name` is kept as a word and not read as a
  // flag.
  auto ps = std::get<WinPs>(windows({"ps", "--", "Get-Service", "-Name", "x"}));
  EXPECT_EQ(ps.script, (std::vector<std::string>{"Get-Service", "-Name", "x"}));
  EXPECT_EQ(ps.timeout, 60u);
  // A lone "-" is accepted as the value of `--file` and kept as written, with no script words
  // beside it.
  auto from_stdin = std::get<WinPs>(windows({"ps", "--file", "-"}));
  EXPECT_EQ(from_stdin.file, "-");
  EXPECT_TRUE(from_stdin.script.empty());
  // `--for` fills `follow_for`, which has its default of 600 even when nothing is followed, as the
  // plain case below shows.
  auto logs = std::get<WinLogs>(windows({"logs", "-f", "--for", "120", "--since", "15m", "--grep", "timeout expired"}));
  EXPECT_TRUE(logs.follow);
  EXPECT_EQ(logs.follow_for, 120u);
  EXPECT_EQ(logs.since, "15m");
  EXPECT_EQ(logs.grep, "timeout expired");
  auto plain_logs = std::get<WinLogs>(windows({"logs"}));
  EXPECT_EQ(plain_logs.since, "1h");
  EXPECT_EQ(plain_logs.follow_for, 600u);
  EXPECT_EQ(std::get<WinDeploy>(windows({"deploy", "app1", "--mr", "42"})).mr, 42u);
  EXPECT_EQ(std::get<WinDeploy>(windows({"deploy", "app1", "--branch", "main", "--workspace", "ws-u1-x"})).workspace,
            "ws-u1-x");
}

}  // namespace
}  // namespace tavrel
