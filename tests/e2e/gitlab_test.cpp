// `gitlab`, `links`, `mr open` and `mr show` as a whole process against the fake GitLab behind an
// HTTPS fake portal: the paths and bodies the portal is sent, the texts and records, and the
// refusals that come before any request.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/fake_lab.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the CLI as a child process through the inherited `run` and `result` helpers and compares
// what it prints with what the fake portal received. `checkout` prepares a repository and makes it
// the working directory, so commands given no project or branch can read both from git; `targets`
// turns the server's log into comparable strings. The fake GitLab and that log keep their state
// for a whole test, so the order of steps matters: a disconnect or an opened merge request shapes
// every later answer in the same test.
class GitlabE2eTest : public FakeLabTest {
 protected:
  // Gives the whole log in arrival order, each entry as method, blank and target with the query
  // exactly as sent. Nothing is cleared between commands, so a test that compares the full list
  // has to account for every earlier request too.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // A checkout of group/app on `branch` with one commit of its own.
  fs::path checkout(const std::string& branch) {
    const fs::path clone = make_project_clone(env_, "app", env_.home() / "src/app");
    const Env e = env_.build();
    // The project is read from this address: `mr open` without --project sends `group/app` as the
    // repo because origin ends in `/group/app.git`.
    git_in(clone, e, {"remote", "set-url", "origin", "https://gitlab.lab.test/group/app.git"});
    git_in(clone, e, {"switch", "-q", "-c", branch});
    // An empty commit is enough, since only its subject matters: it becomes the title that `mr
    // open` proposes.
    git_in(clone, e, {"commit", "-q", "--allow-empty", "-m", "Fix the login"});
    env_.cwd(clone);
    return clone;
  }
};

TEST_F(GitlabE2eTest, StatusConnectAndDisconnect) {
  EXPECT_EQ(run({"gitlab", "status"}).out, "connected to https://gitlab.lab.test as ann (api read_user)\n");
  EXPECT_EQ(result({"gitlab", "status"})["data"]["username"], "ann");

  // No graphical session: the browser cannot start, so the address is printed.
  EXPECT_EQ(result({"gitlab", "connect"})["data"],
            json({{"opened", false}, {"url", "https://portal.lab.test/gitlab/consent/c1"}}));
  EXPECT_EQ(run({"gitlab", "connect", "--no-open"}).out,
            "open this page and accept (it is yours alone, for 10 minutes): https://portal.lab.test/gitlab/consent/c1\n");
  gitlab_.set_connect_url("");
  EXPECT_EQ(run({"gitlab", "connect"}).out, "open this page and accept (it is yours alone, for 10 minutes): \n");

  // Counting before the refused command lets the check below show that the missing --yes stops it
  // without a single request, not merely that it printed a refusal.
  const auto before = server_.requests().size();
  const json refused = result({"gitlab", "disconnect"}, 5);
  EXPECT_EQ(refused["error"], "disconnecting GitLab: not done without --yes");
  EXPECT_EQ(refused["next"], "tavrel gitlab disconnect --yes");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(result({"gitlab", "disconnect", "--yes"})["data"], json({{"disconnected", true}}));
  // Asks the fake itself, so the command cannot pass by only claiming the disconnect.
  EXPECT_TRUE(gitlab_.disconnected());
  EXPECT_EQ(run({"gitlab", "status"}).out, "not connected: connect your GitLab account in the portal\n");

  // Relies on the disconnect above. The portal's own code survives in `data`, while the message is
  // the CLI's wording for a 403.
  const json picker = result({"gitlab", "repos"}, 5);
  EXPECT_EQ(picker["data"]["code"], "gitlab_not_connected");
  EXPECT_EQ(picker["error"],
            "the portal refused /api/gitlab/repos (403): it needs the tavrel-devs group (development routes) or an "
            "operator or admin role (the others)");

  // Without a session every subcommand is exit 4 before anything else, --yes or not.
  env_.set("TAVREL_CONFIG_DIR", env_.temp().file("nobody").string());
  // With a session, `disconnect` without --yes ended with 5 above; here the same words end with 4,
  // which shows that the session is checked before the confirmation.
  for (const auto& args : std::vector<std::vector<std::string>>{{"gitlab", "disconnect"}, {"gitlab", "status"}, {"links"}})
    EXPECT_EQ(run(args).exit_code, 4) << args.back();
}

