/*
 * Decides for each open blocked issue whether it goes back to `agent::ready`, goes to a person or
 * stays as it is. unblock_answered_issues lists the issues, loads their journal events once and
 * reads a cause for each; the cause picks requeue, check_work_time, requeue_answered or
 * escalate_to_person. These return a JSON record and, only when applying, change labels, post a
 * note and append a journal event, in that order. A wall-time block is measured first, and an
 * author's own block is checked for a person's answer.
 */
#include "cli/src/services/loop_gitlab/unblock.hpp"

#include <algorithm>
#include <variant>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/loop_gitlab/block_causes.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/label_history.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/work_time.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// Shared by the steps of check_work_time that lack data: without proof that the author stayed
// below the cap, the issue stays blocked.
constexpr std::string_view kIncompleteEvidence = "working-time or human return evidence is incomplete";

// The record's common shape; the two requeue paths add a "cause" to it, while "left" and
// "needs_human" records have none.
json action_record(std::uint64_t iid, std::string_view action, bool applied, std::string_view reason) {
  return {{"iid", iid}, {"action", action}, {"applied", applied}, {"reason", reason}};
}

json issue_event(std::string_view name, std::string_view project, std::uint64_t iid) {
  return {{"event", name}, {"project", project}, {"iid", iid}};
}

// The labels change first, since a failure there must return before a note claims the move. The
// dry run skips the writes but builds the same record, with "applied" false.
std::expected<json, CommandError> requeue(JournalContext& journal, const GitLabApi& api, std::string_view project,
                                          const IssueRecord& issue, RequeueCause cause, const std::string& fingerprint,
                                          bool apply) {
  const std::string name(requeue_cause_name(cause));
  const std::string reason(requeue_cause_reason(cause));
  if (apply) {
    std::vector<std::string> remove{"agent::blocked"};
    // The issue returns to `agent::ready` without its old `author::` and `model::` labels, so
    // nothing on it names the previous author.
    for (auto& label : author_and_model_labels(issue.labels)) remove.push_back(std::move(label));
    TAVREL_TRY_VOID(set_agent_state_label(api, issue.iid, {"agent::ready"}, remove));
    TAVREL_TRY_VOID(post_issue_note(
        api, issue.iid,
        "Dispatcher: moving to `agent::ready` again: " + reason +
            ". This happens once per cause: if it blocks again for the same cause (" + markdown_code(name) + ", fingerprint " +
            markdown_code(fingerprint) + ") a person decides."));
    // Cause and fingerprint go into the event because together they identify the block that was
    // requeued, the same pair the note shows.
    json event = issue_event("requeued", project, issue.iid);
    event["cause"] = name;
    event["fingerprint"] = fingerprint;
    append_dispatch_event(journal, std::move(event));
  }
  json record = action_record(issue.iid, "requeue", apply, reason);
  record["cause"] = name;
  return record;
}

// For a block the author wrote and a person answered. Unlike requeue, it also clears
// `needs::human` and keeps no fingerprint.
std::expected<json, CommandError> requeue_answered(JournalContext& journal, const GitLabApi& api,
                                                   std::string_view project, const IssueRecord& issue, bool apply) {
  // A person who already moved the issue keeps their move: only the block's labels go.
  const bool moving = issue_has_label(issue, "agent::ready") || issue_has_label(issue, "agent::working");
  if (apply) {
    // An issue already moving gets no second state label and no note, but its `block_answered`
    // event is still written.
    const std::vector<std::string> add = moving ? std::vector<std::string>{} : std::vector<std::string>{"agent::ready"};
    TAVREL_TRY_VOID(set_agent_state_label(api, issue.iid, add, labels_to_clear_on_answer(issue.labels, moving)));
    if (!moving)
      TAVREL_TRY_VOID(post_issue_note(
          api, issue.iid,
          "Dispatcher: the author's `Blocked:` note was answered by a person after it: back to `agent::ready`."));
    append_dispatch_event(journal, issue_event("block_answered", project, issue.iid));
  }
  json record =
      action_record(issue.iid, "requeue", apply, "the author's `Blocked:` note is older than a person's answer");
  record["cause"] = "blocked-note-answered";
  return record;
}

