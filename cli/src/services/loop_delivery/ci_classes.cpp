/*
 * Sorts CI jobs and changed paths into the same owner classes and compares the two, so that a
 * failed job can be attributed to a change or to another area. The paths are first reduced to a
 * ChangeAreas value, which the job filters take together with a job list; the comparison with main
 * is a separate filter over job lists. The remaining functions read merge request and journal
 * JSON, where a missing or wrongly typed field counts as no match, not as an error. Everything
 * works on its arguments alone, with no shared state.
 */
#include "cli/src/services/loop_delivery/ci_classes.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// A key of another JSON type never matches: an iid sent as the text "12" is not issue 12.
bool text_is(const json& event, const char* key, std::string_view expected) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}
// json_non_negative yields an empty optional for a value it does not accept, and an empty optional
// equals no number, so a malformed iid needs no check of its own.
bool iid_is(const json& event, std::uint64_t iid) {
  auto it = event.find("iid");
  return it != event.end() && json_non_negative(*it) == iid;
}
// The fields every journal look-up shares; callers add head or job on top. Elements that are not
// objects are turned away before a key is looked up.
bool event_of(const json& event, std::string_view kind, std::string_view project, std::uint64_t iid) {
  return event.is_object() && text_is(event, "event", kind) && text_is(event, "project", project) && iid_is(event, iid);
}

// Keeps the areas free of repeats but in order of discovery; the caller sorts them afterwards.
void add_area(ChangeAreas& change, OwnerClass area) {
  if (std::find(change.areas.begin(), change.areas.end(), area) == change.areas.end()) change.areas.push_back(area);
}

}  // namespace

// Relies on the areas holding the numbers 0 to 3: kInfra (3) passes, kChecks (4) does not. An area
// added with a higher number would be missed here.
bool is_owner_area(OwnerClass owner) { return static_cast<std::uint8_t>(owner) <= 3; }

std::string_view owner_class_label(OwnerClass owner) {
  switch (owner) {
    case OwnerClass::kPortal: return "portal/";
    case OwnerClass::kLab: return "lab/";
    case OwnerClass::kLearner: return "infra/data";
    case OwnerClass::kInfra: return "infra/";
    case OwnerClass::kChecks:
    case OwnerClass::kOther: break;
  }
  return "";
}

OwnerClass classify_ci_job(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kInfraJobs = {"tofu", "ansible", "topology", "shellcheck",
                                                                 "trivy-config"};
  static constexpr std::array<std::string_view, 4> kCheckJobs = {"check", "pages", "pages-mr", "megalinter"};
  // Whole names are compared, so "tofu" is infra while "tofu-plan" falls through to kOther. No
  // listed name begins with one of the prefixes below, so the two kinds of rule cannot compete.
  if (std::find(kInfraJobs.begin(), kInfraJobs.end(), name) != kInfraJobs.end()) return OwnerClass::kInfra;
  if (std::find(kCheckJobs.begin(), kCheckJobs.end(), name) != kCheckJobs.end()) return OwnerClass::kChecks;
  if (name.starts_with("portal-")) return OwnerClass::kPortal;
  if (name.starts_with("lab-")) return OwnerClass::kLab;
  if (name.starts_with("learner-")) return OwnerClass::kLearner;
  return OwnerClass::kOther;
}

ChangeAreas classify_changed_paths(const std::vector<std::string>& paths) {
  ChangeAreas change;
  for (const std::string& path : paths) {
    if (path.starts_with("portal/")) {
      add_area(change, OwnerClass::kPortal);
    } else if (path.starts_with("lab/")) {
      add_area(change, OwnerClass::kLab);
    } else if (path == "infra/data" || path.starts_with("infra/data/")) {
      // This branch has to precede the plain "infra/" one, which would also match and lose the
      // learner area. "infra/data/x.csv" adds both areas; "infra/database/x" adds infra alone.
      add_area(change, OwnerClass::kLearner);
      add_area(change, OwnerClass::kInfra);
    } else if (path.starts_with("infra/") || path.starts_with("images/") || path.starts_with("targets/")) {
      add_area(change, OwnerClass::kInfra);
    } else if (!path.starts_with("docs/") && !(path.size() >= 3 && path.ends_with(".md"))) {
      // Documentation is exempt only outside the areas, since their prefixes were tested first:
      // "lab/notes.md" counts as lab, "notes.md" as nothing, and "Makefile" lands here.
      change.touches_other = true;
    }
  }
  // Ascending enum order makes the result independent of path order, which matters because
  // ChangeAreas equality compares the vectors element by element.
  std::sort(change.areas.begin(), change.areas.end());
  return change;
}

