/*
 * Decides whose issues and labels the loop may act on. Two lists of user ids from the environment
 * become an AuthorityIds, and the checks weigh it against label histories and access levels read
 * from GitLab. A check ends in one of three ways: an error when a read failed, a refusal with its
 * reason, or an empty optional when nothing speaks against it. read_issue_approval joins the
 * checks, turning to the linked parent when a bot's issue fails the setter check. Event lists must
 * be oldest first, since position decides which event is newest, and callers pass one access level
 * memo through the checks.
 */
#include "cli/src/services/loop_gitlab/issue_trust.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "cli/src/services/loop_gitlab/owner_areas.hpp"

namespace tavrel {
using nlohmann::json;

namespace {

constexpr std::string_view kReadyLabel = "agent::ready";
constexpr std::string_view kHoldLabel = "agent::hold";
// GitLab records the labels an issue is created with in the same moment as the issue, give or
// take the second its clock turns over in.
constexpr std::int64_t kCreationSkew = 1;

// A positive 64-bit id with an optional "+": "+7" and "7" are one id.
std::optional<std::uint64_t> parse_positive_id(std::string_view piece) {
  // Only one sign is dropped, so "++7" still fails at the digit test, and a lone "+" is caught by
  // the empty check that follows.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently into another user's
    // id. With 1844674407370955161 read so far, a next digit of 5 gives exactly the 64-bit maximum
    // and passes, while a 6 lowers the quotient to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero is what the rest of the code uses for "no valid id", so it must never enter a list; "000"
  // is refused here as well.
  if (value == 0) return std::nullopt;
  return value;
}

// The pointer refers into `value` and is valid only as long as that object lives unchanged. A
// value that is not an object gives null instead of the exception a json lookup could throw.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> trust_text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  if (!found || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> non_negative_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found ? json_non_negative(*found) : std::nullopt;
}

// A missing or non-text member yields an empty optional, which equals no text, so a malformed
// event simply does not match and needs no separate test.
bool is_label_change(const json& event, std::string_view action, std::string_view label) {
  const json* name = member(event, "label");
  return trust_text_member(event, "action") == action && name && trust_text_member(*name, "name") == label;
}

bool is_label_add(const json& event, std::string_view label) { return is_label_change(event, "add", label); }

// Never fails: an event without a usable user gives id 0, which the checks refuse, and the name
// "?" for the messages.
LabelSetter setter_of(const json& event) {
  LabelSetter setter;
  if (const json* user = member(event, "user")) {
    setter.user_id = non_negative_member(*user, "id").value_or(0);
    setter.username = trust_text_member(*user, "username").value_or("?");
  }
  return setter;
}

// The newest "add" of `label`, who made it and when.
struct AddedBy {
  LabelSetter setter;
  std::optional<std::int64_t> at;
};
// Walks from the back, so the first match is the newest add as long as the list is oldest first. A
// missing or unreadable time leaves `at` empty and still returns the setter; callers that compare
// times must test it.
std::optional<AddedBy> newest_add_event(const std::vector<json>& events, std::string_view label) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!is_label_add(*it, label)) continue;
    const auto created = trust_text_member(*it, "created_at");
    std::optional<std::int64_t> at;
    if (created)
      if (const auto seconds = parse_rfc3339_seconds(*created)) at = static_cast<std::int64_t>(*seconds);
    return AddedBy{setter_of(*it), at};
  }
  return std::nullopt;
}

std::optional<LabelSetter> newest_add_by(const std::vector<json>& events, std::string_view label) {
  auto added = newest_add_event(events, label);
  return added ? std::optional<LabelSetter>(added->setter) : std::nullopt;
}

// Shared by both lists: the settings' own failure first, then the id.
std::optional<std::string> check_listed(const AuthorityIds& ids, std::uint64_t user_id, bool human) {
  // An overlap comes first because it empties both lists: reporting that the id is not configured
  // would hide the real cause.
  if (ids.overlap_error) return "authority configuration is invalid: " + *ids.overlap_error;
  const auto& error = human ? ids.human_error : ids.monitoring_error;
  if (error) return *error;
  if (user_id == 0)
    return human ? "the issue author has no valid numeric GitLab user ID"
                 : "the monitoring issue author has no valid numeric GitLab user ID";
  const auto& set = human ? ids.human_ids : ids.monitoring_ids;
  if (set.contains(user_id)) return std::nullopt;
  if (human)
    return "GitLab user ID " + std::to_string(user_id) + " is not configured in " + std::string(kHumanIdsVariable) +
           "; membership and bot=false are insufficient";
  return "monitoring producer GitLab user ID " + std::to_string(user_id) + " is not configured in " +
         std::string(kMonitoringIdsVariable);
}

