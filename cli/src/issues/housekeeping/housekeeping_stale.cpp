/*
 * Finds bot merge requests that have stopped moving and issues nobody has touched, and warns about
 * them or closes them on GitLab. The merge request sweep works in two passes over time: it first
 * posts a warning and journals a flag, and a later run that finds the flag older than the grace
 * period archives the branch, closes the merge request and relabels the issue. The dispatch
 * journal is the memory between runs, so the fields written here must keep matching the ones the
 * lookups compare. With ctx.apply unset, both passes return "would_" records and neither post nor
 * journal anything.
 */
#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/issues/housekeeping/housekeeping_cleanup.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/unblock.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using Records = std::vector<json>;

// 14 days is 1,209,600 seconds. The reminder text in note_idle_issues spells out "14 days" itself,
// so the two must change together.
constexpr std::uint64_t kIdleSeconds = 14 * 86400;
// Appended to each reminder and searched for again by is_recent_idle_note. Changing it makes
// reminders already posted unrecognisable, and they would be posted again.
constexpr std::string_view kIdleMarker = "<!-- tavrel-idle:v1 -->";

// A missing key, a value that is no string, or an event that is no object all count as no match;
// find returns end() on a non-object.
bool text_is(const json& event, std::string_view key, std::string_view want) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// Accepts a null value, so the result of head_pipeline can be passed in without a check.
std::optional<std::string> stale_text_at(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> time_at(const json& value, std::string_view key) {
  const auto text = stale_text_at(value, key);
  return text ? parse_rfc3339_seconds(*text) : std::nullopt;
}

// Returns a reference into details, or to a static null where there is no pipeline. The caller
// must keep details alive while using it, so don't pass a temporary and store the result.
const json& head_pipeline(const json& details) {
  static const json kNone;
  if (!details.is_object()) return kNone;
  const auto it = details.find("head_pipeline");
  return it == details.end() ? kNone : *it;
}

// The first 8 characters of the head, or all of it where 8 would split a character.
std::string short_head(std::string_view sha) {
  // sha[8] is the first byte that would be cut off; the bit pattern 10xxxxxx marks a UTF-8
  // continuation byte, so cutting there would leave half a character. The size test comes first to
  // keep the index in range.
  if (sha.size() <= 8 || (static_cast<unsigned char>(sha[8]) & 0xC0) == 0x80) return std::string(sha);
  return std::string(sha.substr(0, 8));
}

std::string stale_reason(std::uint64_t hours, const json& details, std::string_view sha) {
  return fmt::format("no progress for {} h (pipeline {}, head {})", hours,
                     stale_text_at(head_pipeline(details), "status").value_or("none"), short_head(sha));
}

// Idle means it has an "owner::" label, is neither in review nor being worked on, and was last
// updated at or before the cutoff. The owner label is only remembered in the loop, since a later
// label can still rule the issue out.
bool is_idle_issue(const json& issue, std::uint64_t cutoff) {
  const json labels = issue.is_object() ? issue.value("labels", json::array()) : json::array();
  bool owner = false;
  for (const json& label : labels) {
    if (!label.is_string()) continue;
    const std::string& text = label.get_ref<const std::string&>();
    if (text == "agent::review" || text == "agent::working") return false;
    owner = owner || text.starts_with("owner::");
  }
  // A missing or unreadable time makes the issue not idle, so no reminder is posted on a guess.
  const auto updated = time_at(issue, "updated_at");
  return owner && updated && *updated <= cutoff;
}

// The bot's marked note of the last 14 days that this machine journaled posting: every author
// holds the bot's token, and a marker it posted would hold the reminder back.
bool is_recent_idle_note(const json& note, std::optional<std::uint64_t> bot_user_id, std::uint64_t cutoff,
                         const std::vector<json>& journaled) {
  if (!bot_user_id || !note_body_contains(note, kIdleMarker) || !authored_by_user_id(note, *bot_user_id))
    return false;
  const auto created = time_at(note, "created_at");
  // The id must be tested before it is compared: two empty optionals are equal, so a note without
  // an id would otherwise match a journal entry without one.
  const auto id = note.is_object() ? json_non_negative(note.value("id", json())) : std::nullopt;
  return created && *created >= cutoff && id && std::any_of(journaled.begin(), journaled.end(), [&](const json& e) {
           return text_is(e, "event", "idle_noted") && json_non_negative(e.value("note_id", json())) == id;
         });
}

// Every earlier stale close of the issue, from the whole journal: the pass's own reading keeps
// only what follows the latest claim, and an issue closed as stale is claimed again before it
// can go stale a second time.
std::size_t count_stale_closes(const Env& env, std::string_view project, std::uint64_t iid) {
  const JournalIndex index = JournalIndex::read(env, project, {iid}, {"event"}, JournalScope::kAll);
  const auto& events = index.events_of(iid);
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [](const json& e) { return text_is(e, "event", "stale_closed"); }));
}

}  // namespace

