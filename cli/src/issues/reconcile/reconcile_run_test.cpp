// The built `tavrel issues dispatch` over a board with one working issue of each kind of
// reconciliation, its clock the real one and every time far from a boundary: a dry run and a
// real run take the same actions; and a run killed while GitLab holds the note that follows a
// label move leaves one state label, and the next run goes on with a journal that parses.

#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "cli/src/base/text/time.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

const std::string kHead(40, 'a');
const std::string kMain(40, 'b');

class ReconcileRunTest : public issues_lab::IssuesLab {
 protected:
  ReconcileRunTest() {
    env_.set("XDG_RUNTIME_DIR", env_.temp().file("run").string())
        .set("XDG_CONFIG_HOME", env_.temp().file("xdg-config").string())
        .set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("system-journal").string())
        .set("TAVREL_QUOTAS_URL", gateway_.url() + "/quotas")
        .set("TAVREL_AGENTS_MANIFEST", env_.temp().file("no-agents.json").string())
        .set("TAVREL_WORKSPACE_DIR", env_.temp().file("no-workspace").string())
        .set("TAVREL_DISPATCH_PROJECT", "g/p");
    gateway_.on("GET", "/quotas", Reply{200, "[]"});
    install_machine();
    now_ = system_unix_time();
    gitlab_.add_pipeline("g/p", {{"id", 800}, {"sha", kMain}, {"status", "success"}, {"ref", "main"}});
    gitlab_.add_job("g/p", 800, {{"id", 80}, {"name", "lab-e2e"}, {"status", "success"}}, "");
  }

  // A claimed working issue with merge request !(100 + iid) at head pipeline (900 + iid).
  void working(std::uint64_t iid, std::string status, json extra = json::object(),
               std::vector<std::string> labels = {"agent::working"}) {
    gitlab_.add_issue("g/p", iid, {{"title", "t"}, {"state", "opened"}, {"labels", labels}});
    json mr{{"iid", 100 + iid},
            {"sha", kHead},
            {"source_branch", std::to_string(iid) + "-fix"},
            {"target_branch", "main"},
            {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(100 + iid)},
            {"description", "Closes #" + std::to_string(iid)},
            {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
            {"head_pipeline", {{"id", 900 + iid}, {"sha", kHead}, {"status", status}}}};
    mr.update(extra);
    gitlab_.add_merge_request("g/p", mr);
    gitlab_.set_merge_request_changes(
        "g/p", 100 + iid,
        {{"changes", {{{"new_path", "portal/app.ts"}, {"old_path", "portal/app.ts"}, {"diff", "@@ -1 +1 @@\n-a\n+b\n"}}}}});
    journal_ += json{{"event", "claim"}, {"project", "g/p"}, {"iid", iid}, {"kind", "codex"}, {"ts", now_ - 600}}.dump() +
                "\n";
    env_.temp().write("state/tavrel/dispatch.jsonl", journal_);
  }

  // The board: a failed head behind main, an out-of-area failure that passes on main, a green
  // head waiting for its review round, and a conflict GitLab cannot rebase.
  void board() {
    working(12, "failed", {{"diverged_commits_count", 3}});
    gitlab_.fault("PUT", "/merge_requests/112/rebase", Reply{202, R"({"rebase_in_progress":true})"});
    working(14, "failed");
    gitlab_.add_job("g/p", 914, {{"id", 94}, {"name", "lab-e2e"}, {"status", "failed"}}, "");
    gitlab_.fault("POST", "/jobs/94/retry", Reply{201, "{}"});
    working(13, "running");
    working(15, "failed", {{"diverged_commits_count", 2}, {"has_conflicts", true}});
  }

  testing::ProgramResult dispatch(bool dry_run) {
    std::vector<std::string> args{"issues", "dispatch", "--label", "agent::ready", "--json"};
    if (dry_run) args.push_back("--dry-run");
    return testing::run_tavrel(args, env_.build());
  }
  static std::map<std::uint64_t, std::string> actions(const testing::ProgramResult& run) {
    std::map<std::uint64_t, std::string> found;
    const json last = json::parse(run.lines.empty() ? "{}" : run.lines.back(), nullptr, false);
    for (const json& row : last.value("data", json::object()).value("reconciled", json::array()))
      // The working-issue pass comes first; later steps of the pass may add rows of their own.
      found.emplace(row.value("iid", 0), row.value("action", "") + (row.value("applied", true) ? "" : " (not applied)"));
    return found;
  }
  std::vector<json> journal_lines() const {
    std::vector<json> lines;
    std::string text = env_.temp().read("state/tavrel/dispatch.jsonl");
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t nl = text.find('\n', at);
      lines.push_back(json::parse(text.substr(at, nl - at), nullptr, false));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

  // A request GitLab holds until the run that sent it is killed.
  // Runs the real pass with GitLab holding its first `method` on `route`, SIGKILLs it there, then
  // lets the request go on.
  void kill_while_held(const std::string& method, const std::string& route) {
    gitlab_.hold_next(method, route);
    testing::BackgroundProgram run(testing::tavrel_program(),
                                   {"issues", "dispatch", "--label", "agent::ready", "--json"}, env_.build());
    ASSERT_TRUE(gitlab_.wait_until_held(std::chrono::seconds(20))) << "nothing was held";
    ::kill(-run.pid(), SIGKILL);
    const int status = run.wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    gitlab_.release_held();
  }

  testing::LoopbackServer gateway_;
  std::uint64_t now_ = 0;
  std::string journal_;
};

TEST_F(ReconcileRunTest, TheBuiltProgramTakesTheSameActionsDryAndReal) {
  board();
  const testing::ProgramResult dry = dispatch(true);
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.method, "GET") << r.target;
  const std::map<std::uint64_t, std::string> want_dry = {{12, "rebase (not applied)"},
                                                         {13, "waiting (not applied)"},
                                                         {14, "would_job_retry (not applied)"},
                                                         {15, "blocked (not applied)"}};
  EXPECT_EQ(actions(dry), want_dry) << dry.out;

  const testing::ProgramResult real = dispatch(false);
  ASSERT_EQ(real.exit_code, 0) << real.err;
  const std::map<std::uint64_t, std::string> want_real = {
      {12, "rebase"}, {13, "waiting (not applied)"}, {14, "job_retry"}, {15, "blocked"}};
  EXPECT_EQ(actions(real), want_real) << real.out;
  std::size_t blocked = 0;
  for (const json& line : journal_lines()) {
    EXPECT_TRUE(line.is_object()) << line;
    if (line.value("event", "") == "blocked" && line.value("iid", 0) == 15) ++blocked;
  }
  EXPECT_EQ(blocked, 1u);
}