TEST_F(GitlabE2eTest, PickersSendTheirQueriesEncoded) {
  // The blank in the second branch name is there to show up as `%20` in the query.
  gitlab_.add_repo("group/app", "main", {"main", "my fix"});
  gitlab_.add_repo("group/tools", "trunk");
  // The path is padded to 48 characters and a blank follows: `group/app` is 9 long and gets 39,
  // `group/tools` is 11 long and gets 37.
  EXPECT_EQ(run({"gitlab", "repos"}).out,
            "group/app" + std::string(39, ' ') + " main\ngroup/tools" + std::string(37, ' ') + " trunk\n");
  // An empty search is not the same as none: it is sent as `search=` and still lists both
  // repositories.
  EXPECT_EQ(result({"gitlab", "repos", "--search", ""})["data"]["repos"].size(), 2u);
  EXPECT_EQ(run({"gitlab", "branches", "--repo", "group/app", "--search", "my fix"}).out, "my fix\n");
  EXPECT_EQ(run({"gitlab", "branches", "--repo", "group/app"}).out, "main (default)\nmy fix\n");
  EXPECT_EQ(run({"gitlab", "mrs", "--repo", "group/app"}).out, "\n");
  // Five commands, five requests, in the order run. The slash inside a repo value has to become
  // `%2F`.
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/gitlab/repos", "GET /api/gitlab/repos?search=",
                                                 "GET /api/gitlab/branches?repo=group%2Fapp&search=my%20fix",
                                                 "GET /api/gitlab/branches?repo=group%2Fapp",
                                                 "GET /api/gitlab/merge-requests?repo=group%2Fapp"}));
  // Usage errors end with 2: a command group without a subcommand, or `branches` without its
  // --repo.
  for (const auto& args : std::vector<std::vector<std::string>>{{"gitlab"}, {"gitlab", "branches"}, {"mr"}})
    EXPECT_EQ(run(args).exit_code, 2);
}

