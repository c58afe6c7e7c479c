// Verified Python environments and their pruning: a record that vouches for a checked
// environment for 24 hours while its files are untouched, the "used" marker, and the removal of
// environments nobody used for 7 days.

#include <chrono>
#include <mutex>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/verified.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

// One mutex for the whole process, created on first call. It covers marker writes and pruning, so
// a mark made through mark_environment_used can't land between pruning's age check and its
// removals. It isn't recursive: code that already holds it must call touch_used, not
// mark_environment_used.
std::mutex& prune_lock() {
  static std::mutex lock;
  return lock;
}

// The environment's processes (its packages' code among them) can write in its folder: the
// marker and the record are replaced there through the held folder, never through a link one of
// them put at their names or in the folder's place.
void touch_used(const fs::path& entry) {
  auto held = hold_folder_below(entry.parent_path(), entry.filename());
  // The file stays empty because pruning reads only its modification time. A failed write is
  // dropped.
  if (held) (void)held->replace_file("used", "", HeldMode::plain());
}

// Times before the epoch become 0, so the stamp never carries a minus sign, which the record's
// reader would reject.
std::int64_t now_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// The key of a folder name pruning recognises, and whether it is a revision.
std::optional<std::pair<std::string, bool>> recognised(std::string_view name) {
  // "py-ab12" gives {"ab12", false} and "py-ab12.r3" gives {"ab12", true}. "py-ab12.tmp",
  // "py-ab12.r" and "py-ab12.r3x" give nothing, so pruning leaves such folders alone.
  if (!name.starts_with("py-")) return std::nullopt;
  const std::string_view rest = name.substr(3);
  const auto r = rest.find(".r");
  if (r == std::string_view::npos) {
    if (rest.empty() || rest.find('.') != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(rest), false};
  }
  const std::string_view key = rest.substr(0, r);
  const std::string_view digits = rest.substr(r + 2);
  if (key.empty() || digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::pair{std::string(key), true};
}

}  // namespace

void mark_environment_used(const fs::path& entry) {
  std::lock_guard lock(prune_lock());
  touch_used(entry);
}

// Built from metadata alone, without reading file contents, so it is cheap enough to recompute on
// each freshness check. Any path that can't be examined gives no fingerprint rather than a partial
// one.
std::optional<std::string> venv_fingerprint(const fs::path& venv) {
  std::vector<fs::path> sites;
  std::error_code ec;
  if (fs::is_directory(venv / "Lib" / "site-packages", ec)) sites.push_back(venv / "Lib" / "site-packages");
  // Covers the layout with a versioned folder, such as lib/python3.12/site-packages. A missing
  // "lib" is no error here, since the sites may have come from "Lib" above.
  fs::directory_iterator it(venv / "lib", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      std::error_code dir_ec;
      if (fs::is_directory(it->path() / "site-packages", dir_ec)) sites.push_back(it->path() / "site-packages");
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop, so the
    // error has to be checked again here.
    if (ec) return std::nullopt;
  }
  // Directory order is unspecified, and fingerprints are compared as exact text. Without sorting,
  // an untouched environment could seem changed.
  std::sort(sites.begin(), sites.end());
  if (sites.empty()) return std::nullopt;
  for (const fs::path& site : sites)
    if (!guard_files_present(site)) return std::nullopt;
  std::vector<fs::path> listed = {venv_python(venv), venv / "pyvenv.cfg"};
  listed.insert(listed.end(), sites.begin(), sites.end());
  std::string text;
  for (const fs::path& path : listed) {
    auto time = mtime_nanos_text(path);
    if (!time) return std::nullopt;
    std::error_code size_ec;
    const bool folder = fs::is_directory(path, size_ec);
    // file_size has no portable meaning for a folder, so 0 stands in and the folder's modification
    // time carries the signal.
    const std::uintmax_t size = folder ? 0 : fs::file_size(path, size_ec);
    if (size_ec) return std::nullopt;
    text += utf8_lossy(path.string()) + "\t" + *time + "\t" + std::to_string(size) + "\n";
  }
  return text;
}

