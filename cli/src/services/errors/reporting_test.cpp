// The error-report settings: what the portal's answer gives, how the file is kept, and the one
// decision whether reports are on.

#include "cli/src/services/errors/reporting.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

constexpr const char* kReportingCliDsn = "https://pub123@errors.lab.example/7";
// The port and the extra path segment make this the fuller form; its project id is the last
// segment, 9.
constexpr const char* kReportingDesktopDsn = "https://pub456@errors.lab.example:8443/base/9";

// The refused rows each miss one part: no user, an empty host, an empty project, no path at all, a
// foreign scheme, a port above 65535 or one that isn't a number.
TEST(ReportingTest, DsnForms) {
  struct Case {
    std::string dsn;
    bool valid;
  } cases[] = {
      {kReportingCliDsn, true},          {kReportingDesktopDsn, true},
      {"http://k@h/1", true},   {"https://k:secret@h/1", true},
      {"https://h/1", false},   {"https://k@/1", false},
      {"https://k@h/", false},  {"https://k@h", false},
      {"ftp://k@h/1", false},   {"https://k@h:99999/1", false},
      {"https://k@h:x/1", false}, {"not a dsn", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(is_valid_dsn(c.dsn), c.valid);
  }
}

// Each row pairs a portal address with an answer, because the result depends on both: the address
// supplies the front of the tunnel URL and, when the answer names no environment text, the host to
// use instead.
TEST(ReportingTest, SettingsFromThePortalsAnswer) {
  // With only the CLI's DSN present, the accepted rows also show that one program's DSN is enough.
  const nlohmann::json dsns = {{"cli", kReportingCliDsn}};
  struct Case {
    std::string name, portal;
    nlohmann::json answer;
    std::optional<Reporting> expected;
  } cases[] = {
      {"one trailing slash, cli only, host as environment", "https://portal.lab:8443/",
       {{"errors_tunnel", "/api/errors/tunnel"}, {"errors_dsns", dsns}},
       Reporting{"https://portal.lab:8443/api/errors/tunnel", std::nullopt, kReportingCliDsn, "portal.lab"}},
      {"environment named", "https://portal.lab",
       {{"errors_tunnel", "/t"}, {"errors_dsns", dsns}, {"errors_environment", "prod"}},
       Reporting{"https://portal.lab/t", std::nullopt, kReportingCliDsn, "prod"}},
      {"null environment falls back to the host", "https://portal.lab/x",
       {{"errors_tunnel", "/t"}, {"errors_dsns", dsns}, {"errors_environment", nullptr}},
       Reporting{"https://portal.lab/x/t", std::nullopt, kReportingCliDsn, "portal.lab"}},
      {"tunnel of one slash", "https://portal.lab//",
       {{"errors_tunnel", "/"}, {"errors_dsns", dsns}},
       Reporting{"https://portal.lab/", std::nullopt, kReportingCliDsn, "portal.lab"}},
      {"both DSNs", "portal-without-scheme",
       {{"errors_tunnel", "/t"}, {"errors_dsns", {{"cli", kReportingCliDsn}, {"desktop", kReportingDesktopDsn}}}},
       Reporting{"portal-without-scheme/t", kReportingDesktopDsn, kReportingCliDsn, std::nullopt}},
      {"tunnel to another host", "https://p", {{"errors_tunnel", "//evil/t"}, {"errors_dsns", dsns}},
       std::nullopt},
      {"tunnel as a full URL", "https://p",
       {{"errors_tunnel", "https://evil/t"}, {"errors_dsns", dsns}}, std::nullopt},
      {"tunnel not a text", "https://p", {{"errors_tunnel", 5}, {"errors_dsns", dsns}}, std::nullopt},
      {"no DSN parses", "https://p",
       {{"errors_tunnel", "/t"}, {"errors_dsns", {{"cli", "x"}, {"desktop", "https://h/1"}}}},
       std::nullopt},
      {"not an object", "https://p", nlohmann::json::array(), std::nullopt},
  };
  // Whole Reporting values are compared, so a row also fails when a field that should stay empty
  // gets filled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_error_report_settings(c.portal, c.answer), c.expected);
  }
}

