#pragma once
// A long-running watcher's promotion onto a newer installed program: after every pass the
// installed file is compared with the running image, its signed receipt is checked with the
// pinned key, and the watcher's systemd unit must be enabled and active before a restart is
// asked for, once per installed digest (remembered in the state folder's watch-reload.json).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/release/receipt_checks.hpp"

namespace tavrel {

/// The running program: the file it was started from and the SHA-256 of its image.
struct RunningImage {
  std::filesystem::path path;
  std::string sha256;
};
/// The running image as Linux shows it (/proc/self/exe); none where it cannot be inspected.
std::optional<RunningImage> inspect_running_image();

/// Promotion runs with the installed program at `installed` checked by the key at `key`.
struct PromotionReady {
  std::filesystem::path installed;
  std::filesystem::path key;
};
/// Off (no promotion), an error text reported as "pending", or ready.
using PromotionSetting = std::variant<std::monostate, std::string, PromotionReady>;

/// One watch's promotion state, built when the watch starts.
struct WatchPromotion {
  std::string unit;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::string> requested_sha256;  ///< the digest a restart was already asked for
  PromotionSetting setting;
  std::string running_sha256;
  std::optional<nlohmann::json> last_record;  ///< the last "cli_promotion" record reported
  bool restart_requested = false;             ///< set by the pass that reports "reload_ready"
};

/// The state from TAVREL_WATCH_RELOAD_UPDATES (exactly "1", else off), TAVREL_CLI_SIGNING_KEY
/// (an absolute path), TAVREL_WATCH_UNIT and the state folder's watch-reload.json, with the
/// running image (none: the setting is the "requires Linux" error). Never fails.
WatchPromotion load_watch_promotion(const Env& env, const std::optional<RunningImage>& running);
/// The same with this program's own image, read only when promotion is on: hashing the image
/// reads the whole program file, which would hold back a watch that never promotes.
WatchPromotion load_watch_promotion(const Env& env);

/// {"step":"cli_promotion","state":"pending","reason":<its first 512 characters>}.
nlohmann::json pending_promotion_record(std::string_view reason);

/// The installed program verified against its receipt with the PEM key in `key`; fails
/// "<key>: <error>" when the key cannot be read, else with the key's or the receipt's error.
std::expected<VerifiedBinary, std::string> verify_installed_with_key(const std::filesystem::path& installed,
                                                                     const std::filesystem::path& key);

/// Why `path` may not be restarted onto (not a regular file itself, writable by group or
/// others, not executable by its owner); none when it may.
std::optional<std::string> check_installed_file(const std::filesystem::path& path);

/// After a pass: updates the state and reports its record (a step line, and the system journal
/// under `journal_tag` unless TAVREL_DISPATCH_JOURNAL is "0") when it differs from the last one.
/// Sets `restart_requested` with "reload_ready". Never fails.
void check_watch_promotion(Output& out, const Env& env, CommandRunner& runner, std::string_view journal_tag,
                           WatchPromotion& promotion);

}  // namespace tavrel
