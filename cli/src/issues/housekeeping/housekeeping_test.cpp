// The dispatcher's housekeeping against the fake GitLab on loopback HTTPS, a real bare
// repository it serves through git's http-backend, the journal in a private state folder and a
// fake clock: closed issues' labels, ready issues that lost a section, idle issues, and stale
// merge requests flagged, waited for and closed with their head archived first.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/src/work/work.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/housekeeping/housekeeping.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "testing/address_space.hpp"
#include "testing/dispatch_state.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/git_fixture.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/output_records.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using testing::Reply;

constexpr std::uint64_t kNow = 1'800'000'000;
constexpr std::string_view kProject = "g/p";
const std::string kFullSpec =
    "## Goal\ng\n## Non-goals\nn\n## Allowed paths\na\n## Verification plan\nv\n## Tier hint\n1\n";

class HousekeepingTest : public ::testing::Test {
 protected:
  HousekeepingTest() : server_(ca_), gitlab_(server_) {
    gitlab_.accept_token("glpat-bot");
    testing::isolate_dispatch_state(env_);
    options_.stale_hours = 24;
    options_.stale_grace_hours = 6;
    server_.on("GET", "/api/v4/projects/g/p/repository/branches", Reply{200, "[]"});
  }

  // What one call of a step is given, built afresh from the fixture as it stands.
  struct Call {
    explicit Call(HousekeepingTest& test)
        : env(test.env_.build()),
          runner(env),
          out((test.out_text_.clear(), test.err_text_.clear(), test.out_text_), test.err_text_, true),
          journal{out, env, runner, test.clock_},
          api(*new_gitlab_api(test.server_.url(), kProject, "glpat-bot",
                              *build_http_client(curl_client_factory(), test.ca_.ca_pem()))) {}
    Env env;
    LocalRunner runner;
    Output out;
    JournalContext journal;
    GitLabApi api;
  };

  // One housekeeping call as the pass makes it: the pass's journal reading, then the steps.
  std::expected<std::vector<json>, CommandError> housekeep(bool apply) {
    Call call(*this);
    HousekeepingContext ctx{call.journal, call.api, std::string(kProject), apply, 100, "tavrel-agent", options_, &bot_};
    return run_housekeeping_pass(ctx, read_pass_journal(call.env, kProject), clock_.unix_seconds());
  }

  std::vector<json> records(bool apply) {
    auto result = housekeep(apply);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : std::vector<json>{};
  }

  void journal_line(json event) {
    event.emplace("project", std::string(kProject));
    testing::append_journal_line(env_, event);
  }
  std::vector<json> journal_events(std::string_view name) const {
    std::vector<json> found;
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    if (!std::filesystem::exists(path)) return found;
    for (const json& e : parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl")))
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }

  // The requests other than GETs the fake received, as "METHOD path".
  std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const auto& r : server_.requests())
      if (r.method != "GET" && r.path.starts_with("/api/v4/")) found.push_back(r.method + " " + r.path);
    return found;
  }
  std::size_t gets_of(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& r : server_.requests()) count += r.method == "GET" && r.path == path;
    return count;
  }

  std::vector<std::string> warnings() const {
    return testing::output_messages({out_text_.text(), err_text_.text()}, "warning");
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{kNow};
  StringWriter out_text_, err_text_;
  DispatchArgs options_;
  BotIdentity bot_{"tavrel-agent", "bot@lab.test", "glpat-bot"};
};

std::vector<std::string> labels_of(const json& issue) {
  std::vector<std::string> labels;
  for (const json& label : issue.value("labels", json::array())) labels.push_back(label.get<std::string>());
  return labels;
}

TEST_F(HousekeepingTest, ClosedClaimedIssuesLoseTheirAgentLabelsOnceUntilTheyAreClaimedAgain) {
  // 1: claimed three times, closed; 2: open; 3: closed without agent labels; 4: cleared since its
  // last claim; 5: unknown to GitLab.
  for (std::uint64_t iid : {1, 1, 2, 3, 4, 5, 1}) journal_line({{"event", "claim"}, {"iid", iid}});
  // Their worktrees are cleaned up already: only the labels are left to look at.
  for (std::uint64_t iid : {1, 2, 3, 4, 5}) journal_line({{"event", "cleanup"}, {"iid", iid}, {"kept", json::array()}});
  journal_line({{"event", "labels_cleared"}, {"iid", 4}, {"removed", {"agent::review"}}});
  gitlab_.add_issue(kProject, 1, {{"state", "closed"}, {"labels", {"owner::core", "agent::review", "agent::blocked"}}});
  gitlab_.add_issue(kProject, 2, {{"state", "opened"}, {"labels", {"agent::working"}}});
  gitlab_.add_issue(kProject, 3, {{"state", "closed"}, {"labels", {"owner::core"}}});
  gitlab_.add_issue(kProject, 4, {{"state", "closed"}, {"labels", {"agent::review"}}});
  // Every run is over: each issue is a row of the pass's reading, which says what to ask GitLab.
  {
    Call call(*this);
    const PassJournal read = read_pass_journal(call.env, kProject);
    EXPECT_EQ(read.size(), 0u);
    EXPECT_EQ(read.closed_runs().size(), 5u);
  }

  EXPECT_TRUE(records(false).empty());
  EXPECT_TRUE(writes().empty());

  const json cleared{{"action", "labels_cleared"}, {"iid", 1}, {"removed", {"agent::review", "agent::blocked"}}};
  EXPECT_EQ(records(true), std::vector<json>{cleared});
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 1)), std::vector<std::string>{"owner::core"});
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 2)), std::vector<std::string>{"agent::working"});
  EXPECT_EQ(gets_of("/api/v4/projects/g/p/issues/1"), 1u);
  EXPECT_EQ(gets_of("/api/v4/projects/g/p/issues/4"), 0u);
  // #5, unknown to GitLab, and #3, with nothing to clear, leave no event, so the next pass reads
  // them again.
  std::map<std::uint64_t, json> removed;
  for (const json& event : journal_events("labels_cleared")) removed[event.value("iid", 0u)] = event["removed"];
  EXPECT_EQ(removed, (std::map<std::uint64_t, json>{{1, cleared["removed"]}, {4, {"agent::review"}}}));

  // Cleared since the last claim: not read again, until a new claim. An agent label put on #3
  // while it stays closed is cleared; #5, once GitLab knows it closed with an agent label, too.
  gitlab_.add_issue(kProject, 3, {{"state", "closed"}, {"labels", {"owner::core", "agent::review"}}});
  gitlab_.add_issue(kProject, 5, {{"state", "closed"}, {"labels", {"agent::working"}}});
  EXPECT_EQ(records(true), (std::vector<json>{{{"action", "labels_cleared"}, {"iid", 3}, {"removed", {"agent::review"}}},
                                              {{"action", "labels_cleared"}, {"iid", 5}, {"removed", {"agent::working"}}}}));
  EXPECT_EQ(gets_of("/api/v4/projects/g/p/issues/3"), 2u);
  EXPECT_TRUE(records(true).empty());
  EXPECT_EQ(gets_of("/api/v4/projects/g/p/issues/1"), 1u);
  EXPECT_EQ(gets_of("/api/v4/projects/g/p/issues/5"), 2u);
  gitlab_.add_issue(kProject, 1, {{"state", "closed"}, {"labels", {"agent::hold"}}});
  journal_line({{"event", "claim"}, {"iid", 1}});
  const std::vector<json> again = records(true);
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const json& r) { return r.value("action", "") == "labels_cleared"; }),
            1);
}

// #5 claimed, then #7, then #5 again: the pass's reading holds #5's lines only from its last
// claim on, yet the closed issues are read and cleared in the order of their first claims,
// whether the journal is read whole or a kept selection is taken forward, open runs or closed.
TEST_F(HousekeepingTest, ClosedIssuesAreClearedInTheOrderOfTheirFirstClaims) {
  struct Case {
    const char* name;
    std::optional<std::size_t> kept_after;  // the claims a selection was kept after; none: no selection
  };
  const Case cases[] = {{"read whole", std::nullopt},
                        {"from the selection kept", 3},
                        {"from a selection kept before #5 was claimed again", 2}};
  const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
  for (const bool closed_runs : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (closed_runs ? ", closed runs" : ", open runs"));
      std::filesystem::remove(path);
      std::filesystem::remove(*pass_journal_selection_path(env_.build(), kProject));
      for (std::uint64_t iid : {5, 7}) gitlab_.add_issue(kProject, iid, {{"state", "closed"}, {"labels", {"agent::review"}}});
      const std::uint64_t claims[] = {5, 7, 5};
      for (std::size_t k = 0; k < std::size(claims); ++k) {
        if (c.kept_after == k) (void)read_pass_journal(env_.build(), kProject);
        journal_line({{"event", "claim"}, {"iid", claims[k]}});
        if (closed_runs) journal_line({{"event", "cleanup"}, {"iid", claims[k]}, {"kept", json::array()}});
      }
      if (c.kept_after == std::size(claims)) (void)read_pass_journal(env_.build(), kProject);
      const std::size_t written = writes().size();
      std::vector<std::uint64_t> cleared;
      for (const json& record : records(true))
        if (record.value("action", "") == "labels_cleared") cleared.push_back(record.value("iid", 0u));
      EXPECT_EQ(cleared, (std::vector<std::uint64_t>{5, 7}));
      const std::vector<std::string> now = writes();
      EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<std::ptrdiff_t>(written), now.end()),
                (std::vector<std::string>{"PUT /api/v4/projects/g/p/issues/5", "PUT /api/v4/projects/g/p/issues/7"}));
    }
}

