// The supply section's readers and rules, value in, value out: lockfiles, the cache file and its
// TTL, the package ages, the vulnerabilities and the protection and pinning checks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/health/supply.hpp"
#include "testing/env_builder.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;
using Packages = std::vector<LockedPackage>;

TEST(SupplyLockfilesTest, KindsOfPaths) {
  struct Case {
    const char* path;
    std::optional<Ecosystem> kind;
  };
  for (const auto& c : std::vector<Case>{{"Cargo.lock", Ecosystem::kCargo},
                                        {"tools/x/Cargo.lock", Ecosystem::kCargo},
                                        {"web/pnpm-lock.yaml", Ecosystem::kPnpm},
                                        {"web/node_modules/a/pnpm-lock.yaml", std::nullopt},
                                        {"cargo.lock", std::nullopt},
                                        {"pnpm-lock.yml", std::nullopt},
                                        {"package-lock.json", std::nullopt},
                                        {"yarn.lock", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lockfile_kind(c.path), c.kind);
  }
}

// Five blocks go in and two come out. The serde block shows that a carriage return at a line's end
// does no harm. A block without a source (mine) or with a git source (fromgit) is not a registry
// package. In "spaced" a blank after the closing quote makes the version line unreadable, which
// drops the whole block, while an empty but well-formed version is kept.
TEST(SupplyLockfilesTest, CargoLockKeepsOnlyWholeRegistryBlocks) {
  const std::string text =
      "version = 3\n"
      "[[package]]\nname = \"serde\"\nversion = \"1.0.1\"\nsource = \"registry+https://github.com/rust-lang/crates.io-index\"\r\n"
      "[[package]]\nname = \"mine\"\nversion = \"0.1.0\"\n"
      "[[package]]\nname = \"fromgit\"\nversion = \"0.2.0\"\nsource = \"git+https://example/x\"\n"
      "[[package]]\nname = \"spaced\"\nversion = \"1.0.0\" \nsource = \"registry+x\"\n"
      "[[package]]\nname = \"empty\"\nversion = \"\"\nsource = \"registry+x\"\n";
  EXPECT_EQ(read_cargo_lock(text), (Packages{{"serde", "1.0.1"}, {"empty", ""}}));
  EXPECT_EQ(read_cargo_lock("version = 3\n"), Packages{});
  // The value runs from the opening quote to the last quote of the line, so three quotes in a row
  // leave one quote as the value. An indented key, as in the next check, does not match at all.
  EXPECT_EQ(cargo_lock_value("name = \"\"\"\n", "name"), "\"");
  EXPECT_EQ(cargo_lock_value(" name = \"x\"\n", "name"), std::nullopt);
}

// The peer part has to go before the split: in react-dom@18(react@18) the last "@" of the whole
// key would give the name "react-dom@18(react". An "@" at the very start belongs to a scope and
// splits nothing, so @scope/only has no version and is left out, as are noversion and the link:
// entry. A leading slash stays in the name.
TEST(SupplyLockfilesTest, PnpmKeysSplitAtTheLastAtBeforeAnyPeerPart) {
  const std::string text =
      "lockfileVersion: '9.0'\npackages:\n"
      "  '@scope/pkg@2':\n    resolution: {integrity: x}\n"
      "  react-dom@18(react@18):\n    resolution: {integrity: x}\n"
      "  '@scope/only': {}\n"
      "  noversion: {}\n"
      "  linked@link:../x: {}\n"
      "  /slashed@1.2.3: {}\n";
  EXPECT_EQ(read_pnpm_lock(text),
            (Packages{{"@scope/pkg", "2"}, {"react-dom", "18"}, {"/slashed", "1.2.3"}}));
  // No value means the text could not be used, because the packages key is missing or the YAML is
  // broken. An empty packages map is a good answer with nothing in it, and the two must stay
  // apart.
  EXPECT_EQ(read_pnpm_lock("lockfileVersion: '9.0'\n"), std::nullopt);
  EXPECT_EQ(read_pnpm_lock("packages: {}\n"), Packages{});
  EXPECT_EQ(read_pnpm_lock("packages: [\n"), std::nullopt);
  // The slash of a scope is encoded too, so a scoped name stays one segment of a request path.
  EXPECT_EQ(encode_package_name("@scope/pkg"), "%40scope%2Fpkg");
  EXPECT_EQ(encode_package_name("serde"), "serde");
  EXPECT_EQ(encode_package_name("a?b#c d"), "a%3Fb%23c%20d");  // no query, fragment or space
}

// Whatever does not parse as a whole falls back to 86400 seconds, one day. A leading plus is
// accepted and "0" is a real setting, but a blank on either side, a minus or a lone plus is not.
// The twenty-digit value does not fit in 64 bits and gives the default as well, not the largest
// number.
TEST(SupplyCacheTest, TtlAcceptsDecimalSecondsOnly) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t ttl;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 86400},
                                        {"", 86400},
                                        {"0", 0},
                                        {"+60", 60},
                                        {"-1", 86400},
                                        {"abc", 86400},
                                        {"+", 86400},
                                        {" 60", 86400},
                                        {"60 ", 86400},
                                        {"99999999999999999999", 86400}}) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testing::EnvBuilder env;
    // The unset case must leave the variable out of the snapshot, which is a different input from
    // the empty string of the second case.
    if (c.value) env.set("TAVREL_HEALTH_SUPPLY_TTL_SECS", *c.value);
    EXPECT_EQ(supply_ttl(env.build()), c.ttl);
  }
  // An entry is fresh while now is below its fetch time plus the TTL. Here that sum is 160, so 159
  // is still fresh and 160 is already stale.
  EXPECT_TRUE(is_fresh({.time = 1, .at = 100}, 159, 60));
  EXPECT_FALSE(is_fresh({.time = 1, .at = 100}, 160, 60));
  // Wrapping addition would turn 100 plus the largest TTL into 99 and make this entry stale at
  // once.
  EXPECT_TRUE(is_fresh({.time = 1, .at = 100}, UINT64_MAX - 1, UINT64_MAX));  // saturates
}

