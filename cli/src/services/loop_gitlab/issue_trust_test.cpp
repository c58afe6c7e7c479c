// The trusted-people lists and the questions asked of an issue's author and labels, without
// GitLab: the list grammar, the order of the refusals, priorities and owner areas.

#include "cli/src/services/loop_gitlab/issue_trust.hpp"

#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/state_events.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using Ids = std::set<std::uint64_t>;

// Each test builds its input in memory, an environment holding the two id variables, an issue
// record or a JSON event list, and compares the whole result, refusal texts included, so a
// reworded message fails here too. The id tests go from raw text through the parser to the
// combined lists, and then to the author questions that read those lists. The label and
// state-event tests need no environment. Tables of cases carry most of the checks, and a scoped
// trace names the failing row. No state passes from one test to another.
constexpr std::string_view kMustBeList = "TAVREL_DISPATCH_HUMAN_IDS must be a comma-separated list of positive GitLab user IDs";

// An absent optional leaves its variable out of the environment, which differs from passing an
// empty string. Monitoring defaults to 50, so a test about humans has a valid second list that
// does not overlap unless it uses 50 itself.
Env env_of(std::optional<std::string> humans, std::optional<std::string> monitoring = "50") {
  Env::Vars vars;
  if (humans) vars["TAVREL_DISPATCH_HUMAN_IDS"] = *humans;
  if (monitoring) vars["TAVREL_DISPATCH_MONITORING_IDS"] = *monitoring;
  return Env(vars, ".");
}

// One bad entry discards the whole list: "12,,34" yields no ids rather than 12 and 34. Blanks
// around an entry and a leading plus are accepted, blanks inside one are not. Duplicates are
// compared as numbers, so "12,+12" is refused although the texts differ. The largest unsigned
// 64-bit value passes, and one more overflows into the same refusal as malformed text.
TEST(UserIdListTest, AcceptsPositiveIdsAndRefusesEverythingElseWhole) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> error;
    // Stays empty in every row that expects an error, so a partly filled set fails the test.
    Ids ids;
  } cases[] = {
      {" 12 , +34,56 ", std::nullopt, {12, 34, 56}},
      {"18446744073709551615", std::nullopt, {18446744073709551615ull}},
      {"12,,34", std::string(kMustBeList), {}},
      {"12,", std::string(kMustBeList), {}},
      {"0", std::string(kMustBeList), {}},
      {"-3", std::string(kMustBeList), {}},
      {"+", std::string(kMustBeList), {}},
      {"1 2", std::string(kMustBeList), {}},
      {"18446744073709551616", std::string(kMustBeList), {}},
      {"12,+12", "TAVREL_DISPATCH_HUMAN_IDS contains duplicate GitLab user ID 12", {}},
      {"   ", "TAVREL_DISPATCH_HUMAN_IDS is empty; no human authorities are trusted", {}},
      {"", "TAVREL_DISPATCH_HUMAN_IDS is not configured; no human authorities are trusted", {}},
      {std::nullopt, "TAVREL_DISPATCH_HUMAN_IDS is not configured; no human authorities are trusted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    const auto [error, ids] = parse_user_id_list(env_of(c.value), kHumanIdsVariable, "human authorities");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ids, c.ids);
  }
}

// Only 7 is shared, yet 9 and 3, each in a single list, are refused as well: an overlap makes both
// lists unusable and its text takes the place of the usual refusal.
TEST(UserIdListTest, AnIdInBothListsSwitchesBothOff) {
  const AuthorityIds ids = read_authority_ids(env_of("9,7", "7,3"));
  const std::string overlap =
      "authority configuration is invalid: TAVREL_DISPATCH_HUMAN_IDS and TAVREL_DISPATCH_MONITORING_IDS both contain "
      "GitLab user ID 7";
  EXPECT_EQ(check_human_authority(ids, 9), overlap);
  EXPECT_EQ(check_monitoring_producer(ids, 3), overlap);
  EXPECT_FALSE(is_monitoring_producer(ids, 3));
  // The steps that take the lists whole (the incident generations, the questions to a person)
  // trust nobody either.
  EXPECT_EQ(ids.human_ids, Ids{});
  EXPECT_EQ(ids.monitoring_ids, Ids{});
  // This call parses the environment again instead of using the lists read above, so it has to
  // reach the same empty result by itself.
  EXPECT_EQ(usable_human_authorities(env_of("9,7", "7,3")), Ids{});
  EXPECT_EQ(usable_human_authorities(env_of("9,7", "x")), (Ids{7, 9}));  // a broken monitoring list spares humans
  // Author 3 stands in the monitoring list as configured and the label fits, so the overlap alone
  // makes the answer false.
  IssueRecord alert;
  alert.author_id = 3;
  alert.labels = {"alert"};
  EXPECT_FALSE(is_monitoring_alert(alert, ids));
}

