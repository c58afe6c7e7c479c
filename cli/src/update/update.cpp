#include "cli/src/update/update.hpp"

#include <chrono>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/release/component.hpp"
#include "cli/src/services/release/published_release.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/services/release/release_notes.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/update/module_folder.hpp"
#include "cli/src/update/promotion.hpp"
#include "cli/src/update/update_action.hpp"
#include "cli/src/update/update_guard.hpp"

namespace tavrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPubkeyHint = "tavrel update --pubkey <cosign.pub>";
constexpr std::string_view kLoginHint = "tavrel update --pubkey <cosign.pub>, or tavrel login to pin the portal's key";

std::unexpected<CommandError> fail_with(int code, std::string message, std::string_view hint) {
  return fail(with_next_hint(new_command_error(code, std::move(message)), std::string(hint)));
}

// The signing key of the run: `--pubkey` (never stored), the pinned one, or on first use the
// portal's own over https (pinned, with a warning). A check never pins.
std::expected<SigningKey, CommandError> choose_signing_key(const UpdateArgs& args, Output& out, UpdateWorld& world,
                                                           HttpClient& client, const std::string& base) {
  std::string text;
  if (args.pubkey) {
    auto file = read_named_file_text(*args.pubkey, 1u << 20);
    if (!file) return fail_with(exit_code::kUsage, file.error().message, kPubkeyHint);
    text = std::move(*file);
  } else if (auto pinned = cosign_key_path(world.config_dir)) {
    text = std::move(*pinned);
  } else if (args.check) {
    return fail_with(exit_code::kUsage, "--check needs an already trusted signing key; it will not pin a key on first use",
                     kLoginHint);
  } else if (base.starts_with("https://")) {
    const std::string url = base + "/cosign.pub";
    auto fetched = download_release_file(client, url, kPinnedKeyBound);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status != 200 || !parse_signing_key(fetched->body))
      return fail_with(exit_code::kPathUnreachable,
                       "no usable signing key at " + url + " (HTTP " + std::to_string(fetched->status) +
                           "): this portal's CLI is not signed",
                       kPubkeyHint);
    if (auto stored = store_signing_key(world.config_dir, fetched->body); !stored) return std::unexpected(stored.error());
    out.emit_warning("pinned the portal's CLI signing key on first use (tavrel login does it from now on)");
    text = std::move(fetched->body);
  } else {
    return fail_with(exit_code::kUsage, "no signing key pinned and an http base cannot provide one safely", kLoginHint);
  }
  auto key = parse_signing_key(text);
  if (!key) return fail_with(exit_code::kUsage, "the signing key: " + key.error(), kPubkeyHint);
  return *key;
}

nlohmann::json bare_installed(const std::optional<std::string>& digest) {
  return {{"digest", digest ? nlohmann::json(*digest) : nlohmann::json(nullptr)}, {"source_sha", nullptr}};
}

std::string first12(const std::optional<std::string>& digest) { return digest ? digest->substr(0, 12) : "none"; }

// The modules of this system that the release lists beside its program, by name and signed digest.
std::map<std::string, std::string> release_modules(const PublishedRelease& published) {
  std::map<std::string, std::string> modules;
  for (const auto& [name, digest] : published.sums)
    if (is_program_module_file(name, kHostIsWindows)) modules.emplace(name, digest);
  return modules;
}

// Puts the release's modules into their set folder before the program is replaced: a staging
// folder is filled, each file flushed, then renamed into place whole. The new program then finds
// all of its own modules, and an interruption before the rename leaves the old program with its
// own set untouched.
std::expected<void, CommandError> install_release_modules(HttpClient& client, const std::string& base,
                                                          const std::map<std::string, std::string>& modules,
                                                          const ModuleFolder& folder, Output& out) {
  const std::string set = fs::path(program_module_set_folder(modules)).filename().string();
  bool complete = true;
  for (const auto& [name, digest] : modules) complete = complete && folder.file_digest(set, name) == digest;
  if (complete) return {};
  const std::string staging = ".staging-" + set;
  auto failed = [&](const std::string& name, std::error_code error) {
    return std::unexpected(path_io_error(folder.path() / name, error));
  };
  if (auto error = folder.remove_entry(staging)) return failed(staging, error);
  // The loader takes modules only from folders no one else may write.
  if (auto error = folder.make_folder(staging)) return failed(staging, error);
  for (const auto& [name, digest] : modules) {
    out.emit_step("downloading " + name);
    auto download = download_release_file(client, base + "/" + name, kCliAssetBound);
    if (!download) return std::unexpected(download.error());
    if (download->status != 200)
      return fail(exit_code::kUnavailable, base + "/" + name + ": HTTP " + std::to_string(download->status));
    if (sha256_hex(download->body) != digest)
      return fail(exit_code::kPathUnreachable, "the downloaded " + name + " does not match its signed sha256: nothing replaced");
    if (auto error = folder.create_file(staging, name, download->body)) return failed(staging + "/" + name, error);
  }
  if (auto error = folder.remove_entry(set)) return failed(set, error);
  if (auto error = folder.rename_entry(staging, set)) return failed(set, error);
  return {};
}

