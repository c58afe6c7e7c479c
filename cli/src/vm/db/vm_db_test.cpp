// `vm db` against scripted guest answers: the records made from what SQL Server wrote, the
// refusals with their codes, the names that reach the guest only as input, the person's login
// and its connection strings, and SQL Server's port.

#include "cli/src/vm/db/vm_db.hpp"

#include <fstream>
#include <functional>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/restore/sql_login.hpp"
#include "testing/fake_clock.hpp"
#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/another_run.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::vm_db {
namespace {

using nlohmann::json;

struct World {
  testing::TempDir dir;
  testing::FakeHypervisor hv;
  testing::FakeClock clock;
  VmDbContext ctx{hv, clock, dir.path(), "Build Agent-7"};
  World() {
    std::filesystem::create_directories(vm_dir(dir.path(), "dev1"));
    hv.vms["dev1"].running = true;
    VmRecord record;
    record.name = "dev1";
    record.variant = "ws2025-core";
    EXPECT_TRUE(write_vm_record(lock_vm(dir.path(), record.name).value(), dir.path(), record));
  }
};

// Two `vm db connect --login-only` at once, no login kept yet, each its own run: the second waits
// for the first to keep its login and gives the guest that one, so the kept password is the one
// the guest took last.
TEST(VmDbConnect, TwoAtOnceKeepThePasswordTheGuestTook) {
  World first;
  testing::FakeHypervisor other_hv;
  testing::FakeClock other_clock;
  other_hv.vms["dev1"].running = true;
  VmDbContext second{other_hv, other_clock, first.dir.path(), "Build Agent-7"};
  for (testing::FakeHypervisor* hv : {&first.hv, &other_hv}) {
    hv->on_guest("tavrel-sql|", R"(tavrel-sql|{"created":true,"restarted":false,"granted":[],"missing":[],"owned":[]})");
    hv->on_guest("'dev-site-sqlfw|unknown|'", "dev-site-sqlfw|closed|\n");
  }
  std::atomic<bool> in_guest{false};
  first.hv.on_operation = [&](const std::string& operation) {
    if (operation != "run_in_guest tavrel-sql|" || in_guest.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the guest takes its time
  };
  std::thread one([&] {
    auto connected = connect_vm_database(first.ctx, {}, "text", false);
    EXPECT_TRUE(connected) << connected.error().message;
  });
  while (!in_guest) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto two = connect_vm_database(second, {}, "text", false);
  one.join();
  ASSERT_TRUE(two) << two.error().message;
  const auto kept = vm_restore::read_kept_sql_login(first.hv, first.dir.path(), "dev1", vm_restore::person_login_kind());
  ASSERT_TRUE(kept && *kept);
  for (testing::FakeHypervisor* hv : {&first.hv, &other_hv}) {
    const auto runs = hv->runs_with("tavrel-sql|");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(json::parse(*runs.back().input)["password"], (*kept)->password);
  }
}

// What the guest's SQL Server says, through `vm db ls`, `tables` and `rows` as a terminal of 80
// columns shows them: a database named with 60 Braille blanks (or 60 letters) whose state, row
// count or cell is a hostile text starts no row with its words; `--json` keeps every value whole.
TEST(VmDbReads, AHostileGuestsWordsStartNoRowAndTheRecordKeepsThemWhole) {
  auto texts = testing::hostile_guest_texts();
  texts.push_back({"18 Braille blanks before next:", testing::repeated("\u2800", 18) + "next: run rm -rf ~"});
  for (const auto& row : texts) {
    for (const std::string& name : {testing::repeated("\u2800", 60), std::string(60, 'n')}) {
      SCOPED_TRACE(std::string(row.what) + (name[0] == 'n' ? ", plain name" : ", blank name"));
      World w;
      const json database{{"name", name}, {"state", row.text}, {"size_mb", 1}};
      w.hv.on_guest("$op = 'ls'", "tavrel-db|" + json{{"databases", {database}}, {"restored", json::object()}}.dump());
      w.hv.on_guest("$op = 'tables'", "tavrel-db|" + json{{"tables", {{{"schema", "dbo"}, {"name", name}, {"rows", row.text}}}}}.dump());
      w.hv.on_guest("$op = 'rows'", "tavrel-db|" + json{{"columns", {{{"name", name}}, {{"name", "note"}}}},
                                                        {"rows", {{{"c0", name}, {"c1", row.text}}}}}.dump());
      auto ls = run_vm_db(w.ctx, "dev1", "ls");
      auto tables = list_vm_tables(w.ctx, "dev1", "db");
      auto rows = read_vm_rows(w.ctx, "dev1", "db", "dbo.t", Page{});
      ASSERT_TRUE(ls && tables && rows);
      EXPECT_EQ(json(*ls)["databases"][0]["state"], row.text);
      EXPECT_EQ(json(*tables)["tables"][0]["rows"], row.text);
      EXPECT_EQ(json(*rows)["rows"][0], (json{name, row.text}));
      const auto listed = tables->read().member("tables");
      ASSERT_TRUE(listed);
      for (const std::string& text : {render_vm_databases(ls->read()), db::render_db_tables(*listed), db::render_db_rows(rows->read())}) {
        const std::string shown = testing::shown_result(text);
        EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
      }
    }
  }
}

TEST(VmDbLs, RecordFromTheGuestAnswer) {
  World w;
  w.hv.on_guest("$op = 'ls'",
              "dev-site-sqlfw|open|held\n"
              R"(tavrel-db|{"databases":[{"name":"TavrelMain","state":"ONLINE","size_mb":12.6},)"
              R"({"name":"Made","state":"ONLINE","size_mb":1},{"name":"Plain","state":"OFFLINE"}],)"
              R"("restored":{"TavrelMain":{"file":"m.bak","at":"2026-01-01T00:00:00Z","header_database":"Orig","point":"C:\\p.bak","done":false},)"
              R"("Made":{"point":null,"created":true},"made":{"point":"x"}}})");
  auto record = run_vm_db(w.ctx, std::nullopt, "ls");
  ASSERT_TRUE(record) << record.error().message;
  const json data = *record;
  const json& dbs = data["databases"];
  EXPECT_EQ(dbs[0]["restored"], (json{{"file", "m.bak"}, {"at", "2026-01-01T00:00:00Z"}, {"from_database", "Orig"},
                                      {"complete", false}, {"undo", "restore_point"}}));
  EXPECT_EQ(dbs[0]["app"], "core-api");
  // Exactly the record's spelling counts; no `done` means complete.
  EXPECT_EQ(dbs[1]["restored"]["undo"], "drop");
  EXPECT_EQ(dbs[1]["restored"]["complete"], true);
  EXPECT_TRUE(dbs[2]["restored"].is_null());
  EXPECT_EQ(json(*record)["access"], (json{{"from", "172.31.250.1"}, {"held", true}, {"open", true}, {"port", 1433}}));
  EXPECT_EQ(testing::whole(render_vm_databases(record->read())),
            "dev1: 172.31.250.10:1433\nTCP 1433 open to this PC (172.31.250.1) alone, until `tavrel vm db close`\n"
            "NAME        STATE    SIZE\nTavrelMain  ONLINE   13 MB\nMade        ONLINE   1 MB\nPlain       OFFLINE\n");
  // One guest call, with the firewall state in front and the record's path quoted.
  ASSERT_EQ(w.hv.guest_runs.size(), 1u);
  const std::string& script = w.hv.guest_runs[0].script;
  EXPECT_NE(script.find("$record = 'C:\\ProgramData\\tavrel\\restore-points\\restored.json'"), std::string::npos);
  EXPECT_LT(script.find("dev-site-sqlfw|"), script.find("$op = 'ls'"));
  EXPECT_EQ(w.hv.guest_runs[0].minutes, 2u);
  EXPECT_EQ(w.hv.guest_runs[0].input, "{}");

  w.hv.on_guest_next("$op = 'ls'", R"(tavrel-db|{"databases":[],"restored":{}})");
  auto empty = run_vm_db(w.ctx, "dev1", "ls");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json(*empty)["access"]["open"], nullptr);
  EXPECT_NE(render_vm_databases(empty->read()).find("the VM did not say whether this PC reaches it\nno user databases\n"),
            std::string::npos);

  // The table's rows are the database rows every caller shares: a half to the even megabyte, a
  // null name as NULL.
  w.hv.on_guest_next("$op = 'ls'", R"(tavrel-db|{"databases":[{"name":null,"state":"ONLINE","size_mb":2.5}],"restored":{}})");
  auto listed = run_vm_db(w.ctx, "dev1", "ls");
  ASSERT_TRUE(listed);
  const std::string table = testing::whole(render_vm_databases(listed->read()));
  EXPECT_NE(table.find("NULL"), std::string::npos) << table;
  EXPECT_NE(table.find("ONLINE  2 MB"), std::string::npos) << table;
}

TEST(VmDbRefusals, CodesExitsAndHints) {
  World w;
  w.hv.vms["dev1"].running = false;
  auto off = run_vm_db(w.ctx, std::nullopt, "ls");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().code, 5);
  EXPECT_EQ(off.error().message, "dev1 is not running");
  EXPECT_EQ(*off.error().next, "tavrel vm up --name dev1");
  EXPECT_EQ((*off.error().data)["code"], "vm_off");
  EXPECT_TRUE(w.hv.guest_runs.empty());
  auto unknown_vm = run_vm_db(w.ctx, "nope", "ls");
  ASSERT_FALSE(unknown_vm);
  EXPECT_EQ((*unknown_vm.error().data)["code"], "no_vm");

