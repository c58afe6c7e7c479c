/*
 * Holds the table of the CLI's top-level commands and derives the parser's tree, the dispatch
 * entries and the help groups from it, so that these can't disagree on a command's word. Each row
 * joins the word with the function that adds its arguments, its help texts and the function that
 * runs it. The word and dispatch lists are copied out of the table at compile time and handed out
 * as spans; the tree is built at run time on each call, whole or filled for one command only. The
 * small functions before the table give some runners the extra arguments a row can't pass.
 */
#include "cli/src/top_commands/top_commands.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "cli/src/account/account.hpp"
#include "cli/src/admin/admin.hpp"
#include "cli/src/agent_runs/agent_runs.hpp"
#include "cli/src/agents/agents.hpp"
#include "cli/src/apps/apps.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/chat/chat.hpp"
#include "cli/src/components/components.hpp"
#include "cli/src/check/check.hpp"
#include "cli/src/catalog/catalog_grammar.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/connect/connect.hpp"
#include "cli/src/connect/herdr_install.hpp"
#include "cli/src/services/connect_ssh/ssh_config.hpp"
#include "cli/src/data/data.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/describe/describe.hpp"
#include "cli/src/docs/docs.hpp"
#include "cli/src/doctor/doctor.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/env/env.hpp"
#include "cli/src/services/errors/errors.hpp"
#include "cli/src/services/errors/errors_grammar.hpp"
#include "cli/src/services/share/share.hpp"
#include "cli/src/fix/fix.hpp"
#include "cli/src/gitlab/gitlab.hpp"
#include "cli/src/health/health.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/vm/front/vm_command.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "cli/src/labs/labs.hpp"
#include "cli/src/loop_summary/loop_summary.hpp"
#include "cli/src/observe/observe.hpp"
#include "cli/src/ops/ops.hpp"
#include "cli/src/pack/pack.hpp"
#include "cli/src/portal_info/portal_info.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/login/login_grammar.hpp"
#include "cli/src/monitoring/monitoring.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/push/push.hpp"
#include "cli/src/sessions/sessions.hpp"
#include "cli/src/target/target.hpp"
#include "cli/src/fleet/fleet.hpp"
#include "cli/src/installers/installers.hpp"
#include "cli/src/topology/topology.hpp"
#include "cli/src/regenerate/regenerate.hpp"
#include "cli/src/release_tools/release_tools.hpp"
#include "cli/src/ruriva/ruriva.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/setup/setup_grammar.hpp"
#include "cli/src/support/support.hpp"
#include "cli/src/vpn/vpn.hpp"
#include "cli/src/update/update.hpp"
#include "cli/src/vpn/vpn_grammar.hpp"
#include "cli/src/work/work.hpp"
#include "cli/src/work/work_grammar.hpp"
#include "cli/src/worker/worker.hpp"
#include "cli/src/ws/ws.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;

// How a row gives its command its own arguments. A family that builds its grammar replaces
// `add_placeholder` in its row with its own `add_<family>_grammar`.
using AddGrammar = void (*)(Command&);

// Whether the command must be given a subcommand (and answers with its help when given nothing).
enum class Sub { kOptional, kRequired };

// Until its family is built, a command accepts any words, so the whole command line parses and
// the dispatcher can answer "not available in this build".
[[maybe_unused]] void add_placeholder(Command& command) { command.placeholder = true; }

// Stands in the rows of logout, ssh-config, whoami, links and describe, which take no arguments of
// their own. build_command calls a row's `add` without a null check, so such a row needs a
// function that does nothing rather than a null pointer.
void add_nothing(Command&) {}

// The doctor asks machine setup's own probes about this computer.
Outcome run_doctor_row(const grammar::Matches& matches, RunContext& ctx) {
  // The probes are passed in here because a row's runner gets only the matches and the context.
  // run_components_row hands over the same probes, so the two commands ask about the machine in
  // the same way.
  return run_doctor_command(matches, ctx, setup_probes());
}

// The self-update of this run, which setup's anchoring (also after login's join) goes through.
UpdateEntry run_update_entry(RunContext& ctx) {
  // Built from the run's environment, config directory and HTTP client, so an update started by
  // setup, login or components uses the same settings as the command around it. Each of the three
  // rows asks for its own entry at the moment it runs.
  return make_update_entry(ctx.env, ctx.config_dir, ctx.services.http);
}

// Takes the whole CommandCall and so stands in its row without with_matches. It hands on only the
// matches and the context.
Outcome run_people_hooks_row(const CommandCall& call, RunContext& ctx) {
  return people_hooks::run_people_hooks_command(call.matches, ctx);
}

