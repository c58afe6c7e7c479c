/*
 * Checks the panel's database and lines commands from the page's arguments to the answer the page
 * gets, with a fake tavrel program in between. Each case is one row: the command and its arguments
 * go in, the exact words the program should be started with are compared, the program's scripted
 * output is fed back, and the final answer or error text is compared. The database commands share
 * one table, and the reshaping of application lines has its own, because its input and expected
 * answer are large. The small helpers at the top build the arguments and words the row cases have
 * in common.
 */
#include <gtest/gtest.h>

#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;
using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// The words common to the row cases that reach the program. The database and table names contain
// spaces on purpose: each must arrive as one word, not split.
const std::vector<std::string> kRows = {"vm", "db", "rows", "Sales DB", "dbo.Order Lines", "--vm", "web2"};

// Appends to a copy, so the shared words stay unchanged between cases. The order of `more`
// matters, because the words are compared as a sequence.
std::vector<std::string> rows(std::initializer_list<std::string> more) {
  auto words = kRows;
  words.insert(words.end(), more);
  return words;
}

// Builds the arguments with `page` present even when its value is null. That differs from leaving
// the key out, which is refused before the command runs and has a case of its own below.
json page(json value) { return {{"vm", "web2"}, {"database", "Sales DB"}, {"table", "dbo.Order Lines"}, {"page", value}}; }

// Covers the order of argument checks, the mapping of refusals and the members added to answers. A
// case with no expected words is one where the arguments are refused before the program is
// started.
TEST(PanelSiteDb, DatabasesTablesRowsAndLogin) {
  const json ok_rows = {{"rows", json::array()}};
  // The program's data has no `ok` here; the command adds it on success, which is why the expected
  // answer differs from `ok_rows` by that one member.
  const json answered = {{"rows", json::array()}, {"ok", true}};
  // The fields are the label, the command, its arguments, the expected program words, the scripted
  // output, the expected answer and the expected error. A case expects either an answer with an
  // empty error, or nullopt with an error text. In the first case the sent group "stale" must be
  // replaced, and "traefik" must get a null group while the unknown "zz" gets a group named after
  // itself.
  const std::vector<CommandCase> cases = {
      {"databases grouped by the product of their application", "site_db_list", {{"vm", "web2"}}, {"vm", "db", "ls", "web2"},
       result_line({{"databases", {{{"name", "a"}, {"app", "valdrix"}, {"group", "stale"}}, {{"name", "b"}, {"app", "traefik"}},
                                   {{"name", "c"}, {"app", nullptr}}, {{"name", "d"}, {"app", "zz"}}}}}),
       json{{"ok", true},
            {"databases", {{{"name", "a"}, {"app", "valdrix"}, {"group", {{"id", "site"}, {"name", "Site"}}}},
                           {{"name", "b"}, {"app", "traefik"}, {"group", nullptr}},
                           {{"name", "c"}, {"app", nullptr}, {"group", nullptr}},
                           {{"name", "d"}, {"app", "zz"}, {"group", {{"id", "zz"}, {"name", "zz"}}}}}}},
       ""},
      {"a database that is not an object", "site_db_list", {{"vm", "web2"}}, {"vm", "db", "ls", "web2"},
       result_line({{"databases", {{{"name", "a"}, {"app", "zz"}}, "e"}}}), std::nullopt, "tavrel gave an unexpected answer"},
      {"a refusal carries databases null", "site_db_list", {{"vm", "web2"}}, {"vm", "db", "ls", "web2"},
       refusal_line(5, "the VM is off", {{"code", "vm_off"}, {"detail", {{"vm", "web2"}}}}, "tavrel vm start web2"),
       json{{"ok", false}, {"code", "vm_off"}, {"error", "the VM is off (next: tavrel vm start web2)"},
            {"detail", {{"vm", "web2"}}}, {"databases", nullptr}},
       ""},
      {"an answer without databases gets them null", "site_db_list", {{"vm", "web2"}}, {"vm", "db", "ls", "web2"},
       result_line({{"vm", "web2"}}), json{{"ok", true}, {"vm", "web2"}, {"databases", nullptr}}, ""},
      {"a code of another list fails", "site_db_list", {{"vm", "web2"}}, {"vm", "db", "ls", "web2"},
       refusal_line(5, "nope", {{"code", "forbidden"}}), std::nullopt, "nope"},
      {"tables: the database first", "site_db_tables", {{"vm", "-x"}, {"database", ""}}, {}, "", std::nullopt,
       R"("" is not a valid value)"},
      {"tables", "site_db_tables", {{"vm", "web2"}, {"database", "Sales DB"}}, {"vm", "db", "tables", "Sales DB", "--vm", "web2"},
       result_line({{"tables", json::array()}}), json{{"tables", json::array()}, {"ok", true}}, ""},
      {"a page with every member", "site_db_rows", page({{"limit", 50}, {"offset", 100}, {"order", "Name"}, {"dir", "desc"}}),
       rows({"--limit", "50", "--offset", "100", "--order", "Name", "--dir", "desc"}), result_line(ok_rows), answered, ""},
      {"a page null", "site_db_rows", page(nullptr), kRows, result_line(ok_rows), answered, ""},
      {"paging values of the wrong type are left out", "site_db_rows",
       page({{"limit", -1}, {"offset", 2.5}, {"order", "Total Due"}, {"dir", "DESC"}}), rows({"--order", "Total Due", "--dir", "asc"}),
       result_line(ok_rows), answered, ""},
      {"a limit as a text, a dir without an order", "site_db_rows", page({{"limit", "50"}, {"dir", "desc"}}), kRows,
       result_line(ok_rows), answered, ""},
      {"an order like an option, after the names", "site_db_rows", page({{"order", "-Name"}}), {}, "", std::nullopt,
       R"("-Name" is not a valid value)"},
      {"rows without a page are the frame's", "site_db_rows", {{"vm", "web2"}, {"database", "d"}, {"table", "t"}}, {}, "",
       std::nullopt, "invalid args `page` for command `site_db_rows`: command site_db_rows missing required key page"},
      {"the login only, with the tools found", "site_db_login", {{"vm", "web2"}, {"database", "Sales DB"}},
       {"vm", "db", "connect", "web2", "Sales DB", "--login-only"}, result_line({{"user", "ana_dev"}, {"port", 1433}}),
       json{{"ok", true}, {"user", "ana_dev"}, {"port", 1433}, {"tools", json::array()}}, ""},
      {"a refused login still lists the tools", "site_db_login", {{"vm", "web2"}, {"database", "Sales DB"}},
       {"vm", "db", "connect", "web2", "Sales DB", "--login-only"}, refusal_line(5, "SQL Server does not answer", {{"code", "sql_down"}}),
       json{{"ok", false}, {"code", "sql_down"}, {"error", "SQL Server does not answer"}, {"tools", json::array()}}, ""},
      {"the login: the VM first", "site_db_login", {{"vm", "-x"}, {"database", ""}}, {}, "", std::nullopt,
       R"("-x" is not a plain name)"},
  };
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

// Pins the exact shape of the lines answer, so a member added to or dropped from the reshaping
// code fails here.
TEST(PanelSiteDb, SiteLinesKeepOnlyWhatThePageReads) {
  // Mixes facts to keep with facts to drop or correct. `pushed_at`, `checkpoint` and the outer
  // `name` must disappear, `downgrade` as the text "true" and `possible` as the number 1 must both
  // become false, and application "x" has a text where an object is expected.
  const json data = {
      {"name", "web2"},
      {"applications",
       {{{"app", "portal"}, {"running", {{"version", "2.0"}, {"line", "release"}, {"pushed_at", 1}}}, {"wanted", "next"},
         {"lines", {{"next", {{"version", "2.1"}, {"newer", true}, {"kind", "update"}, {"downgrade", "true"}, {"pushed_at", 5}}}}},
         {"released", nullptr}, {"rollback", {{"possible", 1}, {"to", "1.9"}}}},
        {{"app", "x"}, {"running", "2.0"}}}},
      {"rollback", {{"possible", true}, {"checkpoint", "cp1"}, {"apps", {{{"app", "portal"}, {"from", "1.9"}, {"to", "2.0"}}}}}}};
  // What the `next` build above must turn into: `age_seconds` was not sent and so is null, while
  // the text in `downgrade` becomes a plain false.
  const json built = {{"version", "2.1"}, {"age_seconds", nullptr}, {"newer", true}, {"kind", "update"}, {"downgrade", false}};
  // Every key is present for both applications even where the input had nothing. Missing facts are
  // null, but `possible`, `downgrade` and `interrupted` are false, since those pass through a
  // strict test for true.
  const json expected = {
      {"available", true},
      {"apps",
       {{{"app", "portal"}, {"running", {{"version", "2.0"}, {"line", "release"}}}, {"wanted", "next"}, {"older_versions", nullptr},
         {"lines", {{"next", built}, {"release", nullptr}}}, {"released", nullptr},
         {"rollback", {{"possible", false}, {"to", "1.9"}, {"taken_at", nullptr}, {"why", nullptr}}}},
        {{"app", "x"}, {"running", nullptr}, {"wanted", nullptr}, {"older_versions", nullptr},
         {"lines", {{"next", nullptr}, {"release", nullptr}}}, {"released", nullptr}, {"rollback", nullptr}}}},
      {"rollback", {{"possible", true}, {"taken_at", nullptr}, {"why", nullptr}, {"apps", {{{"app", "portal"}, {"from", "1.9"}, {"to", "2.0"}}}},
                    {"interrupted", false}}},
      {"enrolled", nullptr},
      {"not_enrolled", nullptr}};
  // The last two cases look alike but differ: a failed run gives `available` false, while a
  // successful run whose data is an empty array counts as available with nothing in it.
  const std::vector<CommandCase> cases = {
      {"the reshaped lines", "site_lines", {{"name", "web2"}}, {"vm", "lines", "web2"}, result_line(data), expected, ""},
      {"a failure is an answer", "site_lines", {{"name", "web2"}}, {"vm", "lines", "web2"}, R"({"type":"result","ok":false,"code":1})",
       json{{"available", false}, {"why", "tavrel failed"}}, ""},
      {"data that is no object", "site_lines", {{"name", "web2"}}, {"vm", "lines", "web2"}, result_line(json::array()),
       json{{"available", true}, {"apps", json::array()}, {"rollback", nullptr}, {"enrolled", nullptr}, {"not_enrolled", nullptr}}, ""},
  };
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

}  // namespace
}  // namespace tavrel::desktop
