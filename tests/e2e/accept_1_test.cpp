// The run frame, the settings and error reporting as a user meets them: records byte for byte,
// usage errors and help answers, `config` on disk, the reasons `errors status` gives, and which
// failures leave for the tracker, scrubbed.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

constexpr const char* kNext = "tavrel --help, or tavrel describe --json";
constexpr const char* kRequestId = "accept-run-0001";

class FrameE2eTest : public ::testing::Test {
 protected:
  EnvBuilder env_{{{"TAVREL_REQUEST_ID", kRequestId}}};
};

// One failure record, byte for byte: sorted keys, compact, UTF-8 as is, only the quotation
// mark, the backslash and control characters escaped (lower-case \u00XX), one flushed line.
TEST_F(FrameE2eTest, FailureRecordBytesAndHumanForm) {
  const std::string value = "é→\x01\x1f\t\"\\\x7f";
  auto json = run_tavrel({"config", "set", "default_workspace", value, "--json"}, env_.build());
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            "{\"code\":2,\"data\":null,\"error\":\"é→\\u0001\\u001f\\t\\\"\\\\\x7f is not a workspace "
            "name (lowercase letters, digits and dashes)\",\"next\":null,\"ok\":false,"
            "\"request_id\":\"accept-run-0001\",\"type\":\"result\",\"warnings\":[]}\n");

  auto human = run_tavrel({"config", "set", "default_workspace", "Ann"}, env_.build());
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err,
            "error: Ann is not a workspace name (lowercase letters, digits and dashes)\n"
            "request id: accept-run-0001\n");
}

// Every kind of usage error is one failure record with code 2 and the same next hint, in JSON
// wherever --json stands (even after "--"), and as three lines on standard error without it.
TEST_F(FrameE2eTest, UsageErrorsAreOneFailureRecord) {
  struct Case {
    const char* name;
    Args args;
    const char* error_starts;
  } cases[] = {
      {"unknown word", {"--json", "frobnicate"}, "unrecognized subcommand 'frobnicate'"},
      {"unknown option", {"config", "--bogus", "--json"}, "unexpected argument '--bogus' found"},
      {"missing value", {"login", "--wait", "--json"}, "a value is required for '--wait <HANDLE>'"},
      {"missing subcommand", {"errors", "--json"}, ""},
      {"missing arguments", {"config", "set", "update_channel", "--json"},
       "the following required arguments were not provided"},
      {"minus sign before a number", {"login", "--wait", "h", "--timeout=-5", "--json"},
       "invalid value '-5' for '--timeout <SECONDS>'"},
      {"fraction", {"login", "--wait", "h", "--timeout", "1.5", "--json"},
       "invalid value '1.5' for '--timeout <SECONDS>'"},
      {"hexadecimal number", {"login", "--wait", "h", "--timeout=0x10", "--json"},
       "invalid value '0x10' for '--timeout <SECONDS>'"},
      {"number too large", {"login", "--wait", "h", "--timeout", "18446744073709551616", "--json"},
       "invalid value '18446744073709551616' for '--timeout <SECONDS>'"},
      {"version after a command word", {"config", "--version", "--json"},
       "unexpected argument '--version' found"},
      {"--json only after --", {"config", "set", "a", "b", "c", "--", "--json"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_tavrel(c.args, env_.build());
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, "");
    auto records = result.json_lines();
    ASSERT_EQ(records.size(), 1u) << result.out;
    const auto& record = records[0];
    EXPECT_EQ(record["code"], 2);
    EXPECT_EQ(record["ok"], false);
    EXPECT_EQ(record["next"], kNext);
    EXPECT_EQ(record["request_id"], kRequestId);
    const std::string error = record["error"];
    EXPECT_EQ(error.rfind(c.error_starts, 0), 0u) << error;
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.front(), '\n');
    EXPECT_NE(error.back(), '\n');
  }
  auto human = run_tavrel({"frobnicate"}, env_.build());
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(human.err.rfind("error: unrecognized subcommand 'frobnicate'", 0), 0u);
  EXPECT_NE(human.err.find(std::string("\nnext: ") + kNext + "\nrequest id: " + kRequestId + "\n"),
            std::string::npos);
}

// Help and version answer on standard output with exit code 0, as text even under --json.
TEST_F(FrameE2eTest, HelpAnswersAreTextOnStandardOutput) {
  struct Case {
    Args args;
    const char* starts;
    const char* holds;
  } cases[] = {
      {{"-h"}, "Tavrel development environments", "More commands (admin, lab, automation)"},
      {{"--json", "--help", "--json"}, "Tavrel development environments", "\nGet started:\n"},
      {{"help", "--all", "--json"}, "Tavrel development environments", "\nAutomation and plumbing:\n"},
      {{"config", "--help"}, "Show or change the CLI's settings", "Usage: tavrel config"},
      {{"help", "config", "set"}, "Change a setting", "Usage: tavrel config set [OPTIONS] <KEY> <VALUE>"},
      {{"errors", "-h", "--json"}, "Crash and error reports to the lab's tracker", "status"},
      {{"help", "vm"}, "A local Windows VM", "Usage: tavrel vm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto result = run_tavrel(c.args, env_.build());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out.rfind(c.starts, 0), 0u) << result.out;
    EXPECT_NE(result.out.find(c.holds), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("\"type\":\"result\""), std::string::npos);
  }
  // Only the full help holds the admin groups, and its name column is 14 wide.
  auto full = run_tavrel({"-h", "--all"}, env_.build());
  EXPECT_NE(full.out.find("\n  check-packages  "), std::string::npos);
  EXPECT_NE(full.out.find("\n  git-credential  "), std::string::npos);
  auto brief = run_tavrel({"help"}, env_.build());
  EXPECT_EQ(brief.out.find("\nAdmins:\n"), std::string::npos);
  EXPECT_NE(brief.out.find("\n  components  What"), std::string::npos);
}

class ConfigE2eTest : public FrameE2eTest {
 protected:
  std::string file() const { return env_.temp().read("config/config.json"); }
};

// The file on disk after each change: exact layout, declared key order, a private folder, no
// temporary file left behind.
TEST_F(ConfigE2eTest, ChangesLandInTheExactLayout) {
  for (Args change : {Args{"error_reports", "false"}, Args{"get_url", " https://get.lab.example/cli/ "},
                      Args{"update_channel", "stable"}, Args{"default_workspace", "ann-2"}}) {
    SCOPED_TRACE(change[0]);
    auto result = run_tavrel({"config", "set", change[0], change[1], "--json"}, env_.build());
    EXPECT_EQ(result.exit_code, 0) << result.out;
  }
  EXPECT_EQ(file(),
            "{\n  \"default_workspace\": \"ann-2\",\n  \"update_channel\": \"stable\",\n"
            "  \"get_url\": \"https://get.lab.example\",\n  \"error_reports\": false\n}");
  EXPECT_EQ(env_.temp().mode("config"), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(env_.config_dir()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "config.lock"}));

  auto shown = run_tavrel({"config"}, env_.build());
  EXPECT_EQ(shown.out,
            "default_workspace = ann-2\nupdate_channel = stable\nget_url = https://get.lab.example\n"
            "error_reports = off\n");
}

// Two runs that set two settings at the same moment (two terminals, the desktop's beside a
// person's) both keep theirs: neither writes back a file read before the other's change.
TEST_F(ConfigE2eTest, TwoRunsAtOnceKeepBothChanges) {
  for (int pair = 0; pair < 12; ++pair) {
    SCOPED_TRACE(pair);
    std::filesystem::remove(env_.config_dir() / "config.json");
    const std::string workspace = "ws-" + std::to_string(pair);
    BackgroundProgram first(tavrel_program(), {"config", "set", "default_workspace", workspace}, env_.build());
    BackgroundProgram second(tavrel_program(), {"config", "set", "error_reports", "off"}, env_.build());
    const int first_status = first.wait();
    const int second_status = second.wait();
    ASSERT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0);
    ASSERT_TRUE(WIFEXITED(second_status) && WEXITSTATUS(second_status) == 0);
    EXPECT_EQ(file(), "{\n  \"default_workspace\": \"" + workspace + "\",\n  \"error_reports\": false\n}");
  }
}

// A file that is broken, holds a key twice or names a third channel shows as no settings;
// the next change replaces it with a file that holds only that change. A refused value
// leaves the file untouched.
TEST_F(ConfigE2eTest, UnreadableFilesReadAsEmpty) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not JSON", "{\"default_workspace\":\"x\""},
      {"duplicate key", "{\"default_workspace\":\"x\",\"default_workspace\":\"y\"}"},
      {"third channel", "{\"default_workspace\":\"x\",\"update_channel\":\"nightly\"}"},
      {"wrong type", "{\"default_workspace\":\"x\",\"error_reports\":\"off\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.temp().write("config/config.json", c.text);
    auto shown = run_tavrel({"config", "--json"}, env_.build());
    auto records = shown.json_lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["data"]["config"], nlohmann::json::object());
    auto refused = run_tavrel({"config", "set", "update_channel", "Beta"}, env_.build());
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(file(), c.text);
    auto changed = run_tavrel({"config", "set", "update_channel", "beta"}, env_.build());
    EXPECT_EQ(changed.exit_code, 0);
    EXPECT_EQ(file(), "{\n  \"update_channel\": \"beta\"\n}");
  }
}

