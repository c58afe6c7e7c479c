/*
 * Extracts structured findings from free text: the note is cut into lines, each marked line is
 * decoded as one JSON record by the local reader, and blank or repeated values are checked after
 * that. Unmarked lines are passed over in silence, while the first bad marked line ends the parse
 * with an error and no partial list.
 */
#include "devkit/src/kit/findings.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::kit {
namespace {

std::optional<Finding> read_finding(const records::Node& node) {
  records::ObjectReader r(node, "Finding");
  Finding f;
  f.id = r.required<std::string>("id");
  f.path = r.required<std::string>("path");
  f.line = r.optional<std::uint64_t>("line");
  f.description = r.required<std::string>("description");
  f.fix = r.required<std::string>("fix");
  // Makes an extra key such as "severity" an error instead of dropping it.
  r.deny_unknown();
  return r.finish(std::move(f));
}

}  // namespace

std::expected<std::vector<Finding>, std::string> parse_finding_line(std::string_view note) {
  std::vector<Finding> findings;
  std::size_t start = 0;
  // A note ending in a newline gives one last empty line, which is skipped; start then becomes
  // size + 1 and the loop ends.
  while (start <= note.size()) {
    std::size_t end = note.find('\n', start);
    if (end == std::string_view::npos) end = note.size();
    std::string_view line = note.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t\r\n\f\v");
    line = first == std::string_view::npos ? std::string_view{} : line.substr(first);
    if (line.size() < 8 || !line.starts_with("FINDING ")) continue;
    auto finding = records::read_json_record(trim_ascii_space(line.substr(8)), read_finding);
    if (!finding) return std::unexpected("a FINDING line is not the findings schema: " + finding.error().placed());
    // Trimming serves only the check; the stored text keeps its spaces.
    if (trim_ascii_space(finding->id).empty()) return std::unexpected("a finding has an empty id");
    if (trim_ascii_space(finding->fix).empty()) return std::unexpected("finding " + finding->id + " has no fix");
    // Ids are compared byte for byte, so "a" and "A" can stand together.
    for (const Finding& earlier : findings) {
      if (earlier.id == finding->id) return std::unexpected("finding id " + finding->id + " is used twice");
    }
    findings.push_back(std::move(*finding));
  }
  return findings;
}

}  // namespace tavrel::kit
