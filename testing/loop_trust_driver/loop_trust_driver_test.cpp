// The select phase's steps from their own process against the fake GitLab: each step's JSON,
// real and dry, and what each asked of GitLab (a dry run only reads).

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::string_view kProject = "corvexa/monorepo";
// Links and issues carry this ID. The cases about a parent or a blocker in another project use 5
// instead.
constexpr std::uint64_t kProjectId = 4;
// The user that the token belongs to in the fake GitLab, and the value the tests pass as --bot.
// The two must agree for the driver's own notes and labels to count as the bot's.
constexpr std::uint64_t kBot = 100;
// Users: 7 a listed Maintainer, 8 a listed Developer, 60 an unlisted Developer, 61 an unlisted
// Maintainer, 50 a monitoring producer, 62 listed but no member.
const std::string kReadyBody =
    "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n## Verification plan\nTests.\n"
    "## Tier hint\n1\n";

// Usernames follow from the ID, so 60 becomes "u60". The expected reasons below quote these names,
// and "tavrel-agent" for the bot.
json user(std::uint64_t id) {
  return {{"id", id}, {"username", id == kBot ? "tavrel-agent" : "u" + std::to_string(id)}};
}

// The creation time is the same for all issues built here. Cases that depend on it place their
// label events at that very second, to come with the issue, or after it.
json issue_json(std::uint64_t author, std::vector<std::string> labels, std::string description = kReadyBody) {
  return {{"title", "work"},      {"state", "opened"},         {"labels", labels},
          {"author", user(author)}, {"description", description}, {"project_id", kProjectId},
          {"created_at", "2026-12-01T10:00:00Z"}};
}

