// Block causes read from the journal, and answers to an author's "Blocked:" note read from a
// GitLab project: which block is the present one, which reasons the loop may undo and how often,
// and which notes and label events count as a person's answer.

#include "cli/src/services/loop_gitlab/block_causes.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// The events built below belong to this project unless a case overrides it.
constexpr std::string_view kProject = "grp/repo";

// `ts` and `reason` are JSON values so that a case can pass null to leave the member out, or a
// wrong type such as the number 12. The merge request is fixed at 40, which the expected results
// repeat.
json blocked(std::uint64_t iid, json ts, json reason, std::string_view fingerprint = "fp") {
  json event{{"event", "blocked"}, {"project", kProject}, {"iid", iid}, {"fingerprint", fingerprint}, {"mr", 40}};
  if (!ts.is_null()) event["ts"] = ts;
  if (!reason.is_null()) event["reason"] = reason;
  return event;
}

json claim(std::uint64_t iid, std::uint64_t ts) {
  return {{"event", "claim"}, {"project", kProject}, {"iid", iid}, {"ts", ts}, {"kind", "claude"}};
}

// A null fingerprint leaves the member out, which is different from an empty text.
json requeued(std::uint64_t iid, std::string_view cause, json fingerprint) {
  json event{{"event", "requeued"}, {"project", kProject}, {"iid", iid}, {"cause", cause}};
  if (!fingerprint.is_null()) event["fingerprint"] = fingerprint;
  return event;
}

// `AuthorBlock` compares its text, so these two must equal the messages of `read_block_cause`
// letter for letter.
const std::string kOutside = "blocked outside the dispatcher: the author's own `Blocked:` note";
const std::string kOwn = "the author blocked it itself (a `Blocked:` note)";

// Each case asks about issue 7, so events of issue 8 or of another project are noise that must be
// ignored.
TEST(BlockCause, TheJournalSaysWhyAndHowOften) {
  // Shared by the cases where the cancelled block at 200 must win; its time tells it apart from
  // the rival block at 100.
  const RequeueableBlock canceled{RequeueCause::kPipelineCanceled, "fp", 200, 40};
  struct Case {
    const char* name;
    std::vector<json> events;
    BlockCause expected;
  };
  // Cases come in pairs around a limit. A claim at 200 leaves a block at 200 with the dispatcher,
  // while a claim at 201 hands it to the author, even though the reason "the same failure again"
  // would otherwise need a person.
  const std::vector<Case> cases = {
      {"no block of this issue, only of others",
       {blocked(8, 100, "job x (canceled)"), [] { json e = blocked(7, 100, "job (canceled)"); e["project"] = "grp/other"; return e; }()},
       AuthorBlock{kOutside}},
      {"the newest block wins, wherever it stands",
       {blocked(7, 200, "job x (canceled)"), blocked(7, 100, "conflicts with main")},
       canceled},
      {"on equal times the later line wins",
       {blocked(7, 200, "conflicts with main"), blocked(7, 200, "job x (canceled)")},
       canceled},
      {"a claim at the block's second keeps the dispatcher's block",
       {blocked(7, 200, "job x (canceled)"), claim(7, 200)},
       canceled},
      {"a claim one second later makes it the author's",
       {blocked(7, 200, "the same failure again"), claim(7, 201)},
       AuthorBlock{kOwn}},
      {"a capital letter is not the wall-time cap",
       {blocked(7, 5, "The wall-time cap was reached")},
       NeedsPersonBlock{"The wall-time cap was reached"}},
      {"the wall-time cap",
       {blocked(7, 5, "the wall-time cap of 2h")},
       RequeueableBlock{RequeueCause::kWallTimeCap, "fp", 5, 40}},
      {"a repeated failure needs a person even when it was cancelled",
       {blocked(7, 5, "the same failure (canceled)")},
       NeedsPersonBlock{"the same failure (canceled)"}},
      {"no reason logged",
       {blocked(7, 5, nullptr)},
       NeedsPersonBlock{"no reason logged"}},
      {"a reason of another type counts as absent",
       {blocked(7, 5, 12)},
       NeedsPersonBlock{"no reason logged"}},
      {"an unknown reason",
       {blocked(7, 5, "tests failed")},
       NeedsPersonBlock{"tests failed"}},
      {"no time counts as 0",
       {blocked(7, nullptr, "x conflicts with main y")},
       RequeueableBlock{RequeueCause::kMergeConflict, "fp", 0, 40}},
      {"a second block after one re-queue of the same cause and fingerprint",
       {requeued(7, "merge-conflict", "fp"), blocked(7, 5, "x conflicts with main")},
       NeedsPersonBlock{"blocked again for the same cause (merge-conflict, fingerprint `fp`) after one re-queue: "
                        "x conflicts with main"}},
      {"another fingerprint is a new failure",
       {requeued(7, "merge-conflict", "other"), blocked(7, 5, "x conflicts with main")},
       RequeueableBlock{RequeueCause::kMergeConflict, "fp", 5, 40}},
      {"an empty fingerprint is not matched by an absent one",
       {requeued(7, "merge-conflict", nullptr), blocked(7, 5, "x conflicts with main", "")},
       RequeueableBlock{RequeueCause::kMergeConflict, "", 5, 40}},
      {"a re-queue of another issue does not count",
       {requeued(8, "merge-conflict", "fp"), blocked(7, 5, "x conflicts with main")},
       RequeueableBlock{RequeueCause::kMergeConflict, "fp", 5, 40}},
  };
  // The case name is printed on failure, because all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(read_block_cause(c.events, kProject, 7), c.expected) << c.name;
}

