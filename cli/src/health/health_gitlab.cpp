/*
 * Reads merge requests, pipelines, job artifacts and issues from GitLab and reduces them to the
 * values a health reading works with. Failures take two ways: a listing the result cannot do
 * without ends its function with the error, while unreadable labels, label histories, gate
 * summaries or mutation scores add a warning to the shared notes and leave a fallback or an empty
 * value. The gate figures need pipeline ids from the caller, so the pipelines have to be known
 * before them. Json fields are mostly read with a json() default, which lets a missing or oddly
 * typed field be compared or converted without throwing.
 */
#include "cli/src/health/health_gitlab.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/health/attribution.hpp"
#include "cli/src/health/code_size.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

// The most issue numbers one query carries: 250 issues take three queries, of 100, 100 and 50.
constexpr std::size_t kIssueBatch = 100;
// Bounds how many pipelines are asked for their jobs; the warning about a missing summary quotes
// this number too.
constexpr std::size_t kGateCandidates = 5;

// A missing key and a value that is not a string both give an empty text, so callers need no type
// check of their own.
std::string text_of(const json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The labels of the closed issues, read in batches of 100 numbers in their text order.
std::map<std::uint64_t, json> read_closed_issue_labels(const GitLabApi& api, const std::vector<json>& merges,
                                                       ReadingNotes& notes) {
  // As a set it holds an issue once, even when several merge requests close it.
  std::set<std::string> numbers;
  for (const auto& merge : merges) {
    if (auto issue = closing_issue_of_merge_request(merge)) numbers.insert(std::to_string(*issue));
  }
  std::map<std::uint64_t, json> labels;
  std::vector<std::string> batch;
  // Sends the collected numbers as one query and files the labels under their issue number. The
  // batch is emptied before the request, so a failure costs the labels of that batch alone and the
  // next one starts fresh.
  auto flush = [&] {
    if (batch.empty()) return;
    QueryPairs query = {{"state", "all"}};
    for (const auto& number : batch) query.emplace_back("iids[]", number);
    batch.clear();
    auto issues = read_gitlab_listing(api, "/issues", query, notes);
    if (!issues) {
      notes.warnings.push_back("the labels of the issues the merge requests close are unreadable (" +
                               issues.error().message + "): their author kind comes from the bot and the commits' trailers");
      return;
    }
    for (const auto& issue : *issues) {
      // value() throws on anything but an object, so other entries must be skipped first.
      if (!issue.is_object()) continue;
      if (auto iid = positive_integer(issue.value("iid", json()))) labels[*iid] = issue.value("labels", json());
    }
  };
  for (const auto& number : numbers) {
    batch.push_back(number);
    if (batch.size() == kIssueBatch) flush();
  }
  // Sends the rest that did not fill a batch. When the count is an exact multiple of 100 the batch
  // is already empty and no request is made.
  flush();
  return labels;
}

}  // namespace

