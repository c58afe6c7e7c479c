/*
 * Sends a reviewer a prompt that must not be repeated, using a marker that is looked up in two
 * places: the bot's note on the issue and the local dispatch journal. Both kinds of prompt first
 * go through one shared step that posts the note and reads it back, and they reach the reviewer
 * after that step has confirmed it. The reminder then prompts and journals the outcome; the
 * continuation journals its reservation, prompts, and journals that too. An interruption can
 * therefore lose a prompt, but the marker left behind keeps a later run from sending it again.
 */
#include "cli/src/issues/review/review_reservation.hpp"

#include "cli/src/issues/review/review_sendback.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The fixed messages of one kind of reserved prompt, in the order of the steps.
struct ReservationTexts {
  // Filled by position in the two constants below. All fields have the same type, so a swapped
  // pair would compile and report the wrong reason.
  std::string_view no_marker, no_bot, already_there, untrusted, unavailable, journal_only, post_failed, not_one_note;
};

constexpr ReservationTexts kReminder{
    "the reviewer reminder has no receipt marker",
    "the bot identity is unavailable for a reminder receipt",
    "this reviewer reminder already has its receipt; it is never repeated",
    "a reminder marker exists in an edited, duplicate, or untrusted issue note",
    "complete issue-note history is unavailable; the reminder's receipt is unknown",
    "the local journal has a reminder but the complete issue-note history does not",
    "the reminder's receipt note was rejected; nothing was sent",
    "the reminder's receipt could not be verified as one bot note",
};

constexpr ReservationTexts kContinuation{
    "the exact-run reservation has no marker",
    "the bot identity is unavailable for a durable reservation",
    "this exact reviewer run already has its one continuation reserved; an interrupted prompt is never retried "
    "automatically",
    "a reservation marker exists in an edited, duplicate, or untrusted issue note",
    "complete issue-note history is unavailable; reservation state is unknown",
    "the local journal has a reservation but the complete issue-note history does not",
    "the durable reservation note was not recorded",
    "the durable reservation note could not be verified as one bot-authored note",
};

std::unexpected<std::string> stop(std::string_view text) { return std::unexpected(std::string(text)); }

