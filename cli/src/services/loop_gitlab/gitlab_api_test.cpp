#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

constexpr const char* kToken = "glpat-planted-Zq81";
constexpr const char* kProjectPath = "/api/v4/projects/grp/sub/repo";  // as the server decodes it

Reply answer(int status, std::string body, std::string type = "application/json") {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(type);
  return reply;
}

class GitlabRoadTest : public ::testing::Test {
 protected:
  GitlabRoadTest() : server_(ca_) {}

  GitLabApi api(std::string base = {}) {
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    EXPECT_TRUE(client);
    auto made = new_gitlab_api(base.empty() ? server_.url() + "//" : base, "grp/sub/repo", kToken, *client);
    EXPECT_TRUE(made);
    return *made;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
};

void expect_no_token(const CommandError& error) {
  EXPECT_EQ(error.message.find(kToken), std::string::npos);
  EXPECT_EQ(error.next.value_or("").find(kToken), std::string::npos);
}

TEST_F(GitlabRoadTest, TheHandleEncodesOnlyTheSlashesAndSendsTheTokenAsAHeader) {
  server_.on("GET", std::string(kProjectPath) + "/issues/5", answer(200, R"({"iid":5})"));
  GitLabApi handle = api();
  EXPECT_EQ(handle.api_base, server_.url() + "/api/v4");
  EXPECT_EQ(handle.project, "grp%2Fsub%2Frepo");
  auto found = call_gitlab_project(handle, "/issues/5", {{"a b", "x&y"}});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((**found)["iid"], 5);
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/v4/projects/grp%2Fsub%2Frepo/issues/5?a%20b=x%26y");
  EXPECT_EQ(log[0].header("Authorization"), std::string("Bearer ") + kToken);
}

// The bot's and the merger's tokens go over TLS, or in clear to this computer's loopback alone: a
// GitLab named by any other plain-http address is refused before the handle exists.
TEST_F(GitlabRoadTest, AGitLabThatWouldTakeTheTokenInClearIsRefused) {
  auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
  ASSERT_TRUE(client);
  for (const std::string base : {"http://127.0.0.2:8080", "http://gitlab.lab", "http://127.0.0.1@gitlab.lab", "gitlab.lab"}) {
    SCOPED_TRACE(base);
    auto made = new_gitlab_api(base, "grp/sub/repo", kToken, *client);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, 5);
    EXPECT_EQ(made.error().message, "GitLab at " + base + " is not an https:// address: the token is only sent over TLS (or "
                                                          "in clear to 127.0.0.1 or [::1])");
    expect_no_token(made.error());
  }
  EXPECT_TRUE(server_.requests().empty());
}

// A path glued from an answer's values ("..", "", ".", a line break, a "?") would take the loop's
// token to another resource: every road refuses it before anything is sent, and an encoded "/"
// stays inside its piece.
TEST_F(GitlabRoadTest, APathThatWouldLeaveItsPiecesIsRefusedBeforeAnythingIsSent) {
  server_.on_prefix("GET", "/", answer(200, R"({"name":"a/.."})"));
  GitLabApi handle = api();
  const char* refused[] = {"/repository/commits/../merge_requests", "/repository/branches/.", "/issues//notes",
                           "/jobs/1\n/trace", "/users/..", "/issues/5?state=closed", "/issues/"};
  for (const char* path : refused) {
    SCOPED_TRACE(::testing::PrintToString(std::string(path)));
    const auto project = call_gitlab_project(handle, path);
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().code, 2);
    const auto outside = call_gitlab_api(handle, path);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, 2);
    const auto sent = send_gitlab_project_json(handle, "PUT", path, json::object());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, 2);
    EXPECT_FALSE(get_gitlab_project_text(handle, path));
  }
  EXPECT_TRUE(server_.requests().empty());
  const auto encoded = call_gitlab_project(handle, "/repository/branches/a%2F..");
  ASSERT_TRUE(encoded) << encoded.error().message;
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/api/v4/projects/grp%2Fsub%2Frepo/repository/branches/a%2F..");
}