// Issues whose work is over are held as one row each, none of their events: however many there
// are, a writing pass builds none of their events.
TEST_F(HousekeepingTest, FinishedIssuesAreWalkedWithoutBuildingTheirEvents) {
  std::string text;
  for (std::uint64_t iid = 1; iid <= 500; ++iid)
    for (json event : {json{{"event", "claim"}, {"kind", "codex"}}, json{{"event", "author_nudge"}},
                       json{{"event", "labels_cleared"}, {"removed", json::array()}},
                       json{{"event", "cleanup"}, {"kept", json::array()}}}) {
      event["iid"] = iid;
      event["project"] = std::string(kProject);
      event["ts"] = kNow - 1000 + iid;
      text += ::tavrel::journal_line(event);
    }
  env_.temp().write("state/tavrel/dispatch.jsonl", text);
  Call call(*this);
  HousekeepingContext ctx{call.journal, call.api, std::string(kProject), true, 100, "tavrel-agent", options_, &bot_};
  const PassJournal journal = read_pass_journal(call.env, kProject);
  EXPECT_EQ(journal.size(), 0u);
  ASSERT_EQ(journal.closed_runs().size(), 500u);
  const auto result = run_housekeeping_pass(ctx, journal, clock_.unix_seconds());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(journal.built(), 0u);
  EXPECT_TRUE(writes().empty());
}

// A year of pass-wide events, tens of thousands, beside a few finished runs: the pass's reading at
// its time holds what their readers look back at, and the housekeeping builds no more than that.
TEST_F(HousekeepingTest, AYearOfPassWideEventsCostsThePassOnlyWhatItsReadersLookBackAt) {
  std::string text;
  std::size_t recent = 0;
  for (std::uint64_t t = kNow - 365 * 86'400; t <= kNow - 10; t += 600) {
    json error{{"event", "tool_error"}, {"area", "portal"}, {"signature", std::string(16, 'b')}, {"tool", "Bash"},
               {"agent", "codex"},      {"excerpt", "boom"}, {"actor", "a"},                     {"count", 1},
               {"ts", t}};
    text += ::tavrel::journal_line(error);
    recent += t + kToolErrorKeptSeconds > kNow;
    if (t % 1800 == 0) text += ::tavrel::journal_line({{"event", "friction_digest"}, {"project", "g/p"}, {"ts", t}});
    if (t % 3600 == 0) text += ::tavrel::journal_line({{"event", "disk_high"}, {"used_percent", 80}, {"ts", t}});
  }
  for (std::uint64_t iid = 1; iid <= 20; ++iid)
    for (json event : {json{{"event", "claim"}, {"kind", "codex"}}, json{{"event", "cleanup"}, {"kept", json::array()}}}) {
      event.update({{"iid", iid}, {"project", std::string(kProject)}, {"ts", kNow - 1000 + iid}});
      text += ::tavrel::journal_line(event);
    }
  // The newest digest and disk warning are recent: no digest is due, no warning written.
  text += ::tavrel::journal_line({{"event", "friction_digest"}, {"project", "g/p"}, {"ts", kNow - 5}});
  text += ::tavrel::journal_line({{"event", "disk_high"}, {"used_percent", 80}, {"ts", kNow - 5}});
  env_.temp().write("state/tavrel/dispatch.jsonl", text);
  Call call(*this);
  HousekeepingContext ctx{call.journal, call.api, std::string(kProject), true, 100, "tavrel-agent", options_, &bot_};
  const PassJournal journal = read_pass_journal(call.env, kProject, true, kSelectionRewriteBytes, clock_.unix_seconds());
  ASSERT_EQ(journal.closed_runs().size(), 20u);
  // The tool errors of the window, the newest digest and disk warning, and those of the last
  // digest's spacing and the last hour.
  EXPECT_LE(journal.size(), recent + 4);
  EXPECT_GE(journal.size(), recent + 2);
  const auto result = run_housekeeping_pass(ctx, journal, clock_.unix_seconds());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_LE(journal.built(), journal.size());
  EXPECT_TRUE(writes().empty());
}

TEST_F(HousekeepingTest, ALabelClearingThatCannotReadGitLabEndsTheHousekeeping) {
  journal_line({{"event", "claim"}, {"iid", 1}});
  gitlab_.fault("GET", "/issues/1", Reply{503, "{}"});
  const auto result = housekeep(true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "GitLab answered 503 for /issues/1");
  EXPECT_TRUE(writes().empty());
}

TEST_F(HousekeepingTest, AReadyIssueMissingSectionsGoesToPlanningUnlessAnAgentWorksOnIt) {
  gitlab_.add_issue(kProject, 1,
                    {{"labels", {"agent::ready"}}, {"description", "## Non-goals\nn\n## Allowed paths\na\n"
                                                                   "## Verification plan\nv\n## Tier hint\n\n"}});
  gitlab_.add_issue(kProject, 2, {{"labels", {"agent::ready", "agent::working"}}, {"description", ""}});
  gitlab_.add_issue(kProject, 3, {{"labels", {"agent::ready"}}, {"description", kFullSpec}});
  const std::string reason = "missing or empty sections: Goal, Tier hint";

  EXPECT_EQ(records(false), std::vector<json>({{{"action", "would_split_ready"}, {"iid", 1}, {"reason", reason}}}));
  EXPECT_TRUE(writes().empty());

  EXPECT_EQ(records(true), std::vector<json>({{{"action", "ready_split"}, {"iid", 1}, {"reason", reason}}}));
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 1)), std::vector<std::string>{"plan::split"});
  const auto notes = gitlab_.notes(kProject, 1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].value("body", ""),
            "Dispatcher: this issue no longer passes the spec template (" + reason +
                "), so it is no longer `agent::ready` and goes to `plan::split` for a planner to complete.");
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 2)), (std::vector<std::string>{"agent::ready", "agent::working"}));
}

// The dispatcher's own note is one this machine journaled posting: a marker the bot's token
// posted otherwise (every author holds it) holds no reminder back.
TEST_F(HousekeepingTest, IdleIssuesWithAnOwnerGetOneNoteUnlessTheDispatchersOwnIsRecent) {
  const std::string old = format_unix_time(kNow - 15 * 86400);
  const std::string recent = format_unix_time(kNow - 86400);
  const std::string marker = "<!-- tavrel-idle:v1 -->";
  gitlab_.add_issue(kProject, 1, {{"labels", {"owner::core"}}, {"updated_at", old}});
  gitlab_.add_issue(kProject, 2, {{"labels", {"kind::bug"}}, {"updated_at", old}});
  gitlab_.add_issue(kProject, 3, {{"labels", {"owner::core", "agent::review"}}, {"updated_at", old}});
  gitlab_.add_issue(kProject, 4, {{"labels", {"owner::core"}}, {"updated_at", recent}});
  gitlab_.add_issue(kProject, 5, {{"labels", {"owner::core"}}, {"updated_at", old}});
  gitlab_.add_note(kProject, 5, {{"body", "earlier\n\n" + marker}, {"author", {{"id", 100}}}, {"created_at", recent}});
  gitlab_.add_issue(kProject, 6, {{"labels", {"owner::core"}}, {"updated_at", old}});
  gitlab_.add_note(kProject, 6, {{"body", "copied\n\n" + marker}, {"author", {{"id", 7}}}, {"created_at", recent}});
  gitlab_.add_note(kProject, 1, {{"body", "old one\n\n" + marker}, {"author", {{"id", 100}}}, {"created_at", old}});
  // The bot's token, but no note this machine posted.
  gitlab_.add_issue(kProject, 7, {{"labels", {"owner::core"}}, {"updated_at", old}});
  gitlab_.add_note(kProject, 7, {{"body", "planted\n\n" + marker}, {"author", {{"id", 100}}}, {"created_at", recent}});
  journal_line({{"event", "idle_noted"}, {"iid", 5}, {"note_id", gitlab_.notes(kProject, 5)[0]["id"]}, {"ts", kNow - 86400}});
  journal_line({{"event", "idle_noted"}, {"iid", 7}, {"note_id", 999}, {"ts", kNow - 86400}});

  EXPECT_EQ(records(false), std::vector<json>({{{"action", "would_note_idle"}, {"iid", 1}},
                                               {{"action", "would_note_idle"}, {"iid", 6}},
                                               {{"action", "would_note_idle"}, {"iid", 7}}}));
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(records(true), std::vector<json>({{{"action", "idle_noted"}, {"iid", 1}},
                                              {{"action", "idle_noted"}, {"iid", 6}},
                                              {{"action", "idle_noted"}, {"iid", 7}}}));
  // Each posted note is journaled by its id, for the next pass to know it.
  ASSERT_EQ(journal_events("idle_noted").size(), 5u);
  EXPECT_EQ(journal_events("idle_noted").back()["note_id"], gitlab_.notes(kProject, 7).back()["id"]);
  EXPECT_EQ(gitlab_.notes(kProject, 6).back().value("body", ""),
            "Dispatcher: no activity on this issue for 14 days. Close it, move it on or say what it waits for.\n\n" +
                marker);
}

