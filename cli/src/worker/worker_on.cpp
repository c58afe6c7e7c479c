// `worker on`: the runner's installation and registration.

#include <algorithm>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/worker/worker_flows.hpp"

namespace tavrel {

std::expected<std::vector<std::string>, CommandError> normalize_given_projects(const std::vector<std::string>& given) {
  std::vector<std::string> projects;
  for (const std::string& input : given) {
    std::string_view text = trim_unicode_space(input);
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.ends_with(".git")) text.remove_suffix(4);
    if (text.find('/') == std::string_view::npos || split_unicode_space(text).size() != 1) {
      return fail(exit_code::kUsage, input + ": expected a GitLab project, group/path");
    }
    if (std::find(projects.begin(), projects.end(), text) == projects.end()) projects.emplace_back(text);
  }
  return projects;
}

Outcome install_runner(const WorkerOn&, RunContext&) {
  return fail(exit_code::kUnavailable, "tavrel worker on is not available in this build yet");
}

}  // namespace tavrel