// Wraps a reason as a refusal, which is a successful check with a negative answer and not an
// error. `incomplete` marks refusals that rest on a label history too long to read in full.
TrustCheck refused(std::string reason, bool incomplete = false) {
  return std::optional<TrustRefusal>(TrustRefusal{std::move(reason), incomplete});
}

}  // namespace

// Returns either a reason with an empty set or no reason with the whole set, never part of a list.
// One bad piece discards everything: "7, 8" gives two ids, while "7, x" gives none.
std::pair<std::optional<std::string>, std::set<std::uint64_t>> parse_user_id_list(const Env& env,
                                                                                 std::string_view variable,
                                                                                 std::string_view noun) {
  const std::string name(variable);
  const auto value = env.get(variable);
  if (!value || value->empty()) return {name + " is not configured; no " + std::string(noun) + " are trusted", {}};
  if (trim_ascii_space(*value).empty()) return {name + " is empty; no " + std::string(noun) + " are trusted", {}};
  std::set<std::uint64_t> ids;
  for (std::string_view piece : split_at(*value, ',')) {
    const auto id = parse_positive_id(trim_ascii_space(piece));
    if (!id) return {name + " must be a comma-separated list of positive GitLab user IDs", {}};
    // The comparison is by number after parsing, so "7,+7" is a duplicate.
    if (!ids.insert(*id).second) return {name + " contains duplicate GitLab user ID " + std::to_string(*id), {}};
  }
  return {std::nullopt, std::move(ids)};
}

// An error in one list leaves the other list usable; only an id found in both disables the two
// together.
AuthorityIds read_authority_ids(const Env& env) {
  AuthorityIds ids;
  std::tie(ids.human_error, ids.human_ids) = parse_user_id_list(env, kHumanIdsVariable, "human authorities");
  std::tie(ids.monitoring_error, ids.monitoring_ids) =
      parse_user_id_list(env, kMonitoringIdsVariable, "monitoring producers");
  for (std::uint64_t id : ids.human_ids)  // ascending, so the first shared id is the smallest
    if (ids.monitoring_ids.contains(id)) {
      ids.overlap_error = std::string(kHumanIdsVariable) + " and " + std::string(kMonitoringIdsVariable) +
                          " both contain GitLab user ID " + std::to_string(id);
      break;
    }
  // Until the lists are corrected nobody in either is trusted, whichever step reads the ids.
  if (ids.overlap_error) {
    ids.human_ids.clear();
    ids.monitoring_ids.clear();
  }
  return ids;
}

void note_refill_line(AuthorityIds& ids, const json& event, std::optional<std::string_view> project) {
  // The object test must come first, because `value` throws on any other json type. A json
  // default, unlike a text one, also lets a wrongly typed "event" compare as unequal instead of
  // throwing.
  if (!event.is_object() || event.value("event", json()) != "refill") return;
  const auto named = event.find("project");
  const auto iid = non_negative_member(event, "iid");
  if (named == event.end() || !named->is_string() || !iid) return;
  if (project && *named != *project) return;
  // A line written before the refill kept its floor stands for the first bot add of all.
  const auto floor = json_non_negative(event.value("label_event_floor", json()));
  // Each line appends its own floor, even one equal to an earlier floor, because
  // check_parent_trust lets each entry vouch for at most one add of the label.
  ids.refill_parents[{named->get<std::string>(), *iid}].push_back(floor.value_or(0));
}

std::map<std::pair<std::string, std::uint64_t>, std::vector<std::uint64_t>> read_refill_parents(const Env& env) {
  AuthorityIds ids;
  for (const json& event : read_dispatch_journal(env)) note_refill_line(ids, event);
  return std::move(ids.refill_parents);
}

// An unusable configuration and a list that admits nobody look the same here: both give an empty
// set. A caller that needs the reason has to use check_human_authority.
std::set<std::uint64_t> usable_human_authorities(const Env& env) {
  AuthorityIds ids = read_authority_ids(env);
  return ids.human_usable() ? std::move(ids.human_ids) : std::set<std::uint64_t>{};
}

