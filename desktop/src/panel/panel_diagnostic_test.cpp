#include <gtest/gtest.h>

#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

TEST(PanelDiagnostic, SummariesLoseWhatIsPersonal) {
  const MachineNames names{"ana-pc", "ana"};
  struct Case {
    std::string text;
    std::string masked;
  };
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
  DiagnosticFixture() {
    fake.answer("doctor --no-workspace",
                R"({"type":"result","ok":true,"code":0,"data":{"overall":"connected","checks":[{"id":"vpn","state":"ok","summary":"up for ana | fine"},{"id":"gitlab","state":"ok","summary":"linked"}]}})");
  }
};

TEST(PanelDiagnostic, PreviewIsTheReportThatWouldGo) {
  DiagnosticFixture f;
  auto preview = f.call("diagnostic_preview");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->at("title"), "Desktop diagnostic: connected");
  EXPECT_EQ(preview->at("via"), "gitlab");
  EXPECT_EQ(preview->at("repo"), "tavrel/tavrel");
  const std::string body = preview->at("body");
  EXPECT_TRUE(body.starts_with("Sent from the Tavrel desktop app (Diagnostic).\n\n- App: ")) << body;
  EXPECT_NE(body.find("\n- CLI: unknown\n- System: linux\n- Overall: `connected`\n\n| Check | State | Summary |\n|---|---|---|\n"
                      "| vpn | ok | up for ana / fine |\n| gitlab | ok | linked |\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(preview->at("checks")[0], nlohmann::json({{"id", "vpn"}, {"state", "ok"}, {"summary", "up for ana / fine"}, {"action", nullptr}}));
}

TEST(PanelDiagnostic, GitLabRefusalFallsBackToThePortalOnce) {
  struct Case {
    std::string name;
    std::string gitlab;
    std::string portal;  // empty: the portal is not asked
    nlohmann::json answer;
  };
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
  const auto count = [](const std::string& calls, const std::string& words) {
    std::size_t n = 0;
    for (std::size_t at = calls.find(words); at != std::string::npos; at = calls.find(words, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticFixture f;
    // The report's words hold its body and the time: the fake answers them by their first two.
    f.fake.answer("@report file", c.gitlab);
    if (!c.portal.empty()) f.fake.answer("@report diagnostic", c.portal);
    auto sent = f.call("diagnostic_send");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, c.answer);
    const std::string calls = f.fake.calls();
    EXPECT_EQ(count(calls, "report file --repo tavrel/tavrel --finding desktop-diagnostic-"), 1u) << calls;
    EXPECT_EQ(count(calls, "report diagnostic --title Desktop diagnostic: connected"), c.portal.empty() ? 0u : 1u) << calls;
    EXPECT_NE(calls.find("--environment desktop-linux --version"), std::string::npos);
  }
  // A failing GitLab check sends it through the portal at once.
  DiagnosticFixture f;
  f.fake.answer("doctor --no-workspace",
                R"({"type":"result","ok":true,"code":0,"data":{"overall":"degraded","checks":[{"id":"gitlab","state":"warn","summary":"x"}]}})");
  f.fake.answer("@report diagnostic", R"({"type":"result","ok":true,"code":0,"data":{"created":false}})");
  EXPECT_EQ(f.call("diagnostic_send").value(), nlohmann::json({{"url", nullptr}, {"created", false}, {"via", "portal"}}));
  EXPECT_EQ(count(f.fake.calls(), "report file"), 0u);
}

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
