#pragma once
// `issues status`: the board of the loop's issues and its human lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {

/// What one issue's human lines show.
struct StatusLine {
  struct MergeRequest {
    std::string iid;
    std::string pipeline_status;  ///< "none" without a head pipeline status
  };
  struct Claim {
    std::string person;
    std::uint64_t age = 0;
    /// The claim's "ts" as written, when it is no whole number of seconds: its age is unknown.
    std::optional<std::string> unreadable_ts;
  };
  struct Review {
    std::uint32_t round = 0;
    std::string reviewer;  ///< empty when unknown
    std::string verdict;   ///< empty without one
    std::string sha;       ///< empty when none
  };
  std::string state;
  std::uint64_t iid = 0;
  std::string title;
  std::optional<MergeRequest> merge_request;
  std::optional<Claim> claim;
  std::optional<Review> review;
};

/// "59s", "1m", "1h05m".
std::string format_claim_age(std::uint64_t seconds);

/// The issue's line (state padded to 8, number to 5, the title as it is, the merge request and
/// claim parts) and, with a review, the review line.
std::string status_issue_line(const StatusLine& line);

/// This machine's journal events of the issues shown, with the members the board reads of them
/// (the claim, and what replaying a run needs for its rounds, reviewer, verdict and reviewed heads).
JournalIndex index_status_journal(const Env& env, std::string_view project, std::vector<std::uint64_t> iids);

/// The board status of the project, read with the loop's GitLab identity and the journal.
Outcome run_issues_status(const StatusArgs& args, RunContext& ctx);

}  // namespace tavrel
