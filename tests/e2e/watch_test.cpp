// `issues dispatch --watch` through the built program. Its passes come from the start, the
// stream's first connection, a portal event and the fallback, and a SIGTERM ends it after the
// pass in progress. Run from a copy whose file an update replaces while it runs: with the signed
// receipt of the new bytes and its unit enabled and active, the watcher asks once to be
// restarted and ends; started again onto the old bytes it does not ask a second time; a unit
// that is not active defers it, said once.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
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
    // The installed program's modules beside it; the program itself is put in place below.
    ::tavrel::testing::copy_tavrel_program(copy_);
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
  // The newer bytes with their receipt, once the watcher asks for its first token. Both are
  // written beforehand and moved in place there, the program first: writing the program's
  // hundreds of megabytes takes long enough under load that a pass would see the receipt
  // beside the old bytes.
  void update_while_running() {
    ManifestFields fields;
    fields.assets = {{std::string(platform_asset()), sha256_hex(newer_)}};
    const ReleaseFiles files = sign_release(key_, fields);
    const fs::path program_next = copy_.string() + ".update";
    const fs::path receipt_next = copy_.string() + ".promotion.update";
    std::ofstream(program_next, std::ios::binary) << newer_;
    fs::permissions(program_next, fs::perms(0755));
    std::ofstream(receipt_next) << receipt_text(files, files, fields);
    server_.on("POST", "/token", [this, program_next, receipt_next](const RecordedRequest&) {
      if (!updated_.exchange(true)) {
        fs::rename(program_next, copy_);
        fs::rename(receipt_next, copy_.string() + ".promotion.json");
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

// The watcher's pass records (the step "pass" of the kit's journal file), in order.
std::vector<json> pass_records(const fs::path& journal) {
  std::vector<json> found;
  std::istringstream lines(read_bytes(journal));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("ARGS ")) continue;
    const json record = json::parse(line, nullptr, false);
    if (record.is_object() && record.value("step", "") == "pass") found.push_back(record);
  }
  return found;
}

using WatchE2eTest = WatchPromotionE2eTest;

TEST_F(WatchE2eTest, PassesComeFromTheStartTheStreamAnEventAndTheFallback) {
  env_.set("TAVREL_WATCH_RELOAD_UPDATES", "0");
  const fs::path journal = env_.temp().file("system-journal");
  // The stream answers once the first pass has its record; its head is the reconnection, and
  // its event comes well after the pass that the reconnection made has begun.
  server_.on("GET", "/api/events/stream", [journal](const RecordedRequest&) {
    for (int i = 0; i < 400 && pass_records(journal).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Reply stream{200, "", "text/event-stream"};
    stream.chunks = {": open\n\n", "id: 41\ndata: {\"kind\":\"issue.updated\",\"id\":\"e1\"}\n\n"};
    stream.chunk_interval = std::chrono::milliseconds(1500);
    stream.hold_open = true;
    return stream;
  });
  const ProgramResult run = ProgramDriver(tavrel_program())
                                .run({"issues", "dispatch", "--watch", "--label", "agent::ready", "--debounce-secs",
                                      "0", "--fallback-secs", "2", "--passes", "4", "--json"},
                                     env_.build(), {}, std::chrono::seconds(60));
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(result_data(run), json({{"watch", true}, {"passes", 4}, {"reload_requested", false}, {"promotion", nullptr}}));
  std::vector<std::string> causes;
  for (const json& record : pass_records(journal)) causes.push_back(record["cause"]);
  EXPECT_EQ(causes, (std::vector<std::string>{"start", "reconnect", "event issue.updated e1", "fallback"})) << run.out;
  // Each pass's wake is in the loop-metrics spool beside the dispatch journal.
  std::vector<std::string> wakes;
  std::istringstream spool(read_bytes(env_.temp().file("state/tavrel/loop-metrics/events.jsonl")));
  for (std::string line; std::getline(spool, line);)
    if (const json record = json::parse(line, nullptr, false); record.is_object() && record.value("type", "") == "wake")
      wakes.push_back(record["cause"]);
  EXPECT_EQ(wakes, (std::vector<std::string>{"start", "reconnect", "event", "fallback"}));
}

TEST_F(WatchE2eTest, SigtermDuringAPassEndsThePassThenTheWatcher) {
  env_.set("TAVREL_WATCH_RELOAD_UPDATES", "0").set("TAVREL_QUOTAS_URL", server_.url() + "/quotas");
  std::atomic<bool> in_pass{false};
  server_.on("GET", "/quotas", [&](const RecordedRequest&) {
    in_pass = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return Reply{200, "[]"};
  });
  BackgroundProgram watcher(tavrel_program(),
                            {"issues", "dispatch", "--watch", "--label", "agent::ready", "--debounce-secs", "0",
                             "--fallback-secs", "60", "--json"},
                            env_.build());
  for (int i = 0; i < 400 && !in_pass; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(in_pass);
  ASSERT_EQ(::kill(watcher.pid(), SIGTERM), 0);
  const std::string out = watcher.read_to_end();
  const int status = watcher.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find(R"("passes":1)"), std::string::npos) << out;
  EXPECT_EQ(pass_records(env_.temp().file("system-journal")).size(), 1u) << "the pass in progress ran to its end";
}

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
  update_while_running();
  unit("enabled", "active");
  // Enough passes that the update, which waits for the stream's first token, lands before the
  // last one however late the token comes under load.
  const ProgramResult again = watch(6);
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
