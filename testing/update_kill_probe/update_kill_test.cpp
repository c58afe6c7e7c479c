// A real promotion killed with SIGKILL after each of its file operations, and an update killed
// while the server holds its download halfway: the binary's folder holds the old release or the
// new one, and the next run ends with the new one.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/test_ca.hpp"

// Runs real updates against a loopback server that offers signed releases, and compares the
// binary's folder before and after a kill. Each test publishes and installs an old release, then
// publishes a new one that names the old as its ancestor. The first test uses the probe program,
// which kills itself after a chosen file operation; the second starts the real program and kills
// it from outside while its download hangs.
extern char** environ;

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using testing::ManifestFields;
using testing::Reply;

constexpr std::string_view kAsset = "tavrel-linux-x86_64";

// Maps each file name to its bytes, so two folder states compare with ==. The lock file is left
// out, since its presence says nothing about which release is installed. Permission bits aren't
// recorded.
std::map<std::string, std::string> files_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  files.erase("tavrel.promotion.lock");
  return files;
}

class UpdateKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(env_.config_dir());
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/cosign.pub", key_.public_pem());
    server_.on("GET", "/api/version", Reply{404, "{}"});
  }

  // The source id is one character repeated 40 times, so '1' stands for "111…1" and a later
  // release can list it in `older`. The manifest's digest is computed from the same bytes the
  // server hands out, so the two agree.
  void publish(char source, std::uint64_t iid, std::vector<std::string> older, const std::string& asset) {
    ManifestFields f;
    f.source_sha = std::string(40, source);
    f.older_ancestors = std::move(older);
    f.pipeline_iid = iid;
    f.assets = {{std::string(kAsset), sha256_hex(asset)}};
    const auto files = testing::sign_release(key_, f);
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, files.manifest});
    server_.on("GET", "/cli/" + std::string(kAsset), Reply{200, asset, "application/octet-stream"});
  }

  // With nullopt the kill variable isn't added and the update is expected to run to its end.
  testing::ProgramResult probe(std::optional<std::size_t> kill_after) {
    const Env base = env_.build();
    Env::Vars vars = base.vars();
    if (kill_after) vars["TAVREL_TEST_KILL_AFTER_OPERATION"] = std::to_string(*kill_after);
    return testing::ProgramDriver(testing::binary_dir() + "/testing/update_kill_probe/tavrel_update_kill_probe")
        .run({"--bin", bin_.string(), "--from", server_.url() + "/cli"}, Env(vars, base.cwd()));
  }

  // The order of these fields matters: the server is built from the authority, the folder from the
  // environment, and the binary's path from the folder.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::TestKey key_;
  testing::EnvBuilder env_;
  fs::path folder_ = env_.temp().mkdir("bin");
  fs::path bin_ = folder_ / "tavrel";
  std::string old_asset_ = "#!/bin/sh\necho old\n";
  std::string new_asset_ = "#!/bin/sh\necho new\n" + std::string(4096, '#');
};

