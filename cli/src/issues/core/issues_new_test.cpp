// `issues new` through the hub against a fake GitLab on loopback HTTPS: the template, the
// refusals before any request, a dry run that needs nothing, and one POST as the person and as
// the machine.

#include "cli/src/issues/core/issues_new.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testing/issues_lab_fixture.hpp"
#include "cli/src/services/loop_gitlab/ready_sections.hpp"

namespace tavrel {
namespace {
using namespace issues_lab;

// Has text under all five required headings, so a test that uses it can fail only for some other
// reason.
const std::string kReadyBody =
    "## Goal\nFile issues.\n## Non-goals\nNone of the board.\n## Allowed paths\ncli/src/issues/\n"
    "## Verification plan\nctest -R issues\n## Tier hint\n1, small\n";

class IssuesNewTest : public IssuesLab {
 protected:
  // M01 and M02 each name one active milestone, M03 is closed, and M04 is shared by two titles.
  // The tests below rely on these ids and on that ambiguity.
  IssuesNewTest() {
    gitlab_.add_milestone("g/p", {{"id", 41}, {"title", "M01 intake"}, {"due_date", "2030-01-01"}});
    gitlab_.add_milestone("g/p", {{"id", 42}, {"title", "M02 later"}});
    gitlab_.add_milestone("g/p", {{"id", 43}, {"title", "M03 done"}, {"state", "closed"}});
    gitlab_.add_milestone("g/p", {{"id", 44}, {"title", "M04 one"}});
    gitlab_.add_milestone("g/p", {{"id", 45}, {"title", "M04 two"}});
  }
  // Goes through the whole `issues` command, parser included, with `input` as standard input.
  // Tests that compare the plain text pass false for `json_output`.
  Outcome run(Args args, std::string input = "", bool json_output = true) {
    args.insert(args.begin(), "new");
    return run_issues(std::move(args), std::move(input), json_output);
  }
};

TEST_F(IssuesNewTest, TemplateIsPrintedWholeWhateverElseIsGiven) {
  // The unknown owner and the missing milestone would each be refused in a normal run; success
  // shows that the template is printed before those checks.
  ASSERT_TRUE(run({"--template", "--dry-run", "--title", "t", "--owner", "nobody"}, "never read", false));
  // The size is pinned as well, because comparing with new_issue_template() alone would still pass
  // if the template itself were cut short. An edit to the template has to update this number.
  EXPECT_EQ(out_text_.text().size(), 1214u);
  EXPECT_EQ(out_text_.text(), new_issue_template());
  ASSERT_TRUE(run({"--template"}));
  EXPECT_EQ(result(), json({{"template", new_issue_template()}}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(IssuesNewTest, RefusalsComeBeforeAnyRequest) {
  // The unfilled template serves as a body: its headings are there but empty, so all five have to
  // be reported as missing.
  env_.temp().write("template.md", std::string(new_issue_template()));
  // The byte 0xE9 followed by a line break is not valid UTF-8. The rest of the body is ready, so
  // the encoding is the only thing to refuse.
  env_.temp().write("latin1.md", kReadyBody + "caf\xe9\n");
  const std::string no_file = env_.temp().file("absent.md").string();
#ifndef _WIN32
  // `--body-file <(...)`: a pipe, which the reader refuses before it waits on it.
  const std::string fifo = env_.temp().file("body.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
  const json all_five = {"Goal", "Non-goals", "Allowed paths", "Verification plan", "Tier hint"};
  // Leaves out --owner on purpose: each case adds its own, good or bad.
  const Args base = {"--title", "T", "--milestone", "M01"};
  auto with = [&](Args more) {
    Args args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // A null `data` stands for an error that carries none; the loop maps an absent value to null
  // before comparing.
  struct Case {
    Args args;
    std::string message;
    std::string hint;
    json data;
  } cases[] = {
      {with({"--owner", "Portal"}), "unknown owner Portal; the areas are corvexa, portal, miltrane",
       "--owner corvexa|portal|miltrane", nullptr},
      {with({"--owner", "portal", "--owner=-x", "--owner", "nope"}),
       "unknown owner -x; the areas are corvexa, portal, miltrane", "--owner corvexa|portal|miltrane", nullptr},
      {with({"--owner", "portal", "--severity", "p1"}), "unknown severity p1; use P0, P1, P2, P3",
       "--severity P0|P1|P2|P3", nullptr},
      {with({"--owner", "portal", "--severity", "P4"}), "unknown severity P4; use P0, P1, P2, P3",
       "--severity P0|P1|P2|P3", nullptr},
      {with({"--owner", "portal", "--body-file", no_file}),
       "cannot read the body: No such file or directory", "--body-file <file>", nullptr},
#ifndef _WIN32
      {with({"--owner", "portal", "--body-file", fifo}), "cannot read the body: a FIFO, not a regular file",
       "--body-file <file>", nullptr},
#endif
      {with({"--owner", "portal", "--body-file", env_.temp().file("latin1.md").string()}),
       "cannot read the body: the text is not UTF-8", "--body-file <file>", nullptr},
      {with({"--owner", "portal", "--body-file", env_.temp().file("template.md").string()}),
       "the body lacks or leaves empty: Goal, Non-goals, Allowed paths, Verification plan, Tier hint; the loop "
       "would hold the issue as needs-spec",
       "start from `tavrel issues new --template`", {{"missing", all_five}}},
      // Standard input is the body when no file is named.
      {with({"--owner", "portal"}),
       "the body lacks or leaves empty: Goal, Non-goals, Allowed paths, Verification plan, Tier hint; the loop "
       "would hold the issue as needs-spec",
       "start from `tavrel issues new --template`", {{"missing", all_five}}},
  };
  // With a person signed in, the empty request log at the end shows that the checks came first,
  // not that credentials were lacking.
  sign_in_person();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Only the last case gets as far as reading this input. Its one heading holds nothing but a
    // comment, which counts as empty, so Goal is reported missing along with the other four.
    Outcome outcome = run(c.args, "## Goal\n<!-- only a comment -->\n");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.hint);
    EXPECT_EQ(outcome.error().data.value_or(nullptr), c.data);
    EXPECT_EQ(out_text_.text(), "");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Calls the handler directly with hand-built arguments, so the parser cannot refuse them first.
// The third case also has an unknown severity, P9, yet the missing owner is what gets reported,
// because owners are checked before severities.
TEST_F(IssuesNewTest, TheHandlerRepeatsTheParsersChecks) {
  const Env env = env_.build();
  LocalRunner runner(env);
  Services services{clock_, runner, curl_client_factory()};
  out_.emplace(out_text_, err_text_, true);
  RunContext ctx{*out_, env, env_.config_dir(), services};
  struct Case {
    NewArgs args;
    std::string message;
    std::string hint;
  } cases[] = {
      {NewArgs{.title = "T", .owner = {"portal"}}, "--title and --milestone are required", "--template"},
      {NewArgs{.milestone = "M01", .owner = {"portal"}}, "--title and --milestone are required", "--template"},
      {NewArgs{.title = "T", .milestone = "M01", .severity = "P9"}, "at least one --owner is required",
       "--owner portal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome outcome = run_issues_new(c.args, ctx);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.hint);
  }
}

TEST_F(IssuesNewTest, LabelsKeepTheirOrderAndAppearOnce) {
  struct Case {
    std::vector<std::string> owners;
    std::optional<std::string> severity;
    bool ready, hold;
    std::vector<std::string> want;
  } cases[] = {
      {{"portal", "corvexa", "portal"}, std::nullopt, false, false, {"owner::portal", "owner::corvexa"}},
      {{"miltrane"}, "P1", true, false, {"owner::miltrane", "severity::P1", "agent::ready"}},
      {{"corvexa"}, "P0", false, true, {"owner::corvexa", "severity::P0", "agent::hold"}},
  };
  // Comparing std::expected with a plain vector is true only when it holds a value and that value
  // is equal, so a refusal fails the test too.
  for (const auto& c : cases) EXPECT_EQ(build_new_issue_labels(c.owners, c.severity, c.ready, c.hold), c.want);
}

TEST_F(IssuesNewTest, DryRunNeedsNoCredentialsAndNoNetwork) {
  // Both addresses lead to a closed port, so an attempt to reach the portal or GitLab would fail.
  // Nobody is signed in either, and M99 matches no milestone: the run succeeds only if none of
  // these is needed.
  env_.set("TAVREL_PORTAL", closed_port_url()).set("TAVREL_GITLAB_URL", closed_port_url() + "/");
  const Args args = {"--title", "Split \"the\" report", "--milestone", "M99", "--owner", "portal", "--owner",
                     "corvexa", "--severity", "P1", "--ready", "--dry-run"};
  ASSERT_TRUE(run(args, kReadyBody, false));
  // The text form puts quotes around the title without escaping those inside it.
  EXPECT_EQ(out_text_.text(), "dry run: would file \"Split \"the\" report\" with owner::portal, owner::corvexa, "
                              "severity::P1, agent::ready\n");
  ASSERT_TRUE(run(args, kReadyBody));
  EXPECT_EQ(result(), json({{"dry_run", true},
                            {"title", "Split \"the\" report"},
                            {"milestone", "M99"},
                            {"labels", {"owner::portal", "owner::corvexa", "severity::P1", "agent::ready"}}}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(vault_.logins(), 0);
}

TEST_F(IssuesNewTest, FilesOnceAsThePerson) {
  sign_in_person();
  // The leading spaces and trailing blank lines would reveal any trimming on the way to GitLab.
  const std::string body = "  " + kReadyBody + "\n\n";  // used exactly as read
  ASSERT_TRUE(run({"--project", "g/p", "--title", "File it", "--milestone", "M01", "--owner", "portal",
                   "--severity", "P2", "--hold"},
                  body, false));
  EXPECT_EQ(out_text_.text(), "#1 https://gitlab.lab.test/g/p/-/issues/1\n");
  // The log also holds the milestone lookup, so the POSTs are picked out before they are counted.
  std::vector<testing::RecordedRequest> posts;
  for (const auto& r : gitlab_requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/api/v4/projects/g/p/issues");
  // The prefix M01 has become id 41, and the labels travel as one comma-separated string without
  // spaces.
  EXPECT_EQ(json::parse(posts[0].body), json({{"title", "File it"},
                                              {"description", body},
                                              {"labels", "owner::portal,severity::P2,agent::hold"},
                                              {"milestone_id", 41}}));
  // Read back from the fake GitLab, to show whose account filed the issue and that the id led to
  // the intended milestone.
  const json filed = gitlab_.issue_now("g/p", 1);
  EXPECT_EQ(filed["author"]["username"], "tavrel-ann");
  EXPECT_EQ(filed["milestone"]["title"], "M01 intake");
  // A signed-in person files without a vault login; the machine's test below expects one login and
  // one revocation.
  EXPECT_EQ(vault_.logins(), 0);
}

TEST_F(IssuesNewTest, FilesOnceAsTheMachineUnderTheFullTitle) {
  install_machine();
  // No --project is given, so the project has to come from this variable.
  env_.set("TAVREL_DISPATCH_PROJECT", "g/p");
  ASSERT_TRUE(run({"--title", "Bot", "--milestone", "M02", "--owner", "corvexa", "--ready"}, kReadyBody));
  // The result names the milestone by its full title, "M02 later", although only M02 was typed.
  EXPECT_EQ(result(), json({{"iid", 1},
                            {"url", "https://gitlab.lab.test/g/p/-/issues/1"},
                            {"labels", {"owner::corvexa", "agent::ready"}},
                            {"milestone", "M02 later"}}));
  EXPECT_EQ(gitlab_.issue_now("g/p", 1)["author"]["username"], "tavrel-agent");
  EXPECT_EQ(vault_.logins(), 1);
  EXPECT_EQ(vault_.revocations(), 1);
  int posts = 0;
  for (const auto& r : gitlab_requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1);
}

// Matching is stricter than a plain string prefix: M0 begins all five titles yet matches none,
// while M04 matches both "M04 one" and "M04 two" and is refused as ambiguous.
TEST_F(IssuesNewTest, AMilestoneThatNamesNoneOrSeveralFilesNothing) {
  sign_in_person();
  struct Case {
    std::string prefix;
    std::string message;
  } cases[] = {
      {"M03", "no active milestone starts with M03"},  // closed milestones never count
      {"M0", "no active milestone starts with M0"},
      {"M04", "several active milestones start with M04: M04 one, M04 two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    Outcome outcome =
        run({"--project", "g/p", "--title", "T", "--milestone", c.prefix, "--owner", "portal"}, kReadyBody);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.message);
  }
  // Unlike the earlier refusals, these need the milestone list from GitLab, so requests are
  // expected, but only reads.
  for (const auto& r : gitlab_requests()) EXPECT_EQ(r.method, "GET") << r.path;
  EXPECT_TRUE(gitlab_.issues_of("g/p").empty());
}

TEST_F(IssuesNewTest, AFailedCreationIsTheErrorAndNothingElseIsTried) {
  sign_in_person();
  // The milestone lookup still works; only the creation is answered with 503.
  gitlab_.fault("POST", "/issues", Reply{503, R"({"message":"busy"})"});
  Outcome outcome = run({"--project", "g/p", "--title", "T", "--milestone", "M01", "--owner", "portal"}, kReadyBody);
  ASSERT_FALSE(outcome);
  // A failure on the server's side has its own exit code, distinct from the 2 of a usage mistake.
  EXPECT_EQ(outcome.error().code, 7);
  int posts = 0;
  for (const auto& r : gitlab_requests()) posts += r.method == "POST";
  // Exactly one POST: a second try after an unclear failure could file the issue twice.
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(out_text_.text(), "");
}

}  // namespace
}  // namespace tavrel
