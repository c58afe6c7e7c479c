/*
 * Charges the later cost of changes to the author kind behind them. compute_code_window passes
 * over the commits for line counts, adds merges, reverts and incidents, then runs add_churn once
 * per horizon; all of these add to one by_author map, where a kind appears on first use.
 * parse_incident_issues turns raw GitLab answers into the incidents that go in. The churn walk
 * relies on index.commits running from oldest to newest.
 */
#include "cli/src/health/debt.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace tavrel::health {
namespace {

constexpr std::int64_t kDay = 86400;

// Lines one commit added to one path and no later commit has removed yet; `kind` is charged if
// they go.
struct Batch {
  std::string kind;
  std::int64_t time = 0;
  std::uint64_t remaining = 0;
};

// One churn walk over the whole history with a horizon of `days`.
void add_churn(const AttributionIndex& index, const Window& window, std::int64_t days,
               std::map<std::string, AuthorKindCounts>& by_author) {
  const std::int64_t horizon = days * kDay;
  std::map<std::string, std::vector<Batch>> pending;
  for (const auto& commit : index.commits) {
    const bool inside = in_window(window, commit.time);
    const std::string kind = inside ? author_kind_of_commit(index, commit) : std::string();
    for (const auto& change : commit.changes) {
      auto& batches = pending[change.path];
      // A batch exactly `horizon` seconds old still counts; only older ones are dropped.
      std::erase_if(batches, [&](const Batch& b) { return commit.time - b.time > horizon; });
      std::uint64_t removed = change.removed;
      while (removed > 0 && !batches.empty()) {
        Batch& newest = batches.back();
        const std::uint64_t taken = std::min(newest.remaining, removed);
        // The kind that added the lines is charged, not the one removing them, even when the
        // removal comes after the window.
        AuthorKindCounts& counts = by_author[newest.kind];
        (days == 14 ? counts.churned_14d : counts.churned_30d) += taken;
        newest.remaining -= taken;
        removed -= taken;
        if (newest.remaining == 0) batches.pop_back();
      }
      // Pushed after the removals are settled, so a change never churns its own lines; only
      // commits of the window leave batches.
      if (inside && change.added > 0) batches.push_back({kind, commit.time, change.added});
    }
  }
}

}  // namespace

IncidentIssues parse_incident_issues(const std::vector<nlohmann::json>& answer) {
  IncidentIssues out;
  std::set<std::uint64_t> seen;
  for (const auto& issue : answer) {
    const nlohmann::json iid = issue.is_object() ? issue.value("iid", nlohmann::json()) : nlohmann::json();
    // A negative iid must be refused here, as the unsigned read below would turn it into a huge
    // number.
    const bool iid_ok = iid.is_number_unsigned() || (iid.is_number_integer() && iid.get<std::int64_t>() >= 0);
    auto created = issue.is_object() ? json_time(issue, "created_at") : std::nullopt;
    if (!iid_ok || !created) {
      ++out.left_out;
      continue;
    }
    // The first readable issue with an iid wins; repeats are dropped without raising left_out.
    if (!seen.insert(iid.get<std::uint64_t>()).second) continue;
    auto text = [&](const char* key) {
      const nlohmann::json value = issue.value(key, nlohmann::json());
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    out.issues.push_back({iid.get<std::uint64_t>(), text("title"), text("description"), *created});
  }
  return out;
}

CodeWindow compute_code_window(const AttributionIndex& index, const Window& window,
                               const std::vector<std::string>& reverts, const std::vector<IncidentIssue>& incidents) {
  CodeWindow out;
  out.window = window;
  for (const auto& commit : index.commits) {
    if (!in_window(window, commit.time)) continue;
    AuthorKindCounts& counts = out.by_author[author_kind_of_commit(index, commit)];
    for (const auto& change : commit.changes) {
      counts.lines_added += change.added;
      // With 10 added and 4 removed, 4 count as updated and none as removed; with 3 and 8, 3 are
      // updated and 5 removed. lines_added keeps the full count, updates included.
      counts.lines_updated += std::min(change.added, change.removed);
      if (change.removed > change.added) counts.lines_removed += change.removed - change.added;
      if (change.moved) counts.files_moved += 1;
    }
  }
  for (const auto& record : index.merges) {
    if (in_window(window, record.merged_at)) out.by_author[record.author_kind.value_or("human")].merges += 1;
  }
  // Entries carry no time to check here, so the caller must pass the reverts of this window only.
  for (const auto& entry : reverts) out.by_author[attribute_revert(index, entry)].reverts += 1;
  for (const auto& incident : incidents) {
    if (!in_window(window, incident.created_at)) continue;
    auto [kind, mr] = attribute_incident(index, incident.description);
    out.by_author[kind].incidents += 1;
    out.incidents.push_back({incident.iid, incident.title, incident.created_at, mr, kind});
  }
  add_churn(index, window, 14, out.by_author);
  add_churn(index, window, 30, out.by_author);
  return out;
}

}  // namespace tavrel::health