std::optional<std::string> check_human_authority(const AuthorityIds& ids, std::uint64_t user_id) {
  return check_listed(ids, user_id, true);
}

std::optional<std::string> check_monitoring_producer(const AuthorityIds& ids, std::uint64_t user_id) {
  return check_listed(ids, user_id, false);
}

bool is_monitoring_producer(const AuthorityIds& ids, std::uint64_t user_id) {
  return ids.monitoring_usable() && ids.monitoring_ids.contains(user_id);
}

// Both halves are needed: the label alone can be put on an issue by others, and a producer's issue
// without the label is not an alert.
bool is_monitoring_alert(const IssueRecord& issue, const AuthorityIds& ids) {
  return issue_has_label(issue, "alert") && is_monitoring_producer(ids, issue.author_id);
}

std::optional<std::string> untrusted_author_reason(const AuthorityIds& ids, const IssueRecord& issue) {
  auto refusal = check_human_authority(ids, issue.author_id);
  if (!refusal) return std::nullopt;
  // For an alert the refusal from the monitoring list, when there is one, replaces the human one,
  // so the note names the setting that matters for that kind of issue.
  if (issue_has_label(issue, "alert"))
    if (auto monitoring = check_monitoring_producer(ids, issue.author_id)) refusal = std::move(monitoring);
  return "untrusted author: needs triage (" + *refusal + ")";
}

std::string untrusted_skip_note(std::string_view reason) {
  return "Dispatcher: skipped, " + std::string(reason) +
         ". Labelled `agent::hold`: a person triages it and removes the label (or labels it `agent::ready` as a "
         "Maintainer) for the dispatcher to take it.";
}

// Several owner labels are joined with "+" in the order of the table, not of the issue's labels,
// so the same set of areas gives the same text each time. No owner label at all is an error and
// not an empty area.
std::expected<std::string, std::string> require_owner_area(const IssueRecord& issue) {
  std::vector<std::string> areas;
  for (const OwnerAreaPaths& area : kOwnerAreaTable)
    if (issue_has_label(issue, "owner::" + std::string(area.area))) areas.emplace_back(area.area);
  if (areas.empty())
    return std::unexpected(std::string("no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown"));
  return join_texts(areas, "+");
}

// The lowest number wins: "priority::3" with "priority::1" gives 1. Labels whose rest is not a
// number, such as "priority::high", are passed over, and an issue left with none has no priority.
std::optional<std::uint32_t> issue_priority(const IssueRecord& issue) {
  std::optional<std::uint32_t> best;
  for (std::string_view label : issue.labels) {
    if (!label.starts_with("priority::")) continue;
    // Ten is the length of "priority::", which the test above has just matched.
    label.remove_prefix(10);
    if (label.starts_with('+')) label.remove_prefix(1);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_ascii_digit)) continue;
    std::uint64_t value = 0;
    bool fits = true;
    for (char c : label) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so `value` is below 2^32 before the next multiplication and the
      // 64-bit sum cannot overflow however long the label is. 4294967295 is kept, and 4294967296
      // is ignored like a label that is no number.
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        fits = false;
        break;
      }
    }
    if (fits && (!best || value < *best)) best = static_cast<std::uint32_t>(value);
  }
  return best;
}

std::expected<std::uint64_t, CommandError> read_member_access_level(AccessLevelMemo& memo, const GitLabApi& api,
                                                                    std::uint64_t user_id) {
  if (auto known = memo.find(user_id); known != memo.end()) return known->second;
  auto answer = call_gitlab_project(api, "/members/all/" + std::to_string(user_id));
  if (!answer) return fail(std::move(answer.error()));
  std::uint64_t level = 0;
  // No answer for the user, or an answer without a usable level, counts as level 0, below every
  // threshold used here. That 0 is remembered too, whereas a failed read returns earlier and
  // leaves the memo unchanged, so a later call asks again.
  if (*answer) level = non_negative_member(**answer, "access_level").value_or(0);
  memo[user_id] = level;
  return level;
}

std::expected<LabelEventsRead, CommandError> read_label_events(const GitLabApi& api, std::uint64_t iid) {
  auto events = fetch_notes_paged_or_limit(api, "/issues/" + std::to_string(iid) + "/resource_label_events");
  if (!events) {
    // Too long a history names nobody; a broken one is an error like any other failed read.
    if (events.error().past_limit) return LabelEventsRead{std::nullopt, true, {}};
    return fail(std::move(events.error().error));
  }
  // The setter is taken before the events are moved out on the next line; swapping the two would
  // search an emptied list.
  LabelEventsRead read{newest_add_by(*events, kReadyLabel), false, {}};
  read.events = std::move(*events);
  return read;
}

