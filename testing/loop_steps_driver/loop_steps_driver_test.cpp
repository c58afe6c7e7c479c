// The select-phase steps run as a dispatcher pass runs them, in their own process, against the
// fake GitLab: each step's JSON, dry and real, and what it sent (a dry step only reads), what
// GitLab holds after it and what it journalled.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/text/lines.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::string_view kProject = "grp/repo";
// The option lists below repeat these IDs as text ("100" and "7"), so a change here must be made
// there as well.
constexpr std::uint64_t kBot = 100, kPerson = 7;

// A GitLab project, this machine's journal and the driver between them.
class LoopSteps : public ::testing::Test {
 protected:
  // The token belongs to kBot, so notes and labels the driver writes come from the same user the
  // options name as dispatcher. The state folder is made here so that journal_lines can write into
  // it before the first run.
  void SetUp() override {
    gitlab_.accept_token("glpat-bot");
    gitlab_.set_token_user({{"id", kBot}, {"username", "tavrel-agent"}});
    dir_.write("ca.pem", ca_.ca_pem());
    dir_.mkdir("state/tavrel");
  }

  // The step's outcome line and exit code; `sent` gets what it asked of GitLab since the last step.
  struct Step {
    json line;
    int exit_code = 0;
    std::vector<std::string> sent;
  };
  // Each call starts a new process, so nothing passes from one run to the next except the journal
  // file and what the fake GitLab holds. That makes two calls in a row behave like two dispatcher
  // passes.
  Step run(std::string step, bool dry, std::vector<std::string> options) {
    std::vector<std::string> args{step, "--gitlab", server_.url(), "--ca", dir_.file("ca.pem").string(),
                                  "--project", std::string(kProject), "--token", "glpat-bot"};
    if (dry) args.push_back("--dry-run");
    args.insert(args.end(), options.begin(), options.end());
    // Points the driver's state at the test's own folder, so it reads and writes the same
    // dispatch.jsonl as the journal helpers below.
    const Env env = testing::EnvBuilder(dir_, {{"XDG_STATE_HOME", dir_.file("state").string()},
                                                {"TAVREL_DISPATCH_JOURNAL", "0"}})
                        .build();
    const auto result = testing::ProgramDriver(testing::binary_dir() +
                                               "/testing/loop_steps_driver/tavrel_loop_steps_driver")
                            .run(args, env);
    Step out;
    out.exit_code = result.exit_code;
    // An EXPECT and not an ASSERT, because ASSERT needs a function that returns void. The output
    // is added to the message, as a crash or a usage error would leave no line at all.
    EXPECT_EQ(result.lines.size(), 1u) << result.out << result.err;
    // Parsing without exceptions turns a malformed line into a discarded value, which then fails
    // the test's comparison instead of throwing.
    if (!result.lines.empty()) out.line = json::parse(result.lines.back(), nullptr, false);
    const auto requests = server_.requests();
    // Shortens "/api/v4/projects/grp/repo/issues/5/notes" to "/issues/5/notes", the form the
    // expected lists use. A path outside the project stays whole.
    const std::string prefix = "/api/v4/projects/" + std::string(kProject);
    for (std::size_t i = seen_; i < requests.size(); ++i) {
      std::string path = requests[i].path;
      if (path.starts_with(prefix)) path = path.substr(prefix.size());
      out.sent.push_back(requests[i].method + " " + path);
    }
    // Moved past this run's requests so that the next Step starts with its own. Requests a test
    // reads directly from server_ still cover all runs.
    seen_ = requests.size();
    return out;
  }

  // A journal that does not exist yet reads as empty, which is the state before the first
  // journalled write of a test without seeded events.
  std::vector<json> journal() const {
    if (!dir_.exists("state/tavrel/dispatch.jsonl")) return {};
    return parse_journal_text(dir_.read("state/tavrel/dispatch.jsonl"));
  }
  // Replaces the whole file. To add to what the driver wrote, read journal(), append and write
  // everything back.
  void journal_lines(const std::vector<json>& events) {
    std::string text;
    for (const json& event : events) text += event.dump() + "\n";
    dir_.write("state/tavrel/dispatch.jsonl", text);
  }
  // The journalled events without their times, to compare with what a pass should write.
  std::vector<json> journalled_since(std::size_t from) const {
    std::vector<json> events = journal();
    // `from` is cut to the journal's length, so a journal shorter than expected gives an empty
    // tail rather than an iterator past its end.
    std::vector<json> tail(events.begin() + static_cast<std::ptrdiff_t>(std::min(from, events.size())), events.end());
    for (json& event : tail) {
      event.erase("ts");
      event.erase("at");
      // These differ by machine, process or run. Erasing a key that an event lacks does nothing,
      // so seeded events pass through here as well.
      for (const char* common : {"host", "pid", "run", "version", "user"}) event.erase(common);
    }
    return tail;
  }
  // The labels come back as a JSON array, so comparisons with it depend on their order.
  json labels(std::uint64_t iid) const { return gitlab_.issue_now(kProject, iid)["labels"]; }

  // The order of these members matters: the server is built from the CA and the fake GitLab from
  // the server, and members are constructed in the order they are declared.
  testing::TempDir dir_;
  testing::TestCa ca_;
  testing::LoopbackServer server_{ca_};
  testing::FakeGitlab gitlab_{server_};
  std::size_t seen_ = 0;
};

