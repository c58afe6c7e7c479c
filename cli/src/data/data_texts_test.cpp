// The texts and rules of `data`: pack tables, the load plan, the room's texts, the name rules,
// the upload refusals and the progress ticks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/data/data.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::data {
namespace {

using nlohmann::json;

TEST(DataPacks, TheTableOfPacks) {
  // A braced list becomes an array unless each element is a pair that starts with a string, so
  // this is [1,[2,3]], while the third check below builds an object.
  EXPECT_EQ(value_text(json{1, {2, 3}}), "1,2,3");
  EXPECT_EQ(value_text(nullptr), "-");
  EXPECT_EQ(value_text(json{{"b", 1}, {"a", true}}), R"({"a":true,"b":1})");
  for (const json& none : {json::array(), json::object(), json{{"packs", "x"}}}) {
    SCOPED_TRACE(none.dump());
    EXPECT_EQ(describe_data_pack(none), "no data packs for that selection\n");
  }
  // Each row takes another path: an id equal to its name with a null size that falls through to
  // size_mb; a number as id, which drops the name; neither id nor name; and an id of 30 characters
  // in a column of 24, which shifts the rest of its row by six.
  const json packs = {{"packs",
                       {{{"id", "p1"}, {"name", "p1"}, {"size", nullptr}, {"size_mb", 120}, {"databases", {"a", "b"}}},
                        {{"id", 7}, {"name", "seven"}, {"size_bytes", 0}},
                        {{"kind", "synthetic"}},
                        {{"id", std::string(30, 'x')}, {"app", "crm"}, {"size", "1 GB"}}}}};
  const std::string header =
      "ID                       KIND         APP            SCALE    VERSION    DATABASES            SIZE\n";
  EXPECT_EQ(describe_data_pack(packs),
            header +
                "p1                       -            -              -        -          a,b                  120 MB\n"
                "7                        -            -              -        -          -                    0 B\n"
                "-                        synthetic    -              -        -          -                    -\n" +
                std::string(30, 'x') + " -            crm            -        -          -                    1 GB\n");
}

TEST(DataPacks, StatesRefusalsAndTheLoadPlan) {
  // The two blanks after `p1` are the place of the missing version. With no `state`, the step is
  // shown.
  EXPECT_EQ(render_current_pack(json{{"pack", "p1"}, {"step", "restore"}}, "e1"), "e1: p1  (restore)\n");
  EXPECT_EQ(render_current_pack(json::object(), "e1"), "e1 has no data pack yet: tavrel data use <pack> --env e1\n");
  EXPECT_EQ(preparation_state(json{{"state", 3}, {"step", "copy"}}), "copy");
  EXPECT_EQ(preparation_state(json::object()), "done");

  // Code 5 is the refusal these functions act on. The copy with code 7 below must come back with
  // its message untouched.
  const CommandError refused{"x", "y", json{{"error", "not yours"}}, 5};
  EXPECT_EQ(explain_data_api_refusal(refused).message, "not yours");
  EXPECT_EQ(explain_data_api_refusal(refused).next, "tavrel data ls (the packs) or tavrel env ls (the environments)");
  CommandError down = refused;
  down.code = 7;
  EXPECT_EQ(explain_data_api_refusal(down).message, "x");

  for (const char* id : {"_a", "9.x-y", "_seed-2.0"}) EXPECT_TRUE(is_valid_pack_id(id)) << id;
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, the
  // `ed` would become part of it.
  for (const char* id : {"", "-a", ".a", "a b", "s\xc3\xa8" "ed"}) EXPECT_FALSE(is_valid_pack_id(id)) << id;

  // The second step has a number where a text is expected, so it must show as `?` and not
  // disappear. The version, also a number, is shown as it is because value_text accepts any type.
  // The code changes from 5 to 7.
  const CommandError plan{"refused", "h", json{{"plan", {{"pack", "p"}, {"version", 2}, {"environment", "e"},
                                                         {"steps", {{{"what", "restore"}, {"from", "a"}, {"to", "b"}, {"where", "sql"}},
                                                                    {{"what", 5}}}}}}},
                          5};
  const auto planned = plan_pack_load(plan, "p");
  EXPECT_EQ(planned.message, "p: loading packs is not available yet\nplan: p 2 into e\n  - restore: a -> b (sql)\n  - ?");
  EXPECT_EQ(planned.next, "not available yet: the plan above is what loading will do");
  EXPECT_EQ(planned.code, 7);
  // A plan that is null counts as no plan, so the error passes through with its own message. In
  // the next check {"a", 1} is an array, and its items are joined with `; `.
  EXPECT_EQ(plan_pack_load(CommandError{"m", "n", json{{"plan", nullptr}}, 5}, "p").message, "m");
  EXPECT_EQ(plan_pack_load(CommandError{"m", "n", json{{"error", "soon"}, {"plan", {"a", 1}}}, 5}, "p").message,
            "p: soon\nplan: a; 1");
}

TEST(DataRoom, StatusBackupsAndReports) {
  // The lines follow the sorted keys, not the order written here, and the null `disk` has none.
  EXPECT_EQ(render_room_status(json{{"backups", {"a", "b"}}, {"instance", "Running"}, {"cores", 4}, {"disk", nullptr}}),
            "backups: 2\ncores: 4\ninstance: Running\n");
  EXPECT_EQ(render_room_status(json{{"instance", "running"}}),
            "instance: running\nthe room is not running: tavrel data room up --learner <ref>\n");
  EXPECT_EQ(render_room_status(nullptr), "the room is not running: tavrel data room up --learner <ref>\n");
  // Two of the four items have no name and are skipped. There is no `instance` either, yet no hint
  // appears, because names were found.
  EXPECT_EQ(render_room_backups(json{{"backups", {"a.bak", {{"name", "b.bak"}}, {{"x", 1}}, 3}}}), "a.bak\nb.bak\n");
  EXPECT_EQ(render_room_backups(json{{"backups", json::array()}, {"instance", "Running"}}),
            "no backups in the room: tavrel data load <file.bak>\n");
  EXPECT_EQ(render_room_backups(json{{"instance", "Stopped"}}),
            "the room is not running, so its backups cannot be listed: tavrel data room up --learner <ref>\n");
  // The same kinds of odd entries keep their lines here, with `?`, `null` and `-` in the gaps.
  EXPECT_EQ(list_room_backups(json{{"backups", {{{"name", "a.bak"}, {"size", 10}, {"modified", "today"}}, {{"name", "b.bak"}}, 1}}}),
            "a.bak  10 bytes  today\nb.bak  null bytes  -\n?  null bytes  -\n");
  EXPECT_EQ(list_room_backups(json::object()), "you have no backup in the room: tavrel data load --mine <file.bak>\n");

  const auto missing = explain_own_backup_refusal(CommandError{"m", std::nullopt, json{{"error", "no such"}, {"code", "not_found"}}, 5});
  EXPECT_EQ(missing.message, "no such");
  EXPECT_EQ(missing.next, "tavrel data backups --mine");
  // An error without any data still gets a next step: the missing code does not equal `not_found`.
  EXPECT_EQ(explain_own_backup_refusal(CommandError{"m", std::nullopt, std::nullopt, 5}).next,
            "ask an admin for the tavrel-functional group");

  // Covers the ways a count is read: an array of two tables, `files` with no count and so no line,
  // `rules` as a boolean that shows 0, and problems once as an empty list and once as a number.
  // The second gate has neither gate nor name, which leaves three blanks before its problems.
  const json result = {{"backup", "b.bak"}, {"exit_code", 0}, {"duration_s", 12.5}, {"tables", {1, 2}}, {"files", true},
                       {"rules", true},
                       {"gates", {{{"status", "ok"}, {"gate", "g1"}, {"name", "schema"}, {"problems", json::array()}},
                                  {{"status", "failed"}, {"problems", 3}}}}};
  EXPECT_EQ(render_learn_report(result),
            "b.bak: exit 0, 12.5 s\ntables: 2\nrules: 0\n  ok     g1 schema\n  failed   (3 problems)\n");
  EXPECT_EQ(render_learn_report(json::object()), "?: exit null, null s\n");

  StringWriter out, err;
  Output output(out, err, false);
  const CommandError failed{"run failed", std::nullopt, json{{"result", result}}, 1};
  EXPECT_EQ(emit_report_steps(output, failed).message, "run failed");
  EXPECT_NE(err.text().find("b.bak: exit 0, 12.5 s"), std::string::npos);
  StringWriter out2, err2;
  Output quiet(out2, err2, false);
  // A result without `gates` is no report, so both writers must stay empty.
  emit_report_steps(quiet, CommandError{"x", std::nullopt, json{{"result", {{"backup", "b"}}}}, 1});
  EXPECT_EQ(err2.text() + out2.text(), "");
  // Every line of the report is one step; the last line feed ends the last step and makes none
  // of its own. A backup's name holding line breaks stays inside its step.
  StringWriter out3, err3;
  // The third argument switches the output to JSON, one object a step, which makes the number of
  // steps exact: a second step would be a second object.
  Output steps(out3, err3, true);
  emit_report_steps(steps, CommandError{"x", std::nullopt, json{{"result", {{"backup", "a\n\nb"}, {"gates", json::array()}}}}, 1});
  EXPECT_EQ(err3.text() + out3.text(), "{\"message\":\"a  b: exit null, null s\",\"type\":\"step\"}\n");

  // The room's and the portal's texts stay on the line the program gives them: a line break in one
  // starts no line (a "next:" hint, a backup, a gate) of its own.
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each break becomes a blank: CR LF together give one, where the two line feeds in the check
  // above gave two. The key of the first case holds a break as well, since keys are printed too.
  const Case texts[] = {
      {render_room_status(json{{"instance", "Running"}, {"note\nnext: x", "a\nnext: y"}}),
       "instance: Running\nnote next: x: a next: y\n"},
      {render_room_backups(json{{"backups", {"a\nb.bak", {{"name", "c\r\nd.bak"}}}}}), "a b.bak\nc d.bak\n"},
      {list_room_backups(json{{"backups", {{{"name", "a\nb"}, {"modified", "t\nu"}}}}}), "a b  null bytes  t u\n"},
      {render_learn_report(json{{"backup", "b\nx"}, {"rules", "r\nq"}, {"gates", {{{"status", "ok"}, {"gate", "g\nh"}, {"name", "n"}}}}}),
       "b x: exit null, null s\nrules: r q\n  ok     g h n\n"},
      {render_current_pack(json{{"pack", "p\nnext: z"}, {"state", "s\nt"}}, "dev"), "dev: p next: z  (s t)\n"},
  };
  for (const Case& c : texts) EXPECT_EQ(c.text, c.expected);

  EXPECT_EQ(room_operation_args({{"rules", "r"}, {"backup", "b.bak"}, {"database", std::nullopt}}),
            (json{{"backup", "b.bak"}, {"rules", "r"}}));
}

TEST(DataRoom, NameRulesAndTheWorkspace) {
  for (const char* good : {"a.bak", "_x-1.2.bak"}) EXPECT_TRUE(is_valid_backup_name(good)) << good;
  // Each fails for its own reason: nothing before the extension, upper case, a leading dash, a
  // blank, and a letter outside ASCII.
  for (const char* bad : {".bak", "b.BAK", "-a.bak", "a b.bak", "\xc3\xa9.bak"}) EXPECT_FALSE(is_valid_backup_name(bad)) << bad;
  for (const char* file : {"dump.BAK", "dir/dump.Bak", "a.bak"}) EXPECT_TRUE(has_bak_extension(file)) << file;
  for (const char* other : {".bak", "dump.bak.gz", "dir/..", "dump"}) EXPECT_FALSE(has_bak_extension(other)) << other;

  testing::TempDir dir;
  // Pointing the variable at an empty directory keeps the result independent of the machine's own
  // /etc/tavrel. The same variables then give true once the file exists.
  Env::Vars vars{{"TAVREL_WORKSPACE_DIR", dir.path().string()}};
  EXPECT_FALSE(running_in_workspace(Env(vars, "")));
  dir.write("workspace.env", "x=1\n");
  EXPECT_TRUE(running_in_workspace(Env(vars, "")));
}

TEST(DataUpload, RefusalsByStatus) {
  struct Case {
    std::uint16_t status;
    json body;
    bool mine;
    std::string message;
    std::optional<std::string> next;
    int code;
  };
  // The exit codes are 4 for a login that is needed, 5 for a refusal and 7 for something
  // unavailable. The two 503 cases differ only in the body's code. The last case shows that an
  // empty `error` is still a text: it wins over the fallback and leaves an empty message.
  const Case cases[] = {
      {401, nullptr, false, "the session expired", "tavrel login", 4},
      {403, nullptr, true, "the portal refused: loading your own backup needs a functional account (or an admin)",
       "ask an admin for the tavrel-functional group", 5},
      {403, nullptr, false, "the portal refused: uploading backups needs an admin", "ask an admin", 5},
      {409, nullptr, false, "a.bak already exists in the room's volume; it is never overwritten",
       "rename the file (a different base name) and load it again", 5},
      {422, nullptr, false, "the portal received different bytes than were sent (sha256 mismatch); nothing was kept",
       "load it again; if it repeats, check the connection and the file", 5},
      {503, json{{"code", "room_down"}}, false, "the room is not running, so the backup cannot be stored",
       "tavrel data room up --learner <ref>", 7},
      {503, json{{"code", "busy"}}, false, "the portal could not store the backup",
       "try again in a minute; if it persists tell the portal's admins", 7},
      {500, json{{"error", "disk full"}}, false, "disk full", "try again in a minute; if it persists tell the portal's admins", 7},
      {404, json::object(), false, "a.bak: the portal answered 404", std::nullopt, 5},
      {200, json{{"error", ""}}, false, "", std::nullopt, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const CommandError error = explain_data_refusal(c.status, c.body, "a.bak", c.mine);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.next, c.next);
    EXPECT_EQ(error.code, c.code);
    // The body comes back as the error's data in every case, the null ones included.
    EXPECT_EQ(error.data, c.body);
  }
}

TEST(DataUpload, ProgressLinesAtEachMultipleOfFivePassed) {
  struct Case {
    std::vector<std::uint64_t> percents;
    std::string steps;
  };
  // A line shows the share reached, not the multiple: 27 passes 25 and prints 27, and the next
  // line comes at 30. A jump from 4 to 99 passes many multiples but gives one line, and a share
  // below 5 gives none.
  const Case cases[] = {
      {{3, 5, 10, 27, 30}, "\u00b7 a.bak: 5% sent\n\u00b7 a.bak: 10% sent\n\u00b7 a.bak: 27% sent\n\u00b7 a.bak: 30% sent\n"},
      {{}, ""},  // the answer came before the first tick
      {{4, 4, 99, 100}, "\u00b7 a.bak: 99% sent\n\u00b7 a.bak: 100% sent\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    // Stands in for the counter an upload advances: the tick writes it and follow_upload reads it
    // after each tick.
    std::atomic<std::uint64_t> sent = 0;
    std::size_t ticks = 0;
    // Each tick finds the next share of the 1000 bytes sent; then the answer comes.
    const UploadTick tick = [&] {
      ++ticks;
      if (ticks > c.percents.size()) return false;
      // With 1000 bytes in total, one percent is 10 bytes, so the shares in the table come out
      // exactly.
      sent = c.percents[ticks - 1] * 10;
      return true;
    };
    StringWriter out, err;
    Output output(out, err, false);
    follow_upload(tick, sent, "a.bak", 1000, output);
    EXPECT_EQ(err.text() + out.text(), c.steps);
    // One call more than there are shares: the tick that returns false ends the loop and must not
    // be followed by another.
    EXPECT_EQ(ticks, c.percents.size() + 1);
  }
}

}  // namespace
}  // namespace tavrel::data
