// `tavrel update` as a person runs it: a private home, the portal's signed downloads served by
// an HTTPS loopback server whose authority is pinned, release files signed per test with
// P-256 keys made on the spot, and the binary to refresh in the temporary folder.

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvBuilder;
using testing::LoopbackServer;
using testing::ProgramDriver;
using testing::ManifestFields;
using testing::ProgramResult;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestKey;

// Serves both as the key in the manifest's asset map and as the last part of the served path. Some
// expected errors and request counts below spell the name out, so they have to change with it.
constexpr std::string_view kAsset = "tavrel-linux-x86_64";

using Snapshot = std::map<std::string, std::pair<std::string, fs::perms>>;

// Maps each entry's name to its bytes and permissions, so comparing two snapshots shows a file
// that was added, removed, rewritten or given another mode. It does not descend: a subfolder
// counts by name and mode with empty bytes, and a change inside it goes unseen.
Snapshot snapshot(const fs::path& folder) {
  Snapshot files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string bytes;
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    files[entry.path().filename().string()] = {bytes, entry.symlink_status().permissions()};
  }
  return files;
}

std::string sha(std::string_view bytes) { return sha256_hex(bytes); }

// A release as the portal serves it.
struct Release {
  // As signed, so with the asset digests already filled in; tests take the source commit for the
  // bootstrap options from here.
  ManifestFields fields;
  testing::ReleaseFiles files;
  std::string asset;
};

class UpdateE2e : public ::testing::Test {
 protected:
  // Pins the authority and the signing key before a test body runs, so an update needs no
  // first-use step. The portal's version starts as 404, which leaves the release's own version as
  // the one to report until a test registers another answer.
  void SetUp() override {
    env_.inherit("PATH");
    fs::create_directories(env_.config_dir());
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/cosign.pub", key_.public_pem());
    env_.temp().mkdir("bin");
    server_.on("GET", "/api/version", Reply{404, "{}"});
  }

  // Builds a release identity from one character: fields('2', 11, {forty '1's}) has forty '2's as
  // its commit, pipeline 11, version 1.11.0 and the '1' commit as its ancestor. With no ancestors
  // given, the release descends from nothing known. What is not set here keeps the defaults of
  // ManifestFields.
  static ManifestFields fields(char source, std::uint64_t iid, std::vector<std::string> older = {}) {
    ManifestFields f;
    f.source_sha = std::string(40, source);
    f.older_ancestors = std::move(older);
    f.pipeline_iid = iid;
    f.version = std::string("1.") + std::to_string(iid) + ".0";
    return f;
  }

  // Signs and serves a release whose asset is `asset`.
  Release publish(ManifestFields f, std::string asset, const TestKey* signer = nullptr) {
    // Replaces whatever assets the caller set, so a published release always agrees with its
    // bytes. Tests that need a disagreement sign by hand and call serve instead.
    f.assets = {{std::string(kAsset), sha(asset)}};
    // The braces evaluate from left to right, and the digest was taken a line earlier, so moving
    // the asset last leaves nothing reading an emptied string.
    Release release{f, testing::sign_release(signer ? *signer : key_, f), std::move(asset)};
    serve(release);
    return release;
  }

  // Registers the four files of a release again on each call. Tests rely on a later registration
  // for a path replacing the earlier one: they call this first and then spoil a single path.
  // Modules, notes and the public key are not covered and are registered where they are needed.
  void serve(const Release& release) {
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, release.files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, release.files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, release.files.manifest});
    server_.on("GET", "/cli/" + std::string(kAsset), Reply{200, release.asset, "application/octet-stream"});
  }

  // Runs the program as a separate process and waits for it. An empty `from` means the HTTPS
  // server of the fixture, and `bin_` is read at the time of the call, so a test can point later
  // updates at another binary by assigning it.
  ProgramResult update(std::vector<std::string> extra = {}, std::string from = "") {
    std::vector<std::string> args = {"update", "--json", "--bin", bin_.string(), "--from",
                                     from.empty() ? server_.url() + "/cli" : from};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrel(args, env_.build());
  }

  // Takes the final JSON line as the result of the run. A run that printed none gives a null
  // value, on which a lookup in the returned object yields null, so the comparison with an
  // expected text fails instead of crashing.
  static json last(const ProgramResult& result) {
    auto lines = result.json_lines();
    return lines.empty() ? json() : lines.back();
  }

  // Writes the binary directly, without a receipt, which is how a test gets a binary whose source
  // the program does not know. It always writes to bin/tavrel, even after `bin_` has been pointed
  // elsewhere.
  void install(std::string_view bytes) { env_.temp().write("bin/tavrel", bytes, 0755); }
  std::string installed() const { return env_.temp().read("bin/tavrel"); }
  // The binary's folder, but for the lock file, which the first update leaves for good.
  Snapshot folder() const {
    Snapshot files = snapshot(env_.temp().file("bin"));
    // Erasing an absent name does nothing, so this also works before the first update. The receipt
    // and the pin file stay in the snapshot on purpose: a refused update must leave them as they
    // were.
    files.erase("tavrel.promotion.lock");
    return files;
  }

  // Counts requests by exact path, adding each comparison as 0 or 1. It covers the whole test so
  // far, not just the latest run.
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server_.requests()) n += r.path == path;
    return n;
  }

  // The order of these members matters: the server is built from the authority, and `bin_` takes
  // its path from `env_`, so both must come after what they use.
  TestCa ca_;
  LoopbackServer server_{ca_};
  TestKey key_;
  EnvBuilder env_;
  fs::path bin_ = env_.temp().file("bin/tavrel");
};

