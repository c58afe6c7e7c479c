// The three forms of `login`: interactive, `--start` and `--wait HANDLE`.

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/login/pending.hpp"
#include "cli/src/services/oidc/device_flow.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {
namespace {

// Stands for the lab's get server in hints; the person fills it in.

std::string minutes_of(const oidc::DeviceStart& start) { return std::to_string(start.expires_in / 60); }

// Used by the interactive form, where polling runs up to the code's own deadline, so a code still
// unconfirmed then can't be confirmed later. `wait_login` reports `kPending` instead, because its
// time limit may be shorter than the code's life.
CommandError code_expired() {
  return with_next_hint(new_command_error(exit_code::kNotLoggedIn, "the code expired before it was confirmed"),
                        "tavrel login");
}

}  // namespace

// Runs one whole sign-in in a single process: pin the portal, ask for a device code, show it, poll
// until it is confirmed, then let `finish_login` complete it. The result is returned rather than
// printed, so that the caller can add to it first. A portal with a development identity skips the
// code and finishes with no tokens.
std::expected<LoginResult, CommandError> sign_in_with_device_code(RunContext& ctx, const LoginArgs& args,
                                                                  LoginDeps& deps) {
  PinnedPortal pinned = TAVREL_TRY(pin_portal_ca(args.portal, args.accept_new_ca, ctx.out, ctx.env, ctx.config_dir, deps));
  if (pinned.config.dev_identity) {
    ctx.out.emit_warning("this portal runs with a development identity: no login needed");
    return finish_login(pinned, std::nullopt, ctx.env, ctx.config_dir, deps);
  }
  ctx.out.emit_step("logging in at " + pinned.config.issuer + " as client " + pinned.config.client_id);
  oidc::DeviceStart start =
      TAVREL_TRY(oidc::start_device_login(*pinned.client, deps.clock, pinned.config.issuer, pinned.config.client_id));
  const std::string& page = oidc::device_page(start);
  // The operands run from left to right: JSON output never opens a browser, and an unset hook is
  // not called. If the browser does not open, the text below asks the person to open the page
  // themselves.
  const bool opened = !ctx.out.is_json() && deps.open_browser && deps.open_browser(page);
  const std::string text =
      opened ? "your browser opens to confirm the sign-in (code " + start.user_code + ", valid " + minutes_of(start) +
                   " min); if it doesn't, open: " + page
             : "open " + page + " and confirm the code " + start.user_code + " (valid " + minutes_of(start) + " min)";
  ctx.out.emit_action(text, oidc::device_code_data(start));
  oidc::PollResult polled = TAVREL_TRY(oidc::poll_device_login(*pinned.client, deps.clock, start, start.deadline));
  // The poll was given `start.deadline` as its end, so a result without tokens means that the code
  // ran out. This check also guarantees that the `std::get` below finds tokens.
  if (!std::holds_alternative<Tokens>(polled)) return fail(code_expired());
  return finish_login(pinned, std::get<Tokens>(polled), ctx.env, ctx.config_dir, deps);
}