// The room's operations are started and followed by the operations' run path.
Outcome run_data_row(const grammar::Matches& matches, RunContext& ctx) {
  // The clean room's operations start and are followed on the operations' own run path.
  const data::FollowOpsRun follow = [&ctx](PortalClient& client, Output&, std::string_view op,
                                           const nlohmann::json& body) -> std::expected<nlohmann::json, CommandError> {
    // The request body's `args` object is flattened to text, since follow_ops_run is given names
    // and values as strings. The lambda leaves its Output argument unnamed and unused: the context
    // goes on to follow_ops_run in its place.
    std::map<std::string, std::string> args;
    // A body without `args`, or with `args` that isn't an object, leaves the map empty, and
    // follow_ops_run is still called, with no arguments.
    if (auto it = body.find("args"); it != body.end() && it->is_object()) {
      // A string is taken as it is because dump() would keep its JSON quotes around the text.
      // Other values go through dump(), so the number 3 becomes the text 3, true becomes the text
      // true, and a nested object or list becomes its compact JSON text.
      for (const auto& [name, value] : it->items()) args[name] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return follow_ops_run(client, ctx, op, args);
  };
  // `follow` refers to ctx instead of copying it, so it may be used only while this run lasts.
  // run_data_command must therefore not store it anywhere that outlives the call.
  return data::run_data_command(matches, ctx, follow);
}

// Unlike the neighbouring wrappers, this one turns the matches into the components' own arguments
// before the call, so run_components gets no Matches. It is given both the probes, to look at the
// machine, and the update entry, as the CLI is one of the parts the command covers.
Outcome run_components_row(const grammar::Matches& matches, RunContext& ctx) {
  return run_components(parse_components_args(matches), ctx, setup_probes(), run_update_entry(ctx));
}

// with_matches takes its function as a template argument with the two parameters matches and
// context, so the third argument of run_setup_command has to be supplied by a function like this
// one.
Outcome run_setup_with_update(const grammar::Matches& matches, RunContext& ctx) {
  return run_setup_command(matches, ctx, run_update_entry(ctx));
}

Outcome run_login_with_update(const grammar::Matches& matches, RunContext& ctx) {
  return run_login_and_join(matches, ctx, run_update_entry(ctx));
}

// Adds only the doctor's own flags. `--json` isn't listed, here or in add_mcp_arguments, because
// build_root declares it once on the root as a global flag.
void add_doctor_flags(Command& doctor) {
  doctor.with_arg(Arg::flag("fix", "fix", "Rewrite a stored `labs.`/`home.` portal URL to the apex"))
      .with_arg(Arg::flag("no_workspace", "no-workspace", "Skip remote workspace and SSH checks on this PC"));
}

// The accepted values come from mcp_profiles(), the list that mcp_profile_values() also gives out,
// so a new profile is accepted by the parser without a change here. The help text below names the
// profiles by hand and has to be edited along with that list.
void add_mcp_arguments(Command& mcp) {
  std::vector<grammar::PossibleValue> values;
  for (const auto& p : mcp_profiles()) values.push_back({std::string(p.name), std::string(p.help)});
  // `values` is moved into the argument and must not be read after this statement.
  mcp.with_arg(Arg::option("profile", "profile", "PROFILE",
                           "The tools listed: dev (default), workspace, ops, admin or all; else "
                           "TAVREL_MCP_PROFILE")
                   .with_values(std::move(values)));
}

// One row of the table, written as a brace list in the order of these members. A member put
// between two others therefore means editing the rows; one with a default, added at the end as
// hidden_alias is, doesn't. The type must stay usable in a constant expression, so its texts are
// views of literals and its functions are plain pointers.
struct RowSpec {
  // `row.word` is the key of the command: the parser's tree, the dispatch entries, is_top_command
  // and cli_command_for all go by it, so it must be unique in the table.
  TopRow row;
  AddGrammar add;
  // kRequired is applied even to a command built without its arguments. Rows that do something
  // when given no subcommand, such as `config` and `profile`, use kOptional.
  Sub sub;
  std::string_view about;
  std::string_view further;  // the long help after the about text; empty: no long help
  // Three parts: the function that runs the command, a Group, and the place in the help as a help
  // group with a position. Only the help part is read in this code, by help_group_views; the whole
  // value is passed on through kEntries.
  Dispatch dispatch;
  // An old word that the parser still accepts, set only for `installers`, which also answers to
  // `packages`. It stays empty elsewhere, and two functions depend on that: build_command adds an
  // alias only when it isn't empty, and cli_command_for has to keep an empty word from matching
  // it.
  std::string_view hidden_alias = {};
};

// The catalog's runner wants the HTTP client as a separate argument, so the row names this
// function directly, without with_matches.
Outcome catalog_command(const CommandCall& call, RunContext& ctx) {
  return run_catalog_command(call.matches, ctx, ctx.services.http);
}

// Joins a help group to its heading. help_group_views walks these entries, not the values of Help,
// so a group with no entry would lose its commands from the help without an error.
struct HelpTitle {
  Help group;
  std::string_view title;
  bool in_short;
};

// The order here is the order of the groups that help_group_views returns, and it doesn't depend
// on the order of kRows.
constexpr HelpTitle kHelpTitles[] = {
    {Help::kGetStarted, "Get started", true},
    {Help::kWorkOnCode, "Work on code", true},
    {Help::kEnvironments, "Environments", true},
    {Help::kSeeWhatHappens, "See what happens", true},
    {Help::kAccount, "Account and settings", false},
    {Help::kMoreEnvironments, "More environments", false},
    {Help::kAdmins, "Admins", false},
    {Help::kLab, "Lab", false},
    {Help::kPlumbing, "Automation and plumbing", false},
};

// One row per command, in declaration order.
constexpr RowSpec kRows[] = {
    {{"login", "Login", PayloadKind::kArgumentSet}, add_login_grammar, Sub::kOptional,
     "Log in to the portal",
     "Keycloak device flow; the portal's CA is pinned.",
     {with_matches<run_login_with_update>, Group::kNone, {Help::kGetStarted, 5}}},
    {{"logout", "Logout", PayloadKind::kNone}, add_nothing, Sub::kOptional,
     "Forget the session",
     "The session is also revoked at Keycloak.",
     {with_matches<run_logout>, Group::kNone, {Help::kAccount, 0}}},
    {{"setup", "Setup", PayloadKind::kArgumentSet}, add_setup_grammar, Sub::kOptional,
     "Join this machine to the lab",
     "Netbird, the lab CA, login and git credentials; idempotent. `setup plan`: what is left, read-only.",
     {with_matches<run_setup_with_update>, Group::kNone, {Help::kGetStarted, 0}}},
    {{"check", "Check", PayloadKind::kSubcommandSet}, add_check_grammar, Sub::kRequired,
     "Local quality-gate checks",
     "No portal access.",
     {with_matches<run_check_command>, Group::kNone, {Help::kPlumbing, 1}}},
    {{"doctor", "Doctor", PayloadKind::kInline}, add_doctor_flags, Sub::kOptional,
     "Check this machine's setup, read-only",
     "One line per check, each failure with the command that fixes it; `--fix` rewrites an old portal URL.",
     {with_matches<run_doctor_row>, Group::kFirst, {Help::kGetStarted, 2}}},
    {{"connect", "Connect", PayloadKind::kArgumentSet}, add_connect_grammar, Sub::kOptional,
     "Open the way to your workspace and connect to it",
     "Repairs, in order: Netbird, login, this device's SSH key and config, the workspace itself, your agents' accounts. Use `--no-workspace` for VPN and sign-in only.",
     {with_matches<run_connect_command>, Group::kFirst, {Help::kGetStarted, 1}}},
    {{"netbird", "Netbird", PayloadKind::kSubcommandSet}, add_netbird_grammar, Sub::kRequired,
     "Renew Netbird's login before it expires",
     "For example `tavrel netbird renew --if-due`.",
     {with_matches<run_netbird_family>, Group::kFirst, {Help::kPlumbing, 8}}},
    {{"vpn", "Vpn", PayloadKind::kSubcommandSet}, add_vpn_grammar, Sub::kRequired,
     "Turn the Tavrel VPN on or off, or see its state",
     "For example `tavrel vpn status`, `tavrel vpn up`, `tavrel vpn down`. Other Netbird profiles are never touched.",
     {with_matches<run_vpn_family>, Group::kFirst, {Help::kGetStarted, 3}}},
    {{"support", "Support", PayloadKind::kSubcommandSet}, add_support_grammar, Sub::kRequired,
     "Remote help: let the lab's admins into this PC for a while",
     "For example `tavrel support open --minutes 60`, `tavrel support close`, `tavrel support connect <id> -- tavrel doctor --json`.",
     {with_matches<run_support_command>, Group::kFirst, {Help::kGetStarted, 4}}},
    {{"ssh-config", "SshConfig", PayloadKind::kNone}, add_nothing, Sub::kOptional,
     "Rewrite this device's SSH key and config",
     "Writes the device's SSH key (made once, never overwritten), its registration on your workspaces, their host keys and `~/.ssh/tavrel/config` again.",
     {with_matches<run_ssh_config_command>, Group::kFirst, {Help::kPlumbing, 9}}},
    {{"herdr", "Herdr", PayloadKind::kArgumentSet}, add_herdr_grammar, Sub::kOptional,
     "Install your workspace's herdr version on this machine",
     "The binary goes to `~/.local/bin/herdr-<version>`, checksummed.",
     {with_matches<run_herdr_command>, Group::kNone, {Help::kPlumbing, 10}}},
    {{"config", "Config", PayloadKind::kInline}, add_config_subcommands, Sub::kOptional,
     "Show or change the CLI's settings",
     "For example `tavrel config`, `tavrel config set default_workspace review`.",
     {with_matches<run_config_command>, Group::kFirst, {Help::kAccount, 1}}},
    {{"errors", "Errors", PayloadKind::kSubcommandSet}, add_errors_grammar, Sub::kRequired,
     "Crash and error reports to the lab's tracker",
     "`tavrel errors status` says whether they are on; `tavrel config set error_reports off` turns them off.",
     {with_matches<run_errors>, Group::kThird, {Help::kAccount, 2}}},
    {{"git-credential", "GitCredential", PayloadKind::kArgumentSet}, add_git_credential_grammar, Sub::kOptional,
     "git's credential helper for the lab's GitLab",
     "Configured by `tavrel setup`; prints your GitLab token for the lab's GitLab.",
     {with_matches<run_git_credential_command>, Group::kNone, {Help::kPlumbing, 7}}},
    {{"whoami", "Whoami", PayloadKind::kNone}, add_nothing, Sub::kOptional,
     "Who the portal sees, and which agent acts for them",
     {},
     {with_matches<run_whoami>, Group::kNone, {Help::kGetStarted, 6}}},
    {{"dev", "Dev", PayloadKind::kArgumentSet}, add_dev_grammar, Sub::kOptional,
     "Develop a product or service against your local VM",
     "Run Tavrel NG with `tavrel dev tavrelng --run`. To run a service inside your VM, use `tavrel dev frontend --in-site --run`. Recipes come from the app catalog.",
     {with_matches<run_dev_command>, Group::kNone, {Help::kWorkOnCode, 5}}},
    {{"down", "Down", PayloadKind::kArgumentSet}, add_down_grammar, Sub::kOptional,
     "Release the remote lab services routed to this machine",
     "Every service of .tavrel/dev.yaml routed to this machine; `--stop` also idle-stops the environment.",
     {with_matches<run_down_command>, Group::kNone, {Help::kWorkOnCode, 9}}},
    {{"up", "Up", PayloadKind::kArgumentSet}, add_up_grammar, Sub::kOptional,
     "Check this machine and run a service against the remote lab",
     "One command on a laptop: checks the machine is joined to the lab (read-only, as `doctor`), then `dev <service> --target lab --run`.",
     {with_matches<run_up_command>, Group::kFirst, {Help::kWorkOnCode, 8}}},
    {{"env", "Env", PayloadKind::kSubcommandSet}, add_env_grammar, Sub::kRequired,
     "Your development environments",
     {},
     {with_matches<run_env_command>, Group::kDevelop, {Help::kEnvironments, 1}}},
    {{"alerts", "Alerts", PayloadKind::kArgumentSet}, monitoring::add_alerts_grammar, Sub::kOptional,
     "Alerts the portal turned into GitLab issues",
     "Firing ones by default.",
     {with_matches<monitoring::run_alerts_command>, Group::kNone, {Help::kSeeWhatHappens, 2}}},
    {{"links", "Links", PayloadKind::kNone}, add_nothing, Sub::kOptional,
     "The platform's tools you may use, with their addresses",
     "Portal spaces, GitLab, Ruriva, Vault, Grafana, Skarvel (errors), account, VPN, docs. Each link has id, url, name, description and audience (the roles that may use it; empty is everyone).",
     {with_matches<run_links_command>, Group::kNone, {Help::kAdmins, 5}}},
    {{"logs", "Logs", PayloadKind::kArgumentSet}, add_logs_grammar, Sub::kOptional,
     "Logs of your environments",
     "Read through the portal's /api/observability.",
     {with_matches<run_logs_command>, Group::kNone, {Help::kSeeWhatHappens, 0}}},
    {{"metrics", "Metrics", PayloadKind::kArgumentSet}, add_metrics_grammar, Sub::kOptional,
     "CPU, memory or a PromQL query over your environments",
     {},
     {with_matches<run_metrics_command>, Group::kNone, {Help::kSeeWhatHappens, 1}}},
    {{"changes", "Changes", PayloadKind::kArgumentSet}, add_changes_grammar, Sub::kOptional,
     "What changed lately: merges, deploys, applies, builds",
     "Also rollbacks and reverts, from the portal's /api/observability/changes.",
     {with_matches<run_changes_command>, Group::kNone, {Help::kSeeWhatHappens, 3}}},
    {{"open", "Open", PayloadKind::kArgumentSet}, add_open_grammar, Sub::kRequired,
     "Open a page in the browser",
     "For example `open grafana [environment]`; for admins.",
     {with_matches<run_open_command>, Group::kNone, {Help::kMoreEnvironments, 10}}},
    {{"ci", "Ci", PayloadKind::kSubcommandSet}, add_ci_grammar, Sub::kRequired,
     "Failed CI jobs of the project, with their log tails",
     "Read with your own GitLab account.",
     {with_matches<run_ci_command>, Group::kNone, {Help::kWorkOnCode, 3}}},
    {{"mr", "Mr", PayloadKind::kSubcommandSet}, add_mr_grammar, Sub::kRequired,
     "The merge request of the current branch",
     "`mr open`, `mr show`, with your own GitLab account.",
     {with_matches<run_mr_command>, Group::kNone, {Help::kWorkOnCode, 2}}},
    {{"report", "Report", PayloadKind::kSubcommandSet}, add_report_grammar, Sub::kRequired,
     "Turn a test report into issues",
     "`report file` files one finding with your own GitLab account.",
     {with_matches<run_report_command>, Group::kNone, {Help::kPlumbing, 0}}},
    {{"apps", "Apps", PayloadKind::kSubcommandSet}, apps::add_apps_grammar, Sub::kRequired,
     "Applications and dependency graph of the Operate space",
     "list, show, events, timeline, migrations-issue, deps (graph, show, closure).",
     {with_matches<apps::run_apps_command>, Group::kNone, {Help::kMoreEnvironments, 2}}},
    {{"sites", "Sites", PayloadKind::kSubcommandSet}, add_sites_grammar, Sub::kRequired,
     "Tavrel sites topology across waves and the lab fleet",
     "map (all sites grouped by wave), show <site> (hosts, apps, replication).",
     {with_matches<run_sites_command>, Group::kThird, {Help::kMoreEnvironments, 4}}},
    {{"installers", "Installers", PayloadKind::kSubcommandSet}, installers::add_installers_grammar, Sub::kRequired,
     "The fleet's recipes and installers: builds, where they run",
     "list (whether Ruriva has each installer), show <name>, watch <name> (follow its build). `tavrel packages` is the old name, still accepted.",
     {with_matches<installers::run_installers_command>, Group::kThird, {Help::kMoreEnvironments, 5}}, "packages"},
    {{"recipes", "Recipes", PayloadKind::kSubcommandSet}, installers::add_recipes_grammar, Sub::kRequired,
     "The fleet's recipes: propose a new version and follow it",
     "new-version <name> (one merge request in tavrel-fleet, merged once its checks pass), follow <name> <iid> (its checks, merged, its installer built and published).",
     {with_matches<installers::run_recipes_command>, Group::kThird, {Help::kMoreEnvironments, 6}}},
    {{"vendor", "Vendor", PayloadKind::kSubcommandSet}, add_vendor_grammar, Sub::kRequired,
     "The fleet's vendor inventory and Ruriva's checked copies",
     "list, show <item>, from the fleet's vendor.yaml.",
     {with_matches<run_vendor_command>, Group::kThird, {Help::kMoreEnvironments, 7}}},
    {{"catalog", "Catalog", PayloadKind::kSubcommandSet}, add_catalog_grammar, Sub::kRequired,
     "The central app catalog: the apps and their dev recipes",
     "`catalog apps [APP]`: the portal's catalog, else the one built into this tavrel (data.source says which).",
     {catalog_command, Group::kThird, {Help::kMoreEnvironments, 3}}},
    {{"gitlab", "Gitlab", PayloadKind::kSubcommandSet}, add_gitlab_grammar, Sub::kRequired,
     "Your GitLab connection and its pickers",
     "`gitlab status|disconnect|repos|branches|mrs`.",
     {with_matches<run_gitlab_command>, Group::kNone, {Help::kAccount, 5}}},
    {{"ops", "Ops", PayloadKind::kSubcommandSet}, define_ops_subcommands, Sub::kRequired,
     "Host memory headroom, lab targets and operations",
     "The host's memory headroom, the lab targets, the operation catalog and runs, read or started through the portal; for admins and operators.",
     {with_matches<run_ops_command>, Group::kNone, {Help::kAdmins, 1}}},
    {{"chat", "Chat", PayloadKind::kSubcommandSet}, add_chat_grammar, Sub::kRequired,
     "The admin's chat: conversations and messages",
     "new, ls, show, send; for admins, each one sees their own conversations.",
     {with_matches<run_chat_command>, Group::kNone, {Help::kAdmins, 2}}},
    {{"agent-runs", "AgentRuns", PayloadKind::kSubcommandSet}, add_agent_runs_grammar, Sub::kRequired,
     "Your private agent-run metadata",
     {},
     {with_matches<run_agent_runs_command>, Group::kNone, {Help::kSeeWhatHappens, 4}}},
    {{"data", "Data", PayloadKind::kSubcommandSet}, data::add_data_grammar, Sub::kRequired,
     "The learner's clean room, from anywhere",
     "status, up, down, backups, describe, learn, push, load; for admins.",
     {with_matches<run_data_row>, Group::kDevelop, {Help::kAdmins, 3}}},
    {{"try", "Try", PayloadKind::kSubcommandSet}, add_try_grammar, Sub::kRequired,
     "Try environments: start, reset, extend, remove",
     "Also list, check and wake them.",
     {with_matches<run_try>, Group::kDevelop, {Help::kEnvironments, 2}}},
    {{"vm", "Vm", PayloadKind::kSubcommandSet}, add_vm_grammar, Sub::kRequired,
     "A local Windows VM running the Tavrel site, on your own PC",
     "pull, up, list, stop, rm: Hyper-V on Windows, libvirt on Linux; its logs reach the lab.",
     {run_vm_family, Group::kDevelop, {Help::kEnvironments, 5}}},
    {{"share", "Share", PayloadKind::kSubcommandSet}, add_share_grammar, Sub::kRequired,
     "Share the paired local VM’s Tavrel NG site with Lab users",
     {},
     {with_matches<run_share_command>, Group::kDevelop, {Help::kEnvironments, 6}}},
    {{"ruriva", "Ruriva", PayloadKind::kSubcommandSet}, add_ruriva_grammar, Sub::kRequired,
     "Push your own images to your Ruriva project",
     "`tavrel ruriva login` logs docker (or podman, oras) in for a day: push to dev-<user>, pull the shared ones.",
     {with_matches<run_ruriva_command>, Group::kThird, {Help::kWorkOnCode, 6}}},
    {{"regenerate", "Regenerate", PayloadKind::kArgumentSet}, regenerate::add_regenerate_grammar, Sub::kOptional,
     "Make your own dev environment again (asks for --yes)",
     "Renew the local VM checkpoint, its SQL login and the Ruriva login. Without --yes, show the plan.",
     {with_matches<regenerate::run_regenerate_command>, Group::kThird, {Help::kWorkOnCode, 7}}},
    {{"labs", "Labs", PayloadKind::kSubcommandSet}, add_labs_grammar, Sub::kRequired,
     "Your labs and, for admins, everyone's",
     "Yours: `mine`, `act`; for admins `all` and `admin-act`. The portal admits memory.",
     {with_matches<run_labs_command>, Group::kDevelop, {Help::kEnvironments, 3}}},
    {{"machines", "Machines", PayloadKind::kSubcommandSet}, add_machines_grammar, Sub::kRequired,
     "The machines you may see and what one runs",
     {},
     {with_matches<run_machines_command>, Group::kDevelop, {Help::kMoreEnvironments, 1}}},
    {{"portal", "Portal", PayloadKind::kSubcommandSet}, add_portal_grammar, Sub::kRequired,
     "What the portal says about itself and your setup",
     "`portal version|entry|setup`.",
     {with_matches<run_portal_command>, Group::kNone, {Help::kMoreEnvironments, 8}}},
    {{"observability", "Observability", PayloadKind::kSubcommandSet}, add_observability_grammar, Sub::kRequired,
     "What the portal's observability offers",
     "Also the log volume per level and time.",
     {with_matches<run_observability_command>, Group::kNone, {Help::kMoreEnvironments, 9}}},
    {{"db", "Db", PayloadKind::kSubcommandSet}, db::add_db_grammar, Sub::kRequired,
     "Lab and site SQL instances, databases and read-only queries",
     {},
     {with_matches<db::run_db_command>, Group::kDevelop, {Help::kEnvironments, 4}}},
    {{"develop", "Develop", PayloadKind::kSubcommandSet}, add_develop_grammar, Sub::kRequired,
     "Lab scenario tests, their CI run and your builds",
     {},
     {with_matches<run_develop_command>, Group::kDevelop, {Help::kMoreEnvironments, 0}}},
    {{"ws", "Ws", PayloadKind::kSubcommandSet}, add_ws_grammar, Sub::kRequired,
     "Your workspaces and their Windows machine",
     {},
     {with_matches<run_ws_command>, Group::kNone, {Help::kEnvironments, 0}}},
    {{"push", "Push", PayloadKind::kArgumentSet}, add_push_grammar, Sub::kOptional,
     "Copy changed files to your Windows machine and build",
     "The changed files of this repository are copied over ssh, then msbuild runs there when the change needs it.",
     {with_matches<run_push_command>, Group::kNone, {Help::kWorkOnCode, 4}}},
    {{"work", "Work", PayloadKind::kArgumentSet}, add_work_grammar, Sub::kOptional,
     "Code and worktrees inside a workspace, with an agent",
     "An issue, a merge request or a branch, cloned, in a worktree, with an agent.",
     {work_command, Group::kNone, {Help::kWorkOnCode, 0}}},
    {{"worker", "Worker", PayloadKind::kSubcommandSet}, add_worker_grammar, Sub::kRequired,
     "Lend this machine to a project's CI as a runner",
     "`worker on|off|status`: gitlab-runner as a user service, chosen per project.",
     {with_matches<run_worker_command>, Group::kNone, {Help::kWorkOnCode, 10}}},
    {{"fix", "Fix", PayloadKind::kSubcommandSet}, add_fix_grammar, Sub::kRequired,
     "Fix a finding of your own issue with an agent",
     "Start (or resume) it, finish it with a merge request, list yours.",
     {with_matches<run_fix_command>, Group::kNone, {Help::kWorkOnCode, 1}}},
    {{"issues", "Issues", PayloadKind::kSubcommandSet}, add_issues_grammar, Sub::kRequired,
     "The autonomy loop's issues and their status",
     "Dispatches agents on trusted GitLab issues; for admins in a workspace.",
     {with_matches<run_issues_command>, Group::kNone, {Help::kAdmins, 4}}},
    {{"admin", "Admin", PayloadKind::kSubcommandSet}, build_admin_subcommands, Sub::kRequired,
     "People's lifecycle for admins: invite, extend, offboard",
     {},
     {with_matches<run_admin_command>, Group::kNone, {Help::kAdmins, 0}}},
    {{"people-hooks", "PeopleHooks", PayloadKind::kSubcommandSet}, people_hooks::add_people_hooks_grammar, Sub::kRequired,
     "Offboarding hooks the portal calls when a person leaves",
     "`people-hooks serve` is a service of the platform host.",
     {run_people_hooks_row, Group::kNone, {Help::kPlumbing, 6}}},
    {{"agents", "Agents", PayloadKind::kSubcommandSet}, add_agents_grammar, Sub::kRequired,
     "The agents installed in this workspace",
     "Whether each is signed in, and how to sign in.",
     {with_matches<run_agents_command>, Group::kNone, {Help::kAccount, 4}}},
    {{"profile", "Profile", PayloadKind::kInline}, add_profile_grammar, Sub::kOptional,
     "Your portal profile",
     "Shows it, or `profile dotfiles <url|none>`.",
     {with_matches<run_profile>, Group::kNone, {Help::kAccount, 3}}},
    {{"pack", "Pack", PayloadKind::kSubcommandSet}, pack::add_pack_grammar, Sub::kRequired,
     "Converters of the Try data pack's builders",
     "`pack edmx` (a model's DDL), `pack complete`.",
     {with_matches<pack::run_pack_command>, Group::kNone, {Help::kPlumbing, 3}}},
    {{"check-packages", "CheckPackages", PayloadKind::kArgumentSet}, add_check_packages_grammar, Sub::kOptional,
     "Check packages.json against install.ps1, offline",
     "Static check of lab/observability/windows.",
     {with_matches<run_check_packages_command>, Group::kNone, {Help::kPlumbing, 2}}},
    {{"synthetic", "Synthetic", PayloadKind::kArgumentSet}, monitoring::add_synthetic_grammar, Sub::kOptional,
     "The portal seen from outside, for monitoring",
     "Page, health, entry, CLI downloads, deep health, login.",
     {with_matches<monitoring::run_synthetic_command>, Group::kNone, {Help::kPlumbing, 4}}},
    {{"access-check", "AccessCheck", PayloadKind::kArgumentSet}, monitoring::add_access_check_grammar, Sub::kOptional,
     "Check the access matrix with the test identities",
     "Read-only probes; the nightly platform runner.",
     {with_matches<monitoring::run_access_check_command>, Group::kNone, {Help::kPlumbing, 5}}},
    {{"health", "Health", PayloadKind::kArgumentSet}, add_health_grammar, Sub::kOptional,
     "The repository's health as trends",
     "DORA, debt, tests and the board, from git and GitLab; read-only, `--push` writes metrics.",
     {with_matches<run_health_command>, Group::kNone, {Help::kAdmins, 7}}},
    {{"loop-summary", "LoopSummary", PayloadKind::kArgumentSet}, add_loop_summary_grammar, Sub::kOptional,
     "The loop's day: issues, rounds, tokens and cost",
     "Issues claimed, merged, blocked and returned, from the dispatch journal and the metrics spool; read-only.",
     {with_matches<run_loop_summary_command>, Group::kNone, {Help::kAdmins, 8}}},
    {{"sessions", "Sessions", PayloadKind::kSubcommandSet}, add_sessions_grammar, Sub::kRequired,
     "Admin sessions that come back after a restart",
     "list, set, rm, up.",
     {with_matches<run_sessions_command>, Group::kNone, {Help::kAdmins, 6}}},
    {{"update", "Update", PayloadKind::kArgumentSet}, add_update_grammar, Sub::kOptional,
     "Refresh this binary from the portal's signed downloads",
     "`--check` only reports; the channel is config.json's `update_channel`.",
     {with_matches<run_update_command>, Group::kNone, {Help::kGetStarted, 7}}},
    {{"components", "Components", PayloadKind::kArgumentSet}, add_components_grammar, Sub::kOptional,
     "What Tavrel installed here, and what is out of date",
     "The CLI, Netbird, the lab CA, oras, cosign, the VM images and the host-only network; `update` updates them.",
     {with_matches<run_components_row>, Group::kFirst, {Help::kGetStarted, 8}}},
    {{"target", "Target", PayloadKind::kInline}, target::add_target_grammar, Sub::kOptional,
     "Read and select the local deployment target",
     "The target is `targets/*.yaml`; no subcommand shows it.",
     {with_matches<target::run_target_command>, Group::kThird, {Help::kLab, 2}}},
    {{"topology", "Topology", PayloadKind::kInline}, topology::add_topology_grammar, Sub::kRequired,
     "The production replication topology of the lab",
     "Reads `lab/topology/sites.yaml`: check it, list its machines, plan a simulation, look up lab hosts.",
     {with_matches<topology::run_topology_command>, Group::kThird, {Help::kLab, 0}}},
    {{"fleet", "Fleet", PayloadKind::kInline}, fleet::add_fleet_grammar, Sub::kRequired,
     "Put a machine into the ov fleet",
     "Any machine through the portal (enroll-command, roles, adopt), fleet changes (envs, env, versions, plan, change), or a lab machine of the topology in a tavrel-fleet checkout (add a host, record its key, recompute the waves).",
     {with_matches<fleet::run_fleet_command>, Group::kThird, {Help::kLab, 1}}},
    {{"docs", "Docs", PayloadKind::kArgumentSet}, docs::add_docs_grammar, Sub::kOptional,
     "Open the documentation site or print a page",
     "Open a page (`tavrel docs install`), or print its URL (--print) or its text (--text).",
     {with_matches<docs::run_docs_command>, Group::kThird, {Help::kSeeWhatHappens, 5}}},
    {{"changelog", "Changelog", PayloadKind::kArgumentSet}, add_changelog_grammar, Sub::kOptional,
     "What's new in Tavrel, per version",
     "The project's releases, newest first: version, date, title and the issues each one closed by area.",
     {with_matches<run_changelog_command>, Group::kThird, {Help::kSeeWhatHappens, 6}}},
    {{"mcp", "Mcp", PayloadKind::kArgumentSet}, add_mcp_arguments, Sub::kOptional,
     "MCP server over stdio: the commands as tools",
     "A Model Context Protocol server, for the agents. It lists one profile's tools (default `dev`, the local development loop; `workspace` inside a workspace); `--profile all` (or TAVREL_MCP_PROFILE=all) lists every tool. TAVREL_MCP_TRACE=<file> (or 1: the state directory's mcp-trace.jsonl) appends one JSON line per tool call, without argument values.",
     {with_matches<run_mcp_command>, Group::kNone, {Help::kPlumbing, 11}}},
    {{"describe", "Describe", PayloadKind::kNone}, add_nothing, Sub::kOptional,
     "Every command, argument and exit code, as JSON",
     "For agents.",
     {describe::describe_command, Group::kNone, {Help::kPlumbing, 12}}},
};

// A row added or lost by a slip stops the build until this number is changed on purpose. It's the
// only count to edit by hand: the arrays below and the space reserved in build_root take their
// size from kRows. It counts rows and doesn't notice one row swapped for another.
static_assert(std::size(kRows) == 76);

// Copies the TopRow part out of each row. A span needs its elements side by side in memory, and
// inside kRows they are separated by the other members, so top_rows() can't point into the table
// itself.
constexpr std::array<TopRow, std::size(kRows)> rows_of() {
  std::array<TopRow, std::size(kRows)> rows{};
  // Keeps the table's order, so kTopRows[i] and kEntries[i] describe the same command: 0 is
  // `login`, 1 is `logout`.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = kRows[i].row;
  return rows;
}

constexpr auto kTopRows = rows_of();

// Does for the dispatcher what rows_of does for the rows: it pairs each word with its Dispatch and
// leaves out the argument function and the help texts, which only building the tree needs. The
// hidden alias is left out as well, so `packages` is no entry of its own.
constexpr std::array<CommandEntry, std::size(kRows)> entries_of() {
  std::array<CommandEntry, std::size(kRows)> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = {kRows[i].row.word, kRows[i].dispatch};
  return entries;
}

constexpr auto kEntries = entries_of();

// Turns one row into a parser command. With `filled` false it keeps the word, the short and long
// help, the alias and the need for a subcommand, and leaves out the arguments. Such a command can
// be found by name, but a line that uses its flags or subcommands can't be parsed with it, since
// they aren't known.
Command build_command(const RowSpec& row_entry, bool filled = true) {
  Command command{std::string(row_entry.row.word), std::string(row_entry.about)};
  if (filled) row_entry.add(command);
  if (row_entry.sub == Sub::kRequired) command.requiring_subcommand();
  // With no `further`, as for `whoami`, the long help isn't set at all, so it never is a copy of
  // the short text with a blank paragraph after it. For `logout` it reads "Forget the session", an
  // empty line, then "The session is also revoked at Keycloak."
  if (!row_entry.further.empty())
    command.with_long_about(std::string(row_entry.about) + "\n\n" + std::string(row_entry.further));
  if (!row_entry.hidden_alias.empty()) command.with_alias(std::string(row_entry.hidden_alias));
  return command;
}

}  // namespace