TEST_F(UpdateKill, AKillAfterAnyFileOperationLeavesTheOldOrTheNewReleaseAndTheRerunFinishes) {
  publish('1', 10, {}, old_asset_);
  env_.temp().write("bin/tavrel", old_asset_, 0755);
  // An unkilled run installs the first release properly, so the starting state includes the
  // promotion record that belongs to the old binary.
  ASSERT_EQ(probe(std::nullopt).exit_code, 0);
  const auto anchored = files_of(folder_);
  publish('2', 11, {std::string(40, '1')}, new_asset_);
  const SigningKey key = *parse_signing_key(key_.public_pem());
  std::size_t k = 1;
  // Each round kills one operation later than the last. When k exceeds the number of operations,
  // the probe ends normally and the loop stops.
  for (;; ++k) {
    SCOPED_TRACE("killed after operation " + std::to_string(k));
    // Every round starts from the same state, because the previous one ended with the new release
    // installed. The modes are given again since the snapshot holds only bytes.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove(entry.path());
    for (const auto& [name, bytes] : anchored) env_.temp().write("bin/" + name, bytes, name == "tavrel" ? 0755 : 0644);
    auto killed = probe(k);
    if (killed.term_signal == 0) {
      ASSERT_EQ(killed.exit_code, 0) << killed.out;
      break;
    }
    ASSERT_EQ(killed.term_signal, SIGKILL);
    const auto left = files_of(folder_);
    ASSERT_TRUE(left.count("tavrel"));
    const std::string& bytes = left.at("tavrel");
    ASSERT_TRUE(bytes == old_asset_ || bytes == new_asset_) << "the binary is partial";
    // While the old binary is in place, its record must be the old one too, or the installed
    // release would no longer match its receipt.
    if (bytes == old_asset_) {
      EXPECT_EQ(left.at("tavrel.promotion.json"), anchored.at("tavrel.promotion.json"));
    }
    // The rerun starts from whatever the kill left behind, with no cleaning up in between.
    auto rerun = probe(std::nullopt);
    ASSERT_EQ(rerun.exit_code, 0) << rerun.out << rerun.err;
    EXPECT_EQ(env_.temp().read("bin/tavrel"), new_asset_);
    EXPECT_EQ(env_.temp().mode("bin/tavrel"), 0755u);
    EXPECT_TRUE(verify_installed_binary(bin_, key)) << "the receipt verifies for the new bytes";
    // The map yields names in sorted order, so this comparison also shows that no temporary file
    // survived the rerun.
    std::vector<std::string> names;
    for (const auto& [name, _] : files_of(folder_)) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"tavrel", "tavrel.promotion.json"}));
  }
  // k is the first number that killed nothing, so k - 1 kill points were tried; a value of 8 means
  // seven.
  EXPECT_GE(k, 8u) << "every operation of the promotion was a kill point";
}

TEST_F(UpdateKill, AKillDuringAStalledDownloadChangesNothingBesideTheBinary) {
  publish('1', 10, {}, old_asset_);
  env_.temp().write("bin/tavrel", old_asset_, 0755);
  ASSERT_EQ(probe(std::nullopt).exit_code, 0);
  publish('2', 11, {std::string(40, '1')}, new_asset_);
  Reply stalled{200, "", "application/octet-stream"};
  // The header promises all 4115 bytes but only the first 2057 are sent, and the connection stays
  // open, so the client keeps waiting for the rest.
  stalled.headers = {{"Content-Length", std::to_string(new_asset_.size())}};
  stalled.chunks = {new_asset_.substr(0, new_asset_.size() / 2)};
  stalled.hold_open = true;
  server_.on("GET", "/cli/" + std::string(kAsset), stalled);
  const auto before = files_of(folder_);
  // Counted before the start, because the server's log already holds the requests of the first
  // install.
  const std::size_t asked = server_.requests().size();

  const std::string program = testing::tavrel_program().string();
  std::vector<std::string> words = {program, "update", "--json", "--bin", bin_.string(), "--from", server_.url() + "/cli"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, so that vector must be complete before they are
  // taken and must not change until the spawn. The same goes for `vars` below.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  const Env env = env_.build();
  for (const auto& [name, value] : env.vars()) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  // SHA256SUMS, its signature, release.json, then the asset.
  ASSERT_TRUE(server_.wait_for_requests(asked + 4, std::chrono::seconds(20)));
  // If another request was among the four, the asset may not have been asked for yet; wait for one
  // more at a time until it is the latest.
  while (server_.requests().back().path != "/cli/" + std::string(kAsset))
    ASSERT_TRUE(server_.wait_for_requests(server_.requests().size() + 1, std::chrono::seconds(20)));
  kill(pid, SIGKILL);
  int status = 0;
  // Waiting makes sure the process is gone before its folder is compared, and collects its exit
  // status.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(files_of(folder_), before);
}

}  // namespace
}  // namespace tavrel
