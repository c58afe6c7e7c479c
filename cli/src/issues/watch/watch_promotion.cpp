/*
 * After a watcher's pass, decides whether the program file on disk differs from the running image
 * and whether a restart onto it may be asked for. The state is loaded once when the watch starts,
 * then handed by reference to each check, which updates it. A check verifies the installed file
 * first, then compares its digest with the running one and with the digest already asked for, and
 * only then questions the file's mode and systemd. The request is written to disk before it is set
 * in memory, so a new watcher process finds it again.
 */
#include "cli/src/issues/watch/watch_promotion.hpp"

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/plumbing/prompt_journal.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release_key/release_key.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::string_view kDefaultUnit = "tavrel-dispatch-watch.service";
constexpr std::string_view kNeedsLinux = "automatic watcher reload requires Linux process-image inspection";
constexpr std::string_view kKeySetting = "set TAVREL_CLI_SIGNING_KEY to the existing pinned signing key's absolute path";
// Counted in characters, not bytes: a reason of 600 two-byte letters keeps 512 of them, which is
// 1024 bytes.
constexpr std::size_t kMostReasonChars = 512;
// A key is a PEM block and the state file one small object.
constexpr std::size_t kMostKeyBytes = 64 * 1024;
constexpr std::size_t kMostStateBytes = 4096;

