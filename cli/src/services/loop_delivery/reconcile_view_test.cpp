/*
 * Checks the snapshot of a merge request in both delivery modes, the waiting outcome made from it,
 * and the helpers for notes and ages. Stamps are real files in a temporary directory that the
 * environment points to; everything else is JSON written in the tests, with no server involved.
 */
#include "cli/src/services/loop_delivery/reconcile_view.hpp"

#include <gtest/gtest.h>

#include "testing/delivery_scene.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using namespace delivery_fixture;
using nlohmann::json;

// One merge request shape runs through both modes, with only the pipeline's commit, its status and
// the stamp changing. The same older pipeline is stale in CI delivery and of no weight in local
// delivery.
TEST(ReconcileView, BothDeliveryModesReadTheHeadTheirOwnWay) {
  testing::TempDir stamps;
  const Env env({{"TAVREL_VERIFY_DIR", stamps.path().string()}}, ".");
  IssueRecord issue;
  issue.iid = 12;
  // These labels name two owner areas while the context passed below names one, so a view that
  // read the labels would be caught.
  issue.labels = {"owner::portal", "agent::working", "owner::corvexa"};
  const auto mr = [](const std::string& pipeline_sha, const char* status) {
    return json{{"iid", 45},
                {"sha", kHead},
                {"web_url", "https://g/45"},
                {"description", "Fixes #12"},
                {"diff_refs", {{"base_sha", kBase}}},
                {"head_pipeline", {{"id", 900}, {"sha", pipeline_sha}, {"status", status}}}};
  };
  struct Case {
    const char* what;
    json merge_request;
    bool local;
    bool stamped;
    std::optional<std::string> status;
    bool stale;
  } cases[] = {
      {"ci: a pipeline of an older commit is stale", mr(kOlder, "success"), false, false, "success", true},
      {"ci: the head's own pipeline", mr(kHead, "running"), false, false, "running", false},
      {"local: a valid stamp is success, whatever ran before", mr(kOlder, "failed"), true, true, "success", false},
      {"local: the head's own failed pipeline wins", mr(kHead, "failed"), true, true, "failed", false},
      {"local: no stamp", mr(kHead, "success"), true, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share the directory and the head, so a stamp from an earlier round would spoil the
    // case without one.
    std::filesystem::remove(stamps.file(kHead));
    if (c.stamped) stamps.write(kHead, "PASS\nhead " + kHead + "\nbase " + kBase + "\ngate offline-v4\n");
    const ReconcileView view = build_reconcile_view(c.merge_request, issue, c.local, env, {"claude", 100, 5, "portal"});
    EXPECT_EQ(view.iid, 45u);
    EXPECT_EQ(view.sha, kHead);
    EXPECT_EQ(view.pipeline_id, 900u);
    EXPECT_EQ(view.pipeline_status, c.status);
    EXPECT_EQ(view.pipeline_is_stale, c.stale);
    // Two levels of optional: the outer one says whether a stamp was looked for, which is local
    // delivery only, and the inner one whether it was found valid.
    EXPECT_EQ(view.stamp_result.has_value(), c.local);
    if (c.local) {
      EXPECT_EQ(view.stamp_result->has_value(), c.stamped);
    }
    EXPECT_TRUE(view.closes_issue);
    EXPECT_EQ(view.owner_areas, "portal") << "the claim's areas, not the labels the issue carries now";
    EXPECT_EQ(view.context.kind, "claude");
    EXPECT_FALSE(view.past_wall_time_cap);
    // The proof drawn from the same inputs has to agree with the view: success is green, running
    // is pending, and a failed or missing status is not green.
    EXPECT_EQ(head_proof_state(c.merge_request, view.stamp_result ? &*view.stamp_result : nullptr),
              c.status == "success" ? std::optional<HeadProof>(HeadProof::kGreen)
              : c.status == "running" ? std::optional<HeadProof>(HeadProof::kPending)
                                      : std::optional<HeadProof>(HeadProof::kNotGreen));
  }
  // The iid is text, so it is not read, and "Fixes #120" must not pass for a reference to issue
  // 12. With no sha at all, even an empty text in the list does not match.
  const ReconcileView bare = build_reconcile_view(json{{"iid", "45"}, {"description", "Fixes #120"}}, issue, false, env, {});
  EXPECT_FALSE(bare.iid);
  EXPECT_FALSE(bare.owner_areas);
  EXPECT_FALSE(bare.closes_issue);
  EXPECT_FALSE(bare.pipeline_is_stale);
  EXPECT_FALSE(sha_is_one_of(bare, {""}));
}

TEST(ReconcileView, TheWaitingOutcomeOfACiFixRound) {
  IssueRecord issue;
  issue.iid = 12;
  ReconcileView view = build_reconcile_view(json{{"iid", 45}, {"sha", kHead}}, issue, false, Env(), {"codex", 10, 77});
  // The library's default object sorts its keys, so the dumps are equal whatever order the fields
  // were written in. The merge request has no address or pipeline, which must show as null.
  EXPECT_EQ(ci_fix_waiting_outcome(view, 3, 45, kHead, "the author works on round 3").dump(),
            json({{"action", "waiting"}, {"applied", false}, {"elapsed_s", 77}, {"head", kHead}, {"iid", 12},
                  {"kind", "codex"}, {"mr", 45}, {"mr_url", nullptr}, {"pipeline", nullptr},
                  {"pipeline_status", nullptr}, {"reason", "the author works on round 3"}, {"round", 3}})
                .dump());
}

TEST(ReconcileView, MarkerNotesAndOldestAges) {
  const json notes = json::array({
      {{"system", true}, {"author", {{"id", 100}}}, {"body", "<!-- m -->"}},
      {{"author", {{"id", 7}}}, {"body", "<!-- m -->"}},
      {{"system", false}, {"author", {{"id", 100}}}, {"body", "x <!-- n --> y"}},
  });
  // The marker stands in two notes, but one is a system note and the other is by author 7, so
  // neither counts for 100.
  EXPECT_FALSE(has_note_by_author_containing(notes, 100, "<!-- m -->"));
  EXPECT_TRUE(has_note_by_author_containing(notes, 100, "<!-- n -->"));
  // An empty text is found in any body, so this asks only whether the author wrote an ordinary
  // note; author 8 wrote none.
  EXPECT_TRUE(has_note_by_author_containing(notes, 100, ""));
  EXPECT_FALSE(has_note_by_author_containing(notes, 8, ""));

  // The readable times are seconds 100 and 40, so at 130 the oldest is 90 seconds old. "soon" is
  // skipped for the age but still handed back, which makes three items.
  const auto oldest = oldest_created_age({json{{"created_at", "1970-01-01T00:01:40Z"}}, json{{"created_at", "soon"}},
                                          json{{"created_at", "1970-01-01T00:00:40Z"}}},
                                         130);
  EXPECT_TRUE(oldest.any);
  EXPECT_EQ(oldest.age_s, 90u);
  EXPECT_EQ(oldest.items.size(), 3u);
  // Created at second 600 and seen at second 5, the item lies in the future, so its age is 0.
  EXPECT_EQ(oldest_created_age({json{{"created_at", "1970-01-01T00:10:00Z"}}}, 5).age_s, 0u);
  EXPECT_FALSE(oldest_created_age({json::object()}, 5).any);
}

}  // namespace
}  // namespace tavrel
