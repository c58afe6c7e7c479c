#include "cli/src/issues/delivery/ci_rounds.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "testing/build_dirs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(CiRounds, SummariesAndRoundLookUps) {
  EXPECT_EQ(summarize_ci_failure({"unit", "lint"}, false), "pipeline failed in unit, lint");
  EXPECT_EQ(summarize_ci_failure({}, false), "pipeline failed in ");
  EXPECT_EQ(summarize_ci_failure({"portal-mutants"}, true), "mutation testing is not green in portal-mutants");

  const auto round = [](json extra) {
    json event{{"event", "ci_fix_round"}, {"project", "g/p"}, {"iid", 12}};
    event.update(extra);
    return event;
  };
  const std::vector<json> events = {
      round({{"head", "h1"}, {"ts", 100}}), round({{"head", "h1"}, {"ts", 300}}), round({{"head", "h2"}}),
      round({{"head", "h3"}, {"iid", "12"}, {"ts", 900}}), round({{"head", "h3"}, {"project", "g/q"}, {"ts", 900}}),
      round({{"ts", 50}}),  // no head
  };
  EXPECT_TRUE(ci_fix_round_logged(events, "g/p", 12, "h1"));
  EXPECT_FALSE(ci_fix_round_logged(events, "g/p", 12, "h3"));
  EXPECT_FALSE(ci_fix_round_logged(events, "g/p", 12, ""));
  EXPECT_EQ(count_ci_fix_rounds_since(events, "g/p", 12, 0), 4u);
  EXPECT_EQ(count_ci_fix_rounds_since(events, "g/p", 12, 100), 2u);
  EXPECT_EQ(count_ci_fix_rounds_since(events, "g/p", 12, 301), 0u);
  EXPECT_EQ(latest_ci_fix_round_ts(events, "g/p", 12, "h1"), 300u);
  EXPECT_EQ(latest_ci_fix_round_ts(events, "g/p", 12, "h2"), std::nullopt);
}

TEST(CiRounds, AFailureIsEscalatedAtItsClassesThreshold) {
  struct Case {
    const char* failure;
    std::size_t earlier;
    std::optional<std::string> escalation;  // class word and action; the count is earlier + 1
  } cases[] = {
      {"pipeline failed in unit", 1, std::nullopt},
      {"pipeline failed in unit", 2, "deterministic) happened 3 times on this issue (escalated to the owner)"},
      {"lab-e2e: connection reset by peer", 4, std::nullopt},
      {"lab-e2e: connection reset by peer", 5, "transient) happened 6 times on this issue (retried as before)"},
      {"the context window is full", 0,
       "budget-exhausted) happened 1 times on this issue (too big for one session: a planner can split it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failure) + " x" + std::to_string(c.earlier));
    const std::string fingerprint = failure_fingerprint("ci_fix_round", classify_agent_failure(c.failure), c.failure);
    std::vector<json> events;
    for (std::size_t i = 0; i < c.earlier; ++i)
      events.push_back({{"event", i % 2 ? "agent_failed" : "ci_fix_round"}, {"project", "g/p"}, {"iid", 12},
                        {"fingerprint", fingerprint}});
    // Occurrences of another project, issue or an iid as text never count.
    events.push_back({{"project", "g/q"}, {"iid", 12}, {"fingerprint", fingerprint}});
    events.push_back({{"project", "g/p"}, {"iid", 13}, {"fingerprint", fingerprint}});
    events.push_back({{"project", "g/p"}, {"iid", "12"}, {"fingerprint", fingerprint}});
    const auto escalation = ci_failure_escalation(events, "g/p", 12, "ci_fix_round", c.failure);
    if (!c.escalation) {
      EXPECT_EQ(escalation, std::nullopt);
    } else {
      EXPECT_EQ(escalation, "the same failure (fingerprint `" + fingerprint + "`, step ci_fix_round, class " +
                                *c.escalation);
    }
  }
}

TEST(CiRounds, AnAgentIsIdleOrDoneByHerdr) {
  testing::TempDir dir;
  dir.write("herdr.json", R"({"agents":[{"name":"author-12","tab_id":"t1","agent_status":"idle"},
                                        {"name":"author-13","tab_id":"t2","agent_status":"working"},
                                        {"name":"author-14","tab_id":"t3","agent_status":"done"}],
                              "workspaces":[],"tabs":[]})");
  Env::Vars vars{{"TAVREL_HERDR_SESSION", "s1"},
                 {"TAVREL_HERDR_BIN", testing::source_dir() + "/testing/fake_herdr/herdr"},
                 {"FAKE_HERDR_STATE", dir.file("herdr.json").string()},
                 {"TAVREL_WORKSPACE_DIR", dir.file("no-workspace").string()},
                 {"PATH", "/usr/bin:/bin"}};
  const Env env(vars, dir.path().string());
  LocalRunner runner(env);
  EXPECT_TRUE(agent_idle_or_done(runner, env, "author-12"));
  EXPECT_FALSE(agent_idle_or_done(runner, env, "author-13"));
  EXPECT_TRUE(agent_idle_or_done(runner, env, "author-14"));
  EXPECT_TRUE(agent_idle_or_done(runner, env, "gone"));  // no longer listed

  dir.write("herdr.json", R"({"agents":[],"workspaces":[],"tabs":[],"modes":{"agent_list":"fail"}})");
  EXPECT_FALSE(agent_idle_or_done(runner, env, "author-12"));
  vars.erase("TAVREL_HERDR_SESSION");
  const Env no_session(vars, dir.path().string());
  LocalRunner plain(no_session);
  EXPECT_FALSE(agent_idle_or_done(plain, no_session, "author-12"));
}

}  // namespace
}  // namespace tavrel
