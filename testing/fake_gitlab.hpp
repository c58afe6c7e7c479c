#pragma once
// The lab's GitLab as the program meets it, played on a loopback server: GitLab's own REST API
// for the issue lookup of `work` and `fix` and for the watches' alert issues and CI reads (with
// the person's token; testing/fake_programs/watches/glab turns glab's command lines into these
// requests), and the portal's GitLab routes under /api/gitlab that act with the person's
// connected account (status, connect, disconnect, the pickers, and merge requests opened once
// per branch). Routes a test adds itself for a path win over these.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

class FakeGitlab {
 public:
  /// Takes over /api/v4/projects/ and /api/gitlab/ of `server`.
  explicit FakeGitlab(LoopbackServer& server);
  /// Lets a held request go (it is answered 503) and waits for it to leave.
  ~FakeGitlab();
  FakeGitlab(const FakeGitlab&) = delete;
  FakeGitlab& operator=(const FakeGitlab&) = delete;

  /// The token GitLab's REST API accepts as "Bearer <token>" (default "glpat-person").
  void accept_token(std::string token);
  /// An issue of `project` answered at GET /api/v4/projects/<encoded project>/issues/<iid>;
  /// `iid` and `web_url` are added when the issue lacks them.
  void add_issue(std::string_view project, std::uint64_t iid, nlohmann::json issue);

  /// The GitLab user the accepted token belongs to (default id 100, "tavrel-agent"): the
  /// author of the notes POSTed with it, and the answer of GET /api/v4/user.
  void set_token_user(nlohmann::json user);
  /// A note on issue `iid` of `project`; its "id" is the next one when it has none, "system"
  /// false when missing. Notes are listed in the order added, paged by `per_page` and `page`.
  /// Returns the note's id.
  std::uint64_t add_note(std::string_view project, std::uint64_t iid, nlohmann::json note);
  /// Replaces the body of note `id` of issue `iid`, as a person's edit does.
  void edit_note(std::string_view project, std::uint64_t iid, std::uint64_t id, std::string body);
  /// The notes of issue `iid` as they stand.
  std::vector<nlohmann::json> notes(std::string_view project, std::uint64_t iid) const;
  /// The issue as it stands (labels changed by PUTs included); null when unknown.
  nlohmann::json issue_now(std::string_view project, std::uint64_t iid) const;
  /// Every issue of `project` as it stands (created by POST /issues, retitled, rewritten or
  /// closed by PUTs), by number.
  std::vector<nlohmann::json> issues_of(std::string_view project) const;
  /// The bodies of the PUTs of issues, in order, exactly as received.
  std::vector<std::string> issue_puts() const;
  /// A merge request of `project` (its "iid" and "state" default to the next number and
  /// "opened"), listed by GET /merge_requests (state, "all" for any, author_id and author_username filter) and
  /// answered by GET /merge_requests/<iid>.
  void add_merge_request(std::string_view project, nlohmann::json merge_request);
  /// A pipeline of `project`, listed by GET /pipelines in the order added (one with a "source"
  /// only when the query asks for that source or for none). Listings asked for a `page` answer
  /// that page of `per_page` (20 by default), with GitLab's pagination headers (X-Page,
  /// X-Next-Page empty on the last page, X-Total-Pages, ...); /issues also takes state=all and iids[].
  void add_pipeline(std::string_view project, nlohmann::json pipeline);
  /// A job of pipeline `pipeline_id` with its trace: GET /pipelines/<id>/jobs and GET
  /// /jobs/<job id>/trace.
  void add_job(std::string_view project, std::uint64_t pipeline_id, nlohmann::json job, std::string trace);
  /// A file of job `job_id`'s artifacts, answered at GET /jobs/<id>/artifacts/<path>.
  void add_artifact(std::string_view project, std::uint64_t job_id, std::string_view path, std::string text);
  /// A label event of issue `iid`, listed by GET /issues/<iid>/resource_label_events (an issue
  /// added without events lists none; an unknown one answers 404).
  void add_label_event(std::string_view project, std::uint64_t iid, nlohmann::json event);
  /// From now on the label events a PUT makes carry "created_at" `created_at` (without it they
  /// carry none).
  void stamp_label_events(std::string created_at = "2027-01-15T08:00:00Z");
  // --- Several users, milestones and main's branch ---------------------------------------
  /// One more token GitLab accepts, belonging to `user` (an object with "id" and "username"):
  /// requests with it act as that user (notes, new issues, PUTs, GET /user), so a test "is" a
  /// Maintainer or the bot by the token it signs in with.
  void add_token(std::string token, nlohmann::json user);
  /// A milestone of `project` ("id" defaults to the next number, "state" to "active"), listed
  /// by GET /milestones (the `state` query filters) and set on issues POSTed with its
  /// "milestone_id"; GET /issues takes `milestone=<title>`.
  void add_milestone(std::string_view project, nlohmann::json milestone);
  /// GET /repository/branches/<name> answers `branch` (unknown branches answer 404).
  void set_branch(std::string_view project, std::string name, nlohmann::json branch);

