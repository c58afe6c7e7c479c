// `issues status` against a fake GitLab on loopback HTTPS and a journal in a private state folder:
// the board in order, merge requests and pipelines where they belong, claims and rounds from the
// journal, the person's and the machine's identity, and nothing printed when a request fails.

#include "cli/src/issues/core/issues_status.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

constexpr std::uint64_t kNow = 1'800'000'000;
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

json event(std::string_view name, std::uint64_t iid, json fields = json::object()) {
  fields["event"] = name;
  fields["project"] = "g/p";
  fields["iid"] = iid;
  return fields;
}

class IssuesStatusTest : public issues_lab::IssuesLab {
 protected:
  IssuesStatusTest() {
    gitlab_.add_issue("g/p", 1, {{"title", "Two labels"}, {"labels", {"agent::ready", "agent::hold"}}});
    gitlab_.add_issue("g/p", 2, {{"title", "Working one"}, {"labels", {"agent::working"}}});
    gitlab_.add_issue("g/p", 3, {{"title", "Fix the report"}, {"labels", {"agent::review"}}});
    gitlab_.add_issue("g/p", 4, {{"title", "Café — ünïcode"}, {"labels", {"agent::blocked"}}});
    gitlab_.add_issue("g/p", 5, {{"title", "Ready with a branch"}, {"labels", {"agent::ready"}}});
    gitlab_.add_merge_request("g/p", {{"iid", 16}, {"source_branch", "2-fix"}, {"web_url", "https://mr/16"},
                                      {"head_pipeline", {{"id", 9}, {"status", "running"}}}});
    gitlab_.add_merge_request("g/p", {{"iid", 17}, {"source_branch", "3"}, {"web_url", "https://mr/17"}});
    gitlab_.add_merge_request("g/p", {{"iid", 18}, {"source_branch", "5-x"}, {"web_url", "https://mr/18"}});
    std::string journal;
    for (const json& e : {
             event("claim", 3, {{"kind", "codex"}, {"person", "operator"}, {"ts", kNow - 3900}}),
             event("review_start", 3, {{"kind", "claude"}, {"sha", "aaa"}}),
             event("fix_round", 3, {{"sha", kSha}}),
             event("claim", 4, {{"kind", "claude"}, {"ts", kNow + 100}}),
             event("claim", 5, {{"kind", "claude"}, {"person", "ann"}, {"ts", 1800000000.5}}),
             event("would_hold", 4),
             json{{"event", "claim"}, {"project", "g/other"}, {"iid", 2}, {"person", "x"}, {"ts", 1}},
         })
      journal += e.dump() + "\n";
    journal += "not json\n";
    env_.temp().write("state/tavrel/dispatch.jsonl", journal);
  }

  Outcome status(bool json_output) {
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.config_dir();
    out_.emplace(out_text_, err_text_, json_output);
    RunContext ctx{*out_, env, config, services};
    return run_issues_status(StatusArgs{"g/p"}, ctx);
  }
};

TEST_F(IssuesStatusTest, ThePersonSeesTheBoardInOrderWithTheJournalsClaimsAndRounds) {
  sign_in_person();
  ASSERT_EQ(status(true), 0) << err_text_.text();
  const json record = json::parse(out_text_.text());
  const json& data = record["data"];
  EXPECT_EQ(data["identity"], "person");
  EXPECT_EQ(data["project"], "g/p");
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const json& issue : data["issues"]) order.emplace_back(issue["state"], issue["iid"]);
  EXPECT_EQ(order, (std::vector<std::pair<std::string, std::uint64_t>>{
                       {"ready", 1}, {"ready", 5}, {"working", 2}, {"review", 3}, {"blocked", 4}, {"hold", 1}}));
  const json& issues = data["issues"];
  for (const json& issue : issues) {
    SCOPED_TRACE(issue.dump());
    if (issue["state"] != "working" && issue["state"] != "review") {
      EXPECT_TRUE(issue["mr"].is_null());
    }
    EXPECT_EQ(issue["labels"], json::array());
    EXPECT_FALSE(issue["needs_human"].get<bool>());
    EXPECT_TRUE(issue["milestone"].is_null());
    EXPECT_TRUE(issue["merged_at"].is_null());
  }
  EXPECT_EQ(issues[2]["mr"], (json{{"iid", 16}, {"url", "https://mr/16"}, {"pipeline", {{"id", 9}, {"status", "running"}}}}));
  EXPECT_TRUE(issues[2]["claimed_at"].is_null());  // the claim of issue 2 is another project's
  EXPECT_TRUE(issues[2]["last_event"].is_null());
  EXPECT_EQ(issues[3]["mr"], (json{{"iid", 17}, {"url", "https://mr/17"}, {"pipeline", nullptr}}));
  EXPECT_EQ(issues[3]["claimed_at"], "2027-01-15T06:55:00Z");
  EXPECT_EQ(issues[3]["elapsed_s"], 3900);
  EXPECT_EQ(issues[3]["kind"], "codex");
  EXPECT_EQ(issues[3]["last_event"], "fix_round");
  EXPECT_EQ(issues[3]["review"], (json{{"round", 1}, {"reviewer", "claude"}, {"verdict", "CHANGES"}, {"sha", kSha}}));
  EXPECT_EQ(issues[4]["elapsed_s"], 0);
  EXPECT_TRUE(issues[1]["claimed_at"].is_null());  // its claim's time is no whole number
  EXPECT_TRUE(issues[1]["elapsed_s"].is_null());
  EXPECT_EQ(issues[4]["last_event"], "would_hold");
  EXPECT_TRUE(issues[4]["review"].is_null());

  // One list per row, one list of merge requests for working and review, one fetch per merge
  // request shown; the person's token only, and no Vault.
  // GitLab is asked row after row: a row's merge requests are fetched before the next row is listed.
  const auto requests = gitlab_requests();
  std::vector<std::string> asked;
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer glpat-person-7Yt");
    const std::string target = r.target.substr(r.target.find("%2Fp/") + 4);
    asked.push_back(target.substr(0, target.find(target.starts_with("/issues") ? '&' : '?')));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/issues?labels=agent%3A%3Aready", "/issues?labels=agent%3A%3Aworking",
                                             "/merge_requests", "/merge_requests/16",
                                             "/issues?labels=agent%3A%3Areview", "/merge_requests",
                                             "/merge_requests/17", "/issues?labels=agent%3A%3Ablocked",
                                             "/issues?labels=agent%3A%3Ahold"}));
  EXPECT_EQ(vault_.logins(), 0);
}

