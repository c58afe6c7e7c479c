/*
 * Looks for alert issues that monitoring closed and then reopened while the dispatcher's earlier
 * `needs::human` still stood, and files a separate issue for the new incident. `handle_incidents`
 * drives each issue through its steps: read the history, find the latest closure and reopening,
 * check the fingerprints, look for an earlier result, then file and note. A marker built from the
 * event ids ties the passes together, since it goes into the new issue's description and into the
 * note on the old issue. The issue has to be filed before the note, because the note is what marks
 * a generation as done. A history that does not fit is reported as "left", with nothing written to
 * GitLab.
 */
#include "cli/src/services/loop_gitlab/incidents.hpp"

#include <algorithm>
#include <atomic>
#include <future>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/state_events.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::string_view kNewIncidentReason =
    "a resolved generation's escalation is kept; the new incident gets its own issue";

// A value that is no object, a missing key and a value that is not a string all give none, so
// callers can treat them alike as malformed.
std::optional<std::string> text_at(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

std::optional<std::uint64_t> time_at(const json& object) {
  const auto text = text_at(object, "created_at");
  return text ? parse_rfc3339_seconds(*text) : std::nullopt;
}

// A note this step reads: not a system note.
bool is_system_note(const json& note) {
  // Without a boolean `system` field the note counts as an ordinary one, and so does a value that
  // is no object. Both callers therefore also check the author's id.
  const auto system = note.is_object() ? note.find("system") : note.end();
  return system != note.end() && system->is_boolean() && system->get<bool>();
}

// The closing marker is sought only up to the next opening one, so an unclosed entry is dropped
// and does not swallow its neighbour. With entry `a` left unclosed and entry `b` closed after it,
// the result is just `b`.
std::vector<std::string> recorded_fingerprints(std::string_view description) {
  constexpr std::string_view kOpen = "<!-- alert-fingerprint: ";
  std::vector<std::string> found;
  for (auto start = description.find(kOpen); start != std::string_view::npos;) {
    const auto from = start + kOpen.size();
    const auto next = description.find(kOpen, from);
    const auto close = description.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from)
                           .find(" -->");
    if (close != std::string_view::npos) found.emplace_back(trim_ascii_space(description.substr(from, close)));
    start = next;
  }
  return found;
}

json left_item(std::uint64_t iid, std::string_view reason) {
  return {{"iid", iid}, {"action", "left"}, {"applied", false}, {"reason", reason}};
}

// `new_iid` is JSON rather than a number because it may be null: in a run that does not apply, or
// when GitLab's answer carries no `iid`.
json new_item(std::uint64_t iid, bool applied, json new_iid, const IncidentGeneration& generation) {
  return {{"iid", iid},
          {"action", "new_incident_issue"},
          {"applied", applied},
          {"new_iid", std::move(new_iid)},
          {"closed_at", format_unix_time(generation.closed_at)},
          {"reopened_at", format_unix_time(generation.reopened_at)},
          {"reason", kNewIncidentReason}};
}

// The issue an earlier pass filed for this generation, or a new one.
std::expected<json, std::string> find_or_file_issue(const GitLabApi& api, const IncidentAuthorities& who,
                                                    const IssueRecord& issue, const IncidentGeneration& generation,
                                                    const std::string& marker) {
  // The search covers closed issues too, so an escalation somebody has already closed is not filed
  // a second time.
  const auto found = get_gitlab_project_array(api, "/issues", {{"search", marker}, {"in", "description"}, {"state", "all"}});
  if (!found) return std::unexpected("the search for an earlier new issue failed: " + found.error().message);
  std::vector<json> earlier;
  // The search may also return issues in which others quote the marker; only those the dispatcher
  // wrote count.
  for (const json& candidate : *found)
    if (is_generation_escalation(who.dispatcher_id, marker, candidate)) earlier.push_back(candidate);
  if (earlier.size() > 1) return std::unexpected(std::string("several issues already carry this generation's marker"));
  if (earlier.size() == 1) return earlier.front();
  std::string labels;
  for (const auto& label : issue.labels) {
    // The loop's own state stays on the old issue. The new one starts without `needs::human`, so
    // as filed it does not pass the filter in `handle_incidents` and is not itself treated as a
    // reopened incident.
    if (label.starts_with("agent::") || label == "needs::human") continue;
    if (!labels.empty()) labels += ',';
    labels += label;
  }
  const std::string iid = std::to_string(issue.iid);
  // The marker must be part of the description, since the search above looks only there on the
  // next pass.
  const std::string description = marker + "\nNew monitoring incident on #" + iid + " (closed " +
                                  format_unix_time(generation.closed_at) + ", reopened " +
                                  format_unix_time(generation.reopened_at) + "). The previous generation's " +
                                  "`needs::human` and history stay on #" + iid + "; this issue escalates the new one.";
  auto filed = send_gitlab_project_json(api, "POST", "/issues",
                                        json{{"title", issue.title}, {"description", description}, {"labels", labels}});
  if (!filed) return std::unexpected("the new issue was not created: " + filed.error().message);
  return *filed;
}

}  // namespace