// The span points at a constant array that lives as long as the program, so callers may keep it.
// Hidden aliases aren't in it.
std::span<const TopRow> top_rows() { return kTopRows; }

// In the table's order, and valid for the whole run like top_rows(). The function to run is in the
// entry's dispatch value.
std::span<const CommandEntry> command_entries() { return kEntries; }

// Builds one view per title by picking that title's commands from kEntries and sorting them by
// position. The group `Lab` shows it: the table gives target 2, topology 0 and fleet 1, and the
// view lists topology, fleet, target. The strings are views of the tables' literals, so the result
// stays valid after the call.
std::vector<HelpGroupView> help_group_views() {
  std::vector<HelpGroupView> views;
  for (const auto& title : kHelpTitles) {
    // Pairs of position and word, so that the plain comparison of pairs sorts by position first
    // and falls back on the word. Two commands given the same position are then listed in
    // alphabetical order, whatever their place in the table.
    std::vector<std::pair<int, std::string_view>> placed;
    for (const auto& entry : kEntries)
      if (entry.dispatch.help.group == title.group)
        placed.emplace_back(entry.dispatch.help.position, entry.word);
    // Needed because the table follows the order of declaration: `login` is its first row but has
    // position 5 in `Get started`, after setup, connect, doctor, vpn and support.
    std::sort(placed.begin(), placed.end());
    // A title without commands still gives a view, with an empty list.
    HelpGroupView view{title.title, title.in_short, {}};
    // The position has done its work in the sort and isn't passed on; gaps in the numbers
    // therefore don't show.
    for (const auto& [position, word] : placed) view.commands.push_back(word);
    views.push_back(std::move(view));
  }
  return views;
}

