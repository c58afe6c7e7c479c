// `portal` against a loopback portal, the device identifier file on a real folder, and the
// report's rules and answer shapes as tables.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/portal_info/portal_info.hpp"
#include "testing/fake_clock.hpp"
#include "testing/portal_family_fixture.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Canonical form: lower case, with the version digit 4 opening the third group and a variant
// digit, 8, opening the fourth.
const char* kId = "0123abcd-4567-4def-8901-23456789abcd";

// A report that passes the rules as it stands; the tests spoil one field at a time, so that a
// refusal points at that field.
json report(std::string label = "laptop") {
  return {{"cli", {{"source_sha", nullptr}, {"version", "1.2.3-dev+abc"}}},
          {"device_id", kId},
          {"label", std::move(label)},
          {"vpn", {{"connected", nullptr}, {"expected_management", nullptr}, {"installed", false}, {"login", "unknown"}}}};
}

class PortalInfoTest : public testing::PortalFamilyTest {
 protected:
  // Registers the real grammar and the real command, so `run` below takes the path a typed command
  // line takes.
  PortalInfoTest() : PortalFamilyTest({{"portal", add_portal_grammar, run_portal_command, true}}) {}

  std::filesystem::path id_file() const { return env_.config_dir() / "device-id"; }
};

TEST_F(PortalInfoTest, VersionEntryAndSetupTexts) {
  // Not signed in yet: `version` ends with 4, while a bare `portal` is a usage error, 2.
  EXPECT_EQ(run({"portal", "version"}).error().code, 4);
  EXPECT_EQ(run({"portal"}).error().code, 2);
  sign_in();
  server_.on("GET", "/api/version", Reply{200, R"({"version":"1.4.2"})"});
  ASSERT_EQ(run({"portal", "version"}), 0);
  EXPECT_EQ(out_.text(), "1.4.2 (-)\n");
  // `git` has no url and shows "-". The second id is 5 characters but 7 bytes, so padding by bytes
  // would pull its status two columns to the left.
  server_.on("GET", "/api/entry", Reply{200, R"({"services":[{"id":"git","status":"ok"},{"id":"größe","status":"ok","url":"u"}],"status_error":"timeout"})"});
  ASSERT_EQ(run({"portal", "entry"}), 0);
  EXPECT_EQ(out_.text(), "git              ok  -\ngröße            ok  u\nstatus unreadable: timeout\n");
  server_.on("GET", "/api/entry", Reply{200, R"({"services":[]})"});
  ASSERT_EQ(run({"portal", "entry"}), 0);
  EXPECT_EQ(out_.text(), "no services\n");
  // One check for each word: `git` passes and its fix must not be printed, `ca` has a string for
  // `ok` and so is "unknown", and its numeric detail prints as 3. The stray `x` must survive in
  // the --json data.
  const std::string checks =
      R"({"checks":[{"id":"vpn","ok":false,"detail":"down","fix":{"command":"tavrel vpn up"}},)"
      R"({"id":"git","ok":true,"detail":"fine","fix":{"command":"x"}},{"id":"ca","ok":"yes","detail":3}],"x":1})";
  server_.on("GET", "/api/me/setup", Reply{200, checks});
  ASSERT_EQ(run({"portal", "setup"}), 0);
  EXPECT_EQ(out_.text(), "fail     vpn  down\n         fix: tavrel vpn up\nok       git  fine\nunknown  ca  3\n");
  ASSERT_EQ(run({"--json", "portal", "setup"}, true), 0);
  EXPECT_EQ(json::parse(out_.text()).at("data"), json::parse(checks));

  // The portal's texts stay on the line the program gives them: a line break in one starts no
  // line (a check, a fix) of its own.
  server_.on("GET", "/api/entry", Reply{200, R"({"services":[{"id":"g\nh","status":"ok\nfix: x","url":"u\nv"}],"status_error":"t\nu"})"});
  ASSERT_EQ(run({"portal", "entry"}), 0);
  EXPECT_EQ(out_.text(), "g h              ok fix: x  u v\nstatus unreadable: t u\n");
  // The id imitates a passed check after its line break; on one line it stays part of the failed
  // row, and the command cannot fake a second row either.
  server_.on("GET", "/api/me/setup",
             Reply{200, R"({"checks":[{"id":"v\nok       all","ok":false,"detail":"d\ne","fix":{"command":"c\nok x"}}]})"});
  ASSERT_EQ(run({"portal", "setup"}), 0);
  EXPECT_EQ(out_.text(), "fail     v ok       all  d e\n         fix: c ok x\n");
  server_.on("GET", "/api/version", Reply{200, R"({"version":"1\n2","commit":"c\nd"})"});
  ASSERT_EQ(run({"portal", "version"}), 0);
  EXPECT_EQ(out_.text(), "1 2 (c d)\n");
}