// By default the label arrives a day after the issue's creation, so it does not count as something
// the issue was filed with. Histories with more than one event need distinct event IDs.
json ready_added_by(std::uint64_t id, std::uint64_t event_id = 1, std::string at = "2026-12-02T10:00:00Z") {
  return {{"id", event_id}, {"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"user", user(id)}, {"created_at", at}};
}

class LoopTrustDriverTest : public ::testing::Test {
 protected:
  // Sets up the state the tests share: the bot's token, the members with their access levels (30
  // for a Developer, 40 for a Maintainer) and the authority file for the child process. User 62 is
  // left out of the members on purpose, which is how it comes to have access 0.
  LoopTrustDriverTest() : server_(ca_), gitlab_(server_) {
    gitlab_.accept_token("glpat-bot");
    gitlab_.set_token_user(user(kBot));
    for (auto [id, level] : {std::pair{7, 40}, {8, 30}, {60, 30}, {61, 40}, {50, 30}, {100, 40}}) {
      json member = user(static_cast<std::uint64_t>(id));
      member["access_level"] = level;
      gitlab_.add_member(kProject, member);
    }
    // The stream is a temporary, so it is closed and its content written at the end of this
    // statement, before any driver process can read the file.
    std::ofstream(dir_.file("ca.pem")) << ca_.ca_pem();
  }

  // The whole environment of the child process. XDG_STATE_HOME points into the test's own folder,
  // so the journal ends up at tavrel/dispatch.jsonl below it and tests do not see each other's
  // events. Tests pass another `humans` to change who is listed.
  Env env(std::string humans = "7,8,62") const {
    return Env({{"TAVREL_TEST_GITLAB_URL", server_.url()},
                {"TAVREL_TEST_GITLAB_CA_FILE", dir_.file("ca.pem").string()},
                {"TAVREL_TEST_GITLAB_TOKEN", "glpat-bot"},
                {"TAVREL_TEST_GITLAB_PROJECT", std::string(kProject)},
                {"TAVREL_DISPATCH_HUMAN_IDS", humans},
                {"TAVREL_DISPATCH_MONITORING_IDS", "50"},
                {"XDG_STATE_HOME", dir_.path().string()},
                {"PATH", "/usr/bin:/bin"}},
               ".");
  }

  // Runs one step; `delta` gets the requests it made, as "<method> <route>".
  testing::ProgramResult run(std::vector<std::string> args, std::vector<std::string>& delta, const Env* with = nullptr) {
    // The server keeps the requests of all runs so far, so the count before the run marks where
    // this run's own requests begin.
    const std::size_t before = server_.requests().size();
    auto result = testing::ProgramDriver(testing::binary_dir() + "/testing/loop_trust_driver/tavrel_loop_trust_driver")
                      .run(args, with ? *with : env());
    // Cleared on each run, so a test can reuse one vector and, after a loop of runs, it holds the
    // requests of the last run.
    delta.clear();
    const auto requests = server_.requests();
    const std::string root = "/api/v4/projects/corvexa/monorepo";
    for (std::size_t i = before; i < requests.size(); ++i) {
      // The project's prefix is cut off so that tests can compare short routes such as "GET
      // /issues/41". The pages of one list show up as equal entries, which lets a test count them.
      std::string path = requests[i].path;
      if (path.starts_with(root)) path = path.substr(root.size());
      delta.push_back(requests[i].method + " " + path);
    }
    return result;
  }

  void add_issue_with_history(std::uint64_t iid, const json& issue, const std::vector<json>& label_events) {
    gitlab_.add_issue(kProject, iid, issue);
    for (const auto& event : label_events) gitlab_.add_label_event(kProject, iid, event);
  }

  // Also true for a run that made no request at all.
  static bool only_gets(const std::vector<std::string>& delta) {
    return std::all_of(delta.begin(), delta.end(), [](const std::string& r) { return r.starts_with("GET "); });
  }

  // The order of these members matters: the server is constructed from the authority and the fake
  // GitLab from the server, and C++ initialises members in the order they are declared.
  // Destruction runs the other way, so the fake goes before the server it is attached to.
  testing::TestCa ca_;
  testing::TempDir dir_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
};

// The trust rules in order, each run dry and then real: the record, and what the real run wrote.
TEST_F(LoopTrustDriverTest, TrustRulesHoldRevokeOrSkipInOrder) {
  struct Case {
    std::string name;
    json issue;
    std::vector<json> label_events;
    json want;              // the real run's record, or null for a candidate
    std::string added;      // the label a real run adds, if any
    bool note = false;      // whether a real run posts a note
  };
  // An issue with an owner label and a listed author, so that the closed state is the one thing
  // that can stop it.
  json closed = issue_json(8, {"owner::portal"});
  closed["state"] = "closed";
  // The incident has no label event to show who set agent::ready and still becomes a candidate;
  // the author, the title and the labels have to carry it. The copy below changes the author
  // alone, to show that a person's issue with the same title gets no such treatment.
  json red = issue_json(kBot, {"severity::P0", "agent::ready", "owner::corvexa"});
  red["title"] = "main is red";
  json red_by_person = red;
  red_by_person["author"] = user(62);
  const std::string untrusted_60 =
      "untrusted author: needs triage (GitLab user ID 60 is not configured in TAVREL_DISPATCH_HUMAN_IDS; "
      "membership and bot=false are insufficient)";
  // The cases share one fake GitLab, so their order counts. The two bot incidents are the same
  // JSON: the first is filed as #21 and becomes a candidate, and the second, filed as #22 while
  // #21 is there, is judged as an ordinary bot issue. Records with `held` false describe issues
  // that are passed over without a write.
  const std::vector<Case> cases = {
      {"closed", closed, {}, {{"reason", "not open (closed)"}, {"held", false}, {"would_hold", false}}},
      {"hold is looked for first", issue_json(8, {"agent::review", "agent::hold"}), {},
       {{"reason", "agent::hold"}, {"held", false}, {"would_hold", false}}},
      {"unlisted developer is held", issue_json(60, {"owner::portal"}), {},
       {{"reason", untrusted_60}, {"held", true}, {"would_hold", false}}, "agent::hold", true},
      {"unlisted maintainer's ready revokes before the author's listing is read",
       issue_json(8, {"agent::ready", "owner::portal"}), {ready_added_by(61)},
       {{"reason", "GitLab user ID 61 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership and bot=false are "
                   "insufficient"},
        {"blocked", true}, {"would_block", false}},
       "agent::blocked", true},
      {"bot issue without ready or parent is passed over", issue_json(kBot, {"owner::portal"}), {},
       {{"reason", "bot author (tavrel-agent): only a configured human Maintainer's agent::ready approves a bot's "
                   "issue; not linked to exactly one parent issue"},
        {"held", false}, {"would_hold", false}}},
      {"bot issue approved by a listed maintainer", issue_json(kBot, {"agent::ready", "owner::corvexa"}),
       {ready_added_by(7)}, nullptr},
      {"listed developer needs no ready", issue_json(8, {"owner::portal", "owner::miltrane"}), {}, nullptr},
      {"non-member is held with access 0", issue_json(62, {"owner::portal"}), {},
       {{"reason", "untrusted author: needs triage (author u62 has access 0, Developer (30) needed)"}, {"held", true},
        {"would_hold", false}},
       "agent::hold", true},
      {"monitoring producer without alert", issue_json(50, {"owner::portal"}), {},
       {{"reason", "untrusted author: needs triage (monitoring producer u50 is missing the `alert` label; monitoring "
                   "identities cannot authorize human issues)"},
        {"held", true}, {"would_hold", false}},
       "agent::hold", true},
      {"producer's alert", issue_json(50, {"alert", "owner::miltrane"}), {}, nullptr},
      {"the bot's red-main incident", red, {}, nullptr},
      {"a second \"main is red\" the bot's token filed beside it is judged as any bot issue", red, {},
       {{"reason", "bot author (tavrel-agent): agent::ready has no label event to say who set it; not linked to exactly "
                   "one parent issue"},
        {"held", false}, {"would_hold", false}}},
      {"a person's \"main is red\" is judged like any issue", red_by_person, {ready_added_by(kBot)},
       {{"reason", "untrusted author: needs triage (agent::ready set by the bot tavrel-agent)"}, {"held", true},
        {"would_hold", false}},
       "agent::hold", true},
      {"a producer's ready names no human", issue_json(62, {"agent::ready", "owner::portal"}), {ready_added_by(50)},
       {{"reason", "untrusted author: needs triage (agent::ready set by monitoring producer ID 50 (u50); a human cannot "
                   "be inferred)"},
        {"held", true}, {"would_hold", false}},
       "agent::hold", true},
      {"no owner area", issue_json(8, {}), {},
       {{"reason", "no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown"},
        {"held", true}, {"would_hold", false}},
       "agent::hold", true},
  };
  // Each case gets its own number, the first being 11, so the labels and notes one case leaves
  // behind cannot change the result of another.
  std::uint64_t iid = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++iid;
    add_issue_with_history(iid, c.issue, c.label_events);
    std::vector<std::string> delta;
    // The dry run has to come first. A real run may put agent::hold on the issue, and a dry run
    // after it would report that label instead of the rule under test.
    for (bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry" : "real");
      std::vector<std::string> args{"select", std::to_string(iid), "--bot", std::to_string(kBot)};
      if (dry) args.push_back("--dry-run");
      const auto result = run(args, delta);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      auto lines = result.json_lines();
      // One line for the single issue and one for the skipped list.
      ASSERT_EQ(lines.size(), 2u) << result.out;
      // A candidate is free of writes in the real run too, because selecting an issue does not
      // change it. The check on the notes after the loop still applies to these cases.
      if (c.want.is_null()) {
        EXPECT_EQ(lines[0]["candidate"]["iid"], iid);
        EXPECT_EQ(lines[1]["skipped"], json::array());
        EXPECT_TRUE(only_gets(delta)) << ::testing::PrintToString(delta);
        continue;
      }
      json want = c.want;
      want["iid"] = iid;
      // Turns the real run's record into the dry one: `held` true and `would_hold` false become
      // false and true. The old value is copied before it is cleared, so a record that holds
      // nothing keeps false in both fields. A revocation has its own pair of keys and is changed
      // the same way.
      if (dry) {
        if (want.contains("held")) want["would_hold"] = want["held"], want["held"] = false;
        if (want.contains("blocked")) want["would_block"] = true, want["blocked"] = false;
      }
      EXPECT_EQ(lines[0]["candidate"], nullptr);
      EXPECT_EQ(lines[1]["skipped"], json::array({want}));
      // Just the real run of a case that adds a label may write. The comparison below works in
      // both directions: a hold that wrote nothing fails the test, and so does a skipped issue
      // that wrote something.
      const bool writes = !dry && !c.added.empty();
      EXPECT_EQ(only_gets(delta), !writes) << ::testing::PrintToString(delta);
    }
    // Looked up after both runs, so it shows what the real run left in GitLab and not merely what
    // the record claims.
    const json now = gitlab_.issue_now(kProject, iid);
    if (!c.added.empty()) {
      EXPECT_NE(std::find(now["labels"].begin(), now["labels"].end(), c.added), now["labels"].end());
    }
    // A revocation is a swap of labels: agent::blocked arrives and agent::ready has to go, where a
    // hold just adds its label.
    if (c.added == "agent::blocked") {
      EXPECT_EQ(std::find(now["labels"].begin(), now["labels"].end(), "agent::ready"), now["labels"].end());
    }
    // Exactly one note is expected, so a note posted by the dry run as well would show up here as
    // a second.
    EXPECT_EQ(gitlab_.notes(kProject, iid).size(), c.note ? 1u : 0u);
  }
}

// Every author holds the bot's token, so the bot's own add of agent::ready approves nothing by
// itself: it is the loop's re-ready only of an issue a person who may approve readied before it.
// On an issue whose author the loop does not trust the label decides (refused: revoked; passed:
// the author is still held); a trusted author's issue is claimed on its author alone.
TEST_F(LoopTrustDriverTest, TheBotsReadyCountsOnlyAfterAPersonsApproval) {
  // The two outcomes for an issue by the unlisted user 60. `refused` means the label itself did
  // not count and would be revoked; `untrusted` means the label passed and the author's own check
  // then stopped the issue.
  const std::string refused = "agent::ready set by the bot tavrel-agent without a person's approval before it";
  const std::string untrusted = "untrusted author: needs triage (GitLab user ID 60 is not configured in "
                                "TAVREL_DISPATCH_HUMAN_IDS; membership and bot=false are insufficient)";
  // The events of a history have the same creation time, so their order rests on their IDs and
  // places in the list and not on the clock. The same two people give opposite answers only
  // through what came before the bot, or through who added the label last.
  struct Case {
    std::string name;
    std::uint64_t author;
    std::vector<json> label_events;
    std::string reason;  // empty: the issue is a candidate
  } cases[] = {
      {"the bot alone", 60, {ready_added_by(kBot, 1)}, refused},
      {"the bot twice", 60, {ready_added_by(kBot, 1), ready_added_by(kBot, 2)}, refused},
      {"a listed maintainer, then the bot", 60, {ready_added_by(7, 1), ready_added_by(kBot, 2)}, untrusted},
      {"a listed maintainer, an outsider, then the bot", 60,
       {ready_added_by(7, 1), ready_added_by(61, 2), ready_added_by(kBot, 3)}, untrusted},
      {"an unlisted maintainer, then the bot", 60, {ready_added_by(61, 1), ready_added_by(kBot, 2)}, refused},
      {"a listed developer, then the bot", 60, {ready_added_by(8, 1), ready_added_by(kBot, 2)}, refused},
      {"a monitoring producer, then the bot", 60, {ready_added_by(50, 1), ready_added_by(kBot, 2)}, refused},
      {"the bot, then a listed maintainer", 60, {ready_added_by(kBot, 1), ready_added_by(7, 2)}, untrusted},
      {"the bot alone on a trusted author's issue", 8, {ready_added_by(kBot, 1)}, ""},
  };
  std::uint64_t iid = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The labels are the same in all cases, so a difference in the result comes from the author or
    // from the history.
    add_issue_with_history(++iid, issue_json(c.author, {"agent::ready", "owner::portal"}), c.label_events);
    std::vector<std::string> delta;
    // Dry runs are enough here, because the reason and the kind of record already tell the two
    // outcomes apart.
    const auto result = run({"select", std::to_string(iid), "--bot", std::to_string(kBot), "--dry-run"}, delta);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 2u) << result.out;
    if (c.reason.empty()) {
      EXPECT_EQ(lines[0]["candidate"]["iid"], iid) << lines[1];
      continue;
    }
    EXPECT_EQ(lines[0]["candidate"], nullptr);
    ASSERT_EQ(lines[1]["skipped"].size(), 1u) << lines[1];
    EXPECT_EQ(lines[1]["skipped"][0]["reason"], c.reason);
    // The presence of the key is tested, not its value: a revocation's record carries
    // `would_block`, while a hold's carries `would_hold`. This ties each reason to the action that
    // goes with it.
    EXPECT_EQ(lines[1]["skipped"][0].contains("would_block"), c.reason == refused) << lines[1];
  }
}

