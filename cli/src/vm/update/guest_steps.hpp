#pragma once
// The database snapshots the guest confirmed before a development run's database write task
// (taken) or for `dev --task-undo` (restored).

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel {

/// One "tavrel-rp|<kind>|<database>|<snapshot>" line of the snapshot script, in the guest's words.
struct SnapshotConfirmation {
  GuestText kind;
  GuestText database;
  GuestText snapshot;
};

/// The confirmation lines of the script's output, in order: each line that, trimmed, begins with
/// "tavrel-rp|" and whose rest has at least one "|" (status and database; the snapshot, empty
/// when the line ends there, keeps any further "|").
std::vector<SnapshotConfirmation> read_snapshot_confirmations(const GuestAnswer& output);

/// For each database in order, the snapshot of the first row of `kind` for exactly that
/// database, when its name is a plain name (or empty); fails "local VM <vm> did not confirm the <kind>
/// snapshot of <db>" (exit 1) at the first database without one.
std::expected<std::vector<std::string>, CommandError> collect_confirmed_snapshots(
    const std::vector<std::string>& databases, const std::vector<SnapshotConfirmation>& rows, std::string_view kind,
    std::string_view vm);

}  // namespace tavrel
