#pragma once
// Whole gate passes on the fake GitLab over loopback HTTPS: the dispatcher's machine identity,
// the reviewers GitLab knows, and review issues with the bot's merge requests, their times
// counted back from the pass's "now" (the fake clock's in this process, the real one for a run
// of the built program).

#include <string>
#include <utility>
#include <vector>

#include "cli/src/base/text/time.hpp"
#include "testing/issues_lab_fixture.hpp"

namespace tavrel::gate_board {

using json = nlohmann::json;

inline const std::string kProject = "g/p";

inline std::string sha_of(char c) { return std::string(40, c); }

inline std::string seconds_before(std::uint64_t now, std::uint64_t seconds) { return format_unix_time(now - seconds); }

// An issue in review and the bot's merge request on its branch: a green tier-0 change of the
// issue's area, claimed by claude and approved by openai on its head, unless the fields given
// say otherwise. Its times are counted back from `now`.
inline void add_board_review(testing::FakeGitlab& gitlab, std::uint64_t now, std::uint64_t issue, std::uint64_t iid,
                             char head, json mr_fields = json::object(),
                             std::vector<std::string> labels = {"agent::review", "owner::miltrane"}, bool claimed = true) {
  const auto ago = [now](std::uint64_t seconds) { return seconds_before(now, seconds); };
  gitlab.add_issue(kProject, issue, {{"title", "issue " + std::to_string(issue)}, {"labels", labels}});
  json mr = {{"iid", iid},
             {"title", "change " + std::to_string(iid)},
             {"source_branch", std::to_string(issue) + "-work"},
             {"target_branch", "main"},
             {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
             {"web_url", "https://gitlab.lab.test/g/p/-/merge_requests/" + std::to_string(iid)},
             {"sha", sha_of(head)},
             {"description", "Closes #" + std::to_string(issue)},
             {"diverged_commits_count", 0},
             {"updated_at", ago(4 * 3600 - iid)},
             {"labels", json::array()},
             {"head_pipeline", {{"id", iid * 10}, {"status", "success"}, {"sha", sha_of(head)},
                                {"finished_at", ago(3 * 3600)}}}};
  mr.update(mr_fields);
  gitlab.add_merge_request(kProject, mr);
  gitlab.set_merge_request_changes(
      kProject, iid,
      {{"changes", {{{"old_path", "docs/runbooks/a.md"}, {"new_path", "docs/runbooks/a.md"}, {"diff", "@@ -1 +1 @@\n+one line\n"}}}}});
  if (claimed)
    gitlab.add_note(kProject, issue,
                     {{"body", "Dispatcher: claimed by the dispatcher with claude; model opus"},
                      {"author", {{"id", 100}, {"username", "tavrel-agent"}}},
                      {"created_at", ago(5 * 3600)}, {"updated_at", ago(5 * 3600)}});
  gitlab.add_merge_request_note(kProject, iid,
                                 {{"body", "REVIEW " + sha_of(head) + " APPROVE lens=general model=gpt-5"},
                                  {"author", {{"id", 201}, {"username", "tavrel-reviewer-openai"}}},
                                  {"system", false}, {"created_at", ago(3 * 3600 + 600)}});
}

class GateBoardLab : public issues_lab::IssuesLab {
 protected:
  explicit GateBoardLab(std::uint64_t now) : now_(now) {
    install_machine();
    vault_.set_secret("tavrel/agents/automerge", {{"enabled", "true"}, {"reviewer_policy", "other-vendor"}});
    gitlab_.add_user({{"id", 201}, {"username", "tavrel-reviewer-openai"}});
    gitlab_.add_user({{"id", 202}, {"username", "tavrel-reviewer-google"}});
    clock_.set_unix_seconds(now);
  }

  std::string ago(std::uint64_t seconds) const { return seconds_before(now_, seconds); }

  void add_review(std::uint64_t issue, std::uint64_t iid, char head, json mr_fields = json::object(),
                  std::vector<std::string> labels = {"agent::review", "owner::miltrane"}, bool claimed = true) {
    add_board_review(gitlab_, now_, issue, iid, head, std::move(mr_fields), std::move(labels), claimed);
  }

  // A maintainer (user 7, listed as a human authority) put the issue in `agent::ready`.
  void approve_issue(std::uint64_t issue) {
    env_.set("TAVREL_DISPATCH_HUMAN_IDS", "7");
    gitlab_.add_member(kProject, {{"id", 7}, {"username", "ann"}, {"access_level", 40}});
    gitlab_.add_label_event(kProject, issue, {{"id", issue}, {"action", "add"}, {"label", {{"name", "agent::ready"}}},
                                              {"user", {{"id", 7}, {"username", "ann"}}},
                                              {"created_at", ago(6 * 3600)}});
  }

  // "METHOD /route" of each GitLab request so far, the route after the project's part.
  std::vector<std::string> gitlab_log() const {
    std::vector<std::string> log;
    for (const auto& r : gitlab_requests()) {
      std::string line = r.method + " " + r.path.substr(std::string_view("/api/v4").size());
      if (!r.query.empty()) line += "?" + r.query;
      log.push_back(std::move(line));
    }
    return log;
  }

  std::uint64_t now_;
};

}  // namespace tavrel::gate_board
