// `tavrel update` as a person runs it: a private home, the portal's signed downloads served by
// an HTTPS loopback server whose authority is pinned, release files signed per test with
// P-256 keys made on the spot, and the binary to refresh in the temporary folder.

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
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
using testing::ManifestFields;
using testing::ProgramResult;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestCa;
using testing::TestKey;

constexpr std::string_view kAsset = "tavrel-linux-x86_64";

using Snapshot = std::map<std::string, std::pair<std::string, fs::perms>>;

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
  ManifestFields fields;
  testing::ReleaseFiles files;
  std::string asset;
};

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.inherit("PATH");
    fs::create_directories(env_.config_dir());
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/cosign.pub", key_.public_pem());
    env_.temp().mkdir("bin");
    server_.on("GET", "/api/version", Reply{404, "{}"});
  }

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
    f.assets = {{std::string(kAsset), sha(asset)}};
    Release release{f, testing::sign_release(signer ? *signer : key_, f), std::move(asset)};
    serve(release);
    return release;
  }

  void serve(const Release& release) {
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, release.files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, release.files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, release.files.manifest});
    server_.on("GET", "/cli/" + std::string(kAsset), Reply{200, release.asset, "application/octet-stream"});
  }

  ProgramResult update(std::vector<std::string> extra = {}, std::string from = "") {
    std::vector<std::string> args = {"update", "--json", "--bin", bin_.string(), "--from",
                                     from.empty() ? server_.url() + "/cli" : from};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_tavrel(args, env_.build());
  }

  static json last(const ProgramResult& result) {
    auto lines = result.json_lines();
    return lines.empty() ? json() : lines.back();
  }

  void install(std::string_view bytes) { env_.temp().write("bin/tavrel", bytes, 0755); }
  std::string installed() const { return env_.temp().read("bin/tavrel"); }
  Snapshot folder() const { return snapshot(env_.temp().file("bin")); }

  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const RecordedRequest& r : server_.requests()) n += r.path == path;
    return n;
  }

  TestCa ca_;
  LoopbackServer server_{ca_};
  TestKey key_;
  EnvBuilder env_;
  fs::path bin_ = env_.temp().file("bin/tavrel");
};

TEST_F(UpdateE2e, AnchorsPromotesRollsBackAndKeepsTheHighWater) {
  const Release first = publish(fields('1', 10), "#!release one\n");
  install(first.asset);
  struct Step {
    const char* what;
    std::optional<std::pair<ManifestFields, std::string>> release;
    std::vector<std::string> args;
    int code;
    const char* promotion_or_error;
    std::string bytes_after;
    bool updated;
  };
  const ManifestFields second_fields = fields('2', 11, {std::string(40, '1')});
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
    const std::string before = installed();
    auto result = update(step.args);
    ASSERT_EQ(result.exit_code, step.code) << result.out << result.err;
    const json record = last(result);
    if (step.code == 0) {
      EXPECT_EQ(record["data"]["promotion"], step.promotion_or_error);
      EXPECT_EQ(record["data"]["updated"], step.updated);
      EXPECT_EQ(record["data"]["current"], sha(before));
      EXPECT_EQ(record["data"]["available"], sha(step.bytes_after));
    } else {
      EXPECT_EQ(record["error"], step.promotion_or_error);
    }
    EXPECT_EQ(installed(), step.bytes_after);
  }
  const json receipt = json::parse(env_.temp().read("bin/tavrel.promotion.json"));
  EXPECT_EQ(receipt["action"], "promote");
  ASSERT_EQ(receipt["history"].size(), 4u);
  EXPECT_EQ(receipt["history"][2]["action"], "rollback");
  EXPECT_EQ(receipt["history"][2]["reason"], "incident 12");
  EXPECT_FALSE(env_.temp().exists("bin/tavrel.promotion.json.pending"));
}

}  // namespace
}  // namespace tavrel
