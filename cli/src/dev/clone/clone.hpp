#pragma once
// Development checkouts: an application's repository fetched from the public GitLab service with
// the person's own Git credentials (Git Credential Manager, never a prompt) into ~/src/<name>,
// or an upstream branch at its current commit in a separate review folder inside it. A verified
// checkout already in place is reused untouched; a new one is cloned beside its destination and
// moved in only once it verifies. Every refusal is exit code 6 with a stable "state" code.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::dev_clone {

/// An upstream branch and the full commit id it pointed to when it was listed.
struct BranchPin {
  std::string branch;
  std::string commit;
  friend bool operator==(const BranchPin&, const BranchPin&) = default;
};

/// What one clone is to produce: a full checkout, or the named files only (cone mode), and for a
/// review the pinned branch.
struct CloneRequest {
  std::vector<std::string> sparse_paths;
  std::optional<BranchPin> pin;
  /// Folders of the companion checkouts the clone puts inside this one: a pinned checkout's
  /// check for changes leaves them out.
  std::vector<std::string> companions;
};

/// A prepared checkout: its folder, and the pin when it is a review checkout.
struct DevelopmentCheckout {
  std::filesystem::path path;
  std::optional<BranchPin> pin;
};

/// Where the public GitLab service is and what the messages call it.
struct GitService {
  /// The base address, without a final "/".
  std::string base_url;
  /// The display name in messages.
  std::string name;
};

/// The public service's default base address and display name.
inline constexpr std::string_view kDefaultServiceUrl = "https://gitlab.com";
inline constexpr std::string_view kServiceName = "GitLab";
/// The setting that points clones at another address of the same service (a mirror, a test).
inline constexpr std::string_view kServiceUrlVariable = "TAVREL_PUBLIC_GITLAB_URL";

/// The service as the run's settings give it; a base address holding a user or password (the
/// token as the user too) is refused, exit 2, naming the setting with that part masked.
std::expected<GitService, CommandError> git_service(const Env& env);

/// A `git` run with the credential settings every clone uses: only Git Credential Manager asks
/// for credentials, no terminal prompt, no askpass program, every trace off. `args` follow the
/// leading configuration arguments; the run has no time limit.
RunRequest git_with_credentials(std::vector<std::string> args);

/// Runs a prepared git with standard input closed: none when it exits with 0, else git's
/// standard error (or why it could not start).
std::optional<std::string> run_git_quiet(CommandRunner& runner, const RunRequest& request);

/// True only when `git -C folder a b c` exits with 0 and prints exactly `expected` (trailing
/// white space aside).
bool git_output_equals(CommandRunner& runner, const std::filesystem::path& folder,
                       const std::vector<std::string>& args, std::string_view expected);

/// Clones `url` into `folder` (which must not exist) as the request asks, then selects the sparse
/// paths. None on success, else the failing git's text.
std::optional<std::string> clone_repository(CommandRunner& runner, const CloneRequest& request,
                                            std::string_view url, const std::filesystem::path& folder);

/// The `origin` URL of a checkout, trimmed; none when git fails.
std::optional<std::string> origin_url(CommandRunner& runner, const std::filesystem::path& folder);

/// Whether a folder holds the checkout the request asks for: with a pin, on that branch, at that
/// commit and clean (untracked files count); otherwise every sparse path a regular file and at
/// least one commit.
bool checkout_matches(CommandRunner& runner, const CloneRequest& request, const std::filesystem::path& folder);

/// The first 16 lowercase hexadecimal digits of SHA-256(branch, one zero byte, commit).
std::string compute_review_id(const BranchPin& pin);

/// Exit code 6, `message`, data {"state": state}.
CommandError clone_failure(std::string_view state, std::string message);

/// The failure of a clone from git's own words: authentication, missing repository, network or
/// other, with a cause, the next step and git's last three lines (credentials masked).
CommandError classify_clone_failure(std::string_view git_text, const GitService& service);

/// Removes the temporary checkouts ".tavrel-clone-*" in the held `parent` that interrupted clones
/// left: only real folders whose process is gone and whose lock beside them (a regular file, no
/// link) is free, each removed through `parent`.
void remove_stale_clones(const HeldFolder& parent);

/// Makes `relative` below `root` (the person's source folder) hold a verified checkout of `url`,
/// reusing one that is already there: every folder on the way is reached from `root` without a
/// link (made when missing), and the clone fills a temporary folder in `root` itself (never in a
/// checkout an agent may change while git fills it by path), made, locked, checked and moved into
/// place from held folder to held folder, first clearing stale ones.
std::expected<void, CommandError> clone_into_place(CommandRunner& runner, const GitService& service,
                                                   const CloneRequest& request, const std::filesystem::path& root,
                                                   const std::filesystem::path& relative, std::string_view url);

/// The `dev --clone` step: the application's repository in ~/src/<name> (with its companion
/// repositories), or with `branch` that branch's current commit in a review folder. Writes a
/// started and a finished progress record.
std::expected<DevelopmentCheckout, CommandError> clone_product_repository(
    Output& out, const Env& env, CommandRunner& runner, std::span<const devkit::AppManifest> catalogue,
    std::string_view app, const std::optional<std::string>& branch);

/// For the reviewed Windows apps (lexovin, quarlen, valdrix) with a pinned clone: the pin's
/// review ID must equal a given `review_id` ("The branch changed. Review the new commit before
/// preparing the VM.", exit 6, state "clone_branch_changed"), and becomes it when none was given.
/// Anything else passes untouched.
std::expected<void, CommandError> guard_clone_branch(std::string_view app, std::optional<std::string>& review_id,
                                                     const std::optional<BranchPin>& pin);

/// Writes the app's `tavrel-build.ps1` into the checkout (never over a tracked or foreign file;
/// an equal one is left as it is) and returns its path; none for apps the clone does not prepare
/// a Windows checkout for, or after a warning that it could not be written.
std::optional<std::filesystem::path> write_restore_script(Output& out, CommandRunner& runner,
                                                          const std::filesystem::path& checkout,
                                                          std::span<const devkit::AppManifest> catalogue,
                                                          std::string_view app);

/// What `dev --clone` without `--run` answers: its result data and human text. The review ID
/// (the one given, or the one `guard_clone_branch` took from the checkout) shows whenever there
/// is one; the build script, where it was written, comes with the line that says how to run it.
struct CloneReadyAnswer {
  nlohmann::json data;
  std::string text;
};
CloneReadyAnswer clone_ready_answer(const DevelopmentCheckout& checkout, const std::optional<std::string>& review_id,
                                    const std::optional<std::filesystem::path>& build_script);

}  // namespace tavrel::dev_clone
