// The snapshots the guest confirmed.

#include "cli/src/vm/update/guest_steps.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"

namespace tavrel {

std::vector<SnapshotConfirmation> read_snapshot_confirmations(std::string_view output) {
  constexpr std::string_view kMarker = "tavrel-rp|";
  std::vector<SnapshotConfirmation> rows;
  for (std::string_view line : text_lines(output)) {
    line = trim_ascii_space(line);
    if (!line.starts_with(kMarker)) continue;
    const std::string_view rest = line.substr(kMarker.size());
    const std::size_t first = rest.find('|');
    if (first == std::string_view::npos) continue;
    // "tavrel-rp|none|<db>" carries no detail: the database alone still counts.
    const std::size_t second = rest.find('|', first + 1);
    const std::string_view database =
        second == std::string_view::npos ? rest.substr(first + 1) : rest.substr(first + 1, second - first - 1);
    const std::string_view detail = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
    rows.push_back({std::string(rest.substr(0, first)), std::string(database), std::string(detail)});
  }
  return rows;
}

std::expected<std::vector<std::string>, CommandError> collect_confirmed_snapshots(
    const std::vector<std::string>& databases, const std::vector<SnapshotConfirmation>& rows, std::string_view kind,
    std::string_view vm) {
  std::vector<std::string> names;
  for (const std::string& db : databases) {
    const SnapshotConfirmation* found = nullptr;
    for (const SnapshotConfirmation& row : rows) {
      if (row.kind == kind && row.database == db) {
        found = &row;
        break;
      }
    }
    if (found == nullptr)
      return fail(exit_code::kUnexpected, "local VM " + std::string(vm) + " did not confirm the " + std::string(kind) +
                                              " snapshot of " + db);
    names.push_back(found->snapshot);
  }
  return names;
}

}  // namespace tavrel
