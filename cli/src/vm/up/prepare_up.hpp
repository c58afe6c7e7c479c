#pragma once
// The first half of `vm up`: everything that can refuse before the hypervisor changes anything.
// It checks the variant and the name, the hypervisor's readiness, whether the VM exists, pulls
// the image a new VM needs, applies the image's minimums and checks this PC's memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/vm/up/site_users.hpp"
#include "cli/src/vm/up/up_args.hpp"

namespace tavrel {

/// The settings of one up.
struct UpSettings {
  std::string name;
  std::string variant;
  std::optional<std::uint64_t> memory;  // GiB
  std::optional<std::uint32_t> cpus;
  std::uint64_t margin_mib = 2048;
  /// The image-signing key for a pull; none when it could not be resolved.
  std::optional<std::filesystem::path> key;
  /// The VM's folder and files are made on Windows, which opens a device for some names.
  bool windows_host = false;
};

/// The settings of `args`: the name ("tavrel-<variant>" by default), the margin of
/// TAVREL_VM_MARGIN_GB, the key `key` (none when it could not be resolved) and whether the host
/// is Windows.
UpSettings make_up_settings(const Env& env, const VmUpArgs& args, std::optional<std::filesystem::path> key,
                            bool windows_host);

/// A pulled image of this hypervisor's disk kind.
struct PulledImage {
  Manifest manifest;
  std::filesystem::path disk;
  /// The image's lock when the pull holds it still (`PullOutcome::image_lock`).
  std::shared_ptr<LockFile> image_lock;
};

/// The variant's manifest, validated, with its disk for this hypervisor when that file exists.
std::optional<PulledImage> read_pulled_image(const std::filesystem::path& root, std::string_view variant,
                                             Hypervisor& hypervisor);

/// What the second half carries out.
struct UpPlan {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> memory;  // (available, growth)
  VmRecord record;
  Manifest manifest;
  std::vector<EnvUser> site_users;
  bool created = false;
  bool start = false;
  /// A creation cut short is made again: the overlay it may have left never held a guest.
  bool remake = false;
  /// The lock of the image a new VM is made from, held until its record names the base disk.
  std::shared_ptr<LockFile> image_lock;
};

/// Pulls the variant's image for this hypervisor (the pull prints its own progress).
using PullImage = std::function<std::expected<PulledImage, CommandError>(std::string_view variant)>;

/// The memory check for a new VM and for starting a recorded one.
std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_create_memory(
    Hypervisor& hypervisor, std::uint64_t need_mib, std::uint64_t margin_mib, std::string_view name);
std::expected<std::pair<std::uint64_t, std::uint64_t>, CommandError> check_start_memory(
    Hypervisor& hypervisor, const VmRecord& record, std::uint64_t margin_mib);

/// Warns when a newer image of the variant is still being downloaded.
void warn_pending_download(Output& out, const std::filesystem::path& root, std::string_view variant, bool qcow2);

/// The plan of one up, or the refusal.
std::expected<UpPlan, CommandError> prepare_vm_up(Output& out, Hypervisor& hypervisor, const PullImage& pull,
                                                  const std::filesystem::path& root, const UpSettings& settings);

}  // namespace tavrel