// `ts` is in seconds. The fingerprint names the cause of the block, which lets a later block be
// recognised as the same one.
json blocked_event(std::uint64_t iid, std::uint64_t ts, std::string reason, std::string fingerprint) {
  return {{"event", "blocked"}, {"project", kProject}, {"iid", iid}, {"ts", ts}, {"reason", reason},
          {"fingerprint", fingerprint}};
}
// With a later blocked event for the same issue this gives the author's working time: a claim at
// 1000 and a block at 4000 make 3000 seconds.
json claim_event(std::uint64_t iid, std::uint64_t ts) {
  return {{"event", "claim"}, {"project", kProject}, {"iid", iid}, {"ts", ts}, {"kind", "claude"}};
}
// Sets `system` to false, marking the note as one a user wrote rather than one GitLab generated.
json note(std::uint64_t author, std::string body, std::string at) {
  return {{"author", {{"id", author}}}, {"body", body}, {"created_at", at}, {"system", false}};
}

// The cap is 7200 seconds, the 2h of the journalled reasons. 100 is kBot and 7 is kPerson; 8 is a
// second person who does nothing in these tests.
const std::vector<std::string> kUnblockOptions{"--cap", "7200", "--dispatcher-id", "100", "--human-ids", "7,8"};

// One blocked issue of every kind: on hold, a cancelled pipeline, an unknown failure, one a person
// already owns, the author's note answered and not, an answer after a person already moved the
// issue, and two wall-time blocks: one whose author worked less than the cap, one the whole cap.
class Unblock : public LoopSteps {
 protected:
  // The base SetUp has to run first: it registers the token and makes the folder journal_lines
  // writes to.
  void SetUp() override {
    LoopSteps::SetUp();
    const auto issue = [&](std::uint64_t iid, std::vector<std::string> extra) {
      // Every issue starts out blocked, so issue 8 carries agent::blocked and agent::working at
      // once, as when a person moved it without clearing the old label.
      json labels = json::array({"agent::blocked"});
      for (auto& label : extra) labels.push_back(label);
      gitlab_.add_issue(kProject, iid, json{{"title", "issue " + std::to_string(iid)}, {"labels", labels}});
    };
    // Its journalled block is a cancelled job, which would be re-queued like issue 2. The hold
    // label keeps it out of the records altogether.
    issue(1, {"agent::hold"});
    // The extra labels show what a re-queue drops: the author and model labels go, owner::cli
    // stays.
    issue(2, {"author::claude", "model::opus", "owner::cli"});
    issue(3, {});
    issue(4, {"needs::human"});
    // A person already owns this one and its block is in the journal, so no record is expected.
    // Issue 5 has the same label but an answered note, and is re-queued.
    issue(5, {"needs::human", "author::codex"});
    issue(6, {});
    issue(7, {});
    issue(8, {"agent::working", "author::codex", "model::gpt"});
    issue(9, {});
    // Eight events, which is why the tests below look at journalled_since(8). Issue 3's reason has
    // a line break and a tab that must come out as single spaces. Issue 7 worked 4000 - 1000 =
    // 3000 seconds, under the cap of 7200; issue 9 worked 8200 - 1000 = 7200, exactly the cap.
    // Issues 5, 6 and 8 have no event, so their notes decide.
    journal_lines({blocked_event(1, 50, "job x (canceled)", "f1"), blocked_event(2, 100, "job build (canceled)", "f2"),
                   blocked_event(3, 100, "tests failed\nin two\tplaces", "f3"),
                   blocked_event(4, 100, "tests failed", "f4"), claim_event(7, 1000),
                   blocked_event(7, 4000, "the wall-time cap of 2h was reached", "f7"), claim_event(9, 1000),
                   blocked_event(9, 8200, "the wall-time cap of 2h was reached", "f9")});
    gitlab_.add_note(kProject, 5, note(kBot, "Blocked: which API?", "2026-03-01T10:00:00Z"));
    // Half an hour after the bot's note and from a listed person, so the note counts as answered.
    gitlab_.add_note(kProject, 5, note(kPerson, "the new one", "2026-03-01T10:30:00Z"));
    // No reply and no label event follows, so this block goes to a person.
    gitlab_.add_note(kProject, 6, note(kBot, "Blocked: no access", "2026-03-01T10:00:00Z"));
    gitlab_.add_note(kProject, 8, note(kBot, "Blocked: which API?", "2026-03-01T10:00:00Z"));
    // There is no reply in words here. The person's label change at 11:00, an hour after the note,
    // is the answer.
    gitlab_.add_label_event(kProject, 8, json{{"id", 1}, {"action", "add"}, {"label", {{"name", "agent::working"}}},
                                              {"user", {{"id", kPerson}}}, {"created_at", "2026-03-01T11:00:00Z"}});
  }
};

// These texts are compared whole, in the records and in the journal, so a change of wording in the
// step must be repeated here.
const std::string kOutside = "blocked outside the dispatcher: the author's own `Blocked:` note";
const std::string kAnswered = "the author's `Blocked:` note is older than a person's answer";
const std::string kBelowCap =
    "the author's working time is below the wall-time cap (waiting for review or a pipeline does not count)";
