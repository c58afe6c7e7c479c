// The planner's two gates: the run gate (state, labels, alerts, protected paths, then the
// cooldown and the start limit from the journal) and the refill gate, whose label order differs.

#include "cli/src/services/loop_gitlab/planner_gates.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;

// Larger than the longest age used below (90000), so `kNow - ago` does not wrap.
constexpr std::uint64_t kNow = 1'000'000;

// The iid 4 has to match the default of `start`, or the run gate would not count those events for
// this issue.
IssueRecord issue(std::vector<std::string> labels, std::string title = "Split me", std::string description = "",
                  std::string state = "opened") {
  IssueRecord record;
  record.iid = 4;
  record.labels = std::move(labels);
  record.title = std::move(title);
  record.description = std::move(description);
  record.state = std::move(state);
  return record;
}

// A journal event as the run gate reads it, dated `ago` seconds before `kNow`; a larger `ago` is
// an older start.
json start(std::uint64_t ago, std::string_view project = "g/p", std::uint64_t iid = 4) {
  return {{"event", "planner_start"}, {"project", project}, {"iid", iid}, {"ts", kNow - ago}};
}

// Each row goes through both gates with an empty journal, so the issue alone settles the answer
// and a differing pair shows where the label rules part.
TEST(PlannerGates, TheIssueItselfDecidesFirstAndTheGatesOrderLabelsDifferently) {
  struct Case {
    const char* name;
    IssueRecord issue;
    PlannerDecision run;
    std::optional<std::string> refill;
  };
  // With `agent::question` before `agent::review`, the run gate names review, which its fixed list
  // puts first, while the refill gate names question, the issue's own first. The oddly named paths
  // come out stripped of "./", comma, backticks and full stop, and in byte order: "." before "C"
  // before "l".
  const std::vector<Case> cases = {
      {"closed", issue({"agent::hold"}, "t", "", "closed"), PlannerSkip{"not open (closed)"}, "not open (closed)"},
      {"a person's and on hold", issue({"agent::hold", "needs::human"}), PlannerSkip{"has needs::human"},
       "has agent::hold"},
      {"state labels in their fixed order", issue({"agent::question", "agent::review"}), PlannerSkip{"agent::review"},
       "has agent::question"},
      {"another agent label holds only the refill", issue({"agent::ready"}), PlannerPlan{}, "has agent::ready"},
      {"already split", issue({"plan::split"}), PlannerPlan{}, "has plan::split"},
      {"an alert label", issue({"alert"}), PlannerAlert{"an alert is not planned by an agent"}, "an alert"},
      {"[ALERT] in the title", issue({}, "[ALERT] disk full"), PlannerAlert{"an alert is not planned by an agent"},
       "an alert"},
      {"protected paths, named oddly",
       issue({}, "Split", "touch ./.gitlab-ci.yml, and `CLAUDE.md`; and lab/CODEOWNERS. also docs/readme.md"),
       PlannerAlert{"it names protected paths (.gitlab-ci.yml, CLAUDE.md, lab/CODEOWNERS): a person plans it"},
       "protected path: .gitlab-ci.yml, CLAUDE.md, lab/CODEOWNERS"},
      {"an ordinary path and a bare file name", issue({}, "Split", "docs/readme.md and Makefile"), PlannerPlan{},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_planner_run(c.issue, {}, "g/p", kNow), c.run) << c.name;
    EXPECT_EQ(split_refill_blocker(c.issue), c.refill) << c.name;
  }
}

TEST(PlannerGates, TheJournalGivesTheCooldownAndTheStartLimit) {
  json no_time = start(0);
  no_time.erase("ts");
  struct Case {
    const char* name;
    std::vector<json> events;
    PlannerDecision expected;
  };
  // The edges of the rules: 7200 seconds is no longer inside the cooldown, while 7199 is, and is
  // shown as 7199 / 60 = 119 minutes. The future start is written out because `start` can only
  // count back. In the last row two starts count; any one of the other three would make it three
  // and turn the plan into an alert.
  const std::vector<Case> cases = {
      {"no start", {}, PlannerPlan{}},
      {"two hours and three hours ago", {start(7200), start(10800)}, PlannerPlan{}},
      {"one second short of two hours", {start(10800), start(7199)},
       PlannerSkip{"a planner started 119 min ago (cooldown 120 min)"}},
      {"a start in the future counts as now",
       {{{"event", "planner_start"}, {"project", "g/p"}, {"iid", 4}, {"ts", kNow + 500}}},
       PlannerSkip{"a planner started 0 min ago (cooldown 120 min)"}},
      {"three starts at any time", {start(90000), start(80000), start(70000)},
       PlannerAlert{"3 planner runs did not split it or hand it to a person"}},
      {"other projects, other issues and lines without a time do not count",
       {start(10, "g/other"), start(10, "g/p", 5), no_time, start(90000), start(80000)}, PlannerPlan{}},
  };
  // The issue has no labels and names no path, so the journal alone decides.
  for (const auto& c : cases)
    EXPECT_EQ(decide_planner_run(issue({}), c.events, "g/p", kNow), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrel
