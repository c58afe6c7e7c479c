#pragma once
// The planner runs of a pass: each `plan::split` issue of the planning list is handed to a
// person, passed over, or given a planner (at most one per pass) that splits it into issues an
// author can take alone, with the planner contract as its brief.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/issues/dispatch/dispatch_claim.hpp"

namespace tavrel {

/// The planner contract: its first line names the version.
extern const std::string_view kPlannerBriefTemplate;
/// The paths no planned child may change.
extern const std::string_view kProtectedPaths[15];

/// "- `owner::<area>`: `<path>`, ..." per owner area, in table order.
std::vector<std::string> owner_area_lines();
/// The text after "planner-contract:" on the template's first line, trimmed; "v?" without it.
std::string planner_contract_version(std::string_view brief_template);
/// The planner's brief for one issue (the issue's own text quoted last, so never expanded).
std::string render_planner_brief(std::string_view project, std::string_view kind, const IssueRecord& issue,
                                 std::uint64_t max_children);

/// The planning list in order: a record per issue in the pass's `planners`. A failed GitLab write
/// of a hand-over to a person, or an author check that cannot be read, is the error.
std::expected<void, CommandError> plan_issue_run(DispatchPassContext& pass, const std::vector<IssueRecord>& issues);

}  // namespace tavrel
