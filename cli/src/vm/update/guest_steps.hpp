#pragma once
// What development runs against the local site VM report of the guest's work: the timed
// sub-steps of "dev.guest" as rows, and the database snapshots the guest confirmed before a
// database write task (taken) or for `dev --task-undo` (restored).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// One timed sub-step of a development run's work in the guest.
struct GuestStep {
  std::string step;
  std::optional<std::string> service;
  std::uint64_t elapsed_ms = 0;
  bool ok = false;
};

/// {step, elapsed_ms, ok[, service]} per step, in order (`service` only when the step names one).
nlohmann::json guest_step_rows(const std::vector<GuestStep>& steps);

/// Puts the steps' rows under "steps" of a "dev.guest" step's arguments; without steps the key is
/// left out.
void put_guest_steps(nlohmann::json& args, const std::vector<GuestStep>& steps);

/// One "tavrel-rp|<kind>|<database>|<snapshot>" line of the snapshot script.
struct SnapshotConfirmation {
  std::string kind;
  std::string database;
  std::string snapshot;
};

/// The confirmation lines of the script's output, in order: each line that, trimmed, begins with
/// "tavrel-rp|" and whose rest has at least one "|" (status and database; the snapshot, empty
/// when the line ends there, keeps any further "|").
std::vector<SnapshotConfirmation> read_snapshot_confirmations(std::string_view output);

/// For each database in order, the snapshot of the first row of `kind` for exactly that
/// database; fails "local VM <vm> did not confirm the <kind> snapshot of <db>" (exit 1) at the
/// first database without one.
std::expected<std::vector<std::string>, CommandError> collect_confirmed_snapshots(
    const std::vector<std::string>& databases, const std::vector<SnapshotConfirmation>& rows, std::string_view kind,
    std::string_view vm);

}  // namespace tavrel
