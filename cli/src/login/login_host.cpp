// The real host behind a sign-in: the run's HTTP factory, the system browser, a question
// answered on standard input and the portal's error-report settings.

#include <iostream>
#include <string>

#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/login/join_answer.hpp"
#include "cli/src/login/login.hpp"

namespace tavrel {

LoginDeps host_login_deps(RunContext& ctx) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  CommandRunner& runner = ctx.services.runner;
  const Env& env = ctx.env;
  Output& out = ctx.out;
  // Filled by position, so the order follows the members of `LoginDeps`. `run_setup` stays empty
  // here and is set by `run_login_command`.
  LoginDeps deps{ctx.services.http, ctx.services.clock, runner, {}, runner.is_interactive(), {}, {}, {}};
  // The captured references are bound to the run's own objects, not to the locals of this
  // function, so the callbacks work after it returns for as long as those objects live.
  deps.open_browser = [&runner, &env](std::string_view address) {
    return open_in_browser(runner, kWindows, env, address);
  };
  deps.confirm = [&out](std::string_view prompt) {
    // The question goes to standard error, which keeps standard output for the result.
    out.write_human(Output::Stream::err, prompt);
    return read_yes_answer(run_stdin());
  };
  // The folder is copied into the callback, while the HTTP factory is held by reference.
  deps.save_error_report_settings = [&http = ctx.services.http, config_dir = ctx.config_dir](
                                        std::optional<std::string_view> pem, std::string_view portal) {
    tavrel::save_error_report_settings(http, pem, portal, config_dir);
  };
  return deps;
}

Outcome run_login_command(const grammar::Matches& matches, RunContext& ctx,
                          std::function<Outcome(RunContext&)> run_setup) {
  LoginDeps deps = host_login_deps(ctx);
  deps.run_setup = std::move(run_setup);
  return run_login(login_args_from(matches), ctx, deps);
}

}  // namespace tavrel
