/*
 * Gathers a merge request's JSON, its issue and the caller's context into one snapshot, and
 * answers small questions about snapshots, notes and dated items. Reading is lenient: a missing
 * key or a wrong type becomes an empty optional, not an error, so whoever uses the snapshot has to
 * expect absence. The delivery mode chooses where the pipeline status comes from, the local stamp
 * or the head pipeline.
 */
#include "cli/src/services/loop_delivery/reconcile_view.hpp"

#include <algorithm>

#include "cli/src/base/text/time.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Because a missing member reads as null and null is no object, lookups can be nested without a
// check in between.
const json& view_member(const json& value, const char* key) {
  static const json null_value;
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}
std::optional<std::string> text_of(const json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}
// Only a JSON integer is passed on, so "45" as text gives none.
std::optional<std::uint64_t> count_of(const json& value) {
  return value.is_number_integer() ? json_non_negative(value) : std::nullopt;
}

}  // namespace

ReconcileView build_reconcile_view(const json& merge_request, IssueRecord issue, bool local, const Env& env,
                                   ReconcileViewContext context) {
  ReconcileView view;
  const json& pipeline = view_member(merge_request, "head_pipeline");
  view.iid = count_of(view_member(merge_request, "iid"));
  view.web_url = text_of(view_member(merge_request, "web_url"));
  view.source_branch = text_of(view_member(merge_request, "source_branch"));
  view.sha = text_of(view_member(merge_request, "sha"));
  view.pipeline_id = count_of(view_member(pipeline, "id"));
  if (local) {
    // The stamp is stored first because the status on the next line is worked out from it.
    // Staleness is not judged in this mode and stays false.
    view.stamp_result = read_local_verify_stamp(env, merge_request);
    view.pipeline_status = local_verify_status(merge_request, &*view.stamp_result);
  } else {
    view.pipeline_status = text_of(view_member(pipeline, "status"));
    const auto pipeline_sha = text_of(view_member(pipeline, "sha"));
    // Both commits must be known: a missing or empty head sha, or a pipeline without one, does not
    // count as stale.
    view.pipeline_is_stale = view.sha && !view.sha->empty() && pipeline_sha && *pipeline_sha != *view.sha;
  }
  view.closes_issue = closes_issue_reference(text_of(view_member(merge_request, "description")).value_or(""), issue.iid);
  // Copied before `context` is moved from below. In the same way `issue` is moved only after its
  // iid was read above.
  view.owner_areas = context.owner_areas;
  view.issue = std::move(issue);
  view.context = std::move(context);
  return view;
}

json ci_fix_waiting_outcome(const ReconcileView& working, std::uint32_t round, std::uint64_t mr,
                            std::string_view head, std::string_view reason) {
  // An absent value is written as null, so the outcome has the same keys every time.
  const auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  return {{"iid", working.issue.iid},
          {"mr", mr},
          {"mr_url", or_null(working.web_url)},
          {"pipeline", or_null(working.pipeline_id)},
          {"pipeline_status", or_null(working.pipeline_status)},
          {"elapsed_s", working.context.elapsed_s},
          {"kind", working.context.kind},
          {"head", head},
          {"round", round},
          {"action", "waiting"},
          {"reason", reason},
          {"applied", false}};
}

bool sha_is_one_of(const ReconcileView& view, const std::vector<std::string>& shas) {
  // A view without a sha matches nothing, not even an empty text in the list.
  return view.sha && std::find(shas.begin(), shas.end(), *view.sha) != shas.end();
}

bool has_note_by_author_containing(const json& notes, std::uint64_t author_id, std::string_view text) {
  if (!notes.is_array()) return false;
  return std::any_of(notes.begin(), notes.end(), [&](const json& note) {
    // A note without the "system" key reads as null here, which is not true, so it counts as an
    // ordinary note.
    if (view_member(note, "system") == true) return false;
    const auto id = json_non_negative(view_member(view_member(note, "author"), "id"));
    const auto body = text_of(view_member(note, "body"));
    return id == author_id && body && body->find(text) != std::string::npos;
  });
}

OldestAge oldest_created_age(std::vector<json> items, std::uint64_t now) {
  OldestAge oldest;
  std::optional<std::uint64_t> earliest;
  for (const json& item : items) {
    const auto created = text_of(view_member(item, "created_at"));
    const auto at = created ? parse_rfc3339_seconds(*created) : std::nullopt;
    // Items without a readable date are passed over. The smallest time is the oldest: of 100 and
    // 40 it keeps 40, which at `now` 130 is an age of 90.
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (earliest) {
    oldest.any = true;
    // A time in the future gives 0, because the unsigned subtraction would wrap.
    oldest.age_s = now > *earliest ? now - *earliest : 0;
  }
  oldest.items = std::move(items);
  return oldest;
}

}  // namespace tavrel
