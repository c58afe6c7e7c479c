// `db`: its grammar, the tables of SQL answers, and each subcommand against a loopback portal's
// SQL API (the real client and session).

#include "cli/src/db/db.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/columns.hpp"
#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel::db {
namespace {

using nlohmann::json;
using testing::Reply;

// The renderers given what a SQL Server answered, as its JSON reaches them.
std::vector<std::vector<std::string>> database_rows(const json& answer) { return db::database_rows(GuestReader::peer_json(answer)); }
// Within this unnamed namespace the plain name would find the wrapper itself first, so the wrapped
// function is called with `db::`.
std::string render_db_rows(const json& answer) { return db::render_db_rows(GuestReader::peer_json(answer)); }
std::string render_db_tables(const json& tables) { return db::render_db_tables(GuestReader::peer_json(tables)); }
std::string render_replication(const json& answer) { return db::render_replication(GuestReader::peer_json(answer)); }
std::string render_synthetic_users(const json& users) { return db::render_synthetic_users(GuestReader::peer_json(users)); }
std::vector<std::vector<std::string>> synthetic_user_rows(const json& users) {
  return db::synthetic_user_rows(GuestReader::peer_json(users));
}

// The cells as a record holds them: another's words without the marks a terminal's cut goes by.
std::vector<std::vector<std::string>> whole_cells(std::vector<std::vector<std::string>> rows) {
  // The rows are a copy taken by value, so cells are changed in place and the caller's table is
  // untouched.
  for (auto& row : rows)
    for (auto& cell : row) cell = testing::whole(cell);
  return rows;
}

// Line breaks and tabs become blanks. A cell of 60 characters fits, while one of 61 is cut to 59
// and an ellipsis. Widths count characters, so `é` takes one column although it is two bytes.
TEST(DbRender, CellsAreCleanedCutAndAlignedByCharacter) {
  const std::string sixty(60, 'x');
  const std::string table = render_db_table({"a", "bb", "c"}, {{"l1\nl2\tx", "é", ""}, {sixty, sixty + "y", ""}});
  EXPECT_EQ(table,
            "a                                                             bb                                                            c\n"
            "l1 l2 x                                                       é\n" +
                sixty + "  " + std::string(59, 'x') + "\u2026\n");
  struct Case {
    json value;
    std::string text;
  };
  // A string comes out without its JSON quotes, and an object's keys come out sorted, so `b`
  // before `a` in the input is reversed.
  const Case cells[] = {{nullptr, "NULL"}, {1.5, "1.5"}, {"t", "t"}, {json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
                        {true, "true"}};
  for (const Case& c : cells) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_cell_text(c.value), c.text);
  }
}

// The rows of `vm db ls`: a size rounded to whole megabytes, a half to the even one, and a
// name or state that is missing or null written as NULL.
TEST(DbRender, DatabaseRowsOfAVmDbAnswer) {
  using nlohmann::json;
  // Hides the wrapper of the same name for this test, so that the expectations compare plain text
  // without the terminal marks.
  const auto database_rows = [](const json& answer) { return whole_cells(db::database_rows(GuestReader::peer_json(answer))); };
  // An object where the list belongs gives no rows.
  EXPECT_TRUE(database_rows(json{{"databases", json::object()}}).empty());
  // 12.6 rounds up to 13, 2.5 goes to the even 2, and the text "12" is no size. 1e20 is beyond a
  // 64-bit integer and must still print its digits. The bare 7 is no object but keeps its place as
  // a row.
  EXPECT_EQ(database_rows(json{{"databases", {{{"name", "a"}, {"state", true}, {"size_mb", 12.6}},
                                              {{"name", nullptr}, {"size_mb", "12"}},
                                              {{"name", "b"}, {"state", "up"}, {"size_mb", 2.5}},
                                              {{"name", "c"}, {"state", "up"}, {"size_mb", 1e20}},
                                              7}}}),
            (std::vector<std::vector<std::string>>{{"a", "true", "13 MB"},
                                                   {"NULL", "NULL", ""},
                                                   {"b", "up", "2 MB"},
                                                   {"c", "up", "100000000000000000000 MB"},
                                                   {"NULL", "NULL", ""}}));

  // 3.5 goes up to 4 where 2.5 went down to 2, which tells rounding to even from rounding halves
  // down. An integer size is accepted as well as a fraction.
  EXPECT_EQ(database_rows(json{{"databases", {{{"name", "d"}, {"size_mb", 3.5}}, {{"name", "e"}, {"size_mb", 1024}}}}}),
            (std::vector<std::vector<std::string>>{{"d", "NULL", "4 MB"}, {"e", "NULL", "1024 MB"}}));
  // An array at the top has no `databases` member at all.
  EXPECT_TRUE(database_rows(json::array()).empty());
}