// Compares the exact text first, then reads it back, so a change to the layout shows even when the
// parser would still accept it.
TEST(ReportingTest, FileTextKeepsKeyOrderAndReadsBack) {
  Reporting reporting{"https://p/t", std::nullopt, kReportingCliDsn, "lab"};
  const std::string text = reporting_file_text(reporting);
  EXPECT_EQ(text, "{\n  \"tunnel\": \"https://p/t\",\n  \"desktop\": null,\n  \"cli\": \"" +
                      std::string(kReportingCliDsn) + "\",\n  \"environment\": \"lab\"\n}");
  EXPECT_EQ(parse_reporting_text(text), reporting);
  // An unknown key is skipped and the missing ones stay empty, which equals a Reporting with
  // nothing but a tunnel.
  EXPECT_EQ(parse_reporting_text(R"({"extra":1,"tunnel":"u"})"), (Reporting{"u"}));
  // The tunnel is the one required key. The next check differs: there the tunnel is present, and a
  // number in place of a text rejects the whole file.
  EXPECT_EQ(parse_reporting_text(R"({"cli":"x"})"), std::nullopt);
  EXPECT_EQ(parse_reporting_text(R"({"tunnel":"u","cli":3})"), std::nullopt);
  EXPECT_EQ(parse_reporting_text("not json"), std::nullopt);
}

class ReportStatusTest : public ::testing::Test {
 protected:
  // Writes through reporting_file_text, so these tests feed the decision the same layout that the
  // program stores.
  void write_settings(const Reporting& reporting) {
    env_.temp().write("config/error-reports.json", reporting_file_text(reporting));
  }
  // Builds the environment anew at each call, so changes made to `env_` between calls take effect.
  ReportStatus status(ReportSide side) {
    return error_report_status(env_.build(), env_.config_dir(), side);
  }
  testing::EnvBuilder env_;
};

// Where several reasons could apply, the row expects the one checked first: with the variable set
// and no settings file, the answer is the variable and not the missing tracker.
TEST_F(ReportStatusTest, ReasonsInTheirOrder) {
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    std::optional<std::string> config;
    bool settings;
    std::string_view why;  // empty: on
  } cases[] = {
      {"variable wins over a missing file", "1", std::nullopt, false, kOffByVariable},
      {"any other value turns off", "false", std::nullopt, true, kOffByVariable},
      {"zero does not", "0", std::nullopt, true, ""},
      {"empty does not", "", std::nullopt, true, ""},
      {"setting off", std::nullopt, R"({"error_reports":false})", true, kOffBySetting},
      {"setting on", std::nullopt, R"({"error_reports":true})", true, ""},
      {"no settings file", std::nullopt, std::nullopt, false, kOffNoTracker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable and the folder outlive a loop pass, so both are reset here; otherwise one row's
    // switch or file would decide the next row.
    env_.unset("TAVREL_NO_ERROR_REPORTS");
    if (c.variable) env_.set("TAVREL_NO_ERROR_REPORTS", *c.variable);
    std::filesystem::remove_all(env_.config_dir());
    if (c.config) env_.temp().write("config/config.json", *c.config);
    if (c.settings) write_settings({"https://p/t", std::nullopt, kReportingCliDsn, "lab"});
    auto got = status(ReportSide::kCli);
    // An empty `why` in the table stands for on, and the reason itself must be empty then as well.
    EXPECT_EQ(got.on(), c.why.empty());
    EXPECT_EQ(got.why, c.why);
    if (got.on()) {
      EXPECT_EQ(got.dsn, kReportingCliDsn);
    }
  }
}

