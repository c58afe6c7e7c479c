// The main watch: one alert issue while a blocking job of main is red in its latest run,
// closed by the first run in which each of those jobs passed again.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kRedTitle = "Main is red:";
constexpr std::size_t kMaxTests = 20;

std::optional<nlohmann::json> gitlab_api_json(CommandRunner& runner, const std::vector<std::string>& args) {
  const WatchRun run = run_watch_command(runner, args, std::nullopt, kWatchCommandLimit);
  if (!run.ok) return std::nullopt;
  auto parsed = nlohmann::json::parse(run.out, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

std::string string_member(const nlohmann::json& object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view third_part_of_stamped(std::string_view line) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return line;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return line;
  const std::string_view stamp = line.substr(0, first);
  const std::string_view stream = line.substr(first + 1, second - first - 1);
  // GitLab's prefix: a time stamp ending in "Z", then a stream mark of exactly three bytes.
  if (!stamp.ends_with('Z') || stream.size() != 3) return line;
  return line.substr(second + 1);
}

}  // namespace

constexpr std::string_view kTableEnd =
    "\nRun a failing test locally with `infra/check/run-tests.sh <path>`; fix main through a merge request.\n"
    "Raised by `tavrel ops main-watch` (tavrel-main-watch.timer on the platform host; "
    "docs/runbooks/quality-gate.md). This description is rewritten on every run while the issue is open, and the "
    "issue is closed by the first run where each of these jobs passed again.\n";

// Rows go in while the whole text stays within what a watch writes; the jobs that did not fit
// are counted, and the run's record still lists every one of them.
std::string main_watch_issue_text(const std::vector<RedJob>& failing) {
  std::string text =
      "These blocking jobs of main failed in their latest run (jobs with `allow_failure`, and the quality gate's "
      "ratchet findings, `check` exit 3, do not count):\n\n| Job | Pipeline | Failing tests |\n|---|---|---|\n";
  constexpr std::size_t kRoomForTheCount = 200;
  std::vector<std::string> rows;
  for (const auto& job : failing) {
    const std::string job_cell = markdown_link(markdown_text(job.name), job.web_url);
    const std::string pipeline_cell = markdown_link(fmt::format("#{}", job.pipeline_id), job.pipeline_web_url);
    std::string tests;
    for (const auto& test : job.tests) tests += (tests.empty() ? "" : "<br>") + markdown_code(test, true);
    if (tests.empty()) tests = "see the job's log";
    rows.push_back(fmt::format("| {} | {} | {} |\n", job_cell, pipeline_cell, tests));
  }
  const std::size_t left_out = append_rows_within(text, rows, kTableEnd.size() + kRoomForTheCount);
  if (left_out > 0)
    text += fmt::format("\n{} more failing {} not listed here: `tavrel ops main-watch --json` lists every one.\n",
                        left_out, left_out == 1 ? "job is" : "jobs are");
  text += kTableEnd;
  return text;
}

// "Main is red: <names> failed" while it fits GitLab's limit; else as many whole names as fit and
// the count of the others, or only the count when not even one name fits.
std::string main_watch_issue_title(const std::vector<RedJob>& failing) {
  std::vector<std::string> names;
  for (const auto& job : failing) names.push_back(one_line(job.name));
  const auto fits = [](const std::string& title) { return utf8_char_count(title) <= kMaxIssueTitleChars; };
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  std::string title = fmt::format("{} {} failed", kRedTitle, joined);
  if (fits(title)) return title;
  std::string shown;
  std::string best = fmt::format("{} {} {} failed", kRedTitle, names.size(), names.size() == 1 ? "job" : "jobs");
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    shown += (shown.empty() ? "" : ", ") + names[i];
    const std::string candidate = fmt::format("{} {} and {} more failed", kRedTitle, shown, names.size() - i - 1);
    if (!fits(candidate)) break;
    best = candidate;
  }
  return best;
}

JobVerdict judge_job(const nlohmann::json& pipeline, const nlohmann::json& job) {
  if (!job.is_object()) return JobNotJudged{};
  const std::string status = string_member(job, "status");
  const auto allow = job.find("allow_failure");
  const bool allowed = allow != job.end() && allow->is_boolean() && allow->get<bool>();
  if (status == "success" || (status == "failed" && allowed)) return JobPassed{};
  if (status != "failed") return JobNotJudged{};
  const auto name = job.find("name");
  const auto job_id = unsigned_member(job, "id");
  const auto pipeline_id = pipeline.is_object() ? unsigned_member(pipeline, "id") : std::nullopt;
  if (name == job.end() || !name->is_string() || !job_id || !pipeline_id) return JobNotJudged{};
  return RedJob{name->get<std::string>(), string_member(job, "web_url"), string_member(pipeline, "web_url"), {},
                *job_id, *pipeline_id};
}

