/*
 * Moves issues that wait for a person's answer forward. ask_person lists them and fetches their
 * notes, read_question_note reduces each note to what matters, and read_question_state judges the
 * whole list, which must run from oldest to newest. Answers already taken are marked by `ack:<id>`
 * words in the bot's own notes, which ask_person writes and a later pass reads back, so the
 * decision needs nothing beyond the notes. Without `apply` only the records are produced.
 */
#include "cli/src/issues/dispatch/dispatch_questions.hpp"

#include <algorithm>

#include "cli/src/base/text/unicode.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/loop_gitlab/block_causes.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// The reason text in ask_person spells this label out again and must change with it.
constexpr std::string_view kQuestionLabel = "agent::question";

// A note without a usable author ID ends up as neither the bot's nor a person's, so it can neither
// ask nor answer.
std::optional<std::uint64_t> positive_author_id(const json& note) {
  const auto author = note.find("author");
  if (author == note.end() || !author->is_object()) return std::nullopt;
  const auto id = json_non_negative(author->value("id", json()));
  if (!id || *id == 0) return std::nullopt;
  return id;
}

}  // namespace

// A note without an ID is dropped, since the ID both orders answers after the question and names
// them in an acknowledgement.
std::optional<QuestionNote> read_question_note(const json& note, std::optional<std::uint64_t> bot_id,
                                               const std::set<std::uint64_t>& person_ids) {
  if (!note.is_object()) return std::nullopt;
  const auto id = json_non_negative(note.value("id", json()));
  if (!id) return std::nullopt;
  QuestionNote read;
  read.id = *id;
  const json body = note.value("body", json());
  if (body.is_string()) read.body = body.get<std::string>();
  const json system = note.value("system", json());
  // A note that does not say whether it is a system note is taken as one, so it cannot count as a
  // question or an answer.
  read.system = system.is_boolean() ? system.get<bool>() : true;
  const auto author = positive_author_id(note);
  // The test for `bot_id` comes first because two empty optionals compare equal, which would make
  // authorless notes the bot's. A bot ID that is also among the person IDs still counts as the
  // bot, so its notes never answer its own question.
  read.by_bot = bot_id && author == bot_id;
  read.by_person = author && !read.by_bot && person_ids.contains(*author);
  return read;
}

// Trailing characters that are not digits are dropped, so "ack:42." in running text still gives
// 42.
std::optional<std::uint64_t> parse_ack_token(std::string_view word) {
  constexpr std::string_view kPrefix = "ack:";
  if (word.size() < kPrefix.size() || !word.starts_with(kPrefix)) return std::nullopt;
  std::string_view number = word.substr(kPrefix.size());
  while (!number.empty() && (number.back() < '0' || number.back() > '9')) number.remove_suffix(1);
  return text_internal::parse_u64(number);
}

// With a bot question 10, a person's note 12, a bot note holding "ack:12" and a person's note 15,
// the result is answered with `latest` 15 and `unacked` {15}. A newer question makes all earlier
// replies irrelevant.
QuestionState read_question_state(const std::vector<QuestionNote>& notes) {
  const auto question = std::find_if(notes.rbegin(), notes.rend(), [](const QuestionNote& note) {
    return note.by_bot && !note.system && trim_unicode_space(note.body).starts_with("Question:");
  });
  if (question == notes.rend()) return NoQuestion{};
  // Only the bot's notes are searched, so a person typing "ack:12" acknowledges nothing.
  std::set<std::uint64_t> acked;
  for (const QuestionNote& note : notes)
    if (note.by_bot)
      for (const auto word : split_unicode_space(note.body))
        if (auto id = parse_ack_token(word)) acked.insert(*id);
  QuestionAnswered answered;
  bool any = false;
  for (const QuestionNote& note : notes) {
    if (note.id <= question->id || !note.by_person || note.system) continue;
    any = true;
    answered.latest = note.id;
    if (!acked.contains(note.id)) answered.unacked.push_back(note.id);
  }
  // Answers that are all acknowledged still count as answered, with `unacked` empty; returning
  // waiting would strand an issue whose labels were not changed yet.
  if (!any) return QuestionWaiting{};
  return answered;
}

