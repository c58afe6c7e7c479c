#pragma once
// The plan of one local VM: what it runs, what its desired state wants, and what `vm apply`
// would do about the difference; its JSON object, next hints and human text, and the apply gate.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/process.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/images/small_records.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/vm/up/prepare_up.hpp"

namespace tavrel {

enum class PlanAction { kNothing, kCreate, kRecreate, kUpdateInPlace, kNeedsPull, kNeedsImage, kRefused };

/// The word of an action ("nothing", "create", ...).
std::string_view plan_action_word(PlanAction action);

/// Whether the registry has the image of the wanted application set.
enum class RegistryStatus { kFound, kMissing, kNotAsked, kFailed };

struct AppSetCheck {
  std::string hash;
  std::string tag;
  RegistryStatus status = RegistryStatus::kNotAsked;
  std::optional<std::string> digest;  // when found
  std::optional<std::string> why;     // when failed
};

/// The pulled image against the one the portal publishes for its variant.
struct ImageFreshness {
  enum class State { kSame, kNewer, kPulledNewer, kUnknown } state = State::kUnknown;
  std::string why;                        // for unknown
  std::optional<std::string> digest;      // the published image, for newer
  std::optional<std::string> pushed_at;   // the published image, for newer
};

struct VmPlan {
  std::string name;
  std::string variant;
  std::optional<VmRecord> record;
  std::optional<std::map<std::string, std::string>> running;  // none: not recorded
  bool running_from_record = false;
  std::optional<PulledImage> image;
  std::uint64_t memory_mib = 0;
  std::uint32_t vcpus = 0;
  std::map<std::string, std::string> wanted;
  std::map<std::string, std::string> choices;  // application -> line it was resolved from
  std::vector<std::string> changes;
  std::optional<std::string> in_place_why;
  PlanAction action = PlanAction::kNothing;
  std::string refusal;  // for refused
  std::optional<AppSetCheck> set;
  std::optional<std::filesystem::path> credential;  // the pull credential fetched for the check
  std::optional<ImageFreshness> freshness;
  DesiredState desired;  // after choices and line resolution
};

/// What the VM runs: the record's applications, else the image's when the VM is made from that
/// image's disk (the same path); none when that is not known.
std::optional<std::map<std::string, std::string>> vm_running_apps(const std::filesystem::path& root,
                                                                  const VmRecord& record, Hypervisor& hypervisor);
/// The plan from the record, the desired state and the pulled image; without its set.
VmPlan evaluate_vm_plan(const std::filesystem::path& root, std::string_view name, const DesiredState& desired,
                        Hypervisor& hypervisor);

/// How the registry was to be asked: not asked, the credential's failure, or a runner that
/// carries the credential.
struct RegistryAsk {
  CommandRunner* runner = nullptr;            // set: ask with it
  std::optional<std::string> failure;         // the credential could not be had
  std::vector<std::pair<std::string, std::string>> env;  // DOCKER_CONFIG for oras
};

/// Found (with the digest), missing, or failed with the reason; asks `oras` for
/// "<reference>:<tag>".
AppSetCheck find_set_image(CommandRunner& runner, const std::vector<std::pair<std::string, std::string>>& env,
                           std::string_view reference, std::string_view variant, std::string_view hash);
/// Fills the plan's set for needs_image, or needs_pull with wanted applications; a found image
/// makes the action needs_pull.
void attach_app_set(VmPlan& plan, const RegistryAsk& ask, std::string_view reference);

/// What `build_vm_plan` reaches outside the VM's files.
struct PlanSources {
  std::function<std::expected<LinesByApp, CommandError>()> lines;
  std::function<std::expected<std::filesystem::path, CommandError>(std::string_view reference)> credential;
  std::function<std::expected<std::string, CommandError>()> reference;
  CommandRunner* runner = nullptr;
};

/// The whole plan: desired state with the `--app` choices over it, the recorded applications
/// backfilled, lines resolved (the only portal request without the registry check), evaluated,
/// and the set image asked for when `check_registry`.
std::expected<VmPlan, CommandError> build_vm_plan(const std::filesystem::path& root, std::string_view name,
                                                  const std::vector<std::string>& app_choices, bool check_registry,
                                                  Hypervisor& hypervisor, const PlanSources& sources);

/// The published record against the pulled image (and the digest recorded for it, if any).
ImageFreshness compare_with_published_image(const PulledImage& pulled, const std::optional<std::string>& pulled_digest,
                                            const DevvmImage& published);

/// The plan object.
nlohmann::json plan_to_json(const VmPlan& plan);
/// The data of `vm plan`: the plan object, its next hint replaced for `--app` choices.
nlohmann::json plan_result_json(const VmPlan& plan, const std::vector<std::string>& app_choices);
std::string plan_next_hint(const VmPlan& plan);
std::string needs_image_hint(const VmPlan& plan, const std::vector<std::string>& app_choices);
std::string update_command_hint(const VmPlan& plan, bool with_yes);
/// The human form of anything shaped like the plan object.
std::string render_plan_text(const nlohmann::json& plan);

/// Whether apply goes on (true), has nothing to do (false), or refuses with the plan as data.
std::expected<bool, CommandError> gate_vm_apply(const VmPlan& plan, bool yes);

}  // namespace tavrel
