#pragma once
// What the author is told when it is sent back to work (a review's changes, the merge gate's
// note), the reviewers a round plans as the journal records them, and a prompt typed into a
// running reviewer's herdr tab.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/review/review_slots.hpp"

namespace tavrel {

/// The fix-round prompt: the note (else the merge request) it answers, the round, the findings
/// one a line, and how to dispute one; ends with the delivery's wait.
std::string build_fix_prompt(std::string_view note_ref, std::uint32_t round, std::uint32_t max_rounds,
                             const std::vector<kit::Finding>& findings, std::string_view mr_url, bool local_delivery);
/// The gate-round prompt, the gate's note handed on as GitLab gave it.
std::string build_gate_prompt(std::string_view gate_note, std::uint32_t round, std::uint32_t max_rounds,
                              bool local_delivery);
/// Types `prompt` into the running reviewer agent `name`: "no herdr session here", "the reviewer
/// <name> is not running", "herdr is not installed", or herdr's own failure.
std::expected<void, std::string> prompt_reviewer_agent(CommandRunner& runner, const Env& env, std::string_view name,
                                                       std::string_view prompt);

/// The planned seats as the review start records them: label, kind, model, lens, reasoning and
/// route (null when none), one object a seat, in order.
std::vector<nlohmann::json> write_planned_reviewers(const std::vector<ReviewerSlot>& slots);

}  // namespace tavrel
