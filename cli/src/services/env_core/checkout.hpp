#pragma once
// What the lab commands ask of the checkout they run in: its branch, whether Git tracks or
// ignores a file, keeping the files that hold secrets out of Git, and the id of the person's
// environment for the checkout's branch.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::lab {

/// The checkout's branch. Fails "no branch checked out (detached HEAD?)" (exit 2, next "git
/// switch <branch>, or pass --branch <name>") when git cannot run, fails, or names no branch.
std::expected<std::string, CommandError> current_git_branch(CommandRunner& runner, const std::filesystem::path& root);

/// The repository's top folder (canonical) and `file` relative to it with "/" separators; none
/// outside a repository, for a path that leaves it, or when a path cannot be resolved.
std::optional<std::pair<std::filesystem::path, std::string>> repo_relative_path(CommandRunner& runner,
                                                                                const std::filesystem::path& folder,
                                                                                const std::string& file);

/// True when Git ignores `file` in `folder` (false when git cannot run).
bool git_ignores_path(CommandRunner& runner, const std::filesystem::path& folder, const std::string& file);

/// True when Git tracks `file` in `folder` (false when git cannot run).
bool git_tracks_path(CommandRunner& runner, const std::filesystem::path& folder, const std::string& file);

/// "the repository tracks {file}, a file tavrel writes secrets into: it is not written".
std::string tracked_secret_file_message(std::string_view file);

/// Refuses a file Git tracks, or the tracked file a link on the way inside the checkout makes of
/// it (exit 6, naming the tracked path, with the hint to stop tracking it); a file Git does not
/// track, or a missing git, passes.
std::expected<void, CommandError> ensure_secret_file_untracked(CommandRunner& runner,
                                                               const std::filesystem::path& root,
                                                               const std::string& file);

/// Keeps `file` out of Git before secrets are written into it: nothing outside a work tree or
/// for a file Git ignores already; otherwise an anchored line in info/exclude, whose failure is
/// the answer (the file must then not be written).
std::expected<void, CommandError> exclude_config_from_git(CommandRunner& runner, const std::filesystem::path& root,
                                                          const std::string& file);

/// Keeps one file that holds secrets out of Git (see `exclude_secret_files`); true when the
/// file counts as handled (it exists and Git did not ignore it already).
bool exclude_secret_file(Output& out, CommandRunner& runner, const std::filesystem::path& root,
                         const std::string& file);

/// Keeps the configuration files of the recipe's services out of Git, in service-name order and
/// once per file: a file that does not exist yet is passed over; a tracked file gives a warning;
/// one Git ignores already is left alone; otherwise an anchored line goes into info/exclude and
/// the step "{file} holds secrets: excluded from git (.git/info/exclude)" says so. Outside a
/// repository, and when the exclusion cannot be written, a warning says why. Never fails.
void exclude_secret_files(Output& out, CommandRunner& runner, const std::filesystem::path& root,
                          const devkit::DevFile& recipe);
/// The same for the given services, in their order (a product's run order).
void exclude_secret_files(Output& out, CommandRunner& runner, const std::filesystem::path& root,
                          const std::vector<const devkit::Service*>& services);

/// The person's user name: the session's, else the `username` text of GET /api/me (empty when
/// the answer has none). Fails as the request does.
std::expected<std::string, CommandError> lab_user_name(PortalClient& client);

/// The environment id a command means: `id` as given; else the id of the person and the
/// branch of the checkout around `folder`. Outside a checkout that declares .tavrel/dev.yaml
/// it fails as the lookup does, with the next hint "pass the id: tavrel env ls".
std::expected<std::string, CommandError> resolve_env_id(const std::optional<std::string>& id,
                                                        CommandRunner& runner, const std::filesystem::path& folder,
                                                        PortalClient& client);

}  // namespace tavrel::lab
