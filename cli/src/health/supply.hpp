#pragma once
// The supply chain section of a health reading: the packages the lockfiles at the ref lock and
// how far behind their current releases they are (libyears), the open vulnerabilities of the
// gate's last run on main and their age, and the repository's protection and pinning. The
// publication times come from the package-metadata and OSV services and are cached in the home
// folder between runs; only the fetch runs side by side, at most 16 requests at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/health/health_inputs.hpp"
#include "cli/src/health/health_report.hpp"

namespace tavrel::health {

// ---- lockfiles ----

/// The lockfile ecosystems, in the order they are measured.
enum class Ecosystem { kCargo, kPnpm };

/// "cargo" or "pnpm": its name in cache keys, warnings and the report.
std::string_view ecosystem_name(Ecosystem ecosystem);

/// One locked package.
struct LockedPackage {
  std::string name;
  std::string version;
  auto operator<=>(const LockedPackage&) const = default;
};

/// "Cargo.lock" or "pnpm-lock.yaml" as the last part of a path with no "node_modules" part;
/// none for every other path (letter case counts).
std::optional<Ecosystem> lockfile_kind(std::string_view path);

/// The value of `key = "..."` on the first line of a Cargo.lock block that is exactly that
/// form, escapes left as written; none without such a line.
std::optional<std::string> cargo_lock_value(std::string_view block, std::string_view key);

/// The registry packages of a Cargo.lock text, in order; blocks without a "registry+" source
/// (the workspace's own, path and git dependencies) are left out.
std::vector<LockedPackage> read_cargo_lock(std::string_view text);

/// The packages of a pnpm-lock.yaml text from the keys of its "packages" mapping; none when the
/// text is not YAML or has no such mapping. Keys that do not split into a name and a version
/// starting with a digit are left out.
std::optional<std::vector<LockedPackage>> read_pnpm_lock(std::string_view text);

/// The name as the package-metadata service's path writes it: "@" as %40, "/" as %2F, and every
/// other byte outside the unreserved set percent-encoded too.
std::string encode_package_name(std::string_view name);

// ---- the cache ----

/// A cached time and when it was fetched, both Unix seconds.
struct Stamped {
  std::uint64_t time = 0;
  std::uint64_t at = 0;
  bool operator==(const Stamped&) const = default;
};

/// The supply cache: versions' publication times (never stale), packages' default releases and
/// advisories' publication times (stale after the TTL).
struct SupplyCache {
  std::map<std::string, std::uint64_t> released;
  std::map<std::string, Stamped> latest;
  std::map<std::string, Stamped> advisories;
  bool operator==(const SupplyCache&) const = default;
};

/// `.cache/tavrel/health-supply.json` under HOME; none when HOME is unset or empty.
std::optional<std::filesystem::path> supply_cache_path(const Env& env);

/// The cache as its file holds it: compact JSON, the three maps in order, keys bytewise.
std::string supply_cache_text(const SupplyCache& cache);

/// The cache from its file's text; none for anything but that format (keys in any order, a
/// missing map empty, a key repeated inside a map keeping its last value).
std::optional<SupplyCache> parse_supply_cache(std::string_view text);

/// The cache in `path`; empty when the file is missing or does not read.
SupplyCache load_supply_cache(const std::filesystem::path& path);

/// Replaces the file atomically; the error's text on failure.
std::optional<std::string> save_supply_cache(const SupplyCache& cache, const std::filesystem::path& path);

/// The smallest fetch time among the default releases and advisories; none when both are empty.
std::optional<std::uint64_t> oldest_cache_stamp(const SupplyCache& cache);

/// TAVREL_HEALTH_SUPPLY_TTL_SECS as decimal seconds (one leading "+" allowed, 0 included);
/// 86400 for anything else.
std::uint64_t supply_ttl(const Env& env);

/// now < at + ttl, the sum saturating.
bool is_fresh(const Stamped& entry, std::uint64_t now, std::uint64_t ttl);

// ---- the fetch ----

/// (key, address) pairs with distinct keys.
using FetchPairs = std::vector<std::pair<std::string, std::string>>;

/// Most requests in flight at once.
inline constexpr std::size_t kMaxFetchesInFlight = 16;

/// GETs every address with a 20-second limit each, at most 16 at once, each in flight on a
/// client of its own made from `settings`; a key maps to the body of a 2xx answer that is
/// JSON. Every other outcome leaves the key out, without a warning.
std::map<std::string, nlohmann::json> fetch_json_batch(HttpClientFactory& factory, const HttpClientSettings& settings,
                                                       const FetchPairs& pairs);

/// One run of the supply step's caches: the working cache (as loaded, plus this run's
/// answers), the kept cache (what this run's measures used; written back), and the count of
/// requests sent.
struct SupplyRun {
  SupplyCache working;
  SupplyCache kept;
  std::uint64_t now = 0;
  std::uint64_t ttl = 86400;
  std::uint64_t requests = 0;
};

/// How the supply step reaches the services.
struct SupplyNet {
  HttpClientFactory& factory;
  HttpClientSettings settings;
  std::string deps_base;  ///< TAVREL_HEALTH_DEPS_URL, else the public service
  std::string osv_base;   ///< TAVREL_HEALTH_OSV_URL, else the public service
};

/// The public package-metadata service and OSV, and their names in warnings.
inline constexpr std::string_view kDepsServiceUrl = "https://api.deps.dev";
inline constexpr std::string_view kDepsServiceName = "deps.dev";
inline constexpr std::string_view kOsvServiceUrl = "https://api.osv.dev";
inline constexpr std::string_view kOsvServiceName = "osv.dev";

/// The services' base addresses of the Env, else the public ones.
SupplyNet supply_net(const Env& env, HttpClientFactory& factory, HttpClientSettings settings);

// ---- package ages ----

/// Most names measured per ecosystem.
inline constexpr std::size_t kMaxMeasuredNames = 2500;

/// One locked package whose name is measured.
struct PackageAge {
  std::string name;
  std::string version;
  bool measured = false;
  double years = 0.0;
};

/// The versions of one package-metadata answer and the default release's time.
struct PackageVersions {
  std::optional<std::uint64_t> default_time;
  std::vector<std::pair<std::string, std::uint64_t>> versions;
};

/// Elements of "versions" with a "versionKey"."version" and a readable "publishedAt"; the last
/// of them with "isDefault" true gives the default release.
PackageVersions read_package_versions(const nlohmann::json& answer);

/// The names that need a request (a locked version or the default release missing, or the
/// latter stale), in name order, with their addresses; "", "." and ".." are never sent.
FetchPairs package_requests(Ecosystem ecosystem, const std::vector<std::string>& names,
                            const std::vector<LockedPackage>& packages, const SupplyCache& working, std::uint64_t now,
                            std::uint64_t ttl, std::string_view base);

/// The measured names' packages in (name, version) order; a package with both times cached is
/// measured, and those two entries go into `kept`.
std::vector<PackageAge> measure_package_ages(Ecosystem ecosystem, const std::vector<LockedPackage>& packages,
                                             const std::vector<std::string>& names, const SupplyCache& working,
                                             SupplyCache& kept);

/// Counts, the sum of the measured years and the first package with the greatest years.
EcosystemAges summarize_ecosystem(Ecosystem ecosystem, const std::vector<PackageAge>& ages);

/// One ecosystem's ages: names cut at 2500 (a warning, and truncated), the requests, the
/// answers into the working cache, the measure and the warning of unmeasured packages.
EcosystemAges read_package_ages(Ecosystem ecosystem, const std::vector<LockedPackage>& packages, SupplyRun& run,
                                SupplyNet& net, ReadingNotes& notes);

// ---- vulnerabilities ----

/// The "rule" of every finding in file order; none unless the text is a JSON array of objects
/// whose "rule" is a string.
std::optional<std::vector<std::string>> read_osv_findings(std::string_view text);

/// The advisories without a fresh entry, in id order, with their addresses (the id
/// percent-encoded; "", "." and ".." never sent).
FetchPairs advisory_requests(const std::vector<std::string>& ids, const SupplyCache& working, std::uint64_t now,
                             std::uint64_t ttl, std::string_view base);

/// Open and dated findings and the first of the oldest (ages in the future count 0).
VulnerabilitySummary summarize_vulnerabilities(const std::vector<std::string>& findings,
                                               const std::map<std::string, std::uint64_t>& published,
                                               std::uint64_t now);

/// The vulnerabilities of the gate's findings; none with a warning when there is no text or it
/// is not a list of findings.
std::optional<VulnerabilitySummary> read_vulnerabilities(const std::optional<std::string>& findings_text,
                                                         SupplyRun& run, SupplyNet& net, ReadingNotes& notes);

// ---- protection and pinning ----

/// Every push access level 0 and force pushes refused.
bool branch_is_protected(const nlohmann::json& protected_branch);

/// The largest "approvals_required" of the rules (anything unreadable counts 0); none for an
/// answer that is not an array.
std::optional<std::uint64_t> required_approvals(const nlohmann::json& rules);

/// One pinned flag per image a Dockerfile's FROM lines name (build stages, scratch and
/// variable references not counted).
std::vector<bool> dockerfile_image_pins(std::string_view text);

/// One pinned flag per image a CI file's image: lines (or the name: line of an image mapping)
/// name.
std::vector<bool> ci_image_pins(std::string_view text);

/// The text before the last "/", empty for a file at the root.
std::string_view parent_directory(std::string_view path);

/// Whether `path` (outside node_modules) is a lockfile of a manifest named `manifest`.
bool is_lockfile_of(std::string_view manifest, std::string_view path);

/// (locked, total) of the Cargo.toml and package.json manifests outside node_modules: locked
/// by a lockfile in their folder or a folder above.
std::pair<std::uint64_t, std::uint64_t> count_locked_manifests(const std::vector<std::string>& paths);

/// The first configured update tool ("renovate" or "dependabot") by its file at a fixed path.
std::optional<std::string> dependency_update_tool(const std::vector<std::string>& paths);

/// A file's text at the ref, none when it cannot be read.
using ShowFile = std::function<std::optional<std::string>(const std::string& path)>;

/// The four checks: protection and approvals from GitLab (null with a warning when unreadable),
/// pinning and the update tool from the files.
ScorecardChecks read_scorecard(const GitLabApi& api, const std::vector<std::string>& paths, const ShowFile& show,
                               ReadingNotes& notes);

// ---- the section ----

/// `git -C <checkout> show <ref>:<path>`: its output (invalid UTF-8 replaced) when git exits 0.
std::optional<std::string> git_show_file(CommandRunner& runner, const std::filesystem::path& checkout,
                                         std::string_view ref, std::string_view path);

/// `git ls-tree -r --name-only <ref>` in the checkout as paths, each its bytes (read with -z: git
/// quotes none); the git failure as is.
std::expected<std::vector<std::string>, CommandError> git_ls_tree_names(CommandRunner& runner,
                                                                        const std::filesystem::path& checkout,
                                                                        std::string_view ref);

/// What the supply step works with.
struct SupplySetup {
  const Env& env;
  const GitLabApi& api;
  CommandRunner& runner;
  std::filesystem::path checkout;
  std::string git_ref;
  std::int64_t now = 0;
  std::optional<std::string> gate_osv_text;
  SupplyNet net;
};

/// The section, in order: the tree, the cache, the lockfiles, the ages, the vulnerabilities, the
/// cache written back, the protection. Fails only when the tree cannot be listed, before the
/// cache is touched.
std::expected<SupplyReport, CommandError> read_supply_chain(SupplySetup& setup, ReadingNotes& notes);

}  // namespace tavrel::health
