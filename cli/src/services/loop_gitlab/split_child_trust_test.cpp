// A child the bot's account filed counts as approved only while its parent carries a split that
// a person, or the loop's own refill of that parent, made: every author holds the bot's token,
// so of the bot's adds only the first above a refill line's floor is the refill's.
#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/issue_trust.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// The child's project_id and the link's are both 1 further down, while the journal lines name the
// project by this path.
constexpr std::string_view kProject = "grp/repo";
constexpr std::uint64_t kBot = 100, kPerson = 8, kParent = 4, kChild = 9;

// One label event on the parent; the loop below gives it its id and the label name `plan::split`.
struct Label {
  std::uint64_t user;
  const char* action;
  const char* at;
};

// Each case builds its own fake GitLab with a parent, a child linked to it, the parent's label
// events and the journal's refill lines, then asks check_parent_trust about the child. The bot
// files the child in each case, so the verdict turns on the parent's split and the link.
TEST(SplitChildTrust, OnlyAChildFiledDuringAPersonsOrTheRefillsSplitCounts) {
  struct Case {
    const char* name;
    std::vector<Label> split;
    std::vector<json> refills;  // the journal's "refill" lines for the parent (event ids count from 1)
    const char* child_created;
    // The exact refusal text; nullopt means that the child counts as approved.
    std::optional<std::string> refusal;
    bool parent_shown = true;  // false: GitLab answers 404 for the parent's label events
    const char* links = nullptr;  // GitLab's own answer to the child's links, when it is no list
  };
  // Event ids start at 1, so a floor of 0 lets the parent's very first label event be the refill's
  // add.
  const json refill = {{"event", "refill"}, {"project", kProject}, {"iid", kParent}, {"label_event_floor", 0}};
  const auto refill_above = [&](std::uint64_t floor) {
    json line = refill;
    line["label_event_floor"] = floor;
    return line;
  };
  // The bot's events get ids 1 (add), 2 (remove) and 3 (add). Above floor 0 the first add is id 1,
  // so a child filed on December 2 finds no valid split. A second refill line with floor 2 makes
  // id 3 count, and the same child passes.
  const std::vector<Label> resplit = {{kBot, "add", "2026-11-01T10:00:00Z"},
                                      {kBot, "remove", "2026-11-03T10:00:00Z"},
                                      {kBot, "add", "2026-12-01T10:00:00Z"}};
  // The start of a split is inclusive to the second: with the label added at 10:00:00, a child
  // filed at 10:00:00 passes and one filed at 09:59:59 is refused.
  const std::vector<Case> cases = {
      {"filed during a person's split", {{kPerson, "add", "2026-12-01T10:00:00Z"}}, {}, "2026-12-02T00:00:00Z",
       std::nullopt},
      {"filed during the refill's split", {{kBot, "add", "2026-12-01T10:00:00Z"}}, {refill}, "2026-12-02T00:00:00Z",
       std::nullopt},
      {"filed after the label was removed",
       {{kPerson, "add", "2026-11-01T10:00:00Z"}, {kPerson, "remove", "2026-11-02T10:00:00Z"}}, {},
       "2026-12-30T00:00:00Z", "not created while parent #4 carried plan::split"},
      {"filed before the split", {{kPerson, "add", "2026-12-01T10:00:00Z"}}, {}, "2026-11-30T00:00:00Z",
       "created before parent #4 was labelled plan::split"},
      {"filed the second before the split", {{kPerson, "add", "2026-12-01T10:00:00Z"}}, {}, "2026-12-01T09:59:59Z",
       "created before parent #4 was labelled plan::split"},
      {"filed the same second as the split", {{kPerson, "add", "2026-12-01T10:00:00Z"}}, {},
       "2026-12-01T10:00:00Z", std::nullopt},
      {"the label added by the bot, not the refill", {{kBot, "add", "2026-12-01T10:00:00Z"}}, {},
       "2026-12-02T00:00:00Z", "plan::split on parent #4 was added by the bot loop-bot, not by the loop's refill"},
      {"the bot's add after a person's split was removed",
       {{kPerson, "add", "2026-11-01T10:00:00Z"}, {kPerson, "remove", "2026-11-02T10:00:00Z"},
        {kBot, "add", "2026-12-01T10:00:00Z"}},
       {}, "2026-12-02T00:00:00Z", "not created while parent #4 carried plan::split"},
      {"never split", {}, {}, "2026-12-02T00:00:00Z", "parent #4 never had plan::split"},
      {"a parent GitLab does not show", {}, {}, "2026-12-02T00:00:00Z", "parent #4 never had plan::split", false},
      // A success that is no list is no link: this issue is refused, the check itself does not fail.
      {"links that are no list", {{kPerson, "add", "2026-12-01T10:00:00Z"}}, {}, "2026-12-02T00:00:00Z",
       "not linked to exactly one parent issue", true, R"({"message":"busy"})"},
      {"the bot's token re-adds the label a month after the refill", resplit, {refill}, "2026-12-02T00:00:00Z",
       "not created while parent #4 carried plan::split"},
      {"a later refill line counts the later add", resplit, {refill, refill_above(2)}, "2026-12-02T00:00:00Z",
       std::nullopt},
      {"a line written before floors were kept counts the first add only", resplit,
       {json{{"event", "refill"}, {"project", kProject}, {"iid", kParent}}}, "2026-11-02T00:00:00Z", std::nullopt},
      {"an add below the refill's floor is not the refill's", {{kBot, "add", "2026-12-01T10:00:00Z"}},
       {refill_above(1)}, "2026-12-02T00:00:00Z",
       "plan::split on parent #4 was added by the bot loop-bot, not by the loop's refill"},
      {"another project's refill of the same number", {{kBot, "add", "2026-12-01T10:00:00Z"}},
       {json{{"event", "refill"}, {"project", "grp/other"}, {"iid", kParent}}}, "2026-12-02T00:00:00Z",
       "plan::split on parent #4 was added by the bot loop-bot, not by the loop's refill"},
  };
  // Server, journal ids and memo are made anew for each case, so no case sees another's events.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestCa ca;
    testing::LoopbackServer server{ca};
    testing::FakeGitlab gitlab{server};
    // The same token is handed to new_gitlab_api below; the two must stay equal.
    gitlab.accept_token("glpat-bot");
    // Status 200 with an object as its body: the request succeeds, but the answer holds no link.
    if (c.links) gitlab.fault("GET", "/issues/" + std::to_string(kChild) + "/links", testing::Reply{200, c.links});
    // Without this issue the parent is unknown to the fake, and the case expects the same refusal
    // as for a parent that was never split.
    if (c.parent_shown) gitlab.add_issue(kProject, kParent, json{{"title", "Parent"}});
    gitlab.add_issue(kProject, kChild, json{{"title", "Child"}});
    // The parent's author is the configured person, so a refusal does not come from who wrote the
    // parent.
    gitlab.add_issue_link(kProject, kChild, json{{"iid", kParent}, {"project_id", 1},
                                                 {"author", {{"id", kPerson}, {"username", "ann"}}}});
    // Ids rise in the order of `split`, which makes a refill's floor comparable with them.
    std::uint64_t id = 0;
    for (const Label& label : c.split)
      gitlab.add_label_event(kProject, kParent,
                             json{{"id", ++id}, {"action", label.action}, {"label", {{"name", "plan::split"}}},
                                  {"user", {{"id", label.user}, {"username", label.user == kBot ? "loop-bot" : "ann"}}},
                                  {"created_at", label.at}});
    auto client = build_http_client(curl_client_factory(), ca.ca_pem());
    const GitLabApi api = *new_gitlab_api(server.url(), kProject, "glpat-bot", *client);
    AuthorityIds ids;
    ids.human_ids = {kPerson};
    // The lines are noted for kProject, so the one from "grp/other" must not vouch for a parent
    // with the same number.
    for (const json& line : c.refills) note_refill_line(ids, line, kProject);
    IssueRecord child;
    child.iid = kChild;
    child.author_id = kBot;
    child.project_id = 1;
    // A malformed date in the table throws here instead of passing as some other time.
    child.created_at = static_cast<std::int64_t>(parse_rfc3339_seconds(c.child_created).value());
    // Both users have the same level in each case, so access does not explain a difference between
    // cases.
    AccessLevelMemo memo{{kPerson, 30}, {kBot, 30}};
    const TrustCheck check = check_parent_trust(memo, api, child, kBot, ids);
    // A failed check is not a refusal. The assertion ends the whole test, so later cases do not
    // run after it.
    ASSERT_TRUE(check) << check.error().message;
    // The outer value says that the check could be made, the inner one holds the refusal if there
    // is one.
    EXPECT_EQ(*check ? std::optional<std::string>((*check)->reason) : std::nullopt, c.refusal);
  }
}

}  // namespace
}  // namespace tavrel
