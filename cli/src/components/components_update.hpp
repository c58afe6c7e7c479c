#pragma once
// `components update`: the choice of components, the run of one component's update command as
// a child and the reading of its answer, the CLI's own update in this process, the desktop
// application's update (installer, package, stand-alone binary) and the run's final record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/components/components_probe.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/release/component.hpp"
#include "cli/src/services/release/update_entry.hpp"
#include "cli/src/update/update.hpp"

namespace tavrel {

class Output;

/// What `components update` was asked.
struct ComponentsUpdateArgs {
  std::vector<std::string> ids;
  bool all = false;
  bool rollback = false;
  /// `--channel`: the channel kept for the CLI from now on.
  std::optional<UpdateChannel> channel;
};

/// The components to update, in order: `--all`'s, the named ones, or "cli" alone for a bare
/// `--channel`; "name the components to update, or --all" (exit 2) for nothing named.
std::expected<std::vector<Component>, CommandError> select_components_to_update(const std::vector<Component>& rows,
                                                                                const ComponentsUpdateArgs& args);

/// The outcome of a child that ended with exit 12: done with its reboot or sign-out need, or
/// refused with the first command it asks the person to run.
ComponentOutcome outcome_for_pending_commands(const nlohmann::json& answer, std::string_view text,
                                              std::string_view command);
/// Runs one "tavrel ..." update command with this program (`self`) as a child, captured with
/// --json under `json` (30 minutes at most), else on the terminal; any other command is handed
/// back to the person.
ComponentOutcome run_update_command(bool json, CommandRunner& runner, const std::filesystem::path& self,
                                    std::string_view command);

/// The ids whose outcome is "failed", in order.
std::vector<std::string> failed_component_ids(const std::vector<nlohmann::json>& results);
/// One "<id> <outcome> <message>" line per result, padded to 24 and 8.
std::string render_outcome_table(const std::vector<nlohmann::json>& results);
/// The run's answer: exit 1 "not updated: ..." when a step failed (exit 8 when a release or a
/// download it took did not verify, `unverified_release`), 12 when the person must run commands,
/// else the result record.
Outcome finish_components_update(Output& out, bool beta, const std::vector<nlohmann::json>& results,
                                 const std::vector<std::string>& commands, bool unverified_release = false);

/// "the download's sha256 <got> is not the signed <digest>: nothing installed" unless equal.
std::expected<void, CommandError> check_download_digest(std::string_view bytes, std::string_view digest);
/// The shell line that installs the package by hand: it downloads `file` (the package in the
/// person's cache) again from `base`, then root installs its own checked copy of it
/// (`elevated_package_script`), as the batch does.
std::string desktop_package_commands(std::string_view base, const std::filesystem::path& file, std::string_view digest,
                                     PackageKind kind, std::uint64_t size);
/// The root script that installs root's own copy of `file` (`root_takes_checked_bytes`: `size`
/// bytes whose SHA-256 is `digest`), in a fresh folder under /var/tmp, removed whatever happens.
std::string elevated_package_script(const std::filesystem::path& file, std::string_view asset,
                                    std::string_view digest, PackageKind kind, std::uint64_t size);
/// The PowerShell that waits for this session's desktop app, runs a checked copy of its
/// installer (`windows_takes_checked_bytes`: `size` bytes whose SHA-256 is `digest`) silently
/// and, when the app was running, starts it again.
std::string desktop_installer_script(const std::filesystem::path& installer, std::string_view digest,
                                     std::uint64_t size, const std::optional<std::filesystem::path>& relaunch);

/// The Windows installer's way: the checked installer in the cache folder, started by a hidden
/// PowerShell that waits for this session's app to close and, when it was running, starts it
/// again.
ComponentOutcome update_desktop_app(const Env& env, SetupHost& host, const std::filesystem::path& app,
                                    std::string_view bytes, std::string_view digest);

/// The stand-alone desktop binary at `path` replaced by the checked `bytes` (their digest must
/// be `digest`), as one update of it: "another update is running for <path>" (exit 7) while
/// another run replaces it, exit 8 when it is no regular file, nothing written then.
std::expected<void, CommandError> replace_desktop_binary(PromotionFs& promotion_fs, const std::filesystem::path& path,
                                                         std::string_view bytes, std::string_view digest);

/// The whole update road over `rows` (already collected).
Outcome run_components_update(Output& out, const ComponentsHost& h, HttpClient* client,
                              const std::vector<Component>& rows, const ComponentsUpdateArgs& args,
                              const UpdateEntry& update);

}  // namespace tavrel