// The whole label history is read: an approval past its first page is seen, a malformed page
// fails the pass, and a history past the page limit holds the issue instead of revoking it.
TEST_F(LoopTrustDriverTest, LabelHistoryIsReadWholeAndItsLimitHolds) {
  // Unrelated label changes fill the first page and half of the second: odd IDs add the label and
  // even ones remove it. The approval that matters is event 151, so a reader that stopped after
  // 100 events would find no setter for agent::ready.
  std::vector<json> long_history;
  for (std::uint64_t id = 1; id <= 150; ++id)
    long_history.push_back({{"id", id}, {"action", id % 2 ? "add" : "remove"}, {"label", {{"name", "priority::2"}}},
                            {"user", user(8)}, {"created_at", "2026-12-02T10:00:00Z"}});
  long_history.push_back(ready_added_by(7, 151));
  gitlab_.add_issue(kProject, 1, issue_json(62, {"agent::ready", "owner::portal"}));
  for (const auto& event : long_history) gitlab_.add_label_event(kProject, 1, event);

  gitlab_.add_issue(kProject, 2, issue_json(62, {"agent::ready", "owner::portal"}));
  // All 2000 events are approvals by the listed Maintainer, so the content would let the issue
  // through. They fill 20 pages of 100 exactly, and with the last allowed page full the reader
  // cannot tell whether more follow.
  for (std::uint64_t id = 1; id <= 2000; ++id) gitlab_.add_label_event(kProject, 2, ready_added_by(7, id));

  gitlab_.add_issue(kProject, 3, issue_json(8, {"agent::ready", "owner::portal"}));
  // A successful answer whose body is an object instead of a list. It must fail the pass, as an
  // empty history would be a false statement about the issue.
  testing::Reply malformed;
  malformed.body = R"({"not":"a list"})";
  gitlab_.fault("GET", "/issues/3/resource_label_events", malformed);

  std::vector<std::string> delta;
  // All three issues go through one pass in this order. The failing one comes last, so the
  // candidate of #1 and the hold of #2 must still be reported: three select lines and the skipped
  // list make four.
  auto result = run({"select", "1", "2", "3", "--bot", "100"}, delta);
  const auto lines = result.json_lines();
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(lines[0]["candidate"]["owner_area"], "portal");
  EXPECT_EQ(lines[1]["candidate"], nullptr);
  EXPECT_EQ(lines[2]["error"]["exit"], 7);
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(lines[3]["skipped"],
            json::array({{{"iid", 2}, {"reason", "untrusted author: needs triage (label history is incomplete)"},
                          {"held", true}, {"would_hold", false}}}));
  // Shows that the reader went up to the limit of 20 pages and asked for no page beyond it.
  EXPECT_EQ(std::count(delta.begin(), delta.end(), "GET /issues/2/resource_label_events"), 20);
  // A hold leaves agent::ready in place and adds no agent::blocked. An unfinished history is no
  // proof against the person who approved, so the approval must not be taken away.
  const json held = gitlab_.issue_now(kProject, 2);
  EXPECT_NE(std::find(held["labels"].begin(), held["labels"].end(), "agent::ready"), held["labels"].end());
  EXPECT_EQ(std::find(held["labels"].begin(), held["labels"].end(), "agent::blocked"), held["labels"].end());

  // A listed Developer's ready issue past the limit: the approval would revoke; it holds instead.
  gitlab_.add_issue(kProject, 4, issue_json(8, {"agent::ready", "owner::portal"}));
  // User 61 is the unlisted Maintainer whose label is revoked in the first test when the history
  // can be read whole. The author is a listed Developer this time, so the expected reason lacks
  // the "untrusted author" prefix that #2 had.
  for (std::uint64_t id = 1; id <= 2000; ++id) gitlab_.add_label_event(kProject, 4, ready_added_by(61, id));
  result = run({"select", "4", "--bot", "100", "--dry-run"}, delta);
  EXPECT_EQ(result.json_lines().at(1)["skipped"],
            json::array({{{"iid", 4}, {"reason", "label history is incomplete"}, {"held", false}, {"would_hold", true}}}));
  EXPECT_TRUE(only_gets(delta));
}