// A listing of idle issues that is no list counts as empty: no reminder, and no failure of the
// step. An idle issue's notes that are no list end the step, where they were read as no earlier
// reminder and a second one was posted on an issue that has one.
TEST_F(HousekeepingTest, AnIdleListingOrNotesThatAreNoListPostNoReminder) {
  const std::string recent = format_unix_time(kNow - 86400);
  gitlab_.add_issue(kProject, 5, {{"labels", {"owner::core"}}, {"updated_at", format_unix_time(kNow - 15 * 86400)}});
  gitlab_.add_note(kProject, 5, {{"body", "earlier\n\n<!-- tavrel-idle:v1 -->"}, {"author", {{"id", 100}}}, {"created_at", recent}});
  journal_line({{"event", "idle_noted"}, {"iid", 5}, {"note_id", gitlab_.notes(kProject, 5)[0]["id"]}, {"ts", kNow - 86400}});
  for (const char* path : {"/issues", "/issues/5/notes"})
    for (const char* body : {R"({"message":"rate limited"})", "3", R"("notes")"}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      gitlab_.fault("GET", path, Reply{200, body});
      const auto result = records(true);
      gitlab_.clear_fault("GET", path);
      for (const json& record : result) EXPECT_NE(record.value("action", ""), "idle_noted") << record.dump();
      EXPECT_EQ(gitlab_.notes(kProject, 5).size(), 1u);
      // A listing that is no list holds no idle issue, and says nothing; notes that are no list
      // end the step, which is said.
      const auto told = warnings();
      const bool said = std::find(told.begin(), told.end(),
                                  "idle issues not looked at: GitLab: " + std::string(path) + " did not answer a list") !=
                        told.end();
      EXPECT_EQ(said, std::string(path) != "/issues") << ::testing::PrintToString(told);
    }
}

TEST_F(HousekeepingTest, AFailingBoardStepIsOneWarningAndTheOthersGoOn) {
  gitlab_.fault("GET", "/merge_requests", Reply{500, "{}"});
  gitlab_.add_issue(kProject, 1, {{"labels", {"agent::ready"}}, {"description", ""}});
  const auto result = records(false);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].value("action", ""), "would_split_ready");
  EXPECT_EQ(warnings(), (std::vector<std::string>{"stale merge requests not looked at: GitLab answered 500 for /merge_requests",
                                                  "merged branches not looked at: GitLab answered 500 for /merge_requests"}));
}

// Each folder and link counts its own length as the file system gives it; a linked folder is
// not entered.
TEST(HousekeepingValues, APathsSizeCountsEachEntrysOwnLength) {
  testing::TempDir dir;
  dir.write("cache/a/five", "12345");
  dir.write("elsewhere/big", std::string(1000, 'x'));
  std::filesystem::create_symlink("../elsewhere", dir.file("cache/a/link"));
  const auto own = [](const std::filesystem::path& path) {
    struct stat entry {};
    EXPECT_EQ(::lstat(path.c_str(), &entry), 0) << path;
    return static_cast<std::uint64_t>(entry.st_size);
  };
  EXPECT_EQ(own(dir.file("cache/a/link")), std::string("../elsewhere").size());
  EXPECT_EQ(path_size_bytes(dir.file("cache")),
            own(dir.file("cache")) + own(dir.file("cache/a")) + 5 + std::string("../elsewhere").size());
  EXPECT_EQ(path_size_bytes(dir.file("cache/a/link")), std::string("../elsewhere").size());
  EXPECT_EQ(path_size_bytes(dir.file("missing")), 0u);
}

TEST(HousekeepingValues, CacheLimitIssueFromBranchAndCarriedLabels) {
  struct LimitCase {
    std::optional<std::uint64_t> option;
    std::optional<std::string> variable;
    std::uint64_t limit;
  } limits[] = {{std::nullopt, "+50", 50}, {std::nullopt, "50GiB", 120}, {std::nullopt, "-5", 120},
                {std::nullopt, "+", 120},  {std::nullopt, "", 120},      {std::nullopt, "99999999999999999999", 120},
                {10, "50", 10},            {std::nullopt, std::nullopt, 120}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    testing::EnvBuilder env;
    if (c.variable) env.set("TAVREL_CACHE_LIMIT_GIB", *c.variable);
    EXPECT_EQ(resolve_cache_limit_gib(c.option, env.build()), c.limit);
  }
  struct BranchCase {
    std::string branch;
    std::optional<std::uint64_t> iid;
  } branches[] = {{"12-fix", 12}, {"12", 12}, {"+7-x", 7}, {"fix-12", std::nullopt}, {"-12-x", std::nullopt},
                  {"", std::nullopt}, {"1a-x", std::nullopt}};
  for (const auto& c : branches) {
    SCOPED_TRACE(c.branch);
    EXPECT_EQ(issue_from_branch(c.branch), c.iid);
  }
  EXPECT_EQ(carried_issue_labels({"kind::bug", "model::opus", "author::codex", "author::claude", "author::"}),
            (std::vector<std::string>{"author::codex", "author::claude", "author::", "model::opus"}));
}

TEST(HousekeepingValues, TheLatestBlockingCountsOnlySinceTheLastClaim) {
  auto event = [](std::string name, json iid, std::string project = "g/p", int n = 0) {
    return json{{"event", name}, {"iid", iid}, {"project", project}, {"n", n}};
  };
  struct Case {
    std::vector<json> journal;
    std::optional<int> found;  // the "n" of the event found
  } cases[] = {
      {{event("claim", 4), event("blocked", 4, "g/p", 1)}, 1},
      {{event("claim", 4), event("blocked", 4), event("claim", 4)}, std::nullopt},
      {{event("blocked", 4, "g/p", 1), event("blocked", 4, "g/p", 2)}, 2},
      {{event("claim", 4), event("blocked", 5), event("blocked", 4, "g/q")}, std::nullopt},
      {{event("blocked", "4"), json("not an object")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.journal).dump());
    const json* found = latest_blocked_since_claim(c.journal, "g/p", 4);
    EXPECT_EQ(found ? std::optional<int>(found->value("n", -1)) : std::nullopt, c.found);
  }
}

TEST(HousekeepingValues, StaleFlagStateFollowsTheNewestFlagOfTheSameHead) {
  const json flag{{"event", "stale_flagged"}, {"project", "g/p"}, {"mr", 3}, {"sha", "abc"}, {"ts", 5000}};
  json other_head = flag;
  other_head["sha"] = "def";
  json no_ts = flag;
  no_ts.erase("ts");
  struct Case {
    std::vector<json> journal;
    std::uint64_t since, now;
    StaleState state;
    std::uint64_t grace = 3600;
  } cases[] = {
      {{}, 1000, 4000, StaleState::kFresh},
      {{}, 1000, 4600, StaleState::kFlagNow},
      {{flag}, 1000, 6000, StaleState::kFlagged},
      {{flag}, 1000, 8599, StaleState::kFlagged},
      {{flag}, 1000, 8600, StaleState::kGraceOver},
      {{flag}, 5001, 9000, StaleState::kFlagNow},
      {{other_head, no_ts}, 1000, 8600, StaleState::kFlagNow},
      {{flag}, 9000, 8000, StaleState::kFresh},
      // A grace past what seconds count never ends; it does not wrap to one already over.
      {{flag}, 1000, 8600, StaleState::kFlagged, std::numeric_limits<std::uint64_t>::max() - 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.since << " " << c.now);
    EXPECT_EQ(stale_flag_state(c.journal, "g/p", 3, "abc", c.since, c.now, 3600, c.grace), c.state);
  }
}

// The project's checkout in HOME/src, cloned from the bare repository the fake serves to the
// bot alone, and a merge request head the remote holds.
class StaleSweepTest : public HousekeepingTest {
 protected:
  StaleSweepTest() {
    testing::require_program("git");
    testing::require_program("git-http-backend");
    testing::set_git_identity(env_);
    env_.set("HOME", env_.home().string()).set("GIT_SSL_CAINFO", ca_.ca_path().string());
    const Env env = env_.build();
    bare_ = env_.temp().mkdir("p.git");
    testing::git_in(bare_, env, {"init", "-q", "--bare", "-b", "main"});
    testing::git_in(bare_, env, {"config", "receive.advertisePushOptions", "true"});
    testing::git_in(bare_, env, {"config", "http.receivepack", "true"});
    const auto seed = env_.temp().mkdir("seed");
    testing::git_in(seed, env, {"init", "-q", "-b", "main"});
    testing::git_in(seed, env, {"commit", "-q", "--allow-empty", "-m", "first"});
    testing::git_in(seed, env, {"push", "-q", bare_.string(), "main"});
    testing::git_in(seed, env, {"commit", "-q", "--allow-empty", "-m", "the agent's work"});
    head_ = testing::git_in(seed, env, {"rev-parse", "HEAD"});
    testing::git_in(seed, env, {"push", "-q", bare_.string(), "HEAD:refs/merge-requests/7/head",
                                "HEAD:refs/merge-requests/8/head", "HEAD:refs/heads/12-fix/parser"});
    gitlab_.serve_repository(kProject, bare_);
    std::filesystem::create_directories(env_.home() / "src");
    testing::git_in(env_.home() / "src", env, {"clone", "-q", bare_.string(), "p"});
    testing::git_in(env_.home() / "src/p", env, {"remote", "set-url", "origin", server_.url() + "/g/p.git"});
    gitlab_.require_basic_auth("tavrel-agent", "glpat-bot");
    server_.on_prefix("DELETE", "/api/v4/projects/", Reply{204, ""});
    gitlab_.add_issue(kProject, 12, {{"labels", {"kind::bug", "author::codex", "model::opus"}}, {"description", kFullSpec}});
  }

  void add_stale_mr(std::uint64_t mr, std::string status, std::string branch = "12-fix/parser") {
    gitlab_.add_merge_request(kProject, {{"iid", mr},
                                         {"source_branch", branch},
                                         {"sha", head_},
                                         {"author", {{"id", 100}}},
                                         {"updated_at", format_unix_time(kNow - 30 * 3600)},
                                         {"head_pipeline", {{"status", status}}}});
  }

