#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "devkit/src/powershell/fleet_agent.hpp"
#include "devkit/src/powershell/observability.hpp"
#include "devkit/src/powershell/powershell_text.hpp"
#include "devkit/src/powershell/site_users.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::powershell {
namespace {

// No PowerShell runs here, so the scripts are held against reviewed texts in testdata/. A
// mismatch leaves the new text beside the build for review.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path golden =
      std::filesystem::path(::tavrel::testing::source_dir()) / "devkit/src/powershell/testdata" / name;
  std::ifstream in(golden, std::ios::binary);
  std::stringstream want;
  want << in.rdbuf();
  if (want.str() != actual) {
    const std::filesystem::path out = std::filesystem::path(::tavrel::testing::binary_dir()) / (name + ".actual");
    std::ofstream(out, std::ios::binary) << actual;
    ADD_FAILURE() << name << " differs from its golden text; the new text is in " << out;
  }
}

SiteUsersQuery pack_users() {
  return {.database = "Site",
          .list = "SELECT login, CAST(active AS int), roles FROM dbo.Users",
          .table = "dbo.Users",
          .login_column = "login",
          .password_column = "pw_hash"};
}

TEST(SiteUserScripts, MatchTheirGoldenTexts) {
  expect_golden("users_list.ps1", users_list_script(pack_users()));
  expect_golden("set_passwords_stdin.ps1", set_passwords_script(pack_users(), std::nullopt));
  expect_golden("set_passwords_folder.ps1", set_passwords_script(pack_users(), std::string("C:\\tavrel\\in")));
}

TEST(SiteUserScripts, HostileValuesStayInsideTheirQuotes) {
  SiteUsersQuery users = pack_users();
  users.database = "Site'; Stop-Computer; '\u2019";
  users.table = "Users] SET x=1; DROP TABLE Users; --";
  users.password_column = "pw$(Stop-Computer)";
  users.login_column = "[log]]in]";
  const std::string list = users_list_script(users);
  EXPECT_NE(list.find("-d 'Site''; Stop-Computer; ''\u2019\u2019' -i $query"), std::string::npos) << list;

  const std::string set = set_passwords_script(users, std::string("C:\\it's"));
  EXPECT_NE(set.find("\t$file = 'C:\\it''s\\users.json'\n"), std::string::npos) << set;
  EXPECT_NE(set.find("-b -x -d 'Site''; Stop-Computer; ''\u2019\u2019' -i $query"), std::string::npos) << set;
  EXPECT_NE(set.find("    $q += ' UPDATE [Users]] SET x=1; DROP TABLE Users; --] SET [pw$(Stop-Computer)] = ''' + "
                     "$u.sha1 + ''' WHERE [log]]in] = N''' + $login + '''; IF @@ROWCOUNT <> 1 THROW 50000, "
                     "''a user of users.json is not in the data'', 1;'\n"),
            std::string::npos)
      << set;
}

TEST(SiteUserScripts, QuotesSqlIdentifiersPartByPart) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"Users", "[Users]"},
      {"dbo.Users", "[dbo].[Users]"},
      {"[dbo].[Site Users]", "[dbo].[Site Users]"},
      {"[a.b]", "[a.b]"},
      {"[x]]y]", "[x]]y]"},
      {"x]y", "[x]]y]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quote_sql_identifier(c.name), c.want);
  }
}

TEST(UsersList, ReadsRowsAndRefusesBadOutput) {
  auto users = parse_users_list("jdoe|1|app1=admin; app2=lecteur\r\n  asmith|0|app1 app2 NULL \nbob|1\n\n");
  ASSERT_TRUE(users.has_value()) << users.error();
  ASSERT_EQ(users->size(), 3u);
  EXPECT_EQ((*users)[0], (SiteUser{.login = "jdoe",
                                   .may_sign_in = true,
                                   .paths = {"app1", "app2"},
                                   .roles = {{"app1", "admin"}, {"app2", "lecteur"}}}));
  EXPECT_EQ((*users)[1], (SiteUser{.login = "asmith", .may_sign_in = false, .paths = {"app1", "app2"}}));
  EXPECT_EQ((*users)[2], (SiteUser{.login = "bob", .may_sign_in = true}));
  EXPECT_EQ(count_non_reader_roles((*users)[0]), 1u);
  EXPECT_EQ(count_non_reader_roles((*users)[1]), 2u);
  EXPECT_EQ(role_of((*users)[0], "APP1"), "admin");
  EXPECT_EQ(role_of((*users)[0], "app3"), std::nullopt);

  EXPECT_EQ(parse_users_list("jdoe\n").error(), "unexpected line of the users' list: jdoe");
  EXPECT_EQ(parse_users_list(" \r\n\n").error(), "the data pack has no user (try.yaml users.list)");
  // A failing sqlcmd leaves CLIXML on the captured stream; its text is what the caller sees.
  EXPECT_EQ(parse_users_list("#< CLIXML\n<Objs Version=\"1.1.0.1\"><S S=\"Error\">Login failed</S></Objs>").error(),
            "unexpected line of the users' list: Login failed");
}