// Compares whole words, with case: `log` is no command although `login` and `logs` are. It looks
// at row.word alone, so the hidden alias `packages` gives false, and so does an empty word, as no
// row has one.
bool is_top_command(std::string_view word) {
  return std::any_of(kTopRows.begin(), kTopRows.end(),
                     [&](const TopRow& row) { return row.word == word; });
}

// The same list that add_mcp_arguments turns into the values of `--profile`, so whoever reads it
// here sees just what the parser is given.
std::span<const McpProfileValue> mcp_profile_values() { return mcp_profiles(); }

namespace {

// `fill` tells which rows get their own arguments and subcommands.
template <typename Fill>
Command build_root(Fill fill) {
  // `fill` is asked once per row, in table order, and every row becomes a subcommand whatever it
  // answers. The root thus knows each command's word in both kinds of tree, and only the depth
  // behind the words differs.
  Command root{"tavrel",
               "Tavrel development environments from a laptop or a workspace, for people and agents"};
  // Declared on the root and marked global, so one declaration serves the subcommands too.
  root.with_arg(Arg::flag("json", "json", "JSON lines on stdout (step, action, warning, then one result)")
                    .with_global());
  root.subcommands.reserve(std::size(kRows));
  // The subcommands come in the order of kRows, not in the order of the help groups.
  for (const auto& row_entry : kRows) root.with_subcommand(build_command(row_entry, fill(row_entry)));
  root.version = std::string(build_identity().version);
  return root;
}

}  // namespace

// The whole tree: it calls the argument function of each of the 76 rows. Use it where the tree
// itself is the answer, such as when nested commands are to be listed; for parsing a single line
// whose first word is known, cli_command_for does less work.
Command cli_command() {
  return build_root([](const RowSpec&) { return true; });
}

// Gives full arguments to one command only and keeps the others without theirs. For `installers`
// or its old name `packages` the installers row is filled; for an unknown word no row is, and the
// root still holds all the commands. The result is good for parsing a line that starts with
// `word`, not for describing the CLI.
Command cli_command_for(std::string_view word) {
  // The lambda holds a view of the caller's text, which is enough, as build_root calls it before
  // it returns and doesn't keep it.
  return build_root([word](const RowSpec& row_entry) {
    // The test for an empty word comes first because a row without an alias has an empty
    // hidden_alias, which would equal it. Without the test an empty word would fill the 75 rows
    // that have no alias instead of none.
    return !word.empty() && (row_entry.row.word == word || row_entry.hidden_alias == word);
  });
}

}  // namespace tavrel