TEST_F(ReportStatusTest, EachSideNeedsItsOwnDsn) {
  // The settings load, but only the desktop has a DSN, so the CLI is off for want of a DSN and not
  // for want of a tracker.
  write_settings({"https://p/t", kReportingDesktopDsn, std::nullopt, std::nullopt});
  EXPECT_EQ(status(ReportSide::kCli).why, kOffNoDsn);
  auto desktop = status(ReportSide::kDesktop);
  ASSERT_TRUE(desktop.on());
  EXPECT_EQ(desktop.dsn, kReportingDesktopDsn);
  // A stored DSN that no longer parses counts as none.
  write_settings({"https://p/t", "garbage", std::nullopt, std::nullopt});
  EXPECT_EQ(status(ReportSide::kDesktop).why, kOffNoDsn);
}

// A folder where a file should be reads as no file: reports are off or on as without it, and
// nothing throws (the decision runs before every command, outside its error handling).
TEST_F(ReportStatusTest, AFolderInAFilesPlaceIsNoFile) {
  // The two files fail in different directions: without the stored settings reports are off, while
  // without the config file the setting falls back to on.
  struct Case {
    std::string name, folder;
    std::string_view why;  // empty: on
  } cases[] = {
      {"settings file", "error-reports.json", kOffNoTracker},
      {"config file", "config.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(env_.config_dir());
    // Valid settings are written for both rows, so in the second one only the config file is a
    // folder and reports stay on.
    write_settings({"https://p/t", std::nullopt, kReportingCliDsn, "lab"});
    std::filesystem::remove_all(env_.config_dir() / c.folder);
    // Creating the child `x` makes the folder along with it and leaves it non-empty.
    std::filesystem::create_directories(env_.config_dir() / c.folder / "x");
    ReportStatus got;
    ASSERT_NO_THROW(got = status(ReportSide::kCli));
    EXPECT_EQ(got.why, c.why);
    // Holds in both rows: the setting defaults to true whether the config file is absent or is a
    // folder.
    EXPECT_TRUE(error_reports_setting(env_.config_dir()));
  }
}

// The body decides the effect, not the status: JSON with settings is stored, JSON without them
// removes the file even under a 500, and HTML leaves everything alone.
TEST(SaveErrorReportSettingsTest, WritesRemovesOrKeepsTheFile) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    enum { kWritten, kRemoved, kKept } effect;
  } cases[] = {
      {"settings", 200,
       R"({"errors_tunnel":"/api/errors/tunnel","errors_dsns":{"cli":")" + std::string(kReportingCliDsn) +
           R"("}})",
       Case::kWritten},
      {"no tracker, status not looked at", 500, R"({"something":"else"})", Case::kRemoved},
      {"a proxy's error page", 502, "<html>Bad Gateway</html>", Case::kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder env;
    // The old content isn't valid JSON, so settings that load afterwards must come from the new
    // answer, and an unchanged "old" proves that nothing was written.
    env.temp().write("config/error-reports.json", "old");
    testing::LoopbackServer server;
    server.on("GET", "/api/config", testing::Reply{c.status, c.body});
    // The trailing slash added to the portal address must not show up as a double slash in the
    // stored tunnel.
    save_error_report_settings(curl_client_factory(), std::nullopt, server.url() + "/", env.config_dir());
    // One request also shows that the loopback address passed the destination check, which
    // otherwise returns before asking anything.
    ASSERT_EQ(server.requests().size(), 1u);
    switch (c.effect) {
      case Case::kWritten:
        // The answer names no environment, so the host of the server's address is expected there,
        // without its port.
        EXPECT_EQ(load_error_report_settings(env.config_dir()),
                  (Reporting{server.url() + "/api/errors/tunnel", std::nullopt, kReportingCliDsn, "127.0.0.1"}));
        break;
      case Case::kRemoved:
        EXPECT_FALSE(env.temp().exists("config/error-reports.json"));
        break;
      case Case::kKept:
        EXPECT_EQ(env.temp().read("config/error-reports.json"), "old");
        break;
    }
  }
}

}  // namespace
}  // namespace tavrel
