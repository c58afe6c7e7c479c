/*
 * Pins down the results and error texts of task file and task argument handling, along with the
 * quoting and Vault reference rules of the text helpers. Tables of cases cover path resolution and
 * rendering, where one field holds either the expected text or the expected error. The argument
 * tests run one command with good and bad values, so word dropping and the order of problems are
 * both visible. Everything works on literals, with no files read or commands started.
 */
#include "devkit/src/devfile/devfile_tasks.hpp"

#include <gtest/gtest.h>

#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::devkit {
namespace {

TEST(TaskFiles, CopyPathsStayInsideTheRepository) {
  struct Case {
    std::optional<std::string> dir;
    std::string copy;
    std::optional<std::string> resolved;
  };
  // From "api/src", "../../x" uses up both folders and lands at "x", while a third ".." has
  // nothing left to remove and gives none. The "." and empty segments are refused, not normalised
  // away.
  const Case cases[] = {
      {"api/src", "../settings.ini", "api/settings.ini"}, {"api/src", "../../x", "x"},
      {"api/src", "../../../x", std::nullopt},            {"api/src", "./x", std::nullopt},
      {"api/src", "x//y", std::nullopt},                  {"api/src", "C:\\x", std::nullopt},
      {"api/src", "a:b", std::nullopt},                   {"api/src", "/etc/x", std::nullopt},
      {"api/src", "", std::nullopt},                      {std::nullopt, "..", std::nullopt},
      {"backend", "../settings.ini", "settings.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    EXPECT_EQ(resolve_copy_path(TaskFile{"out.ini", c.copy, {}}, c.dir), c.resolved);
  }
}

TEST(TaskFiles, RenderReplacesTheFirstKeyOfItsSection) {
  struct Case {
    std::string name;
    std::string path;
    std::map<std::string, std::string> set;
    std::string model;
    std::string expected;  // or the error text
    bool ok;
  };
  // The first case has `host` before any header, in `[db]` and in `[other]`; just the one in
  // `[db]` may change, and its indented second line goes with it. The CRLF case also shows blanks
  // inside a header, ":" as separator, and a second `host` that stays because one replacement is
  // made per setting.
  const Case cases[] = {
      {"continuation dropped", "a.ini", {{"db.host", "lab"}},
       "host = top\n[db]\nhost = localhost\n  second\nport = 1\n[other]\nhost = x\n",
       "# M\nhost = top\n[db]\nhost = lab\nport = 1\n[other]\nhost = x\n", true},
      {"windows endings", "a.ini", {{"db.host", "lab"}}, "[ db ]\r\nhost: x\r\nhost = y\r\n",
       "# M\r\n[ db ]\r\nhost = lab\r\nhost = y\r\n", true},
      {"mako marker", "a.mako", {}, "text", "## M\ntext", true},
      {"longer name is another key", "a.ini", {{"db.host", "lab"}}, "[db]\nhostname = x\n", "db.host is not in m.ini", false},
      {"section case matters", "a.ini", {{"db.host", "lab"}}, "[DB]\nhost = x\n", "db.host is not in m.ini", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = render_task_file(TaskFile{c.path, "m.ini", c.set}, c.model, "M");
    ASSERT_EQ(out.has_value(), c.ok);
    // The assertion above guarantees that the side being read exists: the text on success, the
    // error otherwise.
    EXPECT_EQ(c.ok ? *out : out.error(), c.expected);
  }
}

TEST(TaskArgv, ChecksValuesAndKeepsEachOneArgument) {
  // `count` is declared but does not occur in the command, so its value can be checked without
  // affecting the argument list.
  Task task{std::string("manage.py import {file} --since={since}"),
            {{"file", "File", true}, {"since", "Since", false}, {"count", "Count", false}}, DbAccess::kNone, std::nullopt};
  auto argv = resolve_task_argv(task, {{"file", "my data.csv"}});
  ASSERT_TRUE(argv.has_value()) << argv.error();
  // The blank in "my data.csv" does not split the argument, and "--since={since}" is gone because
  // `since` was not given.
  EXPECT_EQ(*argv, (std::vector<std::string>{"manage.py", "import", "my data.csv"}));

  // The map holds count, since, zz in that order, yet the message puts the unknown name first and
  // then follows the declaration order file, since, count.
  auto bad = resolve_task_argv(task, {{"zz", "x"}, {"count", ""}, {"since", "-1"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown param \"zz\" (it takes: file, since, count); file is required; since cannot start with '-'; count is empty");

  Task none{std::vector<std::string>{"make"}, {}, DbAccess::kNone, std::nullopt};
  EXPECT_EQ(resolve_task_argv(none, {{"x", "1"}}).error(), "unknown param \"x\" (it takes: none)");
  std::string accented;
  // The letter takes two bytes in UTF-8, so the accepted text is 1000 bytes long but has 500
  // characters; one more "a" makes 501 and crosses the limit.
  for (int i = 0; i < 500; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(validate_task_param(accented), std::nullopt);
  EXPECT_EQ(validate_task_param(accented + "a"), "is too long (500 characters at most)");
  EXPECT_EQ(validate_task_param("a\tb"), "must be one line of text");
}

TEST(DevfileText, QuotingAndReferences) {
  // The quoted text is closed before the apostrophe, an escaped apostrophe follows, and a new
  // quoted part opens for the "s".
  EXPECT_EQ(quote_posix_shell("it's"), "'it'\\''s'");
  EXPECT_EQ(quote_posix_shell(""), "''");
  EXPECT_EQ(quote_posix_shell("caf\xc3\xa9"), "'caf\xc3\xa9'");
  EXPECT_EQ(quote_posix_shell("/a/b:c@d,e+f=g%"), "/a/b:c@d,e+f=g%");
  EXPECT_EQ(quote_dotenv_value("$HOME"), "\"\\$HOME\"");
  auto ref = parse_vault_reference("{id}/app#client_secret");
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->first, "{id}/app");
  // The path "shared" passes, so the empty key is what gets reported. In the next check the
  // capital letter fails the path before the key is looked at.
  EXPECT_EQ(parse_vault_reference("shared#").error(), "the Vault key \"\" must be [A-Za-z0-9_]");
  EXPECT_EQ(parse_vault_reference("Shared#x").error(),
            "the Vault path \"Shared\" must be relative segments of [a-z0-9_-] (and {user}, {id})");
}

}  // namespace
}  // namespace tavrel::devkit