TEST_F(ReconcileRunTest, ARunKilledAfterALabelMoveLeavesOneStateLabelAndTheNextGoesOn) {
  working(15, "failed", {{"diverged_commits_count", 2}, {"has_conflicts", true}});
  // GitLab holds the note that follows the move to agent::blocked until the run is killed, and
  // then fails it.
  gitlab_.fault("POST", "/issues/15/notes", Reply{500, R"({"message":"gone"})"});
  kill_while_held("POST", "/issues/15/notes");
  gitlab_.clear_fault("POST", "/issues/15/notes");
  const json labels = gitlab_.issue_now("g/p", 15)["labels"];
  EXPECT_EQ(labels, json({"agent::blocked"})) << "one state label, the move already made";
  for (const json& line : journal_lines()) EXPECT_TRUE(line.is_object()) << line;

  // The next run finds no working issue left to move and ends well.
  const testing::ProgramResult again = dispatch(false);
  EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
  for (const json& line : journal_lines()) EXPECT_TRUE(line.is_object()) << line;
}

// Each write the pass makes on the board, held by GitLab until the run is killed there: the
// request then completes or not as GitLab pleases, and the next run still ends well with one
// state label on every issue and a journal whose every line parses.
struct CrashPoint {
  std::string name, method, route;
};
class ReconcileCrashTest : public ReconcileRunTest, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(ReconcileCrashTest, ARunKilledAtThisWriteLeavesOneStateLabelAndTheNextGoesOn) {
  board();
  kill_while_held(GetParam().method, GetParam().route);
  for (const json& line : journal_lines()) EXPECT_TRUE(line.is_object()) << line;

  const testing::ProgramResult again = dispatch(false);
  EXPECT_EQ(again.exit_code, 0) << again.err << again.out;
  const std::set<std::string> state_labels = {"agent::hold", "agent::working", "agent::review", "agent::blocked",
                                               "agent::question"};
  for (std::uint64_t iid : {12, 13, 14, 15}) {
    const json labels = gitlab_.issue_now("g/p", iid)["labels"];
    std::size_t states = 0;
    for (const json& label : labels) states += state_labels.contains(label.get<std::string>());
    EXPECT_EQ(states, 1u) << "#" << iid << " " << labels;
  }
  for (const json& line : journal_lines()) EXPECT_TRUE(line.is_object()) << line;
}

INSTANTIATE_TEST_SUITE_P(EachWrite, ReconcileCrashTest,
                         ::testing::Values(CrashPoint{"Rebase", "PUT", "/merge_requests/112/rebase"},
                                           CrashPoint{"JobRetry", "POST", "/jobs/94/retry"},
                                           CrashPoint{"LabelMove", "PUT", "/issues/15"}),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel
