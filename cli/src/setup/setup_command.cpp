/*
 * Connects the command table to setup: each entry point reads its parsed arguments, gathers what
 * setup needs from the RunContext and passes control on. The `setup` command goes to one of its
 * subcommands or to the full run, which may ask a question and prepare a VM host. Login starts the
 * same full run from a callback, without either of those. The git helper stands apart and uses no
 * SetupContext.
 */
#include "cli/src/setup/setup.hpp"

#include <iostream>

#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/machine_steps.hpp"
#include "cli/src/setup/setup_main.hpp"
#include "cli/src/setup/setup_grammar.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/setup/setup_vm.hpp"

namespace tavrel {
namespace {

// Git writes its request and then a blank line; nothing after it belongs to the request. A read
// that fails (bytes that are not UTF-8 among them) ends the request where it stands.
CredentialRequest read_credential_request() {
  std::vector<std::string> lines;
  for (;;) {
    InputLine line = read_input_line(run_stdin());
    if (line.kind != InputLine::Kind::kLine || line.text.empty()) break;
    lines.push_back(std::move(line.text));
  }
  return CredentialRequest::from_lines(lines);
}

// The returned function holds ctx by reference and may be called only while ctx lives. A failed
// sign-in comes back as its own error through TAVREL_TRY.
PortalSignIn portal_sign_in(RunContext& ctx) {
  return [&ctx](const std::string& portal) -> std::expected<std::string, CommandError> {
    LoginDeps deps = host_login_deps(ctx);
    LoginArgs args;
    args.portal = portal;
    LoginResult result = TAVREL_TRY(sign_in_with_device_code(ctx, args, deps));
    return result.text;
  };
}

}  // namespace

Outcome run_setup_command(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update) {
  SetupCli cli = TAVREL_TRY(parse_setup_cli(matches));
  SetupHost host = make_setup_host(ctx.services.runner);
  CommandRunner& runner = ctx.services.runner;
  const Env& env = ctx.env;
  // The browser callback refers to runner and env, which belong to ctx and so outlast the calls
  // made below.
  SetupContext setup{ctx.out,           ctx.env,           ctx.config_dir,
                     host,              ctx.services.clock, ctx.services.http,
                     [&runner, &env, windows = host.windows](std::string_view address) {
                       return open_in_browser(runner, windows, env, address);
                     },
                     update};
  if (cli.command) {
    if (auto* plan = std::get_if<PlanArgs>(&*cli.command)) return run_setup_plan(setup, *plan);
    if (std::holds_alternative<GitIdentityArgs>(*cli.command)) return run_setup_git_identity(setup);
    // Here DefenderCheckoutArgs is the only kind left. A new kind of subcommand needs its own
    // branch above, or std::get throws.
    return run_defender_checkout(ctx.out, ctx.config_dir, host, std::get<DefenderCheckoutArgs>(*cli.command).folder);
  }
  return run_setup(setup, cli.args, ask_on_terminal(ctx.out), portal_sign_in(ctx), prepare_vm_host_step);
}

Outcome run_login_and_join(const grammar::Matches& matches, RunContext& ctx, const UpdateEntry& update) {
  // The callback builds its host and context from the RunContext it is handed, and refers to
  // update, which must live until login returns.
  return run_login_command(matches, ctx, [&update](RunContext& c) -> Outcome {
    SetupHost host = make_setup_host(c.services.runner);
    CommandRunner& runner = c.services.runner;
    const Env& env = c.env;
    SetupContext setup{c.out,  c.env,           c.config_dir, host, c.services.clock, c.services.http,
                       [&runner, &env, windows = host.windows](std::string_view address) {
                         return open_in_browser(runner, windows, env, address);
                       },
                       update};
    // Started from login's question: no further question, no VM host preparation.
    return run_setup(setup, SetupArgs{std::nullopt, true, false, false}, confirm_always(), portal_sign_in(c),
                     vm_host_not_built);
  });
}

Outcome run_git_credential_command(const grammar::Matches& matches, RunContext& ctx) {
  std::string op = TAVREL_TRY(parse_git_credential_op(matches));
  // Only "get" reads standard input. Any other operation passes on an empty request and leaves the
  // input untouched.
  const CredentialRequest request = op == "get" ? read_credential_request() : CredentialRequest();
  return run_git_credential(op, request, ctx.env, ctx.config_dir, ctx.services.clock, ctx.services.http, ctx.out);
}

}  // namespace tavrel
