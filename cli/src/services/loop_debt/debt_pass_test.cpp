// The weekly debt pass against the loopback GitLab, over the scripted repository of
// testing/fixtures/debt_repo.sh (real git), with the journal in a private state folder.

#include <gtest/gtest.h>

#include <atomic>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/loop_debt/debt_pass.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// The inputs and the fake clock share this time, so a journaled "ts" can be compared exactly.
constexpr std::uint64_t kNow = 1'900'000'000;
constexpr const char* kIssues = "/api/v4/projects/grp/repo/issues";
// The two files the scripted history ranks first, and the two after them.
constexpr const char* kFirst = "portal/src/b.ts";
constexpr const char* kSecond = "infra/s.sh";

// Gives each test a scripted git repository, a fake GitLab behind a loopback server and a state
// folder of its own. Signals come from real git, while the journal gets a fake runner and a fixed
// clock. Member order matters: the server is built from the CA, the fake GitLab from the server,
// and the output from its two writers.
class DebtPassTest : public ::testing::Test {
 protected:
  DebtPassTest() : server_(ca_), gitlab_(server_) {
    env_.inherit("PATH");
    testing::set_git_identity(env_);
    // The journal is written below this folder, which is where journal() reads it back.
    env_.set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string());
    repo_ = env_.temp().file("repo");
    const std::string script = testing::source_dir() + "/testing/fixtures/debt_repo.sh";
    // The script's exit code is checked with EXPECT because gtest's fatal assertions cannot be
    // used in a constructor.
    const auto made = testing::ProgramDriver(testing::require_program("dash"))
                          .run({script, repo_.string()}, env_.build(), {}, std::chrono::seconds(60));
    EXPECT_EQ(made.exit_code, 0) << made.err;
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), "grp/repo", "glpat-person", *client);
    // This is a snapshot: a test that changes env_ afterwards must build it again before calling
    // pass().
    env_value_ = env_.build();
  }

  // Runs one pass at kNow. Leaving out `checkout` means the scripted repository, whereas an
  // explicitly empty path stands for having no checkout, which is why the parameter is optional
  // rather than defaulting to an empty path.
  json pass(bool apply, std::vector<json> events = {}, std::optional<std::filesystem::path> checkout = std::nullopt) {
    LocalRunner git(env_value_);
    JournalContext journal{out_, env_value_, journal_runner_, clock_};
    const DebtPassInputs inputs{out_, journal, "grp/repo", api_, git, checkout.value_or(repo_), events, kNow, apply};
    return run_debt_pass(inputs);
  }

  // Reads the journal back as one JSON value per line; a file that was never created gives an
  // empty list.
  std::vector<json> journal() const {
    std::vector<json> events;
    if (!env_.temp().exists("state/tavrel/dispatch.jsonl")) return events;
    const std::string text = env_.temp().read("state/tavrel/dispatch.jsonl");
    for (std::size_t start = 0; start < text.size();) {
      // Needs a line break after the last entry too, since the next start is taken from its
      // position.
      const auto nl = text.find('\n', start);
      events.push_back(json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return events;
  }

  // From now on `requests` starts here.
  void mark() { mark_ = server_.requests().size(); }

  // "METHOD path" of every request the server saw since the mark, in order.
  std::vector<std::string> requests() const {
    // Without a mark the list starts at the test's first request.
    std::vector<std::string> out;
    const auto all = server_.requests();
    for (std::size_t i = mark_; i < all.size(); ++i) out.push_back(all[i].method + " " + all[i].path);
    return out;
  }

  // Keeps the order of the list, so comparing with it also checks the ranking.
  std::vector<std::string> filed_paths(const json& list) const {
    std::vector<std::string> paths;
    for (const auto& s : list) paths.push_back(s["path"]);
    return paths;
  }

  testing::EnvBuilder env_;
  Env env_value_;
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  GitLabApi api_;
  std::filesystem::path repo_;
  StringWriter out_text_, err_text_;
  Output out_{out_text_, err_text_, true};
  testing::FakeRunner journal_runner_;
  testing::FakeClock clock_{kNow};
  std::size_t mark_ = 0;
};

TEST_F(DebtPassTest, TheWeeklyGuardCountsFromTheLastPass) {
  struct Case {
    std::uint64_t ago;
    bool due;
  };
  // The two ages lie on either side of the limit, one second apart.
  for (const Case& c : {Case{604799, false}, Case{604800, true}}) {
    SCOPED_TRACE(c.ago);
    mark();
    // The label exists here, so the applying pass has no need to create it.
    gitlab_.fault("GET", "/labels/kind%3A%3Arefactor", Reply{200, R"({"name":"kind::refactor"})"});
    // The guard sees only these events, not the journal file, so what the passes write does not
    // influence the cases.
    const std::vector<json> events = {{{"event", "debt_pass"}, {"ts", kNow - c.ago}},
                                      {{"event", "debt_pass"}, {"ts", "1"}},  // no usable time: never counts
                                      {{"event", "claim"}, {"ts", kNow}}};
    // A dry run reports the guard and still says what it would file, writing nothing.
    const json dry = pass(false, events);
    EXPECT_EQ(dry["due"], c.due);
    EXPECT_EQ(dry["action"], "would_file");
    EXPECT_EQ(filed_paths(dry["would_file"]), (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_TRUE(dry["would_file"][0]["body"].get<std::string>().starts_with("## Goal\n"));
    EXPECT_FALSE(dry["would_file"][0].contains("iid"));
    // The single request is the listing of open issues; a dry run does not even look the label up.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + std::string(kIssues)}));
    EXPECT_TRUE(journal().empty());

    // Moves the start past the dry run's request, so the check below sees only the applying pass.
    mark();
    const json applied = pass(true, events);
    if (!c.due) {
      // Comparing the whole object also proves that no list or count is added when the guard stops
      // the pass.
      EXPECT_EQ(applied, json({{"due", false}, {"action", "none"}, {"reason", "a debt pass ran less than a week ago"}}));
      EXPECT_TRUE(requests().empty());
      EXPECT_TRUE(journal().empty());
    } else {
      EXPECT_EQ(applied["action"], "filed");
      EXPECT_EQ(filed_paths(applied["filed"]), (std::vector<std::string>{kFirst, kSecond}));
      // One entry in total, because the earlier case and both dry runs wrote nothing to the same
      // journal.
      EXPECT_EQ(journal().size(), 1u);
    }
  }
}

TEST_F(DebtPassTest, ItFilesTwoReadyIssuesAndCreatesTheLabelOnce) {
  // The 404 makes the label count as missing, which leads to the POST answered on the next line.
  gitlab_.fault("GET", "/labels/kind%3A%3Arefactor", Reply{404, R"({"message":"404 Label Not Found"})"});
  gitlab_.fault("POST", "/labels", Reply{201, R"({"name":"kind::refactor"})"});
  const json result = pass(true);
  ASSERT_EQ(result["action"], "filed") << result.dump();
  EXPECT_EQ(result["due"], true);
  EXPECT_EQ(result["open_refactors"], 0);
  // The server reports the label path with its colons decoded, although the pass sends them
  // encoded. The order matters as well: the label has to exist before the first issue is posted.
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET " + std::string(kIssues),
                                                  "GET /api/v4/projects/grp/repo/labels/kind::refactor",
                                                  "POST /api/v4/projects/grp/repo/labels", "POST " + std::string(kIssues),
                                                  "POST " + std::string(kIssues)}));
  // Index 2 is the label's POST in the sequence checked above.
  EXPECT_EQ(json::parse(server_.requests()[2].body),
            json({{"name", "kind::refactor"},
                  {"color", "#8e8e8e"},
                  {"description", "A behaviour-preserving refactor (the weekly debt pass files them)"}}));

  const auto issues = gitlab_.issues_of("grp/repo");
  ASSERT_EQ(issues.size(), 2u);
  // The pass sends the labels as one comma-joined string, and the fake GitLab stores them as a
  // list.
  EXPECT_EQ(issues[0]["labels"], json({"agent::ready", "owner::portal", "kind::refactor"}));
  EXPECT_EQ(issues[1]["labels"], json({"agent::ready", "owner::corvexa", "kind::refactor"}));
  EXPECT_TRUE(issues[0]["description"].get<std::string>().starts_with("## Goal\n"));

  const json first = result["filed"][0];
  EXPECT_EQ(first["iid"], 1);
  EXPECT_EQ(first["path"], kFirst);
  // 203 lines and 3 commits give 609. Coupling and the sole author would triple that for the
  // ranking, but the summary shows the plain product. A quarter of 203 is 50, so the title further
  // down asks for the minimum of 100 lines.
  EXPECT_EQ(first["lines"], 203);
  EXPECT_EQ(first["commits"], 3);
  EXPECT_EQ(first["score"], 609);
  EXPECT_EQ(first["coupled"], json({"cli/src/a.rs"}));
  EXPECT_EQ(first["sole_author"], "Ann");
  EXPECT_EQ(first["owner"], "portal");
  EXPECT_EQ(first["labels"], "agent::ready,owner::portal,kind::refactor");
  EXPECT_EQ(first["title"], "Refactor `portal/src/b.ts`: move about 100 lines out (203 lines, 3 commits in 14 days)");
  // The text is part of a dry run's summaries only; here it would also end up in the journal.
  EXPECT_FALSE(first.contains("body"));
  EXPECT_NE(out_text_.text().find("debt pass: filed Refactor `infra/s.sh`"), std::string::npos);

  const auto events = journal();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "debt_pass");
  EXPECT_EQ(events[0]["project"], "grp/repo");
  EXPECT_EQ(events[0]["count"], 2);
  EXPECT_EQ(events[0]["filed"], result["filed"]);
  // The time is not passed by the pass itself; it is added on writing, from the fake clock.
  EXPECT_EQ(events[0]["ts"], kNow);

  // The next pass, a day later, is within the week.
  EXPECT_FALSE(debt_pass_due(events, kNow + 86400));
}

TEST_F(DebtPassTest, OpenRefactorsCoverTheirFiles) {
  // One file is covered by a title and the other by a description, so both places are searched.
  // The second issue also carries another label and still counts.
  gitlab_.add_issue("grp/repo", 40, {{"title", std::string("Refactor `") + kFirst + "`"}, {"labels", {"kind::refactor"}}});
  gitlab_.add_issue("grp/repo", 41, {{"title", "Split the shell script"}, {"description", std::string("- `") + kSecond + "`"},
                                     {"labels", {"kind::refactor", "agent::working"}}});
  gitlab_.fault("GET", "/labels/kind%3A%3Arefactor", Reply{200, R"({"name":"kind::refactor"})"});
  const json result = pass(true);
  ASSERT_EQ(result["action"], "filed") << result.dump();
  EXPECT_EQ(result["open_refactors"], 2);
  // With the two leaders covered, the next two in rank move up, so covered files do not use up
  // places.
  EXPECT_EQ(filed_paths(result["filed"]), (std::vector<std::string>{"lab/r.rs", "infra/q.sh"}));
  EXPECT_EQ(result["filed"][0]["labels"], "agent::ready,owner::miltrane,kind::refactor");
  // An existing label must not be posted again.
  for (const auto& r : requests()) EXPECT_NE(r, "POST /api/v4/projects/grp/repo/labels");
  // The first new issue gets the number after the highest one added above, 41.
  const json filed = gitlab_.issue_now("grp/repo", 42);
  EXPECT_TRUE(filed["description"].get<std::string>().starts_with("## Goal\n"));
}

// Covers a failure before and after the first success. Only in the second case is there something
// to journal, and that entry is what keeps the next pass from filing the same file again.
TEST_F(DebtPassTest, AFailureEndsThePassAndOnlyWhatWasFiledIsJournaled) {
  struct Case {
    int fail_at;  // the filing that fails, 1 or 2
    std::size_t filed;
    std::size_t journaled;
  };
  for (const Case& c : {Case{1, 0, 0}, Case{2, 1, 1}}) {
    SCOPED_TRACE(c.fail_at);
    gitlab_.fault("GET", "/labels/kind%3A%3Arefactor", Reply{200, "{}"});
    // The counter is shared with the handler by pointer and starts at zero for each case. It is
    // atomic because the handler may run outside the test's own thread.
    auto posts = std::make_shared<std::atomic<int>>(0);
    server_.on("POST", kIssues, [posts, c](const testing::RecordedRequest&) {
      return ++*posts == c.fail_at ? Reply{500, R"({"message":"boom"})"} : Reply{201, R"({"iid": 77})"};
    });
    // A new state folder per case keeps the journal lines from adding up. pass() uses the built
    // environment, so changing env_ alone would have no effect.
    testing::TempDir state;
    env_.set("XDG_STATE_HOME", state.file("state").string());
    env_value_ = env_.build();
    const json result = pass(true);
    EXPECT_EQ(result["action"], "error");
    EXPECT_EQ(result["error"], "GitLab answered 500 for /issues");
    // The error result still lists what was filed before the failure.
    EXPECT_EQ(result["filed"].size(), c.filed);
    EXPECT_EQ(out_.warnings().back(), "debt pass failed: GitLab answered 500 for /issues");
    std::size_t lines = 0;
    if (state.exists("state/tavrel/dispatch.jsonl")) {
      const std::string text = state.read("state/tavrel/dispatch.jsonl");
      // Each entry ends in a line break, so counting the breaks counts the entries.
      lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      EXPECT_NE(text.find(R"("count":1)"), std::string::npos);
      EXPECT_NE(text.find(R"("iid":77)"), std::string::npos);
    }
    EXPECT_EQ(lines, c.journaled);
  }
}