// Decides from the age since the last progress and the newest flag for this merge request and
// head. For an issue whose run is closed it calls itself once on that run's events, leaving iid
// out so that the recursion ends there.
StaleState stale_flag_state(const PassJournal& journal, std::string_view project, std::uint64_t mr,
                            std::string_view sha, std::uint64_t since, std::uint64_t now, std::uint64_t stale_secs,
                            std::uint64_t grace_secs, std::optional<std::uint64_t> iid) {
  // A since later than now gives age 0 instead of wrapping round to a huge unsigned number.
  const std::uint64_t age = now > since ? now - since : 0;
  if (age < stale_secs) return StaleState::kFresh;
  // The flags of an issue whose run is over are its closed run's, read again.
  if (iid && journal.closed_run(*iid) != nullptr)
    return stale_flag_state(PassJournal(journal.closed_run_events(*iid)), project, mr, sha, since, now, stale_secs,
                            grace_secs);
  // Only the flags of the project are built.
  for (std::size_t i = journal.size(); i-- > 0;) {
    if (journal.name(i) != "stale_flagged" || !is_project_event(journal, i, project)) continue;
    const json& event = journal[i];
    // A flag counts only for the head it was raised on, so a push starts a new warning and a new
    // grace period.
    if (!text_is(event, "sha", sha) || json_non_negative(event.value("mr", json())) != mr) continue;
    const auto ts = json_non_negative(event.value("ts", json()));
    if (!ts) continue;
    // The newest matching flag with a time settles it. With since 1000 and a grace of 500, a flag
    // at 900 predates the progress and a new one is due; a flag at 1200 is still running at 1600
    // and over at 1700.
    if (*ts < since) return StaleState::kFlagNow;
    return now >= seconds_after(*ts, grace_secs) ? StaleState::kGraceOver : StaleState::kFlagged;
  }
  return StaleState::kFlagNow;
}

// Takes the later of the merge request's own update and its pipeline's, so an update at 1000 and a
// pipeline at 1500 give 1500. Without a readable update time it starts from now, which makes the
// merge request look fresh rather than stale.
std::uint64_t last_progress_at(const json& listed, const json& details, std::uint64_t now) {
  std::uint64_t progress = time_at(listed, "updated_at").value_or(now);
  if (const auto pipeline = time_at(head_pipeline(details), "updated_at"); pipeline && *pipeline >= progress)
    progress = *pipeline;
  return progress;
}

// Walks back from the newest event, so a claim met first means that any older block belongs to an
// earlier run. The pointer refers into the vector and is valid only while that is unchanged.
const json* latest_blocked_since_claim(const std::vector<json>& journal, std::string_view project, std::uint64_t iid) {
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (!is_issue_event(*it, project, iid)) continue;
    if (text_is(*it, "event", "claim")) return nullptr;
    if (text_is(*it, "event", "blocked")) return &*it;
  }
  return nullptr;
}

