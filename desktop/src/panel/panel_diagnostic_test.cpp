/*
 * Checks the desktop app's diagnostic report from the doctor's answer to the issue link that comes
 * back. A scripted fake stands in for the command-line program: a test sets the answers of the
 * doctor and the report commands, calls the panel and then reads the fake's call log. The usual
 * path is a preview whose title, body and road are handed back to the send, which goes ahead while
 * the report still matches. Masking, table cells and failure answers are also tested directly,
 * without a panel.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// Pins the masking rules one text at a time: a home directory becomes ~ whoever owns it, an email
// address becomes [email], a pipe becomes a slash, and a line break becomes one space, with \r\n
// counted as one break.
TEST(PanelDiagnostic, SummariesLoseWhatIsPersonal) {
  const MachineNames names{"ana-pc", "ana"};
  struct Case {
    std::string text;
    std::string masked;
  };
  // The near misses matter as much as the hits: a@b has no dot in its domain and stays, double
  // spaces are not squeezed, and quotes or brackets around a match survive.
  const std::vector<Case> cases = {
      {"C:\\Users\\ana\\Documents|x", "~\\Documents/x"},
      {"/home/bob", "~"},
      {"see /home/bob/.config and /Users/carl/x", "see ~/.config and ~/x"},
      {"c:\\users\\dana and C:/Users/eve/y", "~ and ~/y"},
      {"ana on ana-pc", "[user] on [machine]"},
      {"line one\nline two", "line one line two"},
      {"from PowerShell\r\nline two\rthree", "from PowerShell line two three"},
      {"@handle a@b nobody@example.com", "@handle a@b [email]"},
      {"mail: (x.y+z@mail.example.org), next", "mail: ([email]), next"},
      {"two  spaces", "two  spaces"},
      {"'/home/fay' \"/home/gus\"", "'~' \"~\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_personal_paths(c.text, names), c.masked);
  }
  // A name of two bytes would mask half the report: it is not kept.
  const Env short_names({{"USER", "al"}, {"USERNAME", "al"}, {"HOSTNAME", "box1"}}, "/");
  const MachineNames kept = machine_and_user_names(short_names);
  EXPECT_EQ(kept.user, std::nullopt);
  EXPECT_EQ(kept.machine, "box1");
  EXPECT_EQ(mask_personal_paths("al on box1", kept), "al on [machine]");
}

// The doctor's answer with one failing GitLab check, and the report commands' answers.
struct DiagnosticFixture : PanelFixture {
  // The gitlab check is ok, which makes GitLab the road of the report; the pipe in the vpn summary
  // has to show up as a slash in the table.
  DiagnosticFixture() {
    fake.answer("doctor --no-workspace",
                R"({"type":"result","ok":true,"code":0,"data":{"overall":"connected","checks":[{"id":"vpn","state":"ok","summary":"up for ana | fine"},{"id":"gitlab","state":"ok","summary":"linked"}]}})");
  }
};

// What the page was shown of the preview, which Send gives back.
nlohmann::json shown(PanelFixture& f) {
  auto preview = f.call("diagnostic_preview");
  // A function that returns a value cannot use ASSERT, so a failed preview is recorded here and an
  // empty object goes back.
  EXPECT_TRUE(preview) << preview.error();
  if (!preview) return nlohmann::json::object();
  return {{"title", preview->at("title")}, {"body", preview->at("body")}, {"via", preview->at("via")}};
}

TEST(PanelDiagnostic, PreviewIsTheReportThatWouldGo) {
  DiagnosticFixture f;
  auto preview = f.call("diagnostic_preview");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->at("title"), "Desktop diagnostic: connected");
  EXPECT_EQ(preview->at("via"), "gitlab");
  EXPECT_EQ(preview->at("repo"), "tavrel/tavrel");
  const std::string body = preview->at("body");
  // The body is compared in two pieces because the app's version sits between them: the start up
  // to App, then the text from the CLI line on.
  EXPECT_TRUE(body.starts_with("Sent from the Tavrel desktop app (Diagnostic).\n\n- App: ")) << body;
  EXPECT_NE(body.find("\n- CLI: unknown\n- System: linux\n- Overall: `connected`\n\n| Check | State | Summary |\n|---|---|---|\n"
                      "| vpn | ok | up for ana / fine |\n| gitlab | ok | linked |\n"),
            std::string::npos)
      << body;
  // The page's copy of a check is masked like the table's, and a check for which the doctor names
  // no action carries null.
  EXPECT_EQ(preview->at("checks")[0], nlohmann::json({{"id", "vpn"}, {"state", "ok"}, {"summary", "up for ana / fine"}, {"action", nullptr}}));
}

// Decides when the portal stands in for GitLab: a refusal with gitlab_not_connected or forbidden
// moves the report there, while rate_limited is handed to the page as it is.
TEST(PanelDiagnostic, GitLabRefusalFallsBackToThePortalOnce) {
  struct Case {
    std::string name;
    std::string gitlab;
    std::string portal;  // empty: the portal is not asked
    nlohmann::json answer;
  };
  // In the third row the portal itself answers gitlab_not_connected, and that must not start
  // another round.
  const std::vector<Case> cases = {
      {"filed in GitLab", R"({"type":"result","ok":true,"code":0,"data":{"issue":{"web_url":"https://g/1"},"created":true}})", "",
       {{"url", "https://g/1"}, {"created", true}, {"via", "gitlab"}}},
      {"not connected: the portal files it", R"({"type":"result","ok":false,"code":3,"error":"no","data":{"code":"gitlab_not_connected"}})",
       R"({"type":"result","ok":true,"code":0,"data":{"issue":{"web_url":"https://p/2"},"created":true}})",
       {{"url", "https://p/2"}, {"created", true}, {"via", "portal"}}},
      {"the portal refuses too", R"({"type":"result","ok":false,"code":3,"error":"no","data":{"code":"forbidden"}})",
       R"({"type":"result","ok":false,"code":7,"error":"portal unreachable","data":{"code":"gitlab_not_connected"}})",
       {{"failed", "unreachable"}, {"detail", "portal unreachable"}, {"retry_after", nullptr}}},
      {"another refusal is the answer", R"({"type":"result","ok":false,"code":5,"error":"nope","data":{"code":"rate_limited","retry_after":30}})", "",
       {{"failed", "rate_limited"}, {"detail", "nope"}, {"retry_after", 30}}},
  };
  // Steps one character past a hit and goes on, so a repeated send would be counted, which a plain
  // find would not show.
  const auto count = [](const std::string& calls, const std::string& words) {
    std::size_t n = 0;
    for (std::size_t at = calls.find(words); at != std::string::npos; at = calls.find(words, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture gives each case an empty call log, which the exact counts below depend on.
    DiagnosticFixture f;
    // The report's words hold its body and the time: the fake answers them by their first two.
    f.fake.answer("@report file", c.gitlab);
    if (!c.portal.empty()) f.fake.answer("@report diagnostic", c.portal);
    auto sent = f.call("diagnostic_send", shown(f));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, c.answer);
    const std::string calls = f.fake.calls();
    EXPECT_EQ(count(calls, "report file --repo tavrel/tavrel --finding desktop-diagnostic-"), 1u) << calls;
    // Zero here proves that a filed or rate-limited report did not also go to the portal.
    EXPECT_EQ(count(calls, "report diagnostic --title Desktop diagnostic: connected"), c.portal.empty() ? 0u : 1u) << calls;
    EXPECT_NE(calls.find("--environment desktop-linux --version"), std::string::npos);
  }
  // A failing GitLab check sends it through the portal at once.
  DiagnosticFixture f;
  // Replaces the fixture's answer before the preview is taken, so preview and send agree on the
  // portal and nothing counts as changed.
  f.fake.answer("doctor --no-workspace",
                R"({"type":"result","ok":true,"code":0,"data":{"overall":"degraded","checks":[{"id":"gitlab","state":"warn","summary":"x"}]}})");
  f.fake.answer("@report diagnostic", R"({"type":"result","ok":true,"code":0,"data":{"created":false}})");
  // The portal's answer names no issue, so the url is null and created is passed on as false.
  EXPECT_EQ(f.call("diagnostic_send", shown(f)).value(), nlohmann::json({{"url", nullptr}, {"created", false}, {"via", "portal"}}));
  EXPECT_EQ(count(f.fake.calls(), "report file"), 0u);
}

// Checks that change between Prepare and Send: nothing goes, and the report as it would go
// now comes back to be shown; its title and its road may have changed too.
TEST(PanelDiagnostic, SendAfterAChangedCheckSendsNothingAndShowsTheNewReport) {
  DiagnosticFixture f;
  const nlohmann::json was = shown(f);
  // The doctor's answer changes after the preview was taken. The raw string needs the delimiter x
  // because the summary ends in a bracket followed by a quote, which would close a plain one.
  f.fake.answer("doctor --no-workspace",
                R"x({"type":"result","ok":true,"code":0,"data":{"overall":"degraded","checks":[{"id":"git","state":"fail","summary":"cannot reach build7.corp.internal (10.20.30.40)"},{"id":"gitlab","state":"fail","summary":"x"}]}})x");
  // Both roads would accept the report, so an empty log further down means the send held back and
  // was not merely refused.
  f.fake.answer("@report file", R"({"type":"result","ok":true,"code":0,"data":{"issue":{"web_url":"https://g/1"},"created":true}})");
  f.fake.answer("@report diagnostic", R"({"type":"result","ok":true,"code":0,"data":{"created":true}})");
  auto answer = f.call("diagnostic_send", was);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->at("changed"), true);
  EXPECT_EQ(answer->at("title"), "Desktop diagnostic: degraded");
  EXPECT_EQ(answer->at("via"), "portal");
  // An internal host name and address are no home path, email or user name, so masking leaves them
  // in the row.
  EXPECT_NE(answer->at("body").get<std::string>().find("| git | fail | cannot reach build7.corp.internal (10.20.30.40) |"),
            std::string::npos);
  EXPECT_EQ(f.fake.calls().find("report"), std::string::npos) << f.fake.calls();
  // The new report, once shown, is what goes.
  const nlohmann::json now = {{"title", answer->at("title")}, {"body", answer->at("body")}, {"via", answer->at("via")}};
  // The doctor still says degraded, so this time the report matches what was shown and goes out.
  auto sent = f.call("diagnostic_send", now);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("via"), "portal");
  EXPECT_NE(f.fake.calls().find("report diagnostic --title Desktop diagnostic: degraded"), std::string::npos) << f.fake.calls();
}

// The body goes in a file only the person may read, never on the command line, and the file is
// gone after the send; a peer's issue link is kept only as an https address.
TEST(PanelDiagnostic, TheBodyGoesInAPrivateFileAndOnlyAnHttpsLinkComesBack) {
  struct Case {
    std::string name;
    // Raw JSON, spliced into the answer as it stands, so a row can give a number instead of a
    // text.
    std::string web_url;
    nlohmann::json url;
  };
  const Case cases[] = {
      {"https", R"("https://gitlab.example/t/t/-/issues/7")", "https://gitlab.example/t/t/-/issues/7"},
      {"an editor's handler", R"("vscode://vscode.git/clone?url=https://evil.example/r.git")", nullptr},
      {"plain http", R"("http://gitlab.example/1")", nullptr},
      {"not a text", "7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticFixture f;
    const nlohmann::json was = shown(f);
    // The fake waits for the file named looked, which holds the send open while the test inspects
    // the body file.
    f.fake.answer("@report file", "@wait looked\n" R"({"type":"result","ok":true,"code":0,"data":{"issue":{"web_url":)" +
                                      c.web_url + R"(},"created":true}})");
    auto pending = f.start("diagnostic_send", was);
    std::optional<std::filesystem::path> file;
    // Polls for up to 10 seconds (1000 rounds of 10 ms) until the log shows a report with a word
    // after --body-file.
    for (int i = 0; i < 1000 && !file; ++i) {
      for (const auto& words : f.fake.words()) {
        const auto at = std::find(words.begin(), words.end(), "--body-file");
        if (!words.empty() && words[0] == "report" && at != words.end() && at + 1 != words.end()) file = *(at + 1);
      }
      if (!file) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(file) << f.fake.calls();
    // The space after --body keeps --body-file from matching.
    EXPECT_EQ(f.fake.calls().find("--body "), std::string::npos) << f.fake.calls();
    std::error_code ec;
    // Masking with perms::all compares the nine permission bits and no others; the file must be
    // 0600.
    EXPECT_EQ(std::filesystem::status(*file, ec).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream in(*file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), was.at("body").get<std::string>());
    f.fake.dir().write("looked", "");
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto sent = pending.get();
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->at("url"), c.url);
    EXPECT_FALSE(std::filesystem::exists(*file));
  }
}

// Every text of the doctor's answer in the report is a table cell of one row, masked: an id, a
// state or an overall word cannot add a row or a heading, nor end the code it is quoted in.
TEST(PanelDiagnostic, EveryCellOfTheReportIsMadeSafe) {
  DoctorReport report;
  // The backquote turns into an apostrophe, since the overall word stands in backquotes in the
  // body and would otherwise close them.
  report.overall = "ok`\n# Pwned | x";
  report.checks.push_back({.id = "vpn|x\n| evil | ok | row", .state = "ok\r\nbad", .summary = "fine"});
  const auto [title, body] = diagnostic_body(report, "1.0", MachineNames{});
  EXPECT_EQ(title, "Desktop diagnostic: ok' # Pwned / x");
  EXPECT_NE(body.find("- Overall: `ok' # Pwned / x`\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n| vpn/x / evil / ok / row | ok bad | fine |\n"), std::string::npos) << body;
}

// Result code 4 beats the code in the data, a known code in the data beats the other result codes,
// and without one the result code decides: 7 with rate_limited gives rate_limited, 7 with an array
// gives unreachable. Codes are matched by letter case.
TEST(PanelDiagnostic, FailureAnswerByTheFirstRuleThatHolds) {
  struct Case {
    int code;
    nlohmann::json data;
    std::string failed;
  };
  const std::vector<Case> cases = {
      {4, {{"code", "rate_limited"}}, "signed_out"},
      {5, {{"code", "gitlab_not_configured"}}, "not_configured"},
      {7, {{"code", "not_configured"}}, "not_configured"},
      {7, {{"code", "rate_limited"}}, "rate_limited"},
      {5, nullptr, "refused"},
      {7, nlohmann::json::array(), "unreachable"},
      {1, {{"code", "Rate_Limited"}}, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump() + " " + std::to_string(c.code));
    ResultEnvelope record;
    record.code = c.code;
    record.data = c.data;
    record.error = "why";
    record.next = "tavrel login";
    const auto answer = send_failure_answer(record);
    EXPECT_EQ(answer.at("failed"), c.failed);
    EXPECT_EQ(answer.at("detail"), "why (next: tavrel login)");
  }
}

}  // namespace
}  // namespace tavrel::desktop