TEST_F(GitlabRoadTest, AnswersMapToOneFailureTable) {
  using Op = std::function<std::expected<json, CommandError>(const GitLabApi&)>;
  const Op project = [](const GitLabApi& a) -> std::expected<json, CommandError> {
    auto r = call_gitlab_project(a, "/issues");
    if (!r) return std::unexpected(r.error());
    return r->value_or(json("absent"));
  };
  const Op list = [](const GitLabApi& a) { return get_gitlab_project_list(a, "/issues", {{"page", "1"}}); };
  const Op api_call = [](const GitLabApi& a) { return call_gitlab_api(a, "/user"); };
  const Op note = [](const GitLabApi& a) -> std::expected<json, CommandError> {
    auto r = post_issue_note(a, 7, "<!-- m -->\nhi");
    if (!r) return std::unexpected(r.error());
    return json("sent");
  };
  const Op put = [](const GitLabApi& a) { return send_gitlab_project_json(a, "PUT", "/issues", json{{"k", 1}}); };
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Reply reply;
    Op op;
    std::optional<json> value;  // success with this value
    int code = 0;
    std::string message;
    bool hint = true;
    std::string next;  // the hint's text, when the case names it
  };
  const std::string issues = std::string(kProjectPath) + "/issues";
  Reply retry = answer(429, "{}");
  retry.headers.push_back({"Retry-After", "30"});
  Reply dated = answer(429, "{}");
  dated.headers.push_back({"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"});
  Reply bare = answer(429, "{}");
  Reply hostile = answer(429, "{}");
  hostile.headers.push_back({"Retry-After", "30\x1b[2J"});
  const Case cases[] = {
      {"204 is null", "GET", issues, answer(204, ""), project, json(nullptr)},
      // A success that is not JSON is no answer, never an empty one.
      {"HTML 200", "GET", issues, answer(200, "<html>oops</html>", "text/html"), list, std::nullopt, 7,
       "GitLab's answer for /issues cannot be read (expected value at line 1 column 1)"},
      {"a blank 200 is null", "GET", issues, answer(200, " \n"), project, json(nullptr)},
      {"a note on 204", "POST", std::string(kProjectPath) + "/issues/7/notes", answer(204, ""), note,
       json("sent")},
      {"403", "GET", issues, answer(403, R"({"message":"403 Forbidden"})"), project, std::nullopt, 5,
       "GitLab answered 403 for /issues"},
      {"502", "GET", issues, answer(502, "bad gateway", "text/plain"), list, std::nullopt, 7,
       "GitLab answered 502 for /issues"},
      // Rate limited is one more refusal: its Retry-After, whatever it holds, changes nothing.
      {"429 with a Retry-After", "GET", issues, retry, list, std::nullopt, 5, "GitLab answered 429 for /issues", true,
       "check the token's access and that GitLab is up, then run the same command again"},
      {"429 with a date", "POST", std::string(kProjectPath) + "/issues/7/notes", dated, note, std::nullopt, 5,
       "GitLab answered 429 for /issues/7/notes", true,
       "check the token's access and that GitLab is up, then run the same command again"},
      {"429 without one", "PUT", issues, bare, put, std::nullopt, 5, "GitLab answered 429 for /issues", true,
       "check the token's access and that GitLab is up, then run the same command again"},
      {"429 with a control character", "GET", issues, hostile, list, std::nullopt, 5,
       "GitLab answered 429 for /issues", true,
       "check the token's access and that GitLab is up, then run the same command again"},
      {"404 of a project read is absent", "GET", issues, answer(404, "{}"), project, json("absent")},
      {"404 of a list is not found", "GET", issues, answer(404, "{}"), list, std::nullopt, 5,
       "GitLab: /issues not found (the project path, or the token's access)", false},
      {"404 of the API", "GET", "/api/v4/user", answer(404, "{}"), api_call, std::nullopt, 5,
       "GitLab answered 404 for /user"},
      {"404 of a note", "POST", std::string(kProjectPath) + "/issues/7/notes", answer(404, "{}"), note, std::nullopt,
       5, "GitLab answered 404 for /issues/7/notes"},
      {"409 of a write", "PUT", issues, answer(409, "{}"), put, std::nullopt, 5, "GitLab answered 409 for /issues"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer server(ca_);
    server.on(c.method, c.path, c.reply);
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    auto handle = new_gitlab_api(server.url(), "grp/sub/repo", kToken, *client);
    ASSERT_TRUE(handle);
    auto result = c.op(*handle);
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.value) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.value);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().next.has_value(), c.hint);
    if (!c.next.empty()) {
      EXPECT_EQ(result.error().next.value_or(""), c.next);
    }
    EXPECT_FALSE(result.error().data);
    expect_no_token(result.error());
  }
}