// Each merge request that is kept adds one entry to samples and one to records in the same pass,
// so equal positions in the two lists describe the same merge request. Anything that skips an
// entry has to do so before the first of the two is added.
std::expected<MergesAndPipelines, CommandError> read_merges_and_pipelines(const GitLabApi& api, std::int64_t start,
                                                                          std::string_view bot_user,
                                                                          ReadingNotes& notes) {
  auto merges = read_gitlab_listing(
      api, "/merge_requests", {{"state", "merged"}, {"target_branch", "main"}, {"merged_after", gitlab_time(start)}},
      notes);
  if (!merges) return std::unexpected(std::move(merges.error()));
  const auto closed = read_closed_issue_labels(api, *merges, notes);

  MergesAndPipelines out;
  std::size_t left_out = 0;
  for (const auto& merge : *merges) {
    if (!merge.is_object()) {
      ++left_out;
      continue;
    }
    const std::string branch = text_of(merge, "source_branch");
    std::optional<std::int64_t> claim;
    // Only a branch that names an issue costs a request for the label history. When that history
    // cannot be read, claim stays empty and the creation time takes over below.
    if (auto issue = issue_number_of_branch(branch)) {
      const std::string path = "/issues/" + std::to_string(*issue) + "/resource_label_events";
      auto events = read_gitlab_listing(api, path, {}, notes);
      if (events) {
        claim = claim_time(*events);
      } else {
        notes.warnings.push_back("issue #" + std::to_string(*issue) + ": the label history is unreadable (" +
                                 events.error().message + "): its lead time starts at the merge request's creation");
      }
    }
    const auto merged_at = json_time(merge, "merged_at");
    const auto created_at = json_time(merge, "created_at");
    // The merge time is required, but either start will do: a merge request with a claim and no
    // created_at is kept, one with neither is counted as left out.
    if (!merged_at || (!claim && !created_at)) {
      ++left_out;
      continue;
    }
    // The last field is true when the start is the creation time instead of a claim.
    out.samples.push_back({*merged_at, claim ? *claim : *created_at, !claim});
    MergeRecord record{.source_branch = branch,
                       .iid = positive_integer(merge.value("iid", json())).value_or(0),
                       .merged_at = *merged_at,
                       .labels = merge.value("labels", json())};
    // closed_labels stays unset when the issue was not read, which differs from an issue that was
    // read and had no labels field: that one gives a json null.
    if (auto issue = closing_issue_of_merge_request(merge)) {
      if (auto found = closed.find(*issue); found != closed.end()) record.closed_labels = found->second;
    }
    const json author = merge.value("author", json());
    // A missing username reads as json null, which equals no string, so such a merge request does
    // not count as the bot's.
    record.by_bot = author.is_object() && author.value("username", json()) == bot_user;
    // Has to come after labels, closed_labels and by_bot are filled in, since it decides from all
    // three.
    record.author_kind = author_kind_from_labels(record.labels, record.closed_labels, record.by_bot);
    out.records.push_back(std::move(record));
  }
  if (left_out > 0) {
    notes.warnings.push_back(std::to_string(left_out) +
                             " merged merge requests have no readable merged_at or created_at and are left out");
  }

  // The filter goes by the time of the last update, so a pipeline created before start can still
  // be in the list.
  auto pipelines = read_gitlab_listing(
      api, "/pipelines", {{"ref", "main"}, {"source", "push"}, {"updated_after", gitlab_time(start)}}, notes);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  out.pipelines = parse_main_pipelines(*pipelines, notes);
  return out;
}

GateFigures read_gate_figures(const GitLabApi& api, const std::vector<std::uint64_t>& candidates, ReadingNotes& notes) {
  std::optional<std::uint64_t> job_id;
  // Candidates are tried in the order given, and the search ends with the first pipeline that
  // yields a job, so the caller's order decides which run counts as the last.
  for (std::size_t i = 0; i < candidates.size() && i < kGateCandidates && !job_id; ++i) {
    const std::uint64_t pipeline = candidates[i];
    auto jobs = get_gitlab_project_array(api, "/pipelines/" + std::to_string(pipeline) + "/jobs", {{"per_page", "100"}});
    if (!jobs) {
      notes.warnings.push_back("pipeline #" + std::to_string(pipeline) + ": its jobs are unreadable (" +
                               jobs.error().message + ")");
      // An unreadable job list ends the search, so figures of an older pipeline are not passed off
      // as the latest. The missing summary then adds a second warning below.
      break;
    }
    for (const auto& job : *jobs) {
      if (!job.is_object() || job.value("name", json()) != "check") continue;
      const json status = job.value("status", json());
      // A failed job counts as much as a successful one, as its artifacts are read in the same
      // way; jobs in other states are passed over.
      if (status != "success" && status != "failed") continue;
      auto id = positive_integer(job.value("id", json()));
      // The same pipeline can hold several "check" jobs, for example after a retry. With ids 71
      // and 84 both finished, 84 is taken whatever their order in the list.
      if (id && (!job_id || *id > *job_id)) job_id = id;
    }
  }
  GateFigures figures;
  std::optional<std::string> summary;
  if (job_id) {
    const std::string base = "/jobs/" + std::to_string(*job_id) + "/artifacts/.check/";
    summary = get_gitlab_project_text(api, base + "summary.json");
    figures.osv_findings = get_gitlab_project_text(api, base + "findings/osv.json");
  }
  if (!summary) {
    // The parse result is not kept: it only tells whether the text is JSON, and summary_tool_total
    // then works from the text itself, once for each tool.
    notes.warnings.push_back("no readable .check/summary.json in main's last " + std::to_string(kGateCandidates) +
                             " push pipelines: lizard and jscpd are null");
  } else if (!records::parse_outside_json(*summary)) {
    notes.warnings.push_back("the gate's summary.json is not JSON: lizard and jscpd are null");
  } else {
    figures.lizard = summary_tool_total(*summary, "lizard");
    figures.jscpd = summary_tool_total(*summary, "jscpd");
  }
  return figures;
}

