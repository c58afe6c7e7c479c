// The path rule of files sent into the VM, the change detection of the mirror and the
// dependency stamp of an in-site run.

#include <algorithm>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/dev/in_site/in_site.hpp"

namespace tavrel::in_site {
namespace {

// A lockfile is read whole to be hashed; real ones stay far below this.
constexpr std::size_t kLockfileLimit = std::size_t{256} << 20;

}  // namespace

// The empty second argument starts the walk at the folder itself. If the walk fails, what it had
// gathered is thrown away and the error alone is returned.
std::expected<FolderSnapshot, std::error_code> scan_local_tree(const std::filesystem::path& folder) {
  FolderSnapshot out;
  if (auto r = scan_local_folder(folder, "", out); !r) return std::unexpected(r.error());
  return out;
}

// Whole milliseconds, rounded down, so 1.9 ms gives 1. A start that is not in the past gives 0
// rather than a negative span.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  // A negative count would turn into an arbitrary large number in the cast, so it is pinned to the
  // maximum.
  return ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(ms);
}

// Both new and altered files go into `changed`, since either has to be sent. From {a:1, b:1} to
// {a:2, c:1}, changed is a and c and removed is b. A renamed file therefore appears once in each
// list.
SyncChanges snapshot_changes(const FolderSnapshot& older, const FolderSnapshot& newer) {
  SyncChanges out;
  for (const auto& [path, stamp] : newer) {
    const auto it = older.find(path);
    if (it == older.end() || it->second != stamp) out.changed.push_back(path);
  }
  for (const auto& [path, stamp] : older)
    if (!newer.contains(path)) out.removed.push_back(path);
  return out;
}

// The guest's listing has names but no stamps, so nothing can be taken as unchanged: every local
// file is sent, and each guest file with no local counterpart is removed.
SyncChanges first_sync_plan(const FolderSnapshot& local, const std::vector<std::string>& guest_files) {
  SyncChanges out;
  for (const auto& [path, stamp] : local) out.changed.push_back(path);
  for (const auto& file : guest_files)
    if (!local.contains(file)) out.removed.push_back(file);
  // `unique` drops only neighbours that are equal, so the sort has to come first. Repeats are
  // possible because the guest's file lines are appended as they come.
  std::ranges::sort(out.removed);
  const auto [first, last] = std::ranges::unique(out.removed);
  out.removed.erase(first, last);
  return out;
}

// The character after the prefix must be a slash, so "apps/web/x" is within "apps/web" and
// "apps/web2" is not. The size test comes first and keeps the index in range. `b` must carry no
// trailing slash, or its own children would not match.
bool path_within(std::string_view a, std::string_view b) {
  return a == b || (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/');
}

// "shop" with "apps/web" gives C:\src\shop\apps\web. Run and release both build the path here, so
// they name the same guest folder.
std::string guest_service_folder(std::string_view repo_folder, std::string_view dir) {
  std::string d(dir);
  std::ranges::replace(d, '/', '\\');
  return fmt::format("C:\\src\\{}\\{}", repo_folder, d);
}

// Hashes each lockfile, then hashes the joined digests, and appends the Node version. A change in
// any lockfile, in their order or in the version gives another stamp and so a new install. A
// lockfile that cannot be read fails the run, because `npm ci` needs one.
std::expected<std::string, CommandError> deps_stamp(const std::vector<std::filesystem::path>& lockfiles,
                                                    std::string_view node_version) {
  std::string digests;
  for (const auto& lockfile : lockfiles) {
    const auto bytes = read_file_text(lockfile, kLockfileLimit);
    if (!bytes)
      return std::unexpected(new_command_error(exit_code::kIncomplete, fmt::format("npm ci needs {}", lockfile.string())));
    const auto digest = sha256(*bytes);
    digests.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  return fmt::format("{}+node{}", sha256_hex(digests), node_version);
}

// The second line makes npm swap the public registry's host in the lockfile's download addresses
// for this registry. Without it, packages locked to that host would still be fetched from there.
std::string in_site_npmrc(std::string_view registry) {
  return fmt::format("registry={}\nreplace-registry-host=registry.npmjs.org\n", registry);
}

// Gives the state of the service's folder that the first sync plan is built from. Both ways of
// failing end in the same "cannot read" message, with the folder as shown to the person.
std::expected<FolderSnapshot, CommandError> scan_service_folder(const ServiceFolder& folder) {
  auto cannot_read = [&](const std::string& why) {
    return std::unexpected(
        new_command_error(exit_code::kUnexpected, fmt::format("cannot read {}: {}", folder.shown().string(), why)));
  };
  // A link on the way is refused here, in the person's words; the send holds the folders itself.
  if (auto held = hold_folder_below(folder.checkout, folder.dir); !held) return cannot_read(held_failure_text(held.error()));
  auto snapshot = scan_local_tree(folder.shown());
  if (!snapshot) return cannot_read(snapshot.error().message());
  return std::move(*snapshot);
}

// Makes Node in the VM accept the certificate authorities of the Windows store, keeping what the
// recipe already put in NODE_OPTIONS. With "--inspect" there, the result is "--inspect
// --use-system-ca"; without the variable it is added.
std::vector<std::pair<std::string, std::string>> in_site_env(std::vector<std::pair<std::string, std::string>> pairs) {
  constexpr std::string_view kSystemCa = "--use-system-ca";
  const auto it = std::ranges::find(pairs, std::string("NODE_OPTIONS"), &std::pair<std::string, std::string>::first);
  if (it == pairs.end()) {
    pairs.emplace_back("NODE_OPTIONS", std::string(kSystemCa));
    return pairs;
  }
  // Compared word by word, so a longer option that merely contains this text is not taken for it.
  // If the option is already there, the pairs go back unchanged.
  std::istringstream words(it->second);
  for (std::string word; words >> word;)
    if (word == kSystemCa) return pairs;
  it->second = fmt::format("{} {}", it->second, kSystemCa);
  return pairs;
}

}  // namespace tavrel::in_site