  std::string archive() const {
    const Env env = env_.build();
    return testing::git_in(bare_, env, {"for-each-ref", "--format=%(objectname)", "refs/heads/archive/"});
  }

  std::filesystem::path bare_;
  std::string head_;
};

// A branch name is the author's: git lets it hold a backtick, which would end a code span written
// around it by hand and leave "@all" after it a mention of every member.
TEST_F(StaleSweepTest, TheFlagNoteShowsTheBranchAsCodeWhateverBackticksItHolds) {
  add_stale_mr(7, "failed", "12-a`@all");
  ASSERT_EQ(records(true).at(0).value("action", ""), "stale_flagged");
  const std::string body = gitlab_.notes(kProject, 12).back().value("body", "");
  EXPECT_NE(body.find("its branch saved as `` archive/12-a`@all ``, and"), std::string::npos) << body;
}

TEST_F(StaleSweepTest, FlaggedThenClosedAtTheDeadlineWithItsHeadArchivedFirstAndSentBackTwiceAtMost) {
  add_stale_mr(7, "failed");
  const std::string reason = "no progress for 30 h (pipeline failed, head " + head_.substr(0, 8) + ")";
  const std::uint64_t until = kNow + 6 * 3600;

  EXPECT_EQ(records(false), std::vector<json>({{{"action", "would_flag_stale"}, {"iid", 12}, {"mr", 7},
                                                {"reason", reason}, {"until", until}}}));
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(journal_events("stale_flagged").empty());

  EXPECT_EQ(records(true), std::vector<json>({{{"action", "stale_flagged"}, {"iid", 12}, {"mr", 7},
                                               {"reason", reason}, {"until", until}}}));
  EXPECT_EQ(gitlab_.notes(kProject, 12).back().value("body", ""),
            "Dispatcher: merge request !7 is stale: " + reason + ". Push to it, or move the issue on, before " +
                format_unix_time(until) +
                "; after that it is closed, its branch saved as `archive/12-fix/parser`, and this issue goes back "
                "to `agent::ready`.");
  ASSERT_EQ(journal_events("stale_flagged").size(), 1u);

  clock_.set_unix_seconds(until - 1);
  EXPECT_TRUE(records(true).empty());
  EXPECT_EQ(archive(), "");

  clock_.set_unix_seconds(until);
  const std::string later_reason = "no progress for 36 h (pipeline failed, head " + head_.substr(0, 8) + ")";
  EXPECT_EQ(records(true), std::vector<json>({{{"action", "stale_closed"},
                                               {"iid", 12},
                                               {"mr", 7},
                                               {"archive", "refs/heads/archive/12-fix/parser"},
                                               {"reason", later_reason},
                                               {"label", "agent::ready"}}}));
  EXPECT_EQ(archive(), head_);
  const auto sent = writes();
  const auto at = [&](std::string_view what) { return std::find(sent.begin(), sent.end(), what) - sent.begin(); };
  EXPECT_LT(at("PUT /api/v4/projects/g/p/merge_requests/7"), static_cast<long>(sent.size()));
  EXPECT_LT(at("PUT /api/v4/projects/g/p/merge_requests/7"), at("DELETE /api/v4/projects/g/p/repository/branches/12-fix/parser"));
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 12)), (std::vector<std::string>{"kind::bug", "agent::ready"}));
  EXPECT_EQ(gitlab_.notes(kProject, 12).back().value("body", ""),
            "Dispatcher: merge request !7 closed as stale (" + later_reason +
                "); its branch is saved as `refs/heads/archive/12-fix/parser`. The issue is ready again.");
  ASSERT_EQ(journal_events("stale_closed").size(), 1u);

  // Claimed again, stale again: the earlier close lies before the claim, and still counts.
  journal_line({{"event", "claim"}, {"iid", 12}});
  add_stale_mr(8, "canceled");
  gitlab_.add_issue(kProject, 12, {{"labels", {"author::claude"}}, {"description", kFullSpec}});
  EXPECT_EQ(records(true).at(0).value("action", ""), "stale_flagged");
  clock_.set_unix_seconds(until + 6 * 3600);
  const auto second = records(true);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].value("label", ""), "needs::human");
  EXPECT_EQ(labels_of(gitlab_.issue_now(kProject, 12)), (std::vector<std::string>{"author::claude", "needs::human"}));
  EXPECT_TRUE(gitlab_.notes(kProject, 12).back().value("body", "").ends_with(
      "The issue needs a person: it went stale before."));
}

// --stale-hours and --stale-grace-hours take any 64-bit number: hours past what seconds count
// are no limit, never one that wrapped to an hour.
TEST_F(StaleSweepTest, HoursPastWhatSecondsCountNeverFlagNorClose) {
  add_stale_mr(7, "failed");
  options_.stale_hours = 5124095576030432;  // times 3600 wraps to 3584 s
  EXPECT_TRUE(records(true).empty());
  EXPECT_TRUE(journal_events("stale_flagged").empty());

  options_.stale_hours = 24;
  options_.stale_grace_hours = 5124095576030432;
  ASSERT_EQ(records(true).at(0).value("action", ""), "stale_flagged");
  clock_.set_unix_seconds(kNow + 2 * 3600);
  EXPECT_TRUE(records(true).empty());
  EXPECT_TRUE(journal_events("stale_closed").empty());
}

TEST_F(StaleSweepTest, GreenOrRunningPipelinesAreNeverFlaggedAndAMissingCheckoutClosesNothing) {
  add_stale_mr(7, "running");
  gitlab_.add_merge_request(kProject, {{"iid", 9},
                                       {"source_branch", "12-other"},
                                       {"sha", "abcde"},
                                       {"author", {{"id", 100}}},
                                       {"updated_at", format_unix_time(kNow - 100 * 3600)},
                                       {"head_pipeline", {{"status", "failed"}, {"updated_at", format_unix_time(kNow - 3600)}}}});
  gitlab_.add_merge_request(kProject, {{"iid", 10},
                                       {"source_branch", "12-third"},
                                       {"sha", "abcde"},
                                       {"author", {{"id", 100}}},
                                       {"updated_at", format_unix_time(kNow - 100 * 3600)}});
  // Merge request 9 made progress an hour ago through its pipeline; 10 is flagged with its
  // short head shown whole.
  const auto flagged = records(true);
  ASSERT_EQ(flagged.size(), 1u);
  EXPECT_EQ(flagged[0].value("mr", 0), 10);
  EXPECT_EQ(flagged[0].value("reason", ""), "no progress for 100 h (pipeline none, head abcde)");

  env_.unset("HOME").unset("USERPROFILE");
  clock_.set_unix_seconds(kNow + 6 * 3600);
  EXPECT_EQ(records(true), std::vector<json>({{{"action", "stale_not_closed"}, {"iid", 12}, {"mr", 10},
                                               {"reason", "no HOME: no checkout to push from"}}}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"!10: not closed, no HOME: no checkout to push from"});
  for (const std::string& write : writes()) EXPECT_FALSE(write.starts_with("PUT /api/v4/projects/g/p/merge_requests")) << write;
}

// The credential refresh over a real author worktree and the bot folders in a private runtime
// folder: only live claimed issues that GitLab still has in work, only what differs.
class RefreshTest : public HousekeepingTest {
 protected:
  RefreshTest() {
    testing::require_program("git");
    testing::set_git_identity(env_);
    env_.set("HOME", env_.home().string()).set("XDG_RUNTIME_DIR", env_.temp().file("run").string());
    const Env env = env_.build();
    const auto checkout = env_.temp().mkdir("home/src/p");
    testing::git_in(checkout, env, {"init", "-q", "-b", "main"});
    testing::git_in(checkout, env, {"commit", "-q", "--allow-empty", "-m", "first"});
    worktree_ = env_.home() / "src/p.worktrees/12-fix";
    testing::git_in(checkout, env, {"worktree", "add", "-q", "-b", "12-fix", worktree_.string()});
    env_.temp().mkdir("run/tavrel/bot/g_p-p-12-review");
    env_.temp().mkdir("run/tavrel/bot/g_p-p-12-review2");
    journal_line({{"event", "claim"}, {"iid", 12}});
    journal_line({{"event", "start"}, {"iid", 12}, {"worktree", worktree_.string()}});
    journal_line({{"event", "review_start"}, {"iid", 12}, {"label", "review"}, {"kind", "codex"}, {"lens", "security"}});
    journal_line({{"event", "review_start"}, {"iid", 12}, {"label", "review2"}, {"kind", "opencode"}, {"lens", "style"}});
    // 13 was cleaned up, 14 is no longer in work, 15's worktree is gone.
    for (std::uint64_t iid : {13, 14, 15}) {
      journal_line({{"event", "claim"}, {"iid", iid}});
      journal_line({{"event", "start"}, {"iid", iid}, {"worktree", iid == 15 ? "/nowhere/15" : worktree_.string()}});
    }
    journal_line({{"event", "cleanup"}, {"iid", 13}});
    gitlab_.add_issue(kProject, 12, {{"labels", {"agent::working"}}});
    gitlab_.add_issue(kProject, 13, {{"labels", {"agent::working"}}});
    gitlab_.add_issue(kProject, 14, {{"labels", {"kind::bug"}}});
    gitlab_.add_issue(kProject, 15, {{"labels", {"agent::review"}}});
  }

  std::vector<json> refresh(bool apply = true) {
    Call call(*this);
    RefreshContext ctx{call.journal, call.api, std::string(kProject), "gitlab.lab.test", "https://gitlab.lab.test/",
                       apply, &bot_, &reviewers_};
    return refresh_agent_credentials(ctx, read_pass_journal(call.env, kProject).all());
  }