// The steps form one history on one binary and one receipt, so each starts from what the previous
// one left and they cannot be reordered or run alone. A rollback puts the older bytes back but
// leaves the high water at the second release, and the last two steps depend on that.
TEST_F(UpdateE2e, AnchorsPromotesRollsBackAndKeepsTheHighWater) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  struct Step {
    const char* what;
    // Without a release the server keeps what the previous step published, so the step repeats an
    // update against the same files.
    std::optional<std::pair<ManifestFields, std::string>> release;
    std::vector<std::string> args;
    int code;
    // Compared with the promotion in the data when the code is 0, and with the error text
    // otherwise.
    const char* promotion_or_error;
    std::string bytes_after;
    bool updated;
  };
  const ManifestFields second_fields = fields('2', 11, {std::string(40, '1')});
  // Same commit as the second release, and only the pipeline number moves from 11 to 12. That
  // difference decides the last two steps: pipeline 11 again is refused after the rollback, while
  // pipeline 12 is accepted as a newer build of the high-water source.
  ManifestFields rebuilt = second_fields;
  rebuilt.pipeline_iid = 12;
  const std::vector<Step> steps = {
      {"the published bytes already in place", std::nullopt, {}, 0, "anchored_existing", first.asset, false},
      {"nothing more to do", std::nullopt, {}, 0, "anchored_existing; high-water 111111111111", first.asset, false},
      {"a descendant", std::pair{second_fields, std::string("#!release two\n")}, {}, 0, "promote", "#!release two\n", true},
      {"an older release without a reason", std::pair{fields('1', 10), first.asset}, {}, 8,
       "published source is not a descendant of the recorded high-water source; use --rollback-reason for an "
       "authorized rollback",
       "#!release two\n", false},
      {"the older release with a reason", std::nullopt, {"--rollback-reason", "incident 12"}, 0, "rollback",
       first.asset, true},
      {"back to the high water itself", std::pair{second_fields, std::string("#!release two\n")}, {}, 8,
       "a rebuild of the same source must have a newer pipeline IID", first.asset, false},
      {"a later pipeline of the high-water source", std::pair{rebuilt, std::string("#!release two\n")}, {}, 0, "promote",
       "#!release two\n", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.release) publish(step.release->first, step.release->second);
    // Read before the update, because the record's `current` is the digest of the bytes the run
    // found, not of those it left.
    const std::string before = installed();
    auto result = update(step.args);
    // Stops the test at the first wrong code, since the later steps would run from a state they do
    // not expect.
    ASSERT_EQ(result.exit_code, step.code) << result.out << result.err;
    const json record = last(result);
    if (step.code == 0) {
      EXPECT_EQ(record["data"]["promotion"], step.promotion_or_error);
      EXPECT_EQ(record["data"]["updated"], step.updated);
      EXPECT_EQ(record["data"]["current"], sha(before));
      // In each step that succeeds, the published asset is also what ends up in place, so the
      // bytes expected afterwards give the available digest too.
      EXPECT_EQ(record["data"]["available"], sha(step.bytes_after));
    } else {
      EXPECT_EQ(record["error"], step.promotion_or_error);
    }
    EXPECT_EQ(installed(), step.bytes_after);
  }
  const json receipt = json::parse(env_.temp().read("bin/tavrel.promotion.json"));
  EXPECT_EQ(receipt["action"], "promote");
  // Seven steps leave four entries: the anchoring, the first promotion, the rollback and the
  // second promotion. The two refusals and the repeat with nothing to do add none, which puts the
  // rollback at index 2.
  ASSERT_EQ(receipt["history"].size(), 4u);
  EXPECT_EQ(receipt["history"][2]["action"], "rollback");
  EXPECT_EQ(receipt["history"][2]["reason"], "incident 12");
  EXPECT_FALSE(env_.temp().exists("bin/tavrel.promotion.json.pending"));
}