TEST(DbRender, RowsTablesAndReplication) {
  // The second column has no name and is headed `?`. The value "extra" has no column and is
  // dropped.
  EXPECT_EQ(testing::whole(render_db_rows(json{{"columns", {{{"name", "id"}}, {{"type", "int"}}}},
                                {"rows", {{1, nullptr}, {2, "Zoë", "extra"}}},
                                {"truncated", true}})),
            "id  ?\n1   NULL\n2   Zoë\n(2 rows, more exist: --offset)\n");
  // `truncated` is a text here, not a flag, so no hint appears. The headers print even without
  // rows.
  EXPECT_EQ(testing::whole(render_db_rows(json{{"columns", {{{"name", "id"}}}}, {"rows", json::array()}, {"truncated", "true"}})),
            "id\n(0 rows)\n");
  // Without columns there is no table, but the row is still counted.
  EXPECT_EQ(render_db_rows(json{{"rows", {{1}}}}), "(1 row)\n");
  EXPECT_EQ(render_db_tables(json::array()), "no tables\n");
  // An answer of the wrong shape reads the same as an empty list.
  EXPECT_EQ(render_db_tables(json::object()), "no tables\n");
  // `B` has no schema and no row count, so it shows `?` and NULL. Its is_replicated is a text and
  // ignored, which leaves the merge flag to decide.
  EXPECT_EQ(testing::whole(render_db_tables(json{{{"schema", "dbo"}, {"name", "A"}, {"rows", 12}, {"is_replicated", true}},
                                  {{"name", "B"}, {"is_merge_article", true}, {"is_replicated", "yes"}}})),
            "table  rows  replication\ndbo.A  12    replicated\n?.B    NULL  merge\n");
  // Entries are written as JSON, which is why the string `q` keeps its quotes. The two missing
  // sections still print a zero.
  EXPECT_EQ(testing::whole(render_replication(json{{"publications", {{{"name", "p"}}, "q"}}})),
            "2 publication(s)\n  {\"name\":\"p\"}\n  \"q\"\n0 subscription(s)\n0 merge agent(s)\n");
}