// A missing, non-text or empty marker counts as none. The senders then stop before they post
// anything, since without a marker a repeat could not be recognised.
std::optional<std::string> carried_marker(const json& event) {
  const auto it = event.is_object() ? event.find("marker") : event.end();
  if (it == event.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The note is posted only when neither record holds the marker, and confirmed as the bot's one
// note after; the confirmed note's id. A note found already there is reconciled into the journal
// (once) and stops the run: whatever happened after it, the prompt is never sent again.
std::expected<std::optional<std::uint64_t>, std::string> post_marker_note(const ReservedPrompt& run,
                                                                          const ReservationTexts& texts,
                                                                          std::string_view marker,
                                                                          const std::string& body) {
  // Both senders have checked that the id is there; a new caller has to do the same before this
  // dereference.
  const std::uint64_t bot = *run.bot_user_id;
  const MarkerNoteLookup before = find_marker_note(run.gitlab, marker, body, run.iid, bot);
  if (before.kind == MarkerLookupKind::kUntrusted) return stop(texts.untrusted);
  if (before.kind == MarkerLookupKind::kUnavailable) return stop(texts.unavailable);
  // A journal that cannot be read whole is an error, not a "no", because it may hold the marker in
  // the part that was lost.
  const auto journaled = journal_has_marker(run.journal.env, marker);
  if (!journaled) return std::unexpected(journaled.error());
  if (before.kind == MarkerLookupKind::kFound) {
    if (!*journaled) {
      // The note exists but this journal does not know it, as after a stop between posting and
      // journaling. The event is written with its marker, so the next run finds it there and does
      // not add another.
      json event = run.event;
      event["reconciled_after_restart"] = true;
      if (auto recorded = record_reviewer_reservation(run.journal, std::move(event)); !recorded)
        return std::unexpected(recorded.error());
    }
    return stop(texts.already_there);
  }
  // The note is absent here while the journal has the marker. The records contradict each other,
  // so nothing is posted.
  if (*journaled) return stop(texts.journal_only);

  // A refused post is no failure by itself: the second reading decides.
  const bool posted = post_issue_note(run.gitlab, run.iid, body).has_value();
  // If the post reported a failure but the note was stored all the same, this finds it and the run
  // goes on. A refused post with no note gives post_failed; a post that went through but cannot be
  // found, or an unclear reading, gives not_one_note.
  const MarkerNoteLookup after = find_marker_note(run.gitlab, marker, body, run.iid, bot);
  if (after.kind == MarkerLookupKind::kFound) return after.id;
  if (after.kind == MarkerLookupKind::kAbsent && !posted) return stop(texts.post_failed);
  return stop(texts.not_one_note);
}

}  // namespace

std::expected<bool, std::string> journal_has_marker(const Env& env, std::string_view marker) {
  const auto events = read_dispatch_journal_strict(env);
  if (!events) return std::unexpected(std::string("the dispatch journal is missing, unreadable, or malformed"));
  // Entries without a text marker are passed over; the comparison is exact, not by prefix.
  for (const json& event : *events) {
    const auto it = event.find("marker");
    if (it != event.end() && it->is_string() && it->get_ref<const std::string&>() == marker) return true;
  }
  return false;
}

std::expected<void, std::string> send_reminder_with_receipt(const ReservedPrompt& run, std::string_view reason) {
  const auto marker = carried_marker(run.event);
  if (!marker) return stop(kReminder.no_marker);
  if (!run.bot_user_id) return stop(kReminder.no_bot);
  // The marker is written into the visible note, which is what a later run or another machine can
  // find.
  const std::string body = "Dispatcher: " + std::string(reason) + " " + *marker + ".";
  if (auto noted = post_marker_note(run, kReminder, *marker, body); !noted) return std::unexpected(noted.error());

  // A failure is kept, not returned at once, so that the journal event below is written for both
  // outcomes.
  const auto prompted = prompt_reviewer_agent(run.journal.runner, run.journal.env, run.agent_name, run.prompt);
  json event = run.event;
  if (!prompted) {
    // The rejected event still carries the marker, so a reminder that failed is not tried again
    // either.
    event["event"] = "review_receipt_rejected";
    event["reason"] = prompted.error();
  }
  // Checked before the prompt's own error: if both failed, the caller hears about the journal. An
  // error here can thus also mean that the reminder did reach the reviewer.
  if (auto recorded = record_reviewer_reservation(run.journal, std::move(event)); !recorded)
    return std::unexpected(recorded.error());
  if (!prompted)
    return std::unexpected("the reminder's receipt is recorded but the reviewer could not be prompted: " +
                           prompted.error());
  return {};
}

// Asks held three times, and it must hold a callable. A reason from the first call leaves no
// trace. From the second or third call on, the note is already on the issue, so the one
// continuation of this marker is used up although no prompt went out.
std::expected<void, std::string> send_reserved_continuation(const ReservedPrompt& run, std::string_view note,
                                                            const HeldCheck& held) {
  const auto marker = carried_marker(run.event);
  if (!marker) return stop(kContinuation.no_marker);
  if (!run.bot_user_id) return stop(kContinuation.no_bot);
  // Unlike the reminder, the marker is not appended, so a note that is to show it must contain it.
  const std::string body = "Dispatcher: " + std::string(note) + ".";
  if (auto reason = held()) return std::unexpected(std::move(*reason));
  const auto note_id = post_marker_note(run, kContinuation, *marker, body);
  if (!note_id) return std::unexpected(note_id.error());

  if (auto reason = held()) return std::unexpected(std::move(*reason));
  json reserved = run.event;
  // A confirmed note without an id is written as null, so the key is there in either case.
  reserved["reservation_note_id"] = *note_id ? json(**note_id) : json(nullptr);
  // Written before the prompt, the reverse of the reminder's order. If the run dies between the
  // two, the journal already holds the reservation.
  if (auto recorded = record_reviewer_reservation(run.journal, reserved); !recorded)
    return std::unexpected(recorded.error());
  if (auto reason = held()) return std::unexpected(std::move(*reason));
  // On rejection the reservation stays as it is and no further event is written; the error text is
  // what tells the caller.
  if (auto prompted = prompt_reviewer_agent(run.journal.runner, run.journal.env, run.agent_name, run.prompt); !prompted)
    return std::unexpected("the reservation is durable but Herdr rejected the prompt: " + prompted.error());
  // Built from the carried event again, so this second entry has the marker but not the note's id.
  json taken = run.event;
  taken["event"] = "review_resume_prompted";
  if (auto recorded = record_reviewer_reservation(run.journal, std::move(taken)); !recorded)
    return std::unexpected(recorded.error());
  return {};
}

}  // namespace tavrel
