// The import address a caller's settings give, and the push against a loopback store.

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/services/metrics_push/metrics_push.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {

using testing::EnvBuilder;
using testing::Reply;

// Each row sets up an environment and gives the address expected from it. The rows cover the order
// of the names, the two ways to switch the push off, and the GitLab host as the last resort.
TEST(MetricsPushTest, TheFirstSetNameDecidesAndTheGitLabHostIsTheFallback) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> vars;
    std::optional<std::string> expected;
  };
  // The order matters: the health name stands before the loop name, so a value under the first
  // hides whatever the second holds.
  const std::vector<std::string_view> names = {"TAVREL_HEALTH_METRICS_PUSH", "TAVREL_LOOP_METRICS_PUSH"};
  const std::string lab = "https://metrics.lab.example/api/v1/import/prometheus";
  const std::vector<Case> cases = {
      {"first name, trimmed", {{"TAVREL_HEALTH_METRICS_PUSH", " http://a/i \n"}, {"TAVREL_LOOP_METRICS_PUSH", "http://b"}},
       "http://a/i"},
      {"OFF in any case turns it off, the loop's is not read",
       {{"TAVREL_HEALTH_METRICS_PUSH", " OfF "}, {"TAVREL_LOOP_METRICS_PUSH", "http://b"}}, std::nullopt},
      {"empty turns it off, without the GitLab host",
       {{"TAVREL_HEALTH_METRICS_PUSH", ""}, {"TAVREL_GITLAB_HOST", "gitlab.lab.example"}}, std::nullopt},
      {"unset falls to the next name", {{"TAVREL_LOOP_METRICS_PUSH", "http://b"}}, "http://b"},
      {"none set: the GitLab host's domain", {{"TAVREL_GITLAB_HOST", "gitlab.lab.example"}}, lab},
      {"a host without the GitLab label is the domain", {{"TAVREL_GITLAB_HOST", "lab.example"}}, lab},
      {"the label alone gives nothing", {{"TAVREL_GITLAB_HOST", "gitlab."}}, std::nullopt},
      {"the label must be the whole first label", {{"TAVREL_GITLAB_HOST", "gitlabs.example"}},
       "https://metrics.gitlabs.example/api/v1/import/prometheus"},
      {"no variable and no host", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The workspace directory does not exist, so no GitLab host can come from a workspace. Without
    // this the row with no variables would depend on the machine the test runs on.
    EnvBuilder builder({{"TAVREL_WORKSPACE_DIR", "/nonexistent/tavrel-workspace"}});
    for (const auto& [name, value] : c.vars) builder.set(name, value);
    EXPECT_EQ(resolve_metrics_push_url(builder.build(), names), c.expected);
  }
}

TEST(MetricsPushTest, PostsTheTextAndNamesTheStatusOrTheTransportFailure) {
  testing::LoopbackServer store;
  // 204 has no body and is not 200, so this checks that success means the 2xx range.
  store.on("POST", "/ok", Reply{.status = 204});
  store.on("POST", "/bad", Reply{.status = 400, .body = "not this"});
  const std::string text = "# TYPE g gauge\ng{a=\"1\"} 2\n";

  const auto given = [](const std::string& url) { return GivenUrl::read(url, "TAVREL_LOOP_METRICS_PUSH").value(); };
  // A user and password in the address go as its Basic credential.
  const std::string with_user = "http://push:st0re-pw@" + store.url().substr(7) + "/ok";
  EXPECT_TRUE(push_metrics_text(curl_client_factory(), given(with_user), text, std::nullopt));
  const auto requests = store.requests();
  // An ASSERT, since the lines below index the first request and would read past the end of an
  // empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, text);
  EXPECT_EQ(requests[0].header("content-type"), "text/plain");
  // The credential is the base64 of "user:password" as one string, colon included.
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode("push:st0re-pw"));

  // The store answers with the body "not this", yet the expected message holds just the status and
  // its reason phrase.
  const auto refused = push_metrics_text(curl_client_factory(), given(store.url() + "/bad"), text, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the push answered 400 Bad Request");

  // A port that was just free has no listener, so the connection fails before any status exists.
  // The text after "push: " comes from the transport and may vary, so only the prefix is compared.
  const auto unreachable = push_metrics_text(
      curl_client_factory(), given("http://127.0.0.1:" + std::to_string(testing::free_tcp_port()) + "/x"), text, std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("push: ")) << unreachable.error();
}

}  // namespace
}  // namespace tavrel