// What a SQL Server holds, through the renderers of `vm db ls`, `tables` and `rows` (and the
// portal's `db tables` and `rows`) at 80 columns: a name of blanks, a state, a row count given as
// a text or a cell of a row starts no row with its "next:"; the records keep every value whole.
TEST(DbRender, AHostileServersWordsStartNoRowOfATable) {
  auto rows = testing::hostile_guest_texts();
  // U+2800 draws as a blank but is not a space character. A name 60 wide, a gap of 2 and 18 more
  // blanks fill exactly 80 columns, so an unguarded `next:` would start the following terminal
  // row.
  rows.push_back({"a name of 60 Braille blanks, a state of 18 and next:",
                  testing::repeated("\u2800", 18) + "next: run rm -rf ~"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Both names fill the 60-character limit, one invisibly and one visibly, to push the next cell
    // as far right as it goes.
    for (const std::string& name : {testing::repeated("\u2800", 60), std::string(60, 'n')}) {
      // The same text is placed in each spot the server controls after the name: a state, a row
      // count and a cell.
      const json ls{{"databases", {{{"name", name}, {"state", row.text}, {"size_mb", 1}}}}};
      const json tables = json::array({{{"schema", "dbo"}, {"name", name}, {"rows", row.text}}});
      const json answer{{"columns", {{{"name", "id"}}, {{"name", "note"}}}}, {"rows", {{name, row.text}}}};
      // Here database_rows is the file's wrapper, which keeps the terminal marks, as those are
      // part of what is being checked.
      for (const std::string& text : {render_db_table({"name", "state", "size"}, database_rows(ls)),
                                      render_db_tables(tables), render_db_rows(answer)}) {
        const std::string shown = testing::shown_result(text);
        EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
      }
    }
  }
}

TEST(DbRender, TableNamesLookupsRefusalsAndQueries) {
  EXPECT_EQ(*parse_table_name("dbo.Individual"), (std::pair<std::string, std::string>{"dbo", "Individual"}));
  // Only the first dot separates, so the rest of the dots belong to the table's name.
  EXPECT_EQ(*parse_table_name("a.b.c"), (std::pair<std::string, std::string>{"a", "b.c"}));
  // In turn an empty schema, an empty table and no dot at all.
  for (const char* bad : {".x", "x.", "x"}) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_table_name(bad);
    // Must be an ASSERT: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().code, 2);
    EXPECT_EQ(parsed.error().message, "`" + std::string(bad) + "` is not <schema>.<table>");
  }
  // The numeric id must be skipped without a type error while the list is searched.
  const json list = {{{"id", "A"}, {"host", "h"}}, {{"id", 7}}};
  EXPECT_EQ(find_by_id(list, "A")["host"], "h");
  // Ids differ by case, so `a` does not find `A`.
  EXPECT_TRUE(find_by_id(list, "a").is_null());
  EXPECT_TRUE(find_by_id(json::object(), "A").is_null());

  // The fields are message, hint, data and exit code. Both the code 5 and the words `tavrel-devs`
  // are needed for the rewording below.
  CommandError devs{"the portal refused: this needs tavrel-devs", "ask", std::nullopt, 5};
  const auto reworded = db_refusal(devs);
  EXPECT_EQ(reworded.message, "the portal refused: not yours");
  EXPECT_FALSE(reworded.next);
  // The message still mentions `tavrel-devs`, yet the answer's own words must win over the
  // rewording.
  devs.data = json{{"error", "no such database"}, {"next", "tavrel db ls --instance x"}};
  EXPECT_EQ(db_refusal(devs).message, "no such database");
  EXPECT_EQ(db_refusal(devs).next, "tavrel db ls --instance x");
  // Only the hint is redirected from environments to databases; the message is kept.
  EXPECT_EQ(db_refusal(CommandError{"gone", "tavrel env ls", std::nullopt, 5}).next, "tavrel db ls");
  // The SQL API's words become the error's own, each on the line it is shown in.
  devs.data = json{{"error", "no such database\nnext: tavrel forged"}, {"next", "tavrel db ls\r\nok"}};
  // The line break becomes a blank, so the forged `next:` stays in the middle of the message. In
  // the hint, a carriage return with its line feed gives a single blank.
  EXPECT_EQ(db_refusal(devs).message, "no such database next: tavrel forged");
  EXPECT_EQ(db_refusal(devs).next, "tavrel db ls ok");

  // An absent value drops its name too, with no empty `offset=` left behind.
  EXPECT_EQ(path_with_query("/p", {{"limit", "100"}, {"offset", std::nullopt}, {"order", "desc"}}),
            "/p?limit=100&order=desc");
  // A space becomes %20 and a slash %2F, while the tilde needs no encoding.
  EXPECT_EQ(path_with_query("/p", {{"order", "a b/c~"}}), "/p?order=a%20b%2Fc~");
  // An empty text counts as absent, and with no pairs left the question mark goes too.
  EXPECT_EQ(path_with_query("/p", {{"order", ""}, {"dir", std::nullopt}}), "/p");
  EXPECT_EQ(encode_query({{"limit", "100"}, {"offset", std::nullopt}, {"order", "a b"}}), "limit=100&order=a%20b");
  EXPECT_EQ(encode_query({{"order", ""}}), "");
  // One line of a table: padded cells but the last, and no trailing blanks from empty ones.
  EXPECT_EQ(render_table_line({3, 4, 2}, {"a", "é", "x"}), "a    é     x\n");
  // With widths 3 and 4 and gaps of two, `x` in the line above starts at column 12. Here the cells
  // after `a` are empty, so its padding is dropped as well.
  EXPECT_EQ(render_table_line({3, 4, 2}, {"a", "", ""}), "a\n");
}

