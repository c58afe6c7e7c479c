#include <gtest/gtest.h>

#include "cli/src/services/ws_core/ws_portal.hpp"
#include "cli/src/services/ws_core/ws_text.hpp"
#include "testing/fake_workspaces.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(WsTextTest, RowsAndListings) {
  auto w = *records::read_record(testing::FakeWorkspacePortal::workspace_record("user1", "main", "running"), read_workspace);
  w.access.host = "h1";
  EXPECT_EQ(workspace_row(w), "ws-user1-main            running  standard  h1\n");
  w.id = std::string(30, 'x');
  EXPECT_EQ(workspace_row(w), std::string(30, 'x') + " running  standard  h1\n");

  RepoList list;
  EXPECT_EQ(repos_text(list), "no repositories: tavrel ws repo add <group/project>\n");
  list.repos.push_back(Repo{"g/a", "a", "/a", std::nullopt, "main", "t", {}});
  list.repos[0].worktrees.push_back(Worktree{std::string(30, 'w'), "g/a", "feature"});
  EXPECT_EQ(repos_text(list), "g/a (main)\n  " + std::string(30, 'w') + " feature\n");

  EXPECT_EQ(credential_text(json{{"id", "ws-u1-main"}, {"credential", {{"active", true}, {"issued_at", nullptr}}}}),
            "ws-u1-main: credential active (issued -)\n");
  EXPECT_EQ(credential_text(json{{"id", 3}, {"credential", {{"active", "yes"}}}}), "-: no active credential\n");
  EXPECT_EQ(credential_info_json(CredentialInfo{true}),
            json({{"active", true}, {"issued_at", nullptr}, {"last_used_at", nullptr}}));

  EXPECT_EQ(host_line(json{{"name", "h1"}, {"domain", "d1"}, {"enabled", true}}),
            "h1" + std::string(15, ' ') + "d1" + std::string(27, ' ') + "enabled\n");
  EXPECT_EQ(host_line(json{{"name", "h"}, {"enabled", false}}).substr(46), "disabled\n");
  EXPECT_EQ(hosts_text(json{{"hosts", json::array()}}), "\n");
}

TEST(WsTextTest, WindowsMachineAndDeployTexts) {
  const std::uint64_t now = 1'700'000'000;
  EXPECT_EQ(windows_status_text(json{{"workspace", "ws-user1-dev"}, {"state", "ready"}}, now),
            "ws-user1-dev Windows machine: ready\n");
  json queued = {{"workspace", "w"},
                 {"state", "queued"},
                 {"environment", {{"queue", {{"position", 2}, {"reason", "no host has room"}}}, {"expires_at", now - 5}}},
                 {"ssh", {{"written_at", "t"}}},
                 {"sql", {{"server", "win\\SQL"}}},
                 {"next", "wait"}};
  EXPECT_EQ(windows_status_text(queued, now),
            "w Windows machine: queued (position 2: no host has room)\n  expires in 0m\n  ssh   \n  sql   win\\SQL\n"
            "next: wait\n");
  queued["environment"]["queue"]["position"] = "2";
  queued["environment"]["expires_at"] = 0;
  queued["ssh"]["written_at"] = nullptr;
  queued["ssh"]["command"] = "ssh win";
  EXPECT_EQ(windows_status_text(queued, now), "w Windows machine: queued\n  sql   win\\SQL\nnext: wait\n");

  const std::pair<std::uint64_t, std::string> durations[] = {
      {0, "0m"}, {59, "1m"}, {600, "10m"}, {3600, "1h"}, {86400, "1d"}, {86400 + 2 * 3600 + 5, "1d 2h"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration_short(seconds), text);

  auto steps = [](json list) { return json{{"state", "installing"}, {"steps", list}}; };
  EXPECT_EQ(deploy_phase_label(steps({{{"name", "check"}, {"state", "running"}}})), "install (ov host install, then the check)");
  EXPECT_EQ(deploy_phase_label(steps({{{"name", "verify"}, {"state", "running"}}})), "verify");
  EXPECT_EQ(deploy_phase_label(steps({{{"name", "mr"}, {"state", "done"}}})), "installing");
  EXPECT_EQ(deploy_summary(json{{"id", "d1"}, {"state", "installed"}, {"version", "1.2"},
                                {"steps", {{{"name", "mr"}, {"state", "done"}, {"detail", "!42"}}, {{"name", "build"}}}}}),
            "d1 installed 1.2\n  mr       done     !42\n  build             \n");
}

// Only a public key goes to the portal: the value, or the one key line its file holds.
TEST(WsTextTest, SshKeys) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
  testing::TempDir dir;
  dir.write("keys/id.pub", "  " + key + " me@pc \n");
  dir.write("keys/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n");
  dir.write("keys/two.pub", key + " a\n" + key + " b\n");
  const Env env({}, dir.path().string());
  EXPECT_EQ(resolve_ssh_key(key + " comment \n", env).value_or(""), key + " comment");
  EXPECT_EQ(resolve_ssh_key("keys/id.pub", env).value_or(""), key + " me@pc");
  EXPECT_EQ(resolve_ssh_key(dir.file("keys/id.pub").string(), Env()).value_or(""), key + " me@pc");
  struct Case {
    std::string value;
    std::string message;
  };
  const Case refused[] = {
      {"keys/id_ed25519", "--ssh-key keys/id_ed25519: the file holds a private key, which never leaves this computer: "
                          "give its public half (the .pub file)"},
      {"keys/two.pub", "--ssh-key keys/two.pub: the file is not one public-key line (a key type such as ssh-ed25519, "
                       "its Base64 body and an optional comment)"},
      {"ssh-rsa A", "--ssh-key ssh-rsa A: is not one public-key line: its body is not the Base64 of a ssh-rsa key"},
      {"ecdsa", "--ssh-key ecdsa: not a public key nor a readable file (No such file or directory)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value);
    auto bad = resolve_ssh_keys({key, c.value}, env);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 2);
    EXPECT_EQ(bad.error().message, c.message);
  }
}

}  // namespace
}  // namespace tavrel
