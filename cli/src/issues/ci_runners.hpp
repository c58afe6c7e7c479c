#pragma once
// `issues ci-runners`: the pre-push hook's question whether a trusted runner lent to the
// project is online, so that the push may leave the verification to CI.

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/issues/issues.hpp"

namespace tavrel {

/// Prints where to verify and answers 0 (a trusted runner is online) or 1 (verify locally).
/// Every failure on the way (identity, credentials, portal, a runner lookup) is the local
/// answer; the result record is written for both.
int run_issues_ci_runners(const CiRunnersArgs& args, RunContext& ctx);

}  // namespace tavrel
