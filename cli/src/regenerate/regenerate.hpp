#pragma once
// `tavrel regenerate`: the person's own development environment made again in three parts, in
// this order: a fresh restore point of the local VM, a new password for the development SQL
// login in it, and a new one-day Ruriva login. Without --yes it lists the plan and changes
// nothing; with --yes it runs the parts under a lock, records each finished part in a journal and
// resumes an interrupted run from it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel::regenerate {

/// The parts, in their fixed order (the stored part kind).
using Part = RegenerationPart;

/// "checkpoint", "sql_login" or "ruriva": the part in the journal, the plan and the texts.
std::string_view part_name(Part part);

/// The parsed command line.
struct RegenerateArgs {
  std::vector<Part> only;
  std::optional<std::string> vm;
  bool yes = false;
};

/// The record as logs and test failures show it: its name, then `only` (the parts by their
/// variant names), `vm` and `yes`, in that order ("RegenerateArgs { only: [SqlLogin], vm:
/// Some(\"dev1\"), yes: false }"; an absent VM is None).
std::string describe_regenerate_args(const RegenerateArgs& args);
/// For the tests' failure messages.
inline void PrintTo(const RegenerateArgs& args, std::ostream* out) { *out << describe_regenerate_args(args); }

/// Adds `--only`, `--vm` and `--yes` to the command.
void add_regenerate_grammar(grammar::Command& command);
/// The record the matches name.
RegenerateArgs parse_regenerate_args(const grammar::Matches& matches);

/// The parts `only` names (all when empty), in the fixed order, each once.
std::vector<Part> selected_parts(const std::vector<Part>& only);

/// `regenerate.json`: the VM the progress belongs to, the checkpoint this regeneration took and
/// the parts done, in the order they finished.
struct Journal {
  std::optional<std::string> vm;
  std::optional<std::string> checkpoint;
  std::vector<Part> done;
};

/// The journal in `config_dir`; the empty one when it is missing, unreadable or no journal.
Journal load_regenerate_journal(const std::filesystem::path& config_dir);
/// The journal as it stands for `vm`: another VM's (or none's) keeps only its ruriva progress.
Journal journal_for_vm(Journal journal, const std::optional<std::string>& vm);
/// Writes the journal (two-space indents, keys vm, checkpoint, done).
std::expected<void, CommandError> save_regenerate_journal(const Journal& journal, const std::filesystem::path& config_dir);

/// The VM a regeneration acts on, the host that drives it and the VM root.
struct VmChoice {
  std::optional<std::string> vm;
  Hypervisor* hypervisor = nullptr;
  std::optional<std::filesystem::path> root;
};

/// No VM when only ruriva is selected; without a root an error with `--vm`, else no VM; no VM
/// when none is recorded and none named; else `pick_vm`'s answer.
std::expected<VmChoice, CommandError> choose_regenerate_vm(Hypervisor& hypervisor,
                                                           const std::optional<std::filesystem::path>& root,
                                                           const std::optional<std::string>& vm,
                                                           const std::vector<Part>& parts);

/// One planned part and why it will not run, if it will not.
struct PlanEntry {
  Part part;
  std::optional<std::string> why;
};
/// The plan and the checkpoint the VM's rollback record names now.
struct Plan {
  std::vector<PlanEntry> entries;
  std::optional<std::string> replaces;
};

/// {"part","will","destructive","why","code"} per entry, "replaces" on the checkpoint's only.
nlohmann::json plan_entries(const Plan& plan);

/// What a regeneration reaches beyond its VM: the Ruriva login, the container tool it would use,
/// the development runs going on, and the clock.
struct RegenerateWorld {
  /// `tavrel ruriva login` with the default tool: its result data.
  std::function<std::expected<nlohmann::json, CommandError>()> ruriva_login;
  /// The tool that login would use, or why there is none.
  std::function<std::expected<std::string, CommandError>()> container_tool;
  /// The products of the development runs going on, sorted.
  std::function<std::vector<std::string>()> running_products;
  /// Whole Unix seconds now.
  std::function<std::int64_t()> now;
};

/// The plan of the selected parts for the chosen VM.
Plan plan_regeneration(const VmChoice& choice, const std::vector<Part>& parts, RegenerateWorld& world);

/// The command over a chosen host and world (the routed handler builds both from the run).
Outcome run_regenerate(const RegenerateArgs& args, RunContext& ctx, Hypervisor& hypervisor,
                       const std::optional<std::filesystem::path>& root, RegenerateWorld& world);

/// The routed handler.
Outcome run_regenerate_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::regenerate
