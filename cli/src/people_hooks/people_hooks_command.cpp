/*
 * Turns the parsed `people-hooks` subcommand into a run: the grammar declares the two words, and
 * the dispatcher hands the chosen one the environment, the output and the HTTP factory. A single
 * pass loads its configuration, builds the state from it, runs, and ends either as a result or as
 * a failure that carries the same record. Each step before the pass returns its error at once, so
 * no pass starts on a partial set-up.
 */
#include <string>

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/setting_file.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_expected.hpp"

namespace tavrel::people_hooks {

using grammar::Arg;
using grammar::Command;

std::expected<std::unique_ptr<HooksState>, CommandError> build_hooks_state(HooksConfig config,
                                                                           HttpClientFactory& factory) {
  // Owns the certificate text while the client is built: the call below gets only a view into it.
  std::optional<std::string> pem;
  if (config.ca_file) {
    auto text = read_setting_file("HOOKS_CA_FILE", *config.ca_file);
    if (!text) return std::unexpected(text.error());
    pem = std::move(*text);
  }
  auto client = build_http_client(factory, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!client) return std::unexpected(new_command_error(exit_code::kIncomplete, client.error().text()));
  auto state = std::make_unique<HooksState>();
  // `config` is moved from here on, so the lines below read `state->config`.
  state->config = std::move(config);
  state->client = std::make_unique<HooksClient>(std::move(*client), state->config.request_timeout);
  // Vault access keeps a reference to the client and does not own it, so the client is made first.
  // HooksState declares the client before Vault access, which is therefore destroyed first.
  state->vault = std::make_unique<HooksVaultAccess>(*state->client, state->config.vault_addr, state->config.role_id_file,
                                                    state->config.secret_id_file);
  return state;
}

Outcome run_reconcile_command(const Env& env, Output& out, HttpClientFactory& factory,
                              const std::optional<std::string>& only) {
  auto config = load_hooks_config_required(env);
  if (!config) return std::unexpected(config.error());
  auto state = build_hooks_state(std::move(*config), factory);
  if (!state) return std::unexpected(state.error());
  auto report = reconcile_people_access(**state, only);
  auto record = render_reconcile_report(report, only);
  // The people's and the labs' errors are counted apart but decide the exit together: 2 and 1 give
  // "reconcile: 3 errors". The failure takes the record along, so the counts of a partly
  // successful pass still reach the caller.
  std::uint64_t errors = report.errors + report.labs_errors;
  if (errors > 0)
    return std::unexpected(with_error_data(new_command_error(exit_code::kUnavailable, fmt::format("reconcile: {} errors", errors)),
                                           std::move(record)));
  return out.emit_result(record, "reconcile: done");
}

void add_people_hooks_grammar(Command& people_hooks) {
  people_hooks
      .with_subcommand(Command("serve",
                               "Serve the offboarding hooks, the Labs check, the reconcile timer and GitLab's system hook (a "
                               "service of the platform host, configured by HOOKS_* in the environment; the system hook has "
                               "its own listener when HOOKS_EVENTS_ADDR is set)"))
      .with_subcommand(
          Command("reconcile", "One pass of the GitLab access of Ovantis Labs people: Developer of ovantis, instance admins")
              .with_arg(Arg::option("only", "only", "ONLY",
                                    "Look at this person alone (their access and admin flag), sweeping none of the other admins")));
}

Outcome run_people_hooks_command(const grammar::Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word == "reconcile") return run_reconcile_command(ctx.env, ctx.out, ctx.services.http, sub->value("only"));
  if (word == "serve") return run_hooks_service(ctx.env, ctx.out, ctx.services.http);
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel::people_hooks