std::expected<IncidentHistory, CommandError> read_incident_history(const GitLabApi& api, std::uint64_t iid) {
  // The three lists are read at once (the client takes requests from several threads). Every
  // read is bounded by the client's own limits and the step waits for all three, so no read
  // outlives the call; of several failures the one that came first is the result.
  struct Read {
    std::expected<std::vector<json>, CommandError> list;
    // The place in which this read finished, from 1 to 3. It is used to pick the earliest failure.
    std::uint64_t finished = 0;
  };
  const std::string issue = "/issues/" + std::to_string(iid);
  const std::optional<std::string> request_id = current_request_id();
  std::atomic<std::uint64_t> finished{0};
  const auto start = [&](std::string path) {
    // `path` is copied because the parameter of `start` is gone by the time the task runs. The
    // others are captured by reference and have to live until the last `get()` returns.
    return start_async_task([&api, &finished, &request_id, path] {
      // The request id was taken on the calling thread; each task opens its own scope with it, so
      // all three reads run under the caller's id.
      std::optional<RequestScope> scope;
      if (request_id) scope.emplace(*request_id);
      Read read{fetch_notes_paged(api, path)};
      read.finished = ++finished;
      return read;
    }, std::launch::async | std::launch::deferred);
  };
  auto state_events = start(issue + "/resource_state_events");
  auto label_events = start(issue + "/resource_label_events");
  auto notes = start(issue + "/notes");
  // The order here must match the fields of `IncidentHistory`, because the return below moves the
  // lists by index.
  Read reads[] = {state_events.get(), label_events.get(), notes.get()};
  const Read* failed = nullptr;
  for (const Read& read : reads)
    if (!read.list && (!failed || read.finished < failed->finished)) failed = &read;
  if (failed) return std::unexpected(failed->list.error());
  return IncidentHistory{std::move(*reads[0].list), std::move(*reads[1].list), std::move(*reads[2].list)};
}

