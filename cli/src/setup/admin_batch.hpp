#pragma once
// The run's one administrator approval: every step that needs administrator or root rights
// hands its script to the batch, and the first one that needs them runs every script known at
// that moment under one elevation (one UAC prompt, one polkit dialog, or one `sudo -v`).

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/plumbing/admin_texts.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/vm/host/vm_host.hpp"

namespace tavrel {

class Output;

/// The administrator items, in their fixed order.
using AdminId = AdminStep;

/// How the batch elevates.
enum class ElevationMode { kDirect, kSudo, kPolkit, kUac };

/// One item of the batch: its script (absent until its step records it) and its done flag.
struct AdminItem {
  std::optional<std::string> script;
  std::optional<bool> done;
};

/// The batch of one run.
struct AdminBatch {
  ElevationMode mode = ElevationMode::kDirect;
  ElevationMode fallback = ElevationMode::kDirect;
  std::map<AdminId, AdminItem> items;
  std::set<AdminId> attempted;
  std::set<AdminId> succeeded;
  bool sudo_announced = false;
  bool failed = false;
  ElevatedOutcome last_outcome;

  /// Records the item; a given script replaces the earlier one, the done flag is kept.
  void record(AdminId id, std::optional<std::string> script);
  /// Sets the item's done flag when the item is in the map.
  void mark(AdminId id, bool done);
};

/// The mode: `uac` on Windows; `polkit` with a graphical session (WAYLAND_DISPLAY or DISPLAY)
/// and pkexec; else `sudo` when interactive and the person was asked, else `direct`. The
/// fallback is `sudo` or `direct` by the same last rule.
AdminBatch new_admin_batch(const Env& env, SetupHost& host, bool asked_at_prompt);

/// {"id", "reason"} of every item, in order.
nlohmann::json admin_plan_items_json(const AdminBatch& batch);
/// {"id", "reason", "done"} of every item, in order ("done" true only for a yes).
nlohmann::json admin_done_json(const AdminBatch& batch);

/// The mode is `uac`, the batch has not failed, and nothing was attempted yet or the id was.
bool batch_covers(const AdminBatch& batch, AdminId id);

/// Whether the id's script was done by a batch run; runs the batch when it was not attempted.
bool run_admin_batch(AdminBatch& batch, Output& out, SetupHost& host, AdminId id);

/// The step's own run without the batch's elevation; true when its change was made.
using DirectRun = std::function<bool()>;

/// Records the script under the id and runs it as the batch's mode says, with `direct` when the
/// mode asks for the step's own run; true when the change was made.
bool run_admin_step(AdminBatch& batch, Output& out, SetupHost& host, AdminId id, std::string script,
                    const DirectRun& direct);

/// The one-time sudo announcement of the batch (keyed step admin.sudo and `sudo -v`), when
/// sudo is on PATH; a second call does nothing.
void announce_sudo_once(AdminBatch& batch, Output& out, SetupHost& host);

/// `powershell` with the script encoded, with the person's console, not elevated.
bool run_powershell_direct(SetupHost& host, std::string_view script);

}  // namespace tavrel
