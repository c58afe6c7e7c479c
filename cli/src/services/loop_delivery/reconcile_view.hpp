#pragma once
// The one snapshot of a working issue's merge request that reconciliation decides from, and the
// small predicates over merge requests, notes and lists that the loop shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/loop_delivery/delivery.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

/// The caller's values a view carries through unchanged.
struct ReconcileViewContext {
  std::string kind;                  ///< the agent kind of the issue's claim
  std::uint64_t work_started_at = 0;
  std::uint64_t elapsed_s = 0;
  /// The owner areas the issue's claim settled with their setters checked ("corvexa+portal"), or
  /// none: a label anybody added since must not widen what the author or its reviewers are told.
  std::optional<std::string> owner_areas;
};

/// A merge request as reconciliation sees it, for the delivery mode of the run.
struct ReconcileView {
  IssueRecord issue;
  std::optional<std::uint64_t> iid;
  std::optional<std::string> web_url;
  std::optional<std::string> source_branch;
  std::optional<std::string> sha;
  std::optional<std::uint64_t> pipeline_id;
  /// Local delivery: what the stamp says ("success", or "failed" for a failed pipeline of the
  /// head); CI delivery: the head pipeline's status.
  std::optional<std::string> pipeline_status;
  std::optional<StampResult> stamp_result;  ///< local delivery only
  bool pipeline_is_stale = false;           ///< CI delivery: the head pipeline ran for another commit
  bool closes_issue = false;
  std::optional<std::string> owner_areas;  ///< the context's, never the issue's current labels
  ReconcileViewContext context;
  bool past_wall_time_cap = false;  ///< the caller's to set
};

/// The view of `merge_request` for `issue`; in local delivery it reads the head's stamp.
ReconcileView build_reconcile_view(const nlohmann::json& merge_request, IssueRecord issue, bool local,
                                   const Env& env, ReconcileViewContext context);

/// The outcome of a CI fix round that waits for the author: the issue, its merge request and
/// head pipeline, the round and the reason, action "waiting", not applied.
nlohmann::json ci_fix_waiting_outcome(const ReconcileView& working, std::uint32_t round, std::uint64_t mr,
                                      std::string_view head, std::string_view reason);

/// True when the view has a sha equal to one of `shas`.
bool sha_is_one_of(const ReconcileView& view, const std::vector<std::string>& shas);

/// True when a note that is not a system note, by `author_id`, holds `text` in its body.
bool has_note_by_author_containing(const nlohmann::json& notes, std::uint64_t author_id, std::string_view text);

/// The age of the oldest readable "created_at" among the objects (0 for one in the future), and
/// whether any was readable; the objects are handed back.
struct OldestAge {
  std::uint64_t age_s = 0;
  bool any = false;
  std::vector<nlohmann::json> items;
};
OldestAge oldest_created_age(std::vector<nlohmann::json> items, std::uint64_t now);

}  // namespace tavrel