// A label that widens what an agent may do counts only from a trusted person: an owner label
// that came with the issue or whose newest add passes the setter check (the bot's own on its
// incident), and a hold lifted by such a person or followed by their `agent::ready`.
TEST_F(LoopTrustDriverTest, OwnerLabelsAndALiftedHoldCountOnlyFromATrustedPerson) {
  // Builds one label event of any kind. Unlike ready_added_by it has no default time, because the
  // cases below turn on whether a change came with the issue or after it.
  auto change = [](std::uint64_t id, const char* action, const char* label, std::uint64_t by, const char* at) {
    return json{{"id", id}, {"action", action}, {"label", {{"name", label}}}, {"user", user(by)}, {"created_at", at}};
  };
  // Must equal the created_at that issue_json sets. A label event at this second counts as part of
  // the filing; one on a later day needs a setter who passes the check.
  const char* kCreated = "2026-12-01T10:00:00Z";
  const json ready = ready_added_by(7, 1);
  // Carries one owner label more than the incident in the first test, so a case can show that the
  // extra one is dropped.
  json red = issue_json(kBot, {"severity::P0", "agent::ready", "owner::corvexa", "owner::portal"});
  red["title"] = "main is red";
  // owner::portal has no event in the cases that use this issue, so it counts as filed with the
  // issue. The varying events all concern owner::corvexa, and the result shows whether that one
  // was counted.
  const json approved = issue_json(8, {"agent::ready", "owner::portal", "owner::corvexa"});
  // The bot's ledger as a sync writes it, with one owner label more than a sync gives it.
  const HardeningLedger survivors{{{"a.rs", 1, "m"}}, std::string(40, 'a'), 1};
  // The description comes from the program's own functions and not from a copied text, so the
  // issue stays recognisable as the ledger if the format changes. Title and milestone name the
  // same M01 for the same reason.
  json ledger = issue_json(kBot, {"hardening", "agent::ready", "owner::portal", "owner::corvexa"},
                           render_ledger_description("M01", format_hardening_block(survivors)));
  ledger["title"] = ledger_title("M01");
  ledger["milestone"] = {{"title", "M01"}};
  // An owner label that does not count is left out and does not stop the issue while another one
  // remains: "portal" instead of "corvexa+portal". The hold comes when none is left. The listed
  // Developer's label counts when it came with the issue but not when added again two days later,
  // while the listed Maintainer's counts at that time too.
  struct Case {
    std::string name;
    json issue;
    std::vector<json> label_events;
    // Areas are joined with a plus sign, and "corvexa+portal" comes out although the issue lists
    // owner::portal first, so the order does not follow the labels.
    std::string area;    // the candidate's owner area; empty when it is held
    std::string reason;  // the hold's reason
  } cases[] = {
      {"an owner label added by a non-member", approved,
       {ready, change(2, "add", "owner::corvexa", 62, "2026-12-03T10:00:00Z")}, "portal", ""},
      {"an owner label added by an unlisted maintainer", approved,
       {ready, change(2, "add", "owner::corvexa", 61, "2026-12-03T10:00:00Z")}, "portal", ""},
      {"an owner label added by a listed maintainer", approved,
       {ready, change(2, "add", "owner::corvexa", 7, "2026-12-03T10:00:00Z")}, "corvexa+portal", ""},
      {"an owner label the author gave the issue as it was created", approved,
       {change(2, "add", "owner::corvexa", 8, kCreated), ready}, "corvexa+portal", ""},
      {"an owner label the author added again later", approved,
       {change(2, "add", "owner::corvexa", 8, kCreated), change(3, "remove", "owner::corvexa", 8, kCreated),
        ready, change(4, "add", "owner::corvexa", 8, "2026-12-03T10:00:00Z")},
       "portal", ""},
      {"the only owner label added by an outsider", issue_json(8, {"agent::ready", "owner::corvexa"}),
       {ready, change(2, "add", "owner::corvexa", 60, "2026-12-03T10:00:00Z")}, "",
       "no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown (not counted: "
       "owner::corvexa set by u60: GitLab user ID 60 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership "
       "and bot=false are insufficient)"},
      {"the bot's incident keeps the bot's owner label, not an outsider's", red,
       {change(1, "add", "owner::corvexa", kBot, "2026-12-03T10:00:00Z"),
        change(2, "add", "owner::portal", 62, "2026-12-03T11:00:00Z")},
       "corvexa", ""},
      {"the bot's ledger keeps the one owner label a sync gives it, not another the bot's token added", ledger,
       {change(1, "add", "owner::portal", kBot, kCreated), change(2, "add", "owner::corvexa", kBot, kCreated)},
       "portal", ""},
      {"the bot's ledger takes another owner label from a listed maintainer", ledger,
       {change(1, "add", "owner::portal", kBot, kCreated), change(2, "add", "owner::corvexa", 7, "2026-12-03T10:00:00Z")},
       "corvexa+portal", ""},
      {"the bot's ledger filed with another owner label and no event for it", ledger,
       {change(1, "add", "owner::portal", kBot, kCreated)}, "portal", ""},
      {"a hold removed by an outsider after the ready", issue_json(8, {"agent::ready", "owner::portal"}),
       {ready, change(2, "add", "agent::hold", 7, "2026-12-03T10:00:00Z"),
        change(3, "remove", "agent::hold", 60, "2026-12-03T11:00:00Z")},
       "",
       "agent::hold removed by u60: GitLab user ID 60 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership "
       "and bot=false are insufficient"},
      {"a hold removed by the bot's token", issue_json(8, {"agent::ready", "owner::portal"}),
       {ready, change(2, "add", "agent::hold", 7, "2026-12-03T10:00:00Z"),
        change(3, "remove", "agent::hold", kBot, "2026-12-03T11:00:00Z")},
       "", "agent::hold removed by the bot tavrel-agent"},
      {"a hold removed by a listed maintainer", issue_json(8, {"agent::ready", "owner::portal"}),
       {ready, change(2, "add", "agent::hold", 60, "2026-12-03T10:00:00Z"),
        change(3, "remove", "agent::hold", 7, "2026-12-03T11:00:00Z")},
       "portal", ""},
      {"a hold an outsider removed, then a maintainer's ready", issue_json(8, {"agent::ready", "owner::portal"}),
       {ready, change(2, "remove", "agent::ready", 7, "2026-12-03T09:00:00Z"),
        change(3, "add", "agent::hold", 7, "2026-12-03T10:00:00Z"),
        change(4, "remove", "agent::hold", 60, "2026-12-03T11:00:00Z"), ready_added_by(7, 5, "2026-12-04T10:00:00Z")},
       "portal", ""},
  };
  // The first case becomes #41. The runs are dry, so the issues keep the labels they were filed
  // with.
  std::uint64_t iid = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++iid;
    add_issue_with_history(iid, c.issue, c.label_events);
    std::vector<std::string> delta;
    const auto result = run({"select", std::to_string(iid), "--bot", std::to_string(kBot), "--dry-run"}, delta);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 2u) << result.out;
    if (!c.area.empty()) {
      // Compares the whole object, so an area too many fails as well as one too few.
      EXPECT_EQ(lines[0]["candidate"], json({{"iid", iid}, {"owner_area", c.area}})) << result.out;
    } else {
      // The runs are dry, so a hold appears as `would_hold` with `held` false.
      EXPECT_EQ(lines[1]["skipped"], json::array({{{"iid", iid}, {"reason", c.reason}, {"held", false},
                                                   {"would_hold", true}}}))
          << result.out;
    }
    // The setter of agent::ready, the owner labels and a lifted hold are all judged from the label
    // history, yet it may be fetched just once per issue. The histories here fit on one page, so
    // one request is the whole reading.
    EXPECT_EQ(std::count(delta.begin(), delta.end(), "GET /issues/" + std::to_string(iid) + "/resource_label_events"), 1)
        << ::testing::PrintToString(delta);
  }
}