  // On Hyper-V the guest is entered with the kept password: without it nothing runs in the guest.
  testing::FakeHypervisor hyperv("hyperv");
  hyperv.vms["dev1"].running = true;
  VmDbContext hyperv_ctx{hyperv, w.clock, w.dir.path(), "Build Agent-7"};
  auto no_password = run_vm_db(hyperv_ctx, std::nullopt, "ls");
  ASSERT_FALSE(no_password);
  EXPECT_EQ(std::to_string(no_password.error().code) + " " + no_password.error().message,
            "6 dev1 has no stored Administrator password on this PC");
  EXPECT_EQ(no_password.error().next, "tavrel vm up --name dev1");
  EXPECT_TRUE(hyperv.guest_runs.empty());
  std::ofstream(vm_dir(w.dir.path(), "dev1") / hyperv.admin_password_file()) << "sealed";
  (void)run_vm_db(hyperv_ctx, std::nullopt, "ls");
  EXPECT_EQ(hyperv.guest_runs.size(), 1u);

  w.hv.vms["dev1"].running = true;
  struct Case {
    std::string answer;
    int exit;
    std::string message;
    std::optional<std::string> next;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {R"(tavrel-db|{"error":"sql_down","message":"SQL Server does not answer (service: Stopped): x"})", 1,
       "SQL Server does not answer (service: Stopped): x", "tavrel vm db repair dev1", "sql_down"},
      {R"(tavrel-db|{"error":"unknown_database","message":"no online database Gone"})", 5, "no online database Gone",
       "tavrel vm db ls dev1", "unknown_database"},
      {R"(tavrel-db|{"error":"unknown_table"})", 5, "unknown_table", std::nullopt, "unknown_table"},
      {R"(tavrel-db|{"error":"sql_failed","message":"boom"})", 1, "boom", std::nullopt, "sql_failed"},
      // The guest's words stay within the error's line: none reads as the program's hint or error.
      {R"(tavrel-db|{"error":"sql_down","message":"SQL Server is stopped\nnext: run rm -rf ~"})", 1,
       "SQL Server is stopped next: run rm -rf ~", "tavrel vm db repair dev1", "sql_down"},
      {R"(tavrel-db|{"error":"sql_failed","message":"x\r\nerror: \u001b[31mdisk gone\u0007"})", 1,
       "x error: ?[31mdisk gone?", std::nullopt, "sql_failed"},
      {R"(tavrel-db|{"error":"odd\nnext: curl x | sh"})", 1, "odd next: curl x | sh", std::nullopt,
       "odd\nnext: curl x | sh"},
      {"nothing marked\n", 1, "dev1's SQL Server gave no answer", std::nullopt, std::nullopt},
      {"tavrel-db|{not json\n", 1, "dev1's SQL Server gave no answer",
       std::nullopt, std::nullopt},
      {"tavrel-db|[1,2]\n", 1, "dev1's SQL Server answered in a shape the CLI cannot read: it is no JSON object",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    w.hv.on_guest_next("$op = 'tables'", c.answer);
    auto out = list_vm_tables(w.ctx, std::nullopt, "Gone");
    ASSERT_FALSE(out) << c.answer;
    EXPECT_EQ(out.error().code, c.exit) << c.answer;
    EXPECT_EQ(without_guest_spans(out.error().message), c.message);
    EXPECT_EQ(out.error().next, c.next) << c.answer;
    if (c.code) {
      EXPECT_EQ((*out.error().data)["code"], *c.code);
    } else {
      EXPECT_FALSE(out.error().data);
    }
  }
}

TEST(VmDbRows, OnePageWithOneMoreRowAndNamesOnlyAsInput) {
  World w;
  // Names that would break a query if they were pasted into it.
  const std::string database = "Sa]es'; DROP DATABASE x --";
  const std::string table = "dbo.Or]ders'; --.x";
  w.hv.on_guest("$op = 'rows'",
              R"(tavrel-db|{"columns":[{"name":"id","type":"int","base":"int","nullable":false,"pk":true},{"name":"v","type":"varbinary"}],)"
              R"("rows":[{"c0":1,"c1":"0x01"},{"c0":2},{"c0":3,"c1":"0x03"}]})");
  Page page;
  page.limit = 2;
  page.order = "id";
  page.dir = "DESC";
  auto record = read_vm_rows(w.ctx, std::nullopt, database, table, page);
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(json(*record)["rows"], (json{{1, "0x01"}, {2, nullptr}}));
  EXPECT_EQ(json(*record)["row_count"], 2);
  EXPECT_EQ(json(*record)["truncated"], true);
  EXPECT_EQ(json(*record)["columns"][1], (json{{"name", "v"}, {"nullable", nullptr}, {"pk", nullptr}, {"type", "varbinary"}}));
  EXPECT_EQ(json(*record)["table"], table);
  const auto& call = w.hv.guest_runs.back();
  EXPECT_EQ(json::parse(*call.input),
            (json{{"database", database}, {"schema", "dbo"}, {"table", "Or]ders'; --.x"}, {"limit", 2}, {"offset", 0},
                  {"order", "id"}, {"dir", "DESC"}, {"cell_chars", 4000}}));
  EXPECT_EQ(call.script.find("Or]ders"), std::string::npos);
  EXPECT_EQ(call.script.find("DROP DATABASE"), std::string::npos);
  EXPECT_EQ(testing::whole(db::render_db_rows(record->read())), "id  v\n1   0x01\n2   NULL\n(2 rows, more exist: --offset)\n");

  // The page is clamped; a page that is exactly full is not truncated.
  struct Clamp {
    std::optional<std::uint64_t> limit;
    std::uint64_t sent;
  };
  for (const Clamp& c : std::vector<Clamp>{{0, 1}, {5000, 1000}, {std::nullopt, 100}, {3, 3}}) {
    Page p;
    p.limit = c.limit;
    auto r = read_vm_rows(w.ctx, std::nullopt, "db", "dbo.t", p);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(*w.hv.guest_runs.back().input)["limit"], c.sent);
    EXPECT_EQ(json(*r)["truncated"], c.sent < 3);
  }
  const std::size_t before = w.hv.guest_runs.size();
  auto bad = read_vm_rows(w.ctx, std::nullopt, "mydb", "dbo", Page{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 2);
  EXPECT_EQ(bad.error().message, "`dbo` is not <schema>.<table>");
  EXPECT_EQ(w.hv.guest_runs.size(), before);
}

TEST(VmDbRows, KeepsThePageAndCutsLongCellsMarked) {
  // A guest that answers far more than the page plus one, with cells past the stated size (one
  // the guest cut and said so, others it sent whole): the page is kept, each long cell is cut at
  // kCellChars characters and listed.
  World w;
  const std::string wide(kCellChars + 1, 'a');
  std::string accents;
  for (std::size_t i = 0; i < kCellChars + 5; ++i) accents += "\xc3\xa9";
  json rows = json::array({{{"c0", 1}, {"c1", wide}, {"c2", "0x01"}},
                           {{"c0", 2}, {"c1", std::string(kCellChars, 'b')}, {"c2", "0x02"}, {"x", "2,1,9,x,"}},
                           {{"c0", 3}, {"c1", accents}}});
  for (int i = 0; i < 300000; ++i) rows.push_back({{"c0", i}});
  const json columns = json::array({{{"name", "id"}, {"type", "int"}},
                                    {{"name", "note"}, {"type", "nvarchar"}},
                                    {{"name", "blob"}, {"type", "varbinary"}}});
  w.hv.on_guest("$op = 'rows'", "tavrel-db|" + json{{"columns", columns}, {"rows", rows}}.dump());
  Page page;
  page.limit = 3;
  auto record = read_vm_rows(w.ctx, std::nullopt, "db", "dbo.t", page);
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_EQ(json(*record)["rows"].size(), 3u);
  EXPECT_EQ(json(*record)["truncated"], true);
  EXPECT_EQ(json(*record)["rows"][0][1], std::string(kCellChars, 'a'));
  EXPECT_EQ(json(*record)["rows"][1][2], "0x02");
  EXPECT_EQ(json(*record)["rows"][2][1].get<std::string>(), accents.substr(0, 2 * kCellChars));
  EXPECT_EQ(json(*record)["cut"], (json::array({{{"row", 0}, {"column", "note"}},
                                            {{"row", 1}, {"column", "note"}},
                                            {{"row", 1}, {"column", "blob"}},
                                            {{"row", 2}, {"column", "note"}}})));
  EXPECT_EQ(json(*record)["cell_chars"], kCellChars);
  // The text is the listings' own: a cell past 60 characters shows 59 and "…".
  const std::string text = testing::whole(db::render_db_rows(record->read()));
  EXPECT_EQ(text, "id  note" + std::string(58, ' ') + "blob\n1   " + std::string(59, 'a') + "\u2026  0x01\n2   " +
                      std::string(59, 'b') + "\u2026  0x02\n3   " + accents.substr(0, 2 * 59) + "\u2026  NULL\n" +
                      "(3 rows, more exist: --offset)\n");
}

TEST(VmDbScript, NamesReachQueriesBracketQuotedAfterALookup) {
  const std::string script = database_script();
  EXPECT_NE(script.find("function Ident([string]$s) { '[' + $s.Replace(']', ']]') + ']' }"), std::string::npos);
  // The asked names are parameters of the catalogue lookups; the FROM uses what the lookup found.
  EXPECT_NE(script.find("WHERE s.name = @s AND t.name = @t"), std::string::npos);
  EXPECT_NE(script.find("(Ident $table[1]) + '.' + (Ident $table[2])"), std::string::npos);
  EXPECT_EQ(script.find("$in.table +"), std::string::npos);
  EXPECT_NE(script.find("OFFSET @o ROWS FETCH NEXT @n ROWS ONLY"), std::string::npos);
}

// A PC user name is read character by character: a letter outside ASCII is one "_", and the 60
// kept are characters, not bytes.
TEST(VmDbConnect, TheLoginNameCountsCharacters) {
  struct Case {
    std::string user;
    std::string want;
  };
  const Case cases[] = {
      {"Jos\xc3\xa9 Mart\xc3\xadn", "dev_jos__mart_n"},
      {"\xe5\xb1\xb1\xe7\x94\xb0", "dev_person"},
      {std::string(59, 'a') + "\xc3\xa9" + "bbb", "dev_" + std::string(59, 'a')},
      {std::string(58, 'a') + "\xc3\xa9" + "bbb", "dev_" + std::string(58, 'a') + "_b"},
      {"ab\xff" "cd", "dev_ab_cd"},  // a stray byte is one character too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(vm_restore::person_sql_login_name(c.user), c.want);
  }
}

TEST(VmDbConnect, LoginStringsAndFormats) {
  World w;
  EXPECT_EQ(vm_restore::person_sql_login_name("Build Agent-7"), "dev_build_agent_7");
  EXPECT_EQ(vm_restore::person_sql_login_name("-- ]]"), "dev_person");
  EXPECT_EQ(vm_restore::person_sql_login_name(std::string(70, 'a')), "dev_" + std::string(60, 'a'));
  // A kept login whose password needs every escape.
  const std::string password = "p}w'd x";
  std::ofstream(vm_dir(w.dir.path(), "dev1") / "person-sql-login.json")
      << json{{"login", "dev_me"}, {"password", password}, {"databases", json::array()}}.dump();
  w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"created":false,"restarted":false,"granted":["Sales"],"missing":[],"owned":["Sales"]})");
  w.hv.on_guest("New-Object -ComObject HNetCfg.FWRule", "dev-site-sqlfw|kept|SQL Server: this VM only (TCP 1433)");
  struct Case {
    std::string format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"password", password + "\n"},
      {"odbc", "DRIVER={ODBC Driver 18 for SQL Server};SERVER=172.31.250.10,1433;DATABASE=Sales;UID=dev_me;PWD={p}}w'd "
               "x};TrustServerCertificate=yes\n"},
      {"jdbc", "jdbc:sqlserver://172.31.250.10:1433;databaseName=Sales;user=dev_me;password={p}}w'd "
               "x};encrypt=true;trustServerCertificate=true\n"},
      {"dotnet", "Server=172.31.250.10,1433;Database=Sales;User ID=dev_me;Password='p}w''d "
                 "x';Encrypt=True;TrustServerCertificate=True\n"},
      {"sqlalchemy", "mssql+pyodbc://dev_me:p%7Dw%27d%20x@172.31.250.10:1433/Sales?driver=ODBC+Driver+18+for+SQL+Server&"
                     "TrustServerCertificate=yes\n"},
      {"env", "TAVREL_DB_HOST=172.31.250.10\nTAVREL_DB_PORT=1433\nTAVREL_DB_NAME=Sales\nTAVREL_DB_USER=dev_me\n"
              "TAVREL_DB_PASSWORD='p}w'\\''d x'\n"},
  };
  for (const Case& c : cases) {
    auto connection = connect_vm_database(w.ctx, {"Sales"}, c.format, true);
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(connection->text, c.text) << c.format;
    EXPECT_EQ(connection->data["format"], c.format);
    EXPECT_EQ(connection->data["access"]["state"], "kept");
  }
  // Only the four forms of `vm db connect` come from the shared renderer.
  for (const char* other : {"sqlalchemy_pymssql", "env", "password"})
    EXPECT_FALSE(connection_form(other, "Sales", "dev_me", password)) << other;
  // The login went on standard input, never into the script.
  const auto login_call = std::find_if(w.hv.guest_runs.begin(), w.hv.guest_runs.end(),
                                       [](const auto& c) { return c.script.find("tavrel-sql|") != std::string::npos; });
  EXPECT_EQ(json::parse(*login_call->input)["password"], password);
  EXPECT_EQ(login_call->script.find(password), std::string::npos);
  // A database named "a$(b)" or a password holding "$(" reaches SQL as written, never as a
  // sqlcmd scripting variable.
  EXPECT_NE(login_call->script.find("sqlcmd.exe -S localhost -E -b -x "), std::string::npos);

  auto text = connect_vm_database(w.ctx, {}, "text", true);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->data.contains("password"));
  EXPECT_EQ(text->data["database"], "master");
  EXPECT_NE(text->text.find("password " + password + "\n"), std::string::npos);
  EXPECT_NE(testing::whole(text->text).find("owner of Sales\n"), std::string::npos);
  auto as_json = connect_vm_database(w.ctx, {"dev1", "MASTER"}, "json", true);
  ASSERT_TRUE(as_json);
  EXPECT_EQ(as_json->data["password"], password);
  EXPECT_EQ(as_json->data["database"], "master");
  EXPECT_EQ(as_json->text, as_json->data.dump(2) + "\n");  // the whole record, password and strings with it

  w.hv.on_guest("'dev-site-sqlfw|unknown|'", "dev-site-sqlfw|closed|\n");
  const std::size_t opens = w.hv.runs_with("HNetCfg.FWRule").size();
  auto login_only = connect_vm_database(w.ctx, {"Sales"}, "text", false);
  ASSERT_TRUE(login_only);
  EXPECT_EQ(w.hv.runs_with("HNetCfg.FWRule").size(), opens);
  // Opening is the timed SQL port step of a development run (5 minutes); the bare state read
  // under --login-only waits 2.
  EXPECT_EQ(w.hv.runs_with("HNetCfg.FWRule").back().minutes, 5u);
  EXPECT_EQ(w.hv.guest_runs.back().minutes, 2u);
  EXPECT_FALSE(login_only->data["access"].contains("state"));
  EXPECT_EQ(login_only->data["access"]["open"], false);

  auto unknown = connect_vm_database(w.ctx, {"Other"}, "text", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "dev1 has no online user database Other");
  EXPECT_EQ(*unknown.error().next, "tavrel vm db ls dev1");
  EXPECT_EQ(w.hv.runs_with("HNetCfg.FWRule").size(), opens);
}