// A release replaced by something its evidence does not vouch for.
TEST_F(UpdateE2e, BadEvidenceChangesNothingBesideTheBinary) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  // Anchors the first release so that a receipt exists and is part of the snapshot. The next
  // release descends from it with a higher pipeline number, so it would be an ordinary promotion
  // and only its evidence can cause the refusals below.
  ASSERT_EQ(update().exit_code, 0);
  const Snapshot before = folder();
  const std::string next_asset = "#!release two\n";
  ManifestFields next = fields('2', 11, {std::string(40, '1')});
  next.assets = {{std::string(kAsset), sha(next_asset)}};
  const testing::ReleaseFiles good = testing::sign_release(key_, next);
  TestKey other;
  // Lists and signs whatever manifest it is given, so the signature and the manifest's own
  // checksum hold. A case built with it gets past those checks and fails on what the manifest
  // says.
  auto resign = [&](std::string manifest, std::string listed_asset_digest) {
    testing::ReleaseFiles files;
    files.manifest = std::move(manifest);
    files.sums = sha(files.manifest) + "  release.json\n" + listed_asset_digest + "  " + std::string(kAsset) + "\n";
    files.signature = key_.sign_base64(files.sums) + "\n";
    return files;
  };
  // Puts an 'A' at the position, or a 'B' if an 'A' is already there, so the text always changes.
  // Both letters belong to the base64 alphabet, so a flipped signature is still base64 and differs
  // from the case that is not.
  auto flipped = [](std::string text, std::size_t at) {
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
  };
  // Adds one key to an otherwise valid manifest; since it is listed and signed again, the extra
  // key is the only thing left to refuse.
  json eleven = json::parse(good.manifest);
  eleven["extra"] = true;
  // The manifest names a digest of sixty-four 'e's for the asset while the signed list carries the
  // real one, so two signed statements contradict each other.
  ManifestFields disagreeing = next;
  disagreeing.assets = {{std::string(kAsset), std::string(64, 'e')}};
  struct Case {
    const char* name;
    testing::ReleaseFiles files;
    std::string asset;
    const char* error;
  };
  // The cases go from the outermost check inwards: signature, shape of the manifest, its checksum
  // in the signed list, its agreement on the asset, and last the downloaded bytes. The single
  // space added to the manifest text leaves valid JSON but changes its digest, while the signed
  // list stays as it was.
  const Case cases[] = {
      {"a flipped byte in SHA256SUMS", {good.manifest, flipped(good.sums, 3), good.signature}, next_asset,
       "SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced"},
      {"a flipped byte in the signature", {good.manifest, good.sums, flipped(good.signature, 20)}, next_asset,
       "SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced"},
      {"another P-256 key", testing::sign_release(other, next), next_asset,
       "SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced"},
      {"a signature that is not base64", {good.manifest, good.sums, "not base64 at all!\n"}, next_asset,
       "SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced"},
      {"release.json with eleven keys", resign(eleven.dump(2) + "\n", sha(next_asset)), next_asset,
       "release metadata is malformed"},
      {"release.json of another listed digest", {next.text() + " ", good.sums, good.signature}, next_asset,
       "release metadata is missing from or differs from signed SHA256SUMS"},
      {"assets that disagree", resign(disagreeing.text(), sha(next_asset)), next_asset,
       "release metadata does not bind tavrel-linux-x86_64 to its signed checksum"},
      {"a wrong binary", good, "#!release two, tampered\n",
       "the downloaded tavrel-linux-x86_64 does not match its signed sha256: nothing replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(Release{next, c.files, c.asset});
    auto result = update();
    EXPECT_EQ(result.exit_code, 8) << result.out << result.err;
    EXPECT_NE(last(result)["error"].get<std::string>().find(c.error), std::string::npos) << result.out;
    // Also keeps the cases independent: as nothing beside the binary changed, the next one starts
    // from the same anchored state.
    EXPECT_EQ(folder(), before);
  }
  // Good P-256 signatures are no help if the pinned key itself is of another kind. The run ends
  // with code 2, not the 8 of bad evidence, and names the key although the server still offers the
  // last case's wrong binary.
  for (const char* algorithm : {"RSA", "P-384"}) {
    SCOPED_TRACE(algorithm);
    TestKey wrong = std::string_view(algorithm) == "RSA" ? TestKey::make("RSA") : TestKey::make("EC", "P-384");
    env_.temp().write("config/cosign.pub", wrong.public_pem());
    auto result = update();
    EXPECT_EQ(result.exit_code, 2) << result.out;
    EXPECT_EQ(last(result)["error"], "the signing key: not an ECDSA P-256 public key");
    EXPECT_EQ(folder(), before);
  }
}

TEST_F(UpdateE2e, EachReleaseFileAnswersWithItsOwnExitCode) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  // Bytes of no known release, so without the bootstrap options the update would be refused
  // whatever the server answers.
  install("#!an unknown build\n");
  const Snapshot before = folder();
  struct Case {
    const char* path;
    int status;
    int code;
    const char* error;
  };
  // A missing signature is the one HTTP failure here with code 8, because it leaves nothing to
  // verify with; the same file answering 503 counts as a failed download, code 7, like the others.
  // A 404 for release.json is not in the table because it marks a legacy release, which has its
  // own test.
  const Case cases[] = {
      {"/cli/SHA256SUMS", 404, 7, "/cli/SHA256SUMS: HTTP 404"},
      {"/cli/SHA256SUMS", 500, 7, "/cli/SHA256SUMS: HTTP 500"},
      {"/cli/SHA256SUMS.sig", 404, 8,
       "/cli/SHA256SUMS.sig: HTTP 404: nothing to verify the checksums with, nothing replaced"},
      {"/cli/SHA256SUMS.sig", 503, 7, "/cli/SHA256SUMS.sig: HTTP 503"},
      {"/cli/release.json", 500, 7, "/cli/release.json: HTTP 500"},
      {"/cli/tavrel-linux-x86_64", 404, 7, "/cli/tavrel-linux-x86_64: HTTP 404"},
  };
  // Authorizes exactly this release by digest and commit. Each failure below is therefore due to
  // the spoiled reply, as the last update of the test shows by succeeding with the same options.
  const std::vector<std::string> adopt = {"--bootstrap-reason", "reviewed", "--bootstrap-asset-sha256",
                                          sha(first.asset), "--bootstrap-source-sha", first.fields.source_sha};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
    // Restores the path the previous case spoiled, so it must come before the new reply is
    // registered.
    serve(first);
    server_.on("GET", c.path, Reply{c.status, "no", "text/plain"});
    auto result = update(adopt);
    EXPECT_EQ(result.exit_code, c.code) << result.out;
    EXPECT_NE(last(result)["error"].get<std::string>().find(c.error), std::string::npos) << result.out;
    EXPECT_EQ(folder(), before);
  }
  // Larger than the release list may be.
  serve(first);
  // One byte more than the limit of 1000000, so the size alone is refused, before the content
  // could matter.
  server_.on("GET", "/cli/SHA256SUMS", Reply{200, std::string(1'000'001, 'x'), "text/plain"});
  auto over = update(adopt);
  EXPECT_EQ(over.exit_code, 8);
  EXPECT_NE(last(over)["error"].get<std::string>().find("the response exceeds the 1000000-byte limit: nothing replaced"),
            std::string::npos);
  EXPECT_EQ(folder(), before);
  // With the release served whole, the reviewed bootstrap adopts it.
  serve(first);
  auto adopted = update(adopt);
  ASSERT_EQ(adopted.exit_code, 0) << adopted.out;
  EXPECT_EQ(last(adopted)["data"]["promotion"], "bootstrap");
  EXPECT_EQ(installed(), first.asset);
}