// A bot's child issue is trusted through its one parent: a listed Developer's issue labelled
// plan::split while the child was created.
TEST_F(LoopTrustDriverTest, BotChildIsTrustedThroughItsParent) {
  // A child is by the bot and readied by the bot, which approves nothing on its own, so a
  // candidate here owes its approval to the parent. The reasons keep both halves: what was wrong
  // with the label, then what was wrong with the parent.
  struct Case {
    std::string name;
    std::vector<json> links;  // each names its parent; the first one's history is written
    // Compared with the child's creation at 10:00:00Z. A split at that same second still counts,
    // and one second later the child is older than the split and is refused.
    std::string split_at;
    std::string want_reason;  // empty: a candidate
    // The owner labels the child was filed with, and the area that counts of them.
    std::vector<std::string> owners = {"owner::portal"};
    // Expected area of a candidate. With the child filed under portal and corvexa and its parent
    // under portal alone, "portal" is what remains.
    std::string area = "portal";
  } cases[] = {
      {"split the same second", {{{"iid", 91}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}}, "2026-12-01T10:00:00Z", ""},
      {"split a second later", {{{"iid", 92}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}}, "2026-12-01T10:00:01Z",
       "bot author (tavrel-agent): agent::ready set by the bot tavrel-agent; created before parent #92 was labelled "
       "plan::split"},
      {"two links",
       {{{"iid", 93}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}, {{"iid", 91}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}},
       "2026-12-01T09:00:00Z",
       "bot author (tavrel-agent): agent::ready set by the bot tavrel-agent; not linked to exactly one parent issue"},
      {"parent by the bot", {{{"iid", 94}, {"project_id", kProjectId}, {"author", user(kBot)}, {"link_type", "relates_to"}}}, "2026-12-01T09:00:00Z",
       "bot author (tavrel-agent): agent::ready set by the bot tavrel-agent; parent #94 is by tavrel-agent (access 40), "
       "a non-bot Developer (30) is needed"},
      {"parent by an unlisted developer", {{{"iid", 95}, {"project_id", kProjectId}, {"author", user(60)}, {"link_type", "relates_to"}}},
       "2026-12-01T09:00:00Z",
       "bot author (tavrel-agent): agent::ready set by the bot tavrel-agent; parent #95 is not trusted: GitLab user ID "
       "60 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership and bot=false are insufficient; access 30"},
      {"parent in another project", {{{"iid", 96}, {"project_id", 5}, {"author", user(8)}, {"link_type", "relates_to"}}}, "2026-12-01T09:00:00Z",
       "bot author (tavrel-agent): agent::ready set by the bot tavrel-agent; parent #96 is not in this project"},
      // The planner that files children holds the bot's token: a child keeps only its parent's areas.
      {"a child filed with an area its parent lacks besides its own",
       {{{"iid", 97}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}}, "2026-12-01T09:00:00Z",
       "", {"owner::portal", "owner::corvexa"}, "portal"},
      {"a child filed with only an area its parent lacks",
       {{{"iid", 98}, {"project_id", kProjectId}, {"author", user(8)}, {"link_type", "relates_to"}}}, "2026-12-01T09:00:00Z",
       "no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown (not counted: owner::corvexa: "
       "filed with the bot's token and not an owner label of its parent #98)",
       {"owner::corvexa"}},
  };
  // Children are numbered from 21 and parents from 91, so the two ranges do not meet.
  std::uint64_t iid = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++iid;
    std::vector<std::string> labels = {"agent::ready"};
    // The owner labels are added behind agent::ready without label events of their own, so they
    // count as filed with the child. That is the situation in which the parent's labels have to
    // limit them.
    labels.insert(labels.end(), c.owners.begin(), c.owners.end());
    gitlab_.add_issue(kProject, iid, issue_json(kBot, labels));
    gitlab_.add_label_event(kProject, iid, ready_added_by(kBot));
    for (const auto& link : c.links) gitlab_.add_issue_link(kProject, iid, link);
    // With two links the first one is taken as the parent to write. Its history would be good
    // enough alone, so it is the number of links that stops the issue.
    const std::uint64_t parent = c.links[0]["iid"];
    // The parent itself is by the listed Developer in all cases. The cases with another author or
    // project differ in the link alone, so their reasons show that these facts are taken from the
    // link.
    gitlab_.add_issue(kProject, parent, issue_json(8, {"plan::split", "owner::portal"}));
    gitlab_.add_label_event(kProject, parent, {{"id", 1}, {"action", "add"}, {"label", {{"name", "plan::split"}}},
                                               {"user", user(8)}, {"created_at", c.split_at}});
    std::vector<std::string> delta;
    const auto result = run({"select", std::to_string(iid), "--bot", "100", "--dry-run"}, delta);
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 2u);
    SCOPED_TRACE(result.out);
    if (c.want_reason.empty()) {
      EXPECT_EQ(lines[0]["candidate"], json({{"iid", iid}, {"owner_area", c.area}}));
    } else {
      EXPECT_EQ(lines[1]["skipped"][0]["reason"], c.want_reason);
    }
    EXPECT_TRUE(only_gets(delta));
  }
}