// The error is a failed write. It discards the records collected so far, though the labels, notes
// and journal events of earlier issues remain.
std::expected<std::vector<json>, CommandError> ask_person(JournalContext& journal, const GitLabApi& api,
                                                          std::string_view project, std::optional<std::uint64_t> bot_id,
                                                          const std::set<std::uint64_t>& person_ids, bool apply) {
  std::vector<json> records;
  // A listing that fails leaves every question for the next pass; nothing is decided on half.
  const auto issues = list_open_issues_by_label(api, kQuestionLabel);
  if (!issues) return records;
  for (const IssueRecord& issue : *issues) {
    // The hand-over below leaves `agent::question` in place, so this check is what stops the next
    // pass from posting the same note again.
    if (issue_has_label(issue, "agent::hold") || issue_has_label(issue, "needs::human")) continue;
    const std::string tag = "#" + std::to_string(issue.iid) + ": ";
    const auto notes = fetch_notes_paged(api, "/issues/" + std::to_string(issue.iid) + "/notes");
    if (!notes) {
      journal.out.emit_warning(tag + "question history is incomplete; leaving it waiting");
      continue;
    }
    // Judging a partial history could miss the question note and wrongly send the issue to a
    // person.
    if (!std::all_of(notes->begin(), notes->end(), note_has_complete_fields)) {
      journal.out.emit_warning(tag + "question history has incomplete fields; leaving it waiting");
      continue;
    }
    std::vector<QuestionNote> read;
    for (const json& note : *notes)
      if (auto one = read_question_note(note, bot_id, person_ids)) read.push_back(std::move(*one));
    const QuestionState state = read_question_state(read);
    json event{{"project", project}, {"iid", issue.iid}};
    // Waiting adds no record. Without person IDs no note can count as an answer, so the wait would
    // never end, hence the warning.
    if (std::holds_alternative<QuestionWaiting>(state)) {
      if (person_ids.empty())
        journal.out.emit_warning(tag + "no human reply IDs are configured; TAVREL_DISPATCH_HUMAN_IDS is required");
    } else if (std::holds_alternative<NoQuestion>(state)) {
      const std::string reason = "`agent::question` without a `Question:` note of the agent: nothing to answer, a person decides";
      if (apply) {
        TAVREL_TRY(send_gitlab_project_json(api, "PUT", "/issues/" + std::to_string(issue.iid),
                                            json{{"add_labels", "needs::human"}}));
        TAVREL_TRY_VOID(post_issue_note(api, issue.iid, "Dispatcher: " + reason + "."));
        event["event"] = "needs_human";
        event["reason"] = reason;
        append_dispatch_event(journal, std::move(event));
      }
      records.push_back({{"iid", issue.iid}, {"action", "needs_human"}, {"applied", apply}, {"reason", reason}});
    } else {
      const auto& answered = std::get<QuestionAnswered>(state);
      if (apply) {
        // The acknowledgement goes first: a pass whose label write fails finds the answers
        // acknowledged and changes the labels without a second note.
        if (!answered.unacked.empty()) {
          std::string acks;
          // The spaces matter: {12, 15} becomes "ack:12 ack:15", which read_question_state splits
          // back into two words.
          for (const std::uint64_t id : answered.unacked) acks += (acks.empty() ? "ack:" : " ack:") + std::to_string(id);
          TAVREL_TRY_VOID(
              post_issue_note(api, issue.iid, "Dispatcher: answer received, restarting the agent with it. " + acks));
        }
        // If the question label stayed, the next pass would list the issue again and treat it as
        // answered once more.
        std::vector<std::string> remove{std::string(kQuestionLabel)};
        for (std::string& label : author_label_of(issue.labels)) remove.push_back(std::move(label));
        TAVREL_TRY_VOID(set_agent_state_label(api, issue.iid, {"agent::ready"}, remove));
        event["event"] = "answered";
        event["note"] = answered.latest;
        event["acked"] = answered.unacked;
        append_dispatch_event(journal, std::move(event));
      }
      records.push_back({{"iid", issue.iid},
                         {"action", "answered"},
                         {"applied", apply},
                         {"note", answered.latest},
                         {"acked", answered.unacked}});
    }
  }
  return records;
}

}  // namespace tavrel
