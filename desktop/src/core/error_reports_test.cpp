#include "desktop/src/core/error_reports.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

TEST(ErrorReports, StartOnlyWhenTheProgramSaysSo) {
  struct Case {
    std::string name;
    nlohmann::json data;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"on", {{"on", true}, {"desktop", "https://key@tracker.example/api/7"}, {"environment", "lab"}}, true},
      {"plain http", {{"on", true}, {"desktop", "http://key:secret@tracker.example/prefix/7"}}, true},
      {"off", {{"on", false}, {"desktop", "https://key@tracker.example/7"}}, false},
      {"no address", {{"on", true}, {"desktop", nullptr}}, false},
      {"ftp", {{"on", true}, {"desktop", "ftp://key@tracker.example/7"}}, false},
      {"no project", {{"on", true}, {"desktop", "https://key@tracker.example/"}}, false},
      {"not an object", "on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultEnvelope status;
    status.ok = true;
    status.data = c.data;
    auto options = error_report_options(CliResult(status));
    EXPECT_EQ(options.has_value(), c.starts);
    if (options && c.name == "on") {
      EXPECT_EQ(options->environment, "lab");
      EXPECT_EQ(options->address, "https://key@tracker.example/api/7");
    }
  }
  EXPECT_FALSE(error_report_options(std::unexpected(CliRunError{CliRunError::Kind::kTimedOut, {}, std::nullopt})));
  struct EnvCase {
    Env::Vars vars;
    bool wanted;
  };
  for (const auto& c : std::vector<EnvCase>{{{}, true},
                                            {{{"TAVREL_NO_ERROR_REPORTS", ""}}, true},
                                            {{{"TAVREL_NO_ERROR_REPORTS", "0"}}, true},
                                            {{{"TAVREL_NO_ERROR_REPORTS", "1"}}, false},
                                            {{{"TAVREL_NO_ERROR_REPORTS", "no"}}, false}}) {
    EXPECT_EQ(error_reports_wanted(Env(c.vars, "/")), c.wanted);
  }
}

TEST(ErrorReports, EnvelopesAreHandedToTheProgram) {
  testing::FakeTavrel fake;
  fake.answer("errors send", "@stdin\n");
  Cli cli;
  cli.path = testing::FakeTavrel::program();
  ErrorReportTransport transport(cli);
  EXPECT_TRUE(transport.flush(std::chrono::milliseconds(0)));
  const ErrorReportOptions options{"https://key@tracker.example/7", "0.8.0-dev+a84d84999", std::nullopt};
  const nlohmann::json event = crash_event("boom", options);
  const std::string envelope = event_envelope_text(event, options.address);
  transport.send(envelope);
  transport.send(envelope);
  EXPECT_TRUE(transport.flush(std::chrono::seconds(60)));
  EXPECT_EQ(fake.calls(), "errors send --json\nerrors send --json\n");
  EXPECT_EQ(fake.read("stdin.txt"), envelope + envelope);
  EXPECT_EQ(event["exception"]["values"][0]["value"], "boom");
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  Cli missing;
  missing.path = "/nonexistent/tavrel";
  ErrorReportTransport lost(missing);
  lost.send(envelope);
  // A report that cannot be started is counted out at once by its own thread.
  EXPECT_TRUE(lost.flush(std::chrono::seconds(5)));
}

TEST(ErrorReports, CrashLocationFrame) {
  struct Case {
    std::string file;
    std::string expect;
  };
  for (const auto& c : std::vector<Case>{{"src\\panel", "portal/desktop/src/panel"},
                                         {"src/tray", "portal/desktop/src/tray"},
                                         {"desktop/src/app/entry.cpp", "portal/desktop/src/app/entry.cpp"},
                                         {"elsewhere\\x.cpp", "elsewhere/x.cpp"}}) {
    EXPECT_EQ(report_file_path(c.file), c.expect);
  }
  const ErrorReportOptions options{"https://key@tracker.example/7", "0.8.0-dev+a84d84999", std::nullopt};
  auto event = add_panic_location(crash_event("boom", options), "src\\panel", 12, 4);
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"],
            (nlohmann::json::array({{{"filename", "portal/desktop/src/panel"}, {"lineno", 12}, {"colno", 4},
                                     {"in_app", true}}})));
  const nlohmann::json bare{{"message", "no exception"}};
  EXPECT_EQ(add_panic_location(bare, "src/x", 1, std::nullopt), bare);
}