// The same rule on a PassJournal, using its iid and name accessors so that only the event returned
// is fetched through operator[]. Don't keep the pointer longer than the journal.
const json* latest_blocked_since_claim(const PassJournal& journal, std::string_view project, std::uint64_t iid) {
  for (std::size_t i = journal.size(); i-- > 0;) {
    if (journal.iid(i) != iid || !is_project_event(journal, i, project)) continue;
    const std::string_view name = journal.name(i);
    if (name == "claim") return nullptr;
    if (name == "blocked") return &journal[i];
  }
  return nullptr;
}

std::vector<std::string> carried_issue_labels(const std::vector<std::string>& labels) {
  return author_and_model_labels(labels);
}

std::expected<Records, CommandError> sweep_stale_merge_requests(HousekeepingContext& ctx,
                                                                const PassJournal& journal, std::uint64_t now) {
  Records records;
  // Any 64-bit number of hours is a valid option: a limit past what seconds count is no limit.
  const std::uint64_t stale_secs = hours_in_seconds(ctx.options.stale_hours);
  const std::uint64_t grace_secs = hours_in_seconds(ctx.options.stale_grace_hours);
  // Zero hours switches the sweep off. Without this return no age would be below the limit and
  // each merge request would go on as stale.
  if (stale_secs == 0) return records;
  for (const json& listed : TAVREL_TRY(list_bot_merge_requests(ctx.gitlab, ctx.bot_user_id, ctx.bot_username))) {
    const auto mr = listed.is_object() ? json_non_negative(listed.value("iid", json())) : std::nullopt;
    const auto branch = stale_text_at(listed, "source_branch");
    const auto iid = branch ? issue_from_branch(*branch) : std::nullopt;
    if (!mr || !iid) continue;
    const auto updated = time_at(listed, "updated_at");
    // A missing or future update time counts as age 0, and the merge request is skipped just
    // below.
    const std::uint64_t age = updated && *updated <= now ? now - *updated : 0;
    // A cheap first test on the listing alone, which saves the two requests below. It drops
    // nothing wrongly, since last_progress_at never returns a time earlier than the listed update.
    if (age < stale_secs) continue;
    const auto details = TAVREL_TRY(call_gitlab_project(ctx.gitlab, fmt::format("/merge_requests/{}", *mr)));
    if (!details) continue;
    const auto status = stale_text_at(head_pipeline(*details), "status");
    // An absent status equals none of these, so a merge request without a pipeline can go stale
    // just like one whose pipeline failed.
    if (status == "success" || status == "running" || status == "pending") continue;
    const auto answer = TAVREL_TRY(call_gitlab_project(ctx.gitlab, fmt::format("/issues/{}", *iid)));
    const auto issue = answer ? read_issue_record(*answer) : std::nullopt;
    if (!issue || issue->state == "closed" || issue_has_label(*issue, "agent::working") ||
        issue_has_label(*issue, "agent::hold"))
      continue;
    // The pipeline may be newer than the listed update. With a limit of 72 h, a merge request
    // updated 100 h ago passes the first test, but a pipeline that failed 10 h ago makes it fresh
    // in stale_flag_state.
    const std::uint64_t progress = last_progress_at(listed, *details, now);
    const std::string sha = stale_text_at(listed, "sha").value_or("");
    // Hours are rounded down: 269,999 seconds are reported as 74 h. The comparison guards against
    // a pipeline time ahead of now.
    StaleMergeRequest stale{*mr, *iid, *branch, sha,
                            stale_reason(now > progress ? (now - progress) / 3600 : 0, *details, sha), issue->labels};
    const StaleState state =
        stale_flag_state(journal, ctx.project, *mr, sha, progress, now, stale_secs, grace_secs, *iid);
    // The fresh and flagged states fall through both branches and leave no record.
    if (state == StaleState::kFlagNow) {
      const std::uint64_t until = seconds_after(now, grace_secs);
      json record{{"iid", *iid}, {"mr", *mr}, {"reason", stale.reason}, {"until", until}};
      if (ctx.apply) {
        // The note goes out before the flag is journaled. If posting fails, the sweep ends with
        // the error and no flag exists, so the grace period can't run out without anyone having
        // been warned.
        TAVREL_TRY_VOID(post_issue_note(
            ctx.gitlab, *iid,
            fmt::format("Dispatcher: merge request !{} is stale: {}. Push to it, or move the issue on, before {}; "
                        "after that it is closed, its branch saved as {}, and this issue goes back to `agent::ready`.",
                        *mr, stale.reason, format_unix_time(until), markdown_code("archive/" + *branch))));
        // Project, mr and sha are what stale_flag_state matches later. It doesn't read until: the
        // deadline is worked out again from the flag's time and the grace option of that later
        // run.
        append_dispatch_event(ctx.journal, json{{"event", "stale_flagged"}, {"project", ctx.project}, {"iid", *iid},
                                                {"mr", *mr}, {"sha", sha}, {"until", until}});
        record["action"] = "stale_flagged";
      } else {
        record["action"] = "would_flag_stale";
      }
      records.push_back(std::move(record));
    } else if (state == StaleState::kGraceOver) {
      records.push_back(TAVREL_TRY(close_stale_merge_request(ctx, stale)));
    }
  }
  return records;
}

