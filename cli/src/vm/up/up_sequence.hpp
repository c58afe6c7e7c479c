#pragma once
// The order in which `vm up` calls its steps and what it hands from one to the next: settings,
// the repair guard, labels, the pull credential only when a new VM needs an image, preparation,
// the Administrator password source, the bring-up, then the fleet and site steps that only
// inform. The pull credential's folder is removed right after the preparation, on every path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/images/image_pull.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/vm/up/prepare_up.hpp"
#include "cli/src/vm/up/up_args.hpp"
#include "cli/src/vm/up/up_seams.hpp"
#include "cli/src/vm/up/vm_secrets.hpp"

namespace tavrel {

/// How an up reaches the registry: the throwaway credential folder and the pull through it.
struct UpRegistry {
  /// A new pull credential folder (to be used as DOCKER_CONFIG and removed after the step).
  std::function<std::expected<std::filesystem::path, CommandError>()> fetch_credential;
  /// Pulls the variant with the credential's folder as DOCKER_CONFIG.
  std::function<std::expected<PulledImage, CommandError>(const std::filesystem::path& docker_config,
                                                         std::string_view variant, const UpSettings& settings)>
      pull;
  /// Pulls the image of the application set `set` (none: the variant's current image) with the
  /// credential's folder as DOCKER_CONFIG, verified against `key`; a disk already here is kept.
  std::function<std::expected<PullOutcome, CommandError>(const std::filesystem::path& docker_config,
                                                         std::string_view variant, const std::optional<std::string>& set,
                                                         const std::optional<std::filesystem::path>& key)>
      pull_image;
};

/// What one run of a VM command that brings a VM up is given.
struct UpRun {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  std::filesystem::path root;
  Hypervisor& hypervisor;
  CommandRunner& runner;
  PortalHost portal;
  bool windows = false;
  UpRegistry registry;
  VmUpSeams seams;
  /// The image repository, for the steps that reach the lab registry.
  std::function<std::expected<std::string, CommandError>()> image_reference;
};

/// The registry of this build: the portal's pull robot and the signed pull of the images family,
/// from the image repository `reference` gives (asked only when a pull is needed).
UpRegistry lab_registry(const Env& env, const std::filesystem::path& config_dir, const std::filesystem::path& root,
                        RunContext& ctx, std::function<std::expected<std::string, CommandError>()> reference,
                        bool qcow2);

/// `DOCKER_CONFIG` with the credential's folder.
std::vector<std::pair<std::string, std::string>> docker_config_env(const std::filesystem::path& credential);

/// The VM's kept admin password file when its metadata can be read, else `fallback`.
AdminCredential pick_guest_credential(const std::filesystem::path& root, Hypervisor& hypervisor, std::string_view name,
                                      AdminCredential fallback);

/// What `vm apply` and `vm recreate` hand over to make their VM from the pulled image.
struct MakeVm {
  std::string name;
  std::string variant;
  /// The size to make it (none: the image's minimum).
  std::optional<std::uint64_t> memory_gib;
  std::optional<std::uint32_t> cpus;
  /// The site users kept before (a recreation keeps their passwords).
  std::vector<EnvUser> kept_users;
  VmObservability observability;
  /// The image's own password (`vault_vm_admin_password`): the VM is made again.
  AdminCredential image_password;
};

/// Prepares (pulling when needed) and brings up the VM of `make` at its size;
/// the up answer of the made VM (its fleet and site steps are the caller's).
std::expected<nlohmann::json, CommandError> make_vm_from_image(const MakeVm& make, UpRun& run);

/// The steps after `vm apply` and `vm recreate` made a VM, on the "vm" member of their answer:
/// the fleet agent tool ("ov"), the enrolment ("eph", no try host) and the site certificate,
/// signed in with the VM's kept admin password file when there is one. None fails the command.
void finish_vm_fleet_steps(UpRun& run, std::string_view name, nlohmann::json& vm);

/// `vm up`: the answer's data and its human text, or the failure that ended it.
std::expected<std::pair<nlohmann::json, std::string>, CommandError> run_vm_up(const VmUpArgs& args, UpRun& run);

/// "<name> made again from its image" and the up text of the data's "vm" member.
std::string recreate_text(const nlohmann::json& data, const std::function<std::string(const nlohmann::json&)>& up_text);

}  // namespace tavrel
