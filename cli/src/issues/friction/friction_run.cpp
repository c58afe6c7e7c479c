/*
 * Plans and makes the GitLab writes that keep one issue per recurring tool error, as a step of
 * housekeeping. A run first looks through the journal's tool errors and earlier digests to decide
 * whether it is due, then reads the tracked issues, plans actions from both, and sends them one by
 * one. The journal is also the state between runs: the event appended at the end is what spaces
 * the next run. Errors travel as std::expected up to that last step, where they become a warning
 * and a field of the event.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/friction/friction_digest.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::size_t kFrictionPageSize = 100;
// A full page asks for another: 99 issues take one request, 100 take two, and from 1000 on the
// reading stops at ten.
constexpr std::size_t kFrictionPages = 10;

// Where `name` is next spelled in `text` from `from` on; npos where it is not.
std::size_t find_spelling(std::string_view text, std::size_t from, std::string_view name) {
#if defined(__GLIBC__)
  // The C library's search, several times faster on a long text than a generic one.
  const void* hit = ::memmem(text.data() + from, text.size() - from, name.data(), name.size());
  // The offset counts from the start of `text`, not from `from`, as std::string_view::find does.
  // `from` must not exceed text.size(), or the length passed above wraps.
  return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
#else
  return text.find(name, from);
#endif
}

// The type is checked before get_ref, which throws on a value that is not a string.
bool event_is(const json& event, std::string_view name) {
  const auto it = event.find("event");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == name;
}

std::expected<std::vector<FrictionIssue>, CommandError> read_friction_issues(const GitLabApi& api) {
  // Issues a page hid would have their signatures filed again.
  const PeerPages pages = TAVREL_TRY(read_gitlab_pages("/issues", kFrictionPageSize, kFrictionPages, [&](std::uint64_t page) {
    // Closed issues are asked for too, so that a signature that returns reopens its issue instead
    // of getting a second one. per_page repeats kFrictionPageSize as text; change both together,
    // because a page shorter than that size ends the paging.
    return get_gitlab_project_array(
        api, "/issues", {{"labels", "friction"}, {"state", "all"}, {"per_page", "100"}, {"page", std::to_string(page)}});
  }));
  std::vector<FrictionIssue> issues;
  for (const json& entry : pages.items)
    if (auto issue = read_friction_issue(entry)) issues.push_back(std::move(*issue));
  return issues;
}

std::expected<void, CommandError> update_friction_issue(const GitLabApi& api, std::uint64_t iid, json body) {
  TAVREL_TRY(send_gitlab_project_json(api, "PUT", fmt::format("/issues/{}", iid), body));
  return {};
}

std::expected<void, CommandError> make_friction_write(const GitLabApi& api, const FrictionAction& action) {
  if (const auto* create = std::get_if<FrictionCreate>(&action)) {
    std::string labels;
    // Joined with commas into one string: "friction" and "owner::portal" are sent as
    // "friction,owner::portal".
    for (const std::string& label : create->labels) labels += (labels.empty() ? "" : ",") + label;
    TAVREL_TRY(send_gitlab_project_json(
        api, "POST", "/issues", {{"title", create->title}, {"description", create->description}, {"labels", labels}}));
    return {};
  }
  if (const auto* update = std::get_if<FrictionUpdate>(&action))
    return update_friction_issue(api, update->iid, {{"description", update->description}});
  if (const auto* note = std::get_if<FrictionNote>(&action)) return post_issue_note(api, note->iid, note->body);
  // A close or a reopen changes the issue first; its note failing is the write's failure.
  if (const auto* close = std::get_if<FrictionClose>(&action)) {
    // One request carries the new description and the state change, so the marker's closed time
    // and the issue's state cannot part if the note then fails.
    TAVREL_TRY_VOID(update_friction_issue(api, close->iid, {{"description", close->description}, {"state_event", "close"}}));
    return post_issue_note(api, close->iid, close->note);
  }
  // std::get throws for any other alternative, so a new kind of action needs a branch above this
  // line.
  const auto& reopen = std::get<FrictionReopen>(action);
  TAVREL_TRY_VOID(update_friction_issue(api, reopen.iid, {{"description", reopen.description}, {"state_event", "reopen"}}));
  return post_issue_note(api, reopen.iid, reopen.note);
}

}  // namespace

// An entry without a whole-number iid and a string state gives nullopt; labels and description may
// be missing and then stay empty.
std::optional<FrictionIssue> read_friction_issue(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto iid = value.find("iid"), state = value.find("state"), updated = value.find("updated_at");
  if (iid == value.end() || !is_whole_count(*iid) || state == value.end() || !state->is_string()) return std::nullopt;
  FrictionIssue issue;
  issue.iid = iid->get<std::uint64_t>();
  issue.open = state->get_ref<const std::string&>() == "opened";
  // An update time that does not read keeps the issue tracked (leaving it out would file the
  // signature again) but never lets it count as quiet long enough to close.
  issue.updated_at = std::numeric_limits<std::uint64_t>::max();
  if (updated != value.end() && updated->is_string())
    if (const auto at = parse_rfc3339_seconds(updated->get_ref<const std::string&>())) issue.updated_at = *at;
  if (const auto labels = value.find("labels"); labels != value.end() && labels->is_array())
    for (const json& label : *labels)
      if (label.is_string()) issue.labels.push_back(label.get<std::string>());
  if (const auto description = value.find("description"); description != value.end() && description->is_string())
    issue.description = description->get<std::string>();
  return issue;
}

// An earlier digest counts as a signal by itself, so runs go on after the errors stop and quiet
// issues can still be closed.
bool has_friction_signals(const std::vector<json>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const json& e) { return event_is(e, "tool_error") || event_is(e, "friction_digest"); });
}

bool friction_digest_due(const std::vector<json>& events, std::uint64_t now) {
  for (const json& event : events) {
    if (!event_is(event, "friction_digest")) continue;
    const auto ts = event.find("ts");
    if (ts == event.end() || !is_whole_count(*ts)) continue;
    const std::uint64_t at = ts->get<std::uint64_t>();
    // A digest stamped in the future has age 0 and holds the run off; a plain subtraction would
    // wrap to a huge age. With an interval of 900 s, an age of 899 is too soon and 900 is due.
    if ((now > at ? now - at : 0) < kFrictionInterval) return false;
  }
  return true;
}

std::vector<json> read_friction_journal_events(const Env& env) {
  // Only the lines that spell either name are parsed; the rest of the journal is passed over. The
  // journal is read in pieces of whole lines small enough to stay in the processor's cache while
  // they are searched, each name once per piece rather than line by line.
  constexpr std::string_view kError = "tool_error", kDigest = "friction_digest";
  std::string chosen;
  const bool read = read_journal_in_pieces(env, [&](std::string_view text) {
    std::size_t error_at = find_spelling(text, 0, kError), digest_at = find_spelling(text, 0, kDigest);
    while (std::min(error_at, digest_at) != std::string_view::npos) {
      const std::size_t hit = std::min(error_at, digest_at);
      const std::size_t nl = text.rfind('\n', hit);
      const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      // A last line without its line feed gives npos, which min turns into the end of the text.
      const std::size_t end = std::min(text.find('\n', hit), text.size());
      chosen.append(text.substr(start, end - start)).append("\n");
      // A position moves on only once its line is copied. A line spelling both names has both hits
      // before `end`, so both move and it is copied once; a hit further on is kept without a new
      // search.
      if (error_at < end) error_at = find_spelling(text, end, kError);
      if (digest_at < end) digest_at = find_spelling(text, end, kDigest);
    }
  });
  // Anything but a regular file (a pipe would block the pass) is no journal.
  if (!read) return {};
  // A line may spell a name elsewhere, such as in a claim's note, so the parsed event field
  // decides.
  std::vector<json> events;
  for (json& event : parse_journal_text(chosen))
    if (event_is(event, "tool_error") || event_is(event, "friction_digest")) events.push_back(std::move(event));
  return events;
}

std::vector<json> friction_journal_events(const PassJournal& journal) {
  std::vector<json> events;
  for (std::size_t i = 0; i < journal.size(); ++i)
    if (const std::string_view name = journal.name(i); name == "tool_error" || name == "friction_digest")
      events.push_back(journal[i]);
  return events;
}

void run_friction_digest(HousekeepingContext& ctx, const PassJournal& journal, std::uint64_t now) {
  if (!ctx.apply) return;
  const std::vector<json> events = friction_journal_events(journal);
  // Both tests are needed: with no events at all, friction_digest_due answers true.
  if (!has_friction_signals(events) || !friction_digest_due(events, now)) return;

  json event{{"event", "friction_digest"}, {"project", ctx.project}};
  auto digest = [&]() -> std::expected<std::size_t, CommandError> {
    const std::vector<FrictionIssue> issues = TAVREL_TRY(read_friction_issues(ctx.gitlab));
    std::vector<ToolErrorRecord> errors;
    const std::uint64_t since = now > kFrictionWindow ? now - kFrictionWindow : 0;
    std::size_t cursor = 0;
    while (auto error = next_tool_error_in_window(events, cursor, since, now)) errors.push_back(std::move(*error));
    const std::vector<FrictionAction> actions = collect_friction(errors, issues, now);
    std::vector<FrictionAction> done;
    // The first failure ends the run and earlier writes stay. If the third of five fails, two are
    // made, the last two are not tried, and the event gets an error without counts.
    for (const FrictionAction& action : actions) {
      TAVREL_TRY_VOID(make_friction_write(ctx.gitlab, action));
      done.push_back(action);
    }
    event["counts"] = count_friction_actions(done);
    return done.size();
  };
  if (auto writes = digest()) {
    ctx.journal.out.emit_step(fmt::format("friction digest at {}: {} write(s)", format_unix_time(now), *writes));
  } else {
    ctx.journal.out.emit_warning("friction digest failed: " + writes.error().message);
    event["error"] = writes.error().message;
  }
  // Appended after a failure as well, so a failed run also waits out the interval. The time that
  // friction_digest_due reads is added by the append.
  append_dispatch_event(ctx.journal, std::move(event));
}

}  // namespace tavrel
