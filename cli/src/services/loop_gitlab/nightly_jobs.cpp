#include "cli/src/services/loop_gitlab/nightly_jobs.hpp"

#include "cli/src/base/text/lines.hpp"

namespace tavrel {
namespace {

std::expected<nlohmann::json, CommandError> read_list_page(const GitLabApi& api, const std::string& path,
                                                          const QueryPairs& query) {
  auto page = get_gitlab_project_list(api, path, query);
  if (!page) return std::unexpected(std::move(page.error()));
  if (!page->is_array()) {
    CommandError error = new_command_error(exit_code::kUnavailable, "GitLab: " + path + " did not answer a list");
    error.next = "run the same command again; if it persists GitLab changed its API";
    return std::unexpected(std::move(error));
  }
  return std::move(*page);
}

}  // namespace

std::expected<void, std::string> check_mutants_summary(std::string_view text) {
  static constexpr std::string_view kRefusing[] = {"shard failed", "cannot",     "FAIL  mutations:", "failed",
                                                   "missing",      "malformed",  "incomplete",       "not restored"};
  const auto lines = text_lines(text);
  if (lines.empty()) return std::unexpected(std::string("summary.txt is empty"));
  for (const std::string_view line : lines) {
    for (const std::string_view word : kRefusing) {
      if (line.find(word) != std::string_view::npos) return std::unexpected("summary.txt: " + std::string(line));
    }
  }
  return {};
}

std::expected<std::optional<std::vector<CiJob>>, CommandError> read_nightly_jobs(const GitLabApi& api) {
  auto pipelines = read_list_page(api, "/pipelines",
                                  {{"ref", "main"}, {"source", "schedule"}, {"order_by", "id"}, {"sort", "desc"},
                                   {"per_page", "20"}});
  if (!pipelines) return std::unexpected(std::move(pipelines.error()));
  for (const auto& pipeline : *pipelines) {
    const auto id = pipeline.is_object() ? pipeline.find("id") : pipeline.end();
    if (!pipeline.is_object() || id == pipeline.end() || !id->is_number_unsigned()) continue;
    const std::string path = "/pipelines/" + std::to_string(id->get<std::uint64_t>()) + "/jobs";
    auto jobs = read_list_page(api, path, {{"per_page", "100"}});
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    std::vector<CiJob> found;
    for (const auto& job : *jobs) {
      if (auto read = read_ci_job(job)) found.push_back(std::move(*read));
    }
    if (!found.empty()) return found;
  }
  return std::nullopt;
}

}  // namespace tavrel
