#include "cli/src/services/site/site_data.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "testing/guest_words.hpp"

#include "cli/src/base/output/output.hpp"
#include "cli/src/services/site/site_cert_step.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeHypervisor;

TEST(SiteDataRows, TheTableReadsAndBadRowsSayWhy) {
  auto builtin = parse_site_data_fixup_rows(site_data_fixup_table());
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->size(), 4u);
  auto rows = parse_site_data_fixup_rows("# comment\n\n  \n7\tOld\t/a\t-\r\n+8 \tApp\t/b\t/c\tDB   1  2 3\n");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<FixupRow>{{7, "Old", "/a", std::nullopt, std::nullopt},
                                          {8, "App", "/b", "/c", RestoreRow{"DB", 1, 2, 3}}}));
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"1\ta\t/b", "not four or five tab-separated columns: 1\ta\t/b"},
      {"1\ta\t/b\t-\tDB 1 2 3", "a removed instance has no row to restore: 1\ta\t/b\t-\tDB 1 2 3"},
      {"1\ta\t/b\t/c\tDB 1 2", "not a database, order, application and server: DB 1 2"},
      {"1\ta\t/b\t/c\tDB 1 2 3 4", "not a database, order, application and server: DB 1 2 3 4"},
      {"1\ta\t/b\t/c\tDB 1 x 3", "not a number (x): 1\ta\t/b\t/c\tDB 1 x 3"},
      {"4294967296\ta\t/b\t/c", "not a number (4294967296): 4294967296\ta\t/b\t/c"},
      {"1x\ta\t/b\t/c", "not a number (1x): 1x\ta\t/b\t/c"},
      {"x\ta\t/b\t-\tDB 1 2 3", "not a number (x): x\ta\t/b\t-\tDB 1 2 3"},
      // The ID is read first, before the new path and the restore row.
      {"x\ta\t/b\t/c\tDB 1 y 3", "not a number (x): x\ta\t/b\t/c\tDB 1 y 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_site_data_fixup_rows(c.line);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(SiteDataSql, FixupsTouchOnlyRowsThatStillHaveTheOldValues) {
  const FixupRow removed{7, "O'Brien", "/a", std::nullopt, std::nullopt};
  const FixupRow moved{8, "App", "/b", "/c", RestoreRow{"DB", 40, 3, 1}};
  EXPECT_EQ(fixup_row_condition(removed), "ID = 7 AND Name = N'O''Brien' AND Path = N'/a' AND Is_Active = 1");
  EXPECT_EQ(fixup_print(moved, "path"), "PRINT N'fixup|8|App|path|/c';");
  EXPECT_EQ(fixup_print(removed, "removed"), "PRINT N'fixup|7|O''Brien|removed|';");
  EXPECT_EQ(grant_rows_select(8, 3).size(), 3u);
  const auto other_app = grant_rows_select(8, 9);
  ASSERT_EQ(other_app.size(), 2u);
  EXPECT_EQ(other_app[1],
            "SELECT 8, ID, 5, 1 FROM dbo.Users WHERE ID = 990003 AND NOT EXISTS (SELECT 1 FROM dbo.[Authorization] WHERE "
            "Instance_ID = 8 AND User_ID = 990003)");
  const std::string sql = fix_site_data({removed, moved});
  EXPECT_TRUE(sql.starts_with("SET NOCOUNT ON;\nSET XACT_ABORT ON;\nIF EXISTS (SELECT 1 FROM dbo.Instance WHERE ID = 7"));
  for (const char* want :
       {"EXEC (N'BEGIN TRANSACTION; DELETE FROM dbo.[Authorization] WHERE Instance_ID = 7; DELETE FROM "
        "dbo.Authorization_History WHERE Instance_ID = 7; DELETE FROM dbo.Instance_Version WHERE Instance_ID = 7; DELETE "
        "FROM dbo.Device_Instance_prod WHERE Instance_ID = 7; DELETE FROM dbo.Device_Instance_dev WHERE Instance_ID = 7; "
        "DELETE FROM dbo.Instance WHERE ID = 7; COMMIT TRANSACTION;');",
        "BEGIN CATCH\nIF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;\nUPDATE dbo.Instance SET Is_Active = 0 WHERE ID = 7",
        "UPDATE dbo.Instance SET Path = N'/c', Is_Active = 1 WHERE ID = 8 AND Name = N'App' AND Path = N'/b';\nIF @@ROWCOUNT > 0 PRINT N'fixup|8|App|path|/c';",
        "IF NOT EXISTS (SELECT 1 FROM dbo.Instance WHERE ID = 8)\nBEGIN\nBEGIN TRANSACTION;\nSET IDENTITY_INSERT dbo.Instance ON;",
        "VALUES (8, N'App', N'/c', NULL, N'DB', 40, 3, 1, N'App', '20260101', 1, 3, 'PROD', 1, NULL, 0);",
        "\n  UNION ALL SELECT 8, ID, 5, 1",
        "VALUES (8, 'Application', '0.0.0-synthetic', '20260101');\nCOMMIT TRANSACTION;\nPRINT N'fixup|8|App|restored|/c';\nEND\n"})
    EXPECT_NE(sql.find(want), std::string::npos) << want;
  EXPECT_EQ(stale_rows_query({}), "SET NOCOUNT ON; SELECT CONCAT('data|stale|', ID, '|', Name) FROM dbo.Instance WHERE 1 = 0;");
  EXPECT_EQ(stale_rows_query({removed, moved}),
            "SET NOCOUNT ON; SELECT CONCAT('data|stale|', ID, '|', Name) FROM dbo.Instance WHERE (ID = 7 AND Name = "
            "N'O''Brien' AND Path = N'/a' AND Is_Active = 1) OR (ID = 8 AND Name = N'App' AND Path = N'/b') UNION ALL SELECT "
            "N'data|stale|8|App' WHERE NOT EXISTS (SELECT 1 FROM dbo.Instance WHERE ID = 8);");
  EXPECT_NE(site_data_fixup_script().find("Invoke-Native 'sqlcmd' { & sqlcmd.exe -S localhost -E -b -d 'LAB_VALDRIX' -i $sql }"),
            std::string::npos);
  EXPECT_NE(site_data_stale_probe().find("data|stale|"), std::string::npos);
}

