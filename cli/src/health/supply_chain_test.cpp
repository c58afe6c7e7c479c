// The supply section end to end: a real repository's lockfiles at a ref, the package-metadata
// service and OSV as one loopback fake that counts what it holds open, GitLab's protection
// answers, and the cache in the home folder across runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/health/supply.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "testing/fake_supply.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel::health {
namespace {

using nlohmann::json;
using testing::FakeVersion;
using testing::Reply;

// 2023-11-14T22:13:20Z, the moment from which the first read counts its ages.
constexpr std::int64_t kNow = 1700000000;

// The registry source is what makes read_cargo_lock keep the block.
std::string cargo_block(const std::string& name, const std::string& version) {
  return "[[package]]\nname = \"" + name + "\"\nversion = \"" + version +
         "\"\nsource = \"registry+https://github.com/rust-lang/crates.io-index\"\n\n";
}

// Pads to two digits, so 7 gives c07 and 12 gives c12.
std::string crate(int i) { return (i < 10 ? "c0" : "c") + std::to_string(i); }

// Commits a small project with good, broken and ignored lockfiles and fakes the services around
// it. Each test gets a fresh fixture, so request counts start at 0 and no cache file exists until
// a test writes one or calls read. supply_ is built on services_, which must therefore be declared
// before it.
class SupplyChainTest : public ::testing::Test {
 protected:
  SupplyChainTest() : supply_(services_) {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    clone_ = testing::make_project_clone(env_, "repo", env_.temp().file("clone"));
    // The package "mine" has no source line, so it counts neither as a package nor as a request.
    std::string cargo = "version = 3\n\n[[package]]\nname = \"mine\"\nversion = \"0.1.0\"\n\n";
    for (int i = 0; i < 40; ++i) cargo += cargo_block(crate(i), "1.0.0");
    write("Cargo.lock", cargo);
    // c00 1.0.0 repeats the root lockfile and is merged; c00 0.9.0 is new, which makes 41 packages
    // under 40 names.
    write("tools/x/Cargo.lock", cargo_block("c00", "1.0.0") + cargo_block("c00", "0.9.0"));
    write("web/pnpm-lock.yaml", "lockfileVersion: '9.0'\npackages:\n  '@scope/pkg@2.0.0': {}\n  left@1.0.0: {}\n");
    // lockfile_kind skips this path for its node_modules folder, so the broken YAML must cause no
    // warning.
    write("web/node_modules/a/pnpm-lock.yaml", "not: [yaml\n");
    // Valid YAML without a packages section: one warning, no packages.
    write("bad/pnpm-lock.yaml", "lockfileVersion: '9.0'\n");
    write("Dockerfile", "FROM rust:1 AS build\nFROM build\nFROM debian@sha256:ab\n");
    write(".gitlab-ci.yml", "check:\n  image: alpine:3\n");
    write("Cargo.toml", "[package]\n");
    write("web/package.json", "{}\n");
    write("renovate.json", "{}\n");
    // The code under test reads from the commit, so files left uncommitted would not be seen.
    testing::git_in(clone_, env_.build(), {"add", "-A"});
    testing::git_in(clone_, env_.build(), {"commit", "-qm", "lockfiles"});

    // c00 gets no 0.9.0 here, so one of its two versions has no release date in the first run.
    for (int i = 0; i < 40; ++i) {
      supply_.add_package("cargo", crate(i),
                          {{"1.0.0", "2020-01-01T00:00:00Z"}, {"1.5.0", "2021-01-01T00:00:00Z", true}});
    }
    // The fake knows the name in its encoded form, as encode_package_name puts it in the URL. The
    // package "left" is not registered, so its date is unknown at first.
    supply_.add_package("npm", "%40scope%2Fpkg", {{"2.0.0", "2023-01-01T00:00:00Z", true}});
    supply_.add_advisory("GHSA-a", "2023-11-13T22:13:20Z");  // a day before now
    // A body that is not JSON leaves GHSA-b without a publication time, yet it still counts as
    // open.
    supply_.fault("/v1/vulns/GHSA-b", Reply{.body = "not json"});
    gitlab_.on("GET", "/api/v4/projects/grp/repo/protected_branches/main", Reply{.status = 404, .body = "{}"});
    gitlab_.on("GET", "/api/v4/projects/grp/repo/approval_rules", Reply{.status = 500, .body = "{}"});

    env_.set("HOME", env_.temp().file("home").string());
    env_.set("TAVREL_HEALTH_DEPS_URL", services_.url());
    env_.set("TAVREL_HEALTH_OSV_URL", services_.url());
    auto client = build_http_client(curl_client_factory(), std::nullopt);
    api_ = *new_gitlab_api(gitlab_.url(), "grp/repo", "glpat-x", *client);
  }