// The wall-time block: re-queued only when the author's own working time stayed below the cap.
std::expected<json, CommandError> check_work_time(JournalContext& journal, const GitLabApi& api,
                                                  const std::vector<json>& events, const UnblockSettings& settings,
                                                  const IssueRecord& issue, const RequeueableBlock& block) {
  const auto left = [&](std::string_view reason) { return action_record(issue.iid, "left", false, reason); };
  const auto claim = read_last_claim_event(events, settings.project, issue.iid);
  // The claim must have a time and lie before the block; otherwise there is no stretch to measure.
  if (!claim || claim->ts == 0 || claim->ts >= block.block_ts) return left(kIncompleteEvidence);
  const auto before = journal_before_block(events, block.block_ts);
  // A person's return of the issue to work within the stretch starts the author's clock again.
  const auto changes = record_label_history(journal, api, settings.dispatcher_id, before,
                                            LabelHistoryRequest{settings.project, issue.iid, claim->ts,
                                                                block.block_ts, settings.apply});
  if (!changes) return left(kIncompleteEvidence);
  // Measuring from the claim alone would charge the author for time before a person's return. With
  // a claim at 1000 and a return at 5000, the clock starts at 5000.
  const std::uint64_t start = working_stretch_start(before, settings.project, issue.iid, claim->ts, *changes);
  const auto worked =
      read_agent_work_time(api, settings.project, issue.iid, block.merge_request, events, start, block.block_ts);
  if (!worked) return left(kIncompleteEvidence);
  // Reaching the cap exactly counts as past it. The text cuts to whole hours: 19000 seconds
  // against a cap of 14400 reads as 5h and 4h.
  if (*worked >= settings.wall_time_cap)
    return left("the author worked " + std::to_string(*worked / 3600) + "h, past the wall-time cap of " +
                std::to_string(settings.wall_time_cap / 3600) + "h");
  return requeue(journal, api, settings.project, issue, block.cause, block.fingerprint, settings.apply);
}

}  // namespace

std::string one_line_summary(std::string_view text) {
  std::string joined;
  // A space goes in only between two words, so white space at either end vanishes and a blank text
  // gives an empty string.
  for (const auto word : split_unicode_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The cut comes after the joining, so collapsed white space does not use up the 200, and it
  // counts characters rather than bytes, so none is split.
  return std::string(first_utf8_chars(joined, 200));
}

std::vector<std::string> author_and_model_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> found;
  // The prefix is the outer loop, which puts the `author::` labels first whatever their place in
  // the input.
  for (const char* prefix : {"author::", "model::"})
    for (const auto& label : labels)
      if (label.starts_with(prefix)) found.push_back(label);
  return found;
}

// `needs::human` goes too, because the person has done their part. On a moving issue the
// `author::` and `model::` labels stay, as they may belong to the work now under way.
std::vector<std::string> labels_to_clear_on_answer(const std::vector<std::string>& labels, bool already_moving) {
  std::vector<std::string> clear{"agent::blocked", "needs::human"};
  if (!already_moving)
    for (auto& label : author_and_model_labels(labels)) clear.push_back(std::move(label));
  return clear;
}

std::uint64_t working_stretch_start(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                                    std::uint64_t start, const std::vector<json>& label_changes) {
  std::uint64_t latest = start;
  // Raises `latest` and never lowers it. A record that is no object, lacks the key or holds
  // something other than a whole count is passed over.
  const auto take = [&](const json& record, std::string_view key) {
    const auto value = record.is_object() ? record.find(key) : record.end();
    if (value != record.end() && is_whole_count(*value)) latest = std::max(latest, value->get<std::uint64_t>());
  };
  for (const json& event : events)
    if (is_issue_event(event, project, iid) && event.value("event", json()) == "back_to_working") take(event, "ts");
  for (const json& change : label_changes) take(change, "label_ts");
  return latest;
}