namespace {

// The sign-in comes first, and a failure there ends the command. The network check after it never
// fails the login: a problem is added to the result data under `netbird`, with the command to run
// next.
Outcome interactive_login(const LoginArgs& args, RunContext& ctx, LoginDeps& deps) {
  LoginResult result = TAVREL_TRY(sign_in_with_device_code(ctx, args, deps));
  bool join = false;
  if (!workspace_environment(ctx.env)) {
    // The sign-in has already succeeded, so facts that can't be read are treated as absent instead
    // of raising an error. The expected management URL is then empty and the hint falls back to
    // `kSetupFromHint`.
    const std::optional<Facts> facts = read_setup_facts(ctx.config_dir).value_or(std::nullopt);
    const std::string expected = facts ? facts->netbird_management_url : std::string();
    if (auto problem = netbird_problem(deps.runner, expected)) {
      const std::string next = facts ? "tavrel setup" : std::string(kSetupFromHint);
      result.data["netbird"] = {{"state", problem->state}, {"message", problem->message}, {"next", next}};
      if (!ctx.out.is_json()) {
        ctx.out.emit_warning(problem->message + ": this machine is not on the lab network; run `" + next + "`");
        // The question is asked before the result is printed, but setup starts after it. Without
        // stored facts it is not asked, and `join` stays false.
        if (facts && deps.interactive && deps.confirm) join = deps.confirm("Join this machine to the lab now? [Y/n] ");
      }
    }
  }
  // The login's result goes out before setup writes anything. Its exit code is kept, so a setup
  // that fails afterwards leaves a warning and does not turn a good sign-in into a failed command.
  const int code = ctx.out.emit_result(result.data, result.text);
  if (join && deps.run_setup) {
    if (Outcome setup = deps.run_setup(ctx); !setup) ctx.out.emit_warning(setup.error().message);
  }
  return code;
}

// Does the first half of a sign-in and exits without polling. The portal, its configuration and
// the device code go into a pending file named by the handle, from which `wait_login` continues in
// a later process.
Outcome start_login(const LoginArgs& args, RunContext& ctx, LoginDeps& deps) {
  PinnedPortal pinned = TAVREL_TRY(pin_portal_ca(args.portal, args.accept_new_ca, ctx.out, ctx.env, ctx.config_dir, deps));
  if (pinned.config.dev_identity) {
    LoginResult result = TAVREL_TRY(finish_login(pinned, std::nullopt, ctx.env, ctx.config_dir, deps));
    // Nothing is left to wait for here. The null keeps the `handle` key present in both outcomes
    // of `--start`, so a script can test its value.
    result.data["handle"] = nullptr;
    return ctx.out.emit_result(result.data, result.text);
  }
  oidc::DeviceStart start =
      TAVREL_TRY(oidc::start_device_login(*pinned.client, deps.clock, pinned.config.issuer, pinned.config.client_id));
  const std::string handle = new_login_handle();
  const auto path = pending_login_path(ctx.config_dir, handle);
  // The handle was made one line earlier, so a missing path is a programming error and not bad
  // input. `wait_login` gets its handle from the command line and answers the same case with a
  // usage error.
  if (!path) throw std::logic_error("a fresh sign-in handle names no pending file");
  // Saving comes before the code is shown: if it fails, the person is not asked to confirm a code
  // that no `--wait` could finish.
  if (auto saved = save_pending(*path, Pending{pinned.portal, pinned.config, start}); !saved) return fail(std::move(saved.error()));
  // The device code was just asked: the first wait's request is due an interval after it.
  (void)mark_file_written_at(*path, deps.clock.unix_seconds());

  const std::string wait = shown_command({"tavrel", "login", "--wait", handle});
  const std::string text = "open " + oidc::device_page(start) + " and confirm the code " + start.user_code +
                           " (valid " + minutes_of(start) + " min), then run " + wait;
  nlohmann::json action = oidc::device_code_data(start);
  ctx.out.emit_action(text, action);
  nlohmann::json data = action;
  data["handle"] = handle;
  data["interval"] = start.interval;
  data["portal"] = pinned.portal;
  data["wait"] = wait;
  return ctx.out.emit_result(data, text);
}

// Does the second half of a sign-in begun by `start_login`. While the code is unconfirmed the
// pending file stays and the exit code is `kPending`; tokens or a polling error remove the file
// and end the handle.
Outcome wait_login(const std::string& handle, const LoginArgs& args, RunContext& ctx, LoginDeps& deps) {
  auto unknown = [&] {
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, "no sign-in started with the handle " + handle + " (or it ended)"),
        "tavrel login --start"));
  };
  // A handle that gives no path and one whose file can't be loaded get the same answer, since in
  // both cases there is nothing to resume.
  const auto path = pending_login_path(ctx.config_dir, handle);
  if (!path) return unknown();
  std::optional<Pending> pending = load_pending(*path);
  if (!pending) return unknown();
  // A sign-in started for a portal the secrets rule refuses (by an earlier build, or a file made
  // by hand) sends its codes nowhere and ends there.
  if (auto judged = judge_sign_in_portal(pending->portal); !judged) {
    // A failed removal is ignored so that the error reported is the refusal itself.
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return fail(std::move(judged.error()));
  }

  // Portal and configuration come from the pending file, not from `args` or a new request, so the
  // code is polled with the settings it was issued under. `pin_portal_ca` is not run again; the CA
  // is read as it is pinned now.
  PinnedPortal pinned;
  pinned.portal = pending->portal;
  pinned.config = pending->config;
  pinned.ca = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(deps.http, pinned.ca ? std::optional<std::string_view>(*pinned.ca) : std::nullopt);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  pinned.client = std::move(*client);

  const std::uint64_t now = deps.clock.unix_seconds();
  // With `--timeout` 60 at time 1000 the wait ends at 1060; without it, at the device code's
  // deadline. A timeout too large to add to `now` is held at `UINT64_MAX`, because the unsigned
  // sum would wrap round to a time in the past.
  const std::uint64_t end =
      args.timeout ? (*args.timeout > UINT64_MAX - now ? UINT64_MAX : now + *args.timeout) : pending->device.deadline;
  // The pending file's modification time marks the last request on this sign-in: each run keeps
  // the provider's interval after it, and marks its own requests there.
  auto polled = oidc::poll_device_login(*pinned.client, deps.clock, pending->device, end, file_written_at(*path),
                                        [&](std::uint64_t at) { (void)mark_file_written_at(*path, at); });
  if (polled && std::holds_alternative<oidc::StillPending>(*polled)) {
    // The file stays, so that the same command can wait again.
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kPending, "the code is not confirmed yet"),
                       shown_command({"tavrel", "login", "--wait", handle})),
        nlohmann::json{{"handle", handle}}));
  }
  // Reached with tokens or with a polling error. The file is removed before `finish_login` runs,
  // so if that step fails, the person has to begin again with `--start`.
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
  if (!polled) return fail(std::move(polled.error()));

  // Polling can last minutes, and another run may have changed the pinned CA meanwhile.
  // `finish_login` gets the current one, while `pinned.client` still uses the CA it was built
  // with.
  pinned.ca = read_pinned_ca(ctx.config_dir);
  LoginResult result = TAVREL_TRY(finish_login(pinned, std::get<Tokens>(*polled), ctx.env, ctx.config_dir, deps));
  return ctx.out.emit_result(result.data, result.text);
}

}  // namespace

// `start` is tested first, so it wins if both it and a handle are set.
Outcome run_login(const LoginArgs& args, RunContext& ctx, LoginDeps& deps) {
  if (args.start) return start_login(args, ctx, deps);
  if (args.wait) return wait_login(*args.wait, args, ctx, deps);
  return interactive_login(args, ctx, deps);
}

}  // namespace tavrel
