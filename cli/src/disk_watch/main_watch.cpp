// The main watch: one alert issue while a blocking job of main is red in its latest run,
// closed by the first run in which each of those jobs passed again.

#include <algorithm>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

namespace {

constexpr std::string_view kRedTitle = "Main is red:";
constexpr std::size_t kMaxTests = 20;

std::optional<nlohmann::json> gitlab_api_json(CommandRunner& runner, const std::vector<std::string>& args) {
  const WatchRun run = run_watch_command(runner, args, std::nullopt, kWatchCommandLimit);
  if (!run.ok) return std::nullopt;
  auto parsed = records::parse_outside_json(run.out);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// One page of a pipeline's jobs as `glab api --include` prints it: its body, and whether GitLab
// said that no page follows it (the answer's X-Page naming the page asked for, its X-Next-Page
// empty). An answer without its status line and headers is its body alone, which says nothing of
// the pages after it.
struct JobsPage {
  std::optional<nlohmann::json> body;
  bool last = false;
};

JobsPage read_jobs_page(CommandRunner& runner, std::string_view project, std::uint64_t pipeline, int page) {
  std::vector<std::string> args =
      glab_api_args(project, fmt::format("pipelines/{}/jobs?per_page={}&page={}", pipeline, kPipelineJobsPage, page));
  args.emplace_back("--include");
  const WatchRun run = run_watch_command(runner, args, std::nullopt, kWatchCommandLimit);
  if (!run.ok) return {};
  std::string_view body = run.out;
  std::optional<std::string_view> at_page;
  std::optional<std::string_view> next_page;
  if (body.starts_with("HTTP/")) {
    // The head ends at its first empty line; a head that does not end is no answer.
    for (bool status_line = true;; status_line = false) {
      const std::size_t end = body.find('\n');
      if (end == std::string_view::npos) return {};
      const std::string_view line = trim_trailing_ascii_space(body.substr(0, end));
      body.remove_prefix(end + 1);
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (status_line || colon == std::string_view::npos) continue;
      const std::string_view name = line.substr(0, colon);
      if (ascii_iequal(name, "x-page")) at_page = trim_ascii_space(line.substr(colon + 1));
      if (ascii_iequal(name, "x-next-page")) next_page = trim_ascii_space(line.substr(colon + 1));
    }
  }
  auto parsed = records::parse_outside_json(body);
  if (!parsed) return {};
  return {std::move(*parsed), at_page == std::to_string(page) && next_page == std::string_view()};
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

// The end of the line that says some failing jobs are not in the table.
constexpr std::string_view kNotListed = " not listed here: `tavrel ops main-watch --json` lists every one.\n";
constexpr std::string_view kTableHead = "| Job | Pipeline | Failing tests |\n|---|---|---|\n";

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
      "ratchet findings, `check` exit 3, do not count):\n\n" + std::string(kTableHead);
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
    text += fmt::format("\n{} more failing {}{}", left_out, left_out == 1 ? "job is" : "jobs are", kNotListed);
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

namespace {

// Whether a title's list ("a, b") is made of names of `known` alone (a name may hold ", " itself):
// each place a name may start is tried once.
bool list_of_known_names(std::string_view list, const std::set<std::string, std::less<>>& known) {
  std::vector<bool> starts(list.size() + 1, false);
  starts[0] = true;
  for (std::size_t at = 0; at < list.size(); ++at) {
    if (!starts[at]) continue;
    for (const std::string& name : known) {
      if (name.empty() || list.substr(at).substr(0, name.size()) != name) continue;
      const std::size_t end = at + name.size();
      if (end == list.size()) return true;
      if (list.substr(end).starts_with(", ")) starts[end + 2] = true;
    }
  }
  return false;
}

// Whether a title's list only counts its jobs: "12 jobs", "a, b and 3 more".
bool counts_its_jobs(std::string_view list) {
  const auto is_count = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::string_view unit : {" jobs", " job"})
    if (list.ends_with(unit) && is_count(list.substr(0, list.size() - unit.size()))) return true;
  const std::size_t more = list.rfind(" and ");
  return more != std::string_view::npos && list.ends_with(" more") &&
         is_count(list.substr(more + 5, list.size() - more - 5 - 5));
}

// The job names of the table this watch wrote into an alert's description (each as the table
// shows it: a line break is a space); none when it has no such table or leaves jobs out.
std::optional<std::vector<std::string>> names_of_table(std::string_view description) {
  const std::size_t head = description.find(kTableHead);
  if (head == std::string_view::npos || description.find(kNotListed) != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  std::string_view rows = description.substr(head + kTableHead.size());
  while (rows.starts_with("| ")) {
    const std::size_t end = rows.find('\n');
    const std::string_view row = rows.substr(2, end == std::string_view::npos ? rows.npos : end - 2);
    // The job's cell is Markdown text, a link's label or the bare text, every mark in it escaped.
    const bool linked = row.starts_with('[');
    std::string name;
    std::size_t i = linked ? 1 : 0;
    for (; i < row.size(); ++i) {
      if (row[i] == '\\' && i + 1 < row.size()) {
        name += row[++i];
        continue;
      }
      if (row[i] == (linked ? ']' : '|')) break;
      name += row[i];
    }
    if (i == row.size()) return std::nullopt;
    if (!linked && name.ends_with(' ')) name.pop_back();
    names.push_back(std::move(name));
    if (end == std::string_view::npos) break;
    rows.remove_prefix(end + 1);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// The proof that each job an open alert names passed in this run's window, the only thing that
// closes it; made only by `read_open_alert`.
class PassedAgain {
 public:
  const std::string& iid() const { return iid_; }

 private:
  explicit PassedAgain(std::string iid) : iid_(std::move(iid)) {}
  std::string iid_;
  friend std::variant<PassedAgain, nlohmann::json> read_open_alert(const FoundIssue& alert,
                                                                    const std::set<std::string>& passed);
};

// An open alert as this run's window reads it (`passed`: the jobs whose newest run in it passed):
// the proof that each job it names passed, or the names it lists that did not (null when the
// jobs it names cannot all be read from it). The names come from its title and from the table
// this watch wrote into it, and each place that names them must show them passed: a title cut
// short by a person, or a name whose ", " reads as two names that passed, proves nothing while
// the table names a job that did not pass. A job that passed in no pipeline read did not pass.
std::variant<PassedAgain, nlohmann::json> read_open_alert(const FoundIssue& alert, const std::set<std::string>& passed) {
  // The title shows each name on one line, the table each line break as a space.
  std::set<std::string, std::less<>> in_title;
  std::set<std::string, std::less<>> in_table;
  for (const std::string& name : passed) {
    in_title.insert(one_line(name));
    std::string shown = name;
    std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    in_table.insert(std::move(shown));
  }
  bool named = false;
  nlohmann::json not_passed = nlohmann::json::array();
  const auto did_not_pass = [&](std::string_view name) {
    if (std::find(not_passed.begin(), not_passed.end(), name) == not_passed.end()) not_passed.push_back(std::string(name));
  };
  const std::string prefix = std::string(kRedTitle) + " ";
  std::string_view list = alert.title;
  const bool ours = list.starts_with(prefix) && list.ends_with(" failed");
  if (ours) list = list.substr(prefix.size(), list.size() - prefix.size() - std::string_view(" failed").size());
  if (ours && !list.empty()) {
    if (list_of_known_names(list, in_title)) {
      named = true;
    } else if (!counts_its_jobs(list)) {
      named = true;
      for (std::string_view rest = list; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(", "), rest.size());
        if (!in_title.contains(rest.substr(0, comma))) did_not_pass(rest.substr(0, comma));
        rest.remove_prefix(std::min(comma + 2, rest.size()));
      }
    }
  }
  std::string description = alert.description;
  std::erase(description, '\r');
  if (const auto listed = names_of_table(description)) {
    named = true;
    for (const std::string& name : *listed)
      if (!in_table.contains(name)) did_not_pass(name);
  }
  if (!named) return nlohmann::json(nullptr);
  if (not_passed.empty()) return PassedAgain(alert.iid);
  return not_passed;
}

}  // namespace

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

  // Per job name, once its newest run is judged: the failing job, or none (passed when `passed`
  // holds it, else a failure this watch cannot name, after which an older pass proves nothing).
  std::map<std::string, std::optional<RedJob>> verdicts;
  std::set<std::string> passed;
  for (const auto& pipeline : *pipelines) {
    // A pipeline whose jobs cannot be read ends the run: an older pipeline where a job passed
    // must not stand for a newer one where it may have failed.
    if (!pipeline.is_object()) return unreadable();
    const auto pipeline_id = unsigned_member(pipeline, "id");
    if (!pipeline_id) return unreadable();
    // The page after one GitLab said was the last is the empty one it would answer, not asked
    // again: a pipeline of exactly a page of jobs costs one call, not two.
    int last_page = 0;
    const auto jobs = read_every_pipeline_job([&](int page) -> std::expected<std::optional<nlohmann::json>, CommandError> {
      if (last_page > 0 && page == last_page + 1) return nlohmann::json::array();
      JobsPage read = read_jobs_page(runner, project, *pipeline_id, page);
      if (read.last) last_page = page;
      return std::move(read.body);
    });
    if (!jobs || !*jobs) return unreadable();
    // A job named twice in one pipeline (a retry listed beside the run it replaced) is judged by
    // its newer run, the one with the higher id.
    std::map<std::string, const nlohmann::json*> newest;
    for (const auto& job : **jobs) {
      if (!job.is_object()) continue;
      const auto name = job.find("name");
      if (name == job.end() || !name->is_string() || verdicts.contains(name->get<std::string>())) continue;
      const auto [at, first] = newest.try_emplace(name->get<std::string>(), &job);
      if (!first && unsigned_member(job, "id").value_or(0) > unsigned_member(*at->second, "id").value_or(0)) at->second = &job;
    }
    for (const auto& [name, job] : newest) {
      JobVerdict verdict = judge_job(pipeline, *job);
      if (std::holds_alternative<JobPassed>(verdict)) {
        verdicts.emplace(name, std::nullopt);
        passed.insert(name);
      }
      else if (auto* red = std::get_if<RedJob>(&verdict)) verdicts.emplace(name, std::move(*red));
      else if (string_member(*job, "status") == "failed") verdicts.emplace(name, std::nullopt);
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
      auto reading = read_open_alert(**found, passed);
      if (const auto* not_passed = std::get_if<nlohmann::json>(&reading)) {
        // Nothing failing is not green while a job the alert names did not pass again.
        success.data["kept_open"] = (*found)->iid;
        success.data["not_passed"] = *not_passed;
        std::string why = "the jobs it names cannot all be read from it";
        if (not_passed->is_array()) {
          std::vector<std::string> names;
          for (const auto& name : *not_passed) names.push_back(one_line(name.get<std::string>()));
          why = join_texts(names, ", ") + " did not pass in them";
        }
        success.human = fmt::format("main-watch: no failing job in the {} pipelines read, but alert #{} stays open: {}\n",
                                    pipelines->size(), (*found)->iid, why);
        return success;
      }
      const PassedAgain& proof = std::get<PassedAgain>(reading);
      if (!close_alert_issue(runner, project, proof.iid()))
        return fail(exit_code::kUnexpected,
                    fmt::format("main-watch: main is green, but GitLab refused to close issue #{}", proof.iid()));
      success.data["closed"] = proof.iid();
      suffix = fmt::format(", alert #{} closed", proof.iid());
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
