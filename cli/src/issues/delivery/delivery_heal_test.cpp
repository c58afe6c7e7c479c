/*
 * Checks which refusals a merge request's change raises on its own and when that parks it. The
 * table tests call the pure functions with hand-built files and compare the whole list of reasons.
 * The fixture's tests instead give a fake GitLab a change, run the heal step against a journal and
 * read the park lines back from that journal. Each heal starts from a new reading of the journal,
 * so parks written earlier in a test decide whether a later call writes another line.
 */
#include "cli/src/issues/delivery/delivery_heal.hpp"

#include <gtest/gtest.h>

#include "testing/delivery_scene.hpp"

namespace tavrel {

// Stands in tavrel itself because GoogleTest finds it by argument-dependent lookup, which would
// not look into the unnamed namespace below. A failed comparison then shows the reasons as JSON.
void PrintTo(const GateReason& reason, std::ostream* os) { *os << gate_reason_json(reason).dump(); }

namespace {

using namespace delivery_fixture;
using nlohmann::json;

// The members after the path are set by position, so reordering those of ChangedFile changes what
// every table row feeds in.
ChangedFile file(std::string path, std::uint64_t added) { return {std::move(path), added, 0, 0, false, false}; }

// The 1000 is fixed because a given size limit replaces the tier's limit but leaves the extended
// one alone.
GateReason too_large(std::uint64_t lines, std::uint64_t limit, ReviewLineCounts counts) {
  return GateReason::too_large(lines, limit, 1000, counts);
}

GateReason protected_path(std::string path) {
  return GateReason::of_path(GateReasonKind::kProtectedPath, std::move(path));
}

// With the extension allowed, a change is refused only above 1000 lines, yet the refusal still
// names the tier's own limit: 900 lines at tier 0 pass although they exceed 400, and 1001 are
// refused with 400.
TEST(HealChangeRefusals, PersonOnlyPathsThenTheSizeOfTheChangesTier) {
  // In the quarter row, 990 production lines and 44 / 4 = 11 for the tests make 1001, one past the
  // extension. The lock file's 5000 lines are not counted; they only move the limit from 400 to
  // 200. The row with two person-only paths counts those as well: 1 + 1001 + 1 = 1003.
  struct Case {
    const char* what;
    std::vector<ChangedFile> files;
    std::optional<unsigned> tier_request;
    std::optional<std::uint64_t> size_limit;
    std::vector<GateReason> refusals;
  } cases[] = {
      {"tier 0 within the extension", {file("lab/scenarios/a.yaml", 900)}, std::nullopt, std::nullopt, {}},
      {"tier 0 past the extension",
       {file("lab/scenarios/a.yaml", 1001)},
       std::nullopt,
       std::nullopt,
       {too_large(1001, 400, {.production = 1001})}},
      {"tests count a quarter",
       {file("lab/scenarios/a.yaml", 990), file("tests/a_test.py", 44)},
       std::nullopt,
       std::nullopt,
       {too_large(1001, 400, {.production = 990, .tests = 44})}},
      {"a given limit replaces both and the extension still reaches 1000",
       {file("lab/scenarios/a.yaml", 60)},
       std::nullopt,
       50,
       {}},
      {"a given limit carried by the refusal",
       {file("lab/scenarios/a.yaml", 1001)},
       std::nullopt,
       50,
       {too_large(1001, 50, {.production = 1001})}},
      {"a lock file raises tier 1 to tier 2",
       {file("portal/app.py", 1001), file("portal/Cargo.lock", 5000)},
       std::nullopt,
       std::nullopt,
       {too_large(1001, 200, {.production = 1001})}},
      {"the issue's tier request raises the tier",
       {file("lab/scenarios/a.yaml", 1001)},
       3,
       std::nullopt,
       {too_large(1001, 200, {.production = 1001})}},
      {"a tier request never lowers it",
       {file("portal/app.py", 1001), file("portal/Cargo.lock", 1)},
       0,
       std::nullopt,
       {too_large(1001, 200, {.production = 1001})}},
      {"person-only paths in order, before the size",
       {file("CODEOWNERS", 1), file("lab/scenarios/a.yaml", 1001), file("infra/secrets/k.txt", 1)},
       std::nullopt,
       std::nullopt,
       {protected_path("CODEOWNERS"), protected_path("infra/secrets/k.txt"),
        too_large(1003, 200, {.production = 1003})}},
      {"withheld lines give only the person-only paths",
       {file("CODEOWNERS", 1), file("lab/scenarios/a.yaml", kUnknownLines)},
       std::nullopt,
       std::nullopt,
       {protected_path("CODEOWNERS")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole lists also checks the order of the refusals and that no extra one appears.
    EXPECT_EQ(heal_change_refusals(c.files, c.tier_request, c.size_limit), c.refusals);
  }
}

TEST(HealChangeRefusals, TheReadingStartsWithTheDefaultLimitsAndNoStampRead) {
  const MergeRequestEvidence reading = new_change_reading({file("docs/a.md", 3)});
  EXPECT_EQ(reading.changes, std::vector<ChangedFile>{file("docs/a.md", 3)});
  EXPECT_EQ(reading.verify_problem, "the local verify stamp was not read");
  // Low and high speak of the tier, not of the limit: the higher tiers get the smaller number.
  EXPECT_EQ(reading.size_limit_low, 400u);
  EXPECT_EQ(reading.size_limit_high, 200u);
  EXPECT_EQ(reading.big_limit, 1000u);
}

// Merge request !45 of issue 12 whose change is 1001 lines of a tier-0 path and CODEOWNERS.
class HealIssueTest : public LoopGitLabScene {
 public:
  // 1001 lines and one more in CODEOWNERS come to 1002, past the extension, so the default change
  // raises both a path and a size refusal.
  HealIssueTest() {
    gitlab_.set_merge_request_changes(
        "g/p", 45,
        {{"changes",
          {{{"new_path", "lab/scenarios/a.yaml"}, {"old_path", "lab/scenarios/a.yaml"}, {"diff", big_diff(1001)}},
           {{"new_path", "CODEOWNERS"}, {"old_path", "CODEOWNERS"}, {"diff", big_diff(1)}}}}});
  }
  // The hunk header stays the same for any count, so the expected sizes hold only while lines are
  // counted from the "+" rows.
  static std::string big_diff(int lines) {
    std::string diff = "@@ -0,0 +1 @@\n";
    for (int i = 0; i < lines; ++i) diff += "+x\n";
    return diff;
  }
  // The iid is JSON rather than a number so that a test can pass a negative or a text one.
  static json merge_request(json iid = 45, std::string head = kHead, json labels = json::array()) {
    return {{"iid", std::move(iid)}, {"sha", std::move(head)}, {"labels", std::move(labels)}};
  }
  bool heal(const json& mr, bool record = true) {
    // Read anew on each call and dropped afterwards, so what one heal leaves for the next passes
    // through the journal alone.
    std::vector<json> events = journal();
    return with_journal([&](JournalContext& journal, const Env&) {
      return heal_issue(events, "g/p", 12, journal, api_, std::nullopt, mr, record);
    });
  }
  std::vector<json> parks() const {
    std::vector<json> parked;
    for (json event : journal()) {
      if (event.value("event", "") != "parked") continue;
      // The times differ from run to run; without them a park can be compared as a whole object.
      event.erase("ts");
      event.erase("at");
      parked.push_back(event);
    }
    return parked;
  }
  void add_park(json codes, std::string project = "g/p", std::string head = kHead) {
    with_journal([&](JournalContext& journal, const Env&) {
      // The reason "r" is unlike the sentence a real park carries, so a row that counts as the
      // same park also shows that the sentence takes no part in the match.
      append_dispatch_event(journal, {{"event", "parked"}, {"project", project}, {"iid", 12}, {"mr", 45},
                                      {"head", head}, {"reasons", codes}, {"reason", "r"}});
      return 0;
    });
  }
};

const json kCodes = json::array({"protected_path", "too_large"});

TEST_F(HealIssueTest, ParksOncePerHeadAndCodeList) {
  ASSERT_TRUE(heal(merge_request()));
  const auto first = parks();
  ASSERT_EQ(first.size(), 1u);
  // Both codes are listed, but the sentence is that of the first refusal only.
  EXPECT_EQ(first[0], (json{{"event", "parked"},
                            {"project", "g/p"},
                            {"iid", 12},
                            {"mr", 45},
                            {"head", kHead},
                            {"reasons", kCodes},
                            {"reason", describe_gate_reasons(protected_path("CODEOWNERS"))}}));
  ASSERT_TRUE(heal(merge_request()));
  EXPECT_EQ(parks().size(), 1u) << "the same head and codes are parked without a second line";

  ASSERT_TRUE(heal(merge_request(45, kOlder)));
  EXPECT_EQ(parks().size(), 2u) << "a new head parks again";
  EXPECT_EQ(parks()[1]["head"], kOlder);
}

TEST_F(HealIssueTest, EarlierParksCountOnlyForTheSameProjectHeadAndCodesInOrder) {
  struct Case {
    const char* what;
    json codes;
    std::string project;
    bool counts;
  } cases[] = {
      {"the same park", kCodes, "g/p", true},
      {"codes in another order", json::array({"too_large", "protected_path"}), "g/p", false},
      {"one code more", json::array({"protected_path", "too_large", "held"}), "g/p", false},
      {"another project", kCodes, "g/q", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scene for each row keeps one row's parks out of the next row's count.
    HealIssueTest scene;
    scene.add_park(json::array({"kill_switch"}));  // an unrelated earlier park comes first
    scene.add_park(c.codes, c.project);
    ASSERT_TRUE(scene.heal(merge_request()));
    // Two parks are written beforehand: a matching one leaves the count at 2, any other lets the
    // heal add a third.
    EXPECT_EQ(scene.parks().size(), c.counts ? 2u : 3u);
  }
}

TEST_F(HealIssueTest, WithoutRecordItIsParkedAndNothingIsWritten) {
  EXPECT_TRUE(heal(merge_request(), false));
  EXPECT_TRUE(journal().empty());
}

TEST_F(HealIssueTest, TheMergeRequestsTierLabelRaisesTheSizeLimit) {
  // The number and the other text are skipped: tier 2 is read, and its limit of 200 is the
  // refusal's (the path alone is tier 0, whose limit is 400).
  gitlab_.set_merge_request_changes("g/p", 47,
                                    {{"changes", {{{"new_path", "lab/scenarios/a.yaml"}, {"diff", big_diff(1001)}}}}});
  ASSERT_TRUE(heal(merge_request(47, kHead, json::array({"tier::2", 7, "other"}))));
  ASSERT_EQ(parks().size(), 1u);
  // This change has no person-only path, so the size refusal comes first and its sentence shows
  // which limit was used.
  EXPECT_EQ(parks()[0]["reasons"], json::array({"too_large"}));
  EXPECT_EQ(parks()[0]["reason"], describe_gate_reasons(too_large(1001, 200, {.production = 1001})));
}

TEST_F(HealIssueTest, AnUnusableMergeRequestOrAFailedReadIsNotParked) {
  for (const json& mr : {merge_request(-45), merge_request("45"), json{{"iid", 45}}, json{{"iid", 45}, {"sha", 7}}}) {
    SCOPED_TRACE(mr.dump());
    EXPECT_FALSE(heal(mr));
  }
  // Must come before the heal of !99, which has a usable iid and head and so does reach the
  // server.
  EXPECT_TRUE(server_.requests().empty()) << "nothing is asked of a merge request without an iid and a head";
  EXPECT_FALSE(heal(merge_request(99))) << "GitLab has no changes of !99";
  EXPECT_TRUE(journal().empty());
}

}  // namespace
}  // namespace tavrel
