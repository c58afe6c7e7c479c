/*
 * Reports how a milestone's hardening ledger stands and decides whether the milestone may close,
 * reading GitLab without changing it. Both commands start in `open_ledger`, which settles project,
 * identity and milestone in that order, then fetches the ledger issue and parses its description.
 * Status turns an absent ledger into an ordinary answer. The close check also reads main's head
 * and hands both to `close_check_hardening`, whose refusal becomes the command's error.
 */
#include "cli/src/issues/issues_hardening.hpp"

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/issues/loop_identity.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// A check that finds the milestone not ready to close, like a failed doctor check.
constexpr int kMayNotClose = exit_code::kDoctorFailed;

json or_null(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// `issue` and `ledger` are empty independently: an issue whose description does not parse leaves
// `issue` set and `ledger` empty, while a ledger without an issue cannot occur.
struct LedgerView {
  std::string project;
  DispatchIdentity identity;
  std::optional<IssueRecord> issue;
  std::optional<HardeningLedger> ledger;
};

// The milestone goes out through `resolved_milestone` because the view does not carry it; it is
// set before the ledger is read. Each lookup that fails returns its own error at once.
std::expected<LedgerView, CommandError> open_ledger(RunContext& ctx, const std::optional<std::string>& project_option,
                                                    const std::optional<std::string>& milestone,
                                                    std::string& resolved_milestone) {
  std::string project = resolve_dispatch_project(ctx.env, project_option);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  DispatchIdentity identity =
      TAVREL_TRY(resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner));
  resolved_milestone = TAVREL_TRY(resolve_loop_milestone(identity.api, milestone));
  auto issue = TAVREL_TRY(read_hardening_ledger(identity.api, resolved_milestone));
  std::optional<HardeningLedger> ledger;
  if (issue) ledger = parse_hardening_block(issue->description);
  return LedgerView{std::move(project), std::move(identity), std::move(issue), std::move(ledger)};
}

}  // namespace

Outcome run_hardening_status(const LedgerArgs& args, RunContext& ctx) {
  std::string milestone;
  const LedgerView view = TAVREL_TRY(open_ledger(ctx, args.project, args.milestone, milestone));
  // The names bind by position, so they must follow the order of the fields in `LedgerView`.
  const auto& [project, identity, issue, ledger] = view;
  json data = {{"project", project},
               {"milestone", milestone},
               {"issue", issue ? json(issue->iid) : json(nullptr)},
               {"url", issue ? json(issue->web_url) : json(nullptr)},
               {"state", issue ? json(issue->state) : json(nullptr)},
               {"count", ledger ? json(ledger->count) : json(nullptr)},
               {"sha", ledger ? or_null(ledger->run_sha) : json(nullptr)}};
  const std::string title = one_line(ledger_title(milestone));
  // Both parts are needed for the full line. An issue with an unparsable block prints "no ledger",
  // while the JSON still gives its iid and URL with a null count.
  const std::string text =
      issue && ledger ? title + " #" + std::to_string(issue->iid) + ": " + std::to_string(ledger->count) +
                            " survivors, run " + one_line(ledger->run_sha.value_or("unknown")) + "\n"
                      : title + ": no ledger\n";
  return ctx.out.emit_result(data, text);
}

Outcome run_hardening_close_check(const CloseArgs& args, RunContext& ctx) {
  std::string milestone;
  const LedgerView view = TAVREL_TRY(open_ledger(ctx, args.project, args.milestone, milestone));
  const auto& [project, identity, issue, ledger] = view;
  const std::optional<std::string> head = TAVREL_TRY(read_main_head(identity.api));
  json data = {{"project", project},
               {"milestone", milestone},
               {"issue", issue ? json(issue->iid) : json(nullptr)},
               {"count", ledger ? json(ledger->count) : json(nullptr)},
               {"sha", ledger ? or_null(ledger->run_sha) : json(nullptr)},
               {"head", or_null(head)}};
  if (auto refusal = close_check_hardening(ledger, head)) {
    // The reason is added on refusal alone; the other keys are the same in both outcomes, so a
    // script can read them either way.
    data["reason"] = refusal->reason;
    return fail(with_error_data(
        with_next_hint(new_command_error(kMayNotClose,
                                         "milestone " + milestone + " may not close: " + refusal->message),
                       "work the ledger, then `tavrel issues hardening sync` after the next nightly run"),
        std::move(data)));
  }
  return ctx.out.emit_result(data, "milestone " + one_line(milestone) + " may close: no survivor at main's head\n");
}

}  // namespace tavrel