  /// From now on `method` on `route` (the part after the encoded project, e.g. "/issues/3/notes")
  /// answers `reply` instead: a status, `Retry-After`, a delay, an HTML page, a body cut mid-way.
  void fault(std::string method, std::string route, Reply reply);
  /// Ends the fault of `method` on `route`: it is answered as before the fault again.
  void clear_fault(const std::string& method, const std::string& route);
  /// From now on `method` on `route` is carried out as usual, and then answered `reply`: GitLab
  /// that applied a change and lost its answer (a 5xx, a time-out, a body cut short).
  void fault_after_applying(std::string method, std::string route, Reply reply);

  /// Serves the bare repository `bare` as https://<server>/<project>.git for clones and fetches,
  /// through git's own git-http-backend.
  void serve_repository(std::string_view project, const std::filesystem::path& bare);
  /// From now on the served repositories answer 401 (asking for Basic auth) unless a request
  /// carries "Authorization: Basic" with exactly this user name and password, as GitLab does
  /// for a private project.
  void require_basic_auth(std::string username, std::string password);

  /// Whether the person's GitLab account is connected to the portal (default true). When it is
  /// not, the pickers and the merge-request routes refuse with 403 and code "gitlab_not_connected".
  void set_connected(bool connected);
  /// Replaces the answer of GET /api/gitlab/status (default: connected as "ann").
  void set_status(nlohmann::json status);
  /// The consent page GET /api/gitlab/connect names (an empty text: no "url" at all).
  void set_connect_url(std::string url);
  /// A project the account sees, with its default branch and its branches.
  void add_repo(std::string path, std::string default_branch, std::vector<std::string> branches = {});
  /// The next POSTs of /api/gitlab/merge-requests answer `status` with a refusal, `times` times.
  void refuse_merge_requests(int status, int times = 1);
  /// Sets what GET /api/gitlab/merge-request adds for merge request `iid` of `project`
  /// (state, merge_status, pipeline, failed_jobs).
  void set_merge_request_view(std::string_view project, std::uint64_t iid, nlohmann::json view);

  /// Every merge request made so far, as the portal returned it, oldest first.
  std::vector<nlohmann::json> merge_requests() const;
  /// The bodies of the POSTs of /api/gitlab/merge-requests, in order.
  std::vector<nlohmann::json> merge_request_bodies() const;
  /// Whether POST /api/gitlab/disconnect was received.
  bool disconnected() const;

 private:
  struct MergeRequest {
    std::string project;
    nlohmann::json record;
    nlohmann::json view;
  };

  Reply issue(const RecordedRequest& request);
  Reply issue_route(const std::string& project, const std::string& route, const RecordedRequest& request);
  Reply portal(const RecordedRequest& request);
  Reply open_merge_request(const RecordedRequest& request);
  Reply show_merge_request(const std::map<std::string, std::string>& query);
  nlohmann::json listed_repos(const std::optional<std::string>& search) const;

