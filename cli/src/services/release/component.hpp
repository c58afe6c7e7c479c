#pragma once
// One component of this computer as `components` lists it: what is installed, what its signed
// source offers, its state and how to update it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <expected>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/release/release_notes.hpp"

namespace tavrel {

class Output;

/// ok: installed and current (or nothing known to be wrong); outdated: its source offers another
/// version; missing: not installed; broken: installed but unusable or unverifiable; unused: an
/// image no VM is made from.
enum class ComponentState { kOk, kOutdated, kMissing, kBroken, kUnused };

/// "ok", "outdated", "missing", "broken" or "unused".
std::string_view component_state_word(ComponentState state);

/// A command line that performs an action on a component.
struct ComponentAction {
  std::string command;
};

/// One component's status.
struct Component {
  std::string id;
  std::optional<std::string> installed;
  std::optional<std::string> built;
  std::optional<std::string> available;
  std::optional<std::string> channel;
  ComponentState state = ComponentState::kOk;
  bool needs_admin = false;
  std::optional<std::string> admin_reason;
  ComponentAction update;
  std::optional<ComponentAction> rollback;
  std::string message;
  std::optional<std::uint64_t> free_bytes;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> vm;
  /// What an outdated component's update brings.
  std::optional<std::vector<ChangeLine>> notes;
};

/// A component with `id`, `state` and its update command; everything else empty.
Component new_component(std::string id, ComponentState state, std::string update_command);

/// Its JSON form: "installed", "available" and "channel" always (null when absent), the other
/// optional fields only when present.
nlohmann::json component_json(const Component& component);

/// The base address of the signed CLI downloads: `from`, else the stored session's portal, else
/// `TAVREL_PORTAL`; trailing "/" removed, "/cli" appended unless it ends in "/cli" or
/// "/cli/stable", and "/stable" appended when `config.json` puts this computer on the stable
/// channel. Fails with exit 2 when there is no portal or it is no http(s) URL, or as the
/// session store does.
std::expected<std::string, CommandError> component_update_base(const std::optional<std::string>& from,
                                                                const std::filesystem::path& config_dir,
                                                                const Env& env);

/// `base` for beta; for stable with "/stable" appended unless it already ends so.
std::string stable_channel_base(bool beta, std::string_view base);

/// Keeps `channel` as `config.json`'s `update_channel` (read, set, written whole); fails as the
/// write does.
std::expected<void, CommandError> set_update_channel(const std::filesystem::path& config_dir, UpdateChannel channel);

/// What `components update --all` takes, in list order: without `rollback` the outdated, missing
/// and broken ones (not an outdated image a recorded VM is made from); with it, every one that
/// has a rollback action.
std::vector<Component> select_components_for_all(const std::vector<Component>& components, bool rollback);

/// How one component's update ended.
struct ComponentOutcome {
  enum class Kind { kDone, kRefused, kFailed };
  Kind kind = Kind::kDone;
  std::string message;
  /// Set on a done outcome that asks for it.
  bool restart = false;
  bool reboot = false;
  bool sign_out = false;
  /// The command a refused outcome hands to the person, when it has its own.
  std::optional<std::string> command;
  /// A failed outcome whose release or download does not verify (a signature of other bytes, a
  /// digest that differs, a manifest that does not read): the run ends as `update` does, exit 8.
  bool unverified = false;
};

/// "done", "refused" or "failed".
std::string_view component_outcome_word(ComponentOutcome::Kind kind);

/// {id, outcome, message, command} and, for a done outcome, the one flag it asks for.
nlohmann::json update_result_record(const ComponentOutcome& outcome, const Component& component,
                                    std::string_view command);

/// One progress line of an update run: the progress record under --json, else
/// "· [<done>/<total>] <id>: <phase>" on standard error.
void emit_component_progress(Output& out, std::string_view id, std::string_view phase, std::uint64_t done,
                             std::uint64_t total);

}  // namespace tavrel