// Shared by dry and real passes, because an issue that is left has `applied` false in both.
// Working exactly as long as the cap already counts as past it.
const json kPastCap = {{"iid", 9}, {"action", "left"}, {"applied", false},
                       {"reason", "the author worked 2h, past the wall-time cap of 2h"}};

// Dry and real passes must agree on everything but `applied`. The records come in iid order, which
// the tests that index into the result rely on. Issues 1 and 4 have no record.
json expected_records(bool applied) {
  return json::array({
      {{"iid", 2}, {"action", "requeue"}, {"applied", applied}, {"cause", "pipeline-canceled"},
       {"reason", "the pipeline was cancelled, not failed"}},
      {{"iid", 3}, {"action", "needs_human"}, {"applied", applied}, {"reason", "tests failed in two places"}},
      {{"iid", 5}, {"action", "requeue"}, {"applied", applied}, {"cause", "blocked-note-answered"}, {"reason", kAnswered}},
      {{"iid", 6}, {"action", "needs_human"}, {"applied", applied}, {"reason", kOutside}},
      {{"iid", 7}, {"action", "requeue"}, {"applied", applied}, {"cause", "wall-time-cap"}, {"reason", kBelowCap}},
      {{"iid", 8}, {"action", "requeue"}, {"applied", applied}, {"cause", "blocked-note-answered"}, {"reason", kAnswered}},
      kPastCap,
  });
}

// The dry pass runs first on the same project. As it changes nothing, the real pass starts from
// the same state and its result can be compared with the same list.
TEST_F(Unblock, ADryPassDecidesAsARealOneAndOnlyReads) {
  const auto dry = run("unblock", true, kUnblockOptions);
  EXPECT_EQ(dry.exit_code, 0) << dry.line;
  EXPECT_EQ(dry.line["result"], expected_records(false));
  EXPECT_EQ(dry.line["warnings"], json::array());
  // Issues 2 and 3 are decided from the journal with no further read. Notes are fetched for 5, 6
  // and 8, which have no journalled block, while the wall-time blocks 7 and 9 need label history
  // instead.
  EXPECT_EQ(dry.sent, (std::vector<std::string>{
                          "GET /issues", "GET /issues/5/notes", "GET /issues/5/resource_label_events",
                          "GET /issues/6/notes", "GET /issues/6/resource_label_events",
                          "GET /issues/7/resource_label_events", "GET /issues/7/resource_label_events",
                          "GET /issues/8/notes", "GET /issues/8/resource_label_events",
                          "GET /issues/9/resource_label_events", "GET /issues/9/resource_label_events"}));
  // Skips the eight seeded events, so whatever is left would have been written by the driver.
  EXPECT_TRUE(journalled_since(8).empty());
  EXPECT_TRUE(gitlab_.issue_puts().empty());

  const auto real = run("unblock", false, kUnblockOptions);
  EXPECT_EQ(real.exit_code, 0) << real.line;
  EXPECT_EQ(real.line["result"], expected_records(true));
  // Each issue is finished before the next one is read, and its labels are changed before its note
  // is posted. Issue 8 gets a PUT without a note, and issue 9 is only read.
  EXPECT_EQ(real.sent, (std::vector<std::string>{
                           "GET /issues", "PUT /issues/2", "POST /issues/2/notes", "PUT /issues/3",
                           "POST /issues/3/notes", "GET /issues/5/notes", "GET /issues/5/resource_label_events",
                           "PUT /issues/5", "POST /issues/5/notes", "GET /issues/6/notes",
                           "GET /issues/6/resource_label_events", "PUT /issues/6",
                           "POST /issues/6/notes", "GET /issues/7/resource_label_events",
                           "GET /issues/7/resource_label_events", "PUT /issues/7", "POST /issues/7/notes",
                           "GET /issues/8/notes", "GET /issues/8/resource_label_events", "PUT /issues/8",
                           "GET /issues/9/resource_label_events", "GET /issues/9/resource_label_events"}));
  // The re-queue takes off agent::blocked and the author and model labels, and keeps owner::cli.
  EXPECT_EQ(labels(2), json({"owner::cli", "agent::ready"}));
  // Handing over adds needs::human but leaves the issue blocked.
  EXPECT_EQ(labels(3), json({"agent::blocked", "needs::human"}));
  // An answered note also clears needs::human, since the person has done their part.
  EXPECT_EQ(labels(5), json({"agent::ready"}));
  EXPECT_EQ(labels(7), json({"agent::ready"}));
  EXPECT_EQ(labels(9), json({"agent::blocked"}));
  // Only agent::blocked is gone. The person had already moved the issue to agent::working, so its
  // author and model labels stay and it is not made ready again.
  EXPECT_EQ(labels(8), json({"agent::working", "author::codex", "model::gpt"}));
  const auto notes2 = gitlab_.notes(kProject, 2);
  // An ASSERT, because the next check indexes the first note.
  ASSERT_EQ(notes2.size(), 1u);
  EXPECT_EQ(notes2[0]["body"],
            "Dispatcher: moving to `agent::ready` again: the pipeline was cancelled, not failed. This happens once per "
            "cause: if it blocks again for the same cause (`pipeline-canceled`, fingerprint `f2`) a person decides.");
  EXPECT_EQ(gitlab_.notes(kProject, 3).at(0)["body"],
            "Dispatcher: stays `agent::blocked` and needs a person (`needs::human`): tests failed in two places.");
  // The one note is the bot's seeded one; the pass added none.
  EXPECT_EQ(gitlab_.notes(kProject, 8).size(), 1u);
  // One event for each issue that was changed, in the order of the writes. Re-queues carry a cause
  // and a fingerprint so that a repeat can be recognised; an answered note has neither. Issue 9
  // was left, so it has no event.
  EXPECT_EQ(journalled_since(8),
            (std::vector<json>{
                {{"event", "requeued"}, {"project", kProject}, {"iid", 2}, {"cause", "pipeline-canceled"},
                 {"fingerprint", "f2"}},
                {{"event", "needs_human"}, {"project", kProject}, {"iid", 3}, {"reason", "tests failed in two places"}},
                {{"event", "block_answered"}, {"project", kProject}, {"iid", 5}},
                {{"event", "needs_human"}, {"project", kProject}, {"iid", 6}, {"reason", kOutside}},
                {{"event", "requeued"}, {"project", kProject}, {"iid", 7}, {"cause", "wall-time-cap"},
                 {"fingerprint", "f7"}},
                {{"event", "block_answered"}, {"project", kProject}, {"iid", 8}},
            }));
}