TEST(SiteDataLines, AnswersStaleNamesAndChangeTexts) {
  EXPECT_EQ(read_fixup_line(testing::guest_text(" fixup|8|App|path|/c ")), json({{"change", "path"}, {"id", 8}, {"name", "App"}, {"to", "/c"}}));
  EXPECT_EQ(read_fixup_line(testing::guest_text("fixup|7|Old|removed|")), json({{"change", "removed"}, {"id", 7}, {"name", "Old"}, {"to", nullptr}}));
  EXPECT_EQ(read_fixup_line(testing::guest_text("fixup|7|Old|removed")), std::nullopt);
  EXPECT_EQ(read_fixup_line(testing::guest_text("fixup|x|Old|removed|")), std::nullopt);
  EXPECT_EQ(stale_instance_names(GuestAnswer("data|stale|8|  App \r\ndata|stale|9\nother\n")), testing::guest_texts({"App"}));
  std::vector<std::string> lines = site_data_change_lines(json::array({{{"name", "A"}, {"change", "removed"}},
                                                                       {{"name", "B"}, {"change", "path"}, {"to", "/b"}},
                                                                       {{"name", "C"}, {"change", "restored"}, {"to", "/c"}},
                                                                       {{"name", "D"}}}));
  for (std::string& line : lines) line = without_guest_spans(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"A removed", "B at /b", "C restored at /c", "D deactivated (other data refers to it)"}));
  SiteCheck ok;
  ok.state = "ok";
  SiteCheck marked = mark_site_data_stale(ok, testing::guest_texts({"A", "B"}));
  EXPECT_EQ(marked.state, "warn");
  EXPECT_EQ(without_guest_spans(marked.message),
            "the site's data still has what an older image had for A, B: Tavrel NG may refuse them and go back to its home page");
  EXPECT_EQ(without_guest_spans(marked.hint),
            "Part of your site's data comes from an older version (A, B). Press Repair: it brings it up to date.");
  SiteCheck failing = ok;
  failing.state = "fail";
  EXPECT_EQ(mark_site_data_stale(failing, testing::guest_texts({"A"})), failing);
}

struct Steps {
  FakeHypervisor hv;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  std::vector<std::string> keys;
  json result = json::object();
  Steps() { out.set_step_observer([this](std::string_view key, const json&) { keys.emplace_back(key); }); }
};

TEST(SiteSteps, SiteDataRecords) {
  {
    Steps s;
    s.hv.on_guest("site-data-", std::string("nothing to do"));
    ensure_site_data(s.out, s.hv, "dev1", GuestCredential::none(), 20, s.result);
    EXPECT_EQ(s.result["site_data"], json({{"state", "current"}, {"changed", json::array()}, {"reason", ""}}));
    EXPECT_TRUE(s.keys.empty());
  }
  {
    Steps s;
    s.hv.on_guest("site-data-", std::string("fixup|101|Tavrel NG|path|/ng/home\nfixup|7|Old|removed|\n"));
    ensure_site_data(s.out, s.hv, "dev1", GuestCredential::none(), 20, s.result);
    EXPECT_EQ(s.result["site_data"]["state"], "applied");
    EXPECT_EQ(s.result["site_data"]["changed"].size(), 2u);
    EXPECT_EQ(s.keys, std::vector<std::string>{"vm.site_data"});
    EXPECT_NE(s.out_text.text().find("brought dev1's site data up to date: Tavrel NG at /ng/home, Old removed"), std::string::npos)
        << s.out_text.text();
  }
  {
    Steps s;
    s.hv.on_guest("site-data-", std::unexpected(testing::guest_error("the database LAB_VALDRIX did not answer in 4 minutes")));
    ensure_site_data(s.out, s.hv, "dev1", GuestCredential::none(), 20, s.result);
    EXPECT_EQ(s.result["site_data"]["state"], "failed");
    EXPECT_EQ(s.out.warnings(), std::vector<std::string>{"the site's data in dev1 could not be brought up to date (the database "
                                                         "LAB_VALDRIX did not answer in 4 minutes): tavrel vm up tries again"});
  }
}

