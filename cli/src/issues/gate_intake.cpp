/*
 * Checks a merge request against the intake record read for it and names the failed checks as
 * codes; an empty list means that nothing refused it. pair_intake_reads matches candidates with
 * their reads, read_intake_refusals judges such a read together with the facts and evidence, and
 * intake_report_json puts the record and codes into a report. intake_marker writes a record's id
 * as text, and find_intake_markers collects such ids from one user's notes.
 */
#include "cli/src/issues/gate_intake.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/loop_gitlab/path_risk.hpp"

namespace tavrel {
namespace {

// A path passes when the record lists it and, if the owner prefixes are known, one of them covers
// it too. An entry ending in a slash covers a folder, any other entry just that exact path, so
// infra/dns/ does not cover infra/dnsx.
bool path_allowed(const std::string& path, const IntakeRecord& record,
                  const std::optional<std::vector<std::string>>& owner_prefixes) {
  // Must come before the prefix test: infra/dns/../secrets/x starts with infra/dns/ but leaves it.
  if (path.find("..") != std::string::npos) return false;
  const bool listed = std::any_of(record.allowed_paths.begin(), record.allowed_paths.end(), [&](const std::string& a) {
    return a == path || (a.ends_with('/') && path.starts_with(a));
  });
  if (!listed) return false;
  // Missing prefixes don't refuse the path here, as read_intake_refusals already reports them as
  // intake_wrong_mr.
  if (!owner_prefixes) return true;
  return std::any_of(owner_prefixes->begin(), owner_prefixes->end(),
                     [&](const std::string& prefix) { return path.starts_with(prefix); });
}

}  // namespace

// The switch, the read's status and a missing record each end the check with a single code. After
// that the checks all run and add their codes in a fixed order, so the caller sees every failure
// and not just the first.
std::vector<std::string> read_intake_refusals(const IntakeFacts& facts, const IntakeRead& read,
                                              const MergeRequestEvidence& e) {
  if (facts.intake == GateSwitch::kOff) return {"intake_off"};
  if (facts.intake == GateSwitch::kUnknown) return {"intake_unknown"};
  switch (read.status) {
    case IntakeStatus::kAbsent: return {"no_intake"};
    case IntakeStatus::kRefused:
    case IntakeStatus::kUnreadable: return {"intake_unreadable"};
    case IntakeStatus::kMalformed: return {"intake_malformed"};
    case IntakeStatus::kPresent: break;
  }
  // A read can say present and still hold no record; the dereference below relies on this test.
  if (!read.record) return {"intake_malformed"};
  const IntakeRecord& r = *read.record;
  std::vector<std::string> codes;
  // A missing version fails as well, since an empty optional never equals 1.
  if (read.version != 1u) codes.emplace_back("intake_rewritten");
  if (r.project_id != facts.project_id) codes.emplace_back("intake_wrong_project");
  if (r.mr_iid != facts.mr_iid || r.issue_iid != facts.issue_iid || !e.closes_issue || !facts.targets_main ||
      !facts.issue_open || !e.owner_prefixes)
    codes.emplace_back("intake_wrong_mr");
  if (facts.issue_claimed) codes.emplace_back("intake_issue_claimed");
  if (r.actor.gitlab_user_id != facts.author_id || !facts.active_developer ||
      std::find(facts.agent_ids.begin(), facts.agent_ids.end(), facts.author_id) != facts.agent_ids.end())
    codes.emplace_back("intake_wrong_actor");
  // An unknown pipeline sha passes, but a known one must be the recorded head, so a pipeline of
  // another commit can't vouch for this one.
  if (e.head_sha != r.head_sha || (e.pipeline_sha && *e.pipeline_sha != r.head_sha))
    codes.emplace_back("intake_head_changed");
  if (!std::all_of(facts.changed_paths.begin(), facts.changed_paths.end(),
                   [&](const std::string& path) { return path_allowed(path, r, e.owner_prefixes); }))
    codes.emplace_back("intake_path_outside");
  // Judges what the record grants, not what the change touches: one protected entry refuses it
  // even if no changed file lies there.
  if (std::any_of(r.allowed_paths.begin(), r.allowed_paths.end(), [](const std::string& path) {
        return classify_repo_path(path).path_class != PathClass::kOrdinary;
      }))
    codes.emplace_back("intake_path_protected");
  // The record can lower the limit but not raise it above 2: with max_tier 3 a tier-3 change is
  // still refused.
  if (merge_request_tier(e) > std::min<std::uint8_t>(r.max_tier, 2)) codes.emplace_back("intake_tier");
  // Wide arithmetic: no record's times can wrap a comparison.
  const auto now = static_cast<__int128>(facts.now);
  const auto issued = static_cast<__int128>(r.issued_at);
  const auto expires = static_cast<__int128>(r.expires_at);
  // Expiring exactly now counts as expired. An issue time may lie up to 60 s ahead, so now + 60
  // passes and now + 61 fails.
  if (now >= expires || issued > now + 60 || expires - issued > static_cast<__int128>(facts.max_lifetime))
    codes.emplace_back("intake_expired");
  // A history that could not be read counts as a replay, because nothing then shows that the id is
  // unused.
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

std::string intake_marker(const IntakeRecord& record) {
  return fmt::format("intake={} actor={}(#{}) head={}", record.id, record.actor.username, record.actor.gitlab_user_id,
                     record.head_sha);
}

// Reads the run of letters and digits after the first intake= and wants all of it to be lower-case
// hex. So 3fa9-x1 gives 3fa9, while 3fg9 gives nothing rather than a shortened 3f.
std::optional<std::string> parse_intake_marker(std::string_view text) {
  const auto at = text.find("intake=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + 7);
  std::size_t length = 0;
  while (length < rest.size() && (is_ascii_alpha(rest[length]) || is_ascii_digit(rest[length]))) ++length;
  const std::string_view run = rest.substr(0, length);
  if (run.empty() || !std::all_of(run.begin(), run.end(), is_lower_hex_digit)) return std::nullopt;
  return std::string(run);
}

std::vector<std::string> find_intake_markers(const std::vector<nlohmann::json>& notes, std::string_view user) {
  std::vector<std::string> ids;
  for (const auto& note : notes) {
    if (!note.is_object() || note.value("system", false) == true) continue;
    const auto author = note.find("author");
    // The null default makes a note without a username differ from every user. Other people's
    // notes are skipped, so they can't mark an id as used.
    if (author == note.end() || !author->is_object() || author->value("username", nlohmann::json()) != user) continue;
    const auto body = note.find("body");
    if (auto id = parse_intake_marker(body != note.end() && body->is_string() ? body->get<std::string>() : ""))
      ids.push_back(std::move(*id));
  }
  return ids;
}

IntakePairing pair_intake_reads(const std::vector<std::uint64_t>& candidates, const std::vector<IntakeRead>& reads) {
  IntakePairing pairing;
  // If every read was refused, the whole pass is marked as not provisioned and nothing is paired.
  // The test for empty is needed because all_of is true for an empty list.
  if (!reads.empty() && std::all_of(reads.begin(), reads.end(),
                                    [](const IntakeRead& r) { return r.status == IntakeStatus::kRefused; })) {
    pairing.not_provisioned = true;
    return pairing;
  }
  // Keeps the candidates' order. An absent record drops the candidate, while a refused or missing
  // read stays as unreadable, so read_intake_refusals still names a reason for it.
  for (auto iid : candidates) {
    const auto found = std::find_if(reads.begin(), reads.end(), [&](const IntakeRead& r) { return r.iid == iid; });
    IntakeRead read;
    read.iid = iid;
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
