#pragma once
// Trust of a VM's site authority on this PC, and its removal: this user's Windows Root store
// (with Firefox profiles told to follow it through user.js) when the VMs run on Hyper-V, else
// every NSS certificate database of this user's browsers. Nothing here fails its caller: every
// outcome is a store record (a JSON object), and several are summed up into one trust record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"

namespace tavrel {

class Env;
class Hypervisor;
class Output;

/// Where the site authority is trusted on this PC.
struct TrustTarget {
  enum class Kind { kWindowsUser, kNss };
  Kind kind = Kind::kNss;
  /// `APPDATA` (Windows store) or `HOME` (NSS); empty with `folder_set` false when unset or empty.
  std::string folder;
  bool folder_set = false;
  CommandRunner* runner = nullptr;
};

/// The Windows user store for the hypervisor kind "hyperv", this user's NSS databases otherwise.
TrustTarget site_ca_trust_target(std::string_view hypervisor_kind, const Env& env,
                                 CommandRunner& runner);

/// One browser's NSS database: its label ("Chrome / Chromium", "Firefox (<profile>)"...) and the
/// folder that holds it (addressed as "sql:" + folder).
struct NssDatabase {
  std::string label;
  std::filesystem::path folder;
  bool operator==(const NssDatabase&) const = default;
};

/// The NSS databases under `home`: ~/.pki/nssdb, each flatpak application's, each snap's, and
/// the Firefox profiles', in that order; a folder reached twice is listed once.
std::vector<NssDatabase> find_nss_databases(const std::filesystem::path& home);

/// The label of a flatpak application id or snap name ("org.mozilla.firefox" -> "Firefox").
std::string browser_label(std::string_view id);

/// The entries of a folder, files too, sorted by path; none when it cannot be read.
std::vector<std::filesystem::path> sorted_dir_entries(const std::filesystem::path& folder);

/// "Tavrel VM <vm> site CA".
std::string site_ca_nickname(std::string_view vm);

/// "-d", "sql:<folder>", then `more`.
std::vector<std::string> nss_certutil_args(const std::filesystem::path& folder,
                                           std::vector<std::string> more);

/// The command a person runs to trust the authority in one database by hand.
std::string manual_nss_command(const std::filesystem::path& folder, std::string_view vm,
                               const std::filesystem::path& ca_file);

/// Puts the authority into one database ("present", "added" or "manual").
nlohmann::json trust_nss_database(CommandRunner& runner, const NssDatabase& db, std::string_view vm,
                                  std::string_view ca_pem, const std::filesystem::path& ca_file);

/// Takes the VM's authority out of one database ("removed" or "absent").
nlohmann::json untrust_nss_database(CommandRunner& runner, const NssDatabase& db,
                                    std::string_view vm);

/// The profile folders holding a regular prefs.js, or else a regular cert9.db, in order.
std::vector<std::filesystem::path> keep_firefox_profiles(
    const std::vector<std::filesystem::path>& profiles);

/// Makes one Firefox profile trust the Windows store through its user.js ("present", "added"
/// or "manual").
nlohmann::json enable_firefox_enterprise_roots(const std::filesystem::path& profile);

/// Sums store records up into one record of `kind`: the state is `done` when all are fine and
/// one is `done`, `none` when all are fine (or there are none), "partial" when some are, else
/// `fail`; with the stores, the browsers to restart, and the commands and first reason of the
/// stores that are not fine.
nlohmann::json summarize_store_results(std::string_view kind, const std::vector<nlohmann::json>& results,
                                       std::string_view done, std::string_view none,
                                       std::string_view fail);

/// The browsers of a trust record's stores whose state is one of `states`, joined by ", ".
std::string browsers_in_states(const nlohmann::json& trust, const std::vector<std::string>& states);

/// The Windows thumbprint of the first certificate of a PEM text (40 upper-case hex digits).
std::optional<std::string> site_ca_thumbprint(std::string_view pem);

/// {"state": "failed", "store": "windows-user", thumbprint when known, reason}.
nlohmann::json windows_trust_failure(const std::optional<std::string>& thumbprint,
                                     std::string_view reason);

/// Has this PC trust the VM's authority; the trust record. Warns when the Windows store failed.
nlohmann::json trust_site_ca(const TrustTarget& target, std::string_view vm, std::string_view ca_pem,
                             const std::filesystem::path& ca_file, Output& out);

/// Takes an authority out of the stores `trust_site_ca` uses; a record of the same shape with
/// the states "removed", "absent" and "failed".
nlohmann::json untrust_site_ca(const TrustTarget& target, std::string_view vm, std::string_view ca_pem);

/// The step of `vm rm`: {"state": "none"} when the VM never had a site authority; else the
/// removal's record, and unless it "failed" both certificate files are deleted.
nlohmann::json forget_site_certificate(const TrustTarget& target, const std::filesystem::path& root,
                                       const Hypervisor& hypervisor, std::string_view vm);

}  // namespace tavrel