  void write(const std::string& path, const std::string& text) { env_.temp().write("clone/" + path, text); }

  // The environment is built anew on each call, so a change to env_ between two reads, such as the
  // TTL, takes effect in the next one. The ref defaults to the fixture's commit.
  std::expected<SupplyReport, CommandError> read(std::int64_t now, ReadingNotes& notes, std::string ref = "HEAD") {
    const Env env = env_.build();
    LocalRunner runner(env);
    // The gate's findings name GHSA-a twice: three findings, two distinct advisories.
    SupplySetup setup{.env = env,
                      .api = *api_,
                      .runner = runner,
                      .checkout = clone_,
                      .git_ref = std::move(ref),
                      .now = now,
                      .gate_osv_text = R"([{"rule":"GHSA-a"},{"rule":"GHSA-b"},{"rule":"GHSA-a"}])",
                      .net = supply_net(env, curl_client_factory(), lab_client_settings(HttpClientKind::kStandard, {}))};
    return read_supply_chain(setup, notes);
  }

  std::filesystem::path cache_file() const { return env_.temp().file("home/.cache/tavrel/health-supply.json"); }

  testing::EnvBuilder env_;
  std::filesystem::path clone_;
  testing::LoopbackServer services_;
  testing::FakeSupply supply_;
  testing::LoopbackServer gitlab_;
  std::optional<GitLabApi> api_;
};

TEST_F(SupplyChainTest, MeasuresTheLockfilesWithSixteenInFlightThenAnswersFromTheCache) {
  supply_.hold_until_open(16);
  ReadingNotes notes;
  auto first = read(kNow, notes);
  ASSERT_TRUE(first) << first.error().message;
  // More than 16 names are waiting, so the peak shows the limit itself: a lower figure means lost
  // parallelism, a higher one a limit not kept.
  EXPECT_EQ(supply_.most_open(), 16u);
  // The two versions of c00 share one request, and so do the two findings of GHSA-a.
  EXPECT_EQ(supply_.requests(), 44u);  // 40 crates, 2 npm names, 2 advisories

  ASSERT_EQ(first->dependencies.size(), 2u);
  const EcosystemAges& cargo = first->dependencies[0];
  EXPECT_EQ(cargo.ecosystem, "cargo");
  EXPECT_EQ(cargo.packages, 41u);  // c00 at two versions, the nested lockfile merged
  EXPECT_EQ(cargo.measured, 40u);
  // Each measured crate lags from 2020-01-01 to 2021-01-01, which is 366 days or 31622400 seconds.
  // A libyear is 365.25 days or 31557600 seconds, so the sum is a little over 40. The undated c00
  // 0.9.0 adds nothing.
  EXPECT_NEAR(cargo.libyears, 40 * 31622400.0 / 31557600.0, 1e-9);
  EXPECT_EQ(first->dependencies[1].ecosystem, "pnpm");
  EXPECT_EQ(first->dependencies[1].measured, 1u);
  ASSERT_TRUE(first->vulnerabilities);
  EXPECT_EQ(first->vulnerabilities->open, 3u);
  // Findings are counted here, not distinct ids: GHSA-a is dated twice, GHSA-b not at all.
  EXPECT_EQ(first->vulnerabilities->dated, 2u);
  EXPECT_EQ(first->vulnerabilities->oldest_id, "GHSA-a");
  EXPECT_EQ(first->vulnerabilities->oldest_age, 86400u);
  EXPECT_EQ(first->scorecard.protected_branch, false);  // 404: not protected
  EXPECT_EQ(first->scorecard.approvals_required, std::nullopt);
  // The Dockerfile's second line, FROM build, names an earlier stage and counts as no image.
  EXPECT_EQ(first->scorecard.images_total, 3u);  // rust:1, the digest and the CI's alpine:3
  EXPECT_EQ(first->scorecard.images_pinned, 1u);
  EXPECT_EQ(first->scorecard.update_tool, "renovate");
  // Cargo.toml is covered by the root Cargo.lock, web/package.json by the pnpm lockfile beside it.
  EXPECT_EQ(first->scorecard.manifests_locked, 2u);
  EXPECT_EQ(first->cached_at, std::nullopt);
  // The whole list is compared, so this also fixes the order of the steps: lockfiles, ages by
  // ecosystem, vulnerabilities, scorecard. The 404 for the protected branch is an answer and adds
  // no warning.
  EXPECT_EQ(notes.warnings,
            (std::vector<std::string>{
                "bad/pnpm-lock.yaml has no packages section that can be read",
                "cargo: 1 of 41 packages have no known release date (deps.dev unreachable, or the version is unknown): "
                "the libyears are of the 40 measured",
                "pnpm: 1 of 2 packages have no known release date (deps.dev unreachable, or the version is unknown): "
                "the libyears are of the 1 measured",
                "1 of 3 open vulnerabilities have no known publication time (osv.dev unreachable, or the advisory is "
                "unknown): their age is not counted",
                "review_required is null: the approval rules are unreadable (GitLab answered 500 for /approval_rules)",
            }));

  // What was missing is asked again; the rest comes from the cache.
  supply_.add_package("cargo", "c00",
                      {{"0.9.0", "2019-01-01T00:00:00Z"}, {"1.0.0", "2020-01-01T00:00:00Z"},
                       {"1.5.0", "2021-01-01T00:00:00Z", true}});
  supply_.add_package("npm", "left", {{"1.0.0", "2023-01-01T00:00:00Z", true}});
  supply_.add_advisory("GHSA-b", "2023-01-01T00:00:00Z");
  ReadingNotes second_notes;
  ASSERT_TRUE(read(kNow + 10, second_notes));
  const auto paths = supply_.paths();
  // The first 44 paths belong to the first run. c00 is asked again by name because one of its
  // versions had no date, though the other was cached.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + 44, paths.end()),
            (std::vector<std::string>{"/v3/systems/cargo/packages/c00", "/v3/systems/npm/packages/left",
                                      "/v1/vulns/GHSA-b"}));