// Readiness: the sections first, then every listed and linked dependency in ascending order,
// each closed by a merged merge request; read failures defer, never fail.
TEST_F(LoopTrustDriverTest, ReadinessNamesTheFirstThingInTheWay) {
  // A merge commit has to be a full 40-character ID to count. #12 gets this one and is a finished
  // dependency, while #13 has a merged request with just "abc" and is treated as having no
  // confirmed one.
  const std::string merged_sha(40, 'a');
  // The dependency that is still open. It is used both as a listed line and as a blocking link.
  gitlab_.add_issue(kProject, 7, {{"state", "opened"}});
  gitlab_.add_issue(kProject, 12, {{"state", "closed"}});
  gitlab_.add_closed_by(kProject, 12, {{"iid", 3}, {"state", "merged"}, {"merge_commit_sha", merged_sha}});
  gitlab_.add_issue(kProject, 13, {{"state", "closed"}});  // closed by hand
  gitlab_.add_closed_by(kProject, 13, {{"iid", 4}, {"state", "merged"}, {"merge_commit_sha", "abc"}});
  gitlab_.add_issue(kProject, 14, {{"state", "closed"}});
  // A server error while reading the closing list. The step must answer "waiting" and exit with 0,
  // since a dependency that cannot be read is not known to be done and may be readable on the next
  // pass.
  testing::Reply down;
  down.status = 500;
  gitlab_.fault("GET", "/issues/14/closed_by", down);
  // The link type makes #7 a dependency even when the description does not list it. Together with
  // "- #12" the lower number is looked at first, so #7 is the one named in the reason.
  const json blocked_by_7 = {{"iid", 7}, {"project_id", kProjectId}, {"link_type", "is_blocked_by"}, {"state", "opened"}};
  struct Case {
    std::string name;
    std::string dependencies;  // the section's lines, empty for none
    std::vector<json> links;
    // Left empty, the field is missing from the issue altogether. With a value it is checked
    // against the links: a count of 2 with one blocking link means that one blocker cannot be
    // seen, and the issue has to wait.
    std::optional<std::uint64_t> blocking_count;
    json want;  // {"ready", "reason", "needs_spec"}
  } cases[] = {
      {"ready with a merged dependency", "- #12\n", {}, {}, {{"ready", true}, {"reason", nullptr}, {"needs_spec", false}}},
      {"listed and linked, lowest first", "- #12\n", {blocked_by_7}, 1,
       {{"ready", false}, {"reason", "waiting for dependencies: dependency #7 is not confirmed closed"}, {"needs_spec", false}}},
      {"closed by hand", "None\n- #13\n", {}, {},
       {{"ready", false}, {"reason", "waiting for dependencies: dependency #13 has no confirmed merged closing MR (required output)"},
        {"needs_spec", false}}},
      {"closing list unreadable", "- #14\n", {}, {},
       {{"ready", false}, {"reason", "waiting for dependencies: cannot read /issues/14/closed_by"}, {"needs_spec", false}}},
      {"unknown dependency", "- #99\n", {}, {},
       {{"ready", false}, {"reason", "waiting for dependencies: cannot read dependency #99"}, {"needs_spec", false}}},
      {"itself", "- #40\n", {}, {},
       {{"ready", false}, {"reason", "waiting for dependencies: an issue cannot depend on itself"}, {"needs_spec", false}}},
      {"bad line", "- #0\n", {}, {},
       {{"ready", false},
        {"reason", "waiting for dependencies: Dependencies must contain one `- #123` per blocking issue, or `None`"},
        {"needs_spec", false}}},
      {"more blockers than links", "", {blocked_by_7}, 2,
       {{"ready", false}, {"reason", "waiting for dependencies: GitLab reports blocking issues whose links are not readable"},
        {"needs_spec", false}}},
      {"blocker in another project", "", {{{"iid", 7}, {"project_id", 5}, {"link_type", "is_blocked_by"}, {"state", "opened"}}}, 1,
       {{"ready", false},
        {"reason", "waiting for dependencies: blocking link is outside this project or lacks project evidence"},
        {"needs_spec", false}}},
      {"unknown link type", "", {{{"iid", 7}, {"project_id", kProjectId}}}, {},
       {{"ready", false}, {"reason", "waiting for dependencies: issue link lacks a known relationship type"}, {"needs_spec", false}}},
  };
  // All cases reuse #40, which is what makes the line "- #40" a dependency of the issue on itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json issue = issue_json(8, {"owner::portal"},
                            kReadyBody + (c.dependencies.empty() ? "" : "## Dependencies\n" + c.dependencies));
    if (c.blocking_count) issue["blocking_issues_count"] = *c.blocking_count;
    gitlab_.add_issue(kProject, 40, issue);
    // The links are served through a prepared answer and not added to the fake one by one. Added
    // links would stay for the cases that follow, while this replaces the list each time, with an
    // empty one where a case has none.
    gitlab_.fault("GET", "/issues/40/links", [&] {
      testing::Reply links;
      links.body = json(c.links).dump();
      return links;
    }());
    std::vector<std::string> delta;
    const auto result = run({"readiness", "40"}, delta);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The step's name is the same for all cases and is filled in here, so the comparison can cover
    // the whole line.
    json want = c.want;
    want["step"] = "readiness";
    EXPECT_EQ(result.json_lines().at(0), want);
    EXPECT_TRUE(only_gets(delta));
  }

  // Missing sections are named and the dependencies not read; a placeholder is no content.
  gitlab_.add_issue(kProject, 41, issue_json(8, {}, "## Goal\nTBD\n## Tier hint\n1\n## Dependencies\n- #7\n"));
  std::vector<std::string> delta;
  auto lines = run({"readiness", "41"}, delta).json_lines();
  // Goal is named although its heading is there, because "TBD" does not count as content. Tier
  // hint has a value and is left out of the list.
  EXPECT_EQ(lines.at(0)["reason"],
            "missing or empty sections: Goal, Non-goals, Allowed paths, Verification plan. Complete "
            "portal/cli/prompts/issue-spec.md");
  EXPECT_EQ(lines.at(0)["needs_spec"], true);
  // Reading the issue is the only request: with sections missing, neither its links nor the listed
  // #7 are fetched.
  EXPECT_EQ(delta, std::vector<std::string>{"GET /issues/41"});

  // A links list whose tenth page is full cannot be known whole.
  gitlab_.add_issue(kProject, 42, issue_json(8, {}));
  // A thousand links fill ten pages of 100. They are of the kind that blocks nothing, so the issue
  // would be ready if the list could be known to end there.
  for (int i = 0; i < 1000; ++i) gitlab_.add_issue_link(kProject, 42, {{"iid", 1000 + i}, {"link_type", "relates_to"}});
  lines = run({"readiness", "42"}, delta).json_lines();
  EXPECT_EQ(lines.at(0)["reason"], "waiting for dependencies: incomplete evidence at /issues/42/links: pagination limit");
}

