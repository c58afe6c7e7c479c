// Merging gate runs of the built program against each other and against a kill: the run lock
// held through the rebase wait, and a run killed between its merge and the notes after it.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/gate_board_fixture.hpp"
#include "testing/program_driver.hpp"

namespace tavrel::gate_board {
namespace {

using namespace std::chrono_literals;

// Runs here are separate processes that cannot share a clock object with the test, so the board
// starts from the real time. Each test has its own runtime directory and journal, and both runs of
// a test get the same environment so that they meet each other.
class GateRunsTest : public GateBoardLab {
 protected:
  GateRunsTest() : GateBoardLab(static_cast<std::uint64_t>(std::time(nullptr))) {
    install_merger();
    std::filesystem::create_directories(env_.temp().file("run"));
    // The XDG rules ask for a runtime directory open to its owner alone; setting the mode
    // explicitly makes it independent of the umask.
    std::filesystem::permissions(env_.temp().file("run"), std::filesystem::perms::owner_all);
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal").string())
        .set("TAVREL_POLL_SECONDS", "0");
    gitlab_.keep_posted_notes(ago(0));
  }

  // Extra arguments go after the project, so each test adds its own limits or output format to one
  // common command.
  std::vector<std::string> gate_line(std::vector<std::string> extra = {}) const {
    std::vector<std::string> line = {"issues", "gate", "--merge", "--project", kProject};
    line.insert(line.end(), extra.begin(), extra.end());
    return line;
  }
};

TEST_F(GateRunsTest, ASecondMergingRunDuringTheRebaseWaitSkipsAndSendsNothing) {
  // Two commits behind main is what forces the rebase, and with it the wait in which the first run
  // is held.
  add_review(5, 18, 'c', {{"diverged_commits_count", 2}});
  approve_issue(5);
  gitlab_.set_merge_request_part(kProject, 18, "/commits", json::array({{{"id", sha_of('c')}, {"parent_ids", {"x"}}}}));
  gitlab_.set_rebase_result(kProject, 18, sha_of('f'));
  // Main's tip equals the merge base given below for head f, so the rebased head sits on top of
  // main, while head c still starts from base-c.
  gitlab_.set_branch(kProject, "main", {{"name", "main"}, {"commit", {{"id", "base-f"}}}});
  // The rebased head carries the change judged on the old one.
  for (const char head : {'c', 'f'}) {
    const std::string base = std::string("base-") + head;
    gitlab_.set_project_answer(kProject, "/repository/merge_base", "refs[]=main&refs[]=" + sha_of(head), {{"id", base}});
    // Both heads return the same diff from their own base, so the approval given on c can still
    // hold for f.
    gitlab_.set_project_answer(kProject, "/repository/compare", "from=" + base + "&to=" + sha_of(head),
                               {{"diffs", {{{"old_path", "a.txt"}, {"new_path", "a.txt"}, {"a_mode", "100644"},
                                            {"b_mode", "100644"}, {"new_file", false}, {"deleted_file", false},
                                            {"renamed_file", false}, {"diff", "@@ -1 +1 @@\n-old\n+new\n"}}}}});
  }
  // The first read of the head after the rebase was asked for hangs until the test lets it go.
  gitlab_.hold_next("GET", "/merge_requests/18", "include_rebase_in_progress=true");

  testing::BackgroundProgram first(testing::tavrel_program(), gate_line({"--json"}), env_.build(), true);
  // Waiting for the held request proves that the first run is inside the rebase wait; starting the
  // second run earlier would make the outcome a race.
  ASSERT_TRUE(gitlab_.wait_until_held(60s)) << first.read_err_to_end();
  // Counted while the first run is stuck on its request, so any growth would come from the second
  // run.
  const std::size_t asked = server_.requests().size();
  const testing::ProgramResult second = testing::run_tavrel(gate_line(), env_.build());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("skipped: another gate run is merging (pid " + std::to_string(first.pid()) + ","))
      << second.out;
  EXPECT_EQ(server_.requests().size(), asked);

