// `access-check`: its grammar and its run. Failures before the probes are one log line and
// exit 2; every probe's result is kept (a probe that cannot run is a mismatch, never an end);
// the comparison and the push come before the summary, which is printed last in both modes.

#include <chrono>
#include <set>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/output/clock_line.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/monitoring/access_check.hpp"
#include "cli/src/monitoring/monitoring.hpp"

namespace tavrel::monitoring {

using grammar::Arg;

void add_access_check_grammar(grammar::Command& command) {
  auto text = [](const char* id, const char* name, const char* value, const char* help) {
    return Arg::option(id, name, value, help);
  };
  command
      .with_arg(text("matrix", "matrix", "MATRIX", "The access matrix (default: TAVREL_ACCESS_MATRIX, else infra/ops/access-matrix.json)"))
      .with_arg(text("credentials", "credentials", "CREDENTIALS",
                     "The test identities' credentials (default: TAVREL_ACCESS_CHECK_CREDENTIALS, else "
                     "~/.config/tavrel/access-check.json)"))
      .with_arg(text("domain", "domain", "DOMAIN", "The lab's domain (default: TAVREL_DOMAIN)"))
      .with_arg(text("synthetic_credentials", "synthetic-credentials", "SYNTHETIC_CREDENTIALS",
                     "syn-monitor's credentials (default: TAVREL_SYNTHETIC_CREDENTIALS, else ~/.config/tavrel/synthetic.json)"))
      .with_arg(text("public_ip", "public-ip", "PUBLIC_IP",
                     "The public edge's address, for the probes that go through it (default: TAVREL_PUBLIC_IP)"))
      .with_arg(text("incus_cert", "incus-cert", "INCUS_CERT",
                     "The pinned Incus server certificate (default: TAVREL_INCUS_CERT, else "
                     "~/.config/tavrel/portal/incus-server.crt)"))
      .with_arg(text("push", "push", "PUSH",
                     "Metrics import URL (default: https://metrics.<domain>/api/v1/import/prometheus)"))
      .with_arg(Arg::flag("no_push", "no-push", "Print the summary and push nothing"))
      .with_arg(text("only", "only", "ONLY", "Only this identity (repeat)").with_append())
      .with_arg(text("compare", "compare", "BEFORE.json",
                     "A summary printed earlier: exit 8 only for probes that matched then and do not now"))
      .with_arg(text("scheduler", "scheduler", "SCHEDULER",
                     "The stable name of the scheduler that runs this check (default: TAVREL_ACCESS_CHECK_SCHEDULER; "
                     "none: a manual run)"));
}

namespace {

AccessCheckArgs read_args(const grammar::Matches& matches) {
  AccessCheckArgs args;
  args.matrix = matches.value("matrix");
  args.credentials = matches.value("credentials");
  args.domain = matches.value("domain");
  args.synthetic_credentials = matches.value("synthetic_credentials");
  args.public_ip = matches.value("public_ip");
  args.incus_cert = matches.value("incus_cert");
  args.push = matches.value("push");
  args.no_push = matches.flag("no_push");
  args.only = matches.values("only");
  args.compare = matches.value("compare");
  args.scheduler = matches.value("scheduler");
  return args;
}

// The push's failure text, or none when the store took the samples. `push` is the --push address
// as read, its user and password the request's credential.
std::optional<std::string> push_metrics(AccessCheckContext& context, const std::optional<GivenUrl>& push,
                                        const std::string& text) {
  CheckRequest request{"POST", "", {{"Content-Type", "text/plain"}}, text, RouteDirect{}};
  if (push) {
    request.url = push->url();
    request.credential = push->credential();
  } else if (context.domain) {
    request.url = default_metrics_url(*context.domain);
  } else {
    return runtime_error_text("no metrics URL (--push or the domain)");
  }
  auto answer = send_check_request(context, request);
  if (!answer) return answer.error().text;
  if (answer->status != 200 && answer->status != 204)
    return runtime_error_text("the metrics endpoint answered HTTP " + std::to_string(answer->status));
  return std::nullopt;
}

}  // namespace

Outcome run_access_check_command(const grammar::Matches& matches, RunContext& ctx) {
  const AccessCheckArgs args = read_args(matches);
  auto log = [&](std::string_view message) { print_clock_line(ctx.out, message); };
  // The push address is judged before any probe: a user and password in it go only where the
  // secrets rule lets them.
  std::optional<GivenUrl> push;
  if (args.push && !args.no_push) {
    auto given = GivenUrl::read(*args.push, "--push");
    if (!given) return log(given.error()), exit_code::kUsage;
    push = std::move(*given);
  }
  std::optional<std::vector<nlohmann::json>> earlier;
  if (args.compare) {
    auto loaded = load_earlier_results(resolve_path_setting(ctx.env, args.compare, "", ""));
    if (!loaded) return log(loaded.error()), exit_code::kUsage;
    earlier = std::move(*loaded);
  }
  auto context = load_access_check_config(ctx.env, ctx.config_dir, args);
  if (!context) return log(context.error()), exit_code::kUsage;
  context->factory = &ctx.services.http;
  // A file read again by a later probe warns once.
  std::set<std::string> warned;
  auto show_warnings = [&] {
    for (const std::string& warning : context->warnings)
      if (warned.insert(warning).second) log("warning: " + warning);
    context->warnings.clear();
  };
  show_warnings();
  auto selected = select_probes(context->matrix, args.only);
  if (!selected) return log(selected.error()), exit_code::kUsage;

  const auto start = std::chrono::steady_clock::now();
  AccessSummary summary;
  for (const SelectedProbe& item : *selected) {
    ProbeResult result{item.identity, item.probe->service, item.probe->check,
                       expected_decision(*item.probe, item.expectation), false, ""};
    auto outcome = run_access_probe(*context, item);
    if (outcome) {
      result.ok = outcome->passed;
      result.detail = outcome->detail;
    } else {
      result.detail = outcome.error().exception ? "probe failed: " + outcome.error().text : outcome.error().text;
    }
    result.detail = redact_remembered_secrets(std::move(result.detail), context->secrets);
    show_warnings();
    if (!result.ok)
      log("MISMATCH " + result.identity + " " + result.service + "/" + result.check + " (expect " + result.expect +
          "): " + result.detail);
    summary.results.push_back(std::move(result));
  }
  summary.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool any_mismatch =
      std::any_of(summary.results.begin(), summary.results.end(), [](const ProbeResult& r) { return !r.ok; });
  int code = any_mismatch ? exit_code::kPathUnreachable : exit_code::kDone;
  if (context->scheduler)
    summary.run_identity = access_check_run_identity(*context, *context->scheduler, args.only.empty());
  if (earlier) {
    summary.compare = compare_with_earlier(index_earlier_results(*earlier), summary.results);
    // An earlier summary may hold a secret that run left unmasked; it goes out again only masked.
    for (auto* list : {&summary.compare->regressions, &summary.compare->fixed})
      for (ComparedProbe& probe : *list) probe.before = redact_remembered_secrets(std::move(probe.before), context->secrets);
    code = report_comparison(*summary.compare, log);
  }
  if (!args.no_push) {
    // The samples are made of the matrix's own names and the run's facts, never of an answer's
    // text: rewriting them would merge or rename series (a password equal to an identity name).
    const std::string text =
        access_check_metrics_text(summary.results, ctx.services.clock.unix_seconds(), summary.run_identity);
    if (auto failure = push_metrics(*context, push, text)) {
      std::string shown = redact_remembered_secrets(*failure, context->secrets);
      if (shown.starts_with("RuntimeError: ")) shown.erase(0, 14);
      log("cannot push the results: " + shown);
      summary.push_error = shown;
      if (code == exit_code::kDone) code = exit_code::kUsage;
    }
  }
  Writer& out = ctx.out.stdout_writer();
  out.write(summary_json_text(summary) + "\n");
  out.flush();
  return code;
}

}  // namespace tavrel::monitoring
