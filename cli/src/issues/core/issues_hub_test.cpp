// The `issues` hub: its refusals come before any request, in their order, and the stages it
// hands over to answer as this build has them.

#include <gtest/gtest.h>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "testing/issues_lab_fixture.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using issues_lab::Args;

// Runs one `issues` command line in this process against a portal that answers nothing.
struct HubRun {
  explicit HubRun(testing::EnvBuilder::Vars vars = {}) : env_builder(vars) {
    // Set after the case's own variables, so a case cannot point the hub at another portal than
    // the one whose requests are counted.
    env_builder.set("TAVREL_PORTAL", portal.url()).unset("XDG_RUNTIME_DIR");
  }
  // Environment, runner and services are built anew on each call, while the portal, clock and
  // output stay with the object.
  Outcome run(Args args) {
    const Env env = env_builder.build();
    LocalRunner runner(env);
    Services services{clock, runner, curl_client_factory()};
    const std::filesystem::path config = env_builder.config_dir();
    RunContext ctx{out, env, config, services};
    return issues_lab::run_issues_line(std::move(args), ctx);
  }

  testing::LoopbackServer portal;
  testing::EnvBuilder env_builder;
  testing::FakeClock clock;
  // Declared ahead of `out`, which is built from both: members are made in the order of their
  // declaration.
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
};

// Most lines break several rules at once, and the message shows which is checked first. For
// `dispatch --watch` the order is the headless backend, `--dry-run`, a missing selection, the
// timings, then the credentials. The first row breaks the first three and hears only of the
// backend. For `gate --watch` it is `--merge`, the timings, then the credentials.
TEST(IssuesHub, RefusalsComeInOrderBeforeAnyRequest) {
  const std::string dispatcher_hint =
      "put the dispatcher's credentials in ~/.config/tavrel/dispatcher.json (docs/runbooks/autonomy.md)";
  // The backend's name is matched exactly: `HEADLESS` and `headless ` with a trailing space do not
  // count as headless, so those rows get the `--dry-run` refusal. Two labels pass the selection
  // with `--watch` and get as far as the credentials, but are refused without it.
  struct Case {
    Args args;
    testing::EnvBuilder::Vars vars;
    int code;
    std::string message;
    std::optional<std::string> hint;
  } cases[] = {
      {{"dispatch", "--watch", "--dry-run"}, {{"TAVREL_DISPATCH_BACKEND", "headless"}}, 2,
       "headless S1 does not support --watch", std::nullopt},
      {{"dispatch", "--watch", "--dry-run", "--issue", "3"}, {{"TAVREL_DISPATCH_BACKEND", "HEADLESS"}}, 2,
       "--watch makes real passes: drop --dry-run", std::nullopt},
      {{"dispatch", "--watch", "--dry-run"}, {{"TAVREL_DISPATCH_BACKEND", "headless "}}, 2,
       "--watch makes real passes: drop --dry-run", std::nullopt},
      {{"dispatch", "--watch"}, {}, 2,
       "selection is explicit: name the issues (--issue IID) or labels (--label agent::ready, repeatable)",
       std::nullopt},
      {{"dispatch", "--watch", "--issue", "3", "--fallback-secs", "0"}, {}, 2,
       "--fallback-secs and --max-passes-per-min must be at least 1", std::nullopt},
      {{"dispatch", "--watch", "--issue", "3"}, {}, 5,
       "--watch reads the event stream with the dispatcher's machine identity, and there are no credentials",
       dispatcher_hint},
      {{"dispatch", "--watch", "--label", "a", "--label", "b"}, {}, 5,
       "--watch reads the event stream with the dispatcher's machine identity, and there are no credentials",
       dispatcher_hint},
      {{"dispatch", "--label", "a", "--label", "b"}, {}, 2, "--label is repeatable only with --watch",
       "run once per label, or add --watch"},
      {{"gate", "--watch"}, {}, 2, "--watch is for the merging gate: add --merge", std::nullopt},
      {{"gate", "--watch", "--merge", "--max-passes-per-min", "0"}, {}, 2,
       "--fallback-secs and --max-passes-per-min must be at least 1", std::nullopt},
      {{"gate", "--watch", "--merge"}, {}, 5,
       "--watch reads the event stream with the merge gate's machine identity, and there are no credentials",
       "set TAVREL_GATE_CREDENTIALS (docs/runbooks/autonomy.md)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new portal for each case keeps the request list and the environment free of the case
    // before.
    HubRun hub(c.vars);
    Outcome outcome = hub.run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    EXPECT_EQ(outcome.error().message, c.message);
    // A row without a hint requires that the error has none, so a stray hint fails the test too.
    EXPECT_EQ(outcome.error().next, c.hint);
    EXPECT_FALSE(outcome.error().data);
    EXPECT_TRUE(hub.portal.requests().empty());
  }
}

TEST(IssuesHub, ABreakerResetWinsOverWatchAndNeedsTheMergersCredentials) {
  // The watch's timings are never checked: the reset runs, as the merger or not at all.
  HubRun hub({{"TAVREL_GITLAB_HOST", "gitlab.lab.test"}});
  // On its own, `--watch` without `--merge` would be exit 2, and so would a fallback of 0 seconds
  // with it. Exit 5 shows that the reset is taken before either check. The message speaks of
  // `--merge` although the line does not have it, because the reset asks for the same merger's
  // credentials.
  Outcome outcome = hub.run({"gate", "--breaker-reset", "--note", "n", "--watch", "--fallback-secs", "0"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "--merge needs the merger's credentials: TAVREL_GATE_CREDENTIALS is not set");
}

}  // namespace
}  // namespace tavrel