TEST_F(Unblock, TheNextPassLeavesWhatAPersonOwnsAndASecondBlockGoesToAPerson) {
  ASSERT_EQ(run("unblock", false, kUnblockOptions).exit_code, 0);
  // Counted after the first pass, so it includes that pass's own events.
  const std::size_t before = journal().size();
  const auto again = run("unblock", false, kUnblockOptions);
  // After the first pass 2, 5, 7 and 8 are no longer blocked, and 3 and 6 carry needs::human.
  // Issue 9 is the one that still gets a record, and it gets the same one each time.
  EXPECT_EQ(again.line["result"], json::array({kPastCap}));
  for (const auto& sent : again.sent) EXPECT_TRUE(sent.starts_with("GET ")) << sent;
  EXPECT_EQ(journal().size(), before);

  // The same pipeline cancelled again after its re-queue: a person decides.
  gitlab_.add_issue(kProject, 2, json{{"title", "issue 2"}, {"labels", {"agent::blocked"}}});
  // The journal is read back first because journal_lines overwrites the file. The `requeued` event
  // from the first pass must survive, as it is what makes the next block a second one.
  std::vector<json> events = journal();
  // The fingerprint is the same `f2` as before; the one re-queue for that cause is used up.
  events.push_back(blocked_event(2, 5000, "job build (canceled)", "f2"));
  journal_lines(events);
  const auto third = run("unblock", true, kUnblockOptions);
  // Issue 2 has the lowest iid among the issues with a record, so it comes first.
  EXPECT_EQ(third.line["result"][0],
            json({{"iid", 2}, {"action", "needs_human"}, {"applied", false},
                  {"reason", "blocked again for the same cause (pipeline-canceled, fingerprint `f2`) after one "
                             "re-queue: job build (canceled)"}}));
}

TEST_F(Unblock, AFailedWriteEndsThePassAndKeepsWhatWasWritten) {
  // Issue 2 is handled before issue 3, so the failure falls in the middle of the pass, with one
  // issue done and the later ones untouched.
  gitlab_.fault("PUT", "/issues/3", testing::Reply{.status = 500, .body = "{}"});
  const auto failed = run("unblock", false, kUnblockOptions);
  EXPECT_EQ(failed.exit_code, 7) << failed.line;
  // A failed pass reports `error` in place of `result`, so the records of the issues already
  // handled are not in the line. The labels and the journal checked below show what was done.
  EXPECT_FALSE(failed.line.contains("result"));
  EXPECT_EQ(failed.sent.back(), "PUT /issues/3");
  EXPECT_EQ(labels(2), json({"owner::cli", "agent::ready"}));
  // Issue 3 has no event: its label change failed, and the journal must not claim a hand-over that
  // GitLab does not show.
  EXPECT_EQ(journalled_since(8), (std::vector<json>{{{"event", "requeued"}, {"project", kProject}, {"iid", 2},
                                                     {"cause", "pipeline-canceled"}, {"fingerprint", "f2"}}}));
}

TEST_F(Unblock, AnUnreadableHistoryWarnsAndHandsTheIssueOver) {
  gitlab_.fault("GET", "/issues/6/notes", testing::Reply{.status = 500, .body = "{}"});
  const auto dry = run("unblock", true, kUnblockOptions);
  // Index 3 is issue 6, after 2, 3 and 5. The record is the same as for a note nobody answered, so
  // the warning is what tells the two cases apart.
  EXPECT_EQ(dry.line["result"][3], json({{"iid", 6}, {"action", "needs_human"}, {"applied", false},
                                          {"reason", kOutside}}));
  EXPECT_EQ(dry.line["warnings"], json::array({"#6: block history is incomplete; leaving it blocked"}));
}