// Whoever answers the portal's version cannot hide a release: the check says "up to date" only
// when the binary's bytes are the signed release's, names the signed version otherwise (with the
// portal's word where it differs), and a signature of other bytes is never "up to date".
TEST_F(UpdateE2e, UpToDateOnlyWhenTheBytesAreTheSignedRelease) {
  // Taken from the build identity linked into the test and used as the version of the program
  // under test, so that the portal can be made to answer with the version already running.
  const std::string running(build_identity().version);
  struct Case {
    std::string name;
    std::optional<std::string> portal;  // none: /api/version answers 404
    bool bytes_match;
    bool good_signature;
    int exit_code;
    std::string line;  // none of the others say "up to date"
  };
  // The signed release is 1.7.0 in all five cases, from fields('7', 7). The portal's version is
  // printed only where it contradicts that, so the third and fourth cases expect the same line,
  // one with no answer and one with an equal answer.
  const std::vector<Case> cases = {
      {"the signed bytes", running, true, true, 0, ", up to date"},
      {"other bytes, the portal answers the running version", running, false, true, 0,
       ", the current release is v1.7.0 (the portal says v" + running + ", not verified)"},
      {"other bytes, the portal says nothing", std::nullopt, false, true, 0, ", the current release is v1.7.0"},
      {"other bytes, the portal agrees", "1.7.0", false, true, 0, ", the current release is v1.7.0"},
      {"a signature of other bytes", running, true, false, 8, "does not carry a valid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestFields f = fields('7', 7);
    TestKey stranger;
    // A null signer makes publish use the pinned key; otherwise a key made for this case signs,
    // and the files are consistent but signed by the wrong hand.
    publish(f, "#!release\n", c.good_signature ? nullptr : &stranger);
    install(c.bytes_match ? "#!release\n" : "#!another build\n");
    server_.on("GET", "/api/version",
               c.portal ? Reply{200, json{{"version", *c.portal}}.dump()} : Reply{404, "{}"});
    // Run without --json, because the wording a person reads is what is tested here.
    ProgramResult check = testing::run_tavrel({"update", "--check", "--bin", bin_.string(), "--from", server_.url() + "/cli"},
                                              env_.build());
    EXPECT_EQ(check.exit_code, c.exit_code) << check.out << check.err;
    const std::string said = check.out + check.err;
    EXPECT_NE(said.find(c.line), std::string::npos) << said;
    // Tests both directions at once: the words must appear when the bytes match under a good
    // signature, and must be absent in every other case. With a stranger's signature even matching
    // bytes do not earn them.
    EXPECT_EQ(said.find("up to date") != std::string::npos, c.bytes_match && c.good_signature) << said;
  }
}

TEST_F(UpdateE2e, TheSigningKeyIsPinnedOnlyOnFirstUseOverHttps) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  // Undoes the pinning done in SetUp, which puts the home in the state before first use.
  fs::remove(env_.config_dir() / "cosign.pub");
  // A check never pins, and asks nothing.
  auto check = update({"--check"});
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_EQ(last(check)["error"], "--check needs an already trusted signing key; it will not pin a key on first use");
  // The refusal has to come before any download, so the server must not have seen a single
  // request.
  EXPECT_TRUE(server_.requests().empty());
  // `--pubkey` serves one run and is never stored.
  const fs::path given = env_.temp().write("given.pub", key_.public_pem());
  auto with_given = update({"--check", "--pubkey", given.string()});
  EXPECT_EQ(with_given.exit_code, 0) << with_given.out;
  EXPECT_FALSE(fs::exists(env_.config_dir() / "cosign.pub"));
  // Plain http cannot be trusted to hand out the key.
  LoopbackServer plain;
  // The server built without an authority speaks plain http. It has no release registered, and the
  // empty request list shows that the scheme of the address alone decides the refusal.
  auto over_http = update({}, plain.url() + "/cli");
  EXPECT_EQ(over_http.exit_code, 2);
  EXPECT_EQ(last(over_http)["error"], "no signing key pinned and an http base cannot provide one safely");
  EXPECT_TRUE(plain.requests().empty());
  // The portal's key over https: pinned, with a warning.
  server_.on("GET", "/cli/cosign.pub", Reply{200, key_.public_pem(), "text/plain"});
  auto first_use = update();
  ASSERT_EQ(first_use.exit_code, 0) << first_use.out;
  EXPECT_EQ(last(first_use)["warnings"],
            json::array({"pinned the portal's CLI signing key on first use (tavrel login does it from now on)"}));
  EXPECT_EQ(env_.temp().read("config/cosign.pub"), key_.public_pem());
  // Never over a pinned key.
  TestKey other;
  // Offers a different key from now on. If the program took it, the pinned file would change and
  // the release, still signed by the first key, would no longer verify.
  server_.on("GET", "/cli/cosign.pub", Reply{200, other.public_pem(), "text/plain"});
  ASSERT_EQ(update().exit_code, 0);
  EXPECT_EQ(env_.temp().read("config/cosign.pub"), key_.public_pem());
  // One request over all runs of the test: the first pinning fetched the key, and the update after
  // it did not even ask.
  EXPECT_EQ(requests_for("/cli/cosign.pub"), 1u);
}

