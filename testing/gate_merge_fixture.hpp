#pragma once
// The fake GitLab, a merger's token on it, an isolated journal and a fake clock, and the merging
// steps' context over them: what the gate's merge and revert tests share.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/gate/gate_merge.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel::gate_testing {

using json = nlohmann::json;

inline const std::string kProject = "g/p";
inline const std::string kToken = "glpat-merger-Zz9";

inline std::string sha_of(char c) { return std::string(40, c); }

inline std::vector<json> read_lines(const std::filesystem::path& path) {
  std::vector<json> lines;
  std::ifstream in(path);
  // The journal's isolation file puts an "ARGS -t <tag>" line before each event.
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("ARGS ")) lines.push_back(json::parse(line));
  return lines;
}

class GateMergeTest : public ::testing::Test {
 protected:
  GateMergeTest() : gitlab_(server_) {
    gitlab_.add_token(kToken, {{"id", 300}, {"username", "tavrel-merger"}});
    gitlab_.keep_posted_notes();
    env_.set("TAVREL_TEST_EVENT_ISOLATION", "1")
        .set("TAVREL_TEST_JOURNAL_PATH", env_.temp().file("journal.jsonl").string())
        .set("TAVREL_POLL_SECONDS", "30");
    args_.merge = true;
  }

  // An open merge request of the bot and the gate's candidate for it: eligible, tier 0, at its head.
  MergeCandidate add(std::uint64_t iid, std::optional<std::string> area, std::string updated_at,
                     char head = 'a') {
    gitlab_.add_issue(project_, iid - 10, {{"title", "issue"}, {"labels", {"agent::review"}}});
    gitlab_.add_merge_request(project_, {{"iid", iid}, {"sha", sha_of(head)}, {"state", "opened"}});
    MergeCandidate c;
    c.iid = iid;
    c.issue = iid - 10;
    c.head = sha_of(head);
    c.updated_at = std::move(updated_at);
    c.web_url = "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(iid);
    c.title = "change " + std::to_string(iid);
    c.area = std::move(area);
    c.eligible = true;
    c.evidence = {{"review_evidence", "other-vendor"},
                  {"counted", {{{"vendor", "openai"}, {"model", "gpt-5"}, {"lens", "general"}}}},
                  {"tier", 0}, {"tier_evidence", {{"required", false}}}, {"no_mutation_files", json::array()},
                  {"rules", json::array()}};
    return c;
  }

  // `sha`'s diff against its merge base with main (`base`, else one of its own): one file whose
  // changed lines are "-old" and `line`; with no line a diff GitLab cannot give.
  void compare_answer(const std::string& sha, const std::string& line, std::string base = "") {
    if (base.empty()) base = "base-" + sha.substr(0, 8);
    gitlab_.set_project_answer(project_, "/repository/merge_base", "refs[]=main&refs[]=" + sha, {{"id", base}});
    json diffs = json::array();
    if (!line.empty())
      diffs.push_back({{"old_path", "a.txt"}, {"new_path", "a.txt"}, {"a_mode", "100644"}, {"b_mode", "100644"},
                       {"new_file", false}, {"deleted_file", false}, {"renamed_file", false},
                       {"diff", "@@ -1 +1 @@\n-old\n" + line + "\n"}});
    gitlab_.set_project_answer(project_, "/repository/compare", "from=" + base + "&to=" + sha, {{"diffs", diffs}});
  }
  // `b` is `a`'s change rebased onto main, whose head is `b`'s merge base.
  void same_change(const std::string& a, const std::string& b) {
    compare_answer(a, "+new");
    compare_answer(b, "+new");
    main_at("base-" + b.substr(0, 8));
  }
  void main_at(const std::string& sha) {
    gitlab_.set_branch(project_, "main", {{"name", "main"}, {"commit", {{"id", sha}}}});
  }

  void add_recent_merge(std::uint64_t iid, std::string by) {
    gitlab_.add_merge_request(project_, {{"iid", iid}, {"state", "merged"}, {"merged_by", {{"username", by}}}});
  }

  GateMergeContext& context(GateSwitch automerge = GateSwitch::kOn) {
    env_snapshot_.emplace(env_.build());
    runner_.emplace(*env_snapshot_);
    out_.emplace(out_text_, err_text_, true);
    client_ = *build_http_client(curl_client_factory(), std::nullopt);
    api_ = *new_gitlab_api(server_.url(), project_, kToken, client_);
    context_.emplace(GateMergeContext{*api_, args_, automerge, gate_merger_user(*env_snapshot_), *env_snapshot_, *out_,
                                      clock_, *runner_});
    return *context_;
  }

  std::expected<MergeOutcome, CommandError> merge(const std::vector<MergeCandidate>& candidates,
                                                  const WatchRecord& watch = {}) {
    return merge_eligible(context(), candidates, watch);
  }

  std::vector<std::string> gitlab_calls() const {
    std::vector<std::string> calls;
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/api/v4/projects/g%2Fp/") || r.path.starts_with("/api/v4/projects/g/p/"))
        calls.push_back(r.method + " " + r.path.substr(r.path.find("/p/") + 2));
    return calls;
  }

  std::vector<json> journal() const { return read_lines(env_.temp().file("journal.jsonl")); }

  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{1'800'000'000};
  std::string project_ = kProject;
  GateArgs args_;
  StringWriter out_text_, err_text_;
  std::optional<Env> env_snapshot_;
  std::optional<LocalRunner> runner_;
  std::optional<Output> out_;
  std::shared_ptr<HttpClient> client_;
  std::optional<GitLabApi> api_;
  std::optional<GateMergeContext> context_;
};

}  // namespace tavrel::gate_testing