// Leaves out `--dispatcher-id`. Without it the step cannot tell which `Blocked:` notes are the
// loop's own, so it must not take one as answered.
TEST_F(Unblock, WithoutTheLoopsIdentityNoAuthorsNoteIsAnswered) {
  const auto dry = run("unblock", true, {"--cap", "7200", "--human-ids", "7"});
  std::vector<std::pair<std::uint64_t, std::string>> decided;
  // Keeps the iid and the action of each record, since this test is about who decides and not
  // about the wording. Issue 7, re-queued when the identity is known, is left here.
  for (const auto& record : dry.line["result"]) decided.emplace_back(record["iid"], record["action"]);
  // Issue 5 is already a person's, so no record; 6 and 8 go to a person unread.
  EXPECT_EQ(decided, (std::vector<std::pair<std::uint64_t, std::string>>{
                         {2, "requeue"}, {3, "needs_human"}, {6, "needs_human"}, {7, "left"}, {8, "needs_human"},
                         {9, "left"}}));
  // The notes are not even fetched.
  for (const auto& sent : dry.sent) EXPECT_FALSE(sent.ends_with("/notes")) << sent;
}

// The refill's project: three ready issues (a person's, one the bot filed that a person
// labelled and one the bot filed and labelled itself), one issue already split, an earlier milestone with nothing to plan and a later one
// whose first candidates are refused by their authors.
class Refill : public LoopSteps {
 protected:
  void SetUp() override {
    LoopSteps::SetUp();
    // Access 40 is Maintainer, 30 Developer and 20 Reporter. User 8 has enough access but is
    // missing from the options' list, while user 9 is listed with too little, so each of them
    // fails a different check.
    gitlab_.add_member(kProject, json{{"id", kPerson}, {"access_level", 40}});
    gitlab_.add_member(kProject, json{{"id", 8}, {"access_level", 30}});
    gitlab_.add_member(kProject, json{{"id", 9}, {"access_level", 20}});
    // Added before M1 although it is due later, so the order of planning has to come from the due
    // date and not from the order of creation.
    gitlab_.add_milestone(kProject, json{{"title", "M2"}, {"due_date", "2027-03-01"}});
    gitlab_.add_milestone(kProject, json{{"title", "M1"}, {"due_date", "2027-01-01"}});
    const auto issue = [&](std::uint64_t iid, std::uint64_t author, std::vector<std::string> labels,
                           std::string milestone, std::string title = "") {
      json record{{"title", title.empty() ? "issue " + std::to_string(iid) : title}, {"labels", labels},
                  {"author", {{"id", author}}}};
      // An issue without a milestone gets an explicit null.
      record["milestone"] = milestone.empty() ? json(nullptr) : json{{"title", milestone}};
      gitlab_.add_issue(kProject, iid, record);
    };
    // The three ready issues have no milestone, so they count as ready but do not turn up among
    // the candidates or the skipped.
    issue(1, kPerson, {"agent::ready"}, "");
    issue(2, kBot, {"agent::ready"}, "");
    issue(3, kBot, {"agent::ready"}, "");
    const auto ready_set_by = [&](std::uint64_t iid, std::uint64_t user) {
      // The issue's iid doubles as the event's ID, which keeps the IDs of the two events apart.
      gitlab_.add_label_event(kProject, iid, json{{"id", iid}, {"action", "add"}, {"label", {{"name", "agent::ready"}}},
                                                  {"user", {{"id", user}}}, {"created_at", "2026-03-01T10:00:00Z"}});
    };
    ready_set_by(2, kPerson);
    ready_set_by(3, kBot);
    // Counts as the one open split. With `--max-split 2` that leaves room for one more.
    issue(4, kPerson, {"plan::split"}, "M2");
    // M1 is due first, but this issue is being worked on and the next has an alert's title, so the
    // search must go on to M2.
    issue(5, kPerson, {"agent::working"}, "M1");
    issue(6, kPerson, {}, "M1", "[Alert] disk full");
    issue(7, kBot, {}, "M2");
    issue(8, 8, {}, "M2");
    issue(9, 9, {}, "M2");
    // The first candidate that passes every check: a listed author with enough access and no label
    // in the way. Issue 12 is the same and follows it.
    issue(11, kPerson, {}, "M2", "Big one");
    issue(12, kPerson, {}, "M2", "Bigger one");
  }
};

// Tests change values by position: index 1 is the `--min-ready` number and index 3 the
// `--max-split` number.
const std::vector<std::string> kRefillOptions{"--min-ready", "4", "--max-split", "2", "--bot-id", "100",
                                              "--human-ids", "7,9"};

