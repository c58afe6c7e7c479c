/*
 * Checks the workspace helpers against temporary folders, built environments and a certificate put
 * together byte by byte. The resolution cases run from a table, so a new rule about candidates is
 * mostly a new row. The two ssh_ helpers write the same encoding that the certificate reader takes
 * apart, which lets the last test cut the data at an exact byte.
 */
#include "cli/src/services/workspace_env/workspace_env.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/base64.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::EnvBuilder;
using testing::TempDir;

// The first three checks build on one folder and depend on their order: it is empty, then holds a
// directory named like the env file, then gains the credential.
TEST(WorkspaceEnvironment, MarkedByTheEnvFileOrAnyCredential) {
  TempDir dir;
  Env env = EnvBuilder({{"TAVREL_WORKSPACE_DIR", dir.path().string()}}).build();
  EXPECT_FALSE(workspace_environment(env));
  dir.mkdir("workspace.env");  // a folder of that name does not count
  EXPECT_FALSE(workspace_environment(env));
  dir.mkdir("portal-credential");  // the credential counts whatever its kind
  EXPECT_TRUE(workspace_environment(env));

  // A fresh folder, so that only the regular file can be the cause of the true result.
  TempDir file_dir;
  file_dir.write("workspace.env", "TAVREL_PORTAL_URL=https://p\n");
  EXPECT_TRUE(workspace_environment(EnvBuilder({{"TAVREL_WORKSPACE_DIR", file_dir.path().string()}}).build()));
}

TEST(WorkspaceId, ValidIdsAndTheOrderOfCandidates) {
  // The two sides of the length limit: 80 bytes pass, 81 do not.
  EXPECT_TRUE(is_workspace_id(std::string(80, 'a')));
  EXPECT_FALSE(is_workspace_id(std::string(81, 'a')));
  EXPECT_FALSE(is_workspace_id(""));
  EXPECT_FALSE(is_workspace_id("ws-Ü"));

  struct Case {
    std::string what;
    std::optional<std::string> given;
    EnvBuilder::Vars vars;
    std::string id;       // empty: a failure
    std::string message;  // of the failure
  };
  // Every row without a given id sets a non-empty HOSTNAME, so the /etc/hostname of the machine
  // running the test cannot influence the result.
  const Case cases[] = {
      {"given", "ws-user1-dev", {{"TAVREL_WORKSPACE", "ws-x"}}, "ws-user1-dev", ""},
      {"given without prefix", "main", {}, "main", ""},
      {"given empty", "", {}, "", "\"\" is not a workspace id"},
      {"given upper case", "WS-User1", {}, "", "\"WS-User1\" is not a workspace id"},
      {"environment first", std::nullopt,
       {{"TAVREL_WORKSPACE", "ws-user2-review"}, {"HOSTNAME", "ws-user1-dev"}}, "ws-user2-review", ""},
      {"empty environment, host name", std::nullopt,
       {{"TAVREL_WORKSPACE", ""}, {"HOSTNAME", "ws-user1-dev"}}, "ws-user1-dev", ""},
      {"a laptop", std::nullopt, {{"HOSTNAME", "user1-laptop"}}, "",
       "which workspace? not inside one: give --workspace ws-<user>-<name>"},
      {"host name not an id", std::nullopt, {{"HOSTNAME", "ws-User1"}}, "",
       "\"ws-User1\" is not a workspace id"},
      {"quotes escaped", "a\"b\\c\n", {}, "", "\"a\\\"b\\\\c\\n\" is not a workspace id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = resolve_workspace_id(EnvBuilder(c.vars).build(), c.given);
    if (c.id.empty()) {
      // ASSERT, not EXPECT, because calling error() on a result that holds a value is undefined.
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message, c.message);
      EXPECT_EQ(id.error().code, 2);
      EXPECT_FALSE(id.error().data);
    } else {
      ASSERT_TRUE(id) << id.error().message;
      EXPECT_EQ(*id, c.id);
    }
  }
  // The table compares only message and code, so the hint is checked here.
  auto which = resolve_workspace_id(EnvBuilder({{"HOSTNAME", "laptop"}}).build(), std::nullopt);
  ASSERT_FALSE(which);
  EXPECT_EQ(which.error().next, "--workspace ws-<user>-<name> (/workspaces lists them)");
}