// A refusal reads as the portal client maps it: the body's "error" as the message, the status's
// own next step, never the portal's "next" nor the role wording that `links` uses.
TEST_F(GitlabE2eTest, RefusalsKeepTheStatusMapping) {
  struct Case {
    std::vector<std::string> args;
    std::string method;
    std::string path;
    Reply reply;
    // The exit code expected of the process: 5 for the 403 and 404 answers, 7 for the 503.
    int code;
    std::string error;
    std::string next;
  };
  // The bodies differ on purpose. `{}` has no message, so the CLI supplies its own; the 404 has
  // both `error` and `next`, and only `error` comes through; the last has `next` alone, which must
  // not replace the CLI's step. That case names project and branch, so it needs no checkout.
  const Case cases[] = {
      {{"gitlab", "status"}, "GET", "/api/gitlab/status", Reply{403, "{}"}, 5,
       "the portal refused /api/gitlab/status (403): it needs the tavrel-devs group (development routes) or an "
       "operator or admin role (the others)",
       "ask an admin for the group or role this route needs (tavrel-devs for development routes)"},
      {{"gitlab", "repos"}, "GET", "/api/gitlab/repos", Reply{404, R"({"error":"no such picker","next":"ask the portal"})"}, 5,
       "no such picker", "tavrel env ls"},
      {{"gitlab", "connect"}, "GET", "/api/gitlab/connect", Reply{503, "{}"}, 7,
       "/api/gitlab/connect: the portal answered 503 Service Unavailable", "try again in a minute; if it persists tell the portal's admins"},
      {{"mr", "open", "--project", "group/app", "--branch", "7-fix"}, "POST", "/api/gitlab/merge-requests",
       Reply{403, R"({"next":"ask the portal"})"}, 5,
       "the portal refused /api/gitlab/merge-requests (403): it needs the tavrel-devs group (development routes) or "
       "an operator or admin role (the others)",
       "ask an admin for the group or role this route needs (tavrel-devs for development routes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // This reply takes the place of the fake GitLab's own for the route. Each case has a different
    // path, so none disturbs another.
    server_.on(c.method, c.path, c.reply);
    const json failed = result(c.args, c.code);
    EXPECT_EQ(failed["error"], c.error);
    EXPECT_EQ(failed["next"], c.next);
  }
}

TEST_F(GitlabE2eTest, LinksListThePortalsTools) {
  server_.on("GET", "/api/links", Reply{200, R"({"links":[{"id":"gitlab","url":"https://gitlab.lab.test","name":"GitLab"}]})"});
  EXPECT_EQ(run({"links"}).out, "gitlab           https://gitlab.lab.test\n");
  // Registering the route again replaces the first answer. An empty list prints words here,
  // whereas the merge request picker prints just a newline.
  server_.on("GET", "/api/links", Reply{200, R"({"links":[]})"});
  EXPECT_EQ(run({"links"}).out, "no links\n");
}

TEST_F(GitlabE2eTest, MrOpenProposesTheBranchOnceAndShowFindsIt) {
  checkout("7-fix");
  EXPECT_EQ(run({"mr", "open"}).out,
            "opened !31 Fix the login\n  https://gitlab.lab.test/group/app/-/merge_requests/31\n");
  // The branch already has its merge request, so `created` is false, yet the new options are still
  // sent, as the second body shows.
  const json again = result({"mr", "open", "--draft", "--description", ""});
  EXPECT_EQ(again["data"]["created"], false);
  const auto bodies = gitlab_.merge_request_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Comparing the whole object also proves that `description` is absent when the option is not
  // given; the second body has it as an empty string because the option was given empty.
  EXPECT_EQ(bodies[0], json({{"branch", "7-fix"}, {"draft", false}, {"repo", "group/app"}, {"title", "Fix the login"}}));
  EXPECT_EQ(bodies[1]["description"], "");
  EXPECT_EQ(bodies[1]["draft"], true);
  EXPECT_EQ(run({"mr", "open"}).out, "already open: !31 Fix the login\n  https://gitlab.lab.test/group/app/-/merge_requests/31\n");

  // Gives !31 the merge status, pipeline and failed job that `show` prints after the title and
  // address.
  gitlab_.set_merge_request_view("group/app", 31, json::parse(R"({"merge_status":"cannot_be_merged",
      "pipeline":{"id":900,"status":"failed","web_url":"https://gitlab.lab.test/p/900"},
      "failed_jobs":[{"id":5,"name":"unit","stage":"test","failure_reason":"script_failure","web_url":"https://gitlab.lab.test/j/5"}]})"));
  const std::string shown =
      "!31 Fix the login [opened, cannot_be_merged]\n  https://gitlab.lab.test/group/app/-/merge_requests/31\n"
      "pipeline #900 failed\n  https://gitlab.lab.test/p/900\n"
      "  failed: unit (test) script_failure\n    https://gitlab.lab.test/j/5\n";
  EXPECT_EQ(run({"mr", "show"}).out, shown);
  // A target names the merge request by number; --branch is then ignored.
  EXPECT_EQ(run({"mr", "show", "/group/app/!+31", "--branch", "other"}).out, shown);
  // Taken before the next command adds to the log, so the last two entries belong to the two
  // `show` runs: first by branch, then by number with no branch in the query.
  const auto sent = targets();
  EXPECT_EQ(sent[sent.size() - 2], "GET /api/gitlab/merge-request?repo=group%2Fapp&branch=7-fix");
  EXPECT_EQ(sent.back(), "GET /api/gitlab/merge-request?repo=group%2Fapp&iid=31");
  EXPECT_EQ(result({"mr", "show", "group/app!99"}, 5)["error"], "no open merge request for that branch");
}

// An answer that names no merge request (no body, or without "merge_request") is no merge
// request opened: an unexpected answer, exit 1, never "already open".
TEST_F(GitlabE2eTest, MrOpenWhoseAnswerNamesNoMergeRequestFails) {
  checkout("7-fix");
  // The second reply matters most: `created` is false, which alone would read as an already open
  // merge request.
  for (const Reply& reply : {Reply{201, ""}, Reply{200, R"({"created":false})"}, Reply{200, R"({"merge_request":null})"}}) {
    SCOPED_TRACE(reply.body);
    server_.on("POST", "/api/gitlab/merge-requests", reply);
    const json failed = result({"mr", "open"}, 1);
    EXPECT_EQ(failed["error"],
              "/api/gitlab/merge-requests: unexpected answer (no \"merge_request\" object): is the CLI older than the portal?");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["data"], json());
  }
}

TEST_F(GitlabE2eTest, TargetsAreSettledBeforeTheSession) {
  const fs::path clone = checkout("7-fix");
  env_.set("TAVREL_CONFIG_DIR", env_.temp().file("nobody").string());
  // With neither a session nor a branch, exit 2 rather than 4 proves that the target is worked out
  // first.
  git_in(clone, env_.build(), {"switch", "-q", "--detach"});
  const json detached = result({"mr", "open"}, 2);
  EXPECT_EQ(detached["error"], "no branch checked out (detached HEAD?)");
  EXPECT_EQ(detached["next"], "git switch <branch>, or pass --branch <name>");
  EXPECT_EQ(result({"mr", "show", "group/app!"}, 2)["error"], "\"group/app!\": expected group/project!<iid>");
  // Naming the branch settles the target, as the project still comes from origin, so now the
  // missing session is what stops the run.
  EXPECT_EQ(result({"mr", "open", "--branch", "7-fix"}, 4)["code"], 4);

  env_.cwd(env_.temp().path());
  EXPECT_EQ(result({"mr", "show"}, 2)["error"], "this directory is not a checkout with a GitLab origin");
  // Covers all the runs so far in this test: neither the target errors nor the missing session
  // sent anything.
  EXPECT_TRUE(server_.requests().empty());

  // Outside a checkout with both given: no git for them, and the title goes as null.
  env_.set("TAVREL_CONFIG_DIR", env_.config_dir().string());
  EXPECT_EQ(result({"mr", "open", "--project", "group/app", "--branch", "7-fix"})["data"]["created"], true);
  EXPECT_EQ(gitlab_.merge_request_bodies().back()["title"], json());
}

}  // namespace
}  // namespace tavrel::testing