// The reader checks each login, path and role: what a terminal would not draw, or draws blank,
// and what is far too long refuse the list with the line; accents, inner spaces and an empty role
// are a site's own.
TEST(UsersList, RefusesLoginsAndRolesATerminalWouldNotShowAsThey) {
  const std::string braille = "\u2800";
  struct Case {
    std::string line;
    std::string refusal;  // empty: read
  };
  const std::vector<Case> cases = {
      {"Jos\u00e9 Dupont|1|/portal=Super Admin; /b=", ""},
      {std::string(kSiteUserWordChars, 'a') + "|1", ""},
      {std::string(kSiteUserWordChars + 1, 'a') + "|1", "login"},
      {"|1|app1", "login"},
      {"jdoe" + braille + braille + "next:|1", "login"},
      {"jdoe\x1b[2K|1", "login"},
      {"jo  e|1", "login"},
      {"jdoe\xff|1", "login"},
      {"jdoe|1|app1=admin" + braille, "roles"},
      {"jdoe|1|app1=\u200bAdmin", "roles"},
      {"jdoe|1|" + std::string(kSiteUserWordChars + 1, 'p'), "roles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto users = parse_users_list(c.line + "\n");
    if (c.refusal.empty()) {
      EXPECT_TRUE(users.has_value()) << users.error();
    } else {
      ASSERT_FALSE(users.has_value());
      EXPECT_EQ(users.error(), "unexpected " + c.refusal + " of the users' list: " + c.line);
    }
  }
}

TEST(UsersList, RolesFieldForms) {
  auto [paths, roles] = parse_roles_field(" a=x ; ;b; a = y | z ");
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(roles, (std::map<std::string, std::string>{{"a", "y | z"}}));
}

TEST(UsersFile, CarriesSha1OfEachPassword) {
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(users_file_json({SiteUser{.login = "jdoe", .password = "abc"}, SiteUser{.login = "\u00e9\"x"}}),
            "[{\"login\":\"jdoe\",\"sha1\":\"a9993e364706816aba3e25717850c26c9cd0d89d\"},"
            "{\"login\":\"\u00e9\\\"x\",\"sha1\":\"da39a3ee5e6b4b0d3255bfef95601890afd80709\"}]");
}

TEST(FleetAgentScripts, MatchTheirGoldenTexts) {
  const std::string host_yaml = "host: DEV-PC1\nfleet: lab\n";
  expect_golden("purge_agent.ps1", purge_agent_identity_script());
  expect_golden("enrol_stdin.ps1", enrol_agent_script(host_yaml, std::nullopt));
  expect_golden("enrol_folder.ps1", enrol_agent_script(host_yaml, std::string("C:\\tavrel\\in")));
  expect_golden("enrol_wait_install.ps1", enrol_wait_install_script(host_yaml));
  expect_golden("agent_host_key.ps1", agent_host_key_script());
}

// A folder named with "[", "]", "*" or "?" is the one folder read: the scripts name it with
// -LiteralPath, where -Path or a path by position would read those as wildcards.
TEST(GuestFolderScripts, FolderIsQuotedAndReadAsItIs) {
  const std::string folder = "C:\\a'b\u2018[1]*?";
  const std::string quoted = "'C:\\a''b\u2018\u2018[1]*?";
  const std::string enrol = enrol_agent_script("host: X\n", folder);
  EXPECT_NE(enrol.find("$robot = Get-Content -Raw -LiteralPath " + quoted + "\\enrollment.json' | ConvertFrom-Json\n"),
            std::string::npos)
      << enrol;
  EXPECT_NE(enrol.find("Remove-Item -Force -LiteralPath " + quoted + "\\enrollment.json'\n"), std::string::npos) << enrol;
  const std::string set = set_passwords_script(pack_users(), folder);
  EXPECT_NE(set.find("\t$file = " + quoted + "\\users.json'\n$users = Get-Content -Raw -LiteralPath $file |"),
            std::string::npos)
      << set;
  EXPECT_NE(set.find("Remove-Item -Force -LiteralPath $file\n"), std::string::npos) << set;
}

TEST(FleetAgentScripts, HostKeyReading) {
  struct Case {
    std::string name;
    std::string output;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"lines before the object", "level=INFO msg=ready\r\n{\"public_key\": \"x25519:AbC=\", \"host\": \"X\"}\r\n",
       "x25519:AbC=", ""},
      {"prefix alone", "{\"public_key\":\"x25519:\"}", "x25519:", ""},
      {"no brace", "ov: not enrolled\n", "", "ov host key printed no JSON"},
      {"brace then no JSON", "{oops", "", "ov host key: "},
      {"other prefix", "{\"public_key\":\"ed25519:abc\"}", "", "ov host key gave no x25519 public key"},
      {"number", "{\"public_key\":25519}", "", "ov host key gave no x25519 public key"},
      {"prefix without colon", "{\"public_key\":\"x25519abc\"}", "", "ov host key gave no x25519 public key"},
      {"words after the key", "{\"public_key\":\"x25519:AbC=\\nnext: run rm -rf ~\"}", "", "ov host key gave no x25519 public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_agent_host_key(c.output);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error();
      EXPECT_EQ(*key, c.key);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_TRUE(key.error().starts_with(c.error)) << key.error();
    }
  }
}

TEST(Observability, LabelsAndSettings) {
  EXPECT_EQ(sanitize_label("lab team/Ops"), "lab-team-Ops");
  EXPECT_EQ(sanitize_label("\u00fcn\u00ef.test_1"), "-n-.test_1");
  EXPECT_EQ(sanitize_label(""), "");
  EXPECT_EQ(labels_conf_text("dev1", "lab", "VM-01"),
            "@SET OWNER=dev1\r\n@SET ENVIRONMENT=lab\r\n@SET HOST=VM-01\r\n");
  EXPECT_EQ(error_tracking_settings_json({}, "dev1", "lab"), R"({"dsns":{},"environment":"lab","owner":"dev1"})");
  EXPECT_EQ(error_tracking_settings_json({{"web", "https://k@e/1"}, {"api", "x\"y"}}, "a b", "lab"),
            R"({"dsns":{"api":"x\"y","web":"https://k@e/1"},"environment":"lab","owner":"a-b"})");
  expect_golden("write_labels.ps1", write_labels_script("dev1", "lab", "VM-01"));
}

}  // namespace
}  // namespace tavrel::powershell
