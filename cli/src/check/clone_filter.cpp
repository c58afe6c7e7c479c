// `check jscpd-filter`: jscpd's clones cut to the ones that touch a changed file, the changed
// side first, and marked new unless BASE had them or both sides are moved or unchanged code.

#include <unordered_map>
#include <unordered_set>

#include "cli/src/check/check.hpp"
#include "cli/src/check/findings.hpp"
#include "cli/src/check/moves.hpp"
#include "cli/src/check/tool_reports.hpp"

namespace tavrel::gate {

using nlohmann::json;

namespace {

// Every refusal in this file carries the same exit code; only the message tells an unreadable
// report from a bad revision.
CommandError failure(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// A report without "duplicates" counts as one with no clones, but a member of another type is an
// error.
std::expected<json, std::string> report_duplicates(std::string_view text) {
  auto object = parse_report_object(text);
  if (!object) return std::unexpected(object.error());
  const auto it = object->find("duplicates");
  if (it == object->end()) return json::array();
  if (!it->is_array()) return std::unexpected(std::string("duplicates is not a list"));
  return std::move(*it);
}

// A side without a usable name, start or end is an error and not a "changed" answer, so a
// malformed report ends the run.
std::expected<bool, std::string> clone_side_unchanged(const MoveIndex& index, const json& side) {
  auto name = require_string(side, "name");
  if (!name) return std::unexpected(name.error());
  auto start = require_integer(side, "start");
  if (!start) return std::unexpected(start.error());
  auto end = require_integer(side, "end");
  if (!end) return std::unexpected(end.error());
  return span_unchanged(index, clone_side_path(*name), *start, *end);
}

}  // namespace

Outcome filter_jscpd_clones(const FilterArgs& args, const Env& env, CommandRunner& runner) {
  const std::filesystem::path cwd(env.cwd());
  auto listed = read_path_list(resolve_path(cwd, args.files));
  if (!listed) return fail(failure(listed.error()));
  const std::unordered_set<std::string> changed(listed->begin(), listed->end());
  auto head_text = read_text_file(resolve_path(cwd, args.head));
  if (!head_text) return fail(failure(head_text.error()));
  auto clones = report_duplicates(*head_text);
  if (!clones) return fail(failure(clones.error()));

  json kept = json::array();
  for (json& clone : *clones) {
    auto first = require_string(member(clone, "firstFile"), "name");
    if (!first) return fail(failure(first.error()));
    auto second = require_string(member(clone, "secondFile"), "name");
    if (!second) return fail(failure(second.error()));
    const bool first_changed = changed.contains(clone_side_path(*first));
    const bool second_changed = changed.contains(clone_side_path(*second));
    if (!first_changed && !second_changed) continue;
    // Swapped before jscpd_findings reads the clone. When both sides are changed, the report's
    // order stands. Both names were read above, so operator[] finds the members and adds none.
    if (!first_changed) std::swap(clone["firstFile"], clone["secondFile"]);
    kept.push_back(std::move(clone));
  }
  // The passes below treat findings[i] as the finding of kept[i], so jscpd_findings has to keep
  // the order of its input.
  auto findings = jscpd_findings(kept);
  if (!findings) return fail(failure(findings.error()));

  if (args.base) {
    auto base_text = read_text_file(resolve_path(cwd, *args.base));
    if (!base_text) return fail(failure(base_text.error()));
    auto base_clones = report_duplicates(*base_text);
    if (!base_clones) return fail(failure(base_clones.error()));
    // Clones are matched by count, not mere presence: with a fingerprint twice in BASE and three
    // times here, the first two are marked old and the third stays new.
    std::unordered_map<std::string, std::size_t> counts;
    for (const json& clone : *base_clones) ++counts[fragment_fingerprint(clone)];
    for (std::size_t i = 0; i < findings->size() && i < kept.size(); ++i) {
      auto& count = counts[fragment_fingerprint(kept[i])];
      if (count == 0) continue;
      --count;
      (*findings)[i].is_new = false;
    }
    // Runs only after the comparison with BASE, and only for findings that are still new.
    if (args.moves_since) {
      if (auto refused = require_revision("--moves-since", *args.moves_since); !refused)
        return fail(failure(refused.error()));
      auto index = changed_lines_since(*args.moves_since, cwd, env, runner);
      if (!index) return fail(failure(index.error()));
      for (std::size_t i = 0; i < findings->size() && i < kept.size(); ++i) {
        if (!(*findings)[i].is_new) continue;
        auto first = clone_side_unchanged(*index, member(kept[i], "firstFile"));
        if (!first) return fail(failure(first.error()));
        // Both sides must be unchanged to clear the mark, so one changed side settles it and the
        // second is not read.
        if (!*first) continue;
        auto second = clone_side_unchanged(*index, member(kept[i], "secondFile"));
        if (!second) return fail(failure(second.error()));
        if (*second) (*findings)[i].is_new = false;
      }
    }
  }

  // The output is written last, so a failure above leaves an earlier findings file as it was.
  if (auto written = write_findings_file(resolve_path(cwd, args.out), *findings, cwd); !written)
    return fail(failure(written.error()));
  return exit_code::kDone;
}

}  // namespace tavrel::gate