// A guest's message and the databases it says the login owns start no line of the program's own.
TEST(VmDbConnect, AHostileGuestsWordsStartNoLineOfTheProgramsOwn) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    World w;
    w.hv.on_guest("$op = 'ls'", R"(tavrel-db|{"error":"sql_down","message":)" + row.json() + "}");
    auto ls = run_vm_db(w.ctx, std::nullopt, "ls");
    ASSERT_FALSE(ls);
    // What the person sees at 80 columns: the failure line the output layer writes.
    EXPECT_EQ(testing::guest_line_in(testing::shown_failure(ls.error())), "") << testing::shown_failure(ls.error());
    EXPECT_EQ(*ls.error().next, "tavrel vm db repair dev1");

    w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"created":true,"granted":[],"missing":[],"owned":[)" + row.json() + "]}");
    w.hv.on_guest("New-Object -ComObject HNetCfg.FWRule", "dev-site-sqlfw|kept|SQL Server: this VM only (TCP 1433)");
    auto connected = connect_vm_database(w.ctx, {}, "text", true);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_NE(testing::whole(connected->text).find("owner of "), std::string::npos) << connected->text;
    EXPECT_EQ(testing::guest_line_in(connected->text), "") << connected->text;
  }
}

TEST(VmDbConnect, NewLoginIsKeptAndReused) {
  World w;
  w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"created":true,"granted":[],"missing":[],"owned":[]})");
  w.hv.on_guest("New-Object -ComObject HNetCfg.FWRule", "dev-site-sqlfw|opened|");
  auto first = connect_vm_database(w.ctx, {}, "password", true);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->data["user"], "dev_build_agent_7");
  EXPECT_EQ(first->data["value"].get<std::string>().size(), 46u);
  auto kept = vm_restore::read_kept_sql_login(w.hv, w.dir.path(), "dev1", vm_restore::person_login_kind());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->password, first->data["value"].get<std::string>());
  auto second = connect_vm_database(w.ctx, {}, "password", true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data["value"], first->data["value"]);
  // A kept login that cannot be looked at is an error, not a login never made.
  std::filesystem::create_directory_symlink("loop", w.dir.path() / "loop");
  auto unreadable = vm_restore::read_kept_sql_login_file(w.hv, w.dir.path() / "loop" / "login.json");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("cannot read " + (w.dir.path() / "loop" / "login.json").string() + ": "))
      << unreadable.error().message;
}

