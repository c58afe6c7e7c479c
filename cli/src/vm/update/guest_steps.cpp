// The snapshots the guest confirmed.

#include "cli/src/vm/update/guest_steps.hpp"

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"

namespace tavrel {

// Turns the guest script's output into rows, then looks up in them the databases a caller names.
// Reading cuts each marked line into kind, database and snapshot without judging the words.
// Collecting compares kind and database exactly and turns a snapshot into a plain string only
// after a name check.
std::vector<SnapshotConfirmation> read_snapshot_confirmations(const GuestAnswer& output) {
  std::vector<SnapshotConfirmation> rows;
  for (const GuestText& rest : GuestReader::marked_lines(output, "tavrel-rp|")) {
    auto first = GuestReader::split(rest, '|');
    if (!first) continue;
    // "tavrel-rp|none|<db>" carries no detail: the database alone still counts.
    auto second = GuestReader::split(first->second, '|');
    // Only two cuts are made, so "restored|Web|a|b" gives the snapshot "a|b".
    if (second) rows.push_back({std::move(first->first), std::move(second->first), std::move(second->second)});
    else rows.push_back({std::move(first->first), std::move(first->second), GuestText()});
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
    // A line with its database alone confirms it, with no snapshot's name.
    const auto name = !found ? std::nullopt : found->snapshot.empty() ? std::optional<std::string>("")
                                                                      : found->snapshot.checked(GuestWord::kPlainName);
    // A database with no matching row and one whose snapshot name fails the check both end here,
    // and the names gathered so far are dropped.
    if (!name)
      return fail(exit_code::kUnexpected, "local VM " + std::string(vm) + " did not confirm the " + std::string(kind) +
                                              " snapshot of " + db);
    names.push_back(*name);
  }
  return names;
}

}  // namespace tavrel
