/*
 * Reads main's scheduled pipelines over the GitLab API and judges the artifacts that mutation jobs
 * leave behind. Both searches start from the same list of pipelines and walk it until one has
 * usable jobs, so a nightly without any gives way to an older one, while a failed request ends the
 * search with its error. The artifact side works on text alone: for one job the summary decides
 * whether the run counts before its survivors are parsed, and survivors from several files end in
 * one sorted set.
 */
#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"

#include <algorithm>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {

std::expected<void, std::string> check_mutation_summary(std::string_view text) {
  static constexpr std::string_view kRefusing[] = {"shard failed", "cannot",     "FAIL  mutations:", "failed",
                                                   "missing",      "malformed",  "incomplete",       "not restored"};
  // Blank lines say nothing about the run: a summary of them alone is no result.
  std::vector<std::string_view> lines;
  for (const std::string_view line : text_lines(text))
    if (const std::string_view kept = trim_ascii_space(line); !kept.empty()) lines.push_back(kept);
  if (lines.empty()) return std::unexpected(std::string("summary.txt is empty"));
  // Words match as case-sensitive substrings anywhere in a line. The lines are the outer loop, so
  // the error names the earliest refusing line of the text, not the earliest word of the list:
  // "ok", "FAIL  mutations: 3", "shard failed" reports the second line.
  for (const std::string_view line : lines) {
    for (const std::string_view word : kRefusing) {
      if (line.find(word) != std::string_view::npos) return std::unexpected("summary.txt: " + std::string(line));
    }
  }
  return {};
}

namespace {

// Main's 20 newest scheduled pipelines, as GitLab lists them.
std::expected<nlohmann::json, CommandError> read_nightly_pipelines(const GitLabApi& api) {
  return get_gitlab_project_array(api, "/pipelines",
                        {{"ref", "main"}, {"source", "schedule"}, {"order_by", "id"}, {"sort", "desc"},
                         {"per_page", "20"}});
}

}  // namespace