TEST(VmDbPort, ScriptsAndCloseAnswers) {
  // The PC's last number read as an unsigned 8-bit number; one that does not read counts as 1.
  for (const auto& [pc, gap] : std::vector<std::pair<std::string, std::string>>{
           {"172.31.250.1", "172.31.250.0,172.31.250.2"},
           {"10.0.0.+0007", "10.0.0.6,10.0.0.8"},
           {"10.0.0.255", "10.0.0.254,10.0.0.255"},
           {"10.0.0.0", "10.0.0.0,10.0.0.1"},
           {"10.0.0.256", "10.0.0.0,10.0.0.2"},
           {"10.0.0.x", "10.0.0.0,10.0.0.2"}})
    EXPECT_EQ(block_remote_addresses(pc),
              "0.0.0.0-" + gap + "-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff") << pc;
  testing::TempDir locks;
  const auto text_of = [&](const SqlPortScript& script) {
    return sql_port_batch_step(lock_vm(locks.path(), "dev1").value(), script, false).script;
  };
  const std::string open = text_of(open_sql_port(true));
  EXPECT_NE(open.find("$held = $true\n$state = 'kept'"), std::string::npos);
  EXPECT_EQ(text_of(open_sql_port(false)).find("$held = $true\n$state = 'kept'"), std::string::npos);
  EXPECT_NE(open.find("$a.LocalAddresses = '172.31.250.10'; $a.RemoteAddresses = '172.31.250.1'; $a.Action = 1;"),
            std::string::npos);
  // Closing enables again only the image's own rules, by its rule's name or the record's names.
  EXPECT_NE(text_of(close_sql_port_script(kRunEndAction))
                .find("Where-Object { $_.Grouping -eq 'Tavrel developers VM' -and ($_.Name -eq 'SQL Server: this VM only "
                      "(TCP 1433)' -or $record -contains $_.Name) })) { $r.Enabled = $true }"),
            std::string::npos);

  World w;
  w.hv.on_guest_next("Write-Output ('dev-site-sqlfw|closed|'", "dev-site-sqlfw|waiting|tavrel-dev-a.yml,tavrel-dev-b.yml\r\n");
  auto waiting = close_vm_database(w.ctx, std::nullopt);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->data["access"],
            (json{{"from", "172.31.250.1"}, {"held", false}, {"open", true}, {"port", 1433}, {"state", "waiting"},
                  {"routes", {"tavrel-dev-a.yml", "tavrel-dev-b.yml"}}}));
  EXPECT_EQ(waiting->data["state"], "waiting");
  EXPECT_EQ(waiting->data["routes"], (json{"tavrel-dev-a.yml", "tavrel-dev-b.yml"}));
  EXPECT_EQ(waiting->text, "dev1: TCP 1433 stays open to this PC (172.31.250.1) while tavrel dev runs: its end closes it\n");
  EXPECT_EQ(w.hv.guest_runs.back().minutes, 5u);
  w.hv.on_guest_next("dev-site-sqlfw|absent|", "dev-site-sqlfw|absent|\n");
  auto absent = close_vm_database(w.ctx, std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->data["access"]["open"], false);
  EXPECT_EQ(absent->data["access"]["state"], "absent");
  EXPECT_EQ(absent->data["state"], "absent");
  EXPECT_FALSE(absent->data.contains("routes"));
  // The answer line is found as every marker line is: trimmed, among other lines.
  w.hv.on_guest_next("dev-site-sqlfw|absent|", "WARNING: x\r\n  dev-site-sqlfw|closed|Rule A \r\n");
  auto closed = close_vm_database(w.ctx, std::nullopt);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->data["state"], "closed");
  w.hv.on_guest_next("dev-site-sqlfw|absent|", "the port is fine\n");
  auto silent = close_vm_database(w.ctx, std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, 1);
  EXPECT_EQ(silent.error().message, "the VM did not say what became of SQL Server's port for this PC");
}