// The steps run in a fixed order: archive, close, delete the branch, relabel, tell the issue,
// journal. Once the archive exists, a failed request other than the branch deletion returns at
// once, leaving the earlier steps done and no stale_closed event written.
std::expected<json, CommandError> close_stale_merge_request(HousekeepingContext& ctx, const StaleMergeRequest& stale) {
  if (!ctx.apply)
    return json{{"action", "would_close_stale"}, {"iid", stale.iid}, {"mr", stale.mr}, {"reason", stale.reason}};
  const Env& env = ctx.journal.env;
  // The head is saved before anything is closed or deleted: a failed push leaves it all open.
  std::expected<std::string, std::string> archive = std::unexpected(std::string("no HOME: no checkout to push from"));
  if (const auto checkout = project_checkout_path(env, ctx.project)) {
    if (!ctx.bot)
      archive = std::unexpected(std::string("the bot's identity is not loaded: no archive can be pushed"));
    else
      archive = archive_merge_request_head(ctx.journal.runner, *checkout, stale.mr, stale.source_branch,
                                           PushSettings{ctx.bot->username, ctx.bot->token});
  }
  // A failed archive is returned as a record, not as an error, so the sweep carries on with the
  // remaining merge requests.
  if (!archive) {
    ctx.journal.out.emit_warning(fmt::format("!{}: not closed, {}", stale.mr, archive.error()));
    return json{{"action", "stale_not_closed"}, {"iid", stale.iid}, {"mr", stale.mr}, {"reason", archive.error()}};
  }
  // Must be read before the stale_closed event below is appended, or this close would count itself
  // and no issue would ever go back to ready.
  const bool before = count_stale_closes(env, ctx.project, stale.iid) > 0;
  const std::string mr_path = fmt::format("/merge_requests/{}", stale.mr);
  TAVREL_TRY(send_gitlab_project_json(ctx.gitlab, "PUT", mr_path, json{{"state_event", "close"}}));
  TAVREL_TRY(send_gitlab_project_json(
      ctx.gitlab, "POST", mr_path + "/notes",
      json{{"body", fmt::format("Dispatcher: closed as stale ({}). The branch is saved as {}.", stale.reason,
                                markdown_code(*archive))}}));
  // A branch that can't be deleted only causes a warning: its head is already archived and the
  // merge request closed, so the issue should still move on.
  if (auto deleted = delete_gitlab_branch(ctx.gitlab, stale.source_branch); !deleted)
    ctx.journal.out.emit_warning(
        fmt::format("!{}: branch {} kept: {}", stale.mr, stale.source_branch, deleted.error().message));
  // The first stale close puts the issue back in the queue with its carried labels; from the
  // second on it goes to a person with none carried, which keeps it from going round in circles.
  const std::string label = before ? "needs::human" : "agent::ready";
  TAVREL_TRY_VOID(set_agent_state_label(ctx.gitlab, stale.iid, {label},
                                        before ? std::vector<std::string>{} : carried_issue_labels(stale.labels)));
  const std::string outcome = before ? "needs a person: it went stale before" : "is ready again";
  TAVREL_TRY_VOID(post_issue_note(
      ctx.gitlab, stale.iid,
      fmt::format("Dispatcher: merge request !{} closed as stale ({}); its branch is saved as {}. The issue {}.",
                  stale.mr, stale.reason, markdown_code(*archive), outcome)));
  // count_stale_closes looks for this event name on the next close, so renaming it would make
  // repeated closes look like first ones.
  append_dispatch_event(ctx.journal, json{{"event", "stale_closed"}, {"project", ctx.project}, {"iid", stale.iid},
                                          {"mr", stale.mr}, {"archive", *archive}, {"reason", stale.reason}});
  ctx.journal.out.emit_step(fmt::format("#{}: !{} closed as stale, archived as {}", stale.iid, stale.mr, *archive));
  return json{{"action", "stale_closed"}, {"iid", stale.iid},         {"mr", stale.mr},
              {"archive", *archive},      {"reason", stale.reason}, {"label", label}};
}

