/*
 * Judges from GitLab's merge request JSON and the dispatch journal whether an author must merge
 * the target branch in, and writes the prompt that asks for it. The functions keep no state:
 * everything they know comes in as arguments. The need is read from the merge request first and
 * from logged rebase refusals last, while the two round checks read back "conflict_round" events,
 * so a round counts once its sender has logged it.
 */
#include "cli/src/issues/reconcile/reconcile_conflict.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

// A missing key, a null or a value of another type is no match instead of an exception, so odd
// journal lines and partial API answers are passed over.
bool text_is(const json& value, const char* key, std::string_view want) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

bool has_text(const json& value, const char* key) {
  const auto it = value.find(key);
  return it != value.end() && it->is_string();
}

bool is_round_of(const json& event, std::string_view name, std::string_view project, std::uint64_t iid) {
  return text_is(event, "event", name) && is_issue_event(event, project, iid);
}

}  // namespace

bool needs_conflict_round(const json& merge_request, const std::vector<json>& events, std::string_view project,
                          std::uint64_t iid, std::string_view head) {
  if (!merge_request.is_object()) return false;
  if (merge_request.value("has_conflicts", json()) == true) return true;
  if (text_is(merge_request, "detailed_merge_status", "conflict")) return true;
  // A plain "need_rebase" may be cured by a server-side rebase, so it takes a sign that one
  // failed: the merge error or a logged refusal.
  if (!text_is(merge_request, "detailed_merge_status", "need_rebase")) return false;
  if (has_text(merge_request, "merge_error")) {
    std::string error = merge_request["merge_error"].get<std::string>();
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of non-ASCII text can be.
    std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
    if (error.find("rebase") != std::string::npos) return true;
  }
  // A refusal counts for the head it was tried at: after a push, "from_head" no longer equals
  // `head` and the old event stops asking for a round.
  return std::any_of(events.begin(), events.end(), [&](const json& event) {
    return is_round_of(event, "rebased_by_dispatcher", project, iid) && text_is(event, "from_head", head) &&
           has_text(event, "refused");
  });
}

bool conflict_round_sent(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                         std::string_view head, std::string_view target_head) {
  // Both heads must match. If the target branch moves while the source head stays, this is false
  // again and another round may follow.
  return std::any_of(events.begin(), events.end(), [&](const json& event) {
    return is_round_of(event, "conflict_round", project, iid) && text_is(event, "head", head) &&
           text_is(event, "main", target_head);
  });
}

std::size_t count_conflict_rounds(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& event) {
    return is_round_of(event, "conflict_round", project, iid);
  }));
}

std::string conflict_round_prompt(std::string_view mr_url, std::string_view target, std::string_view source,
                                  std::uint32_t round, bool local_delivery) {
  const std::string_view delivery =
      local_delivery ? "There is no merge request pipeline (local delivery): the pre-push hook's `just verify` is the "
                       "evidence."
                     : "Then wait for the new pipeline.";
  return fmt::format(
      "Your merge request ({0}) conflicts with {1} and GitLab cannot rebase it (conflict round {2} of at most {3}). "
      "Fix it on the same branch and the same merge request, do not open another, and do not rebase or force-push "
      "(rule 12 stands): integrate {1} with a merge commit: `git fetch origin`, {6}, resolve every conflict keeping "
      "both sides (what {1} gained and what your change does; drop nothing of either), `git commit`, run "
      "`just verify`, then a plain {4} (the branch only moves forward). Change nothing beyond the conflict "
      "resolution: the reviews carry over to the new head when the merge request's diff stays the same. {5} Stay "
      "inside your contract.",
      mr_url, markdown_code(target), round, kMaxConflictRounds, markdown_code("git push origin " + std::string(source)),
      delivery, markdown_code("git merge origin/" + std::string(target)));
}

}  // namespace tavrel