// An unreadable file, text that is no JSON object, and a missing or non-text member all read as no
// earlier request. A damaged file therefore costs at most one repeated request and does not stop
// the watch from starting.
std::optional<std::string> read_requested_sha256(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  auto text = read_file_text(*file, kMostStateBytes);
  if (!text) return std::nullopt;
  const auto state = records::parse_outside_json(*text);
  if (!state || !state->is_object()) return std::nullopt;
  const auto found = state->find("requested_sha256");
  if (found == state->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// systemctl's answer for the unit, trimmed; none when it could not be run. `is-active` exits 3
// for a unit that is not running, so its exit status says nothing here.
std::optional<std::string> unit_answer(CommandRunner& runner, std::string_view verb, const std::string& unit) {
  auto run = runner.run_program("systemctl", {"--user", std::string(verb), unit});
  if (!run) return std::nullopt;
  return std::string(trim_ascii_space(run->stdout_text));
}

// The first check that stands in the way of a restart onto `digest`, or none once the request
// is remembered.
std::optional<std::string> prepare_restart(CommandRunner& runner, WatchPromotion& promotion,
                                           const std::filesystem::path& installed, const std::string& digest) {
  // The file's own mode is checked before systemctl is run, so a file that fails here costs no
  // child processes.
  if (auto refused = check_installed_file(installed)) return refused;
  const auto enabled = unit_answer(runner, "is-enabled", promotion.unit);
  // An empty optional is unequal too, so a systemctl that could not be run is refused here and
  // shown as "unreadable". Other answers such as "static" are refused as well.
  if (enabled != std::optional<std::string>("enabled"))
    return promotion.unit + " is not enabled under systemd (is-enabled: " + enabled.value_or("unreadable") +
           "); no restart requested";
  const auto active = unit_answer(runner, "is-active", promotion.unit);
  if (active != std::optional<std::string>("active"))
    return promotion.unit + " is not active under systemd (is-active: " + active.value_or("unreadable") +
           "); no restart requested";
  // Without a file to remember the digest in, a watcher restarted onto the old image would ask for
  // the same restart again.
  if (!promotion.state_file) return "no state directory to remember the restart request";
  const std::filesystem::path folder = promotion.state_file->parent_path();
  if (folder.empty()) return "state path has no parent";
  // Replaced whole, so a watcher killed half-way never leaves a torn request behind; the
  // missing folders are made owner-only on the way, and a failure names the folder or file.
  const std::string text = json{{"requested_sha256", digest}}.dump();
  // Written before the two fields below change: if the write fails, the digest stays unremembered
  // and the next pass tries the whole sequence again.
  if (auto written = write_state_file(*promotion.state_file, text); !written) return written.error().message;
  promotion.requested_sha256 = digest;
  promotion.restart_requested = true;
  return std::nullopt;
}

json promotion_record(const WatchPromotion& promotion, const VerifiedBinary& verified, std::string_view state,
                      const std::optional<std::string>& reason) {
  const VerifiedReceipt& receipt = verified.receipt;
  return {{"step", "cli_promotion"},
          {"state", state},
          {"reason", reason ? json(*reason) : json(nullptr)},
          {"running_sha256", promotion.running_sha256},
          {"installed_sha256", verified.digest},
          {"installed_source", receipt.installed.source_sha},
          {"installed_pipeline_iid", receipt.installed.pipeline_iid},
          {"high_water_source", receipt.high_water.source_sha},
          {"promotion_action", receipt.receipt.action}};
}

// Expects a setting other than monostate, which the caller has turned away; std::get would throw
// on it. The running digest is compared before the remembered one, so a watcher that did restart
// reports "current" although the state file still names that digest.
json promotion_check(CommandRunner& runner, WatchPromotion& promotion) {
  if (const auto* error = std::get_if<std::string>(&promotion.setting)) return pending_promotion_record(*error);
  const PromotionReady& ready = std::get<PromotionReady>(promotion.setting);
  auto verified = verify_installed_with_key(ready.installed, ready.key);
  if (!verified) return pending_promotion_record(verified.error());
  if (verified->digest == promotion.running_sha256) return promotion_record(promotion, *verified, "current", std::nullopt);
  if (promotion.requested_sha256 == verified->digest)
    return promotion_record(promotion, *verified, "reload_suppressed",
                            "a restart onto this installed digest was already requested");
  if (auto deferred = prepare_restart(runner, promotion, ready.installed, verified->digest))
    return promotion_record(promotion, *verified, "reload_deferred", deferred);
  return promotion_record(promotion, *verified, "reload_ready", std::nullopt);
}

bool reloads_updates(const Env& env) {
  return env.get("TAVREL_WATCH_RELOAD_UPDATES") == std::optional<std::string_view>("1");
}

}  // namespace

std::optional<RunningImage> inspect_running_image() {
  auto path = running_executable();
  if (!path) return std::nullopt;
  // The image itself, which stays readable there even once its file has been replaced.
  auto digest = sha256_file_hex("/proc/self/exe");
  if (!digest) return std::nullopt;
  return RunningImage{std::move(*path), std::move(*digest)};
}

// When promotion is off, the setting stays monostate and no key or state folder is looked up. When
// it is on, the remembered digest is loaded even if the setting is an error text.
WatchPromotion load_watch_promotion(const Env& env, const std::optional<RunningImage>& running) {
  WatchPromotion promotion;
  const auto unit = env.get_nonempty("TAVREL_WATCH_UNIT");
  promotion.unit = std::string(unit.value_or(kDefaultUnit));
  if (!reloads_updates(env)) return promotion;
  const auto key = env.get_nonempty("TAVREL_CLI_SIGNING_KEY");
  // Where the running image cannot be inspected nothing else can make promotion work, so that
  // is the one reason given.
  if (!running) {
    promotion.setting = std::string(kNeedsLinux);
  } else if (!key || !std::filesystem::path(std::string(*key)).is_absolute()) {
    promotion.setting = std::string(kKeySetting);
  } else {
    // The installed program is looked for at the path this process was started from, so an update
    // is noticed only when it replaces that file.
    promotion.setting = PromotionReady{running->path, std::filesystem::path(std::string(*key))};
    promotion.running_sha256 = running->sha256;
  }
  promotion.state_dir = state_dir(env);
  if (promotion.state_dir) promotion.state_file = *promotion.state_dir / "watch-reload.json";
  promotion.requested_sha256 = read_requested_sha256(promotion.state_file);
  return promotion;
}

WatchPromotion load_watch_promotion(const Env& env) {
  return load_watch_promotion(env, reloads_updates(env) ? inspect_running_image() : std::nullopt);
}

json pending_promotion_record(std::string_view reason) {
  return {{"step", "cli_promotion"}, {"state", "pending"}, {"reason", first_utf8_chars(reason, kMostReasonChars)}};
}

// The key file is read anew on each call, so a key that was missing at one pass can be found at
// the next without restarting the watch.
std::expected<VerifiedBinary, std::string> verify_installed_with_key(const std::filesystem::path& installed,
                                                                     const std::filesystem::path& key) {
  auto pem = read_file_text(key, kMostKeyBytes);
  if (!pem) return std::unexpected(pem.error().message);  // "<key>: <error>"
  auto parsed = parse_signing_key(*pem);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_installed_binary(installed, *parsed);
}

std::optional<std::string> check_installed_file(const std::filesystem::path& path) {
  if (kHostIsWindows) return path.string() + ": installed-file checks need unix; no restart requested";
  std::error_code ec;
  const std::filesystem::file_status status = link_status(path, ec);
  if (ec) return path.string() + ": " + ec.message() + "; no restart requested";
  if (!std::filesystem::is_regular_file(status))
    return path.string() + ": not a regular file; no restart requested";
  using std::filesystem::perms;
  const perms mode = status.permissions();
  // Mode 0755 shares no bit with 0022 and passes, while 0775 and 0777 do and are refused: another
  // account could change the file between this check and the restart.
  if ((mode & (perms::group_write | perms::others_write)) != perms::none)
    return path.string() + ": writable by group or others; no restart requested";
  if ((mode & perms::owner_exec) == perms::none) return path.string() + ": not executable; no restart requested";
  return std::nullopt;
}

void check_watch_promotion(Output& out, const Env& env, CommandRunner& runner, std::string_view journal_tag,
                           WatchPromotion& promotion) {
  if (std::holds_alternative<std::monostate>(promotion.setting)) return;
  // Cleared first, so that after the call the flag speaks of this pass alone; prepare_restart sets
  // it again at its last step.
  promotion.restart_requested = false;
  const json record = promotion_check(runner, promotion);
  // The whole record is compared, so a changed digest or reason is reported again even when the
  // state is the same. After "reload_ready" the next check finds its digest remembered and gives
  // "reload_suppressed", which differs and is reported.
  if (promotion.last_record == record) return;
  promotion.last_record = record;
  if (env.get("TAVREL_DISPATCH_JOURNAL") != std::optional<std::string_view>("0"))
    log_to_journal(env, runner, journal_tag, record);
  out.emit_step(record.dump());
}

}  // namespace tavrel