  // Everything answered and within the TTL: no request, and the cache's oldest fetch shows.
  ReadingNotes third_notes;
  auto third = read(kNow + 20, third_notes);
  ASSERT_TRUE(third);
  EXPECT_EQ(supply_.requests(), 47u);
  // The second run's entries are 10 seconds newer, so the oldest stamp is still the first run's.
  EXPECT_EQ(third->cached_at, kNow);
  EXPECT_EQ(third->dependencies[0].measured, 41u);

  // A TTL of 0 makes every default release and advisory stale.
  env_.set("TAVREL_HEALTH_SUPPLY_TTL_SECS", "0");
  ReadingNotes fourth_notes;
  ASSERT_TRUE(read(kNow + 30, fourth_notes));
  // The same 42 names and 2 advisories as in the first run, on top of the 47 requests before.
  EXPECT_EQ(supply_.requests(), 47u + 44u);
}

TEST_F(SupplyChainTest, ABrokenCacheIsReplacedAndNoHomeMeansNoFile) {
  // A list is valid JSON but not the object that a cache file holds; the read must go on as if
  // there were no cache.
  env_.temp().write("home/.cache/tavrel/health-supply.json", "[]");
  ReadingNotes notes;
  ASSERT_TRUE(read(kNow, notes));
  const json written = json::parse(env_.temp().read("home/.cache/tavrel/health-supply.json"));
  EXPECT_EQ(written["latest"].size(), 41u);  // the 40 crates and @scope/pkg: only what was used
  // 1609459200 is 2021-01-01T00:00:00Z, the release of 1.5.0, and "at" is the time of the fetch,
  // from which its age in the cache is judged.
  EXPECT_EQ(written["latest"]["cargo/c00"], json({{"time", 1609459200}, {"at", kNow}}));
  // A version without a date is not stored, so a later run asks for it again.
  EXPECT_FALSE(written["released"].contains("cargo/c00/0.9.0"));

  env_.set("HOME", "");
  // Removed first, so that a file found afterwards could only come from the second read.
  std::filesystem::remove(cache_file());
  ReadingNotes homeless;
  auto read_homeless = read(kNow + 10, homeless);
  ASSERT_TRUE(read_homeless);
  EXPECT_FALSE(std::filesystem::exists(cache_file()));
  EXPECT_EQ(read_homeless->cached_at, std::nullopt);
  EXPECT_EQ(supply_.requests(), 88u);  // nothing cached: everything asked again
}