// A deferred issue gets one readiness note per reason and `needs-spec` while its description is
// incomplete; a dry run writes neither, and a ready issue loses the label in a real run only.
TEST_F(LoopTrustDriverTest, DeferredIssueGetsOneNotePerReason) {
  // Stays open during the whole test and becomes the dependency once the description is filled in.
  gitlab_.add_issue(kProject, 7, {{"state", "opened"}});
  gitlab_.add_issue(kProject, 50, issue_json(8, {"owner::portal"}, "## Goal\nShip it.\n"));
  // A note with the very body, by somebody else, does not count as the bot's.
  gitlab_.add_note(kProject, 50,
                   {{"body", "Dispatcher: not ready: missing or empty sections: Non-goals, Allowed paths, Verification "
                             "plan, Tier hint. Complete portal/cli/prompts/issue-spec.md. No new claim; the next pass "
                             "checks again.\n\n<!-- tavrel-readiness:v1 -->"},
                    {"author", user(8)}});
  std::vector<std::string> delta;
  // The record still says what a real run would do: the issue is deferred and its description
  // needs work.
  auto lines = run({"select", "50", "--bot", "100", "--dry-run"}, delta).json_lines();
  EXPECT_EQ(lines.at(1)["skipped"][0]["deferred"], true);
  EXPECT_EQ(lines.at(1)["skipped"][0]["needs_spec"], true);
  EXPECT_TRUE(only_gets(delta));
  EXPECT_EQ(std::find(delta.begin(), delta.end(), "GET /issues/50/notes"), delta.end());  // no note lookup when dry

  // The first pass writes the note and the label, and the second has to recognise both. `delta`
  // holds the requests of the second alone, which the check on reads below relies on.
  for (int pass = 0; pass < 2; ++pass) run({"select", "50", "--bot", "100"}, delta);
  auto notes = gitlab_.notes(kProject, 50);
  // One note by user 8 from the setup and one by the bot. A third would mean that the second pass
  // repeated itself, and a single one that the foreign note was mistaken for the bot's.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["author"]["id"], kBot);
  // The marker at the end of the body sets a readiness note apart from other notes.
  EXPECT_TRUE(notes[1]["body"].get<std::string>().ends_with("\n\n<!-- tavrel-readiness:v1 -->"));
  EXPECT_EQ(gitlab_.issue_now(kProject, 50)["labels"], json::array({"owner::portal", "needs-spec"}));
  EXPECT_TRUE(only_gets(delta));  // the second pass found its note and the label

  // Filled in, but the dependency is open: a new note and `needs-spec` goes.
  json issue = gitlab_.issue_now(kProject, 50);
  issue["description"] = kReadyBody + "## Dependencies\n- #7\n";
  // The issue is stored again from its current state with a new description, so the `needs-spec`
  // label the driver set before is still on it and can be seen to go.
  gitlab_.add_issue(kProject, 50, issue);
  lines = run({"select", "50", "--bot", "100"}, delta).json_lines();
  EXPECT_EQ(lines.at(1)["skipped"][0]["reason"], "waiting for dependencies: dependency #7 is not confirmed closed");
  // The reason has changed, so the earlier readiness note does not cover it and one more is
  // expected.
  EXPECT_EQ(gitlab_.notes(kProject, 50).size(), 3u);
  EXPECT_EQ(gitlab_.issue_now(kProject, 50)["labels"], json::array({"owner::portal"}));

  // Ready with a leftover `needs-spec`: kept when dry, removed when real.
  issue = gitlab_.issue_now(kProject, 50);
  issue["description"] = kReadyBody;
  issue["labels"] = {"owner::portal", "needs-spec"};
  gitlab_.add_issue(kProject, 50, issue);
  // Dry first, because the real run removes the label that the dry run must leave alone.
  for (bool dry : {true, false}) {
    std::vector<std::string> args{"select", "50", "--bot", "100"};
    if (dry) args.push_back("--dry-run");
    lines = run(args, delta).json_lines();
    EXPECT_EQ(lines.at(0)["candidate"]["iid"], 50);
    EXPECT_EQ(gitlab_.issue_now(kProject, 50)["labels"],
              dry ? json::array({"owner::portal", "needs-spec"}) : json::array({"owner::portal"}));
  }
}

// A hold whose label was set but whose note failed fails the pass and appends no record; the
// label stays.
TEST_F(LoopTrustDriverTest, FailedHoldNoteFailsThePass) {
  // User 60 is not listed, so this issue is due for a hold: the label first, then the note that
  // explains it.
  gitlab_.add_issue(kProject, 60, issue_json(60, {"owner::portal"}));
  testing::Reply down;
  down.status = 503;
  // Only the note's route fails. The label goes through another request and succeeds, which leaves
  // the hold half done.
  gitlab_.fault("POST", "/issues/60/notes", down);
  std::vector<std::string> delta;
  const auto result = run({"select", "60", "--bot", "100"}, delta);
  const auto lines = result.json_lines();
  EXPECT_EQ(result.exit_code, 7);
  EXPECT_EQ(lines.at(0)["error"]["message"], "GitLab answered 503 for /issues/60/notes");
  // The record is added once the hold is complete, so a failure in between leaves the list empty
  // and the error line is the one trace of the issue.
  EXPECT_EQ(lines.at(1)["skipped"], json::array());
  // The label is not rolled back. The issue stays out of the loop's reach until a person lifts the
  // hold, which errs on the side of not starting work.
  EXPECT_EQ(gitlab_.issue_now(kProject, 60)["labels"], json::array({"owner::portal", "agent::hold"}));
}