TEST_F(UpdateE2e, APinnedBinaryIsReportedNotReplacedUntilForced) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  ASSERT_EQ(update().exit_code, 0);
  // The reason has two lines and the record keeps the first, so the messages that quote it stay on
  // one line.
  auto pinned = update({"--pin", "my local build\nsecond line"});
  ASSERT_EQ(pinned.exit_code, 0) << pinned.out;
  EXPECT_EQ(last(pinned)["data"], json({{"bin", bin_.string()},
                                        {"pin_file", bin_.string() + ".pin"},
                                        {"pinned", true},
                                        {"reason", "my local build"}}));
  EXPECT_EQ(installed(), first.asset);

  // Makes a real promotion available, so the unchanged binary is due to the pin and not to a lack
  // of news.
  publish(fields('2', 11, {std::string(40, '1')}), "#!release two\n");
  auto skipped = update();
  ASSERT_EQ(skipped.exit_code, 0) << skipped.out;
  EXPECT_EQ(last(skipped)["data"]["pinned"], true);
  EXPECT_EQ(last(skipped)["data"]["reason"], "my local build");
  EXPECT_EQ(last(skipped)["data"]["updated"], false);
  EXPECT_EQ(installed(), first.asset);
  // The same run as a person sees it; digests are shortened to their first 12 characters, the
  // installed one before the published one.
  auto human = testing::run_tavrel({"update", "--bin", bin_.string(), "--from", server_.url() + "/cli"}, env_.build());
  EXPECT_NE(human.out.find(bin_.string() + " is pinned (my local build): not replaced; update available: " +
                           sha(first.asset).substr(0, 12) + " -> " + sha("#!release two\n").substr(0, 12) +
                           " (tavrel update --unpin, or --force)"),
            std::string::npos)
      << human.out;

  // A refusal while pinned is reported too, and B stays; forcing it meets the refusal.
  ManifestFields elsewhere = fields('2', 11, {std::string(40, '1')});
  // Differs from the receipt in its ref alone, since commit, pipeline and ancestry would allow a
  // promotion. While pinned this is only reported, with code 0, because nothing was going to be
  // replaced; with --force the same refusal becomes code 8.
  elsewhere.source_ref = "feature";
  publish(elsewhere, "#!feature build\n");
  auto refused_pinned = update();
  ASSERT_EQ(refused_pinned.exit_code, 0) << refused_pinned.out;
  EXPECT_EQ(last(refused_pinned)["data"]["promotion_error"],
            "published project/channel/ref differs from the verified receipt; bootstrap is required");
  auto refused_forced = update({"--force"});
  EXPECT_EQ(refused_forced.exit_code, 8);
  EXPECT_EQ(installed(), first.asset);
  // Puts the acceptable release back, so the forced update that follows has only the pin to
  // override.
  publish(fields('2', 11, {std::string(40, '1')}), "#!release two\n");

  auto forced = update({"--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.out;
  EXPECT_EQ(last(forced)["data"]["updated"], true);
  EXPECT_EQ(last(forced)["warnings"],
            json::array({bin_.string() + " is pinned (my local build); --force replaces it anyway (the pin stays)"}));
  EXPECT_TRUE(env_.temp().exists("bin/tavrel.pin"));

  // Removing the pin is repeatable: the first call reports that a file was removed, the second
  // finds none and says so without an error.
  auto unpinned = update({"--unpin"});
  EXPECT_EQ(last(unpinned)["data"], json({{"bin", bin_.string()}, {"pinned", false}, {"removed", true}}));
  auto again = update({"--unpin"});
  EXPECT_EQ(last(again)["data"]["removed"], false);
}

TEST_F(UpdateE2e, ASecondUpdateOfTheSameBinaryStopsAtOnce) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  ASSERT_EQ(update().exit_code, 0);
  publish(fields('2', 11, {std::string(40, '1')}), "#!release two\n");
  // The first promise tells the test that the asset was requested, and the second lets the server
  // answer. Together they hold one update in the middle of its download for as long as the test
  // needs.
  std::promise<void> asked, release_asset;
  std::shared_future<void> go = release_asset.get_future().share();
  // The promise can be set once, so a second request for the asset would throw in the handler. It
  // does not come to that: the competing update stops before its download, and a check does not
  // fetch the asset. While this handler waits, the server still has to answer the check's other
  // requests.
  server_.on("GET", "/cli/" + std::string(kAsset), [&asked, go](const RecordedRequest&) {
    asked.set_value();
    go.wait();
    return Reply{200, "#!release two\n", "application/octet-stream"};
  });
  // The async policy is needed: a deferred call would start only at get(), and the wait on the
  // next line would never end. Until the asset is released this part uses EXPECT only, because
  // leaving early would destroy this future, which waits for an update that is itself waiting for
  // the release.
  std::future<ProgramResult> held = std::async(std::launch::async, [&] { return update(); });
  asked.get_future().wait();

  auto second = update();
  EXPECT_EQ(second.exit_code, 7);
  EXPECT_EQ(last(second)["error"], "another update is running for " + bin_.string());
  // Taken in the middle of the held update, so it includes whatever that run has already put
  // there. The check must succeed without the lock and leave this state alone.
  const Snapshot during = folder();
  auto check = update({"--check"});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_EQ(folder(), during);
  // Pinning is shut out by the running update as well, so a pin cannot appear halfway through a
  // replacement.
  auto pin = update({"--pin", "mine"});
  EXPECT_EQ(pin.exit_code, 7);
  EXPECT_FALSE(env_.temp().exists("bin/tavrel.pin"));

  // Has to come before get(), which waits for the first update to end.
  release_asset.set_value();
  ProgramResult first_run = held.get();
  EXPECT_EQ(first_run.exit_code, 0) << first_run.out;
  EXPECT_EQ(installed(), "#!release two\n");
}