TEST(RefineWorkspaceError, ThePortalsWordsAndCodes) {
  // The starting message "refused" and code 5 differ from everything the refinement can set from
  // these answers, so an untouched field is easy to tell from a rewritten one.
  auto refused = [](nlohmann::json data) {
    return with_error_data(new_command_error(5, "refused"), std::move(data));
  };
  CommandError ready = refine_workspace_error(
      refused({{"error", "no room"}, {"reason", "capacity"}, {"code", "not_ready"}, {"next", "wait"}}));
  EXPECT_EQ(ready.message, "no room (reason: capacity)");
  EXPECT_EQ(ready.next, "wait");
  EXPECT_EQ(ready.code, 3);
  // The portal's data must still be attached after its words were copied into the error.
  EXPECT_EQ((*ready.data)["code"], "not_ready");

  CommandError configured = refine_workspace_error(refused({{"error", "no room"}, {"code", "not_configured"}}));
  EXPECT_EQ(configured.message, "no room");
  EXPECT_EQ(configured.code, 7);
  EXPECT_EQ(refine_workspace_error(refused({{"code", "not_implemented"}})).code, 7);
  // An unknown code leaves 5 in place, and below it a reason without an error leaves the message
  // alone.
  EXPECT_EQ(refine_workspace_error(refused({{"code", "other"}})).code, 5);
  EXPECT_EQ(refine_workspace_error(refused({{"reason", "x"}})).message, "refused");
  // Data that is a JSON string, then no data at all: both return early with the message unchanged.
  EXPECT_EQ(refine_workspace_error(refused("text")).message, "refused");
  EXPECT_EQ(refine_workspace_error(new_command_error(7, "down")).message, "down");
}

// Writes a four-byte big-endian length and then the bytes, so "key" becomes 00 00 00 03 followed
// by its three letters.
std::string ssh_string(std::string_view s) {
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((s.size() >> shift) & 0xff);
  return out + std::string(s);
}

// Writes the highest byte first by counting i down; the value 100 in 8 bytes is seven zero bytes
// and then 0x64.
std::string ssh_uint(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

TEST(CertificateValidBefore, ReadsTheEd25519UserCertificateOnly) {
  const std::string type = "ssh-ed25519-cert-v01@openssh.com";
  // The field order must match the skips in certificate_valid_before. The two times differ (100
  // and 1767225600), so returning the wrong one would fail the test.
  std::string blob = ssh_string(type) + ssh_string("nonce") + ssh_string("key") + ssh_uint(7, 8) +
                     ssh_uint(1, 4) + ssh_string("id") + ssh_string("user") + ssh_uint(100, 8) +
                     ssh_uint(1767225600, 8) + ssh_string("rest");
  // The comment after the base64 is optional and ignored, and a tab separates words as well as a
  // space does.
  EXPECT_EQ(certificate_valid_before(type + " " + base64_encode(blob) + " me@pc"), 1767225600u);
  EXPECT_EQ(certificate_valid_before(type + "\t" + base64_encode(blob)), 1767225600u);

  // The blob ends with the 8-byte valid-before time and "rest", which takes 4 length bytes and 4
  // letters. Cutting 4 + 4 + 8 - 3 = 13 bytes leaves 3 bytes of the time, so the final read of 8
  // fails.
  std::string truncated = blob.substr(0, blob.size() - 4 - 4 - 8 + 3);
  // The "ssh-ed25519" row carries the intact blob, so only its first word can cause the refusal;
  // the row with the type alone has no second word to decode.
  const std::optional<std::string> nones[] = {
      std::nullopt,
      "",
      "ssh-ed25519 " + base64_encode(blob),
      type,
      type + " !!!damaged",
      type + " " + base64_encode(truncated),
  };
  for (const auto& text : nones) {
    SCOPED_TRACE(text.value_or("<none>"));
    EXPECT_EQ(certificate_valid_before(text), std::nullopt);
  }
}

}  // namespace
}  // namespace tavrel