// Which sets each program beside the folder runs on: ".programs/<program's file name>" holds the
// set it was last given and the one before it.
constexpr std::string_view kProgramRecords = ".programs";

std::vector<std::string> recorded_sets(const ModuleFolder& folder, const std::string& program) {
  std::vector<std::string> sets;
  const std::string text = folder.read_file(kProgramRecords, program, 4096).value_or(std::string());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    // Only a plain set name counts: a record cannot make the removal reach outside the folder.
    if (!line.empty() && line.find_first_of("/\\") == std::string::npos && line != "." && line != "..")
      sets.push_back(line);
    at = end + 1;
  }
  return sets;
}

// Once `bin` runs on the set `kept`: a program started before the swap still opens its modules
// from the set it began with, so that previous set stays, and the sets this same program ran on
// before it go, unless another program beside it still names them or a program still runs on
// them (it holds its set's shared lock: `hold_program_module_set`). A set still in use stays in
// this program's record, so that a later update retires it once nothing runs on it. A set no
// record names (a program installed by an older build, a copy placed by hand) is left alone; one
// whose removal fails (Windows: a running program holds its files open) stays in the record until
// a later update. The folder is held throughout, so the records another update reads are the
// ones this one wrote.
void retire_module_sets(const ModuleFolder& folder, const fs::path& bin, const std::string& kept) {
  const std::string current = fs::path(kept).filename().string();
  const std::string program = bin.filename().string();
  const std::vector<std::string> before = recorded_sets(folder, program);
  std::optional<std::string> previous;
  if (!before.empty()) {
    previous = before.front() != current ? before.front() : before.size() > 1 ? std::optional(before[1]) : std::nullopt;
  } else {
    // No record yet: the program replaced ran on the newest set but the new one.
    std::int64_t newest = 0;
    for (const ModuleSubfolder& set : folder.folders("")) {
      if (set.name == current || set.name.starts_with('.')) continue;
      if (!previous || set.changed > newest) previous = set.name, newest = set.changed;
    }
  }
  std::set<std::string> named;
  for (const std::string& other : folder.files(kProgramRecords))
    if (!other.starts_with('.') && other != program)
      for (const std::string& set : recorded_sets(folder, other)) named.insert(set);
  // Each set to retire is claimed (its exclusive lock held until it is gone) or, while a program
  // runs on it, kept in the record.
  std::string record = current + "\n" + (previous ? *previous + "\n" : std::string());
  std::vector<std::string> retired;
  std::vector<HeldFolder> claimed;
  for (const std::string& old : before) {
    if (old == current || old == previous || named.contains(old)) continue;
    auto claim = folder.claim_unused_set(old);
    if (claim && !*claim) {
      record += old + "\n";
      continue;
    }
    if (claim) claimed.push_back(std::move(**claim));
    retired.push_back(old);
  }
  if (folder.replace_file(kProgramRecords, program, record)) return;
  // A set that would not go (on Windows a running program holds its files open) stays in the
  // record, for a later update to retire.
  std::string kept_back;
  for (const std::string& old : retired)
    if (folder.remove_entry(old)) kept_back += old + "\n";
  if (!kept_back.empty()) (void)folder.replace_file(kProgramRecords, program, record + kept_back);
}

}  // namespace

std::expected<void, CommandError> replace_binary_alone(PromotionFs& fs, const fs::path& bin, std::string_view bytes) {
  if (auto target = check_update_target(fs, bin); !target) return target;
  auto lock = lock_promotion(bin);
  if (!lock) return std::unexpected(lock.error());
  return swap_binary(fs, bin, bytes);
}

