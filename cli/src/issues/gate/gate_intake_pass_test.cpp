// Incident intake through `tavrel issues gate --merge` as the merger, against the fake GitLab
// and the fake Vault on loopback HTTPS: an operator's merge request under a record in Vault,
// the gate's merge history of two days, Vault refusing the records, and the Vault logins.

#include <gtest/gtest.h>

#include "testing/issues_lab_fixture.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using testing::Reply;

const std::string kProject = "g/p";
// The merge request, its head pipeline and the record all carry this commit, so the head checks
// pass unless a test changes one of them.
const std::string kHead(40, 'c');
const std::string kRecordId = "0123456789abcdef0123456789abcdef";
// This is 2027-01-15T08:00:00Z. The literal dates below are set against it: the head pipeline
// finishes one hour earlier and the merges land two hours earlier, well inside the 48 hours of
// history.
constexpr std::uint64_t kNow = 1'800'000'000;

// The HTTP path of the entry that add_intake stores: the same key behind Vault's KV version 2
// prefix. The 9 is the project id in the constructor's reply for g/p, so the reply, this path and
// the key in add_intake must change together.
std::string entry_route(std::uint64_t iid) {
  return "/v1/kv/data/tavrel/agents/incident-intake/9-" + std::to_string(iid);
}

class GateIntakePassTest : public issues_lab::IssuesLab {
 protected:
  GateIntakePassTest() {
    install_merger();
    vault_.set_secret("tavrel/agents/automerge",
                      {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}, {"intake_enabled", "true"}});
    server_.on("GET", "/api/v4/projects/g/p", Reply{200, R"({"id":9,"merge_method":"ff"})"});
    // add_intake derives issued_at and expires_at from kNow, so the gate's clock has to stand at
    // the same second or good records would look expired or not yet issued.
    clock_.set_unix_seconds(kNow);
  }

  // An operator's merge request for issue 7 (open, of the miltrane area, outside the loop) that
  // a good record in Vault lets through, unless `record` says else.
  void add_intake(std::uint64_t iid, std::optional<json> record = json::object()) {
    gitlab_.add_issue(kProject, 7, {{"title", "dns down"}, {"labels", {"owner::miltrane"}}});
    gitlab_.add_user({{"id", 55}, {"username", "ann"}, {"state", "active"}});
    // Id 55 is the merge request's author, the member and the record's actor at once. Level 40 is
    // GitLab's Maintainer, above the Developer access the intake asks of an operator.
    gitlab_.add_member(kProject, {{"id", 55}, {"username", "ann"}, {"access_level", 40}});
    gitlab_.add_merge_request(
        kProject, {{"iid", iid},
                   {"source_branch", "fix-dns-" + std::to_string(iid)},
                   {"target_branch", "main"},
                   {"author", {{"id", 55}, {"username", "ann"}}},
                   {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(iid)},
                   {"sha", kHead},
                   {"description", "Closes #7"},
                   {"diverged_commits_count", 0},
                   {"head_pipeline", {{"id", iid * 10}, {"status", "success"}, {"sha", kHead},
                                      {"finished_at", "2027-01-15T07:00:00Z"}}}});
    // The changed path lies under the record's docs/runbooks/ prefix, so the path check has
    // nothing to refuse.
    gitlab_.set_merge_request_changes(
        kProject, iid,
        {{"changes", {{{"old_path", "docs/runbooks/dns.md"}, {"new_path", "docs/runbooks/dns.md"},
                       {"diff", "@@ -1 +1 @@\n+one line\n"}}}}});
    // With std::nullopt the merge request exists in GitLab but has no entry in Vault, which is how
    // an ordinary merge request looks to the intake.
    if (!record) return;
    json full = {{"version", 1},
                 {"id", kRecordId},
                 {"project_id", 9},
                 {"issue_iid", 7},
                 {"mr_iid", iid},
                 {"head_sha", kHead},
                 {"actor", {{"username", "ann"}, {"gitlab_user_id", 55}}},
                 {"author", {{"vendor", "anthropic"}, {"model", "opus"}}},
                 {"allowed_paths", {"docs/runbooks/"}},
                 {"max_tier", 1},
                 {"incident", {{"ref", "INC-9"}, {"severity", "high"}, {"summary", "dns down"}}},
                 {"issued_at", kNow - 100},
                 {"expires_at", kNow + 3600}};
    // The update replaces whole top-level keys. {"max_tier": 300} changes one number, but an
    // override of actor or incident has to give every field of that object again.
    full.update(*record);
    // The record is kept as JSON text inside a single secret field, so it is dumped to a string
    // here rather than stored as nested data.
    vault_.set_secret("tavrel/agents/incident-intake/9-" + std::to_string(iid), {{"record", full.dump()}});
  }

  // A merge of the window by `by`, with a note of its own.
  void add_merged(std::uint64_t iid, std::string by, std::string note) {
    // Every merge made here has the same commit, forty times 'e'. A test sets the state of main
    // after the merge by adding pipelines with that sha.
    gitlab_.add_merge_request(kProject, {{"iid", iid},
                                         {"state", "merged"},
                                         {"merged_by", {{"username", by}}},
                                         {"merged_at", "2027-01-15T06:00:00Z"},
                                         {"merge_commit_sha", std::string(40, 'e')}});
    gitlab_.add_merge_request_note(kProject, iid, {{"body", std::move(note)}, {"author", {{"username", by}}}});
  }

  json gate() {
    // The command exits with 0 even when it refuses every merge request; the refusals are in the
    // result. EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(run_issues({"gate", "--merge", "--project", kProject}), 0) << err_text_.text() << out_text_.text();
    return result();
  }

  // The pointer leads into `data`, so it is valid only while that object lives and is not assigned
  // again. It is null when the gate reported no entry for the iid.
  static const json* entry_of(const json& data, std::uint64_t iid) {
    for (const auto& mr : data["mrs"])
      if (mr["iid"] == iid) return &mr;
    return nullptr;
  }

  // The requests for the resource at `path` or below it.
  int gitlab_calls(std::string_view path) const {
    int n = 0;
    for (const auto& r : gitlab_requests()) {
      const auto at = r.path.find(path);
      // The match must end the path or be followed by a slash, so /merge_requests/42 counts
      // /merge_requests/42/changes but not /merge_requests/421.
      if (at != std::string::npos && (at + path.size() == r.path.size() || r.path[at + path.size()] == '/')) ++n;
    }
    return n;
  }
};

TEST_F(GateIntakePassTest, AGoodRecordPassesTheIntakeAndAFullPageOfMergesMakesItAReplay) {
  add_intake(42);
  // Merges of the window by people and by the merger without a marker use no record.
  add_merged(60, "tavrel-merger", "Merged by the gate: tier 0");
  // This note carries the very id of the record under test, so the intake would be refused as
  // replayed if merges by other users counted.
  add_merged(61, "bob", "intake=" + kRecordId);
  json data = gate();
  const json* entry = entry_of(data, 42);
  ASSERT_NE(entry, nullptr) << data["mrs"];
  EXPECT_EQ(entry->at("intake").at("reasons"), json::array());
  EXPECT_EQ(entry->at("intake").at("id"), kRecordId);
  EXPECT_EQ(entry->at("author_vendor"), "anthropic");
  // The record takes the change past the loop's claim, never past its review.
  EXPECT_EQ(entry->at("reasons").at(0).at("code"), "missing_review");
  // Bob's merge is dropped on merged_by alone, before its notes are fetched. The merger's own
  // merge has to be opened once to look for a marker.
  EXPECT_EQ(gitlab_calls("/merge_requests/61/notes"), 0);
  EXPECT_EQ(gitlab_calls("/merge_requests/60/notes"), 1);
  // Every login is paired with a revocation, so no Vault token outlives the run. The counts are
  // taken before the second gate run below adds its own.
  EXPECT_EQ(vault_.logins(), 2);
  EXPECT_EQ(vault_.revocations(), 2);

  // These 98 merges and the two above make 100, the size of the page the gate asks for. A full
  // page may have cut off older merges, so the gate can't conclude that the id is unused, although
  // no marker was found.
  for (std::uint64_t iid = 100; iid < 198; ++iid)
    gitlab_.add_merge_request(kProject, {{"iid", iid}, {"state", "merged"}, {"merged_by", {{"username", "bob"}}}});
  data = gate();
  // The entry is looked up again because the assignment to `data` left the old pointer dangling.
  entry = entry_of(data, 42);
  ASSERT_NE(entry, nullptr);
  // The history is not known: the record may have been used, and main after it may be busy.
  EXPECT_EQ(entry->at("intake").at("reasons"), json::array({"intake_replayed", "intake_busy"}));
  EXPECT_EQ(entry->at("reasons").at(0),
            (json{{"code", "intake_replayed"},
                  {"text", "the record's id was already used by a gate merge in the last 48 h, or the gate's merge "
                           "history could not be read"}}));
  EXPECT_EQ(entry->at("eligible"), false);
}

TEST_F(GateIntakePassTest, TheMergersEarlierUseOfTheRecordAndMainAfterItRefuseIt) {
  add_intake(42);
  // Both conditions for a used id hold here: the merger made the merge and the merger wrote the
  // note with the marker.
  add_merged(60, "tavrel-merger", "Merged by the gate; intake=" + kRecordId + " actor=ann(#55) head=" + kHead);
  gitlab_.add_pipeline(kProject, {{"id", 7}, {"sha", std::string(40, 'e')}, {"ref", "main"}, {"status", "success"}});
  // Two pipelines ran on the merge commit. The newer one, 9, decides, so main counts as running in
  // spite of the success of 7.
  gitlab_.add_pipeline(kProject, {{"id", 9}, {"sha", std::string(40, 'e')}, {"ref", "main"}, {"status", "running"}});
  const json data = gate();
  const json* entry = entry_of(data, 42);
  ASSERT_NE(entry, nullptr) << data["mrs"];
  EXPECT_EQ(entry->at("intake").at("reasons"), json::array({"intake_replayed", "intake_busy"}));
}

TEST_F(GateIntakePassTest, VaultRefusingEveryRecordIsOneWarningAndNoEntry) {
  add_intake(41);
  add_intake(42);
  // The good record is still stored in the fake Vault; this reply takes its place for the one
  // route.
  server_.on("GET", entry_route(41), Reply{403, R"({"errors":["permission denied"]})"});
  server_.on("GET", entry_route(42), Reply{403, R"({"errors":["permission denied"]})"});
  const json data = gate();
  EXPECT_EQ(data["mrs"], json::array());
  ASSERT_FALSE(data["warnings"].empty());
  const std::string warning = data["warnings"].back();
  EXPECT_EQ(warning.size(), 180u);
  EXPECT_TRUE(warning.starts_with("intake_not_provisioned: Vault refused every incident intake read")) << warning;
  // When all reads are refused no candidate goes on, so the gate asks GitLab for neither the merge
  // request nor its issue.
  EXPECT_EQ(gitlab_calls("/merge_requests/41"), 0);
  EXPECT_EQ(gitlab_calls("/issues/7"), 0);
  EXPECT_EQ(vault_.logins(), 2);
  EXPECT_EQ(vault_.revocations(), 2);

  // The last argument switches from JSON to plain text, where the same warning must stand on a
  // line of its own.
  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}, "", false), 0) << err_text_.text();
  EXPECT_NE(std::string(out_text_.text()).find("\n" + warning + "\n"), std::string::npos) << out_text_.text();
}

TEST_F(GateIntakePassTest, OneRefusedReadOfThreeIsThatMergeRequestUnreadable) {
  add_intake(41);
  add_intake(42, std::nullopt);  // no record: not an intake merge request
  // The limit of 300 makes the record itself malformed; it is not taken as a generous limit that
  // any tier would meet.
  add_intake(43, json{{"max_tier", 300}});
  server_.on("GET", entry_route(41), Reply{403, R"({"errors":["permission denied"]})"});
  const json data = gate();
  ASSERT_EQ(data["mrs"].size(), 2u) << data["mrs"];
  // The whole entry is compared. The issue is null although the description says "Closes #7", and
  // the intake part has only reasons, since no record was read that could supply more.
  EXPECT_EQ(data["mrs"][0],
            (json{{"iid", 41},
                  {"issue", nullptr},
                  {"url", "https://gitlab.lab.test/g/p/-/merge_requests/41"},
                  {"decision", "needs_human"},
                  {"eligible", false},
                  {"reasons", {{{"code", "intake_unreadable"},
                                {"text", "the incident intake record could not be read: nothing is assumed"}}}},
                  {"intake", {{"reasons", {"intake_unreadable"}}}}}));
  EXPECT_EQ(data["mrs"][1]["iid"], 43);
  EXPECT_EQ(data["mrs"][1]["reasons"][0]["code"], "intake_malformed");
  // One refusal among three reads says nothing about the setup as a whole, so the general warning
  // must stay away.
  for (const auto& warning : data["warnings"])
    EXPECT_FALSE(warning.get<std::string>().starts_with("intake_not_provisioned")) << warning;
  EXPECT_EQ(vault_.logins(), 2);
  EXPECT_EQ(vault_.revocations(), 2);

  ASSERT_EQ(run_issues({"gate", "--merge", "--project", kProject}, "", false), 0) << err_text_.text();
  EXPECT_TRUE(std::string(out_text_.text()).starts_with("!41 intake: intake_unreadable\n!43 intake: intake_malformed\n"))
      << out_text_.text();
}

TEST_F(GateIntakePassTest, ARecordWhoseIssueIsGoneIsTheWrongMergeRequest) {
  // Issue 8 was not added to the fake GitLab, while the merge request still closes issue 7.
  add_intake(42, json{{"issue_iid", 8}});
  const json data = gate();
  ASSERT_EQ(data["mrs"].size(), 1u) << data["mrs"];
  EXPECT_EQ(data["mrs"][0]["reasons"][0]["code"], "intake_wrong_mr");
  EXPECT_EQ(data["mrs"][0]["intake"]["id"], kRecordId);
  // The refusal comes before the diff is fetched, yet the record was read, so its id is still
  // reported.
  EXPECT_EQ(gitlab_calls("/merge_requests/42/changes"), 0);
}

}  // namespace
}  // namespace tavrel
