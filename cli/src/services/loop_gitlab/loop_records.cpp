/*
 * Reads GitLab's JSON into small records and answers questions about issues, merge requests,
 * pipelines, labels and notes. Field access goes through a few helpers that turn a missing or
 * wrongly typed value into an empty optional, so the predicates above them can compare without
 * checking types first. Functions that take a `GitLabApi` fetch data and then mostly hand it to
 * the pure functions here, which can be used alone on data already read. Identity checks compare
 * user ids where one is at hand and usernames elsewhere.
 */
#include "cli/src/services/loop_gitlab/loop_records.hpp"

#include <algorithm>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

const json* member(const json& value, std::string_view key) { return records::member_at(value, key); }

// Accepts the null pointer that `member` gives for a missing key, so lookups can be chained
// without a test in between.
std::optional<std::uint64_t> non_negative(const json* value) {
  return value ? json_non_negative(*value) : std::nullopt;
}

std::optional<std::string> text_of(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> author_username(const json& value) {
  const json* author = member(value, "author");
  return author ? text_of(member(*author, "username")) : std::nullopt;
}

// Puts no comma before the first item; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

}  // namespace

// Needs state "merged", a positive iid and a merge commit of exactly 40 hex digits. A merged
// request with a null or shortened commit therefore answers false.
bool is_merged_with_commit(const json& merge_request) {
  if (!merge_request.is_object()) return false;
  const json* state = member(merge_request, "state");
  const json* sha = member(merge_request, "merge_commit_sha");
  const auto iid = non_negative(member(merge_request, "iid"));
  // The string test must come before `get_ref` below, which throws on another type.
  if (!state || *state != "merged" || !iid || *iid == 0 || !sha || !sha->is_string()) return false;
  const auto& text = sha->get_ref<const std::string&>();
  return text.size() == 40 && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// Only integers count: 3 is read, while 3.0, "3" and -3 give none.
std::optional<std::uint64_t> json_non_negative(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Unsigned values are read as such first, because those above the signed 64-bit maximum would
  // not survive the signed read below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  const auto n = value.get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Reads `object[outer][key]` as an id, giving none when either level is missing or `outer` is not
// an object, such as a null author.
std::optional<std::uint64_t> nested_id(const json& object, std::string_view outer, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(outer);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  const auto id = it->find(key);
  return id == it->end() ? std::nullopt : json_non_negative(*id);
}

// An entry lacking a readable id or level is dropped whole, so no pair carries a made-up 0.
std::vector<std::pair<std::uint64_t, std::uint64_t>> collect_member_access_levels(const json& members) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> levels;
  if (!members.is_array()) return levels;
  for (const json& entry : members) {
    const auto id = non_negative(member(entry, "id"));
    const auto level = non_negative(member(entry, "access_level"));
    if (id && level) levels.emplace_back(*id, *level);
  }
  return levels;
}

// Only the iid is required; without it there is no record. Other fields fall back one by one, so a
// partly filled answer still yields an issue.
std::optional<IssueRecord> read_issue_record(const json& value) {
  auto iid = non_negative(member(value, "iid"));
  if (!iid) return std::nullopt;
  IssueRecord issue;
  issue.iid = *iid;
  issue.id = non_negative(member(value, "id"));
  issue.title = text_of(member(value, "title")).value_or("");
  issue.description = text_of(member(value, "description")).value_or("");
  issue.web_url = text_of(member(value, "web_url")).value_or("");
  // An issue without a text state is treated as open.
  issue.state = text_of(member(value, "state")).value_or("opened");
  if (const json* labels = member(value, "labels"); labels && labels->is_array())
    for (const auto& label : *labels)
      if (label.is_string()) issue.labels.push_back(label.get<std::string>());
  // An author without a readable id becomes 0 and one without a username becomes "?". With no
  // author at all, both fields keep the record's initial values.
  if (const json* author = member(value, "author")) {
    issue.author_id = non_negative(member(*author, "id")).value_or(0);
    issue.author_username = text_of(member(*author, "username")).value_or("?");
  }
  if (const json* milestone = member(value, "milestone")) issue.milestone_title = text_of(member(*milestone, "title"));
  issue.project_id = non_negative(member(value, "project_id"));
  issue.blocking_issues_count = non_negative(member(value, "blocking_issues_count"));
  // A null or missing editor leaves the field untouched, whereas an editor without a readable id
  // sets it to 0, so the two cases stay apart.
  if (const json* edited = member(value, "last_edited_by"); edited && !edited->is_null())
    issue.last_edited_by_id = non_negative(member(*edited, "id")).value_or(0);
  // A missing or unparsable time leaves `created_at` as it was initialised.
  if (auto created = text_of(member(value, "created_at")))
    if (auto seconds = parse_rfc3339_seconds(*created)) issue.created_at = static_cast<std::int64_t>(*seconds);
  return issue;
}

// All three fields are needed; a pipeline with any of them unreadable is dropped, not filled in.
std::optional<PipelineRecord> read_pipeline(const json& value) {
  auto id = non_negative(member(value, "id"));
  auto sha = text_of(member(value, "sha"));
  auto status = text_of(member(value, "status"));
  if (!id || !sha || !status) return std::nullopt;
  return PipelineRecord{*id, *sha, *status};
}

std::expected<std::vector<IssueRecord>, CommandError> list_open_issues_by_label(const GitLabApi& api,
                                                                                std::string_view label) {
  auto body = TAVREL_TRY(get_gitlab_project_array(api, "/issues",
                                                  {{"labels", std::string(label)},
                                                  {"state", "opened"},
                                                  {"per_page", "100"},
                                                  {"order_by", "created_at"},
                                                  {"sort", "asc"}}));
  std::vector<IssueRecord> issues;
  // Elements without a usable iid are skipped silently, so the result can be shorter than the
  // page.
  for (const auto& element : body)
    if (auto issue = read_issue_record(element)) issues.push_back(std::move(*issue));
  return issues;
}

std::expected<std::vector<json>, CommandError> list_bot_merge_requests(const GitLabApi& api,
                                                                       std::optional<std::uint64_t> bot_user_id,
                                                                       std::string_view bot_username) {
  QueryPairs query{{"state", "opened"}, {"per_page", "100"}};
  // The numeric id is preferred; the username is the filter only when the id is unknown.
  if (bot_user_id) query.emplace_back("author_id", std::to_string(*bot_user_id));
  else query.emplace_back("author_username", std::string(bot_username));
  auto body = TAVREL_TRY(get_gitlab_project_array(api, "/merge_requests", query));
  std::vector<json> out;
  for (auto& element : body) out.push_back(std::move(element));
  return out;
}

// Links a merge request to an issue by branch name alone. For issue 12, the branches "12" and
// "12-login" match, while "123-login" does not because of the hyphen. The first match in list
// order is returned.
std::optional<json> find_issue_merge_request(const std::vector<json>& merge_requests, std::uint64_t iid) {
  const std::string number = std::to_string(iid);
  for (const auto& mr : merge_requests) {
    auto branch = text_of(member(mr, "source_branch"));
    if (branch && (*branch == number || branch->starts_with(number + "-"))) return mr;
  }
  return std::nullopt;
}

std::expected<std::optional<json>, CommandError> get_merge_request(const GitLabApi& api,
                                                                   const std::vector<json>& merge_requests,
                                                                   std::uint64_t iid) {
  auto mr = find_issue_merge_request(merge_requests, iid);
  if (!mr) return std::optional<json>();
  // The request uses the merge request's own iid, which is a different number from the issue's
  // `iid` passed in. No matching branch or no readable iid gives an empty result, not an error.
  auto mr_iid = non_negative(member(*mr, "iid"));
  if (!mr_iid) return std::optional<json>();
  return call_gitlab_project(api, "/merge_requests/" + std::to_string(*mr_iid));
}

std::optional<PipelineRecord> pick_newest_pipeline(const std::vector<json>& pipelines) {
  std::optional<PipelineRecord> newest;
  // With `>=`, a later element replaces an earlier one of the same id; otherwise the highest id
  // wins whatever the order of the list.
  for (const auto& value : pipelines)
    if (auto pipeline = read_pipeline(value); pipeline && (!newest || pipeline->id >= newest->id))
      newest = std::move(pipeline);
  return newest;
}

std::expected<std::optional<std::vector<json>>, CommandError> read_every_pipeline_job(const PipelineJobsPage& page) {
  // A page that cannot be read reads as no list, and ends the walk as one would.
  PeerPages pages = TAVREL_TRY(read_gitlab_pages("/pipelines/jobs", kPipelineJobsPage, kPipelineJobsPages,
                                                 [&](std::uint64_t number) -> std::expected<json, CommandError> {
                                                   auto body = TAVREL_TRY(page(static_cast<int>(number)));
                                                   return body ? std::move(*body) : json();
                                                 }));
  // Only a short page proves that the list was read to its end. Any other ending gives no list, so
  // a caller cannot take part of the jobs for all of them.
  if (pages.end != PeerPagesEnd::kShortPage) return std::optional<std::vector<json>>();
  return std::optional<std::vector<json>>(std::move(pages.items));
}

std::vector<std::string> failed_job_names(const std::vector<json>& jobs) {
  std::vector<std::string> names;
  for (const auto& job : jobs) {
    const json* allowed = member(job, "allow_failure");
    // A missing "allow_failure" counts as not allowed to fail; only a literal true excuses the
    // job.
    if (text_of(member(job, "status")) != "failed" || (allowed && *allowed == json(true))) continue;
    if (auto name = text_of(member(job, "name"))) names.push_back(std::move(*name));
  }
  return names;
}

// Author, exact title and label must all agree, so a similar issue opened by someone else does not
// count. An unknown bot id answers false.
bool is_red_main_incident(std::optional<std::uint64_t> bot_user_id, const IssueRecord& issue) {
  return bot_user_id && issue.author_id == *bot_user_id && issue.title == "main is red" &&
         std::ranges::find(issue.labels, "severity::P0") != issue.labels.end();
}

bool is_red_main_incident(std::optional<std::uint64_t> bot_user_id, const json& value) {
  auto issue = read_issue_record(value);
  return issue && is_red_main_incident(bot_user_id, *issue);
}

std::expected<std::optional<std::uint64_t>, CommandError> find_red_main_incident(const GitLabApi& api,
                                                                                 std::optional<std::uint64_t> bot_user_id) {
  // Without the bot's id no issue could qualify, so the request is saved.
  if (!bot_user_id) return std::optional<std::uint64_t>();
  std::optional<std::uint64_t> oldest;
  const std::vector<IssueRecord> open = TAVREL_TRY(list_open_issues_by_label(api, "severity::P0"));
  for (const IssueRecord& issue : open)
    if (is_red_main_incident(bot_user_id, issue) && (!oldest || issue.iid < *oldest)) oldest = issue.iid;
  return oldest;
}

// True for just one incident: with 40 and 57 both open and qualifying, 40 answers true and 57
// false. The local check runs first, so ordinary issues cost no request.
std::expected<bool, CommandError> is_loop_red_main_incident(const GitLabApi& api, std::optional<std::uint64_t> bot_user_id,
                                                            const IssueRecord& issue) {
  if (!is_red_main_incident(bot_user_id, issue)) return false;
  return TAVREL_TRY(find_red_main_incident(api, bot_user_id)) == std::optional<std::uint64_t>(issue.iid);
}

// A missing or unreadable author id is an empty optional, which equals no user id.
bool authored_by_user_id(const json& value, std::uint64_t user_id) {
  const json* author = member(value, "author");
  return author && non_negative(member(*author, "id")) == user_id;
}

// The status name alone is not enough: the author must also be `user_id`, and an unknown `user_id`
// answers false.
bool is_verify_success_status(std::optional<std::uint64_t> user_id, const json& status) {
  return text_of(member(status, "name")) == "tavrel/verify" && text_of(member(status, "status")) == "success" &&
         user_id && authored_by_user_id(status, *user_id);
}

// An absent or empty body gives none, but a body that starts with a newline gives an empty line.
std::optional<std::string> note_first_line(const json& note) {
  auto body = text_of(member(note, "body"));
  if (!body || body->empty()) return std::nullopt;
  std::string line = body->substr(0, body->find('\n'));
  // Drops the carriage return of a CRLF ending, so "a\r\nb" gives "a". The size comparison holds
  // only when a newline was found; a trailing return in a one-line body is kept.
  if (line.size() < body->size() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The marker must open the first line of a note by `username`; the same text further down, or
// quoted by another user, does not count.
bool has_rebase_marker_note(const std::vector<json>& notes, std::string_view username) {
  return std::ranges::any_of(notes, [&](const json& note) {
    auto line = note_first_line(note);
    return author_username(note) == username && line && line->starts_with("<!-- gate-rebase from=");
  });
}

// Compares the whole first line, unlike `has_rebase_marker_note`, which accepts any ending after
// its marker.
bool has_note_first_line(const std::vector<json>& notes, std::string_view username, std::string_view line) {
  return std::ranges::any_of(notes, [&](const json& note) {
    return author_username(note) == username && note_first_line(note) == line;
  });
}

bool note_body_contains(const json& note, std::string_view text) {
  auto body = text_of(member(note, "body"));
  return body && body->find(text) != std::string::npos;
}

// Extends `remove` so that adding one state label takes the other state labels off. The caller's
// own removals come first and stay in order.
std::vector<std::string> agent_state_removals(const std::vector<std::string>& add,
                                              const std::vector<std::string>& remove) {
  std::vector<std::string> out = remove;
  auto has = [](const std::vector<std::string>& list, std::string_view label) {
    return std::ranges::find(list, label) != list.end();
  };
  const bool adds_state =
      std::ranges::any_of(kAgentStateLabels, [&](std::string_view label) { return has(add, label); });
  // When "agent::hold" is among the added labels, nothing is added to the caller's removals.
  // Otherwise labels being added are spared and those already listed are not repeated.
  if (adds_state && !has(add, "agent::hold"))
    for (std::string_view label : kAgentStateLabels)
      if (!has(add, label) && !has(out, label)) out.emplace_back(label);
  return out;
}

std::expected<void, CommandError> set_agent_state_label(const GitLabApi& api, std::uint64_t iid,
                                                        const std::vector<std::string>& add,
                                                        const std::vector<std::string>& remove) {
  // Additions and removals travel in one request, so the issue does not pass through a step with
  // two states or none between separate calls.
  TAVREL_TRY(send_gitlab_project_json(
      api, "PUT", "/issues/" + std::to_string(iid),
      json{{"add_labels", join(add)}, {"remove_labels", join(agent_state_removals(add, remove))}}));
  return {};
}

bool issue_has_label(const IssueRecord& issue, std::string_view label) {
  return std::find(issue.labels.begin(), issue.labels.end(), label) != issue.labels.end();
}

// Owner labels match whatever the flag says; `exclude_state` only switches off the comparison with
// the state labels.
bool is_owner_or_state_label(std::string_view label, bool exclude_state) {
  if (label.starts_with("owner::")) return true;
  if (exclude_state) return false;
  return std::ranges::find(kAgentStateLabels, label) != std::end(kAgentStateLabels);
}

std::vector<std::string> author_label_of(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& label : labels)
    if (label.starts_with("author::")) out.push_back(label);
  return out;
}

// Without a `current` label, every "model::" label is returned.
std::vector<std::string> list_other_model_labels(const std::vector<std::string>& labels,
                                                 const std::optional<std::string>& current) {
  std::vector<std::string> out;
  for (const auto& label : labels)
    if (label.starts_with("model::") && (!current || label != *current)) out.push_back(label);
  return out;
}

// Returns the highest valid tier from 0 to 3, or none. "tier::+02" loses the plus sign and the
// leading zero and reads as 2, while "tier::4", "tier::10" and "tier::x" are skipped.
std::optional<unsigned> read_tier_label(const std::vector<std::string>& labels) {
  std::optional<unsigned> best;
  for (const auto& label : labels) {
    if (!label.starts_with("tier::")) continue;
    std::string_view rest = std::string_view(label).substr(6);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::size_t first = rest.find_first_not_of('0');
    // A value made up only of zeros has no other digit to start from, so it is read as a single
    // "0".
    const std::string_view digits = first == std::string_view::npos ? "0" : rest.substr(first);
    if (digits.size() > 1 || digits[0] > '3') continue;
    const unsigned tier = static_cast<unsigned>(digits[0] - '0');
    if (!best || tier > *best) best = tier;
  }
  return best;
}

// Requires at least 7 characters, so that a very short string cannot match by chance. The upper
// bound rejects a prefix longer than the full hash. Letter case is ignored.
bool sha_prefix_matches(std::string_view short_sha, std::string_view full_sha) {
  if (short_sha.size() < 7 || short_sha.size() > full_sha.size()) return false;
  return ascii_iequal(short_sha, full_sha.substr(0, short_sha.size()));
}

// Takes no abbreviation: `written` must be 40 hex digits, compared with the full hash regardless
// of case.
bool same_commit_sha(std::string_view written, std::string_view full_sha) {
  if (written.size() != 40 || !std::ranges::all_of(written, [](char c) { return is_ascii_hex_digit(c); })) return false;
  return ascii_iequal(written, full_sha);
}

// Allows 1 to 64 ASCII characters starting with a letter or digit, which rules out slashes, spaces
// and a leading dot or hyphen.
bool is_safe_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (!is_ascii_alnum(text.front())) return false;
  return std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// "2030-01-10T08:00:00Z" gives "2030-01-10"; a shorter text comes back whole.
std::string take_date_part(std::string_view timestamp) { return std::string(timestamp.substr(0, 10)); }

namespace {

// The character that ends at byte `end` (exclusive), read backwards over continuation bytes.
char32_t char_before(std::string_view text, std::size_t end) {
  // `end` must be above 0, or this subtraction wraps around; the caller tests for a start of 0
  // first.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return decode_utf8(text, start).first;
}

}  // namespace

// Looks for a closing word directly before "#<iid>", with only white space between them. "Fixes
// #12" closes 12, but "Closes #1, #2" closes only 1, because a comma stands before the second
// reference.
bool closes_issue_reference(std::string_view original, std::uint64_t iid) {
  static constexpr std::string_view kWords[] = {"close", "closes", "closed", "fix",      "fixes",
                                                "fixed", "resolve", "resolves", "resolved"};
  const std::string text = unicode_lower(original);
  const std::string needle = "#" + std::to_string(iid);
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    // Keeps "#12" from matching inside "#123"; the search then goes on to the next occurrence.
    if (after < text.size() && is_unicode_letter_or_digit(decode_utf8(text, after).first)) continue;
    std::string_view before = trim_unicode_space(std::string_view(text).substr(0, at));
    // `trim_unicode_space` trims both ends; only the end counts here, so keep the original start.
    before = std::string_view(text).substr(0, static_cast<std::size_t>(before.data() - text.data()) + before.size());
    for (std::string_view word : kWords) {
      if (!before.ends_with(word)) continue;
      const std::size_t start = before.size() - word.size();
      // The word must stand alone, so "prefixes #12" does not count although it ends in "fixes".
      // The zero test also protects `char_before`.
      if (start == 0 || !is_unicode_letter_or_digit(char_before(before, start))) return true;
    }
  }
  return false;
}

// Searches all notes for the marker before looking at who wrote them. Two notes that hold it give
// `kUntrusted` even when one is the bot's, since the choice between them would be a guess.
MarkerNoteLookup pick_marker_note(const std::vector<json>& notes, std::uint64_t bot_user_id,
                                  std::string_view marker, std::string_view expected_body) {
  const json* only = nullptr;
  for (const auto& note : notes) {
    if (!note_body_contains(note, marker)) continue;
    if (only) return {MarkerLookupKind::kUntrusted, std::nullopt};
    only = &note;
  }
  if (!only) return {MarkerLookupKind::kAbsent, std::nullopt};
  // The note must say outright that it is no system note; a missing "system" field fails. The body
  // must also equal the expected text in full, so an edited note is not accepted.
  const json* system = member(*only, "system");
  const bool trusted = system && *system == json(false) && authored_by_user_id(*only, bot_user_id) &&
                       text_of(member(*only, "body")) == expected_body;
  if (!trusted) return {MarkerLookupKind::kUntrusted, std::nullopt};
  // The id is empty when the note's "id" cannot be read, even with `kFound`.
  return {MarkerLookupKind::kFound, non_negative(member(*only, "id"))};
}

MarkerNoteLookup find_marker_note(const GitLabApi& api, std::string_view marker, std::string_view expected_body,
                                  std::uint64_t iid, std::uint64_t bot_user_id) {
  auto notes = fetch_notes_paged(api, "/issues/" + std::to_string(iid) + "/notes");
  // A failed read is kept apart from `kAbsent`, so a caller does not conclude that the note is
  // missing when it could not look.
  if (!notes) return {MarkerLookupKind::kUnavailable, std::nullopt};
  return pick_marker_note(*notes, bot_user_id, marker, expected_body);
}

}  // namespace tavrel
