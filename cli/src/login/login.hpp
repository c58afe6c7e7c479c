#pragma once
// `tavrel login`: the portal and its pinned authority, the device sign-in (interactive or in two
// steps with a pending file), the check of the new token and the stored session.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/login/login_grammar.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

/// What the sign-in needs of the host besides the run's context. Tests give fakes; main gives
/// `host_login_deps`.
struct LoginDeps {
  HttpClientFactory& http;
  Clock& clock;
  CommandRunner& runner;
  /// Opens an address in the person's browser; true when a browser started.
  std::function<bool(std::string_view address)> open_browser;
  /// True when both standard input and standard error are terminals.
  bool interactive = false;
  /// Asks the person a yes/no question whose empty answer is yes.
  std::function<bool(std::string_view prompt)> confirm;
  /// Runs `tavrel setup` after the person agreed to join the lab (setup asks nothing more);
  /// empty: the question's yes does nothing more.
  std::function<Outcome(RunContext&)> run_setup;
  /// Stores the portal's error-report settings, trusting the authority in force (`pem`) once it
  /// is pinned; never fails the sign-in; empty in tests that do not ask `/api/config`.
  std::function<void(std::optional<std::string_view> pem, std::string_view portal)> save_error_report_settings;
};

/// The portal of a sign-in: its address, configuration, the authority in force and the client.
struct PinnedPortal {
  std::string portal;
  CliConfig config;
  std::optional<std::string> ca;
  std::shared_ptr<HttpClient> client;
};

/// Chooses the portal (option, TAVREL_PORTAL, the stored session), pins its authority on first
/// use (refusing a changed one, exit 9, unless `accept_new_ca`; refusing, also on first use, one
/// whose fingerprint is not the `ca_sha256` of the stored lab facts for that portal), pins the
/// release key on first use and reads `/api/dev/cli`; judges the portal before anything
/// (`judge_sign_in_portal`) and the issuer it names before its error-report settings are kept.
std::expected<PinnedPortal, CommandError> pin_portal_ca(const std::optional<std::string>& portal_option,
                                                        bool accept_new_ca, Output& out, const Env& env,
                                                        const std::filesystem::path& config_dir,
                                                        LoginDeps& deps);

/// Whether a sign-in may ask `portal` anything: it is a base address (`check_portal_base`, exit 2)
/// and passes the secrets rule, or the sign-in fails with "the portal at <the rule's refusal>"
/// (exit 5) before any request, and keeps nothing.
std::expected<void, CommandError> judge_sign_in_portal(std::string_view portal);

/// `GET <portal>/ca.crt` trusting `pinned`, then once more unpinned when no answer came (an
/// authority not pinned yet); none when the portal serves none (status not 2xx). Fails "<url> is
/// not a certificate" (exit 7) for a body without a certificate or with a private key.
std::expected<std::optional<std::string>, CommandError> fetch_portal_ca(HttpClientFactory& http,
                                                                        std::string_view portal,
                                                                        const std::optional<std::string>& pinned);

/// The text and data of a sign-in's result line.
struct LoginResult {
  std::string text;
  nlohmann::json data;
};

/// Checks the token's audience (exit 4, nothing written), stores the session under the session
/// lock, asks `/api/me` and stores the portal's user name, failing "Session changed during login"
/// (exit 4) when another process changed the session meanwhile.
std::expected<LoginResult, CommandError> finish_login(const PinnedPortal& pinned,
                                                      const std::optional<Tokens>& tokens,
                                                      const Env& env,
                                                      const std::filesystem::path& config_dir,
                                                      LoginDeps& deps);

/// The whole command: interactive, `--start` or `--wait`. Writes its records through `ctx.out`.
Outcome run_login(const LoginArgs& args, RunContext& ctx, LoginDeps& deps);

/// The real host's dependencies: the run's HTTP factory, clock and runner, the browser opener
/// and terminal check of the runner, a question read from standard input, and the store of the
/// portal's error-report settings in the run's configuration folder.
LoginDeps host_login_deps(RunContext& ctx);

/// The handler the dispatcher routes `login` to: the parsed options, the real host.
Outcome run_login_command(const grammar::Matches& matches, RunContext& ctx,
                          std::function<Outcome(RunContext&)> run_setup);

/// The interactive device sign-in at `args.portal` (pinning its authority first); the stored
/// session's result, without any record written but the sign-in's own action.
std::expected<LoginResult, CommandError> sign_in_with_device_code(RunContext& ctx, const LoginArgs& args,
                                                                  LoginDeps& deps);

}  // namespace tavrel