TEST_F(IssuesStatusTest, TheHumanLinesPadTheStateAndNumberButNeverTheTitle) {
  sign_in_person();
  ASSERT_EQ(status(false), 0) << err_text_.text();
  EXPECT_EQ(out_text_.text(),
            "ready    #    1 Two labels\n"
            "ready    #    5 Ready with a branch  (ann, claimed at an unknown time: its ts 1800000000.5 is no whole "
            "number of seconds)\n"
            "working  #    2 Working one  !16 pipeline running\n"
            "review   #    3 Fix the report  !17 pipeline none  (operator, claimed 1h05m ago)\n"
            "         review: round 1, reviewer claude, last verdict CHANGES 0123456789\n"
            "blocked  #    4 Café — ünïcode  (?, claimed 0s ago)\n"
            "hold     #    1 Two labels\n");
}

TEST_F(IssuesStatusTest, TheMachineReadsGitLabWithTheBotsTokenAfterOneVaultLogin) {
  install_machine();
  ASSERT_EQ(status(true), 0) << err_text_.text();
  EXPECT_EQ(json::parse(out_text_.text())["data"]["identity"], "machine");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  const auto requests = gitlab_requests();
  EXPECT_EQ(requests.size(), 9u);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "Bearer glpat-bot-Vq3");
}

// A failed read, and an open merge request list that is no list (once read as no merge request
// open), end the board as GitLab away.
TEST_F(IssuesStatusTest, AFailingRequestPrintsNothing) {
  sign_in_person();
  const struct {
    const char* route;
    Reply reply;
  } cases[] = {{"/merge_requests/17", Reply{502, "{}"}},
               {"/merge_requests", Reply{200, R"({"message":"rate limited"})"}},
               {"/merge_requests", Reply{200, "3"}},
               {"/merge_requests", Reply{200, R"("merge_requests")"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.reply.body);
    gitlab_.fault("GET", c.route, c.reply);
    out_text_.clear();
    Outcome outcome = status(true);
    gitlab_.clear_fault("GET", c.route);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 7);
    EXPECT_EQ(out_text_.text(), "");
  }
}

TEST_F(IssuesStatusTest, AnEmptyBoardSaysSo) {
  sign_in_person();
  for (std::uint64_t iid = 1; iid <= 5; ++iid) gitlab_.add_issue("g/p", iid, {{"title", "x"}, {"labels", {"other"}}});
  ASSERT_EQ(status(false), 0);
  EXPECT_EQ(out_text_.text(), "no issue carries an agent:: label\n");
}

TEST(FormatClaimAge, SecondsMinutesThenHoursAndMinutes) {
  struct Case {
    std::uint64_t seconds;
    std::string text;
  } cases[] = {{0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h00m"}, {3661, "1h01m"}, {90000, "25h00m"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(format_claim_age(c.seconds), c.text);
  }
}

TEST(StatusIssueLine, AShortShaIsShownWholeAndMissingPartsAsDashes) {
  StatusLine line{"review", 123456, "T", std::nullopt, std::nullopt, StatusLine::Review{2, "", "", "abc"}};
  EXPECT_EQ(status_issue_line(line), "review   #123456 T\n         review: round 2, reviewer -, last verdict - abc\n");
  line.review->sha.clear();
  EXPECT_EQ(status_issue_line(line), "review   #123456 T\n         review: round 2, reviewer -, last verdict - -\n");
}

// Outside text (a GitLab title, the journal's names and pipeline words) keeps to its row: a
// line break in it would print a forged row of another issue.
TEST(StatusIssueLine, OutsideTextStaysOnItsRow) {
  const StatusLine line{"working",
                        7,
                        "Fix it\nready    #    9 Forged\r\nrow",
                        StatusLine::MergeRequest{"3", "success\nx"},
                        StatusLine::Claim{"ann\r", 5},
                        StatusLine::Review{1, "codex\n#1", "APPROVE\r\n", "ab\ncd"}};
  EXPECT_EQ(status_issue_line(line),
            "working  #    7 Fix it ready    #    9 Forged row  !3 pipeline success x  (ann , claimed 5s ago)\n"
            "         review: round 1, reviewer codex #1, last verdict APPROVE  ab cd\n");
}

}  // namespace
}  // namespace tavrel