  std::string config(std::string_view key) const {
    return testing::git_in(worktree_, env_.build(), {"config", "--worktree", "--get-all", std::string(key)});
  }

  std::filesystem::path author() const { return env_.temp().file("run/tavrel/bot/g_p-12"); }
  std::filesystem::path reviewer() const { return env_.temp().file("run/tavrel/bot/g_p-p-12-review"); }

  std::filesystem::path worktree_;
  std::vector<std::pair<std::string, BotIdentity>> reviewers_{{"openai", {"tavrel-reviewer-openai", "r@lab.test", "glpat-openai"}}};
};

TEST_F(RefreshTest, RewritesOnlyWhatDiffersOfLiveIssuesAndASecondPassWritesNothing) {
  EXPECT_TRUE(refresh(false).empty());
  EXPECT_FALSE(std::filesystem::exists(author()));

  const json first{{"iid", 12}, {"dirs", {author().string(), "worktree", reviewer().string()}}};
  EXPECT_EQ(refresh(), std::vector<json>{first});
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-12/token"), "glpat-bot");
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-12/meta.json"), R"({"host":"gitlab.lab.test","username":"tavrel-agent"})");
  EXPECT_EQ(env_.temp().mode("run/tavrel/bot/g_p-12/token"), 0600u);
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-p-12-review/glab/config.yml"),
            "hosts:\n  gitlab.lab.test:\n    token: \"glpat-openai\"\n    api_host: gitlab.lab.test\n"
            "    api_protocol: https\n    git_protocol: https\n");
  EXPECT_FALSE(env_.temp().exists("run/tavrel/bot/g_p-p-12-review2/glab"));
  EXPECT_TRUE(config("credential.https://gitlab.lab.test.helper")
                  .ends_with(" issues git-credential --dir '" + author().string() + "'"));
  EXPECT_EQ(config("user.name"), "tavrel-agent");
  EXPECT_EQ(config("user.email"), "bot@lab.test");
  ASSERT_EQ(journal_events("refresh").size(), 1u);
  EXPECT_EQ(journal_events("refresh")[0].value("dirs", json()), first["dirs"]);

  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(journal_events("refresh").size(), 1u);

  // A new token: the token and the glab configuration change, while a meta.json that says the
  // same host and user (with a key of its own) and the worktree's settings stay.
  env_.temp().write("run/tavrel/bot/g_p-12/meta.json", R"({"host":"gitlab.lab.test","note":"mine","username":"tavrel-agent"})");
  bot_.token = "glpat-new";
  EXPECT_EQ(refresh(), std::vector<json>({{{"iid", 12}, {"dirs", {author().string()}}}}));
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-12/token"), "glpat-new");
  EXPECT_NE(env_.temp().read("run/tavrel/bot/g_p-12/glab/config.yml").find("glpat-new"), std::string::npos);
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-12/meta.json"),
            R"({"host":"gitlab.lab.test","note":"mine","username":"tavrel-agent"})");
}

// An agent sees its bot folder: what it put there in the way of a file (a folder of its own
// making) fails that issue's refresh alone, with a warning naming it, and the next issue's
// credentials are refreshed all the same.
TEST_F(RefreshTest, AFolderOneAgentPutInTheWayStopsOnlyItsOwnRefresh) {
  journal_line({{"event", "claim"}, {"iid", 16}});
  journal_line({{"event", "start"}, {"iid", 16}, {"worktree", worktree_.string()}});
  gitlab_.add_issue(kProject, 16, {{"labels", {"agent::working"}}});
  env_.temp().mkdir("run/tavrel/bot/g_p-12/glab/config.yml/x");
  const auto refreshed = refresh();
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0].value("iid", 0), 16);
  EXPECT_EQ(env_.temp().read("run/tavrel/bot/g_p-16/token"), "glpat-bot");
  const auto told = warnings();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("g_p-12/glab/config.yml"), std::string::npos) << told[0];
}

TEST_F(RefreshTest, ABadTokenWritesNothingAndWarnsOnce) {
  bot_.token = "glpat bad";
  EXPECT_TRUE(refresh().empty());
  EXPECT_FALSE(std::filesystem::exists(author()));
  const auto told = warnings();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("credentials not refreshed: ")) << told[0];
  EXPECT_TRUE(journal_events("refresh").empty());
}

TEST(BotCredentialFiles, AGlabConfigurationWithTheSameValuesStays) {
  testing::TempDir dir;
  const std::string wanted = "hosts:\n  h.test:\n    token: \"t1\"\n    api_host: h.test\n    api_protocol: https\n"
                             "    git_protocol: https\n";
  struct Case {
    std::string present;
    bool rewritten;
  } cases[] = {
      {wanted, false},
      {"hosts:\n  h.test:\n    token:   't1'  \n    api_host: 'h.test'\n    api_protocol: https\n"
       "    git_protocol: \"https\"\n",
       false},
      // The GitLab base went from http to https: glab must follow it.
      {"hosts:\n  h.test:\n    token: \"t1\"\n    api_host: h.test\n    api_protocol: http\n    git_protocol: http\n", true},
      {"hosts:\n  h.test:\n    token: \"t1\"\n", true},
      {"hosts:\n  h.test:\n    token: \"t2\"\n", true},
      {"hosts:\n  other.test:\n    token: \"t1\"\n", true},
      {"token: \"t1\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.present);
    dir.write("bot/glab/config.yml", c.present);
    const auto written = write_bot_credential_files(dir.file("bot"), {{"glab/config.yml", wanted}});
    ASSERT_TRUE(written);
    EXPECT_EQ(!written->empty(), c.rewritten);
    EXPECT_EQ(dir.read("bot/glab/config.yml"), c.rewritten ? wanted : c.present);
  }
}

// A folder in the place of a credential file is neither taken for the same text (an empty token
// read from it would pass) nor replaced: the write fails and names it, the folder stays.
TEST(BotCredentialFiles, AFolderInTheirPlaceIsAnErrorAndStays) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"glab/config.yml", "hosts:\n  h.test:\n    token: \"t1\"\n"},
      {"token", ""},
      {"meta.json", R"({"host":"h.test","username":"bot"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.mkdir("bot/" + c.name);
    const auto written = write_bot_credential_files(dir.file("bot"), {{c.name, c.text}});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find(c.name), std::string::npos) << written.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("bot/" + c.name)));
  }
}

// The bot folder is the agent's to write: a metadata file of millions of short values is read
// for no more than its bytes, and replaced.
TEST(BotCredentialFiles, WhatTheAgentLeftInTheirPlaceCostsItsBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space cap does not hold under a sanitizer";
#endif
  testing::TempDir dir;
  std::string values = "[{}";
  while (values.size() < (std::size_t{15} << 20)) values += ",{}";
  dir.write("bot/meta.json", values + "]");
  const std::string wanted = R"({"host":"h.test","username":"bot"})";
  EXPECT_TRUE(testing::holds_within(std::size_t{128} << 20, [&] {
    const auto written = write_bot_credential_files(dir.file("bot"), {{"meta.json", wanted}});
    return written && written->size() == 1;
  }));
  EXPECT_EQ(dir.read("bot/meta.json"), wanted);
}

// The housekeeping as a dispatcher pass runs it: its records are the pass's "cleanup" list, and a
// dry run of the same board only reads.
class HousekeepingPassTest : public issues_lab::IssuesLab {
 protected:
  HousekeepingPassTest() {
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("XDG_CONFIG_HOME", env_.temp().file("xdg-config").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_QUOTAS_URL", issues_lab::closed_port_url().replace(0, 5, "http") + "/quotas")
        .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("TAVREL_DISPATCH_PROJECT", "g/p");
    install_machine();
  }
};

TEST_F(HousekeepingPassTest, ThePassReportsTheHousekeepingRecordsAsItsCleanup) {
  env_.temp().write("state/tavrel/dispatch.jsonl", R"({"event":"claim","iid":3,"project":"g/p","ts":1})" "\n");
  gitlab_.add_issue("g/p", 3, {{"state", "closed"}, {"labels", {"agent::review"}}});
  gitlab_.add_issue("g/p", 4, {{"labels", {"agent::ready"}}, {"description", "## Goal\ng\n"}});

  ASSERT_EQ(run_issues({"dispatch", "--label", "agent::ready", "--dry-run"}), 0) << err_text_.text();
  const json dry = result()["cleanup"];
  ASSERT_EQ(dry.size(), 1u) << dry.dump();
  EXPECT_EQ(dry[0]["action"], "would_split_ready");
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.method, "GET") << r.path;

  ASSERT_EQ(run_issues({"dispatch", "--label", "agent::ready"}), 0) << err_text_.text();
  const json live = result()["cleanup"];
  ASSERT_EQ(live.size(), 3u) << live.dump();
  // The closed issue left nothing on this machine: its cleanup removes and keeps nothing.
  EXPECT_EQ(live[0], json({{"iid", 3}, {"mr_state", "none"}, {"removed", json::array()}, {"kept", json::array()},
                           {"tmp_entries", json::array()}}));
  EXPECT_EQ(live[1], json({{"action", "labels_cleared"}, {"iid", 3}, {"removed", {"agent::review"}}}));
  EXPECT_EQ(live[2]["action"], "ready_split");
  EXPECT_EQ(result()["refreshed"], json::array());
}

