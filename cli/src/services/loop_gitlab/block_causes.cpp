/*
 * Decides two things about a blocked issue: what its present block means, and whether a person has
 * answered it. `read_block_cause` works on journal events alone and sorts the block into one the
 * loop may undo, one a person must settle, or the author's own. `block_was_answered` asks GitLab
 * for notes, then label events, and compares times through the note and event predicates. The
 * small readers at the top treat a missing field and one of the wrong type alike, so malformed
 * input becomes "absent" and each caller picks its own fallback.
 */
#include "cli/src/services/loop_gitlab/block_causes.hpp"

#include <algorithm>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// A member that is a text, else none: a field of another type counts as absent.
std::optional<std::string> text_member(const json& event, std::string_view key) {
  const auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback differs by caller: `read_block_cause` turns an absent time into 0, while
// `journal_before_block` keeps an event that has none.
std::optional<std::uint64_t> whole_member(const json& event, std::string_view key) {
  const auto it = event.find(key);
  if (it == event.end() || !is_whole_count(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

// An absent "event" member is an empty optional, which is unequal to every text, so it needs no
// test of its own.
bool is_event_named(const json& event, std::string_view name) {
  return event.is_object() && text_member(event, "event") == std::string(name);
}

std::optional<std::uint64_t> author_id(const json& note) {
  const auto author = note.find("author");
  if (author == note.end() || !author->is_object()) return std::nullopt;
  return whole_member(*author, "id");
}

// A note without a boolean "system" is not taken as a person's or the loop's: the answer is true
// only for an explicit false.
bool is_non_system(const json& note) {
  const auto system = note.find("system");
  return system != note.end() && system->is_boolean() && !system->get<bool>();
}

std::optional<std::uint64_t> created_at(const json& element) {
  const auto text = text_member(element, "created_at");
  return text ? parse_rfc3339_seconds(*text) : std::nullopt;
}

}  // namespace

std::string_view requeue_cause_name(RequeueCause cause) {
  switch (cause) {
    case RequeueCause::kPipelineCanceled: return "pipeline-canceled";
    case RequeueCause::kWallTimeCap: return "wall-time-cap";
    case RequeueCause::kMergeConflict: return "merge-conflict";
  }
  // Reached only when `cause` holds a value outside the listed enumerators.
  return "";
}

std::string_view requeue_cause_reason(RequeueCause cause) {
  switch (cause) {
    case RequeueCause::kPipelineCanceled: return "the pipeline was cancelled, not failed";
    case RequeueCause::kWallTimeCap:
      return "the author's working time is below the wall-time cap (waiting for review or a pipeline does not count)";
    case RequeueCause::kMergeConflict: return "the merge request conflicts with main: the author rebases";
  }
  return "";
}

// One pass finds the newest block, a later claim may overrule it, then the reason text picks the
// cause, and last the journal is searched for an earlier re-queue.
BlockCause read_block_cause(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  const json* block = nullptr;
  std::uint64_t block_ts = 0;
  for (const json& event : events) {
    if (!is_event_named(event, "blocked") || !is_issue_event(event, project, iid)) continue;
    const std::uint64_t ts = whole_member(event, "ts").value_or(0);
    // The `>=` lets a later line replace an earlier one of the same time: of two blocks at 200,
    // the second is kept.
    if (block == nullptr || ts >= block_ts) {
      // Points into `events`, which stays unchanged for the whole call.
      block = &event;
      block_ts = ts;
    }
  }
  if (block == nullptr) return AuthorBlock{"blocked outside the dispatcher: the author's own `Blocked:` note"};
  // A claim after the block means the loop took the issue up again, so this block is the author's.
  if (const auto claim = read_last_claim_event(events, project, iid); claim && claim->ts > block_ts)
    return AuthorBlock{"the author blocked it itself (a `Blocked:` note)"};

  const std::string reason = text_member(*block, "reason").value_or("no reason logged");
  // Must come before the cause tests: "the same failure (canceled)" also contains "(canceled)" and
  // would otherwise be re-queued.
  if (reason.size() >= 16 && reason.starts_with("the same failure")) return NeedsPersonBlock{reason};
  RequeueCause cause;
  // The first match wins, so a reason with both "(canceled)" and "conflicts with main" is a
  // cancelled pipeline. `cause` has no initial value; every branch that goes on sets it, and the
  // last one returns.
  if (reason.find("(canceled)") != std::string::npos) cause = RequeueCause::kPipelineCanceled;
  else if (reason.starts_with("the wall-time cap")) cause = RequeueCause::kWallTimeCap;
  else if (reason.find("conflicts with main") != std::string::npos) cause = RequeueCause::kMergeConflict;
  else return NeedsPersonBlock{reason};

  const std::string fingerprint = text_member(*block, "fingerprint").value_or("");
  const std::string name(requeue_cause_name(cause));
  // Looks at the whole journal without regard to time or order: one matching `requeued` line
  // anywhere uses up the single re-queue. The block's missing fingerprint became "" above, but the
  // event's stays absent, so a `requeued` line without a fingerprint matches nothing.
  const bool requeued_before = std::any_of(events.begin(), events.end(), [&](const json& event) {
    return is_event_named(event, "requeued") && is_issue_event(event, project, iid) &&
           text_member(event, "cause") == name && text_member(event, "fingerprint") == fingerprint;
  });
  if (requeued_before)
    return NeedsPersonBlock{"blocked again for the same cause (" + name + ", fingerprint " + markdown_code(fingerprint) +
                            ") after one re-queue: " + reason};
  return RequeueableBlock{cause, fingerprint, block_ts, whole_member(*block, "mr")};
}

std::vector<json> journal_before_block(const std::vector<json>& events, std::uint64_t block_ts) {
  std::vector<json> kept;
  for (const json& event : events) {
    // Other events and untimed blocks both give no time here, and the next line keeps them.
    const auto ts = is_event_named(event, "blocked") ? whole_member(event, "ts") : std::nullopt;
    if (!ts || *ts < block_ts) kept.push_back(event);
  }
  return kept;
}

// Not the exact counterpart of `journal_before_block`: an untimed block is kept there but is not
// "before" anything here.
bool is_blocked_event_before(const json& event, std::uint64_t t) {
  const auto ts = is_event_named(event, "blocked") ? whole_member(event, "ts") : std::nullopt;
  return ts && *ts < t;
}

// `block_was_answered` relies on this check before it dereferences a note's time.
bool note_has_complete_fields(const json& note) {
  if (!note.is_object()) return false;
  const auto id = author_id(note);
  const auto system = note.find("system");
  return id && *id != 0 && system != note.end() && system->is_boolean() && text_member(note, "body") &&
         created_at(note);
}

// The empty `dispatcher_id` is ruled out before the comparison, because two empty optionals are
// equal and a note without an author would match.
bool is_author_blocked_note(const json& note, std::optional<std::uint64_t> dispatcher_id) {
  if (!note.is_object() || !dispatcher_id || author_id(note) != dispatcher_id || !is_non_system(note)) return false;
  const auto body = text_member(note, "body");
  if (!body) return false;
  std::string_view text = *body;
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text.size() >= 8 && text.starts_with("Blocked:");
}

// The loop's id is excluded even when `human_ids` lists it.
bool is_person_note(const json& note, std::optional<std::uint64_t> dispatcher_id,
                    const std::set<std::uint64_t>& human_ids) {
  if (!note.is_object() || !is_non_system(note)) return false;
  const auto id = author_id(note);
  return id && id != dispatcher_id && human_ids.contains(*id);
}

bool is_person_resume_event(const json& event, std::optional<std::uint64_t> dispatcher_id,
                            const std::set<std::uint64_t>& human_ids) {
  if (!event.is_object() || text_member(event, "action") != std::string("add")) return false;
  const auto label = event.find("label");
  const auto user = event.find("user");
  if (label == event.end() || !label->is_object() || user == event.end() || !user->is_object()) return false;
  const auto name = text_member(*label, "name");
  if (name != std::string("agent::working") && name != std::string("agent::ready")) return false;
  const auto id = whole_member(*user, "id");
  return id && id != dispatcher_id && human_ids.contains(*id);
}

AnswerCheck block_was_answered(const GitLabApi& api, std::uint64_t iid, std::optional<std::uint64_t> dispatcher_id,
                               const std::set<std::uint64_t>& human_ids) {
  if (!dispatcher_id) return AnswerCheck::kNotAnswered;
  const std::string issue = "/issues/" + std::to_string(iid);
  const auto notes = fetch_notes_paged(api, issue + "/notes");
  if (!notes) return AnswerCheck::kIncomplete;
  // A single malformed note settles the whole issue as not answered instead of being skipped,
  // since it might be a later block.
  if (!std::all_of(notes->begin(), notes->end(), note_has_complete_fields)) return AnswerCheck::kNotAnswered;
  std::optional<std::uint64_t> blocked_at;
  // 0 means no answer seen; it can never exceed a block's time.
  std::uint64_t answered_at = 0;
  for (const json& note : *notes) {
    const std::uint64_t at = *created_at(note);
    if (is_author_blocked_note(note, dispatcher_id)) blocked_at = std::max(blocked_at.value_or(0), at);
    // Answers older than the block are collected too; only the latest time matters in the final
    // comparison.
    if (is_person_note(note, dispatcher_id, human_ids)) answered_at = std::max(answered_at, at);
  }
  if (!blocked_at) return AnswerCheck::kNotAnswered;
  const auto events = fetch_notes_paged(api, issue + "/resource_label_events");
  if (!events) return AnswerCheck::kIncomplete;
  for (const json& event : *events)
    if (is_person_resume_event(event, dispatcher_id, human_ids))
      if (const auto at = created_at(event)) answered_at = std::max(answered_at, *at);
  // Strict, as times are whole seconds: an answer in the block's own second has no provable order
  // and does not count.
  return answered_at > *blocked_at ? AnswerCheck::kAnswered : AnswerCheck::kNotAnswered;
}

}  // namespace tavrel