TEST_F(DebtPassTest, GitAndGitLabFailuresBecomeTheResult) {
  const std::filesystem::path plain = env_.temp().mkdir("plain");
  // A fresh repository has its own .git and passes the checkout check, but it has no commits, so
  // collecting the signals is what fails.
  testing::git_in(plain, env_value_, {"init", "--quiet"});
  const json no_base = pass(true, {}, plain);
  EXPECT_EQ(no_base["action"], "error");
  EXPECT_EQ(no_base["error"], "neither origin/main nor main exists in this checkout");
  EXPECT_EQ(out_.warnings().back(), "debt pass failed: neither origin/main nor main exists in this checkout");
  EXPECT_TRUE(journal().empty());

  gitlab_.fault("GET", "/issues", Reply{403, R"({"message":"403 Forbidden"})"});
  const json refused = pass(true);
  EXPECT_EQ(refused["action"], "error");
  EXPECT_EQ(refused["error"], "GitLab answered 403 for /issues");
  // The count is set only after both the listing and the signals succeeded, so a refused listing
  // leaves it out.
  EXPECT_FALSE(refused.contains("open_refactors"));

  // The listing has to work again, or the pass would end before it reaches the label.
  gitlab_.fault("GET", "/issues", Reply{200, "[]"});
  // A 500 is not a missing label: the pass must stop instead of trying to create it, and no issue
  // may be filed without it.
  gitlab_.fault("GET", "/labels/kind%3A%3Arefactor", Reply{500, "{}"});
  const json label = pass(true);
  EXPECT_EQ(label["action"], "error");
  EXPECT_EQ(label["error"], "GitLab answered 500 for /labels/kind%3A%3Arefactor");
  EXPECT_TRUE(gitlab_.issues_of("grp/repo").empty());
  // None of the three failures got as far as filing, so none of them starts the week's wait.
  EXPECT_TRUE(journal().empty());
}

// git would read the history of a repository around a folder that is no checkout itself, and
// the pass would file issues about another project's files.
TEST_F(DebtPassTest, OnlyAFolderThatIsACheckoutItselfIsRead) {
  // A folder inside the scripted repository: git started there would find the history around it,
  // while the folder has no .git of its own.
  const std::filesystem::path nested = repo_ / "portal";
  struct Case {
    std::filesystem::path checkout;
    std::string error;
  } cases[] = {
      {nested, "no checkout of the project at " + nested.string()},
      {std::filesystem::path(), "no checkout of the project (HOME is not set)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    mark();
    const json result = pass(true, {}, c.checkout);
    EXPECT_EQ(result["action"], "error");
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(out_.warnings().back(), "debt pass failed: " + c.error);
    // The checkout is tested before GitLab is asked for anything.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(journal().empty());
  }
}

TEST(DebtPassDue, OnlyAWholeRecentTimeCounts) {
  struct Case {
    const char* name;
    json event;
    bool due;
  };
  // Times derived from kNow are std::uint64_t and so are stored as unsigned numbers, which the
  // guard requires. A future time blocks like a recent one, and exactly one week is already
  // enough. The rows from "negative" on are skipped by the guard and leave the pass due.
  const Case cases[] = {
      {"recent", {{"event", "debt_pass"}, {"ts", kNow - 10}}, false},
      {"in the future", {{"event", "debt_pass"}, {"ts", kNow + 1000}}, false},
      {"a week ago", {{"event", "debt_pass"}, {"ts", kNow - 604800}}, true},
      {"negative", {{"event", "debt_pass"}, {"ts", -5}}, true},
      {"fractional", {{"event", "debt_pass"}, {"ts", static_cast<double>(kNow) - 0.5}}, true},
      {"text", {{"event", "debt_pass"}, {"ts", std::to_string(kNow)}}, true},
      {"missing", {{"event", "debt_pass"}}, true},
      {"another event", {{"event", "claim"}, {"ts", kNow}}, true},
      {"no object", json::array({"debt_pass", kNow}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each event is judged alone, so no other entry can decide the answer.
    EXPECT_EQ(debt_pass_due({c.event}, kNow), c.due);
  }
}

}  // namespace
}  // namespace tavrel