TEST_F(Refill, OneIssueOfTheEarliestMilestoneWithAPlannableAuthorIsLabelledOnce) {
  const auto dry = run("refill", true, kRefillOptions);
  ASSERT_EQ(dry.exit_code, 0) << dry.line;
  // The order shows the search: M1's issues 5 and 6, then M2's 4, 7, 8 and 9. It stops at 11, so
  // 12 is not listed.
  const json skipped = json::array(
      {{{"iid", 5}, {"reason", "has agent::working"}},
       {{"iid", 6}, {"reason", "an alert"}},
       {{"iid", 4}, {"reason", "has plan::split"}},
       {{"iid", 7}, {"reason", "its author is the dispatcher bot"}},
       {{"iid", 8},
        {"reason", "GitLab user ID 8 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership and bot=false are "
                   "insufficient"}},
       {{"iid", 9}, {"reason", "its author has access 20, Developer (30) needed"}}});
  // Every open agent::ready issue counts, whoever filed or labelled it (issue 3's label is the bot's).
  EXPECT_EQ(dry.line["result"]["record"],
            json({{"min_ready", 4}, {"ready", 3}, {"action", "would_label"}, {"open_split", 1}, {"skipped", skipped},
                  {"iid", 11}, {"title", "Big one"}, {"milestone", "M2"}}));
  // A dry run does not look up the label either, as it has no need to create it.
  for (const auto& sent : dry.sent) {
    EXPECT_TRUE(sent.starts_with("GET ")) << sent;
    EXPECT_FALSE(sent.starts_with("GET /labels")) << sent;
  }

  // The floor the refill journals is the newest label event before its own add.
  gitlab_.add_label_event(kProject, 11, json{{"id", 40}, {"action", "remove"}, {"label", {{"name", "plan::split"}}},
                                             {"user", {{"id", kPerson}}}, {"created_at", "2026-03-01T10:00:00Z"}});
  // The dry run above changed nothing, so the same issue 11 is chosen again, now with `labelled`
  // in place of `would_label`.
  const auto real = run("refill", false, kRefillOptions);
  ASSERT_EQ(real.exit_code, 0) << real.line;
  EXPECT_EQ(real.line["result"]["record"]["action"], "labelled");
  EXPECT_EQ(real.line["result"]["label_event_floor"], 40);
  EXPECT_EQ(real.line["result"]["chosen"], json({{"iid", 11}, {"labels", {"plan::split"}}}));
  // The last four requests are the write phase: the label is looked up, created because the
  // project lacks it, put on the issue and then explained in a note. The reads before them are not
  // compared.
  EXPECT_EQ(std::vector<std::string>(real.sent.end() - 4, real.sent.end()),
            (std::vector<std::string>{"GET /labels/plan::split", "POST /labels", "PUT /issues/11",
                                      "POST /issues/11/notes"}));
  EXPECT_EQ(gitlab_.project_labels(kProject),
            (std::vector<json>{{{"name", "plan::split"}, {"color", "#6699cc"},
                                {"description", "A planner (Sonnet) splits this issue into small agent::ready issues"}}}));
  EXPECT_EQ(labels(11), json({"plan::split"}));
  EXPECT_EQ(gitlab_.notes(kProject, 11).at(0)["body"],
            "Dispatcher (refill): fewer than 4 issues are `agent::ready` (3). Labelled `plan::split`: a planner "
            "splits this issue into small `agent::ready` issues. Veto it by removing the label.");

  // Issues 4 and 11 are now split, so 2 of 2 are taken and the refill stops before looking for a
  // candidate. `ready` is still 3, because plan::split does not make an issue ready.
  const auto full = run("refill", false, kRefillOptions);
  EXPECT_EQ(full.line["result"]["record"],
            json({{"min_ready", 4}, {"ready", 3}, {"action", "none"}, {"open_split", 2},
                  {"reason", "2 issues are already plan::split (--max-split 2)"}}));
  for (const auto& sent : full.sent) EXPECT_TRUE(sent.starts_with("GET ")) << sent;

  // With room for one more the next issue is labelled, and the label is not created again.
  auto roomier = kRefillOptions;
  // Raises `--max-split` from 2 to 5, so the two open splits no longer stop the refill.
  roomier[3] = "5";
  const auto next = run("refill", false, roomier);
  // Issue 11 now has plan::split and is passed over, which leaves 12 as the next candidate.
  EXPECT_EQ(next.line["result"]["record"]["iid"], 12);
  for (const auto& sent : next.sent) EXPECT_NE(sent, "POST /labels");
  EXPECT_EQ(gitlab_.project_labels(kProject).size(), 1u);
}

TEST_F(Refill, EnoughReadyIssuesStopTheRefillAfterTheCount) {
  auto options = kRefillOptions;
  // Lowers `--min-ready` to 3 with three issues ready: reaching the number is enough, it need not
  // be exceeded.
  options[1] = "3";
  const auto dry = run("refill", true, options);
  // The record has no `open_split` and no `skipped`, since the step ends before it works them out.
  EXPECT_EQ(dry.line["result"]["record"],
            json({{"min_ready", 3}, {"ready", 3}, {"action", "none"}, {"reason", "enough issues are agent::ready"}}));
  for (const auto& sent : dry.sent) EXPECT_FALSE(sent.starts_with("GET /milestones")) << sent;
  // Only the ready count is read: no issue's label history, no member's access.
  EXPECT_EQ(dry.sent, (std::vector<std::string>{"GET /issues"}));
}

TEST_F(Refill, AFailedNoteLeavesTheIssueLabelledAndFailsTheRefill) {
  // The label exists beforehand, so this run should find it and not create it.
  gitlab_.add_project_label(kProject, json{{"name", "plan::split"}});
  // The note is posted after the label is set. When it fails, the label is not taken back: the
  // issue stays split while the command ends with 7.
  gitlab_.fault("POST", "/issues/11/notes", testing::Reply{.status = 500, .body = "{}"});
  const auto failed = run("refill", false, kRefillOptions);
  EXPECT_EQ(failed.exit_code, 7) << failed.line;
  EXPECT_EQ(labels(11), json({"plan::split"}));
  for (const auto& sent : failed.sent) EXPECT_NE(sent, "POST /labels");
}

