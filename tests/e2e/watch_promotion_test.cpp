// `issues dispatch --watch` run from a copy of the built program whose file an update replaces
// while it runs: with the signed receipt of the new bytes and its unit enabled and active, the
// watcher asks once to be restarted and ends; a watcher started again onto the old bytes does not
// ask a second time; a unit that is not active defers it, said once.

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_lab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUnit = "tavrel-dispatch-watch.service";

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class WatchPromotionE2eTest : public FakeLabTest {
 protected:
  WatchPromotionE2eTest() : vault_(server_) {
    issues_lab::install_machine_identity(env_, server_, gitlab_, vault_);
    env_.set("TAVREL_GITLAB_HOST", server_.url().substr(std::string_view("https://").size()))
        .set("TAVREL_GITLAB_URL", server_.url())
        .set("TAVREL_PORTAL", server_.url())
        .set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_DISPATCH_PROJECT", "g/p")
        .set("PATH", source_dir() + "/testing/fake_programs/worker:/usr/bin:/bin")
        .set("FAKE_WORKER_DIR", env_.temp().mkdir("systemctl").string())
        .set("TAVREL_WATCH_RELOAD_UPDATES", "1")
        .set("TAVREL_CLI_SIGNING_KEY", env_.temp().write("key.pem", key_.public_pem()).string());
    // A quiet stream: the passes come from the start and the fallback.
    server_.on("GET", "/api/events/stream", Reply{200, "", "text/event-stream"});
    copy_ = env_.temp().file("bin/tavrel");
    fs::create_directories(copy_.parent_path());
    built_ = read_bytes(tavrel_program());
    put_program(built_);
    // The update's bytes: the same program with more after it, so that it still runs.
    newer_ = built_ + "\nnewer build\n";
  }

  // `bytes` become the program at the copy's path, replaced whole as an update does.
  void put_program(const std::string& bytes) {
    const fs::path next = copy_.string() + ".next";
    std::ofstream(next, std::ios::binary) << bytes;
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, copy_);
  }
  // The newer bytes with their receipt, once the watcher asks for its first token.
  void update_while_running() {
    server_.on("POST", "/token", [this](const RecordedRequest&) {
      if (!updated_.exchange(true)) {
        ManifestFields fields;
        fields.assets = {{std::string(platform_asset()), sha256_hex(newer_)}};
        const ReleaseFiles files = sign_release(key_, fields);
        std::ofstream(copy_.string() + ".promotion.json") << receipt_text(files, files, fields);
        put_program(newer_);
      }
      return Reply{200, R"({"access_token":"machine-access","expires_in":300})"};
    });
  }
  // What the unit answers to the next (up to eight) is-enabled and is-active calls.
  void unit(const std::string& enabled, const std::string& active) {
    std::string enabled_lines, active_lines;
    for (int i = 0; i < 8; ++i) {
      enabled_lines += enabled + "\n";
      active_lines += active + "\n";
    }
    env_.temp().write(std::string("systemctl/is-enabled.") + kUnit, enabled_lines);
    env_.temp().write(std::string("systemctl/is-active.") + kUnit, active_lines);
  }

  ProgramResult watch(int passes) {
    return ProgramDriver(copy_).run({"issues", "dispatch", "--watch", "--label", "agent::ready", "--debounce-secs", "0",
                                     "--fallback-secs", "1", "--passes", std::to_string(passes), "--json"},
                                    env_.build(), {}, std::chrono::seconds(60));
  }
  static std::vector<json> promotion_records(const ProgramResult& run) {
    std::vector<json> found;
    std::istringstream lines(run.out + run.err);
    for (std::string line; std::getline(lines, line);) {
      const json record = json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("type", "") != "step") continue;
      const json message = json::parse(record.value("message", ""), nullptr, false);
      if (message.is_object() && message.value("step", "") == "cli_promotion") found.push_back(message);
    }
    return found;
  }
  static json result_data(const ProgramResult& run) {
    const auto lines = run.json_lines();
    return lines.empty() ? json() : lines.back().value("data", json());
  }

  FakeVault vault_;
  TestKey key_;
  fs::path copy_;
  std::string built_, newer_;
  std::atomic<bool> updated_{false};
};

TEST_F(WatchPromotionE2eTest, AVerifiedUpdateEndsTheWatchForOneRestartWhichIsNotAskedAgain) {
  unit("enabled", "active");
  update_while_running();
  const ProgramResult first = watch(5);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  const json data = result_data(first);
  EXPECT_EQ(data["reload_requested"], true) << first.out;
  // The update lands while the first passes run: the watch ends after the pass that finds it,
  // and before that only says that the running program has no receipt of its own.
  const auto seen = promotion_records(first);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back()["state"], "reload_ready");
  EXPECT_LE(seen.size(), 2u) << first.out;
  if (seen.size() == 2) {
    EXPECT_EQ(seen[0]["state"], "pending") << seen[0];
  }
  EXPECT_LT(data["passes"].get<int>(), 5) << first.out;
  EXPECT_EQ(data["promotion"]["state"], "reload_ready") << data;
  EXPECT_EQ(data["promotion"]["installed_sha256"], sha256_hex(newer_));
  EXPECT_EQ(data["promotion"]["running_sha256"], sha256_hex(built_));
  EXPECT_NE((first.out + first.err).find("verified CLI installation is ready; the supervisor can restart this watcher"),
            std::string::npos);
  EXPECT_EQ(env_.temp().read("state/tavrel/watch-reload.json"),
            R"({"requested_sha256":")" + sha256_hex(newer_) + R"("})");
  EXPECT_NE(read_bytes(env_.temp().file("systemctl/systemctl.log")).find("--user is-active " + std::string(kUnit)),
            std::string::npos);

  // Started again on the old bytes (no receipt of its own), which the same update then
  // replaces: the request is remembered and not made a second time.
  put_program(built_);
  fs::remove(copy_.string() + ".promotion.json");
  updated_ = false;
  unit("enabled", "active");
  const ProgramResult again = watch(2);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(result_data(again)["reload_requested"], false);
  EXPECT_EQ(result_data(again)["promotion"]["state"], "reload_suppressed") << again.out;
  for (const json& record : promotion_records(again)) EXPECT_NE(record["state"], "reload_ready") << record;
}

TEST_F(WatchPromotionE2eTest, AnInactiveUnitDefersTheRestartAndSaysSoOnce) {
  unit("enabled", "inactive");
  update_while_running();
  const ProgramResult run = watch(4);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(result_data(run)["reload_requested"], false);
  EXPECT_EQ(result_data(run)["passes"], 4);
  // Over four passes the deferral is said once (after, at most, the pending record of the
  // passes before the update landed).
  std::vector<json> deferred;
  for (const json& record : promotion_records(run))
    if (record["state"] == "reload_deferred") deferred.push_back(record);
  ASSERT_EQ(deferred.size(), 1u) << run.out;
  EXPECT_EQ(deferred[0]["reason"], std::string(kUnit) + " is not active under systemd (is-active: inactive); no "
                                                        "restart requested");
  EXPECT_EQ(result_data(run)["promotion"], deferred[0]);
  EXPECT_FALSE(env_.temp().exists("state/tavrel/watch-reload.json"));
}

}  // namespace
}  // namespace tavrel::testing