// A fault in the list is reported before a fault in the author: with the human list unset, author
// 0 gets the configuration text, not the missing-id text. The monitoring text appears only for an
// alert whose author is in neither list.
TEST(AuthorQuestionsTest, RefusalsComeInTheirOrder) {
  const AuthorityIds good = read_authority_ids(env_of("8", "50"));
  const AuthorityIds unset = read_authority_ids(env_of(std::nullopt, "50"));
  auto issue = [](std::uint64_t author, std::vector<std::string> labels) {
    IssueRecord record;
    record.author_id = author;
    record.labels = std::move(labels);
    return record;
  };
  struct Case {
    std::string name;
    // A pointer lets each row choose one of the two configurations above, which outlive the table.
    const AuthorityIds* ids;
    IssueRecord issue;
    std::optional<std::string> reason;
  } cases[] = {
      {"listed human", &good, issue(8, {}), std::nullopt},
      {"unlisted", &good, issue(9, {}),
       "untrusted author: needs triage (GitLab user ID 9 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership and "
       "bot=false are insufficient)"},
      {"no id", &good, issue(0, {}), "untrusted author: needs triage (the issue author has no valid numeric GitLab user ID)"},
      {"unset list wins over a missing id", &unset, issue(0, {}),
       "untrusted author: needs triage (TAVREL_DISPATCH_HUMAN_IDS is not configured; no human authorities are trusted)"},
      {"alert by a stranger: the monitoring text", &good, issue(9, {"alert"}),
       "untrusted author: needs triage (monitoring producer GitLab user ID 9 is not configured in "
       "TAVREL_DISPATCH_MONITORING_IDS)"},
      {"alert by a producer keeps the human text", &good, issue(50, {"alert"}),
       "untrusted author: needs triage (GitLab user ID 50 is not configured in TAVREL_DISPATCH_HUMAN_IDS; membership "
       "and bot=false are insufficient)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(untrusted_author_reason(*c.ids, c.issue), c.reason);
  }
  // The author just refused as a human, 50, still qualifies here, because the two questions
  // consult different lists.
  EXPECT_TRUE(is_monitoring_alert(issue(50, {"alert"}), good));
  EXPECT_EQ(untrusted_skip_note("x"),
            "Dispatcher: skipped, x. Labelled `agent::hold`: a person triages it and removes the label (or labels it "
            "`agent::ready` as a Maintainer) for the dispatcher to take it.");
}

TEST(IssueLabelsTest, IncidentPriorityAndOwnerArea) {
  IssueRecord red;
  red.author_id = 100;
  red.title = "main is red";
  red.labels = {"severity::P0"};
  EXPECT_TRUE(is_red_main_incident(100, red));
  // Without a known bot id no author can match, so the answer is false even with the right title
  // and label.
  EXPECT_FALSE(is_red_main_incident(std::nullopt, red));
  EXPECT_FALSE(is_red_main_incident(101, red));
  // Only the capital letter changes from the passing case, which pins the title comparison as
  // case-sensitive.
  red.title = "Main is red";
  EXPECT_FALSE(is_red_main_incident(100, red));

  // The smallest valid priority wins, so 3 and 1 give 1, and labels that do not parse are passed
  // over rather than failing the issue. 4294967295 is the last value that fits 32 bits; 4294967296
  // counts as no priority. Areas come out in a fixed order, not label order: miltrane before
  // corvexa still gives "corvexa+miltrane".
  struct Case {
    std::vector<std::string> labels;
    std::optional<std::uint32_t> priority;
    std::expected<std::string, std::string> area;
  } cases[] = {
      {{"priority::3", "priority::1", "owner::portal"}, 1, "portal"},
      {{"priority::+7", "owner::miltrane", "owner::corvexa"}, 7, "corvexa+miltrane"},
      {{"priority::", "priority::-1", "priority::2a", "priority::4294967296", "owner::other"}, std::nullopt,
       std::unexpected(std::string("no owner::<session> label (corvexa, portal or miltrane): the owner area is unknown"))},
      {{"priority::4294967295", "owner::portal"}, 4294967295u, "portal"},
  };
  for (const auto& c : cases) {
    // Reads the first label, so every row needs at least one.
    SCOPED_TRACE(c.labels.front());
    IssueRecord issue;
    issue.labels = c.labels;
    EXPECT_EQ(issue_priority(issue), c.priority);
    EXPECT_EQ(require_owner_area(issue), c.area);
  }
}

// An unreadable event rejects the valid ones before it too, so a caller never gets a shortened
// history.
TEST(StateEventsTest, OneElementThatDoesNotFitRejectsTheList) {
  const json closed = {{"id", 1}, {"state", "closed"}, {"created_at", "2026-12-01T10:00:00Z"}, {"user", {{"id", 5}}}};
  // 11:00 at offset +01:00 is 10:00 UTC, the same instant as the close above, so both events must
  // give 1796119200; ignoring the offset would make this one 3600 seconds later.
  const json reopened = {{"id", 2}, {"state", "reopened"}, {"created_at", "2026-12-01T11:00:00+01:00"}, {"user", {{"id", 6}}}};
  // Takes the event by value, so each row alters its own copy and the two base events stay valid
  // for later rows.
  auto with = [](json event, const char* key, json value) {
    event[key] = std::move(value);
    return event;
  };
  const std::vector<IssueStateEvent> both = {{1, 1796119200, 5, false}, {2, 1796119200, 6, true}};
  struct Case {
    std::string name;
    json events;
    // An empty list of events is a valid answer and differs from no value, which means the input
    // was rejected.
    std::optional<std::vector<IssueStateEvent>> want;
  } cases[] = {
      {"empty", json::array(), std::vector<IssueStateEvent>{}},
      {"close then reopen", json::array({closed, reopened}), both},
      {"an opened state", json::array({closed, reopened, with(closed, "state", "opened")}), std::nullopt},
      {"a bad time", json::array({closed, reopened, with(closed, "created_at", "yesterday")}), std::nullopt},
      {"a user without id", json::array({with(closed, "user", json::object())}), std::nullopt},
      {"a negative user id", json::array({with(closed, "user", {{"id", -1}})}), std::nullopt},
      {"a text id", json::array({with(closed, "id", "1")}), std::nullopt},
      {"not an object", json::array({closed, 3}), std::nullopt},
      {"not a list", closed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_issue_state_events(c.events), c.want);
  }
}

}  // namespace
}  // namespace tavrel