// The four listings are read one after the other, and the first that fails ends the reading, so a
// board with only some of its counts is not returned.
std::expected<BoardReading, CommandError> read_board(const GitLabApi& api, std::int64_t now, ReadingNotes& notes) {
  BoardReading out;
  auto ready = read_open_issues_by_label(api, "agent::ready", notes);
  if (!ready) return std::unexpected(std::move(ready.error()));
  auto human = read_open_issues_by_label(api, "needs::human", notes);
  if (!human) return std::unexpected(std::move(human.error()));
  auto blocked = read_open_issues_by_label(api, "agent::blocked", notes);
  if (!blocked) return std::unexpected(std::move(blocked.error()));
  auto flaky = read_open_issues_by_label(api, "flaky", notes);
  if (!flaky) return std::unexpected(std::move(flaky.error()));
  out.board.ready = ready->size();
  out.board.needs_human = human->size();
  out.board.blocked = blocked->size();
  out.flaky = flaky->size();
  std::optional<std::int64_t> earliest;
  for (const auto& issue : *ready) {
    if (!issue.is_object()) continue;
    auto created = json_time(issue, "created_at");
    if (created && (!earliest || *created < *earliest)) earliest = created;
  }
  // A creation time ahead of now, as clocks that differ can give, counts as age 0. Without this
  // check, now = 1000 and earliest = 1003 would turn -3 into a huge unsigned number. With no
  // readable creation time the age stays empty.
  if (earliest) out.board.ready_oldest_age = *earliest > now ? 0 : static_cast<std::uint64_t>(now - *earliest);
  return out;
}

std::expected<std::vector<json>, CommandError> read_incident_issues(const GitLabApi& api, std::int64_t start,
                                                                    ReadingNotes& notes) {
  const std::string since = gitlab_time(start);
  auto incidents =
      read_gitlab_listing(api, "/issues", {{"labels", "incident"}, {"state", "all"}, {"created_after", since}}, notes);
  if (!incidents) return std::unexpected(std::move(incidents.error()));
  auto red = read_gitlab_listing(
      api, "/issues", {{"search", "main is red"}, {"in", "title"}, {"state", "all"}, {"created_after", since}}, notes);
  if (!red) return std::unexpected(std::move(red.error()));
  for (auto& issue : *red) {
    // The search also finds titles that merely contain the words, such as "main is red again", so
    // the title is compared in full before the issue joins the list.
    if (issue.is_object() && issue.value("title", json()) == "main is red") incidents->push_back(std::move(issue));
  }
  return std::move(*incidents);
}

std::optional<double> read_mutation_score(const GitLabApi& api, ReadingNotes& notes) {
  constexpr std::string_view kJobName = "portal-mutants-hardening";
  // Gives either the score or the reason there is none. Each step returns its own reason at once,
  // and the warning is put together in a single place after the call.
  auto reason = [&]() -> std::variant<double, std::string> {
    auto jobs = read_nightly_jobs(api);
    if (!jobs) return jobs.error().message;
    // Two layers are checked: the line above handles a failed read, this one a read that worked
    // but found no finished run.
    if (!*jobs) return std::string("no finished nightly mutation run");
    const auto job = std::find_if((*jobs)->begin(), (*jobs)->end(), [&](const CiJob& j) { return j.name == kJobName; });
    if (job == (*jobs)->end()) return std::string("the nightly run has no Rust mutation job");
    const auto text = get_gitlab_project_text(api, "/jobs/" + std::to_string(job->id) + "/artifacts/.check/mutants/summary.txt");
    if (!text) return job->name + " (#" + std::to_string(job->id) + ") has no readable summary.txt";
    // The check has to come before the score is worked out, so that a refused summary gives its
    // reason and not a number.
    if (auto checked = check_mutation_summary(*text); !checked) return checked.error();
    const auto score = mutation_score(*text);
    if (!score) return std::string("summary.txt has no mutant counts");
    return *score;
  }();
  if (const double* score = std::get_if<double>(&reason)) return *score;
  notes.warnings.push_back("mutation_score is null: " + std::get<std::string>(reason));
  return std::nullopt;
}

}  // namespace tavrel::health