// Three outcomes: nothing when the issue has no state events, a text when the history does not
// prove a clean new incident, or the last closure and reopening. With closures at 10 and 30 and
// reopenings at 20 and 40, the generation is 30 to 40, and the dispatcher's `needs::human` must
// date from before 30.
std::variant<std::monostate, IncidentGeneration, std::string> find_incident_generation(
    const IncidentAuthorities& who, const std::vector<json>& state_events, const std::vector<json>& label_events) {
  if (state_events.empty()) return std::monostate{};
  const auto read = read_issue_state_events(json(state_events));
  if (!read) return std::string("a state event is malformed");
  const std::vector<IssueStateEvent>& states = *read;
  // This covers the whole history, not only the last pair: a single closure by a person long ago
  // is enough to leave the issue alone.
  for (const auto& state : states)
    if (!who.monitoring_ids.contains(state.user_id))
      return std::string("a state change is by an actor that is not a monitoring producer");
  // Equal times are refused as well, since they do not tell which event came first.
  for (std::size_t i = 1; i < states.size(); ++i)
    if (states[i].created_at <= states[i - 1].created_at)
      return std::string("state events share a time or are out of order");
  // Even positions must be closures and odd ones reopenings. An even number of events then means
  // the last one is a reopening, and as the list is not empty there are at least two, so the index
  // `size() - 2` below exists.
  bool alternates = states.size() % 2 == 0;
  for (std::size_t i = 0; alternates && i < states.size(); ++i) alternates = states[i].reopened == (i % 2 == 1);
  if (!alternates) return std::string("the closures and reopenings do not alternate from a closure");
  const IssueStateEvent& closure = states[states.size() - 2];
  const IssueStateEvent& reopening = states.back();
  const auto closed_at = static_cast<std::uint64_t>(closure.created_at);

  // Zero means no hold event was seen; any real event time is later.
  std::uint64_t latest_hold = 0;
  struct LabelChange {
    std::uint64_t at = 0, actor = 0;
    bool added = false;
  };
  std::optional<LabelChange> latest_human;
  for (const json& event : label_events) {
    const auto at = time_at(event);
    const auto actor = nested_id(event, "user", "id");
    // A label that is null or missing gives no name, which makes the event malformed and leaves
    // the issue.
    const auto name = event.is_object() ? text_at(event.value("label", json()), "name") : std::nullopt;
    const auto action = text_at(event, "action");
    if (!at || !actor || !name || !action) return std::string("a label event is malformed");
    if (*action != "add" && *action != "remove") return std::string("a label event has an unknown action");
    // An event in the same second as the closure counts as after it. If the dispatcher's id is
    // unset, the comparison matches nobody, because `actor` holds a value here.
    if (*at >= closed_at && actor != who.dispatcher_id && !who.monitoring_ids.contains(*actor))
      return std::string("a person changed a label after the closure");
    // Adding and removing a hold both move this time, since the action is not looked at.
    // `needs::human` must therefore be newer than the end of a hold too.
    if (*name == "agent::hold") latest_hold = std::max(latest_hold, *at);
    if (*name == "needs::human") {
      // Only the newest event is kept, so the times must strictly increase for "latest" to mean
      // anything.
      if (latest_human && *at <= latest_human->at)
        return std::string("`needs::human` events share a time or are out of order");
      latest_human = LabelChange{*at, *actor, *action == "add"};
    }
  }
  // All comparisons are strict. With a hold removed at 15 and the closure at 20, `needs::human`
  // added at 16 to 19 passes, while 15 and 20 do not. A later removal by anyone also fails,
  // because the latest event is then no addition.
  if (!latest_human || !latest_human->added || latest_human->actor != who.dispatcher_id ||
      latest_human->at >= closed_at || latest_human->at <= latest_hold)
    return std::string("the dispatcher's `needs::human` is not the latest, before the closure, with no hold since");
  return IncidentGeneration{closure.id, reopening.id, closed_at, static_cast<std::uint64_t>(reopening.created_at)};
}

// Gives the reason to leave the issue, or none when monitoring's notes since the closure name at
// most one fingerprint, and that one is recorded in the description.
std::optional<std::string> check_generation_fingerprints(std::string_view description, const std::vector<json>& notes,
                                                         const IncidentAuthorities& who, std::uint64_t closed_at) {
  const auto recorded = recorded_fingerprints(description);
  std::vector<std::string> named;
  for (const json& note : notes) {
    const auto author = nested_id(note, "author", "id");
    if (is_system_note(note) || !author || !who.monitoring_ids.contains(*author)) continue;
    // A note without a readable time counts as time 0, so it falls before the closure and is
    // skipped.
    if (time_at(note).value_or(0) < closed_at) continue;
    const auto body = text_at(note, "body");
    if (!body) continue;
    // Only the start of the whole note is compared, not the start of each line.
    if (body->starts_with("Also firing")) return std::string("a fingerprint new to the group fired; it needs an explicit mapping");
    std::string_view rest = *body;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // After the last line `rest` becomes empty, which ends the loop even when the note has no
      // final line break.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("Fingerprint: ")) continue;
      // 13 is the length of "Fingerprint: ", the prefix checked just above.
      const std::string fingerprint(trim_ascii_space(line.substr(13)));
      if (std::find(recorded.begin(), recorded.end(), fingerprint) == recorded.end())
        return std::string("a note names a fingerprint the description does not record");
      // Repeats count once: two notes naming `a1` leave one entry and pass, while a further note
      // naming `b2` makes two and is refused below.
      if (std::find(named.begin(), named.end(), fingerprint) == named.end()) named.push_back(fingerprint);
    }
  }
  if (named.size() >= 2) return std::string("the new generation names several fingerprints; they need an explicit mapping");
  return std::nullopt;
}

// The same closure and reopening give the same text on every pass, which is how later passes
// recognise their own work. Issue 7 with events 31 and 35 gives `tavrel-incident:7:31:35`; the
// closing part after it keeps 35 from matching 351. A change of format would hide the markers
// already written.
std::string incident_marker(std::uint64_t iid, const IncidentGeneration& generation) {
  return "<!-- tavrel-incident:" + std::to_string(iid) + ":" + std::to_string(generation.closed_event) + ":" +
         std::to_string(generation.reopened_event) + " -->";
}