TEST(SupplyCacheTest, FileFormatRoundTripsAndRefusesWhatItDoesNotHold) {
  SupplyCache cache;
  // The keys go in as b before a and come out sorted in the text below, so equal caches give equal
  // text.
  cache.released = {{"cargo/b/1", 5}, {"cargo/a/1", 4}};
  cache.latest = {{"cargo/a", {.time = 9, .at = 100}}};
  cache.advisories = {{"GHSA-1", {.time = 7, .at = 90}}};
  const std::string text = supply_cache_text(cache);
  EXPECT_EQ(text,
            R"({"released":{"cargo/a/1":4,"cargo/b/1":5},"latest":{"cargo/a":{"time":9,"at":100}},)"
            R"("advisories":{"GHSA-1":{"time":7,"at":90}}})");
  EXPECT_EQ(parse_supply_cache(text), cache);
  // The oldest stamp is the smallest fetch time among latest and advisories, here 90 against 100.
  // Release times carry no fetch time, so a cache with nothing else has no oldest stamp.
  EXPECT_EQ(oldest_cache_stamp(cache), 90u);
  EXPECT_EQ(oldest_cache_stamp(SupplyCache{.released = {{"x", 1}}}), std::nullopt);

  struct Case {
    const char* text;
    std::optional<SupplyCache> expected;
  };
  // Sections may be missing or come in another order, and a key repeated inside released takes its
  // last value, so k ends as 2. A repeated section, a repeated or missing field, text after the
  // object and a negative or quoted number each refuse the whole file; no part of it is used.
  const std::vector<Case> cases = {
      {"{}", SupplyCache{}},
      {R"({"advisories":{},"released":{"k":1,"k":2}})", SupplyCache{.released = {{"k", 2}}}},
      {"[]", std::nullopt},
      {"{", std::nullopt},
      {R"({"released":{}} x)", std::nullopt},
      {R"({"released":{},"released":{}})", std::nullopt},
      {R"({"latest":{"a":{"time":1}}})", std::nullopt},
      {R"({"latest":{"a":{"time":1,"at":2,"at":3}}})", std::nullopt},
      {R"({"released":{"a":-1}})", std::nullopt},
      {R"({"released":{"a":"1"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_supply_cache(c.text), c.expected);
  }
}

// Two of the four versions are readable: "garbled" is no date and the number 4 is no version
// string. Both readable ones are marked as default and the later one wins, so the default time is
// that of 2.0.0, 2021-01-01 or 1609459200. The unreadable 3.0.0 is marked too but must not replace
// it.
TEST(PackageAgesTest, VersionsAnswerTakesTheLastReadableDefault) {
  const json answer = {{"versions",
                        {{{"versionKey", {{"version", "1.0.0"}}}, {"publishedAt", "2020-01-01T00:00:00Z"}, {"isDefault", true}},
                         {{"versionKey", {{"version", "2.0.0"}}}, {"publishedAt", "2021-01-01T00:00:00Z"}, {"isDefault", true}},
                         {{"versionKey", {{"version", "3.0.0"}}}, {"publishedAt", "garbled"}, {"isDefault", true}},
                         {{"versionKey", {{"version", 4}}}, {"publishedAt", "2022-01-01T00:00:00Z"}}}}};
  const PackageVersions versions = read_package_versions(answer);
  EXPECT_EQ(versions.default_time, 1609459200u);
  ASSERT_EQ(versions.versions.size(), 2u);
  EXPECT_EQ(versions.versions[1].first, "2.0.0");
  // An answer of the wrong shape reads as no versions instead of failing.
  EXPECT_EQ(read_package_versions(json::array()).versions.size(), 0u);
}

TEST(PackageAgesTest, RequestsOnlyWhatIsMissingOrStaleAndMeasuresWithAFloorAtZero) {
  const Packages packages = {{"@s/p", "1"}, {"a", "1"}, {"a", "2"}, {"b", "9-pre"}};
  const std::vector<std::string> names = {"@s/p", "a", "b"};
  SupplyCache working;
  // 31557600 is a year of 365.25 days in seconds. The release times put a@1 two years and a@2 one
  // year before the newest time of "a", while b's pre-release came out 400 seconds after its
  // default version.
  working.released = {{"pnpm/a/1", 0}, {"pnpm/a/2", 31557600}, {"pnpm/b/9-pre", 500}, {"pnpm/@s/p/1", 0}};
  working.latest = {{"pnpm/a", {.time = 2 * 31557600, .at = 1000}},
                    {"pnpm/b", {.time = 100, .at = 1000}},
                    {"pnpm/@s/p", {.time = 0, .at = 1}}};
  // With now at 1050 and a TTL of 60, entries fetched at 1000 stay fresh until 1060, and the one
  // fetched at 1 has long expired. Each locked version has its release time already, so nothing is
  // asked for on that account.
  const auto requests = package_requests(Ecosystem::kPnpm, names, packages, working, 1050, 60, "http://d");
  ASSERT_EQ(requests.size(), 1u);  // only the stale @s/p
  // The request names the system npm, while the cache keys for the same packages begin with pnpm.
  EXPECT_EQ(requests[0].second, "http://d/v3/systems/npm/packages/%40s%2Fp");

  SupplyCache kept;
  // The list of names decides what is measured. Both versions of "a" are measured against the same
  // latest entry, so three ages come from two names.
  const auto ages = measure_package_ages(Ecosystem::kPnpm, packages, {"a", "b"}, working, kept);
  ASSERT_EQ(ages.size(), 3u);  // @s/p is not a measured name here
  EXPECT_DOUBLE_EQ(ages[0].years, 2.0);
  EXPECT_DOUBLE_EQ(ages[1].years, 1.0);
  EXPECT_DOUBLE_EQ(ages[2].years, 0.0);  // a pre-release newer than the default
  // Just the entries that were used move to kept, which is how @s/p drops out although the working
  // cache holds it.
  EXPECT_EQ(kept.latest.size(), 2u);
  EXPECT_EQ(kept.latest.at("pnpm/a").at, 1000u);  // kept with its own fetch time

  // The libyears are the sum of the ages, 2 + 1 + 0.
  const EcosystemAges summary = summarize_ecosystem(Ecosystem::kPnpm, ages);
  EXPECT_EQ(summary.packages, 3u);
  EXPECT_EQ(summary.measured, 3u);
  EXPECT_DOUBLE_EQ(summary.libyears, 3.0);
  ASSERT_TRUE(summary.oldest);
  EXPECT_EQ(summary.oldest->package, "a@1");

  // On equal ages the first package stays the oldest. z was given no age, so it is not among the
  // measured ones.
  const auto tie = summarize_ecosystem(Ecosystem::kCargo, {{"x", "1", true, 1.0}, {"y", "1", true, 1.0}, {"z", "1"}});
  EXPECT_EQ(tie.oldest->package, "x@1");
  EXPECT_EQ(tie.measured, 2u);
}

// The limit counts names, not locked versions: 2502 packages under 2501 names go in. The last name
// is cut with both its versions, which leaves 2500 packages.
TEST(PackageAgesTest, MoreThan2500NamesAreCutWithAWarningAndTheRestLeftOut) {
  Packages packages;
  SupplyRun run{.now = 1000, .ttl = 60};
  for (int i = 0; i <= 2500; ++i) {  // 2501 names; the last one locked at two versions
    char name[16];
    // The zero padding makes text order equal to loop order, so p02500 is the last name either
    // way.
    std::snprintf(name, sizeof name, "p%05d", i);
    packages.push_back({name, "1"});
    run.working.released[std::string("cargo/") + name + "/1"] = 0;
    // Fetched at 990 with a TTL of 60, each entry is fresh until 1050, and now is 1000. This is
    // what keeps the test off the network although it hands over the curl factory.
    run.working.latest[std::string("cargo/") + name] = {.time = 0, .at = 990};
  }
  packages.push_back({"p02500", "2"});
  SupplyNet net = supply_net(testing::EnvBuilder().build(), curl_client_factory(), HttpClientSettings{});
  ReadingNotes notes;
  const EcosystemAges ages = read_package_ages(Ecosystem::kCargo, packages, run, net, notes);
  EXPECT_EQ(run.requests, 0u);  // everything fresh in the cache
  EXPECT_EQ(ages.packages, 2500u);
  EXPECT_EQ(ages.measured, 2500u);
  EXPECT_TRUE(notes.truncated);
  EXPECT_EQ(notes.warnings, std::vector<std::string>{"cargo: more than 2500 packages, the libyears of the others are unknown"});
  EXPECT_EQ(run.kept.latest.size(), 2500u);
  // A name that was cut is not carried into the kept cache either, even though its entry was
  // fresh.
  EXPECT_FALSE(run.kept.latest.contains("cargo/p02500"));
}

// The reading is all or nothing: one entry whose rule is not a string refuses the list, since a
// shorter list would pass for a complete one. Repeated rules stay in, and an empty array means no
// findings, which differs from no value.
TEST(VulnerabilitiesTest, FindingsMustAllNameARule) {
  EXPECT_EQ(read_osv_findings(R"([{"rule":"A","x":1},{"rule":"A"}])"), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(read_osv_findings("[]"), std::vector<std::string>{});
  EXPECT_EQ(read_osv_findings(R"([{"rule":"A"},{"rule":7}])"), std::nullopt);
  EXPECT_EQ(read_osv_findings(R"({"rule":"A"})"), std::nullopt);
  EXPECT_EQ(read_osv_findings("nope"), std::nullopt);
}

TEST(VulnerabilitiesTest, SummaryCountsRepeatsAndKeepsTheFirstOfTheOldest) {
  // Both findings of A count, so five are open. C has no known date, which leaves four dated. A
  // and B are equally old and B comes first in the findings, so B is named, with an age of 1000 -
  // 100 = 900.
  const auto summary = summarize_vulnerabilities({"B", "A", "A", "C", "FUT"}, {{"A", 100}, {"B", 100}, {"FUT", 5000}}, 1000);
  EXPECT_EQ(summary.open, 5u);
  EXPECT_EQ(summary.dated, 4u);
  EXPECT_EQ(summary.oldest_id, "B");
  EXPECT_EQ(summary.oldest_age, 900u);
  // A date after now gives age 0, where an unsigned subtraction would wrap to a huge number. The
  // finding still counts as dated.
  const auto future = summarize_vulnerabilities({"FUT"}, {{"FUT", 5000}}, 1000);
  EXPECT_EQ(future.oldest_age, 0u);
  EXPECT_EQ(future.dated, 1u);

  SupplyCache working;
  // With a TTL of 60, A is fresh until 1050 and B expired at 160. C has no entry, so it is asked
  // for like an expired one.
  working.advisories = {{"A", {.time = 1, .at = 990}}, {"B", {.time = 1, .at = 100}}};
  const auto requests = advisory_requests({"..", "../admin?x", "A", "B", "C"}, working, 1000, 60, "http://o");
  // ".." is never sent, an id holding "/" or "?" goes as one encoded segment, and A is fresh.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second, "http://o/v1/vulns/..%2Fadmin%3Fx");
  EXPECT_EQ(requests[1].second, "http://o/v1/vulns/B");
  EXPECT_EQ(requests[2].second, "http://o/v1/vulns/C");
}

TEST(ScorecardTest, ImageReferencesOfDockerfilesAndCiFiles) {
  using Reader = std::vector<bool> (*)(std::string_view);
  struct Case {
    const char* name;
    Reader read;
    const char* text;
    std::vector<bool> pins;
  };
  // A reader returns one flag for each image it judges, true when the reference is pinned by
  // digest. A line it does not judge adds no flag, so an empty list differs from a single false.
  // In the first case base:1 gives the one flag, because the second line names a stage and scratch
  // is no image.
  const std::vector<Case> cases = {
      {"stages and scratch are not images", dockerfile_image_pins, "FROM base:1 AS build\nfrom build\nFROM scratch\n",
       {false}},
      {"a stage name matches in any case", dockerfile_image_pins, "FROM a AS Build\nFROM BUILD\n", {false}},
      {"pinned by digest", dockerfile_image_pins, "  FROM img@sha256:abc\r\n", {true}},
      {"a variable is not judged", dockerfile_image_pins, "ARG V\nFROM img:$V\nFROM ${BASE}\n", {}},
      {"an option is taken as the reference", dockerfile_image_pins, "FROM --platform=linux/amd64 img AS x\nFROM x\n",
       {false, false}},
      {"anchor, quotes and a comment", ci_image_pins, "job:\n  image: &img \"alpine@sha256:00\" # pinned\n", {true}},
      {"a mapping's name line", ci_image_pins, "job:\n  image:\n    name: alpine:3\n    entrypoint: [\"\"]\n", {false}},
      {"a name line needs an empty image line before it", ci_image_pins, "services:\n  - name: postgres:16\n", {}},
      {"aliases and variables are not judged", ci_image_pins, "a:\n  image: *img\nb:\n  image: $CI_IMAGE\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(c.text), c.pins);
  }
}

TEST(ScorecardTest, ManifestsAndTheUpdateTool) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::pair<std::uint64_t, std::uint64_t> locked;
  };
  // The pair holds the locked manifests first and the counted ones second. A lockfile covers its
  // own folder and the folders below it, compared by whole folder names, so web does not cover
  // web2. Each kind of manifest needs its own kind of lockfile: in the last case package-lock.json
  // changes nothing and the root Cargo.lock covers both Cargo.toml files.
  const std::vector<Case> cases = {
      {"nothing to count", {"README.md"}, {0, 0}},
      {"a lockfile at the root locks a manifest below", {"pnpm-lock.yaml", "web/app/package.json"}, {1, 1}},
      {"a lockfile below does not lock the root", {"package.json", "web/pnpm-lock.yaml"}, {0, 1}},
      {"a sibling folder with the same prefix does not lock", {"web2/package.json", "web/yarn.lock"}, {0, 1}},
      {"node_modules neither counts nor locks",
       {"node_modules/x/package.json", "a/package.json", "a/node_modules/yarn.lock"}, {0, 1}},
      {"Cargo.toml by Cargo.lock only", {"Cargo.toml", "crates/x/Cargo.toml", "Cargo.lock", "package-lock.json"}, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_locked_manifests(c.paths), c.locked);
  }
  // Renovate wins when both tools are configured, whatever the order of the paths. Its file counts
  // at the root, not in a subfolder.
  EXPECT_EQ(dependency_update_tool({".github/dependabot.yml", "renovate.json"}), "renovate");
  EXPECT_EQ(dependency_update_tool({".github/dependabot.yaml"}), "dependabot");
  EXPECT_EQ(dependency_update_tool({"sub/renovate.json"}), std::nullopt);
}

// A branch counts as protected when force pushes are explicitly off and nobody may push directly,
// shown by an empty list or by access level 0. A missing allow_force_push is not taken as false,
// and a level given as a string is not taken as a number.
TEST(ScorecardTest, ProtectionAndApprovalsFromGitLabAnswers) {
  EXPECT_TRUE(branch_is_protected({{"push_access_levels", json::array()}, {"allow_force_push", false}}));
  EXPECT_TRUE(branch_is_protected({{"push_access_levels", {{{"access_level", 0}}}}, {"allow_force_push", false}}));
  EXPECT_FALSE(branch_is_protected({{"push_access_levels", json::array()}}));
  EXPECT_FALSE(branch_is_protected({{"push_access_levels", {{{"access_level", 40}}}}, {"allow_force_push", false}}));
  EXPECT_FALSE(branch_is_protected({{"push_access_levels", {{{"access_level", "0"}}}}, {"allow_force_push", false}}));
  // The string entry and the negative count are passed over without spoiling the rest. An empty
  // list means that no approval is required, whereas an answer that is no list leaves the number
  // unknown.
  EXPECT_EQ(required_approvals(json::parse(R"([{"approvals_required":0},{"approvals_required":2},"x",{"approvals_required":-3}])")), 2u);
  EXPECT_EQ(required_approvals(json::array()), 0u);
  EXPECT_EQ(required_approvals(json::object()), std::nullopt);
}

}  // namespace
}  // namespace tavrel::health