TEST_F(SupplyChainTest, AnUnknownRefFailsBeforeTheCacheIsTouched) {
  env_.temp().write("home/.cache/tavrel/health-supply.json", "{}");
  ReadingNotes notes;
  auto failed = read(kNow, notes, "no-such-ref");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, exit_code::kUsage);
  EXPECT_TRUE(failed.error().message.starts_with("git ls-tree -r --name-only --end-of-options no-such-ref: ")) << failed.error().message;
  // The listing fails before the cache is loaded or saved; a run that reached the save would have
  // replaced this text.
  EXPECT_EQ(env_.temp().read("home/.cache/tavrel/health-supply.json"), "{}");
  EXPECT_TRUE(notes.warnings.empty());
  EXPECT_EQ(supply_.requests(), 0u);
}

// The approval rules are a list: a success that is no list (a proxy's page, an error object) is
// a project without readable rules, as a 404 is; a failed request is rules unread, with its reason.
TEST_F(SupplyChainTest, ApprovalRulesThatAreNoListAreNoReadableRules) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::uint64_t> required;
    std::string warning;
  };
  // In the first case 2 is the highest rule, not the sum of 3. An empty list is readable and
  // requires 0, which must stay apart from null. An empty warning means that no warning at all is
  // expected.
  const std::vector<Case> cases = {
      {"a list", Reply{.body = R"([{"approvals_required": 2}, {"approvals_required": 1}])"}, 2, ""},
      {"an empty list", Reply{.body = "[]"}, 0, ""},
      {"an object", Reply{.body = R"({"message": "x"})"}, std::nullopt,
       "review_required is null: the project has no readable approval rules"},
      {"not found", Reply{.status = 404, .body = R"({"message": "404 Not found"})"}, std::nullopt,
       "review_required is null: the project has no readable approval rules"},
      {"a failure", Reply{.status = 500, .body = "{}"}, std::nullopt,
       "review_required is null: the approval rules are unreadable (GitLab answered 500 for /approval_rules)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gitlab_.on("GET", "/api/v4/projects/grp/repo/approval_rules", c.reply);
    ReadingNotes notes;
    // With no paths and a reader that finds nothing, only the GitLab answers count. The fixture's
    // 404 for the branch adds no warning, so the list holds at most the one about approvals.
    const ScorecardChecks checks = read_scorecard(*api_, {}, [](const std::string&) { return std::nullopt; }, notes);
    EXPECT_EQ(checks.approvals_required, c.required);
    EXPECT_EQ(notes.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace tavrel::health