  LoopbackServer& server_;
  mutable std::mutex mutex_;
  std::string token_ = "glpat-person";
  std::optional<std::string> basic_auth_;  // "Basic <base64(user:password)>"
  nlohmann::json token_user_ = {{"id", 100}, {"username", "tavrel-agent"}};
  std::map<std::string, std::vector<nlohmann::json>> notes_;  // "<project>#<iid>"
  std::uint64_t next_note_id_ = 1;
  std::vector<std::string> issue_puts_;
  std::map<std::string, Reply> faults_;  // "<method> <route>"
  std::map<std::string, Reply> faults_after_;  // "<method> <route>", answered once carried out
  std::map<std::string, std::vector<nlohmann::json>> project_mrs_;        // project
  std::map<std::string, std::vector<nlohmann::json>> pipelines_;          // project
  std::map<std::string, std::vector<nlohmann::json>> jobs_;               // "<project>#<pipeline>"
  std::map<std::string, std::string> traces_;                             // "<project>#<job>"
  std::map<std::string, std::string> artifacts_;                          // "<project>#<job>/artifacts/<path>"
  std::map<std::string, std::vector<nlohmann::json>> label_events_;       // "<project>#<iid>"
  std::map<std::string, nlohmann::json> tokens_;                          // token -> user
  std::map<std::string, std::vector<nlohmann::json>> milestones_;         // project
  std::uint64_t next_milestone_id_ = 1;
  std::map<std::string, nlohmann::json> branches_;                        // "<project>#<name>"
  std::uint64_t next_label_event_id_ = 1;
  /// The user the request's bearer token belongs to; none when GitLab refuses the token.
  std::optional<nlohmann::json> acting_user(const RecordedRequest& request) const;

  std::map<std::string, nlohmann::json> issues_;  // "<project>#<iid>"
  bool connected_ = true;
  std::optional<nlohmann::json> status_;
  std::string connect_url_ = "https://portal.lab.test/gitlab/consent/c1";
  struct Repo {
    std::string path;
    std::string default_branch;
    std::vector<std::string> branches;
  };
  std::vector<Repo> repos_;
  std::vector<MergeRequest> merge_requests_;
  std::vector<nlohmann::json> bodies_;
  int refuse_status_ = 0;
  int refuse_times_ = 0;
  bool disconnected_ = false;
  std::string base_url_;

  // --- Members, issue links, closing merge requests and state events ---------------------
  // What the select phase reads of an issue beyond its labels. Every route here goes through
  // `fault` like the others; lists are paged by `page` and `per_page` when the query names a page.
 public:
  /// A member of `project` ("id", "username", "access_level"), answered at GET
  /// /members/all/<id>; any other user answers 404, as a non-member does.
  void add_member(std::string_view project, nlohmann::json member);
  /// A link of issue `iid` as GET /issues/<iid>/links lists it (the linked issue's fields with
  /// "link_type"); an issue added without links lists none.
  void add_issue_link(std::string_view project, std::uint64_t iid, nlohmann::json link);
  /// A merge request listed by GET /issues/<iid>/closed_by.
  void add_closed_by(std::string_view project, std::uint64_t iid, nlohmann::json merge_request);
  /// A state event listed by GET /issues/<iid>/resource_state_events; PUTs that close or reopen
  /// the issue add one as the acting user ("id" the next number when missing).
  void add_state_event(std::string_view project, std::uint64_t iid, nlohmann::json event);

 private:
  std::optional<Reply> trust_route(const std::string& project, const std::string& route,
                                   const std::map<std::string, std::string>& query);
  void record_state_event(const std::string& key, std::string_view state, const nlohmann::json& user);
  std::map<std::string, nlohmann::json> members_;             // "<project>#<user id>"
  std::map<std::string, std::vector<nlohmann::json>> links_;  // "<project>#<iid>"
  std::map<std::string, std::vector<nlohmann::json>> closed_by_;
  std::map<std::string, std::vector<nlohmann::json>> state_events_;
  std::uint64_t next_state_event_id_ = 1;

  // --- Project labels --------------------------------------------------------------------
 public:
  /// A label of `project`, answered at GET /labels/<name> (404 when unknown); POST /labels adds
  /// one (409 when the name exists).
  void add_project_label(std::string_view project, nlohmann::json label);
  /// The labels of `project` as they stand, in the order added.
  std::vector<nlohmann::json> project_labels(std::string_view project) const;