std::expected<Records, CommandError> note_idle_issues(HousekeepingContext& ctx, std::uint64_t now) {
  Records records;
  // Stops at 0 where now is under 14 days, instead of wrapping round.
  const std::uint64_t cutoff = now > kIdleSeconds ? now - kIdleSeconds : 0;
  // A listing that is no list holds no idle issue: nothing is noted. The notes below are another
  // matter: taken for none, they would post the reminder again.
  const json listed = TAVREL_TRY(get_gitlab_project_list_or_empty(ctx.gitlab, "/issues",
                                                                  {{"state", "opened"},
                                                                   {"updated_before", format_unix_time(cutoff)},
                                                                   {"order_by", "updated_at"},
                                                                   {"sort", "asc"},
                                                                   {"per_page", "100"}}));
  // Collected first so that one journal read serves all the idle issues, and none is made when
  // there are none.
  std::vector<std::uint64_t> idle;
  for (const json& issue : listed) {
    const auto iid = issue.is_object() ? json_non_negative(issue.value("iid", json())) : std::nullopt;
    if (iid && is_idle_issue(issue, cutoff)) idle.push_back(*iid);
  }
  if (idle.empty()) return records;
  const JournalIndex posted = JournalIndex::read(ctx.journal.env, ctx.project, idle, {"event", "note_id"});
  for (const std::uint64_t iid : idle) {
    // Newest first, so that a recent reminder turns up ahead of older discussion.
    const json notes = TAVREL_TRY(get_gitlab_project_array(ctx.gitlab, fmt::format("/issues/{}/notes", iid),
                                                           {{"sort", "desc"}, {"per_page", "100"}}));
    if (std::any_of(notes.begin(), notes.end(), [&](const json& note) {
          return is_recent_idle_note(note, ctx.bot_user_id, cutoff, posted.events_of(iid));
        }))
      continue;
    if (ctx.apply) {
      const json note = TAVREL_TRY(send_gitlab_project_json(
          ctx.gitlab, "POST", fmt::format("/issues/{}/notes", iid),
          json{{"body", fmt::format("Dispatcher: no activity on this issue for 14 days. Close it, move it on or say "
                                    "what it waits for.\n\n{}",
                                    kIdleMarker)}}));
      // The note's id is what is_recent_idle_note later compares with the notes on GitLab. Without
      // it the next run wouldn't recognise this reminder and would post another.
      append_dispatch_event(ctx.journal, json{{"event", "idle_noted"}, {"project", ctx.project}, {"iid", iid},
                                              {"note_id", note.is_object() ? note.value("id", json()) : json()}});
      records.push_back(json{{"action", "idle_noted"}, {"iid", iid}});
    } else {
      records.push_back(json{{"action", "would_note_idle"}, {"iid", iid}});
    }
  }
  return records;
}

}  // namespace tavrel