TEST_F(Refill, ThePlannerGatesReadTheIssueAndTheJournal) {
  // The planner started 600 seconds before the `--now` given below, which is the 10 min of the
  // reason and well inside the cooldown of 120 min.
  journal_lines({{{"event", "planner_start"}, {"project", kProject}, {"iid", 11}, {"ts", 1'000'000 - 600}}});
  // Issue 11 has no label that stands in the way, so the refill gate gives null while the run gate
  // still says skip. The two gates answer independently.
  const auto gate = run("planner-gate", true, {"--iid", "11", "--now", "1000000"});
  EXPECT_EQ(gate.line["result"], json({{"decision", "skip"}, {"reason", "a planner started 10 min ago (cooldown 120 min)"},
                                       {"refill", nullptr}}));
  // Here both gates refuse because of the same label, each in its own words. Issue 5 has no
  // planner event in the journal.
  const auto working = run("planner-gate", true, {"--iid", "5", "--now", "1000000"});
  EXPECT_EQ(working.line["result"], json({{"decision", "skip"}, {"reason", "agent::working"},
                                          {"refill", "has agent::working"}}));
  // The gates need one read of the issue; the rest comes from the local journal.
  EXPECT_EQ(gate.sent, (std::vector<std::string>{"GET /issues/11"}));
}

// An alert issue a producer (user 50) filed, that the dispatcher handed to a person and that the
// producer closed and reopened since: a new incident generation.
class Incidents : public LoopSteps {
 protected:
  // The same ID as "50" in kIncidentOptions. A producer that is not listed there is ignored.
  static constexpr std::uint64_t kProducer = 50;
  void SetUp() override {
    LoopSteps::SetUp();
    gitlab_.add_issue(kProject, 3,
                      json{{"title", "Disk full on db-1"},
                           {"description", "Firing.\n<!-- alert-fingerprint: fp-a -->"},
                           {"labels", {"alert", "severity::P1", "needs::human", "agent::blocked"}},
                           {"author", {{"id", kProducer}}}});
    // Set by the bot at 09:00, before the close at 10:00, so this escalation belongs to the
    // generation that was resolved and not to the new one.
    gitlab_.add_label_event(kProject, 3, json{{"id", 1}, {"action", "add"}, {"label", {{"name", "needs::human"}}},
                                              {"user", {{"id", kBot}}}, {"created_at", "2026-03-01T09:00:00Z"}});
    // The IDs of this event and of the reopening, 11 and 12, identify the generation. They come
    // back in kMarker and in the journalled event.
    gitlab_.add_state_event(kProject, 3, json{{"id", 11}, {"state", "closed"}, {"user", {{"id", kProducer}}},
                                              {"created_at", "2026-03-01T10:00:00Z"}});
    gitlab_.add_state_event(kProject, 3, json{{"id", 12}, {"state", "reopened"}, {"user", {{"id", kProducer}}},
                                              {"created_at", "2026-03-02T08:30:00Z"}});
    // Written at the moment of reopening, with the same fingerprint `fp-a` as in the description.
    gitlab_.add_note(kProject, 3, json{{"author", {{"id", kProducer}}}, {"body", "Fired again\nFingerprint: fp-a"},
                                       {"created_at", "2026-03-02T08:30:00Z"}});
  }
  // Counts the issues filed over the whole test, not since the last run. Notes are posted to a
  // path ending in `/notes`, so they do not match; the comparison adds 0 or 1.
  std::size_t filings() const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.method == "POST" && request.path.ends_with("/issues");
    return count;
  }
};

const std::vector<std::string> kIncidentOptions{"--dispatcher-id", "100", "--monitoring-ids", "50"};
// Built from the issue's iid, the closing event and the reopening event: 3, 11 and 12. A later
// close and reopen would give other event IDs and so another marker.
constexpr std::string_view kMarker = "<!-- tavrel-incident:3:11:12 -->";

// `new_iid` is null in a dry run, as no issue has been filed yet.
json incident_item(bool applied, json new_iid) {
  return {{"iid", 3}, {"action", "new_incident_issue"}, {"applied", applied}, {"new_iid", new_iid},
          {"closed_at", "2026-03-01T10:00:00Z"}, {"reopened_at", "2026-03-02T08:30:00Z"},
          {"reason", "a resolved generation's escalation is kept; the new incident gets its own issue"}};
}

