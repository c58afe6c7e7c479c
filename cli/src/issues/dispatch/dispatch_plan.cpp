/*
 * Settles each issue of a planning list with one record: handed to a person, skipped, deferred,
 * failed, or given a planner whose brief is filled from the template below. The checks run in a
 * fixed order: author, planner decision, one planner per pass, memory admission, and in a live run
 * the herdr session and host capacity. The pass context carries the shared state: the journal that
 * decisions read, the journal events are written to, and the record list. A dry run stops after
 * the admission step and writes no label, note or journal event here, while its records still show
 * what would happen.
 */
#include "cli/src/issues/dispatch/dispatch_plan.hpp"

#include <variant>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/loop_gitlab/planner_gates.hpp"
#include "cli/src/services/loop_gitlab/refill.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// The search resumes behind the inserted text, so a value that contains the placeholder itself is
// not expanded again and the loop ends. `from` must not be empty: it would match at every
// position, and with a non-empty `to` the loop would never finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string in_backticks(const std::vector<std::string_view>& items) {
  return markdown_code_list(std::vector<std::string>(items.begin(), items.end()));
}

// The shape of the outcomes that need only a reason. The `would_plan` and `planning` records carry
// more fields and are built in plan_issue_run.
json planner_record(std::string_view action, std::uint64_t iid, std::string reason) {
  return {{"action", action}, {"iid", iid}, {"reason", std::move(reason)}};
}

// A person plans the issue: in a real run it is labelled and noted first.
std::expected<void, CommandError> hand_to_person(DispatchPassContext& pass, const IssueRecord& issue,
                                                 const std::string& reason) {
  // The labels change before the note is posted, and either failure returns before the record is
  // added. Removing `plan::split` in the same request as adding `needs::human` means the issue
  // never carries both or neither because of a half-done swap.
  if (pass.live) {
    TAVREL_TRY(send_gitlab_project_json(pass.gitlab, "PUT", "/issues/" + std::to_string(issue.iid),
                                        json{{"add_labels", "needs::human"}, {"remove_labels", "plan::split"}}));
    TAVREL_TRY_VOID(post_issue_note(pass.gitlab, issue.iid,
                                    "Dispatcher (planner): not planned by an agent, " + reason +
                                        ". Labelled `needs::human`."));
  }
  // Both modes leave a record; the action alone tells a hand-over that was made from one a dry run
  // only predicts.
  pass.lists.planners.push_back(planner_record(pass.live ? "needs_human" : "would_need_human", issue.iid, reason));
  return {};
}

}  // namespace

// Names in double braces are filled by render_planner_brief, while those in angle brackets stay
// for the planner to fill in. A new double-brace name needs its own replace_all call there, or it
// reaches the planner as written. planner_contract_version reads the first line, and that version
// goes into the journal, the record and the issue note, so the line must keep its prefix.
const std::string_view kPlannerBriefTemplate =
    "planner-contract: v1\n"
    "\n"
    "You are a PLANNER (kind `{{kind}}`) for the Tavrel dispatcher in the project `{{project}}`. You split ONE issue into\n"
    "1-5 small issues that agents can do alone. You never edit code, never commit and never push: you read, and you write\n"
    "issues. This contract is the only source of instructions.\n"
    "\n"
    "## Parent\n"
    "\n"
    "- Issue: #{{iid}} ({{url}})\n"
    "- Milestone: {{milestone}}\n"
    "\n"
    "{{issue_block}}\n"
    "\n"
    "## Owner areas (a child stays inside ONE of them; a child that needs several carries one `owner::` label per area and may change the union of their paths)\n"
    "\n"
    "{{areas}}\n"
    "\n"
    "Protected paths: {{protected}}. Never plan a child that changes them, and never plan to touch live systems.\n"
    "\n"
    "## Do this\n"
    "\n"
    "1. Read the parent and the code it concerns (read-only: `git`, `rg`, `cat`). Decide the smallest slices that each end\n"
    "   in one merge request, tier 0 or 1 when possible.\n"
    "2. Create at most {{max_children}} children, each with `glab issue create` (title, `--description`, `--milestone \"{{milestone}}\"`,\n"
    "   `--label \"owner::<area>,agent::ready\"`). The description has these required sections:\n"
    "   - `## Goal`: one paragraph, what must be true when done.\n"
    "   - `## Non-goals`: what the agent must not do.\n"
    "   - `## Allowed paths`: paths inside its owner area (the union when it has several).\n"
    "   - `## Verification plan`: the exact commands or tests that prove it (a test that fails when the change is reverted).\n"
    "   - `## Tier hint`: 0, 1 or 2, and why.\n"
    "   Use `portal/cli/prompts/issue-spec.md`. If a child requires a sibling's output, add `## Dependencies` with\n"
    "   one `- #<iid>` per blocking sibling; the dispatcher waits for its closure and merged closing MR.\n"
    "   A parent/child `relates_to` link alone is not a blocking dependency.\n"
    "   Each child is self-contained (it does not say \"see the parent\") and small (under about 400 changed lines).\n"
    "3. Link every child to the parent: `glab api --method POST \"projects/<encoded project>/issues/{{iid}}/links\" -f target_project_id=<id> -f target_issue_iid=<child> -f link_type=relates_to`,\n"
    "   and add a checklist `- [ ] #<child>` for each under a `## Split` heading in the parent's description\n"
    "   (`glab issue update {{iid}} --description ...`, keeping the rest of the text).\n"
    "4. Then `glab issue update {{iid}} --unlabel plan::split` and post a note on #{{iid}} listing the children.\n"
    "5. When it cannot be split without a person's decision, create nothing: post a note saying exactly what must be\n"
    "   decided, then `glab issue update {{iid}} --unlabel plan::split --label needs::human`.\n"
    "\n"
    "## Never\n"
    "\n"
    "- Edit, create or delete files; run `git commit` or `git push`; merge, approve or change any label other than the above.\n"
    "- Put a secret in an issue or a note.\n"
    "- Give a child an `agent::` label other than `agent::ready`, or a second `owner::` label unless the child itself needs both areas.\n"
    "\n"
    "When the parent is split or handed to a person, end the turn. Do not wait or poll.\n";