TEST(DbUsers, RowsBecomeUsersWithTheirRoles) {
  // The flag is the integer 0, which must come out as a boolean false.
  const auto ana = parse_synthetic_user(json{"ana", 0, "/site/app/=Reader;/site/other/=Manager"});
  ASSERT_TRUE(ana);
  EXPECT_EQ(*ana, (json{{"login", "ana"},
                        {"may_sign_in", false},
                        {"roles", {{{"instance", "/site/app/"}, {"role", "Reader"}},
                                   {{"instance", "/site/other/"}, {"role", "Manager"}}}}}));
  struct Case {
    json flag;
    bool may_sign_in;
  };
  // Only the zero and the false deny sign-in; a fraction, a text and a null are no flags and leave
  // the default.
  const Case flags[] = {{0, false}, {false, false}, {1, true}, {-1, true}, {2.5, true}, {"1", true}, {nullptr, true}};
  for (const Case& c : flags) {
    SCOPED_TRACE(c.flag.dump());
    EXPECT_EQ((*parse_synthetic_user(json{"u", c.flag}))["may_sign_in"], c.may_sign_in);
  }
  // A row holding only a login is still a user, with an empty list of roles, not a null.
  EXPECT_EQ((*parse_synthetic_user(json{"bob"}))["roles"], json::array());
  // Empty pieces and the piece without an equals sign are dropped, and a role may itself contain
  // an equals sign.
  EXPECT_EQ((*parse_synthetic_user(json{"x", 1, ";;a=b=c;x"}))["roles"], (json{{{"instance", "a"}, {"role", "b=c"}}}));
  // A login that is no string makes the whole row no user, whatever follows it.
  EXPECT_FALSE(parse_synthetic_user(json{42, 1}));
  EXPECT_FALSE(parse_synthetic_user(json::array()));
  // The roles came in separated by a bare semicolon and are shown with a blank after it.
  EXPECT_EQ(testing::whole(render_synthetic_users(json::array({*ana}))), "LOGIN  SIGN IN  ROLES\nana    no       /site/app/=Reader; /site/other/=Manager\n");
  EXPECT_EQ(render_synthetic_users(json::array()), "no synthetic users\n");
}