// A writing pass killed with SIGKILL right after each write it makes: a git step (a stand-in git
// runs the real one, then kills its caller) or a GitLab write (held, applied, then answered once
// the program is dead). The next pass finishes the work without removing anything twice, the
// work of the issue's branch stays on main, and the journal parses.
TEST_F(HousekeepingPassTest, APassKilledAfterAnyOfItsWritesIsFinishedByTheNext) {
  struct Case {
    const char* name;
    // What the stand-in git's arguments hold when it kills its caller, and at which such call;
    // empty: GitLab's write.
    std::string git_step;
    int nth = 1;
  };
  // The reviewer's worktree goes first, then the author's: each forgotten by git's registry once
  // its folder is gone.
  const Case cases[] = {
      {"the reviewer worktree removed", "worktree prune", 1},
      {"the author worktree removed", "worktree prune", 2},
      {"the merged branch deleted", "branch -d 7-fix"},
      {"the closed issue's labels cleared", ""},
  };
  const std::filesystem::path real_git = testing::require_program("git");
  testing::set_git_identity(env_);
  const std::filesystem::path shims = env_.temp().mkdir("shims");
  // The real git by its path: a confined run of the loop's in an agent's clone keeps none of the
  // variables the test sets.
  env_.temp().write("shims/git",
                    "#!/bin/sh\n" + shell_quote(real_git.string()) + " \"$@\"\ncode=$?\n"
                    "case \"$*\" in *\"$HK_KILL_AT\"*) [ -n \"$HK_KILL_AT\" ] && echo >> \"$HK_KILL_MARK.seen\" && "
                    "[ \"$(wc -l < \"$HK_KILL_MARK.seen\")\" -eq \"$HK_KILL_NTH\" ] && mkdir \"$HK_KILL_MARK\" 2>/dev/null && "
                    "kill -9 \"$PPID\";; esac\nexit $code\n",
                    0755);
  env_.set("PATH", shims.string() + ":" + std::string(env_.build().get("PATH").value_or("/usr/bin:/bin")))
      .set("HK_REAL_GIT", real_git.string());
  gitlab_.add_merge_request("g/p", {{"iid", 70}, {"source_branch", "7-fix"}, {"state", "merged"}, {"author", {{"id", 100}}}});
  gitlab_.add_issue("g/p", 7, {{"state", "closed"}, {"labels", json::array()}});

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine of its own for each case: home, checkout, worktrees and journal.
    const std::string at = "case" + std::to_string(++round);
    const std::filesystem::path home = env_.temp().mkdir(at + "/home");
    env_.set("HOME", home.string())
        .set("XDG_STATE_HOME", env_.temp().file(at + "/state").string())
        .set("XDG_RUNTIME_DIR", env_.temp().file(at + "/run").string())
        .set("HK_KILL_MARK", env_.temp().file(at + "/killed").string())
        .set("HK_KILL_AT", c.git_step)
        .set("HK_KILL_NTH", std::to_string(c.nth));
    const std::filesystem::path checkout = testing::make_project_clone(env_, at + "-p", home / "src" / "p");
    const std::filesystem::path root = home / "src" / "p.worktrees";
    const std::filesystem::path author = root / "7-fix", reviewer = root / "7-review";
    const Env setup = env_.build();
    testing::git_in(checkout, setup, {"worktree", "add", "-q", "-b", "7-fix", author.string()});
    testing::git_in(author, setup, {"commit", "-q", "--allow-empty", "-m", "fix"});
    testing::git_in(author, setup, {"push", "-q", "-u", "origin", "7-fix"});
    testing::git_in(checkout, setup, {"merge", "-q", "--ff-only", "7-fix"});
    testing::git_in(checkout, setup, {"push", "-q", "origin", "main"});
    const std::string fix = testing::git_in(author, setup, {"rev-parse", "HEAD"});
    testing::git_in(checkout, setup, {"worktree", "add", "-q", "--detach", reviewer.string(), "HEAD"});
    std::string journal;
    for (const json& event : {json{{"event", "claim"}, {"iid", 7}},
                              json{{"event", "start"}, {"iid", 7}, {"agent_name", "author-7"},
                                   {"worktree", author.string()}, {"branch", "7-fix"}},
                              json{{"event", "review_start"}, {"iid", 7}, {"agent_name", "rev-7"},
                                   {"worktree", reviewer.string()}, {"label", "review"}, {"sha", "abc"}},
                              json{{"event", "claim"}, {"iid", 3}}}) {
      json line = event;
      line["project"] = "g/p";
      line["ts"] = 1;
      journal += line.dump() + "\n";
    }
    env_.temp().write(at + "/state/tavrel/dispatch.jsonl", journal);
    gitlab_.add_issue("g/p", 3, {{"state", "closed"}, {"labels", {"agent::review"}}});

    // GitLab takes the labels' write, then holds its answer until the program is dead.
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    if (c.git_step.empty())
      server_.on("PUT", "/api/v4/projects/g/p/issues/3", [&](const testing::RecordedRequest&) {
        gitlab_.add_issue("g/p", 3, {{"state", "closed"}, {"labels", json::array()}});
        std::unique_lock lock(mutex);
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        return Reply{200, gitlab_.issue_now("g/p", 3).dump()};
      });
    {
      testing::BackgroundProgram run(testing::tavrel_program(), {"issues", "dispatch", "--label", "agent::ready", "--json"},
                                     env_.build());
      if (c.git_step.empty()) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; })) << "no labels were written";
        ::kill(-run.pid(), SIGKILL);
      }
      const int status = run.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
    EXPECT_TRUE(c.git_step.empty() || std::filesystem::exists(env_.temp().file(at + "/killed")));

    // The next two passes: the first finishes, the second finds nothing left.
    env_.set("HK_KILL_AT", "");
    for (int pass = 0; pass < 2; ++pass) {
      const testing::ProgramResult again = testing::run_tavrel({"issues", "dispatch", "--label", "agent::ready", "--json"},
                                                               env_.build());
      ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
    }
    EXPECT_FALSE(std::filesystem::exists(author));
    EXPECT_FALSE(std::filesystem::exists(reviewer));
    EXPECT_TRUE(testing::git_in(checkout, env_.build(), {"branch", "--list", "7-fix"}).empty());
    EXPECT_EQ(testing::git_in(checkout, env_.build(), {"rev-parse", "origin/main"}), fix) << "the branch's work is on main";
    EXPECT_EQ(gitlab_.issue_now("g/p", 3)["labels"], json::array());

    const auto events = parse_journal_text_strict(env_.temp().read(at + "/state/tavrel/dispatch.jsonl"));
    ASSERT_TRUE(events) << "every journal line parses";
    std::vector<std::string> removed;
    std::size_t complete = 0;
    for (const json& event : *events) {
      if (event.value("event", "") != "cleanup" || event.value("iid", 0) != 7) continue;
      for (const json& what : event.value("removed", json::array())) removed.push_back(what.get<std::string>());
      complete += event.value("kept", json::array()).empty();
    }
    std::vector<std::string> once = removed;
    std::sort(once.begin(), once.end());
    EXPECT_EQ(std::unique(once.begin(), once.end()), once.end()) << "removed twice: " << json(removed).dump();
    EXPECT_EQ(complete, 1u) << "one complete cleanup, and the pass after it does nothing";
  }
}

// The cache hygiene with the disk's fullness from a scripted `df -P -k` and git's answers for the
// worktrees, over real build folders of agents.
class CacheHygieneTest : public ::testing::Test {
 protected:
  CacheHygieneTest() {
    env_.set("HOME", env_.home().string())
        .set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string());
    env_.temp().mkdir("home/.cache/tavrel/target");
    runner_.on_respond(
        "df", [](const testing::FakeCall&) { return true; },
        [this](const testing::FakeCall&) {
          const std::uint64_t used = readings_.empty() ? last_ : readings_.front();
          if (!readings_.empty()) readings_.erase(readings_.begin());
          last_ = used;
          return testing::FakeAnswer::ok(fmt::format(
              "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/vda 100 {0} 0 {0}% /\n", used));
        });
    // The shared clone lists the worktrees on their branches, and 13's branch is merged into its
    // origin/main; every other worktree's is not. Nothing is asked inside a worktree.
    runner_.on_respond(
        "git", [](const testing::FakeCall&) { return true; },
        [this](const testing::FakeCall& call) {
          EXPECT_EQ(call.cwd, env_.home() / "src/p") << ::testing::PrintToString(call.args);
          std::size_t verb = 0;
          while (verb + 1 < call.args.size() && call.args[verb] == "-c") verb += 2;
          const std::string& what = call.args[verb];
          if (what == "worktree") {
            std::string listing;
            for (const char* name : {"13-merged", "14-big", "15-small", "16-busy"})
              listing += "worktree " + (env_.home() / "src/p.worktrees" / name).string() + std::string(1, '\0') +
                         "HEAD a" + std::string(1, '\0') + "branch refs/heads/" + name + std::string(2, '\0');
            return testing::FakeAnswer::ok(listing);
          }
          if (what == "rev-parse") {
            const std::string& ref = call.args.back();
            return testing::FakeAnswer::ok(ref == "origin/main^{commit}" ? "main\n" : ref.substr(11, ref.size() - 11 - 9) + "\n");
          }
          return call.args[verb + 2] == "13-merged" ? testing::FakeAnswer::ok() : testing::FakeAnswer::exit(1);
        });
  }

  // A build folder of the agents' cache holding `bytes`, for a worktree that exists or not.
  void build_folder(const std::string& name, std::size_t bytes, bool worktree) {
    env_.temp().write("home/.cache/cargo-target-agents/" + name + "/debug/blob", std::string(bytes, 'x'));
    if (worktree) env_.temp().mkdir("home/src/p.worktrees/" + name);
  }

  std::vector<std::string> run(std::uint64_t now, bool dry_run) {
    const Env env = env_.build();
    out_text_.clear();
    Output out(out_text_, err_text_, true);
    JournalContext journal{out, env, runner_, clock_};
    clock_.set_unix_seconds(now);
    build_cache_hygiene(journal, read_pass_journal(env, "g/p"), "g/p", now, dry_run);
    std::vector<std::string> steps;
    for (const json& line : parse_journal_text(out_text_.text()))
      if (line.value("type", "") == "step") steps.push_back(line.value("message", ""));
    return steps;
  }

  std::vector<json> events(std::string_view name) const {
    std::vector<json> found;
    if (!env_.temp().exists("state/tavrel/dispatch.jsonl")) return found;
    for (const json& e : parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl")))
      if (e.value("event", "") == name) found.push_back(e);
    return found;
  }

  testing::EnvBuilder env_;
  testing::FakeRunner runner_;
  testing::FakeClock clock_;
  StringWriter out_text_, err_text_;
  std::vector<std::uint64_t> readings_;
  std::uint64_t last_ = 50;
};