// The limit is 500 and the blocks belong to issues 9 and 7, which shows that the cut ignores the
// issue.
TEST(BlockCause, TheJournalBeforeABlockDropsOnlyLaterBlocks) {
  const std::vector<json> events = {blocked(9, 600, "x"), blocked(9, 499, "y"), blocked(9, nullptr, "z"),
                                    claim(9, 700), blocked(7, 500, "w")};
  // The blocks at 600 and 500 go; the one at 499, the untimed one and the claim at 700 stay, in
  // their old order.
  EXPECT_EQ(journal_before_block(events, 500), (std::vector<json>{events[1], events[2], events[3]}));
  EXPECT_TRUE(is_blocked_event_before(events[1], 500));
  EXPECT_FALSE(is_blocked_event_before(events[4], 500));
  // The untimed block was kept above, yet it does not count as earlier than 500.
  EXPECT_FALSE(is_blocked_event_before(events[2], 500));
  // A time of 1 is below 500, but a claim is not a `blocked` event.
  EXPECT_FALSE(is_blocked_event_before(claim(9, 1), 500));
}

// The fake's note and label routes, with the loop acting as user 100 and people 7 and 8.
class BlockAnswer : public ::testing::Test {
 protected:
  // Issue 5 is the one that `note`, `label` and `check` work on; the table test adds issues of its
  // own.
  void SetUp() override {
    gitlab_.accept_token("glpat-bot");
    gitlab_.add_issue(kProject, 5, json{{"title", "Stuck"}, {"labels", {"agent::blocked"}}});
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), kProject, "glpat-bot", *client);
  }
  void note(std::uint64_t author, std::string body, std::string at, bool system = false) {
    gitlab_.add_note(kProject, 5, json{{"author", {{"id", author}}}, {"body", body}, {"created_at", at},
                                       {"system", system}});
  }
  void label(std::uint64_t user, std::string action, std::string name, std::string at) {
    gitlab_.add_label_event(kProject, 5, json{{"id", ++event_id_}, {"action", action}, {"label", {{"name", name}}},
                                              {"user", {{"id", user}}}, {"created_at", at}});
  }
  // The default authorities include 100, the loop's own user, so the tests prove that its identity
  // outweighs its place in the list. User 8 is left out to play the outsider.
  AnswerCheck check(std::optional<std::uint64_t> dispatcher = 100, std::set<std::uint64_t> humans = {7, 100}) {
    return block_was_answered(api_, 5, dispatcher, humans);
  }
  // Adds one for each request whose path ends in the label route, out of all requests the server
  // has recorded.
  std::size_t label_reads() const {
    std::size_t reads = 0;
    for (const auto& request : server_.requests()) reads += request.path.ends_with("/resource_label_events");
    return reads;
  }
  // The order of these members matters: the server is built from the CA and the fake from the
  // server, and members are initialised in the order they are declared.
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeGitlab gitlab_{server_};
  GitLabApi api_;
  std::uint64_t event_id_ = 0;
};

// The time of the block in most cases; answers are placed relative to it.
constexpr const char* kTen = "2026-03-01T10:00:00Z";