// The highest event id seen so far, with which a later add can be told from those already there:
// ids 4, 9 and 7 give 9. An empty history gives 0, but one too long to read gives none, because
// its true highest id is unknown.
std::optional<std::uint64_t> label_event_floor(const LabelEventsRead& read) {
  if (read.incomplete) return std::nullopt;
  std::uint64_t floor = 0;
  for (const json& event : read.events)
    if (const auto id = event.is_object() ? json_non_negative(event.value("id", json())) : std::nullopt)
      floor = std::max(floor, *id);
  return floor;
}

namespace {

// Whether the person who `verb` (set, removed) `label` may widen what the loop does: a human
// authority, not the bot nor a monitoring producer, with Maintainer access.
TrustCheck judge_setter(AccessLevelMemo& memo, const GitLabApi& api, const LabelSetter& setter,
                        std::string_view label, std::string_view verb, std::optional<std::uint64_t> bot_user_id,
                        const AuthorityIds& ids) {
  // The checks that need no request come first, so the access level is read only for a setter who
  // is a listed human. Callers rely on the reason containing the label and do not add it again,
  // except for `agent::ready`, where the plain list refusal is returned.
  const std::string what = std::string(label) + " " + std::string(verb);
  if (setter.user_id == 0)
    return refused("the " + markdown_code(label) + " " + (verb == "set" ? "setter" : "remover") +
                   " has no valid numeric GitLab user ID");
  if (bot_user_id && *bot_user_id == setter.user_id) return refused(what + " by the bot " + setter.username);
  if (is_monitoring_producer(ids, setter.user_id))
    return refused(what + " by monitoring producer ID " + std::to_string(setter.user_id) + " (" + setter.username +
                   "); a human cannot be inferred");
  if (auto refusal = check_human_authority(ids, setter.user_id))
    return refused(label == kReadyLabel ? *refusal : what + " by " + setter.username + ": " + *refusal);
  auto level = read_member_access_level(memo, api, setter.user_id);
  if (!level) return fail(std::move(level.error()));
  if (*level < kMaintainerAccess)
    return refused(what + " by " + setter.username + " (access " + std::to_string(*level) +
                   "), Maintainer (40) needed");
  return std::optional<TrustRefusal>();
}

// Whether an add of `agent::ready` older than the newest one was made by a person who may
// approve: the setter check passed by someone else than the bot.
std::expected<bool, CommandError> approved_before_newest_ready(AccessLevelMemo& memo, const GitLabApi& api,
                                                              const LabelEventsRead& read, std::uint64_t bot_user_id,
                                                              const AuthorityIds& ids) {
  // The newest add is only located so that the search can start before it; it is the add whose
  // standing is in question and cannot vouch for itself.
  auto newest = std::find_if(read.events.rbegin(), read.events.rend(),
                             [](const json& event) { return is_label_add(event, kReadyLabel); });
  if (newest == read.events.rend()) return false;
  for (auto it = std::next(newest); it != read.events.rend(); ++it) {
    if (!is_label_add(*it, kReadyLabel)) continue;
    const LabelSetter setter = setter_of(*it);
    if (setter.user_id == bot_user_id) continue;
    // An empty result from judge_setter means no objection, hence the negation. A refused setter
    // does not end the search, because an even older add may still be a valid approval, but a
    // failed read does.
    if (!TAVREL_TRY(judge_setter(memo, api, setter, kReadyLabel, "set", bot_user_id, ids))) return true;
  }
  return false;
}

}  // namespace

TrustCheck check_label_setter(AccessLevelMemo& memo, const GitLabApi& api, const LabelEventsRead& read,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids) {
  // Has to precede the setter test: a history over the limit also has no setter, and would
  // otherwise be reported as a label without any event and without the incomplete mark.
  if (read.incomplete) return refused(std::string(kIncompleteLabelHistory), true);
  if (!read.setter) return refused("agent::ready has no label event to say who set it");
  return judge_setter(memo, api, *read.setter, kReadyLabel, "set", bot_user_id, ids);
}

TrustCheck check_label_setter(AccessLevelMemo& memo, const GitLabApi& api, std::uint64_t iid,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids) {
  auto read = read_label_events(api, iid);
  if (!read) return fail(std::move(read.error()));
  return check_label_setter(memo, api, *read, bot_user_id, ids);
}

namespace {

// The owner labels that count on the one issue a bot's issue is linked to, when it has exactly
// one and that one is not the bot's: what a split may hand its children. None without such a
// parent.
std::expected<std::optional<std::pair<std::uint64_t, std::vector<std::string>>>, CommandError> split_parent_owner_labels(
    AccessLevelMemo& memo, const GitLabApi& api, const IssueRecord& child, std::optional<std::uint64_t> bot_user_id,
    const AuthorityIds& ids) {
  using Found = std::optional<std::pair<std::uint64_t, std::vector<std::string>>>;
  const auto links = TAVREL_TRY(call_gitlab_project_array(api, "/issues/" + std::to_string(child.iid) + "/links"));
  // With no link or several there is no single issue to take areas from, so the result is none and
  // not an empty list.
  if (!links || links->size() != 1) return Found();
  const auto parent_iid = non_negative_member((*links)[0], "iid");
  if (!parent_iid) return Found();
  // The parent as GitLab holds it now, not as the link shows it.
  const auto body = TAVREL_TRY(call_gitlab_project(api, "/issues/" + std::to_string(*parent_iid)));
  const auto parent = body ? read_issue_record(*body) : std::nullopt;
  // A parent that cannot be read or is the bot's own gives its number with an empty list. That
  // list matches no label, so the caller refuses the child's owner labels that no person set.
  if (!parent || (bot_user_id && parent->author_id == *bot_user_id)) return Found(std::pair(*parent_iid, std::vector<std::string>()));
  const LabelEventsRead history = TAVREL_TRY(read_label_events(api, parent->iid));
  // Calls back into the function that called this one, and ends after one level: the parent is not
  // the bot's issue, so its own labels are never checked against a further parent.
  TrustedLabels counted = TAVREL_TRY(trusted_owner_labels(memo, api, history, *parent, bot_user_id, ids));
  // Labels other than owner labels pass through trusted_owner_labels unjudged, so they have to be
  // dropped here before the list can stand for the parent's areas.
  std::erase_if(counted.labels, [](const std::string& label) { return !label.starts_with("owner::"); });
  return Found(std::pair(parent->iid, std::move(counted.labels)));
}

}  // namespace

std::expected<TrustedLabels, CommandError> trusted_owner_labels(AccessLevelMemo& memo, const GitLabApi& api,
                                                                const LabelEventsRead& read, const IssueRecord& issue,
                                                                std::optional<std::uint64_t> bot_user_id,
                                                                const AuthorityIds& ids) {
  // The bot keeps the owner labels of its own incident as the failing areas change (a failing job
  // holds every area), and of its ledger the one a sync gives it. Every author holds the bot's
  // token too: any other owner label on the ledger, even one it was filed with, needs a person.
  const bool incident = TAVREL_TRY(is_loop_red_main_incident(api, bot_user_id, issue));
  const bool ledger = !incident && is_trusted_hardening_ledger(issue, bot_user_id);
  // Read on the first owner label that needs it.
  std::optional<std::optional<std::pair<std::uint64_t, std::vector<std::string>>>> parent;
  TrustedLabels out;
  for (const std::string& label : issue.labels) {
    if (!label.starts_with("owner::")) {
      out.labels.push_back(label);
      continue;
    }
    // Without the full history no owner label can be tied to its setter, so each one is refused
    // with that reason while the other labels are still returned.
    if (read.incomplete) {
      out.refused.push_back(label + ": " + std::string(kIncompleteLabelHistory));
      continue;
    }
    const std::optional<AddedBy> added = newest_add_event(read.events, label);
    const bool bots_own = incident || (ledger && label == kLedgerOwnerLabel);
    // A label without an add event was there when the issue was filed, so it stands on the author.
    // The ledger is the exception, where only its own owner label passes this way.
    bool counts = !added && (!ledger || bots_own);
    // An add by the author at creation counts as filing the issue with the label. With the issue
    // created at second 100, an add at 101 counts and one at 102 goes to the setter check. A user
    // id of 0 is excluded so that two unknown ids cannot match each other.
    if (added && added->setter.user_id != 0 && added->setter.user_id == issue.author_id && added->at &&
        issue.created_at && *added->at <= *issue.created_at + kCreationSkew && (!ledger || bots_own))
      counts = true;
    if (added && bots_own && bot_user_id && added->setter.user_id == *bot_user_id) counts = true;
    // Reached only for a ledger label other than its own, as any other label without an event
    // already counts. It must come before the setter check, which reads the event.
    if (!counts && !added) {
      out.refused.push_back(label + ": not a label the loop gives its ledger, and no label event names who set it");
      continue;
    }
    if (!counts) {
      auto judged = TAVREL_TRY(judge_setter(memo, api, added->setter, label, "set", bot_user_id, ids));
      if (judged) {
        out.refused.push_back(judged->reason);
        continue;
      }
    }
    // A bot's child was filed by a planner, which holds the bot's token as every author does: it
    // keeps only the areas its parent's trusted labels give, and those a person set on it.
    const bool bots_child = bot_user_id && issue.author_id == *bot_user_id && !incident && !ledger;
    // An add by somebody else than the bot has passed the setter check or belongs to no bot's
    // child, so only labels without an event or added by the bot are compared with the parent's.
    if (bots_child && (!added || added->setter.user_id == *bot_user_id)) {
      // The outer optional says whether the parent was looked up, the inner one what was found, so
      // a lookup that finds nothing is not repeated for the next label.
      if (!parent) parent = TAVREL_TRY(split_parent_owner_labels(memo, api, issue, bot_user_id, ids));
      if (*parent && std::ranges::find((*parent)->second, label) == (*parent)->second.end()) {
        out.refused.push_back(label + ": filed with the bot's token and not an owner label of its parent #" +
                              std::to_string((*parent)->first));
        continue;
      }
    }
    out.labels.push_back(label);
  }
  return out;
}