// A person's return of a blocked issue: human authorities' state-label adds inside the window,
// journaled once, handed back on every call; nothing journaled when the history cannot be read.
TEST_F(LoopTrustDriverTest, PersonReturnsAreJournaledOnce) {
  // The folder has to exist before the stream below opens the file, as std::ofstream creates no
  // directories.
  std::filesystem::create_directories(dir_.file("tavrel"));
  std::ofstream(dir_.file("tavrel/dispatch.jsonl"))
      << R"({"event":"blocked","project":"corvexa/monorepo","iid":70,"ts":1000})" << "\n";
  // Formats seconds as a time in the first hour of 1970, so it holds for values below 3600. For
  // 1001 the minutes are 16 and the seconds 41, which gives 1970-01-01T00:16:41Z.
  auto at = [](std::uint64_t ts) { return "1970-01-01T00:" + std::string(ts / 60 < 10 ? "0" : "") + std::to_string(ts / 60) +
                                           ":" + (ts % 60 < 10 ? "0" : "") + std::to_string(ts % 60) + "Z"; };
  auto add = [&](std::uint64_t id, std::string action, std::string label, std::uint64_t by, std::uint64_t ts) {
    gitlab_.add_label_event(kProject, 70, {{"id", id}, {"action", action}, {"label", {{"name", label}}}, {"user", user(by)},
                                           {"created_at", at(ts)}});
  };
  gitlab_.add_issue(kProject, 70, issue_json(8, {}));
  // The window is open at both ends. --floor is 0 here, so its lower end is the block at 1000 in
  // the journal, and its upper end is --now at 1100. Events 2 and 6 are what remains once the
  // other labels, the removal and the bot are taken out.
  add(1, "add", "agent::ready", 7, 1000);     // at the block: ignored
  add(2, "add", "agent::ready", 7, 1001);     // counts
  add(3, "add", "agent::blocked", 7, 1002);   // not a state a person returns with
  add(4, "add", "agent::working", 100, 1003); // the bot, also listed below
  add(5, "remove", "agent::ready", 7, 1004);
  add(6, "add", "agent::review", 8, 1005);    // counts
  add(7, "add", "agent::ready", 7, 1100);     // at now: ignored
  // Listing the bot as a human authority makes event 4 a real test: the bot is left out because it
  // is the bot, not because it is missing from the list.
  const Env with = env("7,8,100");
  // Counts occurrences in the raw journal text, so a duplicate event shows up even if a reader of
  // the journal would merge the two.
  auto recorded = [&] {
    const std::string journal = testing::read_file(dir_.file("tavrel/dispatch.jsonl"));
    std::size_t count = 0;
    for (auto at_ = journal.find("person_returned"); at_ != std::string::npos; at_ = journal.find("person_returned", at_ + 1))
      ++count;
    return count;
  };
  std::vector<std::string> delta;
  // The read-only run comes first, while the journal still has no return in it. The first write
  // adds both and the second must leave the count at two, with the same answer in all three runs.
  for (bool write : {false, true, true}) {
    SCOPED_TRACE(write ? "write" : "read only");
    std::vector<std::string> args{"label-history", "70", "--bot", "100", "--floor", "0", "--now", "1100"};
    if (write) args.push_back("--write");
    const auto result = run(args, delta, &with);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const json returned = result.json_lines().at(0)["returned"];
    ASSERT_EQ(returned.size(), 2u);
    // The whole record is compared. `label_ts` is the time of the label event in seconds, the same
    // moment as `label_at`, while `ts` is the --now of the call and not the time of the label.
    EXPECT_EQ(returned[0], json({{"event", "person_returned"}, {"project", kProject}, {"iid", 70}, {"label", "agent::ready"},
                                 {"by", "u7"}, {"by_id", 7}, {"event_id", 2}, {"label_at", "1970-01-01T00:16:41Z"},
                                 {"label_ts", 1001}, {"ts", 1100}}));
    EXPECT_EQ(returned[1]["event_id"], 6);
    EXPECT_TRUE(only_gets(delta));
    EXPECT_EQ(recorded(), write ? 2u : 0u);  // the second write finds both already journaled
  }

  // A misconfigured authority list counts nobody; an unknown bot reads nothing.
  const Env misconfigured = env("7,,8");
  // The empty entry between the commas spoils the whole list, so even user 7, who is named in it,
  // no longer counts. The answer is an empty list and not an error.
  auto result = run({"label-history", "70", "--bot", "100", "--floor", "0", "--now", "1100"}, delta, &misconfigured);
  EXPECT_EQ(result.json_lines().at(0)["returned"], json::array());
  // Without --bot the driver could not tell the bot's own labels from a person's, so it stops
  // before the first request. The check on `delta` below refers to this run.
  result = run({"label-history", "70", "--floor", "0", "--now", "1100"}, delta);
  EXPECT_EQ(result.json_lines().at(0)["error"], json({{"message", "dispatcher identity is unknown"}, {"exit", 7}}));
  EXPECT_TRUE(delta.empty());

  // A history that fills all 20 pages fails whole, and nothing is journaled.
  gitlab_.add_issue(kProject, 71, issue_json(8, {}));
  for (std::uint64_t id = 1; id <= 2000; ++id)
    gitlab_.add_label_event(kProject, 71, {{"id", id}, {"action", "add"}, {"label", {{"name", "agent::ready"}}},
                                           {"user", user(7)}, {"created_at", at(1001)}});
  // Each of the 2000 events would count as a return by itself. As the list may go on past its last
  // page, the call fails and records none of them, not even those it has read.
  result = run({"label-history", "71", "--bot", "100", "--floor", "0", "--now", "1100", "--write"}, delta, &with);
  EXPECT_EQ(result.exit_code, 7);
  // Looks for the issue's own number, since the journal already holds the events of #70.
  EXPECT_EQ(testing::read_file(dir_.file("tavrel/dispatch.jsonl")).find("\"iid\":71"), std::string::npos);
}

// State events as the fake records them for PUTs, read all or nothing.
TEST_F(LoopTrustDriverTest, StateEventsAreReadWholeOrNotAtAll) {
  gitlab_.add_issue(kProject, 80, issue_json(8, {}));
  // The events are added without IDs, and the expected 1 and 2 below are the ones the fake GitLab
  // gives them.
  gitlab_.add_state_event(kProject, 80, {{"state", "closed"}, {"user", user(50)}, {"created_at", "2026-12-01T10:00:00Z"}});
  gitlab_.add_state_event(kProject, 80, {{"state", "reopened"}, {"user", user(7)}, {"created_at", "2026-12-01T11:00:00Z"}});
  std::vector<std::string> delta;
  auto lines = run({"state-events", "80"}, delta).json_lines();
  // Times come back as seconds since 1970. The two events are an hour apart, which shows as the
  // 3600 between 1796119200 and 1796122800.
  EXPECT_EQ(lines.at(0)["events"],
            json::array({{{"id", 1}, {"created_at", 1796119200}, {"user_id", 50}, {"reopened", false}},
                         {{"id", 2}, {"created_at", 1796122800}, {"user_id", 7}, {"reopened", true}}}));
  // "opened" is neither of the two states used above. One such event makes the whole answer null
  // although the first two read well, so a caller cannot take a partial list for a complete one.
  gitlab_.add_state_event(kProject, 80, {{"state", "opened"}, {"user", user(7)}, {"created_at", "2026-12-01T12:00:00Z"}});
  lines = run({"state-events", "80"}, delta).json_lines();
  EXPECT_EQ(lines.at(0)["events"], nullptr);
  // The state events are fetched directly: the driver does not read the issue itself in this mode.
  EXPECT_EQ(delta, std::vector<std::string>{"GET /issues/80/resource_state_events"});
}

// The refill's report: "would label" and no journal event when dry, "labelled" and one event
// when the pass applies changes.
TEST_F(LoopTrustDriverTest, RefillReportJournalsOnlyWhenApplied) {
  std::vector<std::string> delta;
  auto result = run({"refill", "33", "--min-ready", "3", "--dry-run"}, delta);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "· #33: would label plan::split (fewer than 3 agent::ready)\n");
  // A dry run does not even create the journal file, so the event read further down must come from
  // the real run.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("tavrel/dispatch.jsonl")));
  result = run({"refill", "33", "--min-ready", "3"}, delta);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "· #33: labelled plan::split (fewer than 3 agent::ready)\n");
  const auto lines = testing::read_file(dir_.file("tavrel/dispatch.jsonl"));
  // Just the first line is parsed, and as the journal did not exist before the real run, that line
  // is its first event.
  const json event = json::parse(lines.substr(0, lines.find('\n')));
  EXPECT_EQ(event["event"], "refill");
  EXPECT_EQ(event["project"], kProject);
  EXPECT_EQ(event["iid"], 33);
  // The floor is the constant that the driver passes to the report.
  EXPECT_EQ(event["label_event_floor"], 41);
  // Issue 33 was never added to the fake GitLab. The report does not ask for it, and works from
  // the number and the count on the command line.
  EXPECT_TRUE(delta.empty());
}

}  // namespace
}  // namespace tavrel
