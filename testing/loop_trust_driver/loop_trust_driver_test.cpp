// The select phase's steps from their own process against the fake GitLab: each step's JSON,
// real and dry, and what each asked of GitLab (a dry run only reads).

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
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
constexpr std::uint64_t kProjectId = 4;
constexpr std::uint64_t kBot = 100;
// Users: 7 a listed Maintainer, 8 a listed Developer, 60 an unlisted Developer, 61 an unlisted
// Maintainer, 50 a monitoring producer, 62 listed but no member.
const std::string kReadyBody =
    "## Goal\nShip it.\n## Non-goals\nNothing else.\n## Allowed paths\nportal/\n## Verification plan\nTests.\n"
    "## Tier hint\n1\n";

json user(std::uint64_t id) {
  return {{"id", id}, {"username", id == kBot ? "tavrel-agent" : "u" + std::to_string(id)}};
}

json issue_json(std::uint64_t author, std::vector<std::string> labels, std::string description = kReadyBody) {
  return {{"title", "work"},      {"state", "opened"},         {"labels", labels},
          {"author", user(author)}, {"description", description}, {"project_id", kProjectId},
          {"created_at", "2026-12-01T10:00:00Z"}};
}

json ready_added_by(std::uint64_t id, std::uint64_t event_id = 1, std::string at = "2026-12-02T10:00:00Z") {
  return {{"id", event_id}, {"action", "add"}, {"label", {{"name", "agent::ready"}}}, {"user", user(id)}, {"created_at", at}};
}

class LoopTrustDriverTest : public ::testing::Test {
 protected:
  LoopTrustDriverTest() : server_(ca_), gitlab_(server_) {
    gitlab_.accept_token("glpat-bot");
    gitlab_.set_token_user(user(kBot));
    for (auto [id, level] : {std::pair{7, 40}, {8, 30}, {60, 30}, {61, 40}, {50, 30}, {100, 40}}) {
      json member = user(static_cast<std::uint64_t>(id));
      member["access_level"] = level;
      gitlab_.add_member(kProject, member);
    }
    std::ofstream(dir_.file("ca.pem")) << ca_.ca_pem();
  }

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
    const std::size_t before = server_.requests().size();
    auto result = testing::ProgramDriver(testing::binary_dir() + "/testing/loop_trust_driver/tavrel_loop_trust_driver")
                      .run(args, with ? *with : env());
    delta.clear();
    const auto requests = server_.requests();
    const std::string root = "/api/v4/projects/corvexa/monorepo";
    for (std::size_t i = before; i < requests.size(); ++i) {
      std::string path = requests[i].path;
      if (path.starts_with(root)) path = path.substr(root.size());
      delta.push_back(requests[i].method + " " + path);
    }
    return result;
  }

  static bool only_gets(const std::vector<std::string>& delta) {
    return std::all_of(delta.begin(), delta.end(), [](const std::string& r) { return r.starts_with("GET "); });
  }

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
  json closed = issue_json(8, {"owner::portal"});
  closed["state"] = "closed";
  const std::string untrusted_60 =
      "untrusted author: needs triage (GitLab user ID 60 is not configured in TAVREL_DISPATCH_HUMAN_IDS; "
      "membership and bot=false are insufficient)";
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
      {"no owner area", issue_json(8, {}), {},
       {{"reason", "no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown"},
        {"held", true}, {"would_hold", false}},
       "agent::hold", true},
  };
  std::uint64_t iid = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++iid;
    gitlab_.add_issue(kProject, iid, c.issue);
    for (const auto& event : c.label_events) gitlab_.add_label_event(kProject, iid, event);
    std::vector<std::string> delta;
    for (bool dry : {true, false}) {
      SCOPED_TRACE(dry ? "dry" : "real");
      std::vector<std::string> args{"select", std::to_string(iid), "--bot", std::to_string(kBot)};
      if (dry) args.push_back("--dry-run");
      const auto result = run(args, delta);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      auto lines = result.json_lines();
      ASSERT_EQ(lines.size(), 2u) << result.out;
      if (c.want.is_null()) {
        EXPECT_EQ(lines[0]["candidate"]["iid"], iid);
        EXPECT_EQ(lines[1]["skipped"], json::array());
        EXPECT_TRUE(only_gets(delta)) << ::testing::PrintToString(delta);
        continue;
      }
      json want = c.want;
      want["iid"] = iid;
      if (dry) {
        if (want.contains("held")) want["would_hold"] = want["held"], want["held"] = false;
        if (want.contains("blocked")) want["would_block"] = true, want["blocked"] = false;
      }
      EXPECT_EQ(lines[0]["candidate"], nullptr);
      EXPECT_EQ(lines[1]["skipped"], json::array({want}));
      const bool writes = !dry && !c.added.empty();
      EXPECT_EQ(only_gets(delta), !writes) << ::testing::PrintToString(delta);
    }
    const json now = gitlab_.issue_now(kProject, iid);
    if (!c.added.empty()) {
      EXPECT_NE(std::find(now["labels"].begin(), now["labels"].end(), c.added), now["labels"].end());
    }
    if (c.added == "agent::blocked") {
      EXPECT_EQ(std::find(now["labels"].begin(), now["labels"].end(), "agent::ready"), now["labels"].end());
    }
    EXPECT_EQ(gitlab_.notes(kProject, iid).size(), c.note ? 1u : 0u);
  }
}

