#pragma once
// Whether one interrupted reviewer run may still be sent its one continuation prompt: the loop
// on, the issue still worked, the merge request open on the exact head with a green proof, the
// journal and herdr still showing this very run, and no verdict of its vendor for its model and
// lens in the meantime. Every problem is a reason; the check never fails.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/review/review_convergence.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// One reviewer run the reconciliation wants to continue.
struct ReviewContinuation {
  const Env& env;
  const GitLabApi& gitlab;
  bool review_on = true;
  bool kill_switch = false;
  bool local_delivery = false;
  std::string project;
  std::string head;
  std::string label;
  std::string agent_name;
  std::string kind;
  std::string model;
  Lens lens = Lens::kGeneral;
  nlohmann::json run;  ///< "run_tab", "run_started_at", "run_round"
  std::uint64_t iid = 0;
  std::uint64_t mr_iid = 0;
  HerdrAgentLookup herdr;
  ReviewerIdentityCache& identities;
};

/// None to continue, else the reason the continuation is not sent.
std::optional<std::string> check_merge_request_held(const ReviewContinuation& check);

}  // namespace tavrel