nlohmann::json failing_jobs_json(const std::vector<RedJob>& red) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& job : red)
    list.push_back({{"job", job.name}, {"job_id", job.job_id}, {"pipeline", job.pipeline_id}, {"tests", job.tests}});
  return list;
}

std::vector<std::string> failing_tests_from_log(std::string_view log) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  std::size_t start = 0;
  while (start <= log.size() && names.size() < kMaxTests) {
    const std::size_t nl = log.find('\n', start);
    std::string_view line = log.substr(start, nl == std::string_view::npos ? log.npos : nl - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    line = third_part_of_stamped(line);
    if (line.starts_with("  FAIL ")) {
      const std::string_view name = line.substr(7);
      if (!name.empty() && name.find(' ') == std::string_view::npos && !seen.contains(name)) {
        seen.emplace(name);
        names.emplace_back(name);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return names;
}

WatchResult run_main_watch(CommandRunner& runner, const Env& env, const MainWatchArgs& args,
                           const WatchSettings& settings) {
  const std::string project = TAVREL_TRY(watch_project(env, settings));
  // Two runs at once would each find no alert and each open one.
  const auto lock = TAVREL_TRY(take_watch_lock(env, settings, "main-watch"));
  const auto unreadable = [] { return fail(exit_code::kUnexpected, "main-watch: cannot read main's pipelines from GitLab"); };
  const std::uint32_t count = std::clamp<std::uint32_t>(args.pipelines, 1, 100);
  const auto pipelines = gitlab_api_json(
      runner, glab_api_args(project, fmt::format("pipelines?ref=main&source=push&order_by=id&sort=desc&per_page={}", count)));
  if (!pipelines || !pipelines->is_array()) return unreadable();

  // Per job name: none while open, passed (nullopt inside) or the failing job.
  std::map<std::string, std::optional<RedJob>> verdicts;
  for (const auto& pipeline : *pipelines) {
    // A pipeline whose jobs cannot be read ends the run: an older pipeline where a job passed
    // must not stand for a newer one where it may have failed.
    if (!pipeline.is_object()) return unreadable();
    const auto pipeline_id = unsigned_member(pipeline, "id");
    if (!pipeline_id) return unreadable();
    const auto jobs = read_every_pipeline_job([&](int page) -> std::expected<std::optional<nlohmann::json>, CommandError> {
      return gitlab_api_json(runner, glab_api_args(project, fmt::format("pipelines/{}/jobs?per_page={}&page={}",
                                                                    *pipeline_id, kPipelineJobsPage, page)));
    });
    if (!jobs || !*jobs) return unreadable();
    for (const auto& job : **jobs) {
      if (!job.is_object()) continue;
      const auto name = job.find("name");
      if (name == job.end() || !name->is_string() || verdicts.contains(name->get<std::string>())) continue;
      JobVerdict verdict = judge_job(pipeline, job);
      if (std::holds_alternative<JobPassed>(verdict)) verdicts.emplace(name->get<std::string>(), std::nullopt);
      else if (auto* red = std::get_if<RedJob>(&verdict)) verdicts.emplace(name->get<std::string>(), std::move(*red));
    }
  }

  std::vector<RedJob> failing;
  for (auto& [name, verdict] : verdicts)
    if (verdict) failing.push_back(std::move(*verdict));
  for (auto& job : failing) {
    const WatchRun trace = run_watch_command(
        runner, glab_api_args(project, fmt::format("jobs/{}/trace", job.job_id)), std::nullopt,
        kWatchCommandLimit, true);
    if (trace.ok) job.tests = failing_tests_from_log(trace.out);
  }

  const IssueKey key{std::string(kRedTitle), main_watch_issue_title(failing), "alert,owner::corvexa,severity::P2", true};
  WatchSuccess success;
  success.data = {{"pipelines", pipelines->size()}, {"red", nlohmann::json::array()}};
  if (failing.empty()) {
    const auto found = find_alert_issue(runner, project, key);
    if (!found) return fail(exit_code::kUnexpected, "main-watch: main is green, but GitLab's issues cannot be read");
    std::string suffix;
    success.data["closed"] = nullptr;
    if (*found) {
      const std::string& iid = (*found)->iid;
      if (!close_alert_issue(runner, project, iid))
        return fail(exit_code::kUnexpected,
                    fmt::format("main-watch: main is green, but GitLab refused to close issue #{}", iid));
      success.data["closed"] = iid;
      suffix = fmt::format(", alert #{} closed", iid);
    }
    success.human = fmt::format("main-watch: main is green ({} pipelines read){}\n", pipelines->size(), suffix);
    return success;
  }
  success.data["red"] = failing_jobs_json(failing);
  const auto answer = open_alert_issue(runner, project, key, main_watch_issue_text(failing));
  if (!answer) return fail(exit_code::kUnexpected, fmt::format("main-watch: {}, but GitLab refused the alert", key.title));
  success.data["issue"] = *answer;
  success.human = fmt::format("main-watch: {} (issue {})\n", key.title, *answer);
  return success;
}

}  // namespace tavrel