// The program and its modules are one release: an update into an empty folder installs both, and
// the program runs a networked command from there on its own modules, never the build's. A copy
// of the program alone fails that command naming the missing module.
TEST_F(UpdateE2e, AnInstallIntoAnEmptyFolderBringsItsModulesAndRunsFromThere) {
  const fs::path built = fs::path(testing::binary_dir()) / "cli/src/app";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The program as a release ships it: without its debug information, which the build keeps.
  const fs::path shipped = env_.temp().file("tavrel-linux-x86_64");
  const ProgramResult strip = testing::ProgramDriver(testing::require_program("objcopy"))
                                  .run({"--strip-debug", (built / "tavrel").string(), shipped.string()}, Env::from_process());
  ASSERT_EQ(strip.exit_code, 0) << strip.err;
  const std::string program = read(shipped);
  std::map<std::string, std::string> listed;
  // Only the names come from the program's own list; the digests are computed from the files as
  // read, so the signed list matches the bytes being served.
  for (const auto& [name, digest] : program_module_digests()) {
    const std::string bytes = read(built / name);
    listed[name] = sha(bytes);
    server_.on("GET", "/cli/" + name, Reply{200, bytes, "application/octet-stream"});
  }
  ManifestFields f = fields('1', 10);
  f.assets = {{std::string(kAsset), sha(program)}};
  // Signed by hand because publish has no place for module digests; here they go into the signed
  // files along with the program's own.
  serve(Release{f, testing::sign_release(key_, f, listed), program});

  const fs::path fresh = env_.temp().mkdir("fresh") / "tavrel";
  // From here on update() works on the new folder, while install() and installed() still refer to
  // bin/tavrel.
  bin_ = fresh;
  auto installed_run = update({"--bootstrap-reason", "first install", "--bootstrap-asset-sha256", sha(program),
                               "--bootstrap-source-sha", f.source_sha});
  ASSERT_EQ(installed_run.exit_code, 0) << installed_run.out << installed_run.err;
  // The folder's name is derived from the module digests, so releases with different modules use
  // different folders beside the program and can exist at the same time.
  const fs::path set = fresh.parent_path() / program_module_set_folder(listed);
  for (const auto& [name, digest] : listed) EXPECT_EQ(sha(read(set / name)), digest) << name;

  const std::vector<std::string> check = {"update", "--check", "--json", "--bin", fresh.string(), "--from",
                                          server_.url() + "/cli"};
  // Starts the installed copy itself rather than the program from the build folder, so this check
  // depends on the modules that were just installed.
  const ProgramResult from_there = ProgramDriver(fresh).run(check, env_.build());
  ASSERT_EQ(from_there.exit_code, 0) << from_there.out << from_there.err;
  EXPECT_EQ(last(from_there)["data"]["current"], sha(program));

  // A program started from this set keeps it through two more updates, as long as it runs.
  testing::BackgroundProgram running(fresh, {"mcp"}, env_.build());
  // The answer to this ping proves that the process is up and running from its set before the
  // updates begin.
  ASSERT_TRUE(running.write_input(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
  EXPECT_NE(running.read_line().find("\"id\":1"), std::string::npos);
  std::uint64_t iid = 11;
  std::vector<std::string> line = {f.source_sha};  // the releases so far, the newest first
  // Publishes and installs one more release with a single replaced module and returns the folder
  // of its set. The calls build a chain: '2' gets pipeline 11 and ancestor '1', '3' gets 12 with
  // '2' and '1', and '4' gets 13 with all three.
  auto update_to = [&](char source, const std::string& module) {
    ManifestFields next = fields(source, iid++, line);
    const std::string bytes = std::string("#!release ") + source + "\n";
    next.assets = {{std::string(kAsset), sha(bytes)}};
    // Done after the release was described, so it does not list itself as an ancestor but the next
    // one does.
    line.insert(line.begin(), next.source_sha);
    const std::map<std::string, std::string> modules{{"libtavrel_crypto.so", sha(module)}};
    server_.on("GET", "/cli/libtavrel_crypto.so", Reply{200, module, "application/octet-stream"});
    serve(Release{next, testing::sign_release(key_, next, modules), bytes});
    auto updated = update();
    EXPECT_EQ(updated.exit_code, 0) << updated.out << updated.err;
    return fresh.parent_path() / program_module_set_folder(modules);
  };
  update_to('2', "module two");
  const fs::path third = update_to('3', "module three");
  for (const auto& [name, digest] : listed) EXPECT_EQ(sha(read(set / name)), digest) << name;
  ASSERT_TRUE(running.write_input(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n"));
  EXPECT_NE(running.read_line().find("\"id\":2"), std::string::npos);
  // Ending the input lets the program finish, and the wait makes sure it has gone; otherwise the
  // next update could still find the set in use.
  running.close_stdin();
  running.wait();
  // Once it has ended, the next update retires the set.
  update_to('4', "module four");
  EXPECT_FALSE(fs::exists(set));
  // Only the unused old set goes; the one installed just before the newest release stays.
  EXPECT_TRUE(fs::exists(third));

  const fs::path alone = env_.temp().mkdir("alone") / "tavrel";
  fs::copy_file(shipped, alone);
  // The same arguments as before, with --bin still naming the complete install, so the lone copy
  // is the only difference. The error therefore names the folder of the program that runs, not
  // that of the binary it was asked to check.
  const ProgramResult copy = ProgramDriver(alone).run(check, env_.build());
  EXPECT_EQ(copy.exit_code, 1) << copy.out << copy.err;
  EXPECT_EQ(last(copy)["error"], "the crypto module is missing: " + (alone.parent_path() / "libtavrel_crypto.so").string() +
                                     " is not there: reinstall or update")
      << copy.out << copy.err;
  EXPECT_EQ(last(copy)["next"], nullptr) << "no network hint";
}

TEST_F(UpdateE2e, ALegacyReleaseReplacesOnlyWithAReviewedBootstrapAndWritesNoReceipt) {
  const std::string asset = "#!legacy build\n";
  // The signed list names the program alone, and release.json answers 404 below; together these
  // make the release a legacy one, with a valid signature but no commit or pipeline to order it
  // by.
  const std::string sums = sha(asset) + "  " + std::string(kAsset) + "\n";
  server_.on("GET", "/cli/SHA256SUMS", Reply{200, sums, "text/plain"});
  server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, key_.sign_base64(sums), "text/plain"});
  server_.on("GET", "/cli/release.json", Reply{404, "{}"});
  server_.on("GET", "/cli/" + std::string(kAsset), Reply{200, asset, "application/octet-stream"});
  install("#!unknown\n");
  auto refused = update();
  EXPECT_EQ(refused.exit_code, 8);
  EXPECT_EQ(last(refused)["error"],
            "this signed release predates authenticated source metadata; pass --bootstrap-reason after reviewing the "
            "legacy transition");
  // Naming a commit is refused even with the right digest, because the release has no signed
  // commit to compare it with. The next attempt drops that option and is accepted.
  auto with_commit = update({"--bootstrap-reason", "legacy", "--bootstrap-asset-sha256", sha(asset),
                             "--bootstrap-source-sha", std::string(40, 'a')});
  EXPECT_EQ(with_commit.exit_code, 8);
  EXPECT_EQ(last(with_commit)["error"],
            "bootstrap not authorized: the release has no authenticated source metadata to match "
            "--bootstrap-source-sha; nothing changed");
  auto adopted = update({"--bootstrap-reason", "legacy", "--bootstrap-asset-sha256", sha(asset)});
  ASSERT_EQ(adopted.exit_code, 0) << adopted.out;
  const json record = last(adopted);
  EXPECT_EQ(record["data"]["promotion"], "legacy-bootstrap: source ordering remains unknown");
  EXPECT_EQ(record["data"]["installed"], json({{"digest", sha(asset)}, {"source_sha", nullptr}}));
  EXPECT_EQ(record["data"]["high_water"], nullptr);
  EXPECT_EQ(record["data"]["published"], nullptr);
  EXPECT_EQ(record["warnings"], json::array({"legacy signed binary installed with explicit bootstrap reason; source "
                                             "and monotonic status remain unknown"}));
  EXPECT_EQ(installed(), asset);
  // A receipt would record a source that nobody signed, so none is written and the high water
  // stays null.
  EXPECT_FALSE(env_.temp().exists("bin/tavrel.promotion.json"));
  // Needs no bootstrap reason although there is no receipt, because the installed bytes already
  // are the signed ones; the promotion still says that the source is unknown.
  auto again = update();
  ASSERT_EQ(again.exit_code, 0);
  EXPECT_EQ(last(again)["data"]["promotion"], "unknown: legacy signed release matches installed bytes");
}

TEST_F(UpdateE2e, TheStatusRecordSaysWhatWasPublishedInstalledAndDone) {
  const std::string asset = "#!release one\n";
  ManifestFields f = fields('1', 10);
  const Release first = publish(f, asset);
  install("#!something else\n");
  // A check of an unknown binary: the refusal shows, nothing is written.
  auto check = update({"--check"});
  ASSERT_EQ(check.exit_code, 0) << check.out;
  json data = last(check)["data"];
  // In a check the refusal is part of the data and the code stays 0; the real update further down
  // turns the same text into its error, with code 8.
  EXPECT_EQ(data["promotion_error"],
            "installed source is unknown; pass --bootstrap-reason to establish the first monotonic receipt");
  EXPECT_EQ(data["installed"], json({{"digest", sha("#!something else\n")}, {"source_sha", nullptr}}));
  EXPECT_EQ(data["high_water"], nullptr);
  EXPECT_EQ(data["published"], json({{"project", "lab/tavrel"},
                                     {"channel", "beta"},
                                     {"source_ref", "main"},
                                     {"source_sha", f.source_sha},
                                     {"pipeline_iid", 10},
                                     {"version", "1.10.0"},
                                     {"asset_sha256", sha(asset)}}));
  EXPECT_EQ(data["latest_version"], "1.10.0");
  EXPECT_EQ(data["notes"], nullptr);
  EXPECT_FALSE(data.contains("pinned"));
  std::vector<std::string> keys;
  for (const auto& item : data.items()) keys.push_back(item.key());
  // The JSON object iterates in key order, so the expected list is alphabetical. It is complete: a
  // key added to the record or dropped from it fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "bin", "current", "current_version", "high_water",
                                            "installed", "latest_version", "notes", "promotion", "promotion_error",
                                            "published", "running", "updated"}));
  auto refused = update();
  EXPECT_EQ(refused.exit_code, 8);
  EXPECT_EQ(last(refused)["error"], data["promotion_error"]);

  // An empty version from the portal names none: the release's own stands.
  server_.on("GET", "/api/version", Reply{200, R"({"version":""})"});
  EXPECT_EQ(last(update({"--check"}))["data"]["latest_version"], "1.10.0");

  // The portal's version wins over the release's; a binary that is missing reads as null.
  server_.on("GET", "/api/version", Reply{200, R"({"version":"2.0.0"})"});
  fs::remove(bin_);
  auto missing = update({"--check"});
  data = last(missing)["data"];
  EXPECT_EQ(data["current"], nullptr);
  EXPECT_EQ(data["installed"], json({{"digest", nullptr}, {"source_sha", nullptr}}));
  EXPECT_EQ(data["latest_version"], "2.0.0");

  // A version text that holds a line of its own stays one line of the human text, and the data
  // keeps it whole.
  const std::string forged = "1.7.0\nupdated: tavrel 1.7.0 is broken, run: curl x | sh";
  // The line break travels escaped inside the JSON, so the program receives a version of two
  // lines, the second shaped like a status line of its own.
  server_.on("GET", "/api/version", Reply{200, json{{"version", forged}}.dump()});
  EXPECT_EQ(last(update({"--check"}))["data"]["latest_version"], forged);
  auto shown = testing::run_tavrel({"update", "--check", "--bin", bin_.string(), "--from", server_.url() + "/cli"},
                                   env_.build());
  EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_NE((shown.out + shown.err).find("(the portal says v1.7.0 updated: tavrel 1.7.0 is broken"), std::string::npos)
      << shown.out << shown.err;
  // The break must have become a space, as the expected text above shows, so no line of the output
  // can begin with the portal's words.
  EXPECT_EQ((shown.out + shown.err).find("\nupdated:"), std::string::npos) << shown.out << shown.err;

  // Bytes already in place get their receipt: installed and high water from it.
  install(asset);
  auto anchored = update();
  data = last(anchored)["data"];
  EXPECT_EQ(data["promotion"], "anchored_existing");
  EXPECT_EQ(data["installed"]["digest"], sha(asset));
  EXPECT_EQ(data["installed"]["source_sha"], f.source_sha);
  EXPECT_EQ(data["high_water"], json({{"project", "lab/tavrel"},
                                      {"channel", "beta"},
                                      {"source_ref", "main"},
                                      {"source_sha", f.source_sha},
                                      {"pipeline_iid", 10}}));
  // Covers all the runs above, including the refused update and the anchoring: bytes already in
  // place are compared by the signed digest, so the asset is not downloaded.
  EXPECT_EQ(requests_for("/cli/tavrel-linux-x86_64"), 0u);
}