bool is_generation_escalation(std::optional<std::uint64_t> dispatcher_id, std::string_view marker, const json& issue) {
  const auto author = nested_id(issue, "author", "id");
  const auto description = text_at(issue, "description");
  // The id is tested first because two empty optionals compare equal: without that test, an issue
  // with no readable author would match an unknown dispatcher.
  return dispatcher_id && author == dispatcher_id && description && description->find(marker) != std::string::npos;
}

// Returns an entry for each issue that was left, filed or would be filed. Issues filtered out,
// never closed or already handled add none.
std::vector<json> handle_incidents(JournalContext& journal, const GitLabApi& api, std::string_view project,
                                   const IncidentAuthorities& who, bool apply) {
  std::vector<json> items;
  // Without this id neither the dispatcher's label nor its earlier notes can be recognised, so no
  // alert is looked at.
  if (!who.dispatcher_id) return items;
  const auto alerts = list_open_issues_by_label(api, "alert");
  if (!alerts) return items;
  for (const IssueRecord& issue : *alerts) {
    if (!issue_has_label(issue, "needs::human") || issue_has_label(issue, "agent::hold") ||
        !issue_has_label(issue, "alert") || !who.monitoring_ids.contains(issue.author_id))
      continue;
    const std::string hash = "#" + std::to_string(issue.iid);
    const auto history = read_incident_history(api, issue.iid);
    if (!history) {
      journal.out.emit_warning(hash + ": incident history is incomplete; nothing changed");
      items.push_back(left_item(issue.iid, "its history could not be read completely"));
      continue;
    }
    const auto found = find_incident_generation(who, history->state_events, history->label_events);
    if (std::holds_alternative<std::monostate>(found)) continue;
    if (const auto* reason = std::get_if<std::string>(&found)) {
      items.push_back(left_item(issue.iid, *reason));
      continue;
    }
    const IncidentGeneration& generation = std::get<IncidentGeneration>(found);
    if (auto reason = check_generation_fingerprints(issue.description, history->notes, who, generation.closed_at)) {
      items.push_back(left_item(issue.iid, *reason));
      continue;
    }
    const std::string marker = incident_marker(issue.iid, generation);
    // The note is the last write of a successful pass, so finding it means the new issue exists.
    // The same marker in a system note or in somebody else's note does not count.
    const bool handled = std::any_of(history->notes.begin(), history->notes.end(), [&](const json& note) {
      const auto body = text_at(note, "body");
      return !is_system_note(note) && nested_id(note, "author", "id") == who.dispatcher_id && body &&
             body->find(marker) != std::string::npos;
    });
    if (handled) continue;
    // Everything up to here only reads, so a run without `apply` makes the same decisions and
    // stops before the first write.
    if (!apply) {
      items.push_back(new_item(issue.iid, false, nullptr, generation));
      continue;
    }
    // If the note fails after the issue was filed, the next pass finds that issue by its marker
    // and only has to post the note. In the opposite order, a failure in between would mark the
    // generation as handled with no issue filed.
    auto escalated = find_or_file_issue(api, who, issue, generation, marker);
    if (escalated) {
      const auto url = text_at(*escalated, "web_url");
      const auto noted = post_issue_note(api, issue.iid,
                                         marker + "\nDispatcher: a new incident generation reopened this issue; it is "
                                                  "escalated in " +
                                             url.value_or("a new issue") + ". This issue and its labels are unchanged.");
      // Turning the result into an error sends a failed note down the same path as a failed
      // filing.
      if (!noted) escalated = std::unexpected("the note on " + hash + " failed: " + noted.error().message);
    }
    if (!escalated) {
      journal.out.emit_warning(hash + ": " + escalated.error() + "; left for the next pass");
      items.push_back(left_item(issue.iid, escalated.error()));
      continue;
    }
    const json new_iid = escalated->is_object() ? escalated->value("iid", json()) : json();
    items.push_back(new_item(issue.iid, true, new_iid, generation));
    // Reached only after both the issue and the note succeeded, so a generation left for the next
    // pass is not journaled yet.
    append_dispatch_event(journal, json{{"event", "incident_generation"},
                                        {"project", project},
                                        {"iid", issue.iid},
                                        {"closed_event", generation.closed_event},
                                        {"reopened_event", generation.reopened_event},
                                        {"new_iid", new_iid}});
  }
  return items;
}

}  // namespace tavrel
