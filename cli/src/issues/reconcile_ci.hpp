#pragma once
// The text an author gets in a CI fix round: what failed, how far the rounds have gone, and the
// end of each failing job's log as data, fenced so that a log cannot close the fence.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

/// The prompt of CI fix round `round` of at most `max_rounds` for the merge request at `mr_url`
/// (empty when unknown), with (job name, log excerpt) pairs; `mutation` for a mutation failure.
/// Every "```" of an excerpt becomes "'''".
std::string ci_fix_round_prompt(std::string_view mr_url, std::uint32_t round, std::uint32_t max_rounds,
                                const std::vector<std::pair<std::string, std::string>>& jobs, bool mutation);

}  // namespace tavrel
