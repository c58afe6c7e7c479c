/*
 * Pins down the text and number rules of the `work` commands with tables of inputs and exact
 * expected results, covering references, remote addresses, branch slugs, labels, worktree
 * listings, memory settings and printed blocks. Outside systems are mostly replaced: FakeRunner
 * answers for git, and IssueSite stands in for GitLab and records what was asked of it. A few
 * tests go to the real system instead, with temporary folders, a stub `df` script on PATH and a
 * real attempt to start an agent. Messages are compared in full, so changing the wording in the
 * code means changing it here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/git/git_steps.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/work/agent_memory.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/work/work_checkout.hpp"
#include "cli/src/work/work_labels.hpp"
#include "cli/src/work/work_listing.hpp"
#include "cli/src/work/work_paths.hpp"
#include "cli/src/work/work_reference.hpp"
#include "cli/src/work/work_session.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using nlohmann::json;

// Flattens a reference to "project | host | kind" so that one string comparison checks all its
// parts. A reference without a host shows "-", as in "group/app | - | mr 7".
std::string describe(const WorkReference& r) {
  std::string kind;
  if (const auto* i = std::get_if<IssueRef>(&r.kind)) kind = "issue " + std::to_string(i->iid);
  if (const auto* m = std::get_if<MergeRequestRef>(&r.kind)) kind = "mr " + std::to_string(m->iid);
  if (const auto* b = std::get_if<BranchRef>(&r.kind)) kind = "branch " + b->name;
  return r.project + " | " + r.host.value_or("-") + " | " + kind;
}

TEST(WorkReference, Targets) {
  struct Case {
    std::vector<std::string> words;
    std::string expected;  // describe() of the reference, or the error message
  };
  // The number follows the last "#", so "a#b#12" is issue 12 of "a#b". A port stays with the host,
  // while a query, a fragment and trailing segments such as "/diffs" are dropped. A leading "+" is
  // accepted in "#+5", but zero, a minus sign or trailing letters are refused with the offending
  // text quoted.
  const std::vector<Case> cases = {
      {{"group/sub/app#42"}, "group/sub/app | - | issue 42"},
      {{"group/app!7"}, "group/app | - | mr 7"},
      {{"a#b#12"}, "a#b | - | issue 12"},
      {{"group/app#+5"}, "group/app | - | issue 5"},
      {{"/group/app.git/#3"}, "group/app | - | issue 3"},
      {{"group/app", "feature/login"}, "group/app | - | branch feature/login"},
      {{"https://h:8443/g/app/-/issues/12#note_5"}, "g/app | h:8443 | issue 12"},
      {{"https://h/g/app/-/work_items/12?x=1"}, "g/app | h | issue 12"},
      {{"https://h/g/app/-/merge_requests/3/diffs"}, "g/app | h | mr 3"},
      // A user and password pasted with the address are no part of the host.
      {{"https://oauth2:glpat-Secret@h/g/app/-/issues/12"}, "g/app | h | issue 12"},
      {{"https://glpat-Secret@h:8443/g/app/-/merge_requests/3"}, "g/app | h:8443 | mr 3"},
      {{"https://oauth2:glpat-Secret@/g/app/-/issues/1"}, "https://oauth2:glpat-Secret@/g/app/-/issues/1: no host in this URL"},
      {{"https://h/g/app/-/tree/feature/login"}, "g/app | h | branch feature/login"},
      {{"https://h/g/app/-/tree/feature/login/"}, "g/app | h | branch feature/login"},
      {{"group/app#0"}, "the issue must be a number, not 0"},
      {{"group/app#-3"}, "the issue must be a number, not -3"},
      {{"group/app!12a"}, "the merge request must be a number, not 12a"},
      {{"group/app#3", "main"}, "group/app#3: give either `project#N` or `project branch`"},
      {{}, "give one target (or a project and a branch)"},
      {{"main"},
       "main: not an issue or merge request URL, project#N or project!N (a branch needs its project: "
       "`tavrel work <project> main`)"},
      {{"https://h"}, "https://h: no project in this URL"},
      {{"https://h/-/issues/1"},
       "https://h/-/issues/1: not an issue or merge request URL (\u2026/-/issues/N, \u2026/-/merge_requests/N)"},
      {{"https://h//-/issues/1"}, "the project is empty"},
      // A part that names nothing or climbs out would put the checkout beside ~/src or above it.
      {{"group/..#1"}, "\"group/..\": the project path has an empty, \".\" or \"..\" part"},
      {{"group/.git#1"}, "\"group/.git\": the project path has an empty, \".\" or \"..\" part"},
      {{"./app!2"}, "\"./app\": the project path has an empty, \".\" or \"..\" part"},
      {{"group//app#1"}, "\"group//app\": the project path has an empty, \".\" or \"..\" part"},
      {{"..", "main"}, "\"..\": the project path has an empty, \".\" or \"..\" part"},
      {{"g\\..#1"}, "\"g\\\\..\": the project path has an empty, \".\" or \"..\" part"},
      {{"https://h/g/../-/issues/1"}, "\"g/..\": the project path has an empty, \".\" or \"..\" part"},
      // A GitLab path holds GitLab's names only: Windows joins "D:x" to ~/src as a folder of
      // drive D, and a blank or a line break names no project.
      {{"https://h/g/D:x/-/issues/1"},
       "\"g/D:x\": \"D:x\" is no GitLab group or project name (letters, digits, \"_\", \"-\" and \".\", not beginning "
       "with \"-\")"},
      {{"g/-x#1"}, "\"g/-x\": \"-x\" is no GitLab group or project name (letters, digits, \"_\", \"-\" and \".\", not "
                   "beginning with \"-\")"},
      {{"g/a b", "main"}, "\"g/a b\": \"a b\" is no GitLab group or project name (letters, digits, \"_\", \"-\" and \".\", "
                          "not beginning with \"-\")"},
      {{"g\nx/app#1"}, "\"g\\nx/app\": \"g\\nx\" is no GitLab group or project name (letters, digits, \"_\", \"-\" and "
                        "\".\", not beginning with \"-\")"},
      {{"G_1/sub.x/app-2#4"}, "G_1/sub.x/app-2 | - | issue 4"},
      {{"https://h/g/app/-/tree"},
       "https://h/g/app/-/tree: only issues and merge requests (\u2026/-/issues/N, \u2026/-/merge_requests/N)"},
  };
  for (const Case& c : cases) {
    // The table mixes successes and errors, so the first word is attached to a failure to show
    // which row broke; the row without words needs its own text because c.words[0] would not
    // exist.
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
    auto reference = parse_work_reference(c.words);
    if (reference) {
      EXPECT_EQ(describe(*reference), c.expected);
    } else {
      // Whatever the reason for the refusal, the error has code 2 and offers the usage text as the
      // next step.
      EXPECT_EQ(reference.error().message, c.expected);
      EXPECT_EQ(reference.error().code, 2);
      EXPECT_EQ(reference.error().next, std::string(kWorkUsage));
    }
  }
}

TEST(WorkReference, RemoteAddresses) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"git@h:group/app.git", std::pair{"h", "group/app"}},
      {"https://user@h/group/app.git", std::pair{"h", "group/app"}},
      {"ssh://git@h:2222/group/app.git", std::pair{"h:2222", "group/app"}},
      {"  https://h/group/sub/app/  ", std::pair{"h", "group/sub/app"}},
      {"no-separator", std::nullopt},
      {"https://h/.git", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(repo_path_from_url(c.url), c.expected);
  }
}

// Answers every request with one issue and keeps the address it was asked for.
class IssueSite final : public HttpClientFactory, public HttpClient {
 public:
  // Stays empty until a request is sent, which is how the tests prove that a refusal came before
  // the network was touched.
  std::string asked;
  // The header value of the last request's credential, or empty when the request carried none.
  std::string authorization;
  // A usable issue by default; a test overwrites it before the call to try other answers.
  std::string body = R"({"title":"t"})";
  // The deleter does nothing because the site is a local variable of the test and not owned by the
  // pointer. A client made here must therefore not be used after that variable is gone.
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    return std::shared_ptr<HttpClient>(this, [](HttpClient*) {});
  }
  std::expected<HttpResponse, TransportError> send(const HttpRequest& request) override {
    asked = request.url;
    authorization = request.credential ? request.credential->header_value() : "";
    HttpResponse answer;
    answer.status = 200;
    answer.body = body;
    return answer;
  }
  // An unexpected switch from send() to streaming shows up as a transport error instead of as an
  // empty success.
  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest&, const HeadSink&,
                                                         const ChunkSink&) override {
    return std::unexpected(TransportError{"not streamed"});
  }
};

TEST(WorkTarget, TheIssueAddressCarriesTheProjectAsOneSegment) {
  struct Case {
    const char* project;
    const char* path;
  };
  // The slashes of the project become %2F, so "group/sub/app" fills one path segment. A typed
  // "%2F" has its percent sign escaped again to "%252F" and so cannot turn into a separator. The
  // row with nullptr must be refused.
  const std::vector<Case> cases = {
      {"group/sub/app", "/api/v4/projects/group%2Fsub%2Fapp/issues/5"},
      {"g/my_app.v2", "/api/v4/projects/g%2Fmy_app.v2/issues/5"},
      // A typed project must not end the path early or name another one: what would is refused
      // before anything is asked, and an escape stays text of its piece.
      {"g/a%2F..%2Fb", "/api/v4/projects/g%2Fa%252F..%252Fb/issues/5"},
      {"g/a?x=1", "/api/v4/projects/g%2Fa%3Fx%3D1/issues/5"},
      {"g/a\nb", "/api/v4/projects/g%2Fa%0Ab/issues/5"},
      {"g/../admin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    testing::FakeRunner runner;
    IssueSite site;
    // The setting ends in a slash while the expected address has just one before "api", so the
    // join has to drop the extra one.
    const Env env = testing::EnvBuilder()
                        .set("TAVREL_GITLAB_TOKEN", "tok")
                        .set("TAVREL_GITLAB_URL", "https://gitlab.lab.test/")
                        .build();
    // The lab's host is nullopt here, so TAVREL_GITLAB_URL alone says where the lab's GitLab is.
    auto issue = resolve_work_target(runner, site, env, {}, std::nullopt, "gitlab.lab.test", c.project, 5);
    // A refused project gives code 2, and the empty `asked` shows that no request was made for it.
    if (!c.path) {
      ASSERT_FALSE(issue);
      EXPECT_EQ(issue.error().code, 2);
      EXPECT_EQ(site.asked, "");
      continue;
    }
    ASSERT_TRUE(issue) << issue.error().message;
    EXPECT_EQ(site.asked, std::string("https://gitlab.lab.test") + c.path);
  }
}

// TAVREL_GITLAB_TOKEN is the lab's GitLab token: it goes to the lab's GitLab alone (its host, or
// the address TAVREL_GITLAB_URL names), never to another host an issue's address names; there
// only git's credential for that host is asked.
TEST(WorkTarget, TheLabsTokenGoesOnlyToTheLabsGitLab) {
  struct Case {
    const char* host;
    const char* url_setting;
    const char* sent;  // the Authorization the site got; nullptr: nothing was asked
  };
  // Host names compare without regard to case. In the third row the URL setting wins over the host
  // "other.test": the lab's token is sent, not the "tok-other" that git would have offered.
  // Without that setting the same host gets git's credential.
  const std::vector<Case> cases = {
      {"gitlab.lab.test", nullptr, "Bearer tok-lab"},
      {"GitLab.Lab.Test", nullptr, "Bearer tok-lab"},
      {"other.test", "https://gitlab.lab.test", "Bearer tok-lab"},
      {"other.test", nullptr, "Bearer tok-other"},
      {"unknown.test", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    testing::FakeRunner runner;
    // Git has a password for other.test only and answers the rest with an empty one. An empty
    // password must count as no credential, which makes unknown.test end as not logged in, and
    // "tok-lab" can't have come from git.
    runner.on("git", {"credential", "fill"}, testing::FakeAnswer::ok(std::string("protocol=https\nhost=") + c.host +
                                                                      "\nusername=me\npassword=" +
                                                                      (std::string(c.host) == "other.test" ? "tok-other" : "") + "\n"));
    IssueSite site;
    testing::EnvBuilder builder;
    builder.set("TAVREL_GITLAB_TOKEN", "tok-lab");
    // A nullptr leaves the variable unset, which is a different case from setting it to an empty
    // string.
    if (c.url_setting) builder.set("TAVREL_GITLAB_URL", c.url_setting);
    const Env env = builder.build();
    auto issue = resolve_work_target(runner, site, env, {}, std::optional<std::string>("gitlab.lab.test"), c.host,
                                     "g/app", 5);
    if (!c.sent) {
      ASSERT_FALSE(issue);
      // Without a credential the run stops before sending, so the site is not asked anonymously
      // either.
      EXPECT_EQ(issue.error().code, exit_code::kNotLoggedIn);
      EXPECT_EQ(site.asked, "");
      continue;
    }
    ASSERT_TRUE(issue) << issue.error().message;
    EXPECT_EQ(site.authorization, c.sent);
  }
}

// A whole answer that is not a JSON object with a text title names no title: the run ends with
// exit code 1 and asks for nothing more.
TEST(WorkTarget, AnIssueAnswerWithoutATitleEndsTheRun) {
  // The bodies fail at different depths: text that is no JSON, bytes that are not UTF-8, JSON of
  // the wrong type, and an object whose title is a number. They must end in the same message, and
  // none may throw.
  for (const std::string body : {"<html>not json</html>", "\xff\xfe", "[]", R"({"title":7})"}) {
    SCOPED_TRACE(body);
    testing::FakeRunner runner;
    runner.on_any("git", testing::FakeAnswer::ok());  // no branch of the issue yet
    IssueSite site;
    site.body = body;
    const Env env = testing::EnvBuilder().set("TAVREL_GITLAB_TOKEN", "tok").build();
    const WorkProject project{"app", "/nowhere/src/app", "group/app", "gitlab.lab.test"};
    WorkReference reference;
    reference.project = "group/app";
    reference.kind = IssueRef{5};
    // No title is given by the caller, so choose_work_branch has to get it from the site's answer.
    const std::optional<std::string> title;
    const std::filesystem::path config_dir;
    auto choice = choose_work_branch(runner, project, reference, "origin/main",
                                     BranchInputs{title, site, env, config_dir, "gitlab.lab.test"});
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().message, "issue group/app#5 has no title");
    EXPECT_EQ(choice.error().code, 1);
  }
}

// Covers the names derived from a title or a branch. Slugs keep lowercase ASCII letters and
// digits, turn a run of other characters into one hyphen and have none at the ends; the umlaut in
// the second line therefore disappears along with its hyphen.
TEST(WorkLabels, SlugsBranchesAndLabels) {
  EXPECT_EQ(slugify_title("Fix: login page (again)!"), "fix-login-page-again");
  EXPECT_EQ(slugify_title("\u00c4rger mit Umlauten"), "rger-mit-umlauten");
  EXPECT_EQ(slugify_title(std::string(60, 'a')), std::string(40, 'a'));
  // The whole slug would be longer than 40 characters, and a plain cut would end in "flow-fo". The
  // result goes back to the last whole word and has 37 characters. The run of 60 letters above has
  // no word boundary to go back to and is cut at exactly 40.
  EXPECT_EQ(slugify_title("Implement the new authentication flow for the portal"),
            "implement-the-new-authentication-flow");
  // A title that leaves no slug gives the bare number, without a trailing hyphen.
  EXPECT_EQ(make_issue_branch_name(5, "___"), "5");
  EXPECT_EQ(make_issue_branch_name(12, "Fix login"), "12-fix-login");

  struct Case {
    const char* repo;
    const char* branch;
    const char* legacy;
    const char* label;
  };
  // The legacy name joins repo and branch with a hyphen in lowercase, and puts "w-" before a name
  // starting with a digit. In the three rows below the first, the label adds a hyphen and 16 hex
  // digits. That leaves 15 of the 32 bytes for readable text, which "api-feature-abc" fills
  // exactly.
  const std::vector<Case> cases = {
      {"api", "12-fix-login", "api-12-fix-login", "api-12-fix-login"},
      {"web-app", "7-x", "web-app-7-x", "web-app-7-x-42a912944f769725"},
      {"api", "Feature/ABC", "api-feature-abc", "api-feature-abc-35ca09d5063b874b"},
      {"3d", "x", "w-3d-x", "w-3d-x-4ba96ccdb2ac2dd5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(legacy_agent_name(c.repo, c.branch), c.legacy);
    EXPECT_EQ(worktree_label(c.repo, c.branch), c.label);
  }
  // Same legacy name, different labels; long slugs are cut to 32 bytes.
  EXPECT_EQ(legacy_agent_name("r", "Fix_A"), legacy_agent_name("r", "fix-a"));
  EXPECT_NE(worktree_label("r", "Fix_A"), worktree_label("r", "fix-a"));
  const std::string label = worktree_label("repo", "a-very-long-branch-name-beyond-the-limit");
  EXPECT_LE(label.size(), 32u);
  EXPECT_LE(legacy_agent_name("repo", "a-very-long-branch-name-beyond-the-limit").size(), 32u);
}

TEST(WorkPaths, FolderNamesRegistryAndHome) {
  EXPECT_EQ(worktree_folder_name("feature/x"), "feature-x");
  // Each replaced character yields its own hyphen, so two slashes give two, unlike in a title's
  // slug. The umlaut below is two bytes but one character, and gives one.
  EXPECT_EQ(worktree_folder_name("a//b"), "a--b");
  EXPECT_EQ(worktree_folder_name("f\u00fcr x"), "f-r-x");
  EXPECT_EQ(make_worktree_path("/h", "api"), std::filesystem::path("/h/src/api.worktrees"));

  using namespace std::string_literals;
  // The "s" suffix is needed because the text contains NUL bytes, at which a plain C string would
  // end. The record that has only a HEAD field names no folder and is dropped, so five records
  // give four entries. A detached HEAD and a ref outside refs/heads/ both leave the branch unset.
  const auto entries = parse_worktree_porcelain(
      "worktree /r/main\0HEAD abc\0branch refs/heads/main\0\0worktree /r/det\0HEAD def\0detached\0\0"
      "worktree /r/odd\0branch refs/remotes/origin/x\0\0HEAD only\0\0"
      "worktree /r/a \"b\"\nbranch refs/heads/c\0branch refs/heads/d\0\0"s);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].branch, "main");
  EXPECT_FALSE(entries[1].branch);
  EXPECT_FALSE(entries[2].branch);
  // A line break in a path is the path's own.
  EXPECT_EQ(entries[3].path, std::filesystem::path("/r/a \"b\"\nbranch refs/heads/c"));
  EXPECT_EQ(entries[3].branch, "d");
  EXPECT_EQ(find_worktree_by_branch(entries, "main")->path, std::filesystem::path("/r/main"));

  // These paths need not exist: "." and a trailing slash are ignored when the parts are compared.
  // A relative path below still differs from an absolute one with the same names.
  EXPECT_TRUE(same_path("/x/y", "/x/./y/"));
  EXPECT_FALSE(same_path("gone/dir", "/gone/dir"));

  testing::EnvBuilder builder;
  // An empty HOME counts as not set, so USERPROFILE is used; once that is unset too, the error
  // speaks of HOME.
  builder.set("HOME", "").set("USERPROFILE", "/profile");
  EXPECT_EQ(*home_folder(builder.build()), std::filesystem::path("/profile"));
  builder.unset("USERPROFILE");
  EXPECT_EQ(home_folder(builder.build()).error().message, "HOME is not set");
}

TEST(WorktreeMatching, ArgumentsAndHerdrEntries) {
  testing::TempDir dir;
  LocalWorktree w;
  w.repo = "app";
  w.branch = "12-fix-login";
  w.path = dir.mkdir("src/app.worktrees/12-fix-login");
  const auto cwd = dir.mkdir("src/app.worktrees");
  // The relative "./12-fix-login" matches only because cwd is the folder that holds the worktree.
  for (const std::string& arg : std::vector<std::string>{"12-fix-login", "app/12-fix-login", w.path.string(), "./12-fix-login"})
    EXPECT_TRUE(worktree_matches_argument(w, arg, cwd)) << arg;
  // A prefix of the branch, another repo's name, the parent folder and a neighbouring path must
  // not match, since `work rm` picks what it removes by this test.
  for (const std::string arg : {"12", "web/12-fix-login", "app.worktrees", "../app"})
    EXPECT_FALSE(worktree_matches_argument(w, arg, dir.path())) << arg;

  const std::string other = dir.mkdir("src/app").string();
  // Either key is enough: a "path" that is a number or names another place does not stop a
  // matching "cwd". An array holding the right path is not an object and does not match.
  const json entries[] = {{{"path", w.path.string()}}, {{"cwd", w.path.string() + "/"}}, {{"path", other}},
                          {{"path", 7}, {"cwd", w.path.string()}}, json::array({w.path.string()}),
                          {{"path", other}, {"cwd", w.path.string()}}};
  std::vector<bool> matched;
  for (const auto& entry : entries) matched.push_back(herdr_entry_matches_worktree(entry, w));
  // The expected values follow the order of the entries above.
  EXPECT_EQ(matched, (std::vector<bool>{true, true, false, true, false, true}));
}

TEST(WorktreeStatus, PorcelainLines) {
  // The "\r" after "-5" must not spoil the number. A changed, an untracked and a conflicted line
  // count alike, which gives 3 changed.
  const LocalWorktreeStatus status = parse_status_porcelain(
      "# branch.oid abc\n# branch.head 12-x\n# branch.upstream origin/12-x\n# branch.ab +2 -5\r\n"
      "1 .M N... 100644 100644 100644 a b file\n? new\nu UU N... conflicted\n");
  EXPECT_EQ(status.branch, "12-x");
  EXPECT_EQ(status.upstream, "origin/12-x");
  EXPECT_EQ(status.ahead, 2u);
  EXPECT_EQ(status.behind, 5u);
  EXPECT_EQ(status.changed, 3u);
  // Counts that can't be read stay unset rather than 0, because 0 would claim that the branch is
  // level with its upstream.
  const LocalWorktreeStatus bare = parse_status_porcelain("# branch.head main\n# branch.ab +x\n");
  EXPECT_FALSE(bare.ahead);
  EXPECT_FALSE(bare.behind);
}

TEST(AgentMemory, SettingsDiskAndRecord) {
  struct Case {
    const char* var;
    const char* value;
    // A pointer to member lets one table check different settings with the same loop.
    std::uint64_t AdmissionSettings::*field;
    std::uint64_t expected;
  };
  // Sizes are given in GB and stored in MiB, so 0.5 becomes 512. Zero, a negative, "nan" and "inf"
  // fall back to the default for an agent's size, whereas the margin accepts 0 and rejects only
  // what is below it. The reserve counts whole persons, so "2.5" falls back to 1 and is not
  // rounded.
  const std::vector<Case> cases = {
      {"TAVREL_AGENT_GB", "0.5", &AdmissionSettings::agent_mib, 512},
      {"TAVREL_AGENT_GB", "0", &AdmissionSettings::agent_mib, 1024},
      {"TAVREL_AGENT_GB", "nan", &AdmissionSettings::agent_mib, 1024},
      {"TAVREL_AGENT_GB", "inf", &AdmissionSettings::agent_mib, 1024},
      {"TAVREL_AGENT_GB", " 2 ", &AdmissionSettings::agent_mib, 2048},
      {"TAVREL_AUTHOR_AGENT_GB", "-1", &AdmissionSettings::author_mib, 4096},
      {"TAVREL_AGENT_MARGIN_GB", "0", &AdmissionSettings::margin_mib, 0},
      {"TAVREL_AGENT_MARGIN_GB", "-2", &AdmissionSettings::margin_mib, 3072},
      {"TAVREL_AGENT_PERSON_RESERVE", "+2", &AdmissionSettings::person_reserve, 2},
      {"TAVREL_AGENT_PERSON_RESERVE", "2.5", &AdmissionSettings::person_reserve, 1},
      {"TAVREL_AGENT_PERSON_RESERVE", "-1", &AdmissionSettings::person_reserve, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    testing::EnvBuilder builder;
    builder.set(c.var, c.value);
    EXPECT_EQ(read_agent_memory_settings(builder.build()).*c.field, c.expected);
  }

  struct DfCase {
    const char* listing;
    std::optional<std::uint64_t> expected;
  };
  // The first line is taken as the header whatever it holds, so a listing of one data line has no
  // value. In the third listing /home is another mount and "%" has no digits, which leaves 7. In
  // the fourth a negative and a row that is one column short are passed over, and 101 is accepted
  // as it stands.
  const std::vector<DfCase> df = {
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 420 580 42% /\n", 42},
      {"/dev/sda1 1000 420 580 42% /\n", std::nullopt},
      {"h\n/dev/sdb 1 1 1 9% /home\n/dev/x\t1  1   1 % /\n/dev/y 1 1 1 +7% /", 7},
      {"h\n/dev/a 1 1 1 -5% /\n/dev/b 1 1 101% /\n/dev/c 1 1 1 101% /", 101},
  };
  for (const DfCase& c : df) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(parse_df_used_percent(c.listing), c.expected);
  }
  // What df itself prints counts only as UTF-8 text.
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"sda1", 42}, {"\\377", std::nullopt}}) {
    testing::TempDir bin;
    // The stub is a real shell script: printf turns the four characters \377 into one byte that is
    // not valid UTF-8, and "%%" into "%". That row would read as 42 if the bytes were not checked.
    bin.write("df",
              "#!/bin/sh\nprintf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n/dev/" + name +
                  " 1000 420 580 42%% /\\n'\n",
              0755);
    // PATH holds only the temporary folder, so the stub is found and not the system's own df.
    LocalRunner runner(Env({{"PATH", bin.path().string()}}, "/"));
    EXPECT_EQ(root_disk_used_percent(runner, std::nullopt), expected) << name;
  }

  // MemAvailable in whole MiB, rounded down; no value without a readable file or a usable line.
  testing::TempDir meminfo;
  // 2047 kB is 1 MiB after rounding down and 1023 kB is 0. That 0 is a real reading and differs
  // from no value, which a file without a MemAvailable line gives.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"MemAvailable: 2097152 kB\n", 2048},
           {"MemAvailable: 2047 kB\n", 1},
           {"MemAvailable: 1023 kB\n", 0},
           {"MemFree: 2097152 kB\n", std::nullopt}}) {
    EXPECT_EQ(available_memory_linux(meminfo.write("meminfo", text)), expected) << text;
  }
  EXPECT_EQ(available_memory_linux(meminfo.file("absent")), std::nullopt);

  // The numbers fit together: 3500 available less the margin of 3072 leaves 428 free, below the
  // 1024 needed. The JSON library keeps object keys sorted, so the dumped text has a fixed order.
  const AdmissionRefusal refusal{3500, 428, 1024, 40, 2, AdmissionSettings{}, true};
  EXPECT_EQ(agent_memory_record(refusal).dump(),
            R"({"available_mib":3500,"disk_used_percent":40,"free_mib":428,"margin_mib":3072,)"
            R"("needed_mib":1024,"per_agent_mib":1024,"person_reserve":1,"running":2})");
}

TEST(RecordReaders, RecordsAndListings) {
  EXPECT_EQ(read_pipeline_id_and_sha(json::parse(R"({"id":12,"sha":"abc"})"))->id, 12u);
  // An id must be a non-negative JSON integer; "12" as text and 12.0 are refused although they
  // look like the same number.
  for (const char* bad : {R"({"id":"12","sha":"a"})", R"({"id":12.0,"sha":"a"})", R"({"id":-1,"sha":"a"})",
                          R"({"id":1,"sha":2})"})
    EXPECT_FALSE(read_pipeline_id_and_sha(json::parse(bad))) << bad;
  // A failed job counts as finished, a running one does not, and the job's name must match in
  // case.
  EXPECT_EQ(pick_finished_job_id("lint", json::parse(R"({"name":"lint","status":"failed","id":4})")), 4u);
  EXPECT_FALSE(pick_finished_job_id("lint", json::parse(R"({"name":"lint","status":"running","id":4})")));
  EXPECT_FALSE(pick_finished_job_id("Lint", json::parse(R"({"name":"lint","status":"success","id":4})")));

  struct Case {
    const char* line;
    std::optional<std::string> expected;  // "name folders current archived"
  };
  // The name ends at the first bracket while the count comes from the last, as "a" with 2 folders
  // shows. Anything after the closing bracket, even one blank, or a count that is not a pure
  // number rejects the line.
  const std::vector<Case> cases = {
      {"* api  [3 folder(s)]", "api 3 1 0"},
      {"  api  [3 folder(s)]", "api 3 0 0"},
      {"  old tool (archived)  [+4 folder(s)]", "old 4 0 1"},
      {"  a  [1 folder(s)] x  [2 folder(s)]", "a 2 0 0"},
      {"* api  [3 folder(s)] ", std::nullopt},
      {"* api  [ folder(s)]", std::nullopt},
      {"* api  [3a folder(s)]", std::nullopt},
      {"\u00e9 api  [3 folder(s)]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto entry = parse_project_listing_line(c.line);
    if (!c.expected) {
      EXPECT_FALSE(entry);
      continue;
    }
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name + " " + std::to_string(entry->folders) + " " + std::to_string(entry->current) + " " +
                  std::to_string(entry->archived),
              *c.expected);
  }

  // A missing app leaves the part before the colon empty, and a missing reason becomes "failed".
  EXPECT_EQ(list_failed_app_texts(json::parse(R"([{"outcome":"failed","reason":"r"},{"outcome":"ok"},
      {"outcome":"failed","app":"web"}])").get<std::vector<json>>()),
            (std::vector<std::string>{": r", "web: failed"}));
  // Only the boolean false is a failure: the text "false" and an element that is no object are
  // passed over. A check without a name is shown as "?".
  EXPECT_EQ(list_failed_check_texts(json::parse(R"([{"ok":false},{"ok":true,"name":"x"},"s",
      {"ok":"false"},{"ok":false,"name":"db","error":"down"}])").get<std::vector<json>>()),
            (std::vector<std::string>{"?: failed", "db: down"}));
  EXPECT_TRUE(list_failed_check_texts(std::nullopt).empty());
  EXPECT_EQ(make_backup_read_error("failed to fill whole buffer").message,
            "cannot read the local backup: failed to fill whole buffer");
}

TEST(WorkSession, MenuChoices) {
  // The menu counts from 1 and the result from 0, so "2" gives index 1.
  for (auto [answer, index] : std::vector<std::pair<const char*, std::size_t>>{{" 2 ", 1}, {"+2", 1}, {"3", 2}})
    EXPECT_EQ(parse_worktree_choice(answer, 3), index) << answer;
  // Zero, a number past the three entries and one too large for the integer type are treated like
  // an empty answer, so none can become an index outside the list.
  for (const char* answer : {"", "0", "-1", "+", "x", "4", "99999999999999999999999"})
    EXPECT_EQ(parse_worktree_choice(answer, 3).error().message, "No worktree selected.") << answer;
}

TEST(WorkSession, AnAgentTheSystemCannotRunGivesTheSystemsReason) {
  testing::TempDir dir;
  // The file has to be executable, or the start would fail for lack of permission before the
  // system looks at its format.
  const std::filesystem::path agent = dir.write("bin/claude", "neither ELF nor a script\n", 0755);
  const auto refused = launch_attached(Env({{"PATH", "/usr/bin:/bin"}}, dir.path().string()), agent, {}, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 7);
  EXPECT_EQ(refused.error().message, "Exec format error");
}

TEST(WorkListing, TextBlocks) {
  // Ahead 2, behind 0 and 3 changed files appear in the text; the final 2 does not.
  LocalWorktree w{"api", "12-fix", "/h/src/api.worktrees/12-fix", "origin/12-fix", 2, 0, 3, 2};
  EXPECT_EQ(format_local_worktree_block(w),
            "api            12-fix                               +2 -0        3 changed\n"
            "  /h/src/api.worktrees/12-fix\n");
  // The upstream's name is still set, yet the text says "no upstream" as soon as the ahead count
  // is missing. The 40-character branch is not cut and pushes the later columns to the right.
  w.ahead.reset();
  w.branch = std::string(40, 'b');
  EXPECT_EQ(format_local_worktree_block(w),
            "api            " + std::string(40, 'b') + " no upstream  3 changed\n  /h/src/api.worktrees/12-fix\n");

  // /r/d is in both lists but is printed once, from the project's entry, hence "-" and not "x".
  // Tools marked false are left out. VM d's empty inspection is printed as it is, while VM e has
  // no state and a number as its inspection, so it shows "-" and "unavailable".
  json data = json::parse(R"({"local":{"os":"linux","tools":{"git":true,"agy":true,"pi":false},
      "project_worktrees":[{"path":"/r","branch":"main","current":true},{"path":"/r/d","branch":null,"current":false}],
      "worktrees":[{"path":"/r/d","branch":"x"},{"path":"/h/w","branch":"w"}]},
      "vms":[{"name":"a","state":"Running","inspection":"not_checked"},{"name":"b","state":"Off","inspection":"offline"},
      {"name":"c","state":"Running","inspection":"checked","system_tools":{"git":true,"pi":true}},
      {"name":"d","state":"Running","inspection":""},{"name":"e","inspection":7}]})");
  EXPECT_EQ(format_work_targets(data),
            "This machine (linux): git, agy\n  main  /r\n  -  /r/d\n  w  /h/w\n"
            "VM a (Running): tavrel work targets --vm a\nVM b (Off): offline\nVM c (Running): system PATH: git, pi\n"
            "VM d (Running): \nVM e (-): unavailable\n"
            "Development: tavrel dev --help   Agents: tavrel work session --help");
  // With no tools the line keeps its colon and blank, and with no VMs a hint on starting one takes
  // their place.
  data["vms"] = json::array();
  data["local"]["tools"] = json::object();
  EXPECT_NE(format_work_targets(data).find("This machine (linux): \n"), std::string::npos);
  EXPECT_NE(format_work_targets(data).find("No local VM yet. Start one with tavrel vm up\nDevelopment"),
            std::string::npos);
}

}  // namespace
}  // namespace tavrel