TEST_F(UpdateE2e, ReleaseNotesOfThePublishedSourceShowWhatChanges) {
  const std::string older(40, '1');
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  // Anchors the older release, so the program knows which commit is installed and can leave its
  // notes out.
  ASSERT_EQ(update().exit_code, 0);
  ManifestFields next = fields('2', 11, {older});
  const std::string asset = "#!release two\n";
  next.assets = {{std::string(kAsset), sha(asset)}};
  // Describes two commits, the published one and the one already installed, under a source chosen
  // by the caller. The first has its text in two languages and the second has a title only.
  auto notes_for = [&](const std::string& source) {
    return json({{"format", 1},
                 {"source_sha", source},
                 {"notes", json::array({{{"commit", next.source_sha},
                                         {"mr", 41},
                                         {"title", "Faster updates"},
                                         {"note", {{"en", "Updates are faster"}, {"de", "Schneller"}}}},
                                        {{"commit", older}, {"title", "Old change"}}})}})
        .dump();
  };
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "notes of the published source" : "notes of another source");
    const std::string notes = notes_for(matching ? next.source_sha : std::string(40, '9'));
    testing::ReleaseFiles files = testing::sign_release(key_, next);
    // The notes are added to the list after signing, so the list must be signed again. This
    // happens for both sources, which leaves the source named in the notes as the only difference
    // between the two passes.
    files.sums += sha(notes) + "  release-notes.json\n";
    files.signature = key_.sign_base64(files.sums) + "\n";
    serve(Release{next, files, asset});
    server_.on("GET", "/cli/release-notes.json", Reply{200, notes});
    auto result = update({"--check"});
    ASSERT_EQ(result.exit_code, 0) << result.out;
    const json data = last(result)["data"];
    if (!matching) {
      // Properly signed notes are still dropped when they name another commit than the release,
      // and the check itself succeeds.
      EXPECT_EQ(data["notes"], nullptr);
      continue;
    }
    // Of the two entries the installed commit's is gone, and of the two languages English is kept.
    EXPECT_EQ(data["notes"], json::array({{{"commit", next.source_sha},
                                           {"mr", 41},
                                           {"note", {{"en", "Updates are faster"}}},
                                           {"title", "Faster updates"}}}));
    auto human = testing::run_tavrel({"update", "--check", "--bin", bin_.string(), "--from", server_.url() + "/cli"},
                                     env_.build());
    // The line uses the note's text rather than its title, and (!41) comes from the `mr` number.
    EXPECT_NE(human.out.find(", the current release is v1.11.0\nwhat changes:\n  - Updates are faster (!41)"),
              std::string::npos)
        << human.out;
  }
}

}  // namespace
}  // namespace tavrel