std::optional<OwnerClass> job_outside_change(std::string_view job_name, const ChangeAreas& change) {
  const OwnerClass owner = classify_ci_job(job_name);
  // Check jobs and unknown jobs are never outside a change, and a change with touches_other set
  // excuses no job. A documentation-only change has no areas and no other code, so every area job
  // is outside it.
  if (!is_owner_area(owner) || change.touches_other) return std::nullopt;
  if (std::find(change.areas.begin(), change.areas.end(), owner) != change.areas.end()) return std::nullopt;
  return owner;
}

std::vector<CiJob> failed_jobs_in_own_area(const std::vector<CiJob>& jobs, const ChangeAreas& change) {
  std::vector<CiJob> own;
  for (const CiJob& job : jobs)
    if (job.status == "failed" && !job.allow_failure && !job_outside_change(job.name, change)) own.push_back(job);
  return own;
}

std::vector<CiJob> jobs_passing_on_main(const std::vector<CiJob>& jobs, const std::vector<CiJob>& main_jobs) {
  std::vector<CiJob> kept;
  for (const CiJob& job : jobs) {
    // One entry on main that is not "success" is enough, even beside a successful one of the same
    // name; "skipped" or "canceled" contradicts just as "failed" does.
    const bool contradicted = std::any_of(main_jobs.begin(), main_jobs.end(), [&](const CiJob& on_main) {
      return on_main.name == job.name && on_main.status != "success";
    });
    if (!contradicted) kept.push_back(job);
  }
  return kept;
}

std::string describe_ci_jobs(const std::vector<CiJob>& jobs, const std::map<std::string, OwnerClass>& classes) {
  std::string text;
  for (const CiJob& job : jobs) {
    if (!text.empty()) text += ", ";
    auto it = classes.find(job.name);
    // A job absent from the map gets the empty label, as kChecks and kOther do, and is rendered as
    // "`name` ()".
    const std::string_view label = it == classes.end() ? std::string_view() : owner_class_label(it->second);
    text += markdown_code(job.name) + " (" + std::string(label) + ")";
  }
  return text;
}

bool mr_needs_rebase(const json& merge_request) {
  if (!merge_request.is_object()) return false;
  const auto is_true = [&](const char* key) {
    auto it = merge_request.find(key);
    return it != merge_request.end() && it->is_boolean() && it->get<bool>();
  };
  // Tested before the lag, so it wins: a merge request four commits behind that is set to merge on
  // success answers false.
  if (is_true("merge_when_pipeline_succeeds") || is_true("rebase_in_progress")) return false;
  auto diverged = merge_request.find("diverged_commits_count");
  // A count json_non_negative rejects becomes 0 and leaves the decision to the status below. A
  // count of 0 does not settle it either: "need_rebase" still answers true.
  if (diverged != merge_request.end() && json_non_negative(*diverged).value_or(0) > 0) return true;
  return text_is(merge_request, "detailed_merge_status", "need_rebase");
}

std::size_t count_job_retries(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                              std::string_view head, std::string_view job) {
  // Events are counted one by one without removing duplicates, so two identical records mean two
  // retries. Another head starts again from zero.
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const json& event) {
    return event_of(event, "job_retry", project, iid) && text_is(event, "head", head) && text_is(event, "job", job);
  }));
}

bool job_failure_reported(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                          std::string_view head) {
  return std::any_of(events.begin(), events.end(), [&](const json& event) {
    return event_of(event, "job_failure_reported", project, iid) && text_is(event, "head", head);
  });
}

bool rebased_by_dispatcher_from(const std::vector<json>& events, std::string_view project, std::uint64_t iid,
                                std::string_view head) {
  // Matches the head the rebase started from, not the one it produced: a record from "abc" to
  // "def" answers true for "abc" and false for "def".
  return std::any_of(events.begin(), events.end(), [&](const json& event) {
    return event_of(event, "rebased_by_dispatcher", project, iid) && text_is(event, "from_head", head);
  });
}

}  // namespace tavrel