TEST_F(PortalInfoTest, ReportDeviceMakesOneIdentifierAndSendsTheReport) {
  sign_in();
  json stored;
  // `stored` is captured by reference and overwritten by each request, so the later assertions
  // look at the latest report. The added `extra` shows that unknown fields of an answer are let
  // through.
  server_.on("POST", "/api/me/device-reports", [&stored](const testing::RecordedRequest& request) {
    stored = json::parse(request.body);
    return Reply{200, json{{"report", stored}, {"received_at", "now"}, {"freshness", "fresh"}, {"extra", 1}}.dump()};
  });
  ASSERT_EQ(run({"portal", "setup", "report-device", "--label", "my pc"}), 0);
  EXPECT_EQ(out_.text(), std::string(kDeviceReportNote) + "\n");
  std::ifstream in(id_file());
  const std::string id((std::istreambuf_iterator<char>(in)), {});
  // The whole file is compared, so this also proves that the identifier is written without a line
  // end.
  EXPECT_TRUE(is_canonical_device_id(id)) << id;
  struct stat st {};
  ASSERT_EQ(::stat(id_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(stored.at("device_id"), id);
  EXPECT_EQ(stored.at("label"), "my pc");
  // No Netbird on this computer.
  EXPECT_EQ(stored.at("vpn"),
            json({{"connected", false}, {"expected_management", nullptr}, {"installed", false}, {"login", "unknown"}}));
  ASSERT_EQ(run({"--json", "portal", "setup", "report-device", "--label", "my pc"}, true), 0);
  // The second run finds the file of the first and sends the same identifier again.
  EXPECT_EQ(stored.at("device_id"), id);
  EXPECT_EQ(json::parse(out_.text()).at("data").at("extra"), 1);

  // Inside a workspace Netbird is not looked at.
  const auto workspace = env_.config_dir().parent_path() / "workspace";
  std::filesystem::create_directories(workspace);
  std::ofstream(workspace / "workspace.env") << "TAVREL_WORKSPACE=ws-1\n";
  env_.set("TAVREL_WORKSPACE_DIR", workspace.string());
  ASSERT_EQ(run({"portal", "setup", "report-device", "--label", "x"}), 0);
  // `installed` is null here, not false as above: nothing was probed, so nothing is claimed.
  EXPECT_EQ(stored.at("vpn"), json({{"connected", nullptr}, {"expected_management", nullptr}, {"installed", nullptr},
                                    {"login", "not_applicable"}}));
}

TEST_F(PortalInfoTest, ABadIdentifierFileOrLabelStopsBeforeAnyRequest) {
  sign_in();
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  // The line end makes 37 bytes, within the size limit, so that file is refused for its form; 65
  // bytes is one over the limit.
  const Case files[] = {
      {"a line end", [](const fs::path& p) { std::ofstream(p) << kId << "\n"; }},
      {"upper case", [](const fs::path& p) { std::ofstream(p) << "0123ABCD-4567-4DEF-8901-23456789ABCD"; }},
      {"65 bytes", [](const fs::path& p) { std::ofstream(p) << std::string(65, 'a'); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link", [](const fs::path& p) {
         // The link's target holds a valid identifier, so the refusal can come only from the link
         // itself.
         std::ofstream(p.string() + ".real") << kId;
         fs::create_symlink(p.string() + ".real", p);
       }},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.name);
    // `remove_all` clears a file, a folder or nothing at all, and takes away a link without
    // touching its target.
    fs::remove_all(id_file());
    c.make(id_file());
    // `symlink_status` does not follow links; `status` would report the target's type and miss a
    // link replaced by a plain file.
    const auto before = fs::symlink_status(id_file()).type();
    auto outcome = run({"portal", "setup", "report-device", "--label", "x"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, "Invalid local device identifier");
    EXPECT_EQ(fs::symlink_status(id_file()).type(), before);
  }
  // Clears the link left by the last case; with it in place the runs below would stop at the
  // identifier and not reach the label.
  fs::remove_all(id_file());
  // A label that cannot be sent fails the assembled report, with nothing sent.
  for (const std::string& label : {std::string(65, 'a'), std::string("   "), std::string("a\tb"), std::string("\xC2\x85")}) {
    // The labels are one byte over the limit, blanks alone, a tab, and U+0085, a control character
    // that takes two bytes in UTF-8.
    SCOPED_TRACE(label);
    auto outcome = run({"portal", "setup", "report-device", "--label", label});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, "Invalid device report fields");
    EXPECT_FALSE(outcome.error().next);
  }
  // Covers both loops above: neither the bad files nor the bad labels led to a request.
  EXPECT_TRUE(server_.requests().empty());
  // The identifier is read before the report is checked: a bad one is named even beside a bad label.
  files[1].make(id_file());
  auto both = run({"portal", "setup", "report-device", "--label", std::string(65, 'a')});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "Invalid local device identifier");
}

