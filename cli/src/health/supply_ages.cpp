/*
 * Turns locked packages into libyears and the gate's findings into vulnerability ages. Both take
 * the same path: choose the keys that need a request from the working cache, fetch them as a
 * batch, write the answers into the working cache, then measure from that cache alone. Entries a
 * measure used are copied to the kept cache, so those of packages and advisories no longer present
 * fall away. The measure does not look at freshness, so after a failed fetch a stale entry still
 * counts, with its old stamp. Packages must arrive sorted by name.
 */
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/health/supply.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;

// 365.25 days of 86400 seconds, so a lag of 15778800 s is 0.5 years.
constexpr double kSecondsPerYear = 31557600.0;

// The service's path says npm where cache keys and warnings say pnpm.
std::string_view system_of(Ecosystem ecosystem) { return ecosystem == Ecosystem::kCargo ? "cargo" : "npm"; }

// The ecosystem prefix keeps equal names apart, as cargo/a and pnpm/a. A change to this form would
// orphan the entries already in the cache file.
std::string latest_key(Ecosystem ecosystem, std::string_view name) {
  return std::string(ecosystem_name(ecosystem)) + "/" + std::string(name);
}

std::string released_key(Ecosystem ecosystem, std::string_view name, std::string_view version) {
  return latest_key(ecosystem, name) + "/" + std::string(version);
}

std::optional<std::uint64_t> rfc3339_member(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return parse_rfc3339_seconds(found->get_ref<const std::string&>());
}

// The names of the packages in order, distinct.
std::vector<std::string> distinct_names(const std::vector<LockedPackage>& packages) {
  // Looks just at the last name taken, so equal names must be neighbours: a, a, b gives a, b, but
  // a, b, a would keep a twice. The result is as sorted as the input, which the binary search in
  // name_measured relies on.
  std::vector<std::string> names;
  for (const auto& package : packages) {
    if (names.empty() || names.back() != package.name) names.push_back(package.name);
  }
  return names;
}

// A name or id that would leave its path segment once inserted ("", ".", ".."): never sent.
bool sendable(std::string_view segment) { return !segment.empty() && segment != "." && segment != ".."; }

bool name_measured(const std::vector<std::string>& names, std::string_view name) {
  return std::binary_search(names.begin(), names.end(), name, std::less<>());
}

}  // namespace

PackageVersions read_package_versions(const json& answer) {
  PackageVersions out;
  if (!answer.is_object()) return out;
  const auto versions = answer.find("versions");
  if (versions == answer.end() || !versions->is_array()) return out;
  for (const auto& element : *versions) {
    if (!element.is_object()) continue;
    const auto key = element.find("versionKey");
    if (key == element.end() || !key->is_object()) continue;
    const auto version = key->find("version");
    if (version == key->end() || !version->is_string()) continue;
    const auto published = rfc3339_member(element, "publishedAt");
    // This comes before the look at isDefault, so a default release without a readable time does
    // not set default_time.
    if (!published) continue;
    out.versions.emplace_back(version->get<std::string>(), *published);
    const auto is_default = element.find("isDefault");
    if (is_default != element.end() && is_default->is_boolean() && is_default->get<bool>()) {
      out.default_time = *published;
    }
  }
  return out;
}

// One answer carries a package's versions together, so a name is asked for once however many of
// its versions are locked.
FetchPairs package_requests(Ecosystem ecosystem, const std::vector<std::string>& names,
                            const std::vector<LockedPackage>& packages, const SupplyCache& working, std::uint64_t now,
                            std::uint64_t ttl, std::string_view base) {
  FetchPairs requests;
  for (const auto& name : names) {
    bool needed = false;
    for (const auto& package : packages) {
      // A publication time does not go stale, so its presence is enough here. A version the
      // service does not know stays missing and makes its name be asked for again on the next run.
      if (package.name == name && !working.released.contains(released_key(ecosystem, name, package.version))) {
        needed = true;
      }
    }
    const auto latest = working.latest.find(latest_key(ecosystem, name));
    if (latest == working.latest.end() || !is_fresh(latest->second, now, ttl)) needed = true;
    if (!needed || !sendable(name)) continue;
    // The whole name becomes one path segment: @s/a is sent as %40s%2Fa, since a bare slash would
    // split it.
    requests.emplace_back(name, std::string(base) + "/v3/systems/" + std::string(system_of(ecosystem)) + "/packages/" +
                                    encode_package_name(name));
  }
  return requests;
}

