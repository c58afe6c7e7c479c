/*
 * Prepares a development checkout of an application's repository under the user's "src" folder,
 * either of its main line or pinned to one upstream branch for review. The entry call finds the
 * application in the catalogue, checks its address, resolves the branch to a commit and clones the
 * main repository, then its companions inside it. Each clone is filled in a locked temporary
 * folder, checked, and moved into place; a checkout already there is accepted only if it passes
 * the same checks. Git runs through one request builder that fixes the credential and trace
 * settings, and failures become errors carrying a machine-readable state.
 */
#include "cli/src/dev/clone/clone.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/ending_signals.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/dev/site/vm_copy.hpp"
#include "cli/src/services/editor_files/editor_files.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::dev_clone {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kUpstreamUnreadable =
    "Could not read the upstream branch. Check Git credentials and connectivity.";
constexpr std::string_view kReviewFolderNeeded = "A separate review folder is required.";

std::string clone_url(const GitService& service, std::string_view repository) {
  return service.base_url + "/" + std::string(repository) + ".git";
}

// Checked before the path is used, because it goes into the clone address and its last segment
// becomes a local folder name.
bool valid_repository_path(std::string_view repository) {
  for (std::string_view segment : split_at(repository, '/'))
    if (!is_plain_path_segment(segment)) return false;
  return true;
}