TEST(ErrorReports, PageStackLinesBecomeFrames) {
  struct Case {
    std::string line;
    std::optional<nlohmann::json> frame;
  };
  const std::vector<Case> cases = {
      {"    at render (/site.js:12:5)",
       nlohmann::json{{"filename", "portal/desktop/ui/site.js"}, {"lineno", 12}, {"colno", 5}, {"function", "render"}, {"in_app", true}}},
      {"h@/vendor/lib.module.js:1:2033",
       nlohmann::json{{"filename", "portal/desktop/ui/lib.module.js"}, {"lineno", 1}, {"colno", 2033}, {"function", "h"}, {"in_app", true}}},
      {"at tavrel://app/x/page.mjs:+7:x\r",
       nlohmann::json{{"filename", "portal/desktop/ui/page.mjs"}, {"lineno", 7}, {"in_app", true}}},
      {"at new Thing (/a.js:1:1)", nlohmann::json{{"filename", "portal/desktop/ui/a.js"}, {"lineno", 1}, {"colno", 1}, {"in_app", true}}},
      {"at caf\xC3\xA9 (/a.js:1:1)", nlohmann::json{{"filename", "portal/desktop/ui/a.js"}, {"lineno", 1}, {"colno", 1}, {"in_app", true}}},
      {"at <anonymous>.$x_1 (/a.js:2:3)",
       nlohmann::json{{"filename", "portal/desktop/ui/a.js"}, {"lineno", 2}, {"colno", 3}, {"function", "<anonymous>.$x_1"}, {"in_app", true}}},
      {"index.html:3:1", std::nullopt},
      {"at f (/a.js:3)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(page_stack_frame(c.line), c.frame);
  }
  const ErrorReportOptions options{"https://key@tracker.example/7", "0.8.0", std::nullopt};
  const auto event = page_error_event("Error", std::string(1200, 'm'), "Error: x\n at f (/a.js:1:2)\nnothing\n", options);
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "error");
  EXPECT_EQ(exception["value"].get<std::string>().size(), 1000u);
  EXPECT_EQ(exception["stacktrace"]["frames"].size(), 1u);
  EXPECT_EQ(event["tags"], nlohmann::json({{"side", "ui"}}));
  const auto rejection = page_error_event("unhandledrejection", "no", "", options);
  EXPECT_EQ(rejection["exception"]["values"][0]["type"], "unhandledrejection");
  EXPECT_FALSE(rejection["exception"]["values"][0].contains("stacktrace"));
}

// A report leaves this computer: whatever text it carries, a page's or the program's, shows no
// secret value, as the log's line of the same error does not.
TEST(ErrorReports, NoReportCarriesASecretValue) {
  const ErrorReportOptions options{"https://key@tracker.example/7", "0.8.0", std::nullopt};
  const std::string text = "sign-in failed: password=hunter2 with Authorization: Bearer eyJabc and glpat-abcdef";
  const std::vector<std::pair<std::string, nlohmann::json>> events = {
      {"a page's error", page_error_event("error", text, "", options)},
      {"a page's rejection", page_error_event("unhandledrejection", text, "", options)},
      {"a tray's warning", tray_warning_event(text, "auto_update", options)},
      {"a crash", crash_event(text, options)},
  };
  for (const auto& [name, event] : events) {
    SCOPED_TRACE(name);
    const std::string sent = event_envelope_text(event, options.address);
    for (const char* secret : {"hunter2", "eyJabc", "glpat-abcdef"}) EXPECT_EQ(sent.find(secret), std::string::npos) << secret;
    EXPECT_NE(sent.find("sign-in failed: password=[hidden]"), std::string::npos);
  }
  EXPECT_EQ(page_error_log_text("error", text).find("hunter2"), std::string::npos);
}

TEST(ErrorReports, APageErrorIsOneLineMarkedAsThePages) {
  struct Case {
    std::string name;
    std::string kind;
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"plain", "error", "x is undefined", R"(page: reports an error "error": "x is undefined")"},
      {"a forged line of the program's own", "error", "oops\n1767000000 cannot start the tray: gone",
       R"(page: reports an error "error": "oops\n1767000000 cannot start the tray: gone")"},
      {"a carriage return and a line break in the kind", "a\r\nb", "m", R"(page: reports an error "a\r\nb": "m")"},
      {"a direction override", "error", "abc\u202Edef", R"(page: reports an error "error": "abc\u{202e}def")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_error_log_text(c.kind, c.message), c.line);
  }
  const std::string long_line = page_error_log_text("error", std::string(5000, 'm'));
  EXPECT_LT(long_line.size(), 1100u);
  EXPECT_EQ(long_line.find('\n'), std::string::npos);
}

TEST(ErrorReports, APageSendsAtMostTenReports) {
  testing::FakeTavrel fake;
  fake.answer("errors status", R"({"type":"result","ok":true,"code":0,"data":{"on":true,"desktop":"https://key@tracker.example/7"}})");
  fake.answer("errors send", "@stdin\n");
  Cli cli;
  cli.path = testing::FakeTavrel::program();
  start_error_reports(cli);
  for (int i = 0; i < 11; ++i) catch_page_errors("error", "boom " + std::to_string(i), "");
  const auto sends = [&] {
    const std::string calls = fake.calls();
    std::size_t n = 0;
    for (std::size_t at = calls.find("errors send"); at != std::string::npos; at = calls.find("errors send", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 500 && sends() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sends(), 10u);
  EXPECT_EQ(fake.read("stdin.txt").find("boom 10"), std::string::npos);
  EXPECT_NE(fake.read("stdin.txt").find("boom 9"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::desktop
