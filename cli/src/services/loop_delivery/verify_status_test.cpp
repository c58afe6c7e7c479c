#include "cli/src/services/loop_delivery/verify_status.hpp"

#include <gtest/gtest.h>

#include "testing/delivery_scene.hpp"

namespace tavrel {
namespace {

using namespace delivery_fixture;
using nlohmann::json;
using testing::Reply;

constexpr std::uint64_t kBot = 100;

// The head's commit statuses on the fake GitLab; the bot is its token's user (id 100).
class VerifyStatusTest : public LoopGitLabScene {
 protected:
  VerifyStatusTest() {
    env_.set("TAVREL_VERIFY_DIR", env_.temp().mkdir("stamps").string());
    gitlab_.add_commit("g/p", {{"id", kHead}, {"message", "work"}});
  }
  void stamp(std::string_view text) { env_.temp().write("stamps/" + kHead, text); }
  void valid_stamp() { stamp("PASS\nhead " + kHead + "\nbase " + kBase + "\ngate offline-v4\n"); }
  json merge_request(json extra = json::object()) {
    json mr{{"iid", 45}, {"sha", kHead}, {"source_branch", "12-fix"}, {"diff_refs", {{"base_sha", kBase}}}};
    mr.update(extra);
    return mr;
  }
  // One publication with the journal as it stands on disk.
  void publish(const json& mr) {
    with_journal([&](JournalContext& journal, const Env& env) {
      publish_verify_status(kBot, journal, api_, read_dispatch_journal(env), "g/p", mr, 12);
    });
  }
};

TEST_F(VerifyStatusTest, NoValidStampSendsNothing) {
  publish(merge_request());
  stamp("head " + kHead + "\nbase " + kBase + "\ngate offline-v4\n");  // no PASS line
  publish(merge_request());
  env_.set("TAVREL_CI_VERIFY", "1");
  publish(merge_request({{"head_pipeline", {{"status", "success"}, {"sha", kHead}}}}));
  valid_stamp();
  publish(merge_request({{"sha", nullptr}}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(journal().empty());
}

TEST_F(VerifyStatusTest, TheBotSetsItsOwnStatusOncePerHead) {
  valid_stamp();
  gitlab_.add_commit_status("g/p", kHead, {{"name", "tavrel/verify"}, {"status", "success"}, {"author", {{"id", 55}}}});
  gitlab_.add_commit_status("g/p", kHead, {{"name", "tavrel/verify"}, {"status", "failed"}, {"author", {{"id", kBot}}}});
  gitlab_.add_commit_status("g/p", kHead, {{"name", "lint"}, {"status", "success"}, {"author", {{"id", kBot}}}});
  publish(merge_request({{"source_branch", nullptr}}));
  const std::string statuses_path = "GET /api/v4/projects/g/p/repository/commits/" + kHead + "/statuses";
  const std::string post_path = "POST /api/v4/projects/g/p/statuses/" + kHead;
  EXPECT_EQ(requests(), (std::vector<std::string>{statuses_path, post_path}));
  EXPECT_EQ(server_.requests()[0].query, "name=tavrel%2Fverify&per_page=100");
  EXPECT_EQ(json::parse(server_.requests()[1].body),
            (json{{"state", "success"}, {"name", "tavrel/verify"}, {"description", "base " + kBase + " gate offline-v4"},
                  {"ref", nullptr}}));
  auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  for (const char* key : {"ts", "at"}) lines[0].erase(key);
  EXPECT_EQ(lines[0], (json{{"event", "verify_status"}, {"project", "g/p"}, {"iid", 12}, {"mr", 45}, {"head", kHead},
                            {"description", "base " + kBase + " gate offline-v4"}}));
  EXPECT_TRUE(output_.warnings().empty());
  EXPECT_EQ(gitlab_.commit_statuses("g/p", kHead).back()["author"]["id"], kBot);

  // Journaled: not asked again.
  publish(merge_request());
  EXPECT_EQ(server_.requests().size(), 2u);

  // The bot's own success already there: nothing is posted, nothing journaled.
  std::filesystem::remove(env_.temp().file("state/tavrel/dispatch.jsonl"));
  publish(merge_request());
  EXPECT_EQ(requests().back(), statuses_path);
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_TRUE(journal().empty());
}

TEST_F(VerifyStatusTest, GitLabsRefusalsWarnAndJournalNothing) {
  // A head GitLab does not know: its statuses answer 404, and so does the POST.
  const std::string unknown(40, 'e');
  env_.temp().write("stamps/" + unknown, "PASS\nhead " + unknown + "\nbase " + kBase + "\ngate offline-v4\n");
  publish(merge_request({{"sha", unknown}}));
  valid_stamp();
  gitlab_.fault("GET", "/repository/commits/" + kHead + "/statuses", Reply{503, "{}"});
  publish(merge_request());
  ASSERT_EQ(output_.warnings().size(), 2u);
  EXPECT_EQ(output_.warnings()[0].rfind("the `tavrel/verify` status of !45 was not set: GitLab answered 404", 0), 0u)
      << output_.warnings()[0];
  EXPECT_EQ(output_.warnings()[1].rfind("the statuses of " + kHead + " were not read: GitLab answered 503", 0), 0u)
      << output_.warnings()[1];
  EXPECT_TRUE(journal().empty());
}

// A success that is no list (an error object under 200) holds no status of the bot's: the status
// is set, as when GitLab knows none, rather than left unset behind a warning.
TEST_F(VerifyStatusTest, AnAnswerThatIsNoListCountsAsNoStatus) {
  valid_stamp();
  gitlab_.fault("GET", "/repository/commits/" + kHead + "/statuses", Reply{200, R"({"message":"busy"})"});
  publish(merge_request());
  EXPECT_TRUE(output_.warnings().empty()) << output_.warnings()[0];
  EXPECT_EQ(requests().back(), "POST /api/v4/projects/g/p/statuses/" + kHead);
  EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
}  // namespace tavrel