TEST_F(Incidents, ANewGenerationIsFiledOnceAndTheOldIssueKeepsItsEscalation) {
  const auto dry = run("incidents", true, kIncidentOptions);
  EXPECT_EQ(dry.line["result"], json::array({incident_item(false, nullptr)}));
  // The listing, then the issue's three lists at once (in any order).
  ASSERT_FALSE(dry.sent.empty());
  EXPECT_EQ(dry.sent.front(), "GET /issues");
  // Leaves out the listing; the ASSERT above makes sure there is a first element to step over. The
  // rest is sorted because the order of arrival can change from run to run.
  std::vector<std::string> history(dry.sent.begin() + 1, dry.sent.end());
  std::sort(history.begin(), history.end());
  EXPECT_EQ(history, (std::vector<std::string>{"GET /issues/3/notes", "GET /issues/3/resource_label_events",
                                               "GET /issues/3/resource_state_events"}));

  const auto real = run("incidents", false, kIncidentOptions);
  // The project held issue 3, so the new one gets iid 4.
  EXPECT_EQ(real.line["result"], json::array({incident_item(true, 4)}));
  // The issues are listed again right before filing. The note on the old issue comes last, because
  // it has to link to the new one.
  EXPECT_EQ(std::vector<std::string>(real.sent.end() - 3, real.sent.end()),
            (std::vector<std::string>{"GET /issues", "POST /issues", "POST /issues/3/notes"}));
  const json filed = gitlab_.issue_now(kProject, 4);
  EXPECT_EQ(filed["title"], "Disk full on db-1");
  // The alert and severity labels are copied. needs::human and agent::blocked belong to the old
  // generation and stay behind.
  EXPECT_EQ(filed["labels"], json({"alert", "severity::P1"}));
  EXPECT_EQ(filed["description"],
            std::string(kMarker) + "\nNew monitoring incident on #3 (closed 2026-03-01T10:00:00Z, reopened "
                                   "2026-03-02T08:30:00Z). The previous generation's `needs::human` and history stay "
                                   "on #3; this issue escalates the new one.");
  // The last note, after the producer's seeded one. It carries the same marker as the new issue's
  // description.
  EXPECT_EQ(gitlab_.notes(kProject, 3).back()["body"],
            std::string(kMarker) + "\nDispatcher: a new incident generation reopened this issue; it is escalated in "
                                   "https://gitlab.lab.test/grp/repo/-/issues/4. This issue and its labels are "
                                   "unchanged.");
  EXPECT_EQ(labels(3), json({"alert", "severity::P1", "needs::human", "agent::blocked"}));
  // Starts at 0 because this fixture seeds no journal. The event holds the IDs the marker is made
  // of, plus the new issue.
  EXPECT_EQ(journalled_since(0), (std::vector<json>{{{"event", "incident_generation"}, {"project", kProject},
                                                     {"iid", 3}, {"closed_event", 11}, {"reopened_event", 12},
                                                     {"new_iid", 4}}}));

  // Issue 3 is still open with the same history, yet the pass has no record for it and files
  // nothing more.
  const auto next = run("incidents", false, kIncidentOptions);
  EXPECT_EQ(next.line["result"], json::array());
  EXPECT_EQ(filings(), 1u);
}

TEST_F(Incidents, AFailedNoteIsPostedNextPassOnTheIssueAlreadyFiled) {
  // The new issue is filed before this note is posted, so the failure leaves a filed issue that
  // the old one does not mention yet.
  gitlab_.fault("POST", "/issues/3/notes", testing::Reply{.status = 500, .body = "{}"});
  const auto failed = run("incidents", false, kIncidentOptions);
  ASSERT_EQ(failed.line["result"].size(), 1u);
  EXPECT_EQ(failed.line["result"][0]["action"], "left");
  EXPECT_TRUE(failed.line["result"][0]["reason"].get<std::string>().starts_with("the note on #3 failed: "));
  EXPECT_EQ(failed.line["warnings"].size(), 1u);
  // Nothing is journalled for a generation that is half done, so the next pass takes it up again.
  EXPECT_TRUE(journalled_since(0).empty());

  // Replaces the failing reply for the same path with a successful one.
  gitlab_.fault("POST", "/issues/3/notes", testing::Reply{.status = 201, .body = "{}"});
  const auto again = run("incidents", false, kIncidentOptions);
  // Again iid 4: the pass found the issue filed before and completed it, instead of filing
  // another.
  EXPECT_EQ(again.line["result"], json::array({incident_item(true, 4)}));
  EXPECT_EQ(again.sent.back(), "POST /issues/3/notes");
  EXPECT_EQ(filings(), 1u);

  // A second issue carrying the marker: left on every pass until a person resolves it.
  gitlab_.add_issue(kProject, 5, json{{"title", "copy"}, {"description", std::string(kMarker)},
                                      {"author", {{"id", kBot}}}});
  gitlab_.fault("POST", "/issues/3/notes", testing::Reply{.status = 500, .body = "{}"});
  // With two candidates the step cannot tell which issue is the right one, so it gives this reason
  // and picks neither.
  const auto several = run("incidents", false, kIncidentOptions);
  EXPECT_EQ(several.line["result"][0]["reason"], "several issues already carry this generation's marker");
}

TEST_F(Incidents, AnUnreadableHistoryOrAnUnconfiguredProducerChangesNothing) {
  // User 51 is listed in place of 50, so the alert's author is not a known producer and the issue
  // gets no record.
  const auto unconfigured = run("incidents", true, {"--dispatcher-id", "100", "--monitoring-ids", "51"});
  EXPECT_EQ(unconfigured.line["result"], json::array());
  const auto no_identity = run("incidents", true, {"--monitoring-ids", "50"});
  // Without a dispatcher ID the step ends before its first request, so not even the listing is
  // read.
  EXPECT_TRUE(no_identity.sent.empty());
  // One of the three history lists fails. The step needs all three to tell the generations apart,
  // so a partial history must not lead to a new issue.
  gitlab_.fault("GET", "/issues/3/resource_label_events", testing::Reply{.status = 500, .body = "{}"});
  // A real run, so the `left` record is not just the effect of a dry one.
  const auto broken = run("incidents", false, kIncidentOptions);
  EXPECT_EQ(broken.line["result"], json::array({{{"iid", 3}, {"action", "left"}, {"applied", false},
                                                 {"reason", "its history could not be read completely"}}}));
  EXPECT_EQ(broken.line["warnings"], json::array({"#3: incident history is incomplete; nothing changed"}));
}

}  // namespace
}  // namespace tavrel