bool hex_commit(std::string_view text) {
  // 40 digits is a SHA-1 object id, 64 a SHA-256 one; abbreviated ids are refused.
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// The name of a fresh temporary checkout, beside its lock "<name>.lock" while its clone runs, so
// a later clone never takes a folder that is still being filled.
std::string temporary_checkout_name() {
  // Two calls in one process may read the same clock value, and the counter still keeps their
  // names apart. It is atomic so that concurrent calls never draw the same number.
  static std::atomic<std::uint64_t> counter{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0, so the name never gets a minus sign.
  const auto ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format(".tavrel-clone-{}-{}-{}", current_process_id(), ns, counter.fetch_add(1));
}

// Must stay equal to the start of the name built in temporary_checkout_name, or abandoned
// checkouts are no longer recognised and stay on disk.
constexpr std::string_view kTemporaryPrefix = ".tavrel-clone-";

// The process id in ".tavrel-clone-<pid>-<ns>-<n>"; none for any other name.
std::optional<std::uint32_t> clone_owner(std::string_view name) {
  // The lock beside a checkout carries the same prefix; without the suffix test it would be taken
  // for a checkout itself.
  if (!name.starts_with(kTemporaryPrefix) || name.ends_with(".lock")) return std::nullopt;
  const std::string_view rest = name.substr(kTemporaryPrefix.size());
  const std::string_view digits = rest.substr(0, rest.find('-'));
  // Ten digits are enough for the largest 32-bit id, 4294967295, and keep stoull from overflowing.
  // A ten-digit value such as 9999999999 still gets this far and is refused by the range test
  // below.
  if (digits.empty() || digits.size() > 10 || !std::all_of(digits.begin(), digits.end(), is_ascii_digit))
    return std::nullopt;
  const std::uint64_t pid = std::stoull(std::string(digits));
  if (pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// The branch name as git and the person may give it: refused before anything goes out.
bool acceptable_branch(CommandRunner& runner, const std::string& branch) {
  // These are refused by hand because check-ref-format sees the name behind "refs/heads/", where
  // "-x" and "HEAD" are both well formed. A leading dash could otherwise be read as an option by a
  // later git command.
  if (branch.empty() || branch.starts_with('-') || branch == "HEAD") return false;
  auto run = runner.run(git_with_credentials({"check-ref-format", "refs/heads/" + branch}));
  return run && run->exit_code == 0;
}

// Resolves the branch to the commit it has upstream at this moment, without cloning. Anything
// other than one clear answer is an error: a branch that does not exist gets its own state, and
// the other failures share "clone_unavailable".
std::expected<BranchPin, CommandError> list_upstream_branch(CommandRunner& runner, const std::string& url,
                                                            const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  auto run = runner.run(git_with_credentials({"ls-remote", "--refs", "--exit-code", "--heads", "--", url, ref}));
  if (!run) return fail(clone_failure("clone_unavailable", std::string(kUpstreamUnreadable)));
  // With --exit-code, git ends with 2 when the remote answered but has no matching ref, which
  // tells a missing branch from a failed connection.
  if (run->exit_code == 2)
    return fail(clone_failure("clone_branch_missing", "The requested branch does not exist upstream."));
  if (run->exit_code != 0) return fail(clone_failure("clone_unavailable", std::string(kUpstreamUnreadable)));
  std::string_view text = run->stdout_text;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // On a last line without a newline, nl is npos and substr takes all that remains; the line
    // below then empties the text, so the loop ends.
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // ls-remote matches its pattern against the tail of ref names, so a branch itself called
    // "refs/heads/x" would be listed when "x" is asked for. Comparing the full ref picks the right
    // line.
    if (line.substr(tab + 1) != ref || !hex_commit(line.substr(0, tab))) continue;
    return BranchPin{branch, std::string(line.substr(0, tab))};
  }
  // Git reported success but no line held the exact ref with a full commit id, so the answer
  // counts as unreadable, not as a missing branch.
  return fail(clone_failure("clone_unavailable", std::string(kUpstreamUnreadable)));
}

// The application the person named and the repository path to clone, and whether its recipe's
// clone address must still be checked.
struct FoundApp {
  const devkit::AppManifest* app = nullptr;
  bool check_recipe = true;
};

// An application without a recipe skips the clone address check only if it is in remote SSH mode
// and its repository is exactly "ovantis/tavrel/" plus the given name. Otherwise the second lookup
// decides; its result may be null, which callers must test before use.
FoundApp find_application(std::span<const devkit::AppManifest> catalogue, std::string_view name) {
  const devkit::AppManifest* named = devkit::find_app(catalogue, name);
  if (named && named->dev_mode == devkit::DevMode::kRemoteSsh && !named->dev &&
      named->repository == "ovantis/tavrel/" + std::string(name))
    return {named, false};
  // Any application the name designates: one without a recipe is refused for its clone address,
  // never passed over for another application that has one.
  return {devkit::find_app_for_repository(catalogue, name), true};
}

// The recipe's clone address names the repository on the public service; a base address set to
// another place (a mirror) still accepts the catalogue's own address.
bool declared_clone_matches(const devkit::AppManifest& app, const std::string& url) {
  if (!app.dev || !app.dev->clone) return false;
  const std::string& declared = *app.dev->clone;
  return declared == url ||
         declared == clone_url({"https://" + std::string(devkit::kPublicGitHost), ""}, app.repository);
}

// Gives "<checkout>/review-<id>/<checkout name>", so each branch and commit pair has a folder of
// its own and a new upstream commit never reuses an older review. The review folder may be absent
// or already a directory; any other kind of entry is a conflict.
std::expected<fs::path, CommandError> review_destination(const fs::path& checkout, const BranchPin& pin) {
  const fs::path review = checkout / ("review-" + compute_review_id(pin));
  std::error_code ec;
  const fs::file_status status = link_status(review, ec);
  if (ec && status.type() != fs::file_type::not_found)
    return fail(clone_failure("clone_destination_conflict", std::string(kReviewFolderNeeded)));
  if (status.type() != fs::file_type::not_found && status.type() != fs::file_type::directory)
    return fail(clone_failure("clone_destination_conflict", std::string(kReviewFolderNeeded)));
  const fs::path name = checkout.filename();
  // A path ending in a separator has an empty filename, which would make the review folder itself
  // the destination.
  if (name.empty()) return fail(clone_failure("clone_destination_conflict", std::string(kReviewFolderNeeded)));
  return review / name;
}

}  // namespace

std::expected<GitService, CommandError> git_service(const Env& env) {
  // An unset or empty variable falls back to the default address. Trailing slashes go because
  // clone_url adds its own.
  std::string base(env.get_nonempty(kServiceUrlVariable).value_or(kDefaultServiceUrl));
  while (base.ends_with('/')) base.pop_back();
  // Every clone address is this base and a path: a user or password in it would stand on git's
  // command line, which every user's process list shows, and stay in the checkout's origin.
  if (const auto credentials = remote_address_credentials(base)) {
    // The two offsets enclose the credentials, the second lying past the "@", since the mask
    // writes that character again. The user thus sees which address is meant without the password
    // being repeated.
    const std::string shown = base.substr(0, credentials->first) + "***@" + base.substr(credentials->second);
    return fail(with_next_hint(
        new_command_error(exit_code::kUsage, fmt::format("{} holds a user or password before its host ({})",
                                                         kServiceUrlVariable, shown)),
        fmt::format("name the {} address alone: Git Credential Manager gives git the credentials", kServiceName)));
  }
  return GitService{std::move(base), std::string(kServiceName)};
}

// Builds the git requests used throughout this code. The -c settings stand before the caller's
// arguments because git takes them only ahead of the subcommand; a caller's "-C folder" must
// likewise come first in its own list.
RunRequest git_with_credentials(std::vector<std::string> args) {
  RunRequest request;
  request.program = "git";
  // The empty credential.helper clears the helpers gathered from the user's configuration before
  // "manager" is added, so the order of the two matters. The empty core.askPass, with the two
  // variables removed below, keeps git from opening a password program.
  request.args = {"-c", "credential.trace=false", "-c", "credential.traceSecrets=false",
                  "-c", "credential.helper=",     "-c", "credential.helper=manager",
                  "-c", "core.askPass="};
  request.args.insert(request.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // With terminal prompts off, git fails when it lacks credentials instead of waiting for input
  // nobody will type. Tracing is switched off so that an inherited setting cannot mix trace text
  // into stderr, which is later searched for the cause of a failure.
  for (const char* name : {"GIT_TERMINAL_PROMPT", "GCM_TRACE", "GCM_TRACE_SECRETS", "GIT_TRACE", "GIT_TRACE_CURL",
                           "GIT_TRACE_PACKET", "GIT_TRACE2", "GIT_TRACE2_EVENT", "GIT_TRACE2_PERF"})
    request.env_set.emplace_back(name, "0");
  request.env_set.emplace_back("GIT_TRACE_REDACT", "1");
#if defined(_WIN32)
  request.env_set.emplace_back("GCM_CREDENTIAL_STORE", "dpapi");
#endif
  request.env_remove = {"GIT_ASKPASS", "SSH_ASKPASS"};
  request.time_limit = git_transfer_limit();
  return request;
}

// Gives nothing on success and the failure text otherwise. That text may be empty, so callers must
// test whether a value is present, not whether it has content.
std::optional<std::string> run_git_quiet(CommandRunner& runner, const RunRequest& request) {
  const StartReason why;
  auto run = runner.run(request);
  if (!run) return why.text();
  if (run->exit_code == 0) return std::nullopt;
  return run->stderr_text;
}

// Compares the whole output exactly and trims nothing here, so the expected text carries no
// newline. A git that cannot start or fails counts as unequal.
bool git_output_equals(CommandRunner& runner, const fs::path& folder, const std::vector<std::string>& args,
                       std::string_view expected) {
  std::vector<std::string> full = {"-C", folder.string()};
  full.insert(full.end(), args.begin(), args.end());
  auto run = runner.run(git_with_credentials(std::move(full)));
  return run && run->exit_code == 0 && run->stdout_text == expected;
}

// Clones, then narrows the tree if sparse paths were asked for. The result follows run_git_quiet:
// nothing means success. A failure in the second step leaves a partly prepared folder, which
// clone_into_place removes.
std::optional<std::string> clone_repository(CommandRunner& runner, const CloneRequest& request, std::string_view url,
                                            const fs::path& folder) {
  std::vector<std::string> args = {"clone", "--quiet"};
  if (request.pin) args.insert(args.end(), {"--single-branch", "--no-tags", "--branch", request.pin->branch});
  // The filter leaves file contents on the server until they are needed, and --sparse starts with
  // the top-level files alone. The sparse-checkout step below may therefore contact the server
  // again, which is why it also runs with credentials.
  if (!request.sparse_paths.empty()) args.insert(args.end(), {"--filter=blob:none", "--sparse"});
  args.insert(args.end(), {"--", std::string(url), folder.string()});
  if (auto failed = run_git_quiet(runner, git_with_credentials(std::move(args)))) return failed;
  if (request.sparse_paths.empty()) return std::nullopt;
  // Cone mode with file paths: Debian's git refuses them without --skip-checks. The checkout
  // then holds the named files with the rest of their folders and of the top level.
  std::vector<std::string> sparse = {"-C", folder.string(), "sparse-checkout", "set", "--cone", "--skip-checks"};
  sparse.insert(sparse.end(), request.sparse_paths.begin(), request.sparse_paths.end());
  return run_git_quiet(runner, git_with_credentials(std::move(sparse)));
}

std::optional<std::string> origin_url(CommandRunner& runner, const fs::path& folder) {
  auto run = runner.run(git_with_credentials({"-C", folder.string(), "remote", "get-url", "origin"}));
  if (!run || run->exit_code != 0) return std::nullopt;
  return run->stdout_text;
}

// Decides both whether an existing checkout can be reused and whether a fresh one may be moved
// into place. A pinned checkout must be on the branch, at the exact commit and without changes. An
// unpinned one needs its sparse files and a HEAD that resolves, so local edits and other branches
// are accepted, while a repository without commits is not.
bool checkout_matches(CommandRunner& runner, const CloneRequest& request, const fs::path& folder) {
  if (request.pin) {
    std::vector<std::string> status{"status", "--porcelain", "--untracked-files=normal", "--", "."};
    // Companions are cloned inside the main checkout, where git sees them as untracked. Without
    // the exclusion, a second run would find the pinned checkout changed and refuse it. "literal"
    // keeps special characters in a folder name from acting as a pattern.
    for (const std::string& companion : request.companions) status.push_back(":(exclude,literal)" + companion);
    return git_output_equals(runner, folder, {"symbolic-ref", "-q", "HEAD"}, "refs/heads/" + request.pin->branch) &&
           git_output_equals(runner, folder, {"rev-parse", "--verify", "HEAD"}, request.pin->commit) &&
           git_output_equals(runner, folder, status, "");
  }
  for (const std::string& path : request.sparse_paths) {
    std::error_code ec;
    // The file must be there as a regular file; an absent path or a folder of that name fails the
    // check.
    if (!fs::is_regular_file(link_status(folder / path, ec))) return false;
  }
  auto run = runner.run(git_with_credentials({"-C", folder.string(), "rev-parse", "--verify", "HEAD"}));
  return run && run->exit_code == 0;
}

std::string compute_review_id(const BranchPin& pin) {
  std::string bytes = pin.branch;
  // A zero byte cannot occur in a branch name, so it marks where the branch ends: "ab" with "c"
  // and "a" with "bc" hash differently.
  bytes.push_back('\0');
  bytes += pin.commit;
  // Sixteen hex digits keep 64 bits of the hash, short enough for a folder name.
  return sha256_hex(bytes).substr(0, 16);
}

CommandError clone_failure(std::string_view state, std::string message) {
  return with_error_data(new_command_error(exit_code::kIncomplete, std::move(message)), json{{"state", state}});
}

CommandError classify_clone_failure(std::string_view git_text, const GitService& service) {
  struct Row {
    // Written in lower case, because they are searched for in lowered text.
    std::vector<std::string_view> fragments;
    std::string_view state;
    std::string cause;
    std::optional<std::string> next;
  };
  const std::string& name = service.name;
  // The order decides, since the first row with a match wins. Git's "unable to access ... error:
  // 403" fits both the sign-in and the network row, and must be reported as a sign-in failure.
  const Row rows[] = {
      {{"authentication failed", "401", "403", "could not read username", "terminal prompts disabled",
        "invalid credentials", "access denied"},
       "clone_auth_failed",
       name + " sign-in failed or expired",
       "Sign in to " + name + " again (Git Credential Manager), then retry."},
      {{"not found", "404", "does not exist"},
       "clone_repository_not_found",
       "repository not found, or your account cannot see it",
       "Check that your " + name + " account is a member of the repository."},
      {{"could not resolve host", "timed out", "connection refused", "connection reset", "network is unreachable",
        "failed to connect", "unable to access", "ssl", "proxy", "operation too slow"},
       "clone_network_failed",
       name + " could not be reached",
       "Check the internet connection, proxy and VPN, then retry."},
  };
  const std::string lowered = ascii_lower(git_text);
  // A status code counts only as a number of its own: the digits of a port, a temporary folder
  // or a commit in git's text ("127.0.0.1:40312") name no status.
  auto mentions = [&lowered](std::string_view fragment) {
    const bool number = std::all_of(fragment.begin(), fragment.end(), is_ascii_digit);
    for (std::size_t at = lowered.find(fragment); at != std::string::npos; at = lowered.find(fragment, at + 1)) {
      if (!number) return true;
      // A colon directly before the number marks a port, so ":403" is rejected while "error: 403",
      // with its space, is accepted.
      const bool before = at > 0 && (is_ascii_digit(lowered[at - 1]) || lowered[at - 1] == ':');
      const bool after = at + fragment.size() < lowered.size() && is_ascii_digit(lowered[at + fragment.size()]);
      if (!before && !after) return true;
    }
    return false;
  };
  const Row* chosen = nullptr;
  for (const Row& row : rows) {
    for (std::string_view fragment : row.fragments)
      if (mentions(fragment)) chosen = &row;
    if (chosen) break;
  }
  // Empty or unfamiliar text matches no row and gets the general state, without a next step.
  const std::string_view state = chosen ? chosen->state : std::string_view("clone_failed");
  const std::string cause = chosen ? chosen->cause : "git could not clone the repository";
  std::string tail;
  // The cause was looked up in the raw text, but only these masked lines enter the error data.
  for (const std::string& line : mask_url_credentials(git_text, 3)) tail += (tail.empty() ? "" : "\n") + line;
  CommandError error = with_error_data(
      new_command_error(exit_code::kIncomplete,
                        "Could not clone from " + name + ": " + cause +
                            ". Check your account, Git Credential Manager and connection."),
      json{{"state", state}, {"cause", cause}, {"git_output", tail}});
  if (chosen && chosen->next) error = with_next_hint(std::move(error), *chosen->next);
  return error;
}

// Deletes temporary checkouts left by processes that ended early. A folder goes only when no
// running process has its id and its lock can be taken; the lock is held while the folder is
// removed, and the lock file goes last.
void remove_stale_clones(const HeldFolder& parent) {
  for (const HeldEntry& entry : parent.entries()) {
    const auto owner = clone_owner(entry.name);
    // Checkouts carrying this process's own id are skipped, as another call in it may be filling
    // them.
    if (!owner || *owner == current_process_id() || entry.kind != HeldKind::kFolder) continue;
    if (process_start_stamp(*owner)) continue;  // that clone may still run
    // A free lock: no clone fills it any longer (its id may already name another process).
    LockAttempt lock = parent.try_lock_file(entry.name + ".lock");
    if (lock.take != LockTake::kHeld) continue;
    (void)parent.remove_entry(entry.name);
    (void)parent.remove_entry(entry.name + ".lock");
  }
}

namespace {

// Whether the entry `name` of `parent` is still the folder `held` (not one put in its place).
bool still_the_folder(const HeldFolder& parent, const std::string& name, const HeldFolder& held) {
  auto now = parent.folder(name);
  if (!now) return false;
  // Device and inode together identify a folder whatever its name. If either identity cannot be
  // read, the answer is no.
  const auto a = now->identity(), b = held.identity();
  return a && b && a->device == b->device && a->inode == b->inode;
}

}  // namespace

// Puts a checkout of url at root/relative, or succeeds at once if a matching one is there. An
// entry that does not match is never overwritten. The new checkout appears at its destination only
// once it is complete and checked.
std::expected<void, CommandError> clone_into_place(CommandRunner& runner, const GitService& service,
                                                   const CloneRequest& request, const fs::path& root,
                                                   const fs::path& relative, std::string_view url) {
  const fs::path destination = root / relative;
  const std::string name = relative.filename().string();
  if (!is_plain_entry_name(name)) return fail(clone_failure("clone_unavailable", "No repository folder is available."));
  // Everything below the person's source folder is reached from it without a link: the main
  // checkout, where its companions go, is a folder an agent may work in.
  auto parent = make_folder_below(root, relative.parent_path(), HeldMode::plain(0777));
  if (!parent) return fail(clone_failure("clone_unavailable", "Could not prepare the repository folder."));
  const auto there = parent->look(name);
  if (!there) return fail(clone_failure("clone_unavailable", "Could not inspect the repository folder."));
  // An existing folder, even an empty one, is a conflict unless it holds a .git entry, has the
  // same origin and passes checkout_matches. This is what makes repeating the command harmless.
  if (there->kind == HeldKind::kFolder) {
    std::error_code git_ec;
    const bool has_git = link_status(destination / ".git", git_ec).type() != fs::file_type::not_found &&
                         !git_ec;
    if (has_git && origin_url(runner, destination) == url && checkout_matches(runner, request, destination))
      return {};
    return fail(clone_failure("clone_destination_conflict",
                              "The destination is not the expected " + service.name + " checkout."));
  }
  if (there->kind != HeldKind::kAbsent)
    return fail(clone_failure("clone_destination_conflict",
                              "The destination is not the expected " + service.name + " checkout."));
  // Git fills the temporary checkout by its path, and a folder of the checkout (a companion's
  // place, a review's) may be swapped for a link meanwhile by an agent at work there: the
  // temporary is made and filled in the person's source folder itself, and only then moved into
  // its place below it, from held folder to held folder.
  auto staging = hold_folder_below(root, {});
  if (!staging) return fail(clone_failure("clone_unavailable", "Could not prepare the repository folder."));
  remove_stale_clones(*staging);
  // What clones of earlier versions left beside a companion's place.
  if (!relative.parent_path().empty()) remove_stale_clones(*parent);
  const std::string temporary_name = temporary_checkout_name();
  const std::string lock_name = temporary_name + ".lock";
  // The lock is taken before the folder is made, so another process clearing stale clones never
  // meets this folder with a free lock.
  LockAttempt lock = staging->try_lock_file(lock_name);
  auto made = lock.take == LockTake::kHeld ? staging->make_folder(temporary_name, HeldMode::plain(0777), IfThere::kRefuse)
                                           : std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  if (!made) {
    // A lock that was not obtained may belong to someone else, so its file is removed only when it
    // is held here.
    if (lock.take == LockTake::kHeld) (void)staging->remove_entry(lock_name);
    return fail(clone_failure("clone_unavailable", "Could not prepare a temporary checkout."));
  }
  // Git is handed the path: the person's source folder is theirs, no agent works in it.
  const fs::path& source_folder = staging->own_path(OwnFolder::kPersonsOwn);
  const fs::path temporary = source_folder / temporary_name;
  // Whatever way this ends, the lock file goes with the folder; an ending signal takes the
  // folder while git has not yet written into it, and the lock, so the next clone removes the
  // rest (a signal handler cannot empty a folder).
  struct Unlock {
    // These are references, so the struct must be declared after the objects they name and be
    // destroyed before them.
    LockAttempt& lock;
    const HeldFolder& folder;
    const std::string& name;
    ~Unlock() {
      (void)folder.remove_entry(name);
      // Released only after the file is removed, so the name is gone by the time the lock becomes
      // free. The signal registration below is declared later and therefore ends before this runs.
      if (lock.lock) lock.lock->release();
    }
  } unlock{lock, *staging, lock_name};
  const RemovedOnEndingSignal on_signal({temporary, source_folder / lock_name});
  const auto failed = clone_repository(runner, request, url, temporary);
  // It is moved into place only while it is still the folder made above.
  const bool kept = still_the_folder(*staging, temporary_name, *made);
  // Git's exit code alone is not enough: the branch may have moved since its commit was looked up,
  // and checkout_matches then refuses the clone.
  if (!failed && kept && checkout_matches(runner, request, temporary) && origin_url(runner, temporary) == url) {
    const std::error_code moved = staging->move_to_new_entry(temporary_name, *parent, name);
    if (!moved) return {};
    (void)staging->remove_entry(temporary_name);
    if (moved == std::errc::operation_not_supported)
      return fail(clone_failure("clone_unavailable",
                                "This folder's file system cannot move a checkout into place safely. "
                                "Choose another folder."));
    return fail(clone_failure("clone_destination_conflict", "The destination already exists. Choose another folder."));
  }
  (void)staging->remove_entry(temporary_name);
  // If git itself failed, its own text explains more, so the replacement is reported only after a
  // clone that succeeded.
  if (!failed && !kept)
    return fail(clone_failure("clone_unavailable", "The temporary checkout was replaced while git filled it."));
  // A clone that succeeded but failed the checks has no text, and so gets the general
  // "clone_failed" state.
  return fail(classify_clone_failure(failed.value_or(""), service));
}

// Returns the checkout's path and, when a branch was given, its pin. Once the "started" event is
// out, an ending event follows on success and failure alike; a missing home folder or a bad
// service address returns before either.
std::expected<DevelopmentCheckout, CommandError> clone_product_repository(
    Output& out, const Env& env, CommandRunner& runner, std::span<const devkit::AppManifest> catalogue,
    std::string_view app, const std::optional<std::string>& branch) {
  auto home = env.get_nonempty("USERPROFILE");
  if (!home) home = env.get_nonempty("HOME");
  if (!home) return fail(clone_failure("clone_unavailable", "The user's home folder is unavailable."));
  auto given = git_service(env);
  if (!given) return fail(std::move(given.error()));
  const GitService& service = *given;
  out.emit_progress("dev", "dev.clone", 1, 1, std::nullopt, json{{"state", "started"}},
                    "preparing the development checkout");
  // A lambda, so that its many early returns all lead to the one place that emits "done" or
  // "failed".
  auto prepare = [&]() -> std::expected<DevelopmentCheckout, CommandError> {
    const FoundApp found = find_application(catalogue, app);
    if (!found.app)
      return fail(clone_failure("clone_unavailable", "No development repository is declared for this application."));
    const std::string& repository = found.app->repository;
    if (!valid_repository_path(repository))
      return fail(clone_failure("clone_unavailable", "The development repository is invalid."));
    const std::string url = clone_url(service, repository);
    if (found.check_recipe && !declared_clone_matches(*found.app, url))
      return fail(clone_failure("clone_unavailable", "No valid " + service.name + " clone URL is declared."));
    const fs::path src = fs::path(std::string(*home)) / "src";
    // The last segment names the folder: "ovantis/tavrel/quarlen" gives "quarlen". Without a
    // slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole text.
    const fs::path checkout = src / repository.substr(repository.rfind('/') + 1);
    DevelopmentCheckout result{checkout, std::nullopt};
    if (branch) {
      if (!acceptable_branch(runner, *branch))
        return fail(exit_code::kUsage, "Expected a branch name such as feature/example.");
      // The commit is fixed here, before any cloning, and it also determines the review folder's
      // name on the next line.
      result.pin = TAVREL_TRY(list_upstream_branch(runner, url, *branch));
      result.path = TAVREL_TRY(review_destination(checkout, *result.pin));
    }
    // The companions go inside the checkout, where the VM copy's build inputs read them.
    CloneRequest main{{}, result.pin, {}};
    // They are listed ahead of the main clone because its cleanliness check has to know which
    // untracked folders to overlook.
    for (const auto& row : dev_site::windows_sibling_table())
      if (url == clone_url(service, row.main_repository)) main.companions.emplace_back(row.folder);
    // The person's own source folder is made by its path; all below it is held from it.
    std::error_code made_ec;
    fs::create_directories(src, made_ec);
    if (made_ec) return fail(clone_failure("clone_unavailable", "Could not prepare the repository folder."));
    const fs::path relative = result.path.lexically_relative(src);
    // The main checkout must come first: companions lie inside it, and a destination folder that
    // already existed without a matching checkout would be refused.
    TAVREL_TRY_VOID(clone_into_place(runner, service, main, src, relative, url));
    for (const auto& row : dev_site::windows_sibling_table()) {
      if (url != clone_url(service, row.main_repository)) continue;
      const std::vector<std::string> sparse(row.sparse_paths.begin(), row.sparse_paths.end());
      // Companions carry no pin, so they follow their repository's default branch even when the
      // main checkout is under review.
      auto done = clone_into_place(runner, service, CloneRequest{sparse, std::nullopt}, src,
                                   relative / std::string(row.folder), clone_url(service, row.repository));
      if (!done) {
        // The prefix tells which companion failed, while the error's state and data stay as they
        // were. The main checkout remains, and a later run can reuse it if it still matches.
        CommandError error = std::move(done.error());
        error.message = "Preparing " + std::string(row.folder) + ": " + error.message;
        return fail(std::move(error));
      }
    }
    return result;
  };
  auto result = prepare();
  out.emit_progress("dev", "dev.clone", 1, 1, std::nullopt, json{{"state", result ? "done" : "failed"}},
                    "development checkout preparation finished");
  return result;
}

// Ties a preparation to the branch and commit that were reviewed. For the listed applications,
// review_id is both input and output: an empty one is filled in, an equal one passes, and a
// different one stops the run. Without a pin, or for other applications, it is left untouched.
std::expected<void, CommandError> guard_clone_branch(std::string_view app, std::optional<std::string>& review_id,
                                                     const std::optional<BranchPin>& pin) {
  if (!pin || (app != "lexovin" && app != "quarlen" && app != "valdrix")) return {};
  const std::string fingerprint = compute_review_id(*pin);
  if (review_id && *review_id != fingerprint)
    return fail(clone_failure("clone_branch_changed", "The branch changed. Review the new commit before preparing the VM."));
  review_id = fingerprint;
  return {};
}

// Gives the script's path, or nothing when none applies or it could not be written. A write that
// fails is only a warning, so the checkout itself stays usable.
std::optional<fs::path> write_restore_script(Output& out, CommandRunner& runner, const fs::path& checkout,
                                             std::span<const devkit::AppManifest> catalogue, std::string_view app) {
  const FoundApp found = find_application(catalogue, app);
  // Only applications accepted without a recipe get the script; those whose clone address had to
  // be checked do not.
  if (!found.app || found.check_recipe) return std::nullopt;
  const auto script = dev_site::write_nuget_restore_script(app);
  if (!script) return std::nullopt;
  constexpr std::string_view kName = "tavrel-build.ps1";
  if (editor_files::write_generated_checkout_file(runner, checkout, kName, script->script) ==
      editor_files::WriteOutcome::kKept) {
    out.emit_warning("Could not generate tavrel-build.ps1. Check for an existing file or folder permissions.");
    return std::nullopt;
  }
  return checkout / kName;
}

}  // namespace tavrel::dev_clone