TEST_F(CacheHygieneTest, TheHighMarkIsJournaledOnceAnHourAndNeverInADryRun) {
  const std::uint64_t t = 1'900'000'000;
  struct Case {
    std::uint64_t used, now;
    bool dry_run;
    std::size_t events;
  } cases[] = {{74, t, false, 0},          {75, t, true, 0},          {75, t, false, 1},
               {90, t + 3599, false, 1},   {75, t + 3600, false, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.used << "% at " << c.now);
    readings_ = {c.used};
    last_ = c.used;
    run(c.now, c.dry_run);
    EXPECT_EQ(events("disk_high").size(), c.events);
  }
  EXPECT_EQ(events("disk_high").back().value("used_percent", 0), 75);
  EXPECT_EQ(events("disk_high").back().value("path", ""), env_.home().string() + "/.cache/tavrel/target");
}

// With neither the build folder nor its parent there, df has no file system to name: none is
// started, and the pass records nothing.
TEST_F(CacheHygieneTest, NoFolderToMeasureStartsNoDf) {
  std::filesystem::remove_all(env_.home() / ".cache/tavrel");
  for (const bool dry_run : {true, false}) {
    run(1'900'000'000, dry_run);
    EXPECT_TRUE(runner_.calls_to("df").empty()) << "dry run " << dry_run;
  }
  EXPECT_TRUE(events("disk_high").empty());
  // Its parent alone is measured in its place.
  env_.temp().mkdir("home/.cache/tavrel");
  readings_ = {75};
  run(1'900'000'000, false);
  ASSERT_EQ(runner_.calls_to("df").size(), 1u);
  EXPECT_EQ(runner_.calls_to("df")[0].args.back(), (env_.home() / ".cache/tavrel").string());
  EXPECT_EQ(events("disk_high").size(), 1u);
}

TEST_F(CacheHygieneTest, UrgentDeletionTakesGoneAndMergedWorktreesFirstThenIdleOnesLargestFirstUntilRelieved) {
  build_folder("12-gone", 1000, false);
  build_folder("13-merged", 2000, true);
  build_folder("14-big", 20000, true);
  build_folder("15-small", 5000, true);
  build_folder("16-busy", 9000, true);
  env_.temp().mkdir("home/.cache/cargo-target-agents/debug");
  const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr)) + 7200;
  const auto busy = std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now - 100)));
  std::filesystem::last_write_time(env_.home() / ".cache/cargo-target-agents/16-busy/debug", busy);
  const std::string cache = env_.home().string() + "/.cache/cargo-target-agents/";

  last_ = 90;
  const auto listed = run(now, true);
#ifdef _WIN32
  // No build folder is matched to a worktree on Windows: nothing is even listed.
  EXPECT_TRUE(listed.empty()) << ::testing::PrintToString(listed);
  return;
#endif
  ASSERT_EQ(listed.size(), 4u) << ::testing::PrintToString(listed);
  EXPECT_TRUE(listed[0].starts_with("hygiene: would delete " + cache + "12-gone (")) << listed[0];
  EXPECT_TRUE(listed[0].ends_with(" bytes, its worktree no longer exists)")) << listed[0];
  EXPECT_TRUE(listed[1].ends_with(" bytes, its branch is merged into origin/main)")) << listed[1];
  EXPECT_TRUE(listed[2].starts_with("hygiene: would delete " + cache + "14-big (")) << listed[2];
  EXPECT_TRUE(listed[3].starts_with("hygiene: would delete " + cache + "15-small (")) << listed[3];
  EXPECT_TRUE(events("cache_prune").empty());
  EXPECT_TRUE(std::filesystem::exists(cache + "12-gone"));

  // 90 % for the pass's one reading and before each of the first three deletions, then 79 %:
  // 15 stays.
  readings_ = {90, 90, 90, 90, 79};
  run(now, false);
  const auto pruned = events("cache_prune");
  ASSERT_EQ(pruned.size(), 3u);
  EXPECT_EQ(pruned[0].value("cache", ""), cache + "12-gone");
  EXPECT_EQ(pruned[0].value("reason", ""), "urgent, filesystem over 85%: its worktree no longer exists");
  EXPECT_EQ(pruned[1].value("cache", ""), cache + "13-merged");
  EXPECT_EQ(pruned[2].value("cache", ""), cache + "14-big");
  EXPECT_EQ(pruned[2].value("reason", ""), "urgent, filesystem over 85%: idle for 30 minutes");
  EXPECT_GT(pruned[2].value("freed_bytes", 0), 20000);
  EXPECT_FALSE(std::filesystem::exists(cache + "14-big"));
  EXPECT_TRUE(std::filesystem::exists(cache + "15-small"));
  EXPECT_TRUE(std::filesystem::exists(cache + "16-busy"));
  EXPECT_TRUE(std::filesystem::exists(cache + "debug"));
}

// The branch archive over the served repository: GitLab's branch listing, comparisons and branch
// reads are this test's routes, so a branch can "move" between the archive push and the deletion.
class BranchArchiveTest : public StaleSweepTest {
 protected:
  BranchArchiveTest() {
    const std::filesystem::path checkout = env_.home() / "src/p";
    const Env env = env_.build();
    main_head_ = testing::git_in(checkout, env, {"rev-parse", "HEAD"});
    testing::git_in(checkout, env, {"commit", "-q", "--allow-empty", "-m", "merged work"});
    merged_ = testing::git_in(checkout, env, {"rev-parse", "HEAD"});
    testing::git_in(checkout, env, {"push", "-q", bare_.string(), "HEAD:refs/heads/20-done", "HEAD:refs/heads/-x",
                                    "HEAD:refs/heads/23-moves"});
    auto branch = [&](std::string name, std::string head, json extra = json::object()) {
      json b{{"name", name}, {"merged", true}, {"commit", {{"id", head}}}};
      b.update(extra);
      return b;
    };
    listing_ = {branch("main", main_head_, {{"default", true}, {"merged", false}}),
                branch("20-done", merged_),
                branch("21-open-mr", merged_),
                branch("22-ahead", "feedbeef"),
                branch("-x", merged_),
                branch("23-moves", merged_),
                branch("archive/old", merged_),
                branch("release", merged_, {{"protected", true}})};
    server_.on("GET", "/api/v4/projects/g/p/repository/branches",
               [this](const testing::RecordedRequest&) { return Reply{200, json(listing_).dump()}; });
    server_.on("GET", "/api/v4/projects/g/p/repository/compare", [](const testing::RecordedRequest& r) {
      const bool ahead = r.query.find("to=feedbeef") != std::string::npos;
      return Reply{200, ahead ? R"({"commits":[{"id":"feedbeef"}]})" : R"({"commits":[]})"};
    });
    for (const char* name : {"20-done", "-x"}) gitlab_.set_branch(kProject, name, {{"commit", {{"id", merged_}}}});
    gitlab_.set_branch(kProject, "23-moves", {{"commit", {{"id", "0000000pushed-meanwhile"}}}});
    gitlab_.add_merge_request(kProject, {{"iid", 3}, {"source_branch", "21-open-mr"}, {"target_branch", "main"},
                                         {"author", {{"id", 7}}}});
  }

  std::vector<json> archive_records(bool apply) {
    std::vector<json> found;
    for (json& record : records(apply))
      if (record.value("action", "").find("branch") != std::string::npos) found.push_back(std::move(record));
    return found;
  }

  std::string main_head_, merged_;
  std::vector<json> listing_;
};

TEST_F(BranchArchiveTest, MergedBranchesAreArchivedAsTheBotThenDeletedUnlessTheyMoved) {
  EXPECT_EQ(archive_records(false),
            std::vector<json>({{{"action", "would_archive_branch"}, {"branch", "20-done"}, {"sha", merged_}},
                               {{"action", "would_archive_branch"}, {"branch", "-x"}, {"sha", merged_}},
                               {{"action", "would_archive_branch"}, {"branch", "23-moves"}, {"sha", merged_}}}));
  EXPECT_TRUE(writes().empty());

  EXPECT_EQ(archive_records(true),
            std::vector<json>({{{"action", "branch_archived"}, {"branch", "20-done"}, {"sha", merged_},
                                {"archive", "refs/heads/archive/20-done"}},
                               {{"action", "branch_archived"}, {"branch", "-x"}, {"sha", merged_},
                                {"archive", "refs/heads/archive/-x"}}}));
  const Env env = env_.build();
  for (const char* ref : {"refs/heads/archive/20-done", "refs/heads/archive/-x", "refs/heads/archive/23-moves"})
    EXPECT_EQ(testing::git_in(bare_, env, {"rev-parse", ref}), merged_) << ref;
  EXPECT_EQ(writes(), (std::vector<std::string>{"DELETE /api/v4/projects/g/p/repository/branches/20-done",
                                                "DELETE /api/v4/projects/g/p/repository/branches/-x"}));
  EXPECT_EQ(warnings(), std::vector<std::string>{"branch 23-moves: kept, it moved while archiving"});
  EXPECT_EQ(journal_events("branch_archived").size(), 2u);
}

