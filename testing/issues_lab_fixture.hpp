#pragma once
// The issue loop's commands against a fake GitLab on loopback HTTPS with a pinned test CA: the
// person signed in through git's `store` helper, or the machine's credentials with one Vault
// login; each command line runs through the grammar and the hub in this process. The metrics
// pushes are off: their address would otherwise come from the GitLab host, off this machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/issues/core/issues.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/fake_vault.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::issues_lab {
using json = nlohmann::json;
using testing::Reply;
using Args = std::vector<std::string>;

// A port nothing listens on: bound once, then let go.
// One `issues` command line (without "issues") through the grammar and the hub; a line the
// grammar refuses fails the test.
inline Outcome run_issues_line(Args args, RunContext& ctx) {
  grammar::Command root("tavrel");
  grammar::Command issues("issues", "");
  add_issues_grammar(issues);
  root.with_subcommand(std::move(issues));
  args.insert(args.begin(), "issues");
  grammar::Parsed parsed;
  if (auto error = grammar::parse(root, args, parsed)) {
    ADD_FAILURE() << error->message;
    return 1;
  }
  return run_issues_command(*parsed.matches.subcommand(), ctx);
}

inline std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// The dispatcher's machine identity: dispatcher.json in the configuration folder with its token
// route, the portal naming its Vault, the bot's secret there and the bot's GitLab token.
inline void install_machine_identity(testing::EnvBuilder& env, testing::LoopbackServer& server,
                                     testing::FakeGitlab& gitlab, testing::FakeVault& vault) {
  env.temp().write("config/dispatcher.json",
                   json{{"client_id", "dispatcher"}, {"client_secret", "s3cret"},
                        {"token_url", server.url() + "/token"}, {"portal", server.url()}}
                       .dump(),
                   0600);
  server.on("POST", "/token", Reply{200, R"({"access_token":"machine-access","expires_in":300})"});
  server.on("GET", "/api/dev/cli",
            Reply{200, json{{"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                            {"domain", "lab"}, {"backend", "b"}, {"dev_identity", false},
                            {"vault", {{"addr", server.url()}, {"auth_mount", "lab-portal"}, {"role", "r"},
                                       {"kv_mount", "kv"}, {"prefix", "p"}}}}
                           .dump()});
  vault.set_secret("tavrel/agents/tavrel-agent",
                   {{"token", "glpat-bot-Vq3"}, {"username", "tavrel-agent"}, {"email", "bot@lab.test"}});
  gitlab.add_token("glpat-bot-Vq3", {{"id", 100}, {"username", "tavrel-agent"}});
}

class IssuesLab : public ::testing::Test {
 protected:
  IssuesLab() : server_(ca_), gitlab_(server_), vault_(server_) {
    EXPECT_TRUE(save_pinned_ca(env_.config_dir(), ca_.ca_pem()));
    env_.set("TAVREL_GITLAB_HOST", "gitlab.lab.test")
        .set("TAVREL_GITLAB_URL", server_.url() + "/")
        .set("TAVREL_PORTAL", server_.url())
        .set("XDG_STATE_HOME", env_.temp().file("state").string())
        .set("TAVREL_LOOP_METRICS_PUSH", "off")
        .set("TAVREL_HEALTH_METRICS_PUSH", "off")
        // A live run takes its lock here, as in a login session.
        .set("XDG_RUNTIME_DIR", env_.temp().file("run").string());
  }

  void sign_in_person() {
    testing::set_git_identity(env_);
    env_.temp().write("home/.git-credentials", "https://tavrel-ann:glpat-person-7Yt@gitlab.lab.test\n", 0600);
    env_.temp().write("home/.gitconfig", "[credential]\n\thelper = store\n", 0600);
    env_.unset("GIT_CONFIG_GLOBAL");
    testing::require_program("git");
    gitlab_.add_token("glpat-person-7Yt", {{"id", 7}, {"username", "tavrel-ann"}});
  }

  void install_machine() { install_machine_identity(env_, server_, gitlab_, vault_); }

  // The merge gate's own machine identity (TAVREL_GATE_CREDENTIALS, a token route, its Vault
  // role) and the merger's GitLab token in Vault; the bot is a known GitLab user.
  void install_merger(json merger = {{"token", "glpat-merger-Zz9"}}) {
    env_.temp().write("merger.json",
                      json{{"client_id", "merge-gate"}, {"client_secret", "s3cret"},
                           {"token_url", server_.url() + "/token"}}
                          .dump(),
                      0600);
    env_.set("TAVREL_GATE_CREDENTIALS", env_.temp().file("merger.json").string())
        .set("TAVREL_GATE_VAULT_ADDR", server_.url() + "/");
    server_.on("POST", "/token", Reply{200, R"({"access_token":"merger-access","expires_in":300})"});
    // The portal names no Vault of its own here: the variable's address holds.
    server_.on("GET", "/api/dev/cli", Reply{503, "{}"});
    vault_.accept("tavrel-merger-gate", "merger-access");
    vault_.set_secret("tavrel/agents/tavrel-merger", std::move(merger));
    gitlab_.add_token("glpat-merger-Zz9", {{"id", 300}, {"username", "tavrel-merger"}});
    gitlab_.add_user({{"id", 100}, {"username", "tavrel-agent"}});
  }

  // One `issues` command line through the grammar and the hub, with `input` as standard input.
  Outcome run_issues(Args args, std::string input = "", bool json_output = true) {
    const Env env = env_.build();
    LocalRunner runner(env);
    Services services{clock_, runner, curl_client_factory()};
    const std::filesystem::path config = env_.config_dir();
    out_text_.clear();
    err_text_.clear();
    out_.emplace(out_text_, err_text_, json_output);
    std::istringstream in(input);
    InputScope scope(RunInput{&in});
    RunContext ctx{*out_, env, config, services};
    return run_issues_line(std::move(args), ctx);
  }

  std::vector<testing::RecordedRequest> gitlab_requests() const {
    std::vector<testing::RecordedRequest> found;
    for (const auto& r : server_.requests())
      if (r.path.starts_with("/api/v4/")) found.push_back(r);
    return found;
  }

  // The data of the result record, the last line after any progress records.
  json result() const {
    std::string_view text = out_text_.text();
    while (text.ends_with('\n')) text.remove_suffix(1);
    const auto last = text.rfind('\n');
    return json::parse(last == std::string_view::npos ? text : text.substr(last + 1)).at("data");
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::FakeVault vault_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{1'800'000'000};
  StringWriter out_text_, err_text_;
  std::optional<Output> out_;
};

}  // namespace tavrel::issues_lab