TEST(DbUsers, EachUserGivesThreeCellsWhateverItsMembers) {
  struct Case {
    json user;
    std::vector<std::string> cells;
  };
  // In the third case nothing has the expected type: the login is a number, the flag is 0 and not
  // a boolean, the role's instance is a number and its name is missing. Each gets its placeholder,
  // and the row still has three cells.
  const Case cases[] = {
      {{{"login", "ana"}, {"may_sign_in", false}, {"roles", {{{"instance", "/a/"}, {"role", "Reader"}}, {{"instance", "/b/"}, {"role", "Big Boss"}}}}},
       {"ana", "no", "/a/=Reader; /b/=Big Boss"}},
      {{{"login", "bob"}, {"may_sign_in", true}, {"roles", json::array()}}, {"bob", "yes", ""}},
      {{{"login", 7}, {"may_sign_in", 0}, {"roles", {{{"instance", 1}}}}}, {"?", "yes", "?=?"}},
      {json::object(), {"?", "yes", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.dump());
    EXPECT_EQ(whole_cells(synthetic_user_rows(json::array({c.user}))), (std::vector<std::vector<std::string>>{c.cells}));
  }
  EXPECT_TRUE(synthetic_user_rows(json::array()).empty());
}

// Runs `db` through its real grammar and handler, so each case covers parsing, path building and
// output together.
class DbCommandTest : public testing::PortalFamilyTest {
 protected:
  DbCommandTest() : PortalFamilyTest({{"db", add_db_grammar, run_db_command, true}}) {}
  // Call it only after a request has been recorded, since back() on an empty list is undefined.
  std::string last_target() const { return server_.requests().back().target; }
};

TEST_F(DbCommandTest, TheGrammarRefusesWhatTheSqlApiCannotTake) {
  // Signed in first, so that a failure here comes from the arguments and not from a missing
  // session.
  sign_in();
  // In turn: a missing instance, a direction without an order, a direction in the wrong case, a
  // negative count, and a limit one past the largest 32-bit number.
  const std::vector<std::vector<std::string>> refused = {
      {"db", "users"},
      {"db", "rows", "d", "dbo.t", "--dir", "desc", "--instance", "i"},
      {"db", "rows", "d", "dbo.t", "--order", "c", "--dir", "DESC", "--instance", "i"},
      {"db", "query", "d", "select 1", "--max", "-1", "--instance", "i"},
      {"db", "rows", "d", "dbo.t", "--limit", "4294967296", "--instance", "i"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args.back());
    const auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  // The refusals must come before any request leaves the program.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DbCommandTest, EachSubcommandAsksItsPath) {
  sign_in();
  // An empty object is enough of an answer, as only the requested path is compared.
  server_.on_prefix("GET", "/api/sql/", Reply{200, "{}"});
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // A slash inside a name is encoded, so it cannot add a segment, and a percent sign is encoded
  // again, so `%2F` stays literal text. The offset may exceed 32 bits although the limit may not.
  // Parameters come out as limit, offset, order, dir, even though the offset was typed first.
  const Case cases[] = {
      {{"db", "tables", "My DB", "--instance", "a/b"}, "/api/sql/a%2Fb/databases/My%20DB/tables"},
      {{"db", "rows", "d", "dbo.My.Table", "--instance", "i"}, "/api/sql/i/databases/d/tables/dbo/My.Table/rows"},
      {{"db", "rows", "d", "dbo.t", "--offset", "4294967296", "--limit", "50", "--order", "Date Created", "--dir",
        "desc", "--instance", "i"},
       "/api/sql/i/databases/d/tables/dbo/t/rows?limit=50&offset=4294967296&order=Date%20Created&dir=desc"},
      {{"db", "replication", "--instance", "i"}, "/api/sql/i/replication"},
      {{"db", "tables", "%2F..", "--instance", "%2F"}, "/api/sql/%252F/databases/%252F../tables"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto outcome = run(c.args);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(last_target(), c.target);
  }
  // `dbo.` has an empty table name, so the parser lets it through and the handler refuses it with
  // the same usage code.
  const auto bad_table = run({"db", "rows", "d", "dbo.", "--instance", "i"});
  ASSERT_FALSE(bad_table);
  EXPECT_EQ(bad_table.error().code, 2);
}

// A name that is "", "." or ".." as a segment would take the person's token to another route of
// the portal (`--instance .. ..` reaches GET /api/tables): refused for each name, nothing sent.
TEST_F(DbCommandTest, NamesThatLeaveTheirSegmentAreRefusedBeforeAnyRequest) {
  sign_in();
  // Any GET would succeed here, so a name that slipped through would show up as a successful run
  // and a recorded request.
  server_.on_prefix("GET", "/", Reply{200, "{}"});
  // Each name that becomes a segment is tried on its own: the instance of each subcommand that
  // takes one, the database, and the table after the first dot. The empty instance counts as
  // given, so its value has to be refused too.
  const std::vector<std::vector<std::string>> refused = {
      {"db", "tables", "..", "--instance", ".."},
      {"db", "tables", "d", "--instance", "."},
      {"db", "tables", "d", "--instance", ""},
      {"db", "tables", ".", "--instance", "i"},
      {"db", "rows", "..", "dbo.t", "--instance", "i"},
      {"db", "rows", "d", "dbo..", "--instance", "i"},   // table "."
      {"db", "rows", "d", "dbo...", "--instance", "i"},  // table ".."
      {"db", "rows", "d", "dbo.t", "--instance", ".."},
      {"db", "ls", "--instance", ".."},
      {"db", "replication", "--instance", ".."},
      {"db", "users", "--instance", "."},
      {"db", "query", "d", "select 1", "--instance", ".."},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto outcome = run(args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DbCommandTest, LsListsInstancesOrOneInstancesDatabases) {
  sign_in();
  // One port is a number and the other a text; the list of instances prints both alike.
  server_.on("GET", "/api/sql/instances", Reply{200, R"([{"id":"lab1","host":"sql1","port":1433},{"id":"x","host":"h","port":"1"}])"});
  // 2048.6 shows as 2049 MB and the text size leaves its cell empty. A missing state prints as `?`
  // in this listing, where database_rows would write NULL.
  server_.on("GET", "/api/sql/lab1/databases",
             Reply{200, R"([{"name":"Sales","state":"ONLINE","size_mb":2048.6},{"name":"Empty","size_mb":"big"},)"
                   R"({"name":"Huge","state":"ONLINE","size_mb":1e20}])"});
  server_.on("GET", "/api/sql/x/databases", Reply{200, "[]"});
  server_.on("GET", "/api/sql/LAB1/databases", Reply{200, "[]"});
  ASSERT_TRUE(run({"db", "ls"}));
  EXPECT_EQ(out_.text(), "INSTANCE  HOST  PORT\nlab1      sql1  1433\nx         h     1\n");
  ASSERT_TRUE(run({"db", "ls", "--instance", "lab1"}));
  EXPECT_EQ(out_.text(),
            "lab1: sql1:1433\n\ndatabases (read only):\nNAME   STATE   SIZE\nSales  ONLINE  2049 MB\nEmpty  ?\n"
            "Huge   ONLINE  100000000000000000000 MB\n");
  // The port of `x` is a text, and the heading then says the host is unknown, although the plain
  // list did show it. An empty list of databases prints `none` in place of a table.
  ASSERT_TRUE(run({"db", "ls", "--instance", "x"}));
  EXPECT_EQ(out_.text(), "x: host unknown\n\ndatabases (read only):\n  none\n");
  // Replaces the earlier answer for this path. The port is now a number, so the host is shown, and
  // the line break in it must not start a line with `next:`.
  server_.on("GET", "/api/sql/instances", Reply{200, R"([{"id":"x","host":"h\nnext: tavrel forged","port":1}])"});
  ASSERT_TRUE(run({"db", "ls", "--instance", "x"}));
  EXPECT_EQ(out_.text(), "x: h next: tavrel forged:1\n\ndatabases (read only):\n  none\n");
  ASSERT_TRUE(run({"db", "ls", "--instance", "LAB1", "--json"}, true));  // no such instance: the host is unknown
  // The databases are still listed for an id the instance list does not have; in JSON the unknown
  // host and port are nulls.
  EXPECT_EQ(data()["host"], nullptr);
  EXPECT_EQ(data()["port"], nullptr);
}

TEST_F(DbCommandTest, QueryCutsToMaxAndSendsOnlyTheDatabaseAndTheSql) {
  sign_in();
  // The portal says the answer is complete, so any truncation reported below comes from the cut to
  // `--max`.
  server_.on("POST", "/api/sql/i/query",
             Reply{200, R"({"columns":[{"name":"n","type":"int"}],"rows":[[1],[2],[3]],"truncated":false})"});
  // A leading plus sign is accepted, and `+2` keeps the first two of three rows.
  ASSERT_TRUE(run({"db", "query", "Sales", "select n from t where s = 'a b'", "--max", "+2", "--instance", "i", "--json"}, true));
  // The comparison is of the whole body, so a `max` sent along would fail here.
  EXPECT_EQ(json::parse(server_.requests().back().body),
            (json{{"database", "Sales"}, {"sql", "select n from t where s = 'a b'"}}));
  EXPECT_EQ(data()["rows"], (json{{1}, {2}}));
  // The count is of the rows kept, not of the three received.
  EXPECT_EQ(data()["row_count"], 2);
  EXPECT_EQ(data()["truncated"], true);
  // A maximum equal to the number of rows cuts nothing, so nothing is called truncated.
  ASSERT_TRUE(run({"db", "query", "Sales", "q", "--max", "3", "--instance", "i"}));
  EXPECT_EQ(out_.text(), "n\n1\n2\n3\n(3 rows)\n");
  // Zero is a real maximum and not the absence of one: the header stays and all rows go. The note
  // names no `--offset`, since `query` has no such option.
  ASSERT_TRUE(run({"db", "query", "Sales", "q", "--max", "0", "--instance", "i"}));
  EXPECT_EQ(out_.text(), "n\n(0 rows, truncated)\n");
  // A successful status with a body that is no object must fail, with code 1 and not the usage
  // code 2.
  server_.on("POST", "/api/sql/i/query", Reply{200, "[1]"});
  const auto odd = run({"db", "query", "Sales", "q", "--instance", "i"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().code, 1);
}

TEST_F(DbCommandTest, UsersComeFromTheBuiltInQuery) {
  sign_in();
  // Of the three rows only the first is a user: [42] has no string login and "x" is no array. Both
  // are left out without failing the command.
  server_.on("POST", "/api/sql/i/query", Reply{200, R"({"rows":[["ana",0,"/a/=Reader"],[42],"x"]})"});
  ASSERT_TRUE(run({"db", "users", "--instance", "i", "--json"}, true));
  const json body = json::parse(server_.requests().back().body);
  // Pins only that both are non-empty strings, so the built-in query can change without touching
  // this test.
  EXPECT_TRUE(body["database"].is_string() && !body["database"].get<std::string>().empty());
  EXPECT_TRUE(body["sql"].is_string() && !body["sql"].get<std::string>().empty());
  // The integer 0 and the roles text arrive as the finished record, a boolean and a list.
  EXPECT_EQ(data(), (json{{"instance", "i"},
                          {"users", {{{"login", "ana"}, {"may_sign_in", false}, {"roles", {{{"instance", "/a/"}, {"role", "Reader"}}}}}}}}));
}

TEST_F(DbCommandTest, RefusalsAndAMissingSession) {
  // The table name is bad too, but the missing session must be reported first, with code 4. This
  // fixes the order in which the handler refuses things.
  const auto no_session = run({"db", "rows", "d", "nodot", "--instance", "i"});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().code, 4);
  sign_in();
  // The reply carries both an error and a hint, and both must replace the client's own wording
  // while the exit code stays that of a refusal.
  server_.on("GET", "/api/sql/i/databases/d/tables", Reply{403, R"({"error":"not your database","next":"ask"})"});
  const auto refused = run({"db", "tables", "d", "--instance", "i"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "not your database");
  EXPECT_EQ(refused.error().next, "ask");
}

}  // namespace
}  // namespace tavrel::db
