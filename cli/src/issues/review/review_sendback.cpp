/*
 * Builds the prompts that send an author back to work, delivers a prompt to a running reviewer,
 * and turns planned slots into JSON records. Both author prompts share one helper for the delivery
 * wording, so local and pipeline delivery read the same in each. Sending a prompt goes through the
 * herdr session found in the environment and stops at the first check that fails, returning its
 * reason as text.
 */
#include "cli/src/issues/review/review_sendback.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/multiplexer/herdr_client.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {
namespace {

// A sentence fragment: both prompts put it after a comma and add the full stop themselves, so it
// must not end with one.
std::string delivery_ending(bool local_delivery) {
  return local_delivery ? "(the pre-push hook runs `just verify` and stamps the commit); there is no merge request "
                          "pipeline to wait for"
                        : "then wait for the pipeline";
}

}  // namespace

std::string build_fix_prompt(std::string_view note_ref, std::uint32_t round, std::uint32_t max_rounds,
                             const std::vector<kit::Finding>& findings, std::string_view mr_url, bool local_delivery) {
  std::string prompt = "The review requested changes (MR note " + std::string(note_ref) + "; fix round " +
                       std::to_string(round) + " of at most " + std::to_string(max_rounds) +
                       "). Address each comment, run the checks, push, reply on each discussion, " +
                       delivery_ending(local_delivery) +
                       ". Stay inside your contract: only what the review asks for. This is the one fix pass the "
                       "reviewer's lens gets: if it asks for changes again on your next push, the issue is blocked for "
                       "a person.";
  // Without findings there are no ids to dispute, so the rebuttal instructions are left out as
  // well.
  if (findings.empty()) return prompt;
  prompt += "\n\nFindings:\n";
  // One finding becomes, for example, "- F1 src/a.cpp:12: too wide Fix: narrow it". The line
  // number and its colon vanish together when the finding has none, and trimming keeps stray outer
  // spaces from breaking the layout.
  for (const kit::Finding& finding : findings)
    prompt += "- " + finding.id + " " + finding.path + (finding.line ? ":" + std::to_string(*finding.line) : "") + ": " +
              std::string(trim_ascii_space(finding.description)) + " Fix: " + std::string(trim_ascii_space(finding.fix)) +
              "\n";
  return prompt + "\nA finding you are sure is wrong: do not change the code for it, write a line `REBUTTAL: <finding id> "
                  "<reason>` in a note on " +
         std::string(mr_url) +
         "; the reviewer answers once (confirmed, refuted or superseded) and a refuted finding no longer blocks.";
}

std::string build_gate_prompt(std::string_view gate_note, std::uint32_t round, std::uint32_t max_rounds,
                              bool local_delivery) {
  return "The merge gate sent this issue back (round " + std::to_string(round) + " of at most " +
         std::to_string(max_rounds) + "). Its note follows; do what it says and nothing else, " +
         delivery_ending(local_delivery) + ".\n\n" + std::string(gate_note);
}

// The checks run in order: session, length, then whether the agent is listed. The first two need
// no command, so an oversized prompt is refused before the runner is used.
std::expected<void, std::string> prompt_reviewer_agent(CommandRunner& runner, const Env& env, std::string_view name,
                                                       std::string_view prompt) {
  const WorkspaceContext context = build_herdr_environment(env);
  if (!context.herdr) return std::unexpected(std::string("no herdr session here"));
  // The whole prompt travels as a single command argument, which is why its length has a limit.
  if (auto too_long = prompt_too_long(prompt)) return std::unexpected(std::move(*too_long));
  const auto listed = herdr_lookup(runner, *context.herdr, name);
  if (!listed) return std::unexpected("the reviewer " + std::string(name) + " is not running");
  return herdr_agent_args(runner, *context.herdr, name, prompt);
}

std::vector<nlohmann::json> write_planned_reviewers(const std::vector<ReviewerSlot>& slots) {
  // Indexed by the numeric value of the effort, so the order here must follow the enumerators of
  // ReasoningEffort. A new enumerator needs its entry at the matching place.
  static constexpr const char* kEfforts[] = {"low", "medium", "high", "xhigh"};
  std::vector<nlohmann::json> out;
  for (const ReviewerSlot& slot : slots)
    out.push_back(nlohmann::json{
        {"label", slot.label},
        {"kind", slot.kind},
        {"model", slot.model.name},
        {"lens", lens_name(slot.lens)},
        {"reasoning", slot.model.effort ? nlohmann::json(kEfforts[static_cast<int>(*slot.model.effort)]) : nlohmann::json()},
        {"route", slot.route ? nlohmann::json(*slot.route) : nlohmann::json()}});
  return out;
}

}  // namespace tavrel