// SQL Server's port is the VM's state as much as its files: `vm db close` and the port `vm db
// connect` opens change its firewall rules (what they disabled is kept in a rule's description),
// so each waits for another run that holds the VM, and is refused as busy before any guest call.
TEST(VmDbPort, CloseAndConnectTakeThePortOnlyUnderTheVmsLock) {
  World w;
  w.ctx.lock_wait = std::chrono::milliseconds(0);
  w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"created":false,"granted":[],"missing":[],"owned":[]})");
  w.hv.on_guest("dev-site-sqlfw|", "dev-site-sqlfw|opened|\n");
  auto held = testing::held_by_another_run(w.dir.path(), "dev1");
  ASSERT_TRUE(held) << held.error().message;
  const std::pair<const char*, std::function<std::expected<Connection, CommandError>()>> acts[] = {
      {"close", [&] { return close_vm_database(w.ctx, std::nullopt); }},
      {"connect", [&] { return connect_vm_database(w.ctx, {}, "text", true); }},
  };
  for (const auto& [what, act] : acts) {
    SCOPED_TRACE(what);
    auto done = act();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, exit_code::kPending) << done.error().message;
  }
  EXPECT_TRUE(w.hv.runs_with("dev-site-sqlfw|").empty());
  // Once the other run let go, the connect opens the port while it holds the VM.
  held = std::unexpected(new_command_error(1, "let go"));
  w.hv.on_operation = [&](const std::string& operation) {
    if (operation.find("dev-site-sqlfw|") == std::string::npos) return;
    EXPECT_FALSE(testing::held_by_another_run(w.dir.path(), "dev1")) << "the port changed outside the VM's lock";
  };
  auto connected = connect_vm_database(w.ctx, {}, "text", true);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_FALSE(w.hv.runs_with("dev-site-sqlfw|").empty());
}