TEST(PortalGrammar, TheLabelOptionHasNoHelpOfItsOwn) {
  grammar::Command portal("portal", "");
  add_portal_grammar(portal);
  const grammar::Command* report = portal.find_subcommand("setup")->find_subcommand("report-device");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->about, "Observe this host once and publish informational metadata as yourself");
  ASSERT_EQ(report->args.size(), 1u);
  EXPECT_EQ(report->args[0].long_name, "label");
  EXPECT_EQ(report->args[0].help, "");
}

// Without the lock both threads could find no file and make an identifier of their own. Each
// writes its own string, read after the joins.
TEST_F(PortalInfoTest, TwoRunsAtOnceMakeOneIdentifier) {
  std::string first, second;
  std::thread a([&] { first = *local_device_id(env_.config_dir()); });
  std::thread b([&] { second = *local_device_id(env_.config_dir()); });
  a.join();
  b.join();
  EXPECT_EQ(first, second);
}

TEST_F(PortalInfoTest, TheIdentifierWaitsForTheSessionLockAndNamesALockThatCannotBeTaken) {
  auto taken = lock_session(env_.config_dir());
  ASSERT_TRUE(taken);
  // Kept in an optional so that the lock can be let go in the middle of the test by `reset`.
  std::optional<LockFile> held(std::move(*taken));
  std::atomic<bool> done{false};
  // Starts as an error, so the assertion after the join holds only if the waiter really stored an
  // identifier.
  std::expected<std::string, CommandError> id = std::unexpected(CommandError{});
  std::thread waiter([&] {
    id = local_device_id(env_.config_dir());
    done = true;
  });
  // A waiter slow to start could hide a broken lock for these 300 ms, but cannot fail a working
  // one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // EXPECT and not ASSERT: returning here would destroy a thread that is not joined, which ends
  // the whole process.
  EXPECT_FALSE(done) << "made the identifier while another run held the lock";
  held.reset();  // dropping the guard lets the lock go
  waiter.join();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_TRUE(is_canonical_device_id(*id));

  const std::filesystem::path other = env_.config_dir() / "other";
  // A folder stands where the lock file belongs, so the lock cannot be taken. The system's own
  // words vary, so the test below compares the path in front of them.
  std::filesystem::create_directories(other / "session.lock");
  auto refused = local_device_id(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_TRUE(refused.error().message.starts_with((other / "session.lock").string() + ": ")) << refused.error().message;
  EXPECT_FALSE(std::filesystem::exists(other / "device-id"));
}

TEST(DeviceReportRules, ValidityAndAnswerShapes) {
  EXPECT_TRUE(device_report_is_valid(report()));
  // 64 bytes is the longest label allowed.
  EXPECT_TRUE(device_report_is_valid(report(std::string(64, 'x'))));
  json bad_sha = report();
  bad_sha["cli"]["source_sha"] = "abc";
  json bad_version = report();
  bad_version["cli"]["version"] = "1.0 beta";
  json upper_id = report();
  upper_id["device_id"] = "0123ABCD-4567-4DEF-8901-23456789ABCD";
  // Beside the three spoiled fields, an empty label and one holding DEL, which counts as a control
  // character.
  for (const json& r : {bad_sha, bad_version, upper_id, report(""), report("\x7F")}) EXPECT_FALSE(device_report_is_valid(r));

  // `more` is accepted at this level; the same kind of stray field inside the report is refused
  // further down.
  const json observation{{"report", report()}, {"received_at", "t"}, {"freshness", "stale"}, {"more", true}};
  EXPECT_TRUE(reads_as_device_observation(observation));
  EXPECT_TRUE(reads_as_device_observation(json::array({report(), "t", "fresh"})));
  // In the array form only fields that may be missing can be left off its end.
  json short_vpn = observation;
  short_vpn["report"]["vpn"] = json::array({true, true, nullptr, "valid"});
  EXPECT_TRUE(reads_as_device_observation(short_vpn));
  // The login is the fourth value and may not be left off, so one or three values fail; five are
  // one too many.
  for (const json& vpn : {json::array({true}), json::array({true, true, nullptr}), json::array({true, true, nullptr, "valid", 1})}) {
    SCOPED_TRACE(vpn.dump());
    short_vpn["report"]["vpn"] = vpn;
    EXPECT_FALSE(reads_as_device_observation(short_vpn));
  }
  EXPECT_FALSE(reads_as_device_observation(json::array({report(), "t"})));
  EXPECT_TRUE(reads_as_device_report_list(json{{"devices", json::array()}}));
  EXPECT_TRUE(reads_as_device_report_list(json{{"devices", {observation}}, {"extra", 1}}));
  // Copies the good observation and sets one field of its report: an empty `where` means the
  // report itself, otherwise the object of that name inside it.
  auto with = [&](const char* where, const char* key, json value) {
    json o = observation;
    if (std::string(where).empty()) {
      o["report"][key] = std::move(value);
    } else {
      o["report"][where][key] = std::move(value);
    }
    return o;
  };
  // A stray field is refused at each of the report's levels, as are a login word and a freshness
  // word outside the known ones.
  for (const json& o : {with("", "extra", 1), with("cli", "extra", 1), with("vpn", "extra", 1),
                        with("vpn", "login", "maybe"), json{{"report", report()}, {"received_at", "t"}, {"freshness", "old"}}}) {
    SCOPED_TRACE(o.dump());
    EXPECT_FALSE(reads_as_device_observation(o));
  }
  EXPECT_FALSE(reads_as_device_report_list(json::object()));
  // One bad record refuses the whole list.
  EXPECT_FALSE(reads_as_device_report_list(json{{"devices", {with("vpn", "extra", 1)}}}));
}

}  // namespace
}  // namespace tavrel