std::expected<json, CommandError> escalate_to_person(JournalContext& journal, const GitLabApi& api,
                                                     std::string_view project, std::uint64_t iid,
                                                     std::string_view summary, bool apply) {
  if (apply) {
    // `add_labels` leaves the other labels in place, so the issue keeps `agent::blocked`, as the
    // note says.
    TAVREL_TRY(send_gitlab_project_json(api, "PUT", "/issues/" + std::to_string(iid),
                                        json{{"add_labels", "needs::human"}}));
    TAVREL_TRY_VOID(post_issue_note(api, iid,
                                    "Dispatcher: stays `agent::blocked` and needs a person (`needs::human`): " +
                                        std::string(summary) + "."));
    json event = issue_event("needs_human", project, iid);
    event["reason"] = summary;
    append_dispatch_event(journal, std::move(event));
  }
  return action_record(iid, "needs_human", apply, summary);
}

namespace {

// The blocked issues' own events, in file order: nothing else of the journal decides a block. The
// journal is read in pieces and only those events are kept, so what is held grows with them.
std::vector<json> blocked_issue_events(const Env& env, std::string_view project, const std::vector<IssueRecord>& blocked) {
  std::vector<json> events;
  // With nothing blocked the journal is not read at all.
  if (blocked.empty()) return events;
  std::vector<std::uint64_t> iids;
  for (const IssueRecord& issue : blocked) iids.push_back(issue.iid);
  const JournalIndex index =
      JournalIndex::read(env, project, iids, {std::string(JournalIndex::kEveryMember)}, JournalScope::kAll);
  // Each issue's events stay in file order; every reader of them looks at one issue at a time.
  for (const std::uint64_t iid : iids)
    for (const json& event : index.events_of(iid)) events.push_back(event);
  return events;
}

}  // namespace

std::expected<std::vector<json>, CommandError> unblock_answered_issues(JournalContext& journal, const GitLabApi& api,
                                                                       const UnblockSettings& settings) {
  const auto blocked = list_open_issues_by_label(api, "agent::blocked");
  std::vector<json> records;
  if (!blocked) return records;
  const std::vector<json> events = blocked_issue_events(journal.env, settings.project, *blocked);
  for (const IssueRecord& issue : *blocked) {
    // A held issue is skipped before its cause is read and gets no record.
    if (issue_has_label(issue, "agent::hold")) continue;
    const BlockCause cause = read_block_cause(events, settings.project, issue.iid);
    const bool owned = issue_has_label(issue, "needs::human");
    // A person already has this issue, so it is not requeued or escalated again on each pass. Only
    // an author's own block goes on, since an answer to it can still free the issue.
    if (owned && !std::holds_alternative<AuthorBlock>(cause)) continue;
    std::expected<json, CommandError> record;
    if (const auto* block = std::get_if<RequeueableBlock>(&cause)) {
      // Only the wall-time cause needs proof from the clock; the others are requeued straight
      // away.
      record = block->cause == RequeueCause::kWallTimeCap
                   ? check_work_time(journal, api, events, settings, issue, *block)
                   : requeue(journal, api, settings.project, issue, block->cause, block->fingerprint, settings.apply);
    } else if (const auto* person = std::get_if<NeedsPersonBlock>(&cause)) {
      record = escalate_to_person(journal, api, settings.project, issue.iid, one_line_summary(person->text),
                                  settings.apply);
    } else {
      // What remains is treated as an AuthorBlock. A new alternative in BlockCause needs its own
      // branch above, or the std::get below throws for it.
      const auto answer = block_was_answered(api, issue.iid, settings.dispatcher_id, settings.human_ids);
      if (answer == AnswerCheck::kAnswered) {
        record = requeue_answered(journal, api, settings.project, issue, settings.apply);
      } else {
        // After the warning an incomplete history is handled like an unanswered block: it goes to
        // a person unless one already has it.
        if (answer == AnswerCheck::kIncomplete)
          journal.out.emit_warning("#" + std::to_string(issue.iid) + ": block history is incomplete; leaving it blocked");
        if (owned) continue;
        record = escalate_to_person(journal, api, settings.project, issue.iid,
                                    one_line_summary(std::get<AuthorBlock>(cause).text), settings.apply);
      }
    }
    // The records gathered so far are dropped with the failure, though their writes have been
    // made.
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace tavrel