TEST_F(GitlabRoadTest, SendingHandsEveryStatusToItsCaller) {
  server_.on("POST", std::string(kProjectPath) + "/merge_requests/3/merge", answer(405, R"({"message":"no"})"));
  GitLabApi handle = api();
  auto sent = send_gitlab_request(handle, "POST", gitlab_project_url(handle, "/merge_requests/3/merge"), {},
                                  json{{"sha", "abc"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 405);
  EXPECT_EQ(sent->body, json({{"message", "no"}}));
  EXPECT_EQ(server_.requests()[0].body, R"({"sha":"abc"})");
  EXPECT_EQ(server_.requests()[0].header("Content-Type"), "application/json");
}

TEST_F(GitlabRoadTest, NoWholeAnswerIsUnreachableNamingTheUrlWithoutItsQuery) {
  Reply cut;
  cut.chunks = {R"([{"id":1},)"};
  cut.cut = true;
  server_.on("GET", std::string(kProjectPath) + "/issues", cut);
  auto cut_short = get_gitlab_project_list(api(), "/issues", {{"page", "1"}});
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(cut_short.error().code, 7);
  EXPECT_TRUE(cut_short.error().message.starts_with("GitLab (" + server_.url() + "/api/v4/projects/grp%2Fsub%2Frepo/issues) is unreachable: "))
      << cut_short.error().message;
  expect_no_token(cut_short.error());

  // A port nobody listens on: the server is gone.
  const std::string base = server_.url();
  server_.stop();
  auto closed = call_gitlab_project(api(base), "/issues", {{"page", "2"}});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, 7);
  EXPECT_TRUE(closed.error().message.starts_with("GitLab (" + base + "/api/v4/projects/grp%2Fsub%2Frepo/issues) is unreachable: "))
      << closed.error().message;
  EXPECT_EQ(closed.error().message.find("page="), std::string::npos);
  EXPECT_EQ(closed.error().next, "check the network (Netbird up?) and the URL, then run the same command again");
  expect_no_token(closed.error());
}

TEST_F(GitlabRoadTest, AnUnusableProjectPathSendsNothing) {
  auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
  for (const char* path : {"g//p", "g/..", "", "/g/p", "g/p/", "g/p?x", "g/./p", "g/p q"}) {
    SCOPED_TRACE(path);
    auto made = new_gitlab_api(server_.url(), path, kToken, *client);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, 2);
    EXPECT_EQ(made.error().message, "\"" + std::string(path) + "\" is not a usable GitLab project path");
  }
  EXPECT_TRUE(new_gitlab_api(server_.url(), "G.r_p/s-1/r", kToken, *client));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(GitlabRoadTest, ProjectTextIsAbsentOnAnyFailure) {
  server_.on("GET", std::string(kProjectPath) + "/jobs/4/trace", answer(200, "line \xff end", "text/plain"));
  server_.on("GET", std::string(kProjectPath) + "/jobs/5/trace", answer(404, "no"));
  GitLabApi handle = api();
  EXPECT_EQ(get_gitlab_project_text(handle, "/jobs/4/trace"), "line \xEF\xBF\xBD end");
  EXPECT_EQ(get_gitlab_project_text(handle, "/jobs/5/trace"), std::nullopt);
}

// A list of `count` notes with ids from `first`, served in pages as GitLab pages them.
void serve_notes(testing::LoopbackServer& server, std::string path, std::vector<json> notes) {
  server.on("GET", path, [notes](const testing::RecordedRequest& request) {
    const auto at = request.query.rfind("page=");
    const std::size_t page = std::stoul(request.query.substr(at + 5));
    json body = json::array();
    for (std::size_t i = (page - 1) * 100; i < notes.size() && i < page * 100; ++i) body.push_back(notes[i]);
    return answer(200, body.dump());
  });
}

std::vector<json> numbered(std::size_t count) {
  std::vector<json> notes;
  for (std::size_t i = 1; i <= count; ++i) notes.push_back(json{{"id", i}, {"body", "n"}});
  return notes;
}

TEST_F(GitlabRoadTest, NoteHistoriesAreReadWholeOrNotAtAll) {
  const std::string limit = "GitLab note history for /issues/9/notes exceeded the 20-page gate limit; evidence is incomplete";
  const std::string repeated = "GitLab returned malformed or repeated note IDs for /issues/9/notes; gate evidence is incomplete";
  struct Case {
    std::size_t notes;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {{0, 1, ""}, {99, 1, ""}, {100, 2, ""}, {1999, 20, ""}, {2000, 20, limit}, {2100, 20, limit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notes);
    testing::LoopbackServer server(ca_);
    serve_notes(server, std::string(kProjectPath) + "/issues/9/notes", numbered(c.notes));
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    auto handle = *new_gitlab_api(server.url(), "grp/sub/repo", kToken, *client);
    auto notes = fetch_notes_paged(handle, "/issues/9/notes");
    EXPECT_EQ(server.requests().size(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(notes) << notes.error().message;
      ASSERT_EQ(notes->size(), c.notes);
      if (c.notes) {
        EXPECT_EQ(notes->back()["id"], c.notes);
      }
    } else {
      ASSERT_FALSE(notes);
      EXPECT_EQ(notes.error().message, c.error);
      EXPECT_EQ(notes.error().code, 7);
    }
  }
}

TEST_F(GitlabRoadTest, APageThatDoesNotHoldTogetherFailsTheHistory) {
  const std::string where = " for /issues/9/notes; gate evidence is incomplete";
  // A note that moves from page 1 to page 2 while the pages are read comes twice.
  std::vector<json> moved = numbered(100);
  moved.push_back(json{{"id", 100}});
  std::vector<json> oversized = numbered(101);
  struct Case {
    const char* name;
    std::function<Reply(std::size_t page)> page;
    std::string message;
  };
  auto one = [](json body) { return [body](std::size_t) { return answer(200, body.dump()); }; };
  const Case cases[] = {
      {"id 0", one(json::array({{{"id", 0}}})), "GitLab returned malformed or repeated note IDs" + where},
      {"id -1", one(json::array({{{"id", -1}}})), "GitLab returned malformed or repeated note IDs" + where},
      {"id 1.5", one(json::array({{{"id", 1.5}}})), "GitLab returned malformed or repeated note IDs" + where},
      {"id \"7\"", one(json::array({{{"id", "7"}}})), "GitLab returned malformed or repeated note IDs" + where},
      {"no id", one(json::array({{{"body", "x"}}})), "GitLab returned malformed or repeated note IDs" + where},
      {"not an object", one(json::array({7})), "GitLab returned malformed or repeated note IDs" + where},
      {"twice on a page", one(json::array({{{"id", 3}}, {{"id", 3}}})),
       "GitLab returned malformed or repeated note IDs" + where},
      {"an object page", one(json{{"message", "x"}}), "GitLab returned malformed notes" + where},
      {"101 notes", one(json(oversized)), "GitLab returned an oversized notes page" + where},
      {"a note moving pages",
       [moved](std::size_t page) {
         json body = json::array();
         for (std::size_t i = (page - 1) * 100; i < moved.size() && i < page * 100; ++i) body.push_back(moved[i]);
         return answer(200, body.dump());
       },
       "GitLab returned malformed or repeated note IDs" + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer server(ca_);
    server.on("GET", std::string(kProjectPath) + "/issues/9/notes", [&c](const testing::RecordedRequest& r) {
      return c.page(std::stoul(r.query.substr(r.query.rfind("page=") + 5)));
    });
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    auto notes = fetch_notes_paged(*new_gitlab_api(server.url(), "grp/sub/repo", kToken, *client), "/issues/9/notes");
    ASSERT_FALSE(notes);
    EXPECT_EQ(notes.error().message, c.message);
    EXPECT_EQ(notes.error().code, 7);
    EXPECT_FALSE(notes.error().next);
  }
  // Each page asks in the same order.
  testing::LoopbackServer server(ca_);
  serve_notes(server, std::string(kProjectPath) + "/issues/9/notes", numbered(1));
  auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
  ASSERT_TRUE(fetch_notes_paged(*new_gitlab_api(server.url(), "grp/sub/repo", kToken, *client), "/issues/9/notes"));
  EXPECT_EQ(server.requests()[0].query, "per_page=100&sort=asc&order_by=created_at&page=1");
}

TEST_F(GitlabRoadTest, EvidenceListsStopAtTenPagesWithTheirOwnTexts) {
  struct Case {
    const char* name;
    std::function<Reply(std::size_t page)> page;
    std::size_t requests;
    std::variant<std::size_t, std::string> result;
  };
  auto full = [](std::size_t page) {
    json body = json::array();
    for (std::size_t i = 0; i < 100; ++i) body.push_back(page * 100 + i);
    return answer(200, body.dump());
  };
  const Case cases[] = {
      {"empty", [](std::size_t) { return answer(200, "[]"); }, 1, std::size_t{0}},
      {"one full page", [&](std::size_t p) { return p == 1 ? full(p) : answer(200, "[]"); }, 2, std::size_t{100}},
      {"ten full pages", full, 10, std::string("incomplete evidence at /issues/4/links: pagination limit")},
      {"an object on page 3", [&](std::size_t p) { return p < 3 ? full(p) : answer(200, "{}"); }, 3,
       std::string("incomplete evidence at /issues/4/links")},
      {"a refusal", [](std::size_t) { return answer(403, "{}"); }, 1, std::string("cannot read /issues/4/links")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer server(ca_);
    server.on("GET", std::string(kProjectPath) + "/issues/4/links", [&c](const testing::RecordedRequest& r) {
      return c.page(std::stoul(r.query.substr(r.query.rfind("page=") + 5)));
    });
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    auto list = read_evidence_pages(*new_gitlab_api(server.url(), "grp/sub/repo", kToken, *client), "/issues/4/links");
    EXPECT_EQ(server.requests().size(), c.requests);
    if (auto* count = std::get_if<std::size_t>(&c.result)) {
      ASSERT_TRUE(list) << list.error();
      EXPECT_EQ(list->size(), *count);
    } else {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), std::get<std::string>(c.result));
    }
  }
}

// A GitLab (or a proxy before it) that ignores the page asked for answers page 1 every time:
// a paged road without a small cap stops at the second page; the evidence reader's ten-page
// cap ends it at its pagination limit.
TEST_F(GitlabRoadTest, APageThatRepeatsThePageBeforeItStopsEveryPagedRoad) {
  const std::string path = std::string(kProjectPath) + "/pipelines/7/jobs";
  json page = json::array();
  for (int i = 1; i <= 100; ++i) page.push_back({{"id", i}, {"name", "job" + std::to_string(i)}, {"status", "success"}});
  server_.on("GET", path, answer(200, page.dump()));
  const GitLabApi handle = api();
  struct Road {
    const char* name;
    std::function<std::string()> failure;
    std::string expected;
    std::size_t requests;
  } roads[] = {
      {"evidence",
       [&] {
         auto list = read_evidence_pages(handle, "/pipelines/7/jobs");
         return list ? std::string("read") : list.error();
       },
       "incomplete evidence at /pipelines/7/jobs: pagination limit", 10},
      {"pipeline jobs",
       [&] {
         auto jobs = read_every_pipeline_job([&](int n) -> std::expected<std::optional<json>, CommandError> {
           return call_gitlab_project(handle, "/pipelines/7/jobs", {{"per_page", "100"}, {"page", std::to_string(n)}});
         });
         return jobs ? std::string("read") : jobs.error().message;
       },
       "GitLab: /pipelines/jobs: page 2 brings nothing the walk had not read", 2},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(road.failure(), road.expected);
    EXPECT_EQ(server_.requests().size() - before, road.requests);
  }
}

}  // namespace
}  // namespace tavrel
