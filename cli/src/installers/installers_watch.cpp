// `installers watch`: the first build of the stream is printed whole; later builds of the same
// pipeline print only the steps whose status changed and the log lines not seen yet.

#include <algorithm>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/result_text.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/installers/installers.hpp"
#include "cli/src/installers/installers_read.hpp"
#include "cli/src/services/portal_events/portal_events.hpp"

namespace tavrel::installers {

using nlohmann::json;

namespace {

// The whole build's text, line by line.
std::vector<std::string> rendered_lines(const json& build) {
  const std::string text = render_installer_build(build);
  const std::vector<std::string_view> lines = text_lines(text);
  return {lines.begin(), lines.end()};
}

// A changed step: no step of the previous build has its key, or the first that has it had
// another status. A duration alone is no change.
bool build_step_changed(const json& previous, const json& step) {
  const json& steps = member(previous, "steps");
  if (!steps.is_array()) return true;
  for (const json& seen : steps) {
    if (member(seen, "key") == member(step, "key")) return member(seen, "status") != member(step, "status");
  }
  return true;
}

std::vector<std::string> log_texts(const json& log) {
  std::vector<std::string> lines;
  if (log.is_array()) {
    for (const json& line : log) {
      if (line.is_string()) lines.push_back(line.get<std::string>());
    }
  }
  return lines;
}

// The new log's lines after the longest run that ends the previous log and begins the new one.
std::vector<std::string> new_log_lines(const json& previous, const json& build) {
  const auto before = log_texts(member(previous, "log"));
  const auto now = log_texts(member(build, "log"));
  std::size_t overlap = std::min(before.size(), now.size());
  for (; overlap > 0; --overlap) {
    if (std::equal(before.end() - static_cast<std::ptrdiff_t>(overlap), before.end(), now.begin())) break;
  }
  std::vector<std::string> lines;
  for (std::size_t i = overlap; i < now.size(); ++i) lines.push_back("  | " + one_line(now[i]));
  return lines;
}

std::vector<std::string> build_lines(const std::optional<json>& previous, const json& build) {
  if (!previous) return rendered_lines(build);
  if (!build.is_object()) return {};
  if (member(member(*previous, "pipeline"), "id") != member(member(build, "pipeline"), "id"))
    return rendered_lines(build);
  std::vector<std::string> lines;
  if (const json& steps = member(build, "steps"); steps.is_array()) {
    for (const json& step : steps) {
      if (build_step_changed(*previous, step)) lines.push_back("  " + format_step_line(step));
    }
  }
  for (auto& line : new_log_lines(*previous, build)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::vector<std::string> watch_installer_build(BuildWatchState& state, const StreamEvent& event) {
  if (state.done) return {};
  json data = event_data_json(event.data, UnreadableEventData::kText);
  std::vector<std::string> lines;
  if (event.event == "done") {
    const json& word = member(data, "state");
    std::string end = word.is_string() ? word.get<std::string>() : "unknown";
    state.done = true;
    state.failed = end == "failed";
    std::replace(end.begin(), end.end(), '_', ' ');
    lines.push_back("done: the installer is " + one_line(end));
  } else if (event.event == "build") {
    lines = build_lines(state.previous, data);
    state.previous = data;
  }
  if (state.json) return {dump_record(json{{"data", std::move(data)}, {"event", event.event}})};
  return lines;
}

}  // namespace tavrel::installers