 private:
  std::optional<Reply> label_route(const std::string& project, const std::string& route,
                                   const RecordedRequest& request);
  std::map<std::string, std::vector<nlohmann::json>> project_labels_;  // project

  // --- Users by name and a commit's merge requests ---------------------------------------
  // What a dispatcher run reads besides issues: the bot found by its user name, and the merge
  // request that brought a commit of main.
 public:
  /// A user listed by GET /users?username=<name> and answered at GET /users/<id> (the users of
  /// the tokens are listed too).
  void add_user(nlohmann::json user);
  /// A merge request listed by GET /repository/commits/<sha>/merge_requests.
  void add_commit_merge_request(std::string_view project, std::string_view sha, nlohmann::json merge_request);

 private:
  void serve_users();
  std::optional<Reply> commit_route(const std::string& project, const std::string& route);
  std::vector<nlohmann::json> users_;
  std::map<std::string, std::vector<nlohmann::json>> commit_mrs_;  // "<project>@<sha>"

  // --- Commit statuses, merge-request changes, notes and closes, the branch's commits -----
  // What the loop's delivery evidence and self-healing write and read of a merge request.
 public:
  /// A commit of `project` ("id" its sha), listed newest first by GET /repository/commits in the
  /// order added (`per_page` applies); its sha then has commit statuses.
  void add_commit(std::string_view project, nlohmann::json commit);
  /// A status of commit `sha` (which becomes known), listed by GET
  /// /repository/commits/<sha>/statuses (the `name` query filters); POST /statuses/<sha> adds
  /// one as the acting user ("status" from "state"), and both answer 404 for an unknown sha.
  void add_commit_status(std::string_view project, std::string_view sha, nlohmann::json status);
  /// The statuses of `sha` as they stand.
  std::vector<nlohmann::json> commit_statuses(std::string_view project, std::string_view sha) const;
  /// The answer of GET /merge_requests/<iid>/changes (404 until set). POST
  /// /merge_requests/<iid>/notes keeps a note; PUT /merge_requests/<iid> with "state_event"
  /// "close" closes a merge request added with `add_merge_request`.
  void set_merge_request_changes(std::string_view project, std::uint64_t iid, nlohmann::json changes);
  /// The note bodies POSTed on merge request `iid`, in order.
  std::vector<std::string> merge_request_notes(std::string_view project, std::uint64_t iid) const;

 private:
  std::optional<Reply> delivery_route(const std::string& project, const std::string& route,
                                      const RecordedRequest& request);
  std::map<std::string, std::vector<nlohmann::json>> commits_;         // project
  std::map<std::string, std::vector<nlohmann::json>> statuses_;        // "<project>#<sha>"
  std::map<std::string, nlohmann::json> mr_changes_;                   // "<project>#<iid>"
  std::map<std::string, std::vector<std::string>> mr_notes_;           // "<project>#<iid>"
  // --- Review notes on merge requests ----------------------------------------------------
  // What review convergence reads: a merge request's notes, newest first.
 public:
  /// A note on merge request `iid` ("id" the next note number when missing, "system" false),
  /// listed by GET /merge_requests/<iid>/notes (newest first with sort=desc, `per_page` and
  /// `page` apply; a merge request without notes lists none).
  /// Returns the note's id.
  std::uint64_t add_merge_request_note(std::string_view project, std::uint64_t iid, nlohmann::json note);

 private:
  std::optional<Reply> review_route(const std::string& project, const std::string& route,
                                    const RecordedRequest& request);
  std::map<std::string, std::vector<nlohmann::json>> review_notes_;  // "<project>#<iid>"

  // --- The merge gate's reads of one merge request: its notes, diffs and commits ------------
 public:
  /// The answer of GET /merge_requests/<iid><part> for "/diffs" and "/commits" (404 until set).
  void set_merge_request_part(std::string_view project, std::uint64_t iid, std::string part, nlohmann::json answer);
  /// The answer of GET <route>?<query> of `project`, the query as sent once percent-decoded (for
  /// /repository/merge_base, /repository/compare, /repository/commits/<sha>). Without one, a
  /// project whose repository is served (`serve_repository`) has its merge_base and compare
  /// answered by real git on that repository.
  void set_project_answer(std::string_view project, std::string route, std::string query, nlohmann::json answer);