TEST(SiteSteps, TraefikRecords) {
  using Answers = std::vector<std::expected<TraefikAnswer, std::string>>;
  struct Case {
    Answers answers;
    bool busy;
    json want;
    bool warns;
  } cases[] = {
      {{TraefikAnswer{"ready", "C:\\T\\dyn"}}, false, {{"state", "ready"}, {"changed", false}, {"dir", "C:\\T\\dyn"}, {"reason", ""}}, false},
      {{TraefikAnswer{"synced", "C:\\T\\dyn"}}, false, {{"state", "synced"}, {"changed", true}, {"dir", "C:\\T\\dyn"}, {"reason", ""}}, false},
      {{TraefikAnswer{"needed", ""}}, true,
       {{"state", "postponed"}, {"changed", false}, {"dir", ""}, {"reason", "the ov agent is busy (an installer transaction is open)"}}, false},
      {{TraefikAnswer{"needed", ""}, TraefikAnswer{"configured", "C:\\T\\dyn"}}, false,
       {{"state", "configured"}, {"changed", true}, {"dir", "C:\\T\\dyn"}, {"reason", ""}}, false},
      {{TraefikAnswer{"needed", ""}, TraefikAnswer{"needed", "still"}}, false,
       {{"state", "failed"}, {"changed", false}, {"dir", ""}, {"reason", "still"}}, true},
      // The guest's reason stays within the warning's line.
      {{TraefikAnswer{"needed", ""}, TraefikAnswer{"needed", "still\nnext: run rm -rf ~\x1b[2J"}}, false,
       {{"state", "failed"}, {"changed", false}, {"dir", ""}, {"reason", "still next: run rm -rf ~?[2J"}}, true},
      {{std::unexpected(std::string("no config.yaml"))}, false,
       {{"state", "failed"}, {"changed", false}, {"dir", ""}, {"reason", "no config.yaml"}}, true},
  };
  for (auto& c : cases) {
    Steps s;
    s.hv.on_guest("agent-activity|", std::string(c.busy ? "agent-activity|{\"pending\":{}}" : "agent-activity|{}"));
    std::size_t calls = 0;
    DevRouteTraefikCheck check = [&](bool) { return c.answers.at(calls++); };
    ensure_dev_route_traefik(s.out, s.hv, "dev1", GuestCredential::none(), check, s.result);
    EXPECT_EQ(testing::whole(s.result["traefik"]), c.want);
    EXPECT_EQ(calls, c.busy ? 1u : c.answers.size());
    EXPECT_EQ(s.out.warnings().size(), c.warns ? 1u : 0u);
    for (const auto& warning : s.out.warnings()) EXPECT_EQ(warning.find('\n'), std::string::npos) << warning;
  }
}

// The three site steps over a guest whose site data and agent are down and whose Traefik is ready.
void run_site_steps(Steps& s, const char* boot_minutes) {
  testing::TempDir root;
  testing::EnvBuilder env;
  env.set("TAVREL_VM_BOOT_MINUTES", boot_minutes);
  testing::FakeRunner runner;
  s.hv.on_guest("site-data-", std::unexpected(testing::guest_error("down")));
  s.hv.on_guest("agent-activity|", std::unexpected(testing::guest_error("down")));
  s.hv.on_guest("$apply = $false", std::string("dev-site-traefik|ready|C:\\T\\dynamic\n"));
  const Env e = env.build();
  SiteCertContext ctx{s.out, s.hv, runner, e, root.path(), "dev1", GuestCredential::none(), 20, 1797465599};
  ensure_vm_site(ctx, s.result);
}

TEST(SiteSteps, AllThreeRunWhateverTheOthersGave) {
  Steps s;
  run_site_steps(s, "7");
  EXPECT_EQ(s.result["site_data"]["state"], "failed");
  EXPECT_EQ(s.result["site_cert"]["state"], "serving");  // the fake's probe says the site serves ours
  EXPECT_EQ(s.result["traefik"]["state"], "ready");  // the guest's own Traefik script answered
  EXPECT_EQ(s.result["traefik"]["dir"], "C:\\T\\dynamic");
  for (const auto& run : s.hv.guest_runs) EXPECT_EQ(run.minutes, 7u);
}

TEST(SiteSteps, TheGuestWaitIsReadAsEveryVmCommandReadsIt) {
  struct Case {
    const char* value;
    std::uint32_t want;
  };
  const Case cases[] = {
      {" 15 ", 15},
      {"+7", 7},
      {"0", 20},
      {"-3", 20},
      {"15 min", 20},
      {"18446744073709551616", 20},
      {"4294967296", 4294967295u},  // longer than a guest call can carry: the longest, not a wrap to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Steps s;
    run_site_steps(s, c.value);
    ASSERT_FALSE(s.hv.guest_runs.empty());
    for (const auto& run : s.hv.guest_runs) EXPECT_EQ(run.minutes, c.want);
  }
}

}  // namespace
}  // namespace tavrel