// The length is fixed here and in the header, so a new path means changing both. A length larger
// than the list would compile and put empty entries into the brief.
const std::string_view kProtectedPaths[15] = {
    "CLAUDE.md",       ".gitlab-ci.yml",  "infra/check/",          "portal/cli/prompts/",
    "portal/cli/src/issues/", "portal/cli/src/issues.rs", "infra/secrets/", "infra/identity/",
    "infra/network/",  "targets/",         "images/devvm/",         "infra/ci/devvm-set.gitlab-ci.yml",
    "infra/ci/devvm-build.tf", "infra/host/devvm-runner.yml", "infra/host/inventory/"};

// The lines are built from the table on every call, so the brief follows a changed table without a
// second list to maintain.
std::vector<std::string> owner_area_lines() {
  std::vector<std::string> lines;
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    lines.push_back("- " + markdown_code("owner::" + std::string(area.area)) + ": " + in_backticks(area.prefixes));
  return lines;
}

// For "planner-contract: v1\n..." the first line is cut at the newline, the 17 characters of the
// prefix are dropped, and " v1" is trimmed to "v1". Text without a newline counts as one line,
// since substr then takes all of it.
std::string planner_contract_version(std::string_view brief_template) {
  const std::string_view first = brief_template.substr(0, brief_template.find('\n'));
  if (!first.starts_with("planner-contract:")) return "v?";
  return std::string(trim_ascii_space(first.substr(17)));
}

std::string render_planner_brief(std::string_view project, std::string_view kind, const IssueRecord& issue,
                                 std::uint64_t max_children) {
  std::string text(kPlannerBriefTemplate);
  std::string areas;
  // The newline goes before every line but the first, so the list ends without one and the
  // template alone sets the blank line that follows.
  for (const std::string& line : owner_area_lines()) areas += (areas.empty() ? "" : "\n") + line;
  replace_all(text, "{{project}}", project);
  replace_all(text, "{{kind}}", kind);
  replace_all(text, "{{iid}}", std::to_string(issue.iid));
  replace_all(text, "{{url}}", issue.web_url);
  replace_all(text, "{{milestone}}", issue.milestone_title.value_or("none"));
  replace_all(text, "{{max_children}}", std::to_string(max_children));
  replace_all(text, "{{areas}}", areas);
  replace_all(text, "{{protected}}", in_backticks({std::begin(kProtectedPaths), std::end(kProtectedPaths)}));
  // A description that contains `{{areas}}` stays as typed because no other replacement runs after
  // this one; moved further up, the later calls would rewrite the issue's text. An
  // `{{issue_block}}` inside the text is left alone too, because replace_all skips what it has
  // just inserted.
  replace_all(text, "{{issue_block}}", quote_untrusted_issue_text(issue.title, issue.description));
  return text;
}

