/*
 * Answers the two `errors` subcommands from the on/off decision that error_report_status makes.
 * The status path asks for both sides and folds them into one record. The send path asks for the
 * desktop side and, when it is on, reads, parses, relays and posts one envelope, stopping at the
 * first step that fails. Being off, or finding no event, is an ordinary result with `sent` false,
 * while bad input and a failed delivery are errors. The entry point supplies descriptor 0 and the
 * curl factory, so the send path itself depends on neither.
 */
#include "cli/src/services/errors/errors.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/src/services/errors/envelope.hpp"
#include "cli/src/services/errors/errors_grammar.hpp"
#include "cli/src/services/errors/reporting.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/errors/scrub.hpp"
#include "cli/src/services/errors/transport.hpp"
#include "cli/src/base/http/http_build.hpp"

namespace tavrel {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string read_fd_capped(int fd, std::size_t max) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < max) {
    // Asks only for what is still missing, so the result can't grow past `max`: with a cap of
    // 1048577 and 1048570 bytes held, the next read wants 7.
    std::size_t want = std::min(sizeof buffer, max - bytes.size());
    ssize_t got = ::read(fd, buffer, want);
    // errno means something only after a negative result, so the sign is tested first.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

Outcome run_errors_command(Output& out, const Env& env, const std::filesystem::path& config_dir) {
  ReportStatus cli = error_report_status(env, config_dir, ReportSide::kCli);
  ReportStatus desktop = error_report_status(env, config_dir, ReportSide::kDesktop);
  // The CLI side is preferred when both are on. Either would do for environment and tunnel, since
  // both sides load the same file.
  const ReportStatus* on_side = cli.on() ? &cli : desktop.on() ? &desktop : nullptr;
  const bool on = on_side != nullptr;

  nlohmann::json data;
  data["available"] = load_error_report_settings(config_dir).has_value();
  data["cli"] = cli.on() ? nlohmann::json(cli.dsn) : nlohmann::json(nullptr);
  data["desktop"] = desktop.on() ? nlohmann::json(desktop.dsn) : nlohmann::json(nullptr);
  data["environment"] = on ? text_or_null(on_side->settings->environment) : nlohmann::json(nullptr);
  data["on"] = on;
  data["setting"] = error_reports_setting(config_dir);
  data["tunnel"] = on ? nlohmann::json(on_side->settings->tunnel) : nlohmann::json(nullptr);
  // When both sides are off, the CLI's reason covers the desktop too: the switches and the missing
  // file are common to both, and a missing DSN is reached only after those checks pass.
  data["why"] = on ? nlohmann::json(nullptr) : nlohmann::json(cli.why);

  std::string text = on ? std::string("error reports: on")
                        : "error reports: off (" + (cli.why.empty() ? std::string("off") : cli.why) + ")";
  return out.emit_result(data, text);
}

Outcome run_errors_send(Output& out, const Env& env, const std::filesystem::path& config_dir,
                        const ReportReader& read_report, HttpClientFactory& factory) {
  ReportStatus status = error_report_status(env, config_dir, ReportSide::kDesktop);
  // `status.settings` is dereferenced further down, which is valid only because an off status
  // returns here.
  if (!status.on()) {
    return out.emit_result({{"sent", false}, {"why", status.why}}, "nothing sent: " + status.why);
  }
  // One byte more than allowed tells an over-long report from one of exactly 1 MiB.
  std::string bytes = read_report(kMaxEnvelopeBytes + 1);
  if (bytes.size() > kMaxEnvelopeBytes) return fail(exit_code::kUsage, "the report is over 1 MiB");
  auto envelope = parse_envelope(bytes);
  if (!envelope) return fail(exit_code::kUsage, "not a report: " + envelope.error());

  auto relayed = relay_error_envelope(*envelope, status.dsn, current_user_name(env));
  if (!relayed) {
    return out.emit_result({{"sent", false}, {"why", "no event in it"}}, "nothing sent");
  }
  auto pem = read_pinned_ca(config_dir);
  auto client = build_tunnel_client(factory, pem);
  if (!client) return fail(exit_code::kUnavailable, client.error().message);
  auto sent = send_error_envelope(**client, status.settings->tunnel, *relayed);
  if (!sent) return fail(exit_code::kUnavailable, "the report did not leave: " + sent.error());
  return out.emit_result({{"sent", true}}, "sent");
}

Outcome run_errors(const grammar::Matches& errors_matches, RunContext& ctx) {
  auto command = parse_errors_command(errors_matches);
  if (!command) return fail(exit_code::kUsage, command.error().message);
  // ErrorsCommand has two values, so whatever isn't kStatus is taken as send; a third value would
  // need a branch of its own before the call below.
  if (*command == ErrorsCommand::kStatus) return run_errors_command(ctx.out, ctx.env, ctx.config_dir);
  return run_errors_send(
      ctx.out, ctx.env, ctx.config_dir, [](std::size_t max) { return read_fd_capped(0, max); },
      curl_client_factory());
}

}  // namespace tavrel