 private:
  std::optional<Reply> gate_route(const std::string& project, const std::string& route, const RecordedRequest& request);
  std::optional<Reply> git_route(const std::filesystem::path& bare, const std::string& route, const std::string& query);
  std::map<std::string, std::filesystem::path> repositories_;  // project -> served bare repository
  std::map<std::string, nlohmann::json> gate_mr_parts_;               // "<project>#<iid><part>"
  std::map<std::string, nlohmann::json> gate_answers_;                // "<project>#<route>?<query>"

  // --- The merging gate's writes: merges, auto-merge, rebases, and notes read back ----------
 public:
  /// From now on a note POSTed on a merge request is also listed by GET .../notes (by the
  /// acting user, created at `created_at`), so a later pass reads what an earlier one wrote; a
  /// merge is then stamped `merged_at` that time too.
  void keep_posted_notes(std::string created_at = "2027-01-15T08:00:00Z");
  /// What PUT /merge_requests/<iid>/rebase leaves: after `reads_in_progress` reads that still
  /// show the rebase running, the head `head`. Without it a rebase leaves the head as it was.
  void set_rebase_result(std::string_view project, std::uint64_t iid, std::string head, int reads_in_progress = 0);
  /// The bodies of PUT /merge_requests/<iid>/merge, in order. A merge (no
  /// merge_when_pipeline_succeeds) of an open merge request at its head marks it merged by the
  /// acting user with merge_commit_sha "merge-<head>"; another head answers 409, a merge request
  /// no longer open 405. Arming sets merge_when_pipeline_succeeds.
  std::vector<nlohmann::json> merge_puts(std::string_view project, std::uint64_t iid) const;
  /// The revert watch's writes: POST /repository/commits/<sha>/revert (on "main" a commit
  /// "Revert …\n\nThis reverts commit <sha>." joins the commits; answers {"id":"revert-<sha>"}),
  /// POST /repository/branches (400 "Branch already exists" the second time), POST
  /// /merge_requests (opened by the acting user) and POST /jobs/<id>/retry, recorded here in
  /// order as "<method> <route>".
  std::vector<std::string> revert_writes(std::string_view project) const;
  /// From now on a revert onto "main" answers `reply` (a revert onto another branch still works).
  void refuse_revert_on_main(Reply reply);

 private:
  std::map<std::string, std::vector<std::string>> revert_writes_;  // project
  std::optional<Reply> main_revert_refusal_;
  std::set<std::string> made_branches_;                             // "<project>#<name>"
  std::optional<Reply> gate_write_route(const std::string& project, const std::string& route,
                                        const RecordedRequest& request);
  std::optional<std::string> posted_note_time_;
  std::optional<std::string> label_event_time_;
  std::map<std::string, std::pair<std::string, int>> rebase_results_;  // "<project>#<iid>"
  std::set<std::string> rebasing_;                                     // "<project>#<iid>"
  std::map<std::string, std::vector<nlohmann::json>> merge_puts_;      // "<project>#<iid>"

  // --- One request held: a client caught in the middle of a step -------------------------
 public:
  /// The next request of `method` on `route` (as for `fault`) whose raw query is exactly `query`
  /// waits, once it has arrived, until `release_held` (or `limit` has passed), and is then
  /// answered as any other, a fault included. One hold at a time.
  void hold_next(std::string method, std::string route, std::string query = "",
                 std::chrono::milliseconds limit = std::chrono::seconds(120));
  /// Waits until the held request has arrived; false on time-out.
  bool wait_until_held(std::chrono::milliseconds timeout) const;
  /// Lets the held request go on.
  void release_held();

 private:
  Reply answer(const RecordedRequest& request);
  struct Hold {
    std::string key;  // "<method> <route>"
    std::string query;
    std::chrono::milliseconds limit{0};
    bool arrived = false;
    bool released = false;
    bool inside = false;
  };
  mutable std::mutex hold_mutex_;
  mutable std::condition_variable hold_changed_;
  std::optional<Hold> hold_;
  bool closing_ = false;
};

}  // namespace tavrel::testing