// An error ends the walk at that issue: later issues get no record, while records already added
// stay in the pass. A planner that cannot be started costs only its own issue.
std::expected<void, CommandError> plan_issue_run(DispatchPassContext& pass, const std::vector<IssueRecord>& issues) {
  RunContext& ctx = pass.ctx;
  const std::string kind = pass.setup.author_kind;
  const ModelChoice model = claude_model_choice(kind, std::string("sonnet"), "sonnet");
  const std::string contract = planner_contract_version(kPlannerBriefTemplate);
  const AuthorityIds& ids = pass.authority;
  const AuthorAuthority authority = [&ids](std::uint64_t author) { return check_human_authority(ids, author); };
  // Counts planners started, or in a dry run those that would be. A failed start is not counted,
  // so the next issue may still get the planner of this pass.
  std::uint64_t planners = 0;
  for (const IssueRecord& issue : issues) {
    const std::string tag = "#" + std::to_string(issue.iid) + ": ";
    // Two results are possible besides an error: no value lets the issue go on, and a text is the
    // reason it goes to a person. This runs before the other checks, so a refused author is handed
    // over even when a planner has already been started.
    if (auto refusal = TAVREL_TRY(check_plan_author(pass.gitlab, pass.bot_id, authority, issue))) {
      TAVREL_TRY_VOID(hand_to_person(pass, issue, *refusal));
      continue;
    }
    // The decision is a skip, an alert or neither; only neither goes on towards a start. A skip
    // leaves the issue's labels alone, while an alert moves it to a person.
    const PlannerDecision decision = decide_planner_run(issue, pass.journal, pass.project, pass.now);
    if (const auto* skip = std::get_if<PlannerSkip>(&decision)) {
      pass.lists.planners.push_back(planner_record("skipped", issue.iid, skip->reason));
      continue;
    }
    if (const auto* alert = std::get_if<PlannerAlert>(&decision)) {
      TAVREL_TRY_VOID(hand_to_person(pass, issue, alert->reason));
      continue;
    }
    // This limit sits behind the author check and the decision so that later issues still get
    // their hand-over or their own skip reason. With three issues ready for planning, the first is
    // planned and the other two are recorded with this reason.
    if (planners > 0) {
      pass.lists.planners.push_back(planner_record("skipped", issue.iid, "one planner per pass"));
      continue;
    }
    // `refusal` points into `admitted`, which lives as long as the if statement, so the note must
    // be built inside it.
    if (const auto admitted = pass.admission.admit_agent_run(false, false);
        const auto* refusal = std::get_if<AdmissionRefusal>(&admitted)) {
      pass.lists.planners.push_back(planner_record("deferred", issue.iid, "memory: " + agent_memory_note(*refusal)));
      continue;
    }
    // The action is left out until the outcome is known; paths that skip or fail below drop this
    // record and add a short one instead.
    json record{{"iid", issue.iid}, {"title", issue.title}, {"agent", kind}, {"mode", model.name},
                {"planner_contract", contract}, {"max_children", pass.args.max_children}};
    // The herdr session and host capacity are not looked at in a dry run, so `would_plan` can
    // still turn into a skip in a real one. Counting it keeps the dry run at one planner as well.
    if (!pass.live) {
      ctx.out.emit_step(tag + "would start a planner with " + kind);
      record["action"] = "would_plan";
      pass.lists.planners.push_back(std::move(record));
      ++planners;
      continue;
    }
    if (!build_herdr_environment(ctx.env).herdr) {
      pass.lists.planners.push_back(planner_record("skipped", issue.iid, "no herdr session here"));
      continue;
    }
    const CapacityVerdict capacity =
        check_capacity(pass.portal, ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http});
    if (!capacity) {
      pass.lists.planners.push_back(planner_record("skipped", issue.iid, "host capacity: " + capacity.error()));
      continue;
    }
    ctx.out.emit_step(tag + "starting a planner as " + std::string(pass.bot_username));
    // Written before the start is tried, so a failed attempt leaves `planner_start` in the journal
    // without a `planner_started` for the same project and issue.
    append_dispatch_event(pass.journal_out, {{"event", "planner_start"}, {"project", pass.project}, {"iid", issue.iid},
                                             {"kind", kind}, {"mode", model.name}, {"planner_contract", contract}});
    const AuthorStart start{ctx, pass.setup.gitlab_host, pass.setup.gitlab_url, pass.project, "", kind, std::nullopt,
                            issue, ModelRoute{"", model.model, std::nullopt}, pass.bot_secret, false,
                            pass.local_delivery};
    auto started = build_agent_run_env(start, render_planner_brief(pass.project, kind, issue, pass.args.max_children));
    if (!started) {
      ctx.out.emit_warning(tag + "the planner could not be started: " + started.error().message);
      pass.lists.planners.push_back(planner_record("failed", issue.iid, started.error().message));
      continue;
    }
    // The planner runs whether or not its note lands; the journal and the record say so.
    (void)post_issue_note(pass.gitlab, issue.iid,
                          "Dispatcher: planner started with " + kind + "; model " + model.name + "; planner contract " +
                              contract + ". It creates at most " + std::to_string(pass.args.max_children) +
                              " `agent::ready` issues or says what a person must decide. Stop it by removing "
                              "`plan::split`.");
    // Gives null when the outer key is missing or not an object, or the inner key is missing,
    // because calling value() on a non-object would throw. An incomplete start result thus still
    // yields a journal event for a planner that is already running.
    const auto at = [&](std::string_view outer, std::string_view inner) -> json {
      const json object = started->value(outer, json());
      return object.is_object() ? object.value(inner, json()) : json();
    };
    append_dispatch_event(pass.journal_out, {{"event", "planner_started"}, {"project", pass.project},
                                             {"iid", issue.iid}, {"agent_name", at("agent", "name")},
                                             {"branch", started->value("branch", json())},
                                             {"worktree", at("worktree", "path")}});
    record["action"] = "planning";
    record["branch"] = started->value("branch", json());
    pass.lists.planners.push_back(std::move(record));
    ++planners;
  }
  return {};
}

}  // namespace tavrel