std::expected<void, CommandError> run_update(const UpdateArgs& given, Output& out, UpdateWorld& world) {
  UpdateArgs args = given;
  const std::string asset(platform_asset());
  fs::path bin;
  if (args.bin) {
    bin = *args.bin;
  } else if (world.running) {
    bin = *world.running;
  } else {
    return fail(exit_code::kUnexpected, "the running executable: the system does not tell its path");
  }

  if (args.pin || args.unpin) {
    auto lock = lock_promotion(bin);
    if (!lock) return std::unexpected(lock.error());
    return set_update_pin(world.fs, out, bin, args, world.now());
  }
  if (auto reasons = check_update_reason(args); !reasons) return reasons;
  auto evidence = parse_bootstrap_evidence(args);
  if (!evidence) return std::unexpected(evidence.error());

  std::optional<LockFile> lock;
  if (!args.check) {
    // A B that can never be replaced is refused before its lock, its pending record or anything
    // else beside it is written, so the next run finds nothing to recover.
    if (auto target = check_update_target(world.fs, bin); !target) return target;
    auto held = lock_promotion(bin);
    if (!held) return std::unexpected(held.error());
    lock.emplace(std::move(*held));
  }

  auto base = component_update_base(args.from, world.config_dir, world.env);
  if (!base) return std::unexpected(base.error());
  const auto pem = read_pinned_ca(world.config_dir);
  // Each download carries its own time limit (the asset's is five minutes), so the client
  // sets none of its own.
  auto built = build_stream_http_client(world.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!built) return fail(exit_code::kUnexpected, built.error().text());
  HttpClient& client = **built;

  auto key = choose_signing_key(args, out, world, client, *base);
  if (!key) return std::unexpected(key.error());
  if (!args.check && !*evidence) {
    if (auto recovered = recover_interrupted_promotion(world.fs, bin, *key); !recovered) return recovered;
  }

  auto published = check_signed_release(client, *base, *key, &out);
  if (!published) return std::unexpected(published.error());
  const std::string& d_pub = published->asset_digest;
  const ReleaseManifest* manifest = published->manifest ? &*published->manifest : nullptr;

  if (*evidence) {
    if (auto matched = check_bootstrap_evidence(**evidence, manifest, d_pub); !matched) return matched;
    if (auto recovered = recover_pending_for_bootstrap(world.fs, **evidence, bin, *key); !recovered) return recovered;
  }

  std::optional<std::string> d_inst;
  if (auto digest = world.fs.digest(bin)) d_inst = *digest;
  const auto pin_reason = read_pin_reason(bin);
  auto loaded = decide_installed_receipt(out, bin, *key, d_pub, args);
  if (!loaded) return std::unexpected(loaded.error());
  const std::optional<VerifiedReceipt>& receipt = *loaded;
  const bool bytes_match = d_inst && *d_inst == d_pub;

  ActionInputs inputs;
  inputs.published = manifest;
  inputs.receipt = receipt ? &*receipt : nullptr;
  inputs.asset = asset;
  inputs.published_digest = d_pub;
  inputs.bytes_match = bytes_match;
  inputs.bootstrap_reason = args.bootstrap_reason;
  inputs.rollback_reason = args.rollback_reason;
  inputs.rebuild_reason = args.rebuild_reason;
  const ActionChoice choice = choose_update_action(inputs);

  const BuildIdentity& build = build_identity();
  StatusParts parts;
  parts.current = d_inst;
  parts.available = d_pub;
  parts.bin = bin.string();
  parts.running_version = std::string(build.version);
  parts.running_source_sha = std::string(build.source_sha);
  parts.running_pipeline_iid = build.pipeline_iid;
  parts.portal_version = fetch_portal_version(client, *base);
  if (manifest) parts.signed_version = manifest->version;
  parts.verified = bytes_match;
  parts.latest_version = parts.portal_version ? parts.portal_version : parts.signed_version;
  if (manifest) {
    parts.published = published_summary(*manifest, asset);
    if (auto notes = release_notes(client, *base, published->sums)) {
      const std::optional<std::string> since =
          receipt ? std::optional<std::string>(receipt->installed.source_sha) : parts.running_source_sha;
      parts.notes = notes_since_commit(*notes, *manifest, since);
    }
  }
  parts.promotion = choice.promotion;
  parts.promotion_error = choice.error;
  parts.pin_reason = pin_reason;
  const std::string text = update_status_text(parts);

  nlohmann::json installed = bare_installed(d_inst);
  std::optional<nlohmann::json> high_water;
  if (receipt) {
    installed = installed_summary(receipt->installed, asset, d_inst.value_or(""));
    high_water = high_water_summary(receipt->high_water);
  }
  auto report = [&](bool updated, std::string_view human) {
    // A writing run that got this far holds the lock and has finished its work: what an earlier,
    // stopped write left of its temporary records goes now.
    if (lock) remove_temporary_records(world.fs, bin);
    out.emit_result(update_status(parts, updated, installed, high_water), human);
    return std::expected<void, CommandError>();
  };
  if (args.check) return report(false, text);
  if (args.anchor_only && !bytes_match)
    return fail(exit_code::kPathUnreachable, "the installed bytes are not the published signed release: nothing anchored");

  // The receipt a promotion records, and the pending record around it.
  auto pending_for = [&]() -> std::optional<PendingPromotion> {
    if (!choice.action || !manifest || choice.next_high_water == NextHighWater::kNone) return std::nullopt;
    const SignedRelease& high = choice.next_high_water == NextHighWater::kKept ? receipt->receipt.high_water
                                                                               : *published->evidence;
    PendingPromotion pending;
    pending.previous_digest = d_inst;
    pending.target_digest = d_pub;
    pending.receipt = build_promotion_receipt(receipt ? &receipt->receipt : nullptr, *published->evidence, high,
                                              *choice.action, choice.reason, *manifest, world.now());
    return pending;
  };
  auto record_new = [&](const PendingPromotion& pending) -> std::expected<void, CommandError> {
    auto verified = verify_promotion_receipt(pending.receipt, *key);
    if (!verified) return fail(exit_code::kPathUnreachable, verified.error());
    auto on_disk = read_verified_receipt(bin, *key);
    if (!on_disk) return fail(exit_code::kPathUnreachable, on_disk.error());
    installed = installed_summary(verified->installed, asset, d_pub);
    high_water = high_water_summary(verified->high_water);
    return {};
  };

  if (!bytes_match) {
    if (pin_reason && !args.force)
      return report(false, text + "\n" + bin.string() + " is pinned (" + *pin_reason +
                               "): not replaced; update available: " + first12(d_inst) + " -> " + d_pub.substr(0, 12) +
                               " (tavrel update --unpin, or --force)");
    if (choice.error) return fail(exit_code::kPathUnreachable, *choice.error);
    if (pin_reason)
      out.emit_warning(bin.string() + " is pinned (" + *pin_reason + "); --force replaces it anyway (the pin stays)");
    // A folder that takes no new file would refuse the promotion only after the download.
    const fs::path folder = bin.has_parent_path() ? bin.parent_path() : fs::path(".");
    if (auto error = world.fs.check_writable(folder)) {
      CommandError failure = swap_error(bin, error);
      failure.message = folder.string() + ": " + error.message() + ": nothing downloaded";
      return std::unexpected(std::move(failure));
    }
    // The program's modules come with it: in place before it is, or it is not replaced.
    const auto modules = release_modules(*published);
    // A module folder that is there is held from here: one that cannot be used is refused before
    // anything is downloaded, and no other update writes in it meanwhile.
    std::optional<ModuleFolder> module_folder;
    if (!modules.empty()) module_folder = TAVREL_TRY(hold_module_folder(bin, false, out));
    out.emit_step("downloading " + asset);
    auto download = download_release_file(client, *base + "/" + asset, kCliAssetBound);
    if (!download) return std::unexpected(download.error());
    if (download->status != 200)
      return fail(exit_code::kUnavailable, *base + "/" + asset + ": HTTP " + std::to_string(download->status));
    if (sha256_hex(download->body) != d_pub)
      return fail(exit_code::kPathUnreachable, "the downloaded " + asset + " does not match its signed sha256: nothing replaced");
    if (!modules.empty()) {
      if (!module_folder) module_folder = TAVREL_TRY(hold_module_folder(bin, true, out));
      if (auto installed_modules = install_release_modules(client, *base, modules, *module_folder, out);
          !installed_modules)
        return installed_modules;
    }
    const auto modules_swapped = [&] {
      if (module_folder) retire_module_sets(*module_folder, bin, program_module_set_folder(modules));
    };
    if (auto pending = pending_for()) {
      if (auto written = write_pending_promotion(world.fs, bin, *pending); !written) return written;
      if (auto swapped = swap_binary(world.fs, bin, download->body); !swapped) return swapped;
      if (auto recorded = write_promotion_receipt(world.fs, bin, pending->receipt, &*key); !recorded) return recorded;
      if (auto checked = record_new(*pending); !checked) return checked;
      if (auto removed = remove_leftover_file(world.fs, pending_promotion_path(bin)); !removed) return removed;
      modules_swapped();
    } else {
      if (auto swapped = swap_binary(world.fs, bin, download->body); !swapped) return swapped;
      modules_swapped();
      out.emit_warning("legacy signed binary installed with explicit bootstrap reason; source and monotonic status remain unknown");
      installed = bare_installed(d_pub);
      high_water.reset();
    }
    return report(true, text);
  }
  if (choice.error) return fail(exit_code::kPathUnreachable, *choice.error);
  auto pending = pending_for();
  if (!pending) return report(false, text);
  if (auto written = write_pending_promotion(world.fs, bin, *pending); !written) return written;
  if (auto finished = finish_promotion(world.fs, bin, *pending, &*key); !finished) return finished;
  if (auto checked = record_new(*pending); !checked) return checked;
  return report(false, text);
}

}  // namespace tavrel
