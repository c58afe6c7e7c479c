#pragma once
// `issues ci-runners`: the pre-push hook's question whether a trusted runner lent to the
// project is online, so that the push may leave the verification to CI. Its entry point,
// `run_issues_ci_runners`, is declared with the other stages' in issues_stages.hpp.

#include "cli/src/issues/core/issues_core.hpp"