std::expected<std::optional<std::vector<CiJob>>, CommandError> read_nightly_jobs(const GitLabApi& api) {
  auto pipelines = read_nightly_pipelines(api);
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  for (const auto& pipeline : *pipelines) {
    const auto id = pipeline.is_object() ? pipeline.find("id") : pipeline.end();
    // Ids that are negative, fractional or text are skipped, so the path below is built from an
    // unsigned number.
    if (!pipeline.is_object() || id == pipeline.end() || !id->is_number_unsigned()) continue;
    const std::string path = "/pipelines/" + std::to_string(id->get<std::uint64_t>()) + "/jobs";
    auto jobs = get_gitlab_project_array(api, path, {{"per_page", "100"}});
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    std::vector<CiJob> found;
    for (const auto& job : *jobs) {
      if (auto read = read_ci_job(job)) found.push_back(std::move(*read));
    }
    // Jobs that do not read are dropped, so a pipeline whose jobs all fail to read counts as
    // having none and the next one is tried.
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

std::expected<std::vector<Survivor>, std::string> parse_survivors_json(std::string_view text) {
  const auto parsed = records::parse_json_value(text);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error().placed());
  const nlohmann::json& value = *parsed;
  if (!value.is_array()) return std::unexpected(std::string("not a JSON array of {file, line, mutant, outcome}"));
  std::vector<Survivor> survivors;
  for (std::size_t index = 0; index < value.size(); ++index) {
    const nlohmann::json& entry = value[index];
    // `value` throws on anything but an object, hence the check first. A missing or non-text field
    // becomes empty and is refused below. Runs of white space shrink to one space, so "a   with b
    // " becomes "a with b".
    auto text_at = [&](const char* key) {
      const nlohmann::json field = entry.is_object() ? entry.value(key, nlohmann::json()) : nlohmann::json();
      return field.is_string() ? collapse_whitespace(field.get<std::string>()) : std::string();
    };
    const auto line = entry.is_object() ? json_non_negative(entry.value("line", nlohmann::json())) : std::nullopt;
    const nlohmann::json outcome = entry.is_object() ? entry.value("outcome", nlohmann::json()) : nlohmann::json();
    if (!line || !outcome.is_string())
      return std::unexpected("entry " + std::to_string(index) + ": needs a numeric line and an outcome");
    Survivor survivor{text_at("file"), *line, text_at("mutant")};
    // Checked before the outcome filter, so even a CAUGHT entry without a file or mutant fails the
    // whole text.
    if (survivor.file.empty() || survivor.mutant.empty())
      return std::unexpected("entry " + std::to_string(index) + ": needs a file and a mutant");
    if (outcome == "MISSED" || outcome == "TIMEOUT") survivors.push_back(std::move(survivor));
  }
  return survivors;
}

std::expected<std::vector<Survivor>, std::string> read_artifact_survivors(const std::optional<std::string>& survivors,
                                                                         const std::optional<std::string>& summary) {
  if (!survivors || !summary) return std::unexpected(std::string("the artifact lacks survivors.json or summary.txt"));
  // The summary is judged first, so the list of an incomplete run is refused even when it would
  // parse.
  if (auto checked = check_mutation_summary(*summary); !checked) return std::unexpected("incomplete run: " + checked.error());
  auto parsed = parse_survivors_json(*survivors);
  if (!parsed) return std::unexpected("survivors.json: " + parsed.error());
  return parsed;
}

std::expected<std::vector<Survivor>, std::string> read_survivor_files(const std::vector<std::string>& paths) {
  std::vector<Survivor> all;
  for (const std::string& path : paths) {
    auto text = read_file_text(path);
    if (!text) return std::unexpected(text.error().message);
    auto parsed = parse_survivors_json(*text);
    if (!parsed) return std::unexpected(path + ": " + parsed.error());
    all.insert(all.end(), parsed->begin(), parsed->end());
  }
  return collect_survivor_set(std::move(all));
}

std::vector<Survivor> collect_survivor_set(std::vector<Survivor> survivors) {
  // `std::unique` drops equal neighbours only, so the sort must come first.
  std::sort(survivors.begin(), survivors.end());
  survivors.erase(std::unique(survivors.begin(), survivors.end()), survivors.end());
  return survivors;
}

std::vector<PipelineIdAndSha> pipelines_newest_first(const nlohmann::json& page) {
  std::vector<PipelineIdAndSha> pipelines;
  if (!page.is_array()) return pipelines;
  for (const nlohmann::json& element : page)
    if (auto entry = read_pipeline_id_and_sha(element)) pipelines.push_back(std::move(*entry));
  // Ranked by id here, whatever order the page came in: 5, 12, 7 becomes 12, 7, 5.
  std::stable_sort(pipelines.begin(), pipelines.end(),
                   [](const PipelineIdAndSha& a, const PipelineIdAndSha& b) { return a.id > b.id; });
  return pipelines;
}

// Any name but the web job's gets ".check/mutants", unknown names included.
std::string_view mutation_artifact_folder(std::string_view job) {
  return job == "portal-web-mutants-hardening" ? ".check/web-mutants" : ".check/mutants";
}

std::expected<std::optional<NightlyRun>, CommandError> find_nightly_mutation_run(const GitLabApi& api) {
  auto page = read_nightly_pipelines(api);
  if (!page) return std::unexpected(std::move(page.error()));
  for (const PipelineIdAndSha& pipeline : pipelines_newest_first(*page)) {
    auto jobs = get_gitlab_project_array(api, "/pipelines/" + std::to_string(pipeline.id) + "/jobs", {{"per_page", "100"}});
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    NightlyRun run{pipeline.id, pipeline.sha, {}};
    for (const std::string_view name : kMutationJobs) {
      std::optional<std::uint64_t> newest;
      // A retried job is listed several times under one name, and the largest finished id wins:
      // with 100 failed, 101 skipped and 102 successful, 102 is kept.
      for (const nlohmann::json& job : *jobs)
        if (auto id = pick_finished_job_id(name, job); id && (!newest || *id > *newest)) newest = id;
      if (newest) run.jobs.push_back(MutationJob{std::string(name), *newest});
    }
    // One finished mutation job is enough to settle on this pipeline. A missing one is not filled
    // in from an older pipeline, so all jobs of a run belong to its one sha.
    if (!run.jobs.empty()) return run;
  }
  return std::nullopt;
}

}  // namespace tavrel