// Reports of the program and of the desktop app, with a loopback tunnel that must hear only
// what the tracker may get.
class ReportsE2eTest : public ::testing::Test {
 protected:
  void write_settings(const std::string& relative, const nlohmann::json& desktop,
                      const nlohmann::json& cli) {
    env_.temp().write(relative, nlohmann::ordered_json{{"tunnel", tunnel_.url() + "/tunnel"},
                                                       {"desktop", desktop},
                                                       {"cli", cli},
                                                       {"environment", "lab"}}
                                    .dump(2));
  }
  nlohmann::json status() {
    auto result = run_tavrel({"errors", "status", "--json"}, env_.build());
    EXPECT_EQ(result.exit_code, 0);
    auto records = result.json_lines();
    return records.size() == 1 ? records[0]["data"] : nlohmann::json();
  }
  EnvBuilder env_{{{"USER", "jo.ann"}}};
  LoopbackServer tunnel_;
};

// The first reason that applies wins, in the order the variable, the setting, the tracker,
// the program's own DSN.
TEST_F(ReportsE2eTest, StatusGivesTheFirstReasonThatApplies) {
  constexpr const char* kDsn = "https://pub1@errors.example/1";
  struct Case {
    const char* name;
    const char* variable;  // nullptr: unset
    const char* setting;   // nullptr: no config.json
    bool settings_file;
    nlohmann::json cli;
    nlohmann::json why;
  } cases[] = {
      {"variable over all", "1", "off", false, nullptr, "turned off by TAVREL_NO_ERROR_REPORTS"},
      {"any other value", "false", nullptr, true, kDsn, "turned off by TAVREL_NO_ERROR_REPORTS"},
      {"zero is not off", "0", "off", true, kDsn,
       "turned off: tavrel config set error_reports on turns them back on"},
      {"empty is not off", "", nullptr, false, kDsn,
       "the portal has no error tracker, or tavrel login has not run since it has one"},
      {"no key in the DSN", nullptr, "on", true, "https://errors.example/1",
       "the portal takes no reports of this program"},
      {"on", nullptr, "on", true, kDsn, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env_.config_dir());
    if (c.variable) {
      env_.set("TAVREL_NO_ERROR_REPORTS", c.variable);
    } else {
      env_.unset("TAVREL_NO_ERROR_REPORTS");
    }
    if (c.setting) {
      ASSERT_EQ(run_tavrel({"config", "set", "error_reports", c.setting}, env_.build()).exit_code, 0);
    }
    if (c.settings_file) write_settings("config/error-reports.json", nullptr, c.cli);
    auto data = status();
    EXPECT_EQ(data["why"], c.why);
    EXPECT_EQ(data["on"], c.why.is_null());
    EXPECT_EQ(data["available"], c.settings_file);
    EXPECT_EQ(data["cli"], c.why.is_null() ? c.cli : nlohmann::json());
  }
  EXPECT_TRUE(tunnel_.requests().empty());
}

// A command that refuses (its own exit code 2) or is not there yet (7) reports nothing; a
// usage error neither. Only the write failure (exit code 1) leaves, scrubbed, tagged with the
// command words alone, and once: the tunnel's error is not retried and changes nothing.
TEST_F(ReportsE2eTest, OnlyUnexpectedFailuresLeaveScrubbed) {
  tunnel_.on("POST", "/tunnel", Reply{502});
  const auto config = env_.home() / "cfg";
  env_.set("TAVREL_CONFIG_DIR", config.string());
  write_settings("home/cfg/error-reports.json", nullptr, "https://pub1@errors.example/1");
  for (const Args& args : {Args{"config", "set", "default_workspace", "Jo.Ann"},
                           Args{"config", "set", "colour", "blue"}, Args{"vm", "up", "--json"},
                           Args{"config", "sett", "a", "b"}}) {
    SCOPED_TRACE(args[2]);
    auto result = run_tavrel(args, env_.build());
    EXPECT_NE(result.exit_code, 1);
    EXPECT_NE(result.exit_code, 0);
  }
  EXPECT_TRUE(tunnel_.requests().empty());

  std::filesystem::create_directories(config / "config.json");
  auto result = run_tavrel({"--json", "config", "set", "default_workspace", "jo-ann"}, env_.build());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_EQ(result.json_lines().size(), 1u);
  ASSERT_TRUE(tunnel_.wait_for_requests(1, 5s));
  auto requests = tunnel_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  const auto payload_at = body.find('\n', body.find('\n') + 1) + 1;
  auto event = nlohmann::json::parse(body.substr(payload_at));
  EXPECT_EQ(event["tags"], (nlohmann::json{{"command", "config set"}}));
  EXPECT_EQ(event["exception"]["values"][0]["type"], "failure");
  EXPECT_EQ(body.find(env_.home().string()), std::string::npos) << body;
  EXPECT_EQ(body.find(env_.temp().path().string()), std::string::npos) << body;
  EXPECT_EQ(body.find("jo.ann"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::testing
