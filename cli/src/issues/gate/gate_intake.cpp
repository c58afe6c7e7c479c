/*
 * Decides whether a merge request may pass on the strength of an intake record. pair_intake_reads
 * matches candidates with their records, gather_intake_facts collects the state of GitLab, and
 * read_intake_refusals compares the two and returns refusal codes, where an empty list means
 * accepted. Record ids found in the notes of recent merges block a second use, and main's pipeline
 * after the latest of those merges must have succeeded. The merge history is kept in the
 * PassIntake object, so one pass reads it once. Failed reads turn into values that lead to a
 * refusal.
 */
#include "cli/src/issues/gate/gate_intake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {

// An allowed entry ending in "/" covers everything below it, while any other entry must match
// exactly: "lab/" admits "lab/a.txt", but "lab" does not. The path must also lie under an owner
// prefix when those are known; when they are not, read_intake_refusals already reports
// intake_wrong_mr. Two dots anywhere refuse the path, even inside a file name.
bool path_allowed(const std::string& path, const IntakeRecord& record,
                  const std::optional<std::vector<std::string>>& owner_prefixes) {
  if (path.find("..") != std::string::npos) return false;
  const bool listed = std::any_of(record.allowed_paths.begin(), record.allowed_paths.end(), [&](const std::string& a) {
    return a == path || (a.ends_with('/') && path.starts_with(a));
  });
  if (!listed) return false;
  if (!owner_prefixes) return true;
  return std::any_of(owner_prefixes->begin(), owner_prefixes->end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

using json = nlohmann::json;

// Two days: the reach of a record's replay check.
constexpr std::uint64_t kHistorySeconds = 172'800;

// A missing key, a wrong type and a non-object all give none. Comparing that none with a concrete
// text is unequal, so callers can compare directly without a separate presence check.
std::optional<std::string> text_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::uint64_t> unsigned_at(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  return found == object.end() ? std::nullopt : json_non_negative(*found);
}

// The state of main's newest push pipeline of `sha`.
MainAfterIntake main_after_merge(const GitLabApi& api, const std::string& sha) {
  auto answer = get_gitlab_project_array(api, "/pipelines",
                                         {{"ref", "main"}, {"source", "push"}, {"sha", sha}, {"per_page", "20"}});
  if (!answer) return MainAfterIntake::kUnknown;
  const json* newest = nullptr;
  std::uint64_t newest_id = 0;
  for (const auto& pipeline : *answer) {
    const auto id = unsigned_at(pipeline, "id");
    // The sha is compared again although the query already filters by it, so an entry for another
    // commit, or one without an id, cannot decide the result.
    if (text_at(pipeline, "sha") != sha || !id) continue;
    // The highest id counts as the newest, so the outcome does not depend on the order of the
    // answer.
    if (!newest || *id >= newest_id) {
      newest = &pipeline;
      newest_id = *id;
    }
  }
  // No matching pipeline gives unknown, which read_intake_refusals treats like a failed one and
  // reports as intake_busy.
  return newest ? pipeline_status_class(text_at(*newest, "status")) : MainAfterIntake::kUnknown;
}

}  // namespace

bool skip_intake_candidate(const json& merge_request, const std::set<std::uint64_t>& taken,
                           std::optional<std::uint64_t> bot_user_id) {
  const auto iid = unsigned_at(merge_request, "iid");
  if (!iid || taken.contains(*iid)) return true;
  const auto author = merge_request.is_object() && merge_request.contains("author") ? merge_request["author"] : json();
  const auto author_id = unsigned_at(author, "id");
  if (!author_id) return !bot_user_id;
  return bot_user_id && *author_id == *bot_user_id;
}

// A status in neither list, such as "skipped" or "manual", falls through to unknown. Since only
// success lets an intake through, a status added to GitLab later blocks until it is listed here.
MainAfterIntake pipeline_status_class(const std::optional<std::string>& status) {
  if (!status) return MainAfterIntake::kUnknown;
  if (*status == "success") return MainAfterIntake::kSuccess;
  for (std::string_view running : {"created", "pending", "running", "preparing", "scheduled", "waiting_for_resource"})
    if (*status == running) return MainAfterIntake::kRunning;
  for (std::string_view failed : {"failed", "canceled", "canceling"})
    if (*status == failed) return MainAfterIntake::kFailed;
  return MainAfterIntake::kUnknown;
}

// Both names are taken so that a rename is judged at its source and at its target. Input without a
// "changes" array gives an empty list.
std::vector<std::string> changes_paths(const json& changes) {
  std::vector<std::string> paths;
  const auto list = changes.is_object() ? changes.find("changes") : changes.end();
  if (changes.is_object() && list != changes.end() && list->is_array())
    for (const auto& change : *list)
      for (const char* key : {"new_path", "old_path"})
        if (auto path = text_at(change, key); path && !path->empty()) paths.push_back(std::move(*path));
  // Sorting must come first, because unique removes only neighbouring duplicates.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

RecentIntakeMerges read_recent_intake_merges(const GitLabApi& api, std::string_view merger_user, std::uint64_t now) {
  const RecentIntakeMerges unreadable{std::nullopt, MainAfterIntake::kUnknown};
  // The times are unsigned, so a clock value below the window would wrap on subtraction; it is
  // clamped to zero instead.
  const std::string since = format_unix_time(now > kHistorySeconds ? now - kHistorySeconds : 0);
  auto answer =
      get_gitlab_project_array(api, "/merge_requests", {{"state", "merged"}, {"updated_after", since}, {"per_page", "100"}});
  if (!answer) return unreadable;
  // A full page may hide older merges: the history is not known then.
  if (answer->size() >= 100) return unreadable;
  std::vector<std::string> used;
  std::optional<std::string> latest_at;
  std::optional<std::string> latest_sha;
  bool found_intake = false;
  for (const auto& mr : *answer) {
      const auto merged_by = mr.is_object() && mr.contains("merged_by") ? mr["merged_by"] : json();
      const auto iid = unsigned_at(mr, "iid");
      // Only merges made by merger_user are looked at, which also saves reading the notes of all
      // the others.
      if (text_at(merged_by, "username") != merger_user || !iid) continue;
      auto notes = fetch_notes_paged(api, "/merge_requests/" + std::to_string(*iid) + "/notes");
      // One unreadable note list discards the whole history, because a used id might be in it. The
      // ids are then none, and every record of the pass is refused as intake_replayed.
      if (!notes) return unreadable;
      auto ids = find_intake_markers(*notes, merger_user);
      if (ids.empty()) continue;
      used.insert(used.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
      const std::string merged_at = text_at(mr, "merged_at").value_or("");
      // The times are compared as text, which follows time order as long as GitLab writes them in
      // one format. found_intake is tested first, so latest_at is never dereferenced while empty.
      if (!found_intake || merged_at > *latest_at) {
        found_intake = true;
        latest_at = merged_at;
        // Clears the commit of the previously latest merge. Otherwise a newer merge without any
        // sha would be judged by an older merge's pipeline.
        latest_sha.reset();
        // The merge commit is preferred, and the squash commit serves when there is none. With
        // neither, main_after keeps its default of unknown.
        for (const char* key : {"merge_commit_sha", "squash_commit_sha"})
          if (auto sha = text_at(mr, key); sha && !sha->empty()) {
            latest_sha = std::move(*sha);
            break;
          }
      }
    }
  RecentIntakeMerges recent;
  recent.used_ids = std::move(used);
  // With no earlier intake merge there is no pipeline to wait for, so the state counts as success
  // and the first intake is not blocked.
  if (!found_intake)
    recent.main_after = MainAfterIntake::kSuccess;
  else if (latest_sha)
    recent.main_after = main_after_merge(api, *latest_sha);
  return recent;
}

IntakeFacts gather_intake_facts(const GitLabApi& api, PassIntake& pass, const IssueRecord& issue, const json& mr,
                                const json& changes, const MergeRequestEvidence& evidence) {
  // A history that could not be read is stored as well, so it is not tried again for later merge
  // requests of the same pass.
  if (!pass.recent) pass.recent = read_recent_intake_merges(api, pass.merger_user, evidence.now);
  IntakeFacts facts;
  facts.intake = pass.state;
  facts.project_id = pass.project_id;
  facts.agent_ids = pass.agent_ids;
  facts.max_lifetime = pass.max_lifetime;
  facts.recent_intake_ids = pass.recent->used_ids;
  facts.main_after_last_intake = pass.recent->main_after;
  facts.now = evidence.now;
  facts.issue_iid = issue.iid;
  // Zero stands for a missing iid here, and likewise for a missing author id below.
  facts.mr_iid = unsigned_at(mr, "iid").value_or(0);
  const json author = mr.is_object() && mr.contains("author") ? mr["author"] : json();
  facts.author_id = unsigned_at(author, "id").value_or(0);
  facts.changed_paths = changes_paths(changes);
  // Paths from the evidence are added to those from the changes answer, so a path seen by only one
  // source is still checked. The sort and unique that follow remove the overlap.
  for (const auto& file : evidence.changes) facts.changed_paths.push_back(file.path);
  std::sort(facts.changed_paths.begin(), facts.changed_paths.end());
  facts.changed_paths.erase(std::unique(facts.changed_paths.begin(), facts.changed_paths.end()), facts.changed_paths.end());
  facts.targets_main = text_at(mr, "target_branch") == "main";
  facts.issue_open = issue.state == "opened";
  facts.issue_claimed = std::any_of(issue.labels.begin(), issue.labels.end(), [](const std::string& label) {
    return label == "agent::working" || label == "agent::review" || label == "agent::blocked";
  });
  // Without an author id neither read is made and active_developer stays false, which ends in
  // intake_wrong_actor.
  if (facts.author_id != 0) {
    const std::string id = std::to_string(facts.author_id);
    auto member = call_gitlab_project(api, "/members/all/" + id);
    // Any failed or empty answer gives level 0. GitLab's Developer role is 30, so the test below
    // accepts that role and higher ones, for direct and inherited members alike.
    const std::uint64_t level = member && *member ? unsigned_at(**member, "access_level").value_or(0) : 0;
    auto user = call_gitlab_api(api, "/users/" + id);
    const bool active = user && text_at(*user, "state") == "active";
    facts.active_developer = level >= 30 && active;
  }
  return facts;
}

std::vector<std::string> read_intake_refusals(const IntakeFacts& facts, const IntakeRead& read,
                                              const MergeRequestEvidence& e) {
  // The checks down to the record test each return a single code, because without a readable
  // record there is nothing to compare. After that the codes accumulate, so the report shows every
  // failing check; their order is the order of the tests below.
  if (facts.intake == GateSwitch::kOff) return {"intake_off"};
  if (facts.intake == GateSwitch::kUnknown) return {"intake_unknown"};
  switch (read.status) {
    case IntakeStatus::kAbsent: return {"no_intake"};
    case IntakeStatus::kRefused:
    case IntakeStatus::kUnreadable: return {"intake_unreadable"};
    case IntakeStatus::kMalformed: return {"intake_malformed"};
    case IntakeStatus::kPresent: break;
  }
  if (!read.record) return {"intake_malformed"};
  const IntakeRecord& r = *read.record;
  std::vector<std::string> codes;
  if (read.version != 1u) codes.emplace_back("intake_rewritten");
  if (r.project_id != facts.project_id) codes.emplace_back("intake_wrong_project");
  // Several mismatches share this one code: wrong merge request or issue, no closing link, a
  // target other than main, an issue that is not open, or no owner area.
  if (r.mr_iid != facts.mr_iid || r.issue_iid != facts.issue_iid || !e.closes_issue || !facts.targets_main ||
      !facts.issue_open || !e.owner_prefixes)
    codes.emplace_back("intake_wrong_mr");
  if (facts.issue_claimed) codes.emplace_back("intake_issue_claimed");
  // The author must be the person named in the record, an active developer, and not one of the
  // agent accounts.
  if (r.actor.gitlab_user_id != facts.author_id || !facts.active_developer ||
      std::find(facts.agent_ids.begin(), facts.agent_ids.end(), facts.author_id) != facts.agent_ids.end())
    codes.emplace_back("intake_wrong_actor");
  // The pipeline's commit is compared only when it is known, while the head itself must always
  // match the record.
  if (e.head_sha != r.head_sha || (e.pipeline_sha && *e.pipeline_sha != r.head_sha))
    codes.emplace_back("intake_head_changed");
  if (!std::all_of(facts.changed_paths.begin(), facts.changed_paths.end(),
                   [&](const std::string& path) { return path_allowed(path, r, e.owner_prefixes); }))
    codes.emplace_back("intake_path_outside");
  // This judges the record's own list, not the changed files: one entry that is not ordinary
  // refuses the intake even if no change touches it.
  if (std::any_of(r.allowed_paths.begin(), r.allowed_paths.end(), [](const std::string& path) {
        return classify_repo_path(path).path_class != PathClass::kOrdinary;
      }))
    codes.emplace_back("intake_path_protected");
  // The record can lower the limit but not raise it above 2: with max_tier 3 the limit stays 2,
  // and a tier 3 change is refused.
  if (merge_request_tier(e) > std::min<std::uint8_t>(r.max_tier, 2)) codes.emplace_back("intake_tier");
  // Wide arithmetic: no record's times can wrap a comparison.
  const auto now = static_cast<__int128>(facts.now);
  const auto issued = static_cast<__int128>(r.issued_at);
  const auto expires = static_cast<__int128>(r.expires_at);
  // A record issued up to 60 seconds ahead is accepted, which tolerates clock differences: at now
  // 1000, issued 1060 passes and 1061 does not. Expiry is exclusive, so expires 1000 is already
  // too late.
  if (now >= expires || issued > now + 60 || expires - issued > static_cast<__int128>(facts.max_lifetime))
    codes.emplace_back("intake_expired");
  // An unknown history counts as a replay, since a reuse could not be ruled out.
  if (!facts.recent_intake_ids ||
      std::find(facts.recent_intake_ids->begin(), facts.recent_intake_ids->end(), r.id) != facts.recent_intake_ids->end())
    codes.emplace_back("intake_replayed");
  if (facts.main_after_last_intake != MainAfterIntake::kSuccess) codes.emplace_back("intake_busy");
  return codes;
}

nlohmann::json intake_report_json(const IntakeRead& read, const std::vector<std::string>& codes) {
  if (read.status != IntakeStatus::kPresent || !read.record) return {{"reasons", codes}};
  const IntakeRecord& r = *read.record;
  return {{"id", r.id},
          {"actor", {{"id", r.actor.gitlab_user_id}, {"username", r.actor.username}}},
          {"head", r.head_sha},
          {"issue", r.issue_iid},
          {"mr", r.mr_iid},
          {"expires_at", r.expires_at},
          {"incident", {{"ref", r.incident.ref}, {"severity", r.incident.severity}}},
          {"reasons", codes}};
}

// parse_intake_marker reads this text back from later notes, so the "intake=" key and the id's
// place directly behind it must change in both functions together.
std::string intake_marker(const IntakeRecord& record) {
  return fmt::format("intake={} actor={}(#{}) head={}", record.id, record.actor.username, record.actor.gitlab_user_id,
                     record.head_sha);
}

std::optional<std::string> parse_intake_marker(std::string_view text) {
  const auto at = text.find("intake=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 7);
  std::size_t length = 0;
  while (length < rest.size() && (is_ascii_alpha(rest[length]) || is_ascii_digit(rest[length]))) ++length;
  const std::string_view run = rest.substr(0, length);
  // The whole alphanumeric run must be lower-case hexadecimal. "intake=12ab actor=x" gives "12ab",
  // but "intake=12abz" gives none rather than a shortened id that could match another record.
  if (run.empty() || !std::all_of(run.begin(), run.end(), is_lower_hex_digit)) return std::nullopt;
  return std::string(run);
}

// Each note gives at most one id, its first marker, and repeated ids are kept. A missing or
// non-text body is parsed as empty text and adds nothing.
std::vector<std::string> find_intake_markers(const std::vector<nlohmann::json>& notes, std::string_view user) {
  std::vector<std::string> ids;
  for (const auto& note : notes) {
    if (!note.is_object() || note.value("system", nlohmann::json()) == true) continue;
    const auto author = note.find("author");
    if (author == note.end() || !author->is_object() || author->value("username", nlohmann::json()) != user) continue;
    const auto body = note.find("body");
    if (auto id = parse_intake_marker(body != note.end() && body->is_string() ? body->get<std::string>() : ""))
      ids.push_back(std::move(*id));
  }
  return ids;
}

IntakePairing pair_intake_reads(const std::vector<std::uint64_t>& candidates, const std::vector<IntakeRead>& reads) {
  IntakePairing pairing;
  // The empty check matters because all_of is true for an empty list. Without it, having no reads
  // at all would be reported as not provisioned instead of marking each candidate unreadable.
  if (!reads.empty() && std::all_of(reads.begin(), reads.end(),
                                    [](const IntakeRead& r) { return r.status == IntakeStatus::kRefused; })) {
    pairing.not_provisioned = true;
    return pairing;
  }
  for (auto iid : candidates) {
    const auto found = std::find_if(reads.begin(), reads.end(), [&](const IntakeRead& r) { return r.iid == iid; });
    IntakeRead read;
    read.iid = iid;
    // Starting from unreadable means a candidate is never lost silently. For candidates 1 to 4
    // with reads present, absent, refused and none, the result holds 1 as read, then 3 and 4 as
    // unreadable, and leaves out 2.
    read.status = IntakeStatus::kUnreadable;  // refused, or no result at all
    if (found != reads.end()) {
      if (found->status == IntakeStatus::kAbsent) continue;  // no record: no intake merge request
      if (found->status != IntakeStatus::kRefused) read = *found;
    }
    pairing.paired.push_back(std::move(read));
  }
  return pairing;
}

}  // namespace tavrel
