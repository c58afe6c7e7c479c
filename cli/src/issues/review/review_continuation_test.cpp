/*
 * Checks the continuation decision against a fake GitLab on a loopback server, a journal file in a
 * temporary folder and a herdr answer held in the fixture. `SetUp` arranges a run that passes each
 * check, and a test then spoils one input and expects the reason belonging to it. Because the
 * decision stops at its first failure, the expected text also shows which check was reached.
 */
#include "cli/src/issues/review/review_continuation.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr std::string_view kContinuationProject = "grp/app";
const std::string kHead = "0123abcdef0123456789abcdef0123456789abcd";

// One reviewer run of issue 12 on merge request 7, journaled and shown ready by herdr.
class Continuation : public ::testing::Test {
 protected:
  // The journal line has to agree with what `check()` passes: tab "t1", ts 1000 and round 1 match
  // `run_tab`, `run_started_at` and `run_round`. If they drift apart, the journal check answers
  // before the later ones are reached.
  void SetUp() override {
    gitlab_.accept_token("glpat-bot");
    // The account lookup asks for the reviewer prefix followed by the vendor, so this username
    // makes user 201 the "openai" reviewer, the vendor of kind "codex".
    gitlab_.add_user(json{{"id", 201}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_issue(kContinuationProject, 12, json{{"title", "x"}, {"state", "opened"}, {"labels", {"agent::working"}}});
    gitlab_.add_merge_request(kContinuationProject, json{{"iid", 7}, {"sha", kHead}, {"labels", json::array()},
                                             {"head_pipeline", {{"status", "success"}, {"sha", kHead}}}});
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), kContinuationProject, "glpat-bot", *client);
    const json start{{"event", "review_start"}, {"project", kContinuationProject}, {"iid", 12}, {"kind", "codex"}, {"sha", kHead},
                     {"round", 1}, {"agent_name", "app-12-review"}, {"label", "review"}, {"model", "default"},
                     {"lens", "general"}, {"tab", "t1"}, {"ts", 1000}};
    dir_.write("state/tavrel/dispatch.jsonl", start.dump() + "\n");
  }
  // The defaults describe the run journaled in `SetUp`. The herdr lookup returns `herdr_` as it is
  // at the time of the call, so a test can move the reviewer between two checks.
  std::optional<std::string> check(std::string kind = "codex", bool review_on = true) {
    const Env env({{"XDG_STATE_HOME", dir_.file("state").string()}, {"HOME", dir_.path().string()}}, "/");
    ReviewContinuation c{env, api_, review_on, false, false, std::string(kContinuationProject), kHead, "review", "app-12-review",
                         kind, "default", Lens::kGeneral,
                         json{{"run_tab", "t1"}, {"run_started_at", 1000}, {"run_round", 1}}, 12, 7,
                         [this](std::string_view) -> std::expected<HerdrAgentState, std::string> { return herdr_; },
                         identities_};
    return check_merge_request_held(c);
  }
  // The order of these members matters: the server is built from the CA and the fake GitLab from
  // the server, and C++ initializes members as they are declared.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeGitlab gitlab_{server_};
  tavrel::testing::TempDir dir_;
  GitLabApi api_;
  // Shared by the checks of one test: the first one that reaches the account lookup fills it and
  // later ones reuse it.
  ReviewerIdentityCache identities_;
  HerdrAgentState herdr_{"t1", "done"};
};

TEST_F(Continuation, TheExactRunContinuesUntilItsVerdictArrives) {
  EXPECT_EQ(check(), std::nullopt);
  // The flag is tested before anything is read, so this reason comes although the rest of the run
  // is in order.
  EXPECT_EQ(check("codex", false), "review continuation is disabled or frozen");
  // The other lens does not stop it; the same model and lens does.
  gitlab_.add_merge_request_note(kContinuationProject, 7, json{{"author", {{"id", 201}}},
                                                   {"body", "REVIEW " + kHead + " APPROVE model=default lens=security-scope"}});
  EXPECT_EQ(check(), std::nullopt);
  // A change request blocks as an approval would; what counts is that this model and lens have now
  // answered.
  gitlab_.add_merge_request_note(kContinuationProject, 7, json{{"author", {{"id", 201}}},
                                                   {"body", "REVIEW " + kHead + " CHANGES model=default lens=general"}});
  EXPECT_EQ(check(), "an authenticated note for this exact model/lens now exists; the late verdict takes precedence");
}

TEST_F(Continuation, EachStepHasItsReason) {
  // The run was journaled in "t1"; an agent now seen in "t2" is not that run, even with the same
  // state.
  herdr_ = HerdrAgentState{"t2", "done"};
  EXPECT_EQ(check(), "the exact reviewer tab is no longer ready for input");
  herdr_ = HerdrAgentState{"t1", "done"};
  // The journal records kind "codex", so "claude" already fails there and its vendor is never
  // looked at.
  EXPECT_EQ(check("claude"), "the exact review run is no longer the latest run for this slot");

  // A kind without a vendor, journaled as this very run, passes the journal and herdr first.
  const json start{{"event", "review_start"}, {"project", kContinuationProject}, {"iid", 12}, {"kind", "copilot"}, {"sha", kHead},
                   {"round", 1}, {"agent_name", "app-12-review"}, {"label", "review"}, {"model", "default"},
                   {"lens", "general"}, {"tab", "t1"}, {"ts", 1000}};
  dir_.write("state/tavrel/dispatch.jsonl", start.dump() + "\n");
  EXPECT_EQ(check("copilot"), "the planned reviewer has no trusted vendor identity");

  // Merge request 8 is green but held. Merge request 9 has a successful pipeline for "ffff", not
  // for the head.
  gitlab_.add_merge_request(kContinuationProject, json{{"iid", 8}, {"sha", kHead}, {"labels", {"agent::hold"}},
                                           {"head_pipeline", {{"status", "success"}, {"sha", kHead}}}});
  gitlab_.add_merge_request(kContinuationProject, json{{"iid", 9}, {"sha", kHead}, {"labels", json::array()},
                                           {"head_pipeline", {{"status", "success"}, {"sha", "ffff"}}}});
  const Env env({{"XDG_STATE_HOME", dir_.file("state").string()}}, "/");
  // The run has no start time or round and the herdr lookup returns an empty state. That is enough
  // here, because these cases end at the issue or the merge request, before the journal or herdr
  // is consulted.
  const auto with_mr = [&](std::uint64_t mr, std::uint64_t iid = 12) {
    ReviewContinuation c{env, api_, true, false, false, std::string(kContinuationProject), kHead, "review", "app-12-review", "codex",
                         "default", Lens::kGeneral, json{{"run_tab", "t1"}}, iid, mr,
                         [](std::string_view) -> std::expected<HerdrAgentState, std::string> { return HerdrAgentState{}; },
                         identities_};
    return check_merge_request_held(c);
  };
  EXPECT_EQ(with_mr(8), "the merge request is held");
  EXPECT_EQ(with_mr(9), "the merge request is closed or its exact head no longer has a green pipeline (or local verify stamp)");
  // Issue 99 was never added, so reading it fails, and that is reported apart from an issue that
  // is closed or held.
  EXPECT_EQ(with_mr(7, 99), "current issue state could not be verified");
  gitlab_.add_issue(kContinuationProject, 13, json{{"title", "x"}, {"state", "opened"}, {"labels", {"agent::working", "agent::hold"}}});
  EXPECT_EQ(with_mr(7, 13), "the issue is closed, held, or no longer actively working");
}

}  // namespace
}  // namespace tavrel
