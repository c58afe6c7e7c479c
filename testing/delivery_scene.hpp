#pragma once
// The scene of the delivery tests: project "g/p" on the fake GitLab with the person's token, a
// journal in a temporary state folder, a fake clock, and the commit ids the tests prove.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel::delivery_fixture {

inline const std::string kHead(40, 'a');
inline const std::string kBase(40, 'b');
inline const std::string kOlder(40, 'c');

class LoopGitLabScene : public ::testing::Test {
 public:
  LoopGitLabScene() : gitlab_(server_) {
    auto client = build_http_client(curl_client_factory(), std::nullopt);
    EXPECT_TRUE(client);
    api_ = *new_gitlab_api(server_.url(), "g/p", "glpat-person", *client);
    env_.set("XDG_STATE_HOME", env_.temp().mkdir("state").string());
  }
  void TestBody() override {}

  /// Calls `step` with a journal context over the environment as it stands now.
  template <typename Step>
  auto with_journal(Step step) {
    const Env env = env_.build();
    LocalRunner runner(env);
    JournalContext journal{output_, env, runner, clock_};
    return step(journal, env);
  }
  /// The journal read back whole (empty when there is none).
  std::vector<nlohmann::json> journal() const {
    return read_dispatch_journal_strict(env_.build()).value_or(std::vector<nlohmann::json>{});
  }
  /// "METHOD path" of every request, in order.
  std::vector<std::string> requests(bool writes_only = false) const {
    std::vector<std::string> seen;
    for (const auto& r : server_.requests())
      if (!writes_only || r.method != "GET") seen.push_back(r.method + " " + r.path);
    return seen;
  }

  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
  Output output_{out_, err_, true};
  GitLabApi api_;
};

}  // namespace tavrel::delivery_fixture