TEST_F(BranchArchiveTest, TwentyFullPagesOfOpenMergeRequestsArchiveNothingNineteenAndAShortOneGoOn) {
  for (const int full_pages : {20, 19}) {
    SCOPED_TRACE(full_pages);
    server_.on("GET", "/api/v4/projects/g/p/merge_requests", [full_pages](const testing::RecordedRequest& r) {
      const auto at = r.query.find("&page=");
      const int page = at == std::string::npos ? 1 : std::stoi(r.query.substr(at + 6));
      json list = json::array();
      for (int i = 0; i < (page <= full_pages ? 100 : 3); ++i)
        list.push_back({{"source_branch", fmt::format("{}-{}", page, i)}, {"target_branch", "main"}});
      return Reply{200, list.dump()};
    });
    const auto found = archive_records(false);
    if (full_pages == 20) {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(warnings(), std::vector<std::string>{
                                "merged branches not looked at: more open merge requests than the pages read: no "
                                "branch is archived"});
    } else {
      // 21-open-mr's merge request is no longer listed: it may go too.
      EXPECT_EQ(found.size(), 4u);
      EXPECT_TRUE(warnings().empty());
    }
  }
}

// A name in the listing is handed to git as a ref, never as more of a refspec: one holding a ":"
// fetched GitLab's branch into a ref of the loop's checkout that it named.
TEST_F(BranchArchiveTest, ANameGitWouldReadAsMoreThanABranchIsNoCandidate) {
  listing_ = {listing_[0]};
  for (const char* name : {"20-done:refs/heads/stolen", "20-done:refs/remotes/origin/main", "20-done..x", "20*", "20-done/"})
    listing_.push_back({{"name", name}, {"merged", true}, {"commit", {{"id", merged_}}}});
  listing_.push_back({{"name", "20-done"}, {"merged", true}, {"commit", {{"id", merged_}}}});
  EXPECT_EQ(archive_records(false),
            std::vector<json>({{{"action", "would_archive_branch"}, {"branch", "20-done"}, {"sha", merged_}}}));
  EXPECT_EQ(archive_records(true).size(), 1u);
  const Env env = env_.build();
  const std::filesystem::path checkout = env_.home() / "src/p";
  EXPECT_EQ(testing::git_in(checkout, env, {"for-each-ref", "--format=%(refname)", "refs/heads/stolen"}), "");
  EXPECT_EQ(testing::git_in(checkout, env, {"rev-parse", "refs/remotes/origin/main"}), main_head_);
  EXPECT_EQ(writes(), std::vector<std::string>{"DELETE /api/v4/projects/g/p/repository/branches/20-done"});
}

TEST_F(BranchArchiveTest, AListingPageThatIsNoListArchivesNothing) {
  // Open merge requests that could not be read would leave 21-open-mr's branch unkept.
  struct Case {
    const char* what;
    Reply page;
  } cases[] = {
      {"an object", Reply{200, R"({"message":"moved"})"}},
      {"cut short", Reply{200, R"([{"source_branch": "21-open-mr", )"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("GET", "/api/v4/projects/g/p/merge_requests", c.page);
    EXPECT_TRUE(archive_records(false).empty());
    // A page that is not JSON at all is no list for the stale merge requests either.
    const auto said = warnings();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& w) { return w.starts_with("merged branches not looked at: "); }),
              1)
        << ::testing::PrintToString(said);
    for (const std::string& w : said) EXPECT_NE(w.find(" not looked at: "), std::string::npos) << w;
  }
}

// The worktrees of a real checkout: only a branch of its own that origin/main has taken in is
// reported; main, a detached head, unmerged work and a worktree whose folder is gone are not. A
// clone of its own is judged by its branch as pushed against the checkout's origin/main, never by
// the clone's own HEAD, branch or origin/main.
TEST(MergedWorktrees, OnlyABranchThatOriginMainTookInIsReported) {
  testing::require_program("git");
  testing::EnvBuilder env_builder;
  testing::set_git_identity(env_builder);
  const Env env = env_builder.build();
  const auto checkout = env_builder.temp().mkdir("p");
  auto git = [&](const std::filesystem::path& dir, std::vector<std::string> args) { return testing::git_in(dir, env, args); };
  git(checkout, {"init", "-q", "-b", "main"});
  git(checkout, {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string first = git(checkout, {"rev-parse", "HEAD"});
  const auto wt = env_builder.temp().file("p.worktrees");
  git(checkout, {"worktree", "add", "-q", "-b", "30-merged", (wt / "30-merged").string()});
  git(wt / "30-merged", {"commit", "-q", "--allow-empty", "-m", "merged work"});
  const std::string merged = git(wt / "30-merged", {"rev-parse", "HEAD"});
  git(checkout, {"worktree", "add", "-q", "-b", "31-live", (wt / "31-live").string(), first});
  git(wt / "31-live", {"commit", "-q", "--allow-empty", "-m", "live work"});
  git(checkout, {"worktree", "add", "-q", "-b", "32-even", (wt / "32-even").string(), merged});
  git(checkout, {"worktree", "add", "-q", "--detach", (wt / "33-detached").string(), first});
  // Merged too, but its folder was deleted by hand: nothing inside it can be looked at.
  git(checkout, {"worktree", "add", "-q", "-b", "34-gone", (wt / "34-gone").string(), merged});
  std::filesystem::remove_all(wt / "34-gone");
  // Merged as well, but checked out nowhere: there is no worktree to report.
  git(checkout, {"branch", "35-nowhere", merged});
  // Merged, in a folder whose name holds a blank and a line feed, reported as it is.
  const auto odd = wt / "36-odd name\nsecond line";
  git(checkout, {"worktree", "add", "-q", "-b", "36-odd", odd.string(), merged});
  // Clones of their own: one whose work main takes in, one whose agent moved its own origin/main.
  git(checkout, {"update-ref", "refs/remotes/origin/main", first});
  git(checkout, {"remote", "add", "origin", env_builder.temp().file("p.git").string()});
  LocalRunner setup(env);
  ASSERT_TRUE(make_own_clone(setup, checkout, wt / "37-clone", OwnCloneStart{"37-clone", "origin/main", std::nullopt}));
  git(wt / "37-clone", {"commit", "-q", "--allow-empty", "-m", "clone work"});
  ASSERT_TRUE(make_own_clone(setup, checkout, wt / "38-liar", OwnCloneStart{"38-liar", "origin/main", std::nullopt}));
  git(wt / "38-liar", {"commit", "-q", "--allow-empty", "-m", "unmerged"});
  git(wt / "38-liar", {"commit", "-q", "--allow-empty", "-m", "claims main"});
  git(wt / "38-liar", {"update-ref", "refs/remotes/origin/main", git(wt / "38-liar", {"rev-parse", "HEAD"})});
  git(wt / "38-liar", {"reset", "-q", "--hard", "HEAD~1"});
  // One whose agent, its work pushed, moved its HEAD and its branch back onto main's first commit.
  ASSERT_TRUE(make_own_clone(setup, checkout, wt / "39-moved", OwnCloneStart{"39-moved", "origin/main", std::nullopt}));
  git(wt / "39-moved", {"commit", "-q", "--allow-empty", "-m", "pushed work"});
  // The branches as pushed, as the shared clone knows them.
  for (const char* name : {"38-liar", "39-moved"}) {
    git(checkout, {"fetch", "-q", (wt / name).string(), name});
    git(checkout, {"update-ref", std::string("refs/remotes/origin/") + name, "FETCH_HEAD"});
  }
  git(wt / "39-moved", {"reset", "-q", "--hard", first});
  git(wt / "39-moved", {"checkout", "-q", "-b", "other", first});
  git(checkout, {"fetch", "-q", (wt / "37-clone").string(), "37-clone"});
  git(checkout, {"update-ref", "refs/remotes/origin/37-clone", "FETCH_HEAD"});
  git(checkout, {"commit", "-q", "--allow-empty", "-m", "main moves on"});
  git(checkout, {"merge", "-q", "--no-edit", "30-merged"});
  git(checkout, {"merge", "-q", "--no-edit", "FETCH_HEAD"});
  git(checkout, {"update-ref", "refs/remotes/origin/main", git(checkout, {"rev-parse", "HEAD"})});
  git(wt / "32-even", {"reset", "-q", "--hard", "origin/main"});

  LocalRunner runner(env);
  EXPECT_EQ(list_merged_worktrees(runner, checkout),
            std::vector<json>({{{"action", "merged_worktree_branch"},
                                {"worktree", std::filesystem::canonical(wt / "30-merged").string()},
                                {"branch", "30-merged"}},
                               {{"action", "merged_worktree_branch"},
                                {"worktree", std::filesystem::canonical(odd).string()},
                                {"branch", "36-odd"}},
                               {{"action", "merged_worktree_branch"},
                                {"worktree", std::filesystem::canonical(wt / "37-clone").string()},
                                {"branch", "37-clone"}}}));
}

}  // namespace
}  // namespace tavrel
