#include "devkit/src/try_users/try_users.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "devkit/src/try_users/site_passwords.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::devkit {
namespace {

std::string testdata(const std::string& name) {
  std::ifstream in(::tavrel::testing::source_dir() + "/devkit/src/try_users/testdata/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string users_yaml(const std::string& table, const std::string& login, const std::string& password,
                       const std::string& extra = "") {
  return "users:\n  database: 21\n  list: SELECT 1\n  table: " + table + "\n  login_column: " + login +
         "\n  password_column: " + password + "\n" + extra;
}

TEST(TryUsers, TheFileWithAllItsSectionsGivesTheUsers) {
  auto users = read_try_users(testdata("try.yaml"));
  ASSERT_TRUE(users) << users.error();
  EXPECT_EQ(users->database, "TavrelMain");
  EXPECT_EQ(users->table, "dbo.Users");
  EXPECT_EQ(users->login_column, "Login");
  EXPECT_EQ(users->password_column, "Password");
  EXPECT_TRUE(users->list.starts_with("SELECT u.Login, u.Active"));

  // The other sections are the portal's: whatever YAML they hold does not stop the reading.
  for (std::string other : {"products:\n  a: 1\n  a: 2\nchecks: []\nchecks: {}\n",
                            "checks: !portal {a: !secret x, !k b: [!one 1]}\nhome: !path /portal/\n"}) {
    SCOPED_TRACE(other);
    auto others = read_try_users(other + users_yaml("t", "l", "p"));
    ASSERT_TRUE(others) << others.error();
    EXPECT_EQ(others->table, "t");
  }

  auto plain = read_try_users(users_yaml("dbo.[Users]", "Login", "Password"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->database, "21");  // a plain number is a text here
  EXPECT_EQ(plain->table, "dbo.[Users]");
}

TEST(TryUsers, RefusalsNameTheirCause) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"no users", "products: {}\n", "try.yaml: missing field `users`"},
      {"empty text", "", "try.yaml: missing field `users`"},
      {"missing key", "users:\n  database: d\n  list: l\n  table: t\n  login_column: c\n",
       "try.yaml: users: missing field `password_column`"},
      {"sixth key", users_yaml("t", "l", "p", "  owner: x\n"),
       "try.yaml: users: unknown field `owner`, expected one of `database`, `list`, `table`, `login_column`, "
       "`password_column`"},
      {"list value", "users:\n  database: [a]\n", "try.yaml: users.database: invalid type: sequence, expected a string"},
      {"users twice", users_yaml("t", "l", "p") + users_yaml("t", "l", "p"), "try.yaml: duplicate field `users`"},
      {"a key of users twice", users_yaml("t", "l", "p", "  table: u\n"), "try.yaml: users: duplicate field `table`"},
      {"two documents", users_yaml("t", "l", "p") + "---\nother: 1\n", ""},
      {"injected table", users_yaml("dbo.Users;DROP", "Login", "Password"),
       "try.yaml: users: dbo.Users;DROP is not a plain SQL name"},
      {"first bad column wins", users_yaml("dbo.Users", "'Lo gin'", "'Pass word'"),
       "try.yaml: users: Lo gin is not a plain SQL name"},
      {"non-ASCII", users_yaml("dbo.Usérs", "Login", "Password"), "try.yaml: users: dbo.Usérs is not a plain SQL name"},
      // Tags are kept for the other sections; the users' own texts and keys are plain.
      {"tagged value", users_yaml("!sql dbo.Users", "Login", "Password"), "try.yaml: users.table: unsupported tag !sql"},
      {"tagged key", "users:\n  !k table: t\n", "try.yaml: users: unsupported tag !k on the key table"},
      {"tagged section", "users: !u {database: d}\n", "try.yaml: users: unsupported tag !u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto users = read_try_users(c.yaml);
    ASSERT_FALSE(users);
    if (c.error.empty()) {
      EXPECT_TRUE(users.error().starts_with("try.yaml: more than one document")) << users.error();
    } else {
      EXPECT_EQ(users.error(), c.error);
    }
  }
  // The plain-name rule does not apply to the database and the query.
  EXPECT_TRUE(read_try_users("users:\n  database: 'my db'\n  list: \"SELECT ';'\"\n  table: ''\n"
                             "  login_column: L\n  password_column: P\n"));
}

TEST(TryUsers, WriteRolesCountEveryPathButTheReadOnlyOnes) {
  struct Case {
    std::string name;
    powershell::SiteUser user;
    std::size_t count;
  };
  const Case cases[] = {
      {"one reader", {.paths = {"/a/", "/b/"}, .roles = {{"/a/", "Lecteur"}, {"/b/", "Administrateur"}}}, 1},
      {"path case", {.paths = {"/A/", "/b/"}, .roles = {{"/a/", "LECTEUR"}, {"/b/", "lecteur"}}}, 0},
      {"no role", {.paths = {"/a/", "/c/"}, .roles = {{"/a/", "Lecteur"}}}, 1},
      {"no paths", {.roles = {{"/a/", "Admin"}}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(powershell::count_non_reader_roles(c.user), c.count);
  }
}

TEST(SitePasswords, SymbolsAndHex) {
  EXPECT_EQ(kUnambiguousAlphabet.size(), 55u);
  EXPECT_EQ(random_unambiguous_text(std::string("\x00\x36\x37\xff", 4)), "a9aN");
  EXPECT_EQ(random_unambiguous_text(""), "");
  std::map<char, int> uses;
  for (int b = 0; b < 256; ++b) ++uses[random_unambiguous_text(std::string(1, static_cast<char>(b)))[0]];
  for (std::size_t i = 0; i < kUnambiguousAlphabet.size(); ++i) {
    EXPECT_EQ(uses[kUnambiguousAlphabet[i]], i < 36 ? 5 : 4) << kUnambiguousAlphabet[i];
  }
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(hex_lower(""), "");
}

}  // namespace
}  // namespace tavrel::devkit