// Only notes are used here, so no label event can supply the answer.
TEST_F(BlockAnswer, APersonsNoteAfterTheBlockedNoteAnswersIt) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint64_t, std::string, std::string, bool>> notes;  // author, body, at, system
    AnswerCheck expected;
  };
  // Most refused cases put the reply an hour after the block, so the refusal comes from the
  // author, the word or the system flag and not from the time. In the `Blocked: b` case the reply
  // at 11:00 follows the first block but precedes the second at 12:00, so the issue is still
  // unanswered.
  const std::vector<Case> cases = {
      {"the same second is no answer", {{100, "Blocked: why", kTen, false}, {7, "ok", kTen, false}},
       AnswerCheck::kNotAnswered},
      {"one second later is", {{100, "Blocked: why", kTen, false}, {7, "ok", "2026-03-01T10:00:01Z", false}},
       AnswerCheck::kAnswered},
      {"leading white space and a line break before the word count",
       {{100, " \n Blocked: why", kTen, false}, {7, "ok", "2026-03-01T10:05:00Z", false}}, AnswerCheck::kAnswered},
      {"a lower-case word is no block", {{100, "blocked: why", kTen, false}, {7, "ok", "2026-03-01T11:00:00Z", false}},
       AnswerCheck::kNotAnswered},
      {"a person's own Blocked: is no block",
       {{7, "Blocked: me too", kTen, false}, {7, "ok", "2026-03-01T11:00:00Z", false}}, AnswerCheck::kNotAnswered},
      {"a member outside the authorities is no answer",
       {{100, "Blocked: why", kTen, false}, {8, "ok", "2026-03-01T11:00:00Z", false}}, AnswerCheck::kNotAnswered},
      {"a system note is no answer",
       {{100, "Blocked: why", kTen, false}, {7, "changed", "2026-03-01T11:00:00Z", true}}, AnswerCheck::kNotAnswered},
      {"the loop's own later note is no answer, though its id is listed",
       {{100, "Blocked: why", kTen, false}, {100, "still here", "2026-03-01T11:00:00Z", false}},
       AnswerCheck::kNotAnswered},
      {"the latest Blocked: note counts",
       {{100, "Blocked: a", kTen, false}, {7, "ok", "2026-03-01T11:00:00Z", false},
        {100, "Blocked: b", "2026-03-01T12:00:00Z", false}},
       AnswerCheck::kNotAnswered},
      {"one malformed note is no answer",
       {{100, "Blocked: a", kTen, false}, {7, "ok", "not a time", false}}, AnswerCheck::kNotAnswered},
  };
  // Raised before use, so the cases get issues 51, 52 and so on, and the notes of one case cannot
  // affect the next.
  std::uint64_t iid = 50;
  for (const auto& c : cases) {
    ++iid;
    gitlab_.add_issue(kProject, iid, json{{"title", c.name}});
    for (const auto& [author, body, at, system] : c.notes)
      gitlab_.add_note(kProject, iid, json{{"author", {{"id", author}}}, {"body", body}, {"created_at", at},
                                           {"system", system}});
    EXPECT_EQ(block_was_answered(api_, iid, 100, {7, 100}), c.expected) << c.name;
  }
}

// Four label events that must not count come first, then the one that does.
TEST_F(BlockAnswer, APersonPuttingTheIssueBackAnswersIt) {
  note(100, "Blocked: why", kTen);
  // Each of these four breaks one condition: the wrong label, a removal, a user outside the
  // authorities, and the loop itself. All are an hour after the block, so time is not why they
  // fail.
  label(7, "add", "needs::human", "2026-03-01T11:00:00Z");
  label(7, "remove", "agent::ready", "2026-03-01T11:00:00Z");
  label(8, "add", "agent::ready", "2026-03-01T11:00:00Z");
  label(100, "add", "agent::working", "2026-03-01T11:00:00Z");
  EXPECT_EQ(check(), AnswerCheck::kNotAnswered);
  // Differs from the refused events by a single property each, and 11:00 is later than the block
  // at 10:00.
  label(7, "add", "agent::ready", "2026-03-01T11:00:00Z");
  EXPECT_EQ(check(), AnswerCheck::kAnswered);
  // The same history with no authorities: user 7 no longer counts, so the answer is gone.
  EXPECT_EQ(check(100, {}), AnswerCheck::kNotAnswered);
}

TEST_F(BlockAnswer, WithoutTheLoopsIdentityOrABlockedNoteNothingMoreIsRead) {
  note(7, "hello", kTen);
  // Without an identity the check returns before its first request, which the empty request list
  // confirms.
  EXPECT_EQ(check(std::nullopt), AnswerCheck::kNotAnswered);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(check(), AnswerCheck::kNotAnswered);
  // The second check did read the notes, found no "Blocked:" note and stopped before the label
  // route.
  EXPECT_EQ(label_reads(), 0u);
}

TEST_F(BlockAnswer, AHistoryThatCannotBeReadIsIncomplete) {
  note(100, "Blocked: why", kTen);
  // The notes are still readable and the status is 200; the body that is not a list is what makes
  // the history incomplete.
  gitlab_.fault("GET", "/issues/5/resource_label_events", testing::Reply{.status = 200, .body = "{\"not\": \"a list\"}"});
  EXPECT_EQ(check(), AnswerCheck::kIncomplete);
  // Notes are fetched first, so this failure ends the check before the label events matter.
  gitlab_.fault("GET", "/issues/5/notes", testing::Reply{.status = 500});
  EXPECT_EQ(check(), AnswerCheck::kIncomplete);
}

}  // namespace
}  // namespace tavrel