  // Must follow the count comparison, because the first run sends requests again as soon as it is
  // released.
  gitlab_.release_held();
  // Output is read before waiting for the exit: a child blocked on a full pipe would not end.
  const std::string out = first.read_to_end();
  const std::string err = first.read_err_to_end();
  const int status = first.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err << out;
  // Takes the last line of the output. Searching from size - 2 skips the final newline: for
  // "a\n{}\n" it finds index 1 and parses from index 2. With a single line nothing is found, and
  // npos + 1 wraps to 0, the whole text.
  json data = json::parse(out.substr(out.rfind('\n', out.size() - 2) + 1))["data"];
  // The rebase is reported under the old head, the armed merge under the new one.
  EXPECT_EQ(data["rebased"], (json{{{"iid", 18}, {"sha", sha_of('c')}}}));
  EXPECT_EQ(data["armed_auto_merge"][0]["sha"], sha_of('f'));
  // Comparing the whole list also proves that one merge request was sent, and for the rebased
  // head.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 18),
            (std::vector<json>{{{"sha", sha_of('f')}, {"merge_when_pipeline_succeeds", true},
                                {"should_remove_source_branch", true}}}));
}

TEST_F(GateRunsTest, ARunKilledAfterItsMergeLeavesTheNextToCountItAndWaitForMain) {
  for (std::uint64_t issue : {3, 4}) {
    // Issue 3 becomes merge request 16 with head a, and issue 4 becomes 17 with head b.
    add_review(issue, issue + 13, static_cast<char>('a' + issue - 3), {{"detailed_merge_status", "mergeable"}},
               {"agent::review", issue == 3 ? "owner::miltrane" : "owner::portal"});
    approve_issue(issue);
  }
  // The merge is done; the note on the merge request never gets its answer.
  gitlab_.hold_next("POST", "/merge_requests/16/notes");
  testing::BackgroundProgram killed(testing::tavrel_program(), gate_line({"--max-in-flight", "1", "--json"}),
                                    env_.build(), true);
  ASSERT_TRUE(gitlab_.wait_until_held(60s)) << killed.read_err_to_end();
  // SIGKILL cannot be caught, so the run gets no chance to clean up or record anything more.
  ASSERT_EQ(::kill(killed.pid(), SIGKILL), 0);
  const int status = killed.wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(gitlab_.merge_puts(kProject, 16).size(), 1u);
  // What was merged is in the journal although the run never heard the note's answer.
  std::vector<json> merges;
  std::ifstream journal(env_.temp().file("journal"));
  for (std::string line; std::getline(journal, line);) {
    // Parsing without exceptions turns a broken line, such as one cut off by the kill, into a
    // discarded value that the object check skips.
    json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("kind", "") == "change" && event.value("type", "") == "merge")
      merges.push_back(event);
  }
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_EQ(merges[0]["target"], "MR !16");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    json refused;
    json cap;
  } cases[] = {
      {"one merge in flight waits for main's pipeline", {"--max-in-flight", "1", "--max-per-hour", "5"},
       json{{{"iid", 17}, {"reason", "waiting_main"}}}, nullptr},
      {"the killed run's merge fills the hour's cap", {"--max-in-flight", "2", "--max-per-hour", "1"}, json::array(),
       {{"merged_last_hour", 1}, {"max_per_hour", 1}}},
  };
  // Neither case merges anything, so the second meets the same board as the first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"gate", "--merge", "--project", kProject};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(run_issues(args), 0) << err_text_.text();
    json data = result();
    EXPECT_EQ(data["merged"], json::array());
    // Merge request 16 is still watched although the run that merged it died before finishing its
    // notes.
    EXPECT_EQ(data["watch"]["waiting_main"][0]["id"], 16) << data["watch"];
    EXPECT_EQ(data["refused"], c.refused);
    // A missing cap reads as null, which lets the first case expect null with the same comparison.
    EXPECT_EQ(data.value("cap", json()), c.cap);
  }
  // The later runs must neither repeat the killed run's merge nor start the second one.
  EXPECT_EQ(gitlab_.merge_puts(kProject, 16).size(), 1u);
  EXPECT_TRUE(gitlab_.merge_puts(kProject, 17).empty());
}

}  // namespace
}  // namespace tavrel::gate_board