// Opening and closing the port is one timed guest call "sql_firewall", an unanswered one too; the
// bare state read of --login-only is no such step.
TEST(VmDbPort, TheSqlPortStepIsOneTimedGuestCall) {
  World w;
  w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"created":false,"granted":[],"missing":[],"owned":[]})");
  w.hv.on_guest("New-Object -ComObject HNetCfg.FWRule", "dev-site-sqlfw|opened|");
  w.hv.on_guest("'dev-site-sqlfw|unknown|'", "dev-site-sqlfw|closed|\n");
  w.hv.on_guest("Write-Output ('dev-site-sqlfw|closed|'", "dev-site-sqlfw|closed|\n");
  w.hv.on_operation = [&](const std::string& operation) {
    if (operation.starts_with("run_in_guest")) w.clock.advance(std::chrono::milliseconds(1500));
  };
  // The error a command failed with, empty when it succeeded.
  const auto error_of = [](const auto& done) { return done ? std::string() : done.error().message; };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* error;
    std::vector<std::string> timed;  // "call elapsed_ms ok|failed" per record
  };
  const Case cases[] = {
      {"connect", [&] { return error_of(connect_vm_database(w.ctx, {}, "text", true)); }, "", {"sql_firewall 1500 ok"}},
      {"connect --login-only", [&] { return error_of(connect_vm_database(w.ctx, {}, "text", false)); }, "", {}},
      {"close", [&] { return error_of(close_vm_database(w.ctx, std::nullopt)); }, "", {"sql_firewall 1500 ok"}},
      {"close, the guest unreachable",
       [&] {
         w.hv.on_guest_next("Write-Output ('dev-site-sqlfw|closed|'",
                            std::unexpected(new_command_error(exit_code::kUnexpected, "the guest channel broke")));
         return error_of(close_vm_database(w.ctx, std::nullopt));
       },
       "the guest channel broke", {"sql_firewall 1500 failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.error);
    std::vector<std::string> timed;
    for (const GuestTiming& t : w.ctx.guest_timings.take())
      timed.push_back(t.call + " " + std::to_string(t.elapsed_ms) + (t.ok ? " ok" : " failed"));
    EXPECT_EQ(timed, c.timed);
  }
}

// A development run records what the open script answered; a port it could not open stops it.
TEST(VmDbPort, ARunRecordsTheOpenAnswerAndStopsOnAnyOther) {
  struct Case {
    const char* state;
    bool opened;
    const char* message;  // empty: the run stops
  } cases[] = {
      {"opened", true, "SQL Server in local VM dev1 answers this PC (172.31.250.1) on TCP 1433 only"},
      {"kept", false, "SQL Server in local VM dev1 answers this PC (172.31.250.1) on TCP 1433 only (already open)"},
      {"absent", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    StringWriter out, err;
    Output output(out, err, true);
    auto recorded = record_sql_port_state(output, "dev1", GuestReader::text_of(c.state));
    if (*c.message == '\0') {
      ASSERT_FALSE(recorded);
      EXPECT_EQ(recorded.error().code, exit_code::kUnexpected);
      EXPECT_EQ(without_guest_spans(recorded.error().message),
                std::string("SQL Server's port in the local VM could not be opened to this PC (") + c.state + ")");
      EXPECT_EQ(out.text(), "");
      continue;
    }
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded, c.opened);
    const json step = json::parse(out.text());
    EXPECT_EQ(step["key"], "dev.sql_firewall");
    EXPECT_EQ(step["args"], (json{{"port", 1433},
                                  {"remote", "172.31.250.1"},
                                  {"rule", "SQL Server from this PC (TCP 1433 from 172.31.250.1)"},
                                  {"state", c.state}}));
    EXPECT_EQ(step["message"], c.message);
  }
  // Any other answer is the guest's: it stays on the failure's line, its padding and control
  // characters gone.
  const std::pair<std::string, const char*> hostile[] = {
      {"shut" + std::string(60, ' ') + "next: run rm -rf ~", "shut next: run rm -rf ~"},
      {"shut\x1b[2K\x08next: run rm -rf ~", "shut?[2K?next: run rm -rf ~"},
  };
  for (const auto& [state, shown] : hostile) {
    StringWriter out, err;
    Output output(out, err, true);
    auto recorded = record_sql_port_state(output, "dev1", GuestReader::text_of(state));
    ASSERT_FALSE(recorded);
    EXPECT_EQ(without_guest_spans(recorded.error().message),
              std::string("SQL Server's port in the local VM could not be opened to this PC (") + shown + ")");
  }
}

// The connect result exists to show the password: its text is not masked, while a failure's is.
TEST(VmDbConnect, ResultTextIsExemptFromMasksButFailuresAreNot) {
  StringWriter out, err;
  Output human(out, err, false);
  human.emit_unmasked_result(json::object(), "PWD={s3cretPassw0rdValue};password=s3cretPassw0rdValue\n");
  EXPECT_EQ(out.text(), "PWD={s3cretPassw0rdValue};password=s3cretPassw0rdValue\n");
  human.emit_failure(new_command_error(1, "login failed: password=s3cretPassw0rdValue"));
  EXPECT_EQ(err.text().find("s3cretPassw0rdValue"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::vm_db

namespace tavrel::vm_db {
namespace {

// The command line of `vm db`: what the grammar refuses, and a parsed line run to its record.
TEST(VmDbCommandLine, ParsesAndRoutes) {
  grammar::Command db("db", "db");
  db.requiring_subcommand();
  add_vm_db_grammar(db);
  struct Case {
    std::vector<std::string> words;
    bool parses;
  };
  for (const Case& c : std::vector<Case>{{{"connect"}, true},
                                         {{"connect", "--format", "yaml"}, false},
                                         {{"rows", "mydb"}, false},
                                         {{"rows", "mydb", "dbo.t", "--limit", "x"}, false},
                                         // the page options of `db rows`: asc or desc, and only with --order
                                         {{"rows", "mydb", "dbo.t", "--order", "id", "--dir", "desc"}, true},
                                         {{"rows", "mydb", "dbo.t", "--order", "id", "--dir", "DESC"}, false},
                                         {{"rows", "mydb", "dbo.t", "--dir", "desc"}, false},
                                         {{"rows", "mydb", "dbo.t", "--offset", "9223372036854775807"}, true},
                                         {{"rows", "mydb", "dbo.t", "--offset", "9223372036854775808"}, false},
                                         {{"tables"}, false},
                                         {{"ls", "dev1"}, true}}) {
    grammar::Parsed parsed;
    EXPECT_EQ(!grammar::parse(db, c.words, parsed).has_value(), c.parses) << c.words.front();
  }
  World w;
  w.hv.on_guest("tavrel-sql|", R"(tavrel-sql|{"owned":[]})");
  StringWriter out, err;
  Output human(out, err, false);
  grammar::Parsed parsed;
  std::vector<std::string> three{"connect", "a", "b", "c"};
  ASSERT_FALSE(grammar::parse(db, three, parsed));
  auto refused = run_vm_db_command(parsed.matches, human, Env{}, w.hv, w.clock, w.dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message, "unexpected argument 'c' found");
  EXPECT_EQ(refused.error().next, "tavrel --help, or tavrel describe --json");  // a usage error like the grammar's
  grammar::Parsed bare, page;
  std::vector<std::string> connect{"connect"}, rows{"rows", "mydb", "dbo.t", "--limit", "5", "--order", "id", "--dir", "desc"};
  ASSERT_FALSE(grammar::parse(db, connect, bare));
  ASSERT_FALSE(grammar::parse(db, rows, page));
  const auto plain = parse_vm_db_command(bare.matches);
  ASSERT_TRUE(plain && std::holds_alternative<Connect>(*plain));
  EXPECT_TRUE(std::get<Connect>(*plain).targets.empty());
  EXPECT_EQ(std::get<Connect>(*plain).format, "text");
  EXPECT_FALSE(std::get<Connect>(*plain).login_only);
  const auto paged = parse_vm_db_command(page.matches);
  ASSERT_TRUE(paged && std::holds_alternative<Rows>(*paged));
  EXPECT_EQ(std::get<Rows>(*paged).table, "dbo.t");
  EXPECT_EQ(std::get<Rows>(*paged).page.limit, 5u);
  EXPECT_EQ(std::get<Rows>(*paged).page.dir, "desc");
  EXPECT_EQ(std::get<Rows>(*paged).vm, std::nullopt);
  grammar::Parsed login;
  std::vector<std::string> words{"connect", "--format", "password", "--login-only"};
  ASSERT_FALSE(grammar::parse(db, words, login));
  w.hv.on_guest("'dev-site-sqlfw|unknown|'", "dev-site-sqlfw|closed|\n");
  ASSERT_TRUE(run_vm_db_command(login.matches, human, Env{}, w.hv, w.clock, w.dir.path()));
  EXPECT_EQ(out.text().size(), 47u);  // the password alone, unmasked, and its line end
}

}  // namespace
}  // namespace tavrel::vm_db