// The record is the key, the time in seconds and the fingerprint, each part starting on a new
// line. verified_record_is_fresh parses this layout, so the two must change together.
void write_verified_record(const fs::path& entry, const fs::path& venv, std::string_view key,
                           std::chrono::system_clock::time_point now) {
  auto held = hold_folder_below(entry.parent_path(), entry.filename());
  if (!held) return;
  auto fingerprint = venv_fingerprint(venv);
  // An earlier record must not outlive a state that can no longer be fingerprinted.
  if (!fingerprint) {
    (void)held->remove_entry("verified");
    return;
  }
  // A record that cannot be written whole is no record: the one before it goes too.
  if (held->replace_file("verified", std::string(key) + "\n" + std::to_string(now_seconds(now)) + "\n" + *fingerprint,
                         HeldMode::plain()))
    (void)held->remove_entry("verified");
}

bool verified_record_is_fresh(const fs::path& entry, const fs::path& venv, std::string_view key,
                              std::chrono::system_clock::time_point now) {
  const auto read = read_file_text(entry / "verified");
  if (!read) return false;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return false;
  const auto first = text.find('\n');
  if (first == std::string::npos) return false;
  const auto second = text.find('\n', first + 1);
  if (second == std::string::npos) return false;
  if (std::string_view(text).substr(0, first) != key) return false;
  std::string_view stamp = std::string_view(text).substr(first + 1, second - first - 1);
  if (stamp.starts_with('+')) stamp.remove_prefix(1);
  // Eighteen digits stay below 10^18, which fits in 64 signed bits, so the loop below can't
  // overflow.
  if (stamp.empty() || stamp.size() > 18) return false;
  std::int64_t seconds = 0;
  for (char c : stamp) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  const std::int64_t current = now_seconds(now);
  // A stamp in the future is refused, as after the clock was set back. An age of 86,399 seconds
  // passes and 86,400 doesn't.
  if (current < seconds || current - seconds >= 86'400) return false;
  // Comes last because it touches the disk several times, while the checks above need only the
  // text already read.
  auto fingerprint = venv_fingerprint(venv);
  return fingerprint && *fingerprint == std::string_view(text).substr(second + 1);
}

void forget_verified_record(const fs::path& entry) {
  if (auto held = hold_folder_below(entry.parent_path(), entry.filename())) (void)held->remove_entry("verified");
}

void prune_python_environments(Output& out, const fs::path& root, const fs::path& venv,
                               std::chrono::system_clock::time_point now) {
  if (!venv.has_parent_path()) return;
  const fs::path current = venv.parent_path();
  std::lock_guard lock(prune_lock());
  // Marked before the scan, and through touch_used because the lock is already held.
  touch_used(current);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  // Removal waits until the scan ends, so the folder isn't changed while it is being iterated.
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    auto form = recognised(utf8_lossy(path.filename().string()));
    // Paths are compared by spelling, not by file identity, so `root` and `venv` should be written
    // the same way.
    if (!form || path == current) continue;
    // Never a link, junction or other reparse point: removing one would reach what it points at.
    const auto kind = file_identity(path);
    if (!kind || kind->kind != FileKind::kDirectory) continue;
    std::error_code kind_ec;
    // A revision goes only while its base environment is complete: "py-ab12.r3" needs
    // "py-ab12/complete" under the root.
    if (form->second && !fs::is_regular_file(root / ("py-" + form->first) / "complete", kind_ec)) continue;
    std::optional<fs::file_time_type> last;
    // The newest of the three times counts, and a missing file is skipped. With "used" 9 days old,
    // "complete" 12 and the folder 2, the age is 2 days and the environment stays.
    for (const fs::path& probe : {path / "used", path / "complete", path}) {
      std::error_code time_ec;
      const auto time = fs::last_write_time(probe, time_ec);
      if (!time_ec && (!last || time > *last)) last = time;
    }
    if (!last) continue;
    const auto used = std::chrono::file_clock::to_sys(*last);
    // A time in the future keeps the environment. Exactly 168 hours is already stale.
    if (used <= now && now - used >= std::chrono::hours(24 * 7)) stale.push_back(path);
  }
  std::vector<std::string> removed;
  for (const fs::path& path : stale) {
    std::error_code remove_ec;
    remove_tree(path, remove_ec);
    // A failed removal goes unreported and doesn't stop the others.
    if (!remove_ec) removed.push_back(utf8_lossy(path.filename().string()));
  }
  std::sort(removed.begin(), removed.end());
  for (const std::string& name : removed)
    out.emit_step("removed the old Python environment " + name + " (unused for 7 days)");
}

}  // namespace tavrel::dev_deps