// The whole label history is read: an approval past its first page is seen, a malformed page
// fails the pass, and a history past the page limit holds the issue instead of revoking it.
TEST_F(LoopTrustDriverTest, LabelHistoryIsReadWholeAndItsLimitHolds) {
  std::vector<json> long_history;
  for (std::uint64_t id = 1; id <= 150; ++id)
    long_history.push_back({{"id", id}, {"action", id % 2 ? "add" : "remove"}, {"label", {{"name", "priority::2"}}},
                            {"user", user(8)}, {"created_at", "2026-12-02T10:00:00Z"}});
  long_history.push_back(ready_added_by(7, 151));
  gitlab_.add_issue(kProject, 1, issue_json(62, {"agent::ready", "owner::portal"}));
  for (const auto& event : long_history) gitlab_.add_label_event(kProject, 1, event);

  gitlab_.add_issue(kProject, 2, issue_json(62, {"agent::ready", "owner::portal"}));
  for (std::uint64_t id = 1; id <= 2000; ++id) gitlab_.add_label_event(kProject, 2, ready_added_by(7, id));

  gitlab_.add_issue(kProject, 3, issue_json(8, {"agent::ready", "owner::portal"}));
  testing::Reply malformed;
  malformed.body = R"({"not":"a list"})";
  gitlab_.fault("GET", "/issues/3/resource_label_events", malformed);

  std::vector<std::string> delta;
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
  EXPECT_EQ(std::count(delta.begin(), delta.end(), "GET /issues/2/resource_label_events"), 20);
  const json held = gitlab_.issue_now(kProject, 2);
  EXPECT_NE(std::find(held["labels"].begin(), held["labels"].end(), "agent::ready"), held["labels"].end());
  EXPECT_EQ(std::find(held["labels"].begin(), held["labels"].end(), "agent::blocked"), held["labels"].end());

  // A listed Developer's ready issue past the limit: the approval would revoke; it holds instead.
  gitlab_.add_issue(kProject, 4, issue_json(8, {"agent::ready", "owner::portal"}));
  for (std::uint64_t id = 1; id <= 2000; ++id) gitlab_.add_label_event(kProject, 4, ready_added_by(61, id));
  result = run({"select", "4", "--bot", "100", "--dry-run"}, delta);
  EXPECT_EQ(result.json_lines().at(1)["skipped"],
            json::array({{{"iid", 4}, {"reason", "label history is incomplete"}, {"held", false}, {"would_hold", true}}}));
  EXPECT_TRUE(only_gets(delta));
}

// A bot's child issue is trusted through its one parent: a listed Developer's issue labelled
// plan::split no later than the child was created.
TEST_F(LoopTrustDriverTest, BotChildIsTrustedThroughItsParent) {
  struct Case {
    std::string name;
    std::vector<json> links;  // each names its parent; the first one's history is written
    std::string split_at;
    std::string want_reason;  // empty: a candidate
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
  };
  std::uint64_t iid = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++iid;
    gitlab_.add_issue(kProject, iid, issue_json(kBot, {"agent::ready", "owner::portal"}));
    gitlab_.add_label_event(kProject, iid, ready_added_by(kBot));
    for (const auto& link : c.links) gitlab_.add_issue_link(kProject, iid, link);
    const std::uint64_t parent = c.links[0]["iid"];
    gitlab_.add_issue(kProject, parent, issue_json(8, {"plan::split"}));
    gitlab_.add_label_event(kProject, parent, {{"id", 1}, {"action", "add"}, {"label", {{"name", "plan::split"}}},
                                               {"user", user(8)}, {"created_at", c.split_at}});
    std::vector<std::string> delta;
    const auto result = run({"select", std::to_string(iid), "--bot", "100", "--dry-run"}, delta);
    const auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 2u);
    SCOPED_TRACE(result.out);
    if (c.want_reason.empty()) {
      EXPECT_EQ(lines[0]["candidate"], json({{"iid", iid}, {"owner_area", "portal"}}));
    } else {
      EXPECT_EQ(lines[1]["skipped"][0]["reason"], c.want_reason);
    }
    EXPECT_TRUE(only_gets(delta));
  }
}

}  // namespace
}  // namespace tavrel