TrustCheck check_hold_removal(AccessLevelMemo& memo, const GitLabApi& api, const LabelEventsRead& read,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids) {
  // Ends on the last hold removal that no later add of `agent::ready` follows. For remove, ready
  // nothing is left to judge, while for remove, ready, remove the second removal is judged. This
  // depends on the events being oldest first.
  const json* removal = nullptr;
  for (const json& event : read.events) {
    if (is_label_change(event, "remove", kHoldLabel)) removal = &event;
    else if (is_label_change(event, "add", kReadyLabel)) removal = nullptr;
  }
  if (!removal) return std::optional<TrustRefusal>();
  return judge_setter(memo, api, setter_of(*removal), kHoldLabel, "removed", bot_user_id, ids);
}

namespace {

// The project path as the journal names it: the handle's, every "%2F" back to "/".
std::string unescape_project(std::string_view escaped) {
  // Turns "g%2Fp" into "g/p", the form under which refill lines are keyed. Without it the lookup
  // in refill_parents would find nothing and a split made by the refill would be refused. Other
  // escapes are copied as they stand.
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.substr(i, 3) == "%2F") {
      out.push_back('/');
      i += 2;
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

}  // namespace

// Accepts a child whose one linked issue is by a listed, non-bot person with Developer access, and
// which was filed while that parent carried a `plan::split` that counts. The identity checks come
// first, so the parent's label history is read only when its author qualifies.
TrustCheck check_parent_trust(AccessLevelMemo& memo, const GitLabApi& api, const IssueRecord& issue,
                              std::optional<std::uint64_t> bot_user_id, const AuthorityIds& ids) {
  // An answer that is no list is no link: the issue is refused, not the whole check failed.
  auto links = call_gitlab_project_list_or_none(api, "/issues/" + std::to_string(issue.iid) + "/links");
  if (!links) return fail(std::move(links.error()));
  const json list = *links ? **links : json::array();
  if (list.size() != 1) return refused("not linked to exactly one parent issue");
  const json& link = list[0];
  const auto parent = non_negative_member(link, "iid");
  if (!parent) return refused("its link has no issue number");
  const std::string name = "parent #" + std::to_string(*parent);
  const auto project = non_negative_member(link, "project_id");
  // Issue numbers are unique only within a project, and the calls below look the number up in this
  // one. A link into another project would otherwise be judged by an unrelated issue's history.
  if (!issue.project_id || !project || *project != *issue.project_id) return refused(name + " is not in this project");
  const json* author = member(link, "author");
  const auto author_id = author ? non_negative_member(*author, "id") : std::nullopt;
  if (!author_id || *author_id == 0) return refused(name + " has no valid numeric GitLab user ID");
  const std::string username = trust_text_member(*author, "username").value_or("?");
  // Read before the bot and list checks although they do not depend on it, because their messages
  // quote the level.
  auto level = read_member_access_level(memo, api, *author_id);
  if (!level) return fail(std::move(level.error()));
  const std::string access = "(access " + std::to_string(*level) + ")";
  if (bot_user_id && *bot_user_id == *author_id)
    return refused(name + " is by " + username + " " + access + ", a non-bot Developer (30) is needed");
  if (auto refusal = check_human_authority(ids, *author_id))
    return refused(name + " is not trusted: " + *refusal + "; access " + std::to_string(*level));
  if (*level < kDeveloperAccess) return refused(name + " is by " + username + " " + access + ", a Developer (30) is needed");
  // Every author holds the bot's token, so it can label any issue plan::split and file a child
  // for it: a child counts only when it was filed while the parent carried a split that a person
  // made, or the loop's own refill of that very parent.
  // The parent's history as GitLab holds it; a parent GitLab does not show (404) has none.
  LabelEventsRead history;
  if (auto events = fetch_notes_paged_or_limit(api, "/issues/" + std::to_string(*parent) + "/resource_label_events")) {
    history.events = std::move(*events);
  } else if (events.error().past_limit) {
    history.incomplete = true;
  } else if (!events.error().not_found) {
    return fail(std::move(events.error().error));
  }
  if (history.incomplete) return refused(name + ": " + std::string(kIncompleteLabelHistory), true);
  // The refill's own add is the first bot add above the floor its line journaled; one line
  // counts one add, so a label the bot's token puts back later rests on nothing.
  std::set<std::uint64_t> refill_adds;
  // For each floor the earliest bot add with a higher id is taken. With floor 10 and bot adds 12
  // and 20, only 12 counts. Floors 10 and 11 both lead to 12, which the set holds once, so they do
  // not let 20 through.
  if (const auto it = ids.refill_parents.find({unescape_project(api.project), *parent}); it != ids.refill_parents.end())
    for (const std::uint64_t floor : it->second)
      for (const json& event : history.events)
        if (is_label_add(event, "plan::split") && bot_user_id && setter_of(event).user_id == *bot_user_id)
          if (const auto id = json_non_negative(event.value("id", json())); id && *id > floor) {
            refill_adds.insert(*id);
            break;
          }
  std::optional<std::int64_t> open_at;  // the counted split in force, from its add
  // Kept after the split is removed, and used only to choose the final message: filed before the
  // first counted split, or outside the periods when one was in force.
  std::optional<std::int64_t> first_counted_at;
  bool any_add = false, any_counted = false;
  std::optional<std::string> why;
  // The period includes its start and excludes its end. For a split added at 100 and removed at
  // 200, a child filed at 100 or 199 is inside and one filed at 200 is not. Without an open split
  // or a creation time the answer is no.
  const auto filed_within = [&](std::optional<std::int64_t> until) {
    return open_at && issue.created_at && *issue.created_at >= *open_at && (!until || *issue.created_at < *until);
  };
  for (const json& event : history.events) {
    const auto created = trust_text_member(event, "created_at");
    const auto seconds = created ? parse_rfc3339_seconds(*created) : std::nullopt;
    const std::optional<std::int64_t> at = seconds ? std::optional<std::int64_t>(static_cast<std::int64_t>(*seconds)) : std::nullopt;
    // The events are replayed in order: an add that counts opens a period, and a removal closes it
    // after the child has been tested against it.
    if (is_label_add(event, "plan::split")) {
      any_add = true;
      const LabelSetter setter = setter_of(event);
      std::optional<TrustRefusal> refusal;
      if (bot_user_id && setter.user_id == *bot_user_id) {
        const auto id = json_non_negative(event.value("id", json()));
        // A bot add without an id cannot be matched to a journaled refill, so it is refused like
        // one the refill did not make.
        if (!id || !refill_adds.contains(*id))
          refusal = TrustRefusal{"plan::split on " + name + " was added by the bot " + setter.username +
                                 ", not by the loop's refill"};
      } else if (auto unlisted = check_human_authority(ids, setter.user_id)) {
        refusal = TrustRefusal{"plan::split on " + name + " was added by " + setter.username + ", who is not trusted: " +
                               *unlisted};
      } else if (TAVREL_TRY(read_member_access_level(memo, api, setter.user_id)) < kDeveloperAccess) {
        refusal = TrustRefusal{"plan::split on " + name + " was added by " + setter.username +
                               ", a Developer (30) is needed"};
      }
      // An add without a readable time cannot open a period, even when its setter passes, since
      // there would be nothing to compare the child's creation with.
      if (refusal || !at) {
        why = refusal ? refusal->reason : "plan::split on " + name + " has no time";
        open_at.reset();
        continue;
      }
      any_counted = true;
      if (!first_counted_at) first_counted_at = at;
      // A second counted add while a period is open keeps the earlier start, so a child filed
      // between the two still falls inside.
      if (!open_at) open_at = at;
    } else if (is_label_change(event, "remove", "plan::split")) {
      // When the removal has no readable time the period's own start becomes its end. The period
      // is then empty and nobody is accepted on a guess about when it closed.
      if (filed_within(at ? at : open_at)) return std::optional<TrustRefusal>();
      open_at.reset();
    }
  }
  // The label was still on the parent after the last event, so the period has no end and only its
  // start is tested.
  if (filed_within(std::nullopt)) return std::optional<TrustRefusal>();
  if (!any_add) return refused(name + " never had plan::split");
  // `why` is set here: each add either counts or records a reason, and at this point there was an
  // add but none that counted. The last recorded reason is the one given.
  if (!any_counted) return refused(*why);
  if (!issue.created_at || *issue.created_at < *first_counted_at)
    return refused("created before " + name + " was labelled plan::split");
  return refused("not created while " + name + " carried plan::split");
}

// The exemptions run before any setter is examined, so incidents, the ledger and monitoring alerts
// need no `agent::ready` history. `read` must be the history of this same issue, because its
// setter and events are used without a check.
TrustCheck read_issue_approval(AccessLevelMemo& memo, const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                               const AuthorityIds& ids, const IssueRecord& issue, const LabelEventsRead& read) {
  if (TAVREL_TRY(is_loop_red_main_incident(api, bot_user_id, issue))) return std::optional<TrustRefusal>();
  if (is_trusted_hardening_ledger(issue, bot_user_id)) return std::optional<TrustRefusal>();
  if (is_monitoring_alert(issue, ids)) return std::optional<TrustRefusal>();
  const bool by_bot = bot_user_id && *bot_user_id == issue.author_id;
  // Limited to issues by others: a bot's own issue with the bot's label goes on to the setter
  // check, is refused there, and can still be approved through its parent.
  if (!by_bot && bot_user_id && read.setter && read.setter->user_id == *bot_user_id) {
    // Every author holds the bot's token: its add is the loop's own re-ready only of an issue a
    // person approved before it.
    if (TAVREL_TRY(approved_before_newest_ready(memo, api, read, *bot_user_id, ids))) return std::optional<TrustRefusal>();
    return refused("agent::ready set by the bot " + read.setter->username + " without a person's approval before it");
  }
  auto setter = check_label_setter(memo, api, read, bot_user_id, ids);
  // Returns at once on a failed read, on approval, or when the issue is not the bot's, as only a
  // bot's issue may fall back on its parent.
  if (!setter || !*setter || !by_bot) return setter;
  auto parent = check_parent_trust(memo, api, issue, bot_user_id, ids);
  if (!parent || !*parent) return parent;
  // Both routes failed, so both reasons are given. The incomplete mark is taken from the setter
  // check alone.
  return refused((*setter)->reason + "; " + (*parent)->reason, (*setter)->incomplete);
}

TrustCheck read_issue_approval(AccessLevelMemo& memo, const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                               const AuthorityIds& ids, const IssueRecord& issue) {
  // Repeats the exemptions so that an exempt issue costs no read of its label history. The
  // incident test stands last because it is the one that takes the API handle and can fail; the
  // two before it use only what is already loaded.
  if (is_trusted_hardening_ledger(issue, bot_user_id) || is_monitoring_alert(issue, ids) ||
      TAVREL_TRY(is_loop_red_main_incident(api, bot_user_id, issue)))
    return std::optional<TrustRefusal>();
  // One read of the history serves both the bot's own approval and the setter check.
  auto read = read_label_events(api, issue.iid);
  if (!read) return fail(std::move(read.error()));
  return read_issue_approval(memo, api, bot_user_id, ids, issue, *read);
}

}  // namespace tavrel