std::vector<PackageAge> measure_package_ages(Ecosystem ecosystem, const std::vector<LockedPackage>& packages,
                                             const std::vector<std::string>& names, const SupplyCache& working,
                                             SupplyCache& kept) {
  std::vector<PackageAge> ages;
  for (const auto& package : packages) {
    // Packages past the name limit are left out of the list, so they do not count in the totals
    // either.
    if (!name_measured(names, package.name)) continue;
    PackageAge age{.name = package.name, .version = package.version};
    const std::string rkey = released_key(ecosystem, package.name, package.version);
    const std::string lkey = latest_key(ecosystem, package.name);
    const auto released = working.released.find(rkey);
    const auto latest = working.latest.find(lkey);
    // With one of the two times missing the package is still listed, as unmeasured, and adds
    // nothing to the kept cache.
    if (released != working.released.end() && latest != working.latest.end()) {
      // A locked version newer than the default release, such as a pre-release, counts as zero;
      // the unsigned subtraction would wrap to a huge lag otherwise.
      const std::uint64_t lag = latest->second.time > released->second ? latest->second.time - released->second : 0;
      age.measured = true;
      age.years = static_cast<double>(lag) / kSecondsPerYear;
      kept.released[rkey] = released->second;
      kept.latest[lkey] = latest->second;
    }
    ages.push_back(std::move(age));
  }
  return ages;
}

EcosystemAges summarize_ecosystem(Ecosystem ecosystem, const std::vector<PackageAge>& ages) {
  EcosystemAges out{.ecosystem = std::string(ecosystem_name(ecosystem))};
  out.packages = ages.size();
  for (const auto& age : ages) {
    if (!age.measured) continue;
    ++out.measured;
    out.libyears += age.years;
    // Strictly greater keeps the first of equals: years 0, 1.5, 1.5 give the second package. The
    // check for an empty oldest lets a package with zero years be named.
    if (!out.oldest || age.years > out.oldest->libyears) {
      out.oldest = OldestPackage{.package = age.name + "@" + age.version, .libyears = age.years};
    }
  }
  return out;
}

EcosystemAges read_package_ages(Ecosystem ecosystem, const std::vector<LockedPackage>& packages, SupplyRun& run,
                                SupplyNet& net, ReadingNotes& notes) {
  const std::string_view name = ecosystem_name(ecosystem);
  std::vector<std::string> names = distinct_names(packages);
  if (names.size() > kMaxMeasuredNames) {
    notes.warnings.push_back(std::string(name) + ": more than " + std::to_string(kMaxMeasuredNames) +
                             " packages, the libyears of the others are unknown");
    notes.truncated = true;
    names.resize(kMaxMeasuredNames);
  }
  const FetchPairs requests = package_requests(ecosystem, names, packages, run.working, run.now, run.ttl, net.deps_base);
  run.requests += requests.size();
  const auto answers = fetch_json_batch(net.factory, net.settings, requests);
  for (const auto& [package_name, answer] : answers) {  // the map walks the names in order
    const PackageVersions versions = read_package_versions(answer);
    // Without a default time the earlier entry stays with its old stamp, so it is still measured
    // now and, once stale, asked for again.
    if (versions.default_time) run.working.latest[latest_key(ecosystem, package_name)] = {*versions.default_time, run.now};
    // Copies just the locked versions into the cache, not all that the answer lists. If the answer
    // lists a version twice, the first one counts.
    for (const auto& package : packages) {
      if (package.name != package_name) continue;
      for (const auto& [version, time] : versions.versions) {
        if (version == package.version) {
          run.working.released[released_key(ecosystem, package_name, package.version)] = time;
          break;
        }
      }
    }
  }
  const auto ages = measure_package_ages(ecosystem, packages, names, run.working, run.kept);
  EcosystemAges summary = summarize_ecosystem(ecosystem, ages);
  if (summary.measured < summary.packages) {
    notes.warnings.push_back(std::string(name) + ": " + std::to_string(summary.packages - summary.measured) + " of " +
                             std::to_string(summary.packages) + " packages have no known release date (" +
                             std::string(kDepsServiceName) +
                             " unreachable, or the version is unknown): the libyears are of the " +
                             std::to_string(summary.measured) + " measured");
  }
  return summary;
}

// All or nothing: a single element without a string rule rejects the whole text, since skipping it
// would understate the open count. Repeated rules are kept, one per finding.
std::optional<std::vector<std::string>> read_osv_findings(std::string_view text) {
  const auto parsed = records::parse_outside_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> rules;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return std::nullopt;
    const auto rule = element.find("rule");
    if (rule == element.end() || !rule->is_string()) return std::nullopt;
    rules.push_back(rule->get<std::string>());
  }
  return rules;
}

FetchPairs advisory_requests(const std::vector<std::string>& ids, const SupplyCache& working, std::uint64_t now,
                             std::uint64_t ttl, std::string_view base) {
  FetchPairs requests;
  for (const auto& id : ids) {
    const auto entry = working.advisories.find(id);
    if (entry != working.advisories.end() && is_fresh(entry->second, now, ttl)) continue;
    if (!sendable(id)) continue;
    // Ids are letters, digits and dashes; anything else is encoded rather than sent as path,
    // and one that could name another address ("..") is not asked for.
    auto path = request_path("/v1/vulns/{}", {{id, "advisory id"}});
    if (!path) continue;
    requests.emplace_back(id, std::string(base) + *path);
  }
  return requests;
}

// Counts per finding, not per advisory: findings A, A, B with a time for A alone give 3 open and 2
// dated.
VulnerabilitySummary summarize_vulnerabilities(const std::vector<std::string>& findings,
                                               const std::map<std::string, std::uint64_t>& published,
                                               std::uint64_t now) {
  VulnerabilitySummary out;
  out.open = findings.size();
  for (const auto& rule : findings) {
    const auto time = published.find(rule);
    if (time == published.end()) continue;
    ++out.dated;
    const std::uint64_t age = now > time->second ? now - time->second : 0;
    if (!out.oldest_id || age > out.oldest_age) {
      out.oldest_id = rule;
      out.oldest_age = age;
    }
  }
  return out;
}

std::optional<VulnerabilitySummary> read_vulnerabilities(const std::optional<std::string>& findings_text,
                                                         SupplyRun& run, SupplyNet& net, ReadingNotes& notes) {
  if (!findings_text) {
    notes.warnings.push_back(
        "no readable .check/findings/osv.json in main's last gate run: the vulnerabilities are null");
    return std::nullopt;
  }
  const auto findings = read_osv_findings(*findings_text);
  if (!findings) {
    notes.warnings.push_back("the gate's osv.json is not a list of findings: the vulnerabilities are null");
    return std::nullopt;
  }
  // A sorted copy without repeats, since the fetch wants distinct keys; findings itself keeps its
  // order and repeats for the counts. The sort comes first because unique drops just neighbouring
  // repeats.
  std::vector<std::string> ids = *findings;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const FetchPairs requests = advisory_requests(ids, run.working, run.now, run.ttl, net.osv_base);
  run.requests += requests.size();
  for (const auto& [id, answer] : fetch_json_batch(net.factory, net.settings, requests)) {
    if (!answer.is_object()) continue;
    // An answer without a readable time changes nothing, so an older entry is still used below.
    if (const auto time = rfc3339_member(answer, "published")) run.working.advisories[id] = {*time, run.now};
  }
  std::map<std::string, std::uint64_t> published;
  // Goes over the ids rather than the answers, so cached entries that needed no request count too
  // and are kept.
  for (const auto& id : ids) {
    const auto entry = run.working.advisories.find(id);
    if (entry == run.working.advisories.end()) continue;
    run.kept.advisories[id] = entry->second;
    published[id] = entry->second.time;
  }
  VulnerabilitySummary summary = summarize_vulnerabilities(*findings, published, run.now);
  if (summary.dated < summary.open) {
    notes.warnings.push_back(std::to_string(summary.open - summary.dated) + " of " + std::to_string(summary.open) +
                             " open vulnerabilities have no known publication time (" + std::string(kOsvServiceName) +
                             " unreachable, or the advisory is unknown): their age is not counted");
  }
  return summary;
}

}  // namespace tavrel::health
