// The change, list, process and detail texts: golden files for a whole change and a whole
// process record, then tables of the members that are missing or of another form, each of which
// changes only its own piece of text.

#include "cli/src/services/fleet_view/fleet_change_text.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Reads a file from the source tree's testdata directory. Binary mode keeps its line ends as
// stored, so the golden comparison is byte for byte. A file that can't be opened gives an empty
// string, and json::parse throws on that for an input record.
std::string testdata(const std::string& name) {
  std::ifstream in(testing::source_dir() + "/cli/src/services/fleet_view/testdata/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pins the order of the pieces within a whole record, which the tables below can't do with their
// few members per row. A deliberate change of wording needs the .txt file changed with it.
TEST(FleetChangeText, GoldenChangeAndProcess) {
  EXPECT_EQ(render_fleet_change(json::parse(testdata("change.json"))), testdata("change.txt"));
  EXPECT_EQ(render_fleet_change_process(json::parse(testdata("process.json"))), testdata("process.txt"));
}

// Each row goes through the whole renderer, so it also proves what the absent pieces print. An
// array in place of the record still gives the frame `- -: - (requested by -)`. A value of another
// form either falls back to compact JSON, as the summary {"code":"c"} does, or drops its piece, as
// a rejection without a reason and a `can_approve` of "true" do.
TEST(FleetChangeText, MissingOrOddMembersChangeOnlyTheirPiece) {
  struct Case {
    std::string change;
    // Server names are padded to 14 columns and followed by one space: `a` gets 14 spaces,
    // `fourteen-chars` gets one, and `ü-server` gets seven, because ü counts as one column
    // although it takes two bytes.
    std::string text;
  } cases[] = {
      {"[1,2]", "- -: - (requested by -)\n"},
      {R"({"id":"a","state":"running","plan":{"summary":"plain"}})", "a running: plain (requested by -)\n"},
      {R"({"id":1,"state":"s","plan":{"summary":{"code":"c"}}})", R"(1 s: {"code":"c"} (requested by -))" "\n"},
      {R"({"id":1,"schedule":{"how":"next_window","at":null},"waiting":{"code":"window"}})",
       R"(1 -: - (waiting: {"code":"window"}) (requested by -))" "\n"},
      {R"({"id":1,"schedule":{"at":"2026-03-07T02:00:00Z"},"waiting":{"text":"next window"}})",
       "1 -: - at 2026-03-07T02:00:00Z (waiting: next window) (requested by -)\n"},
      // Servers: ok only for JSON true; a code that is no text adds no brackets; a long name one space.
      {R"({"id":1,"result":{"servers":[{"name":"a","ok":"true","code":7},{"name":"fourteen-chars","ok":true,"text":"x"},
                                       {"name":"ü-server","ok":null}]}})",
       "1 -: - (requested by -)\n  a              FAILED: -\n  fourteen-chars ok: x\n  ü-server       FAILED: -\n"},
      {R"({"id":1,"rejection":{"by":"ops2"},"can_approve":"true","approvals":[],"progress":[],"result":{}})",
       "1 -: - (requested by -)\n"},
      {R"({"id":1,"rejection":{"by":"ops2","reason":"later"},"can_approve":true,"details":{"merge_request_url":"https://g/mr/1"}})",
       "1 -: - (requested by -)\n  rejected by ops2: later\n  merge request: https://g/mr/1\n"
       "  you may approve it on the portal's web page\n"},
      {R"({"id":1,"progress":[{"status":"done"},"odd"]})",
       "1 -: - (requested by -)\n" R"(  [done] {"status":"done"})" "\n  [-] odd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    EXPECT_EQ(render_fleet_change(json::parse(c.change)), c.text);
  }
}

// The command names the change's own environment, except that the undo of a move is requested
// where the move went: with `plan.to_environment` preprod and an undo to lab it reads `request
// preprod move s1 --to lab`. Without the plan's target the change's environment stands, and
// without `undo.to_environment` there is no `--to`.
TEST(FleetChangeText, TheUndoCommandIsRebuiltFromItsBody) {
  struct Case {
    std::string change;
    // A missing kind reads `-`, and a missing environment leaves two spaces after `request`.
    // Application `a` at version 2 is written `--app a@2` for add but `--app a` for remove.
    std::string command;
  } cases[] = {
      {R"({"environment":"lab","undo":{"servers":["s1"]}})", "tavrel fleet change request lab - s1"},
      {R"({"environment":"lab","undo":{"kind":"remove","servers":["s1","s2"],"applications":[{"name":"a","version":"2"}]}})",
       "tavrel fleet change request lab remove s1 s2 --app a"},
      {R"({"environment":"lab","undo":{"kind":"add","servers":["s1"],"applications":[{"name":"a","version":"2"},{"name":"b"}],
           "role":"web"}})",
       "tavrel fleet change request lab add s1 --app a@2 --app b --role web"},
      {R"({"environment":"lab","plan":{"to_environment":"preprod"},"undo":{"kind":"move","servers":["s1"],"to_environment":"lab"}})",
       "tavrel fleet change request preprod move s1 --to lab"},
      {R"({"environment":"lab","undo":{"kind":"move","servers":["s1"]}})", "tavrel fleet change request lab move s1"},
      {R"({"undo":{"kind":"update","application":"web","version":"1.4","site":"hq","reason":"slow link","until":"2027-01-01"}})",
       "tavrel fleet change request  update web 1.4 --site hq --reason slow link --until 2027-01-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    const json change = json::parse(c.change);
    EXPECT_EQ(fleet_undo_command(change), c.command);
    // The same command must also appear in the change's text. The line end in the searched string
    // keeps a longer command that merely begins alike from passing.
    EXPECT_NE(render_fleet_change(change).find("  undo: " + c.command + "\n"), std::string::npos);
  }
}

TEST(FleetChangeText, ListLinesPadTheStateAndSayWhenThereAreNone) {
  const json entry = json::parse(
      R"({"id":57,"state":"awaiting_approval","summary":{"text":"update web to 1.5.0"},"requested_by":"dev1",
          "schedule":{"how":"at","at":"2026-03-07T02:00:00Z"}})");
  EXPECT_EQ(render_fleet_change_list(json::array({entry})),
            "57 awaiting_approval update web to 1.5.0 at 2026-03-07T02:00:00Z (by dev1)\n");
  // `done` gets 13 spaces of padding to reach the 17 characters of `awaiting_approval`, then the
  // separating one. A summary that is a bare string is shown as it stands.
  EXPECT_EQ(render_fleet_change_list(json::array({json::parse(R"({"id":3,"state":"done","summary":"s"})")})),
            "3 done              s (by -)\n");
  EXPECT_EQ(render_fleet_change_list(json::array()), "no changes\n");
  // An answer that is no array reads like an empty list, not like a failure.
  EXPECT_EQ(render_fleet_change_list(json::object()), "no changes\n");
}

// Whether the record is live is decided first: the string "true" and a missing member both give
// the `not read` sentence, and the `merged` member beside them is not shown. In a live record a
// member of the wrong form drops out, such as `guard` as a text or `apply` as an array, while a
// wrong element of a list keeps its place: job 3 gives `job - -`.
TEST(FleetChangeText, ProcessReadsOnlyALiveRecordAndRoundsDurations) {
  struct Case {
    std::string process;
    // Durations come out in whole seconds, 31.5 as 32 and 30.4 as 30; the string "12" drops the
    // piece together with its comma. A log entry that is no text still takes a line. A reason is
    // read from its `text` member, so the bare string "odd" gives `-`.
    std::string text;
  } cases[] = {
      {R"({"live":"true","merged":{"by":"x"}})", "not read: the change ended more than a day ago, or has not started\n"},
      {R"({"merged":{"by":"x"}})", "not read: the change ended more than a day ago, or has not started\n"},
      {R"({"live":true})", "nothing to show yet\n"},
      {R"({"live":true,"unread":["servers"]})", "not read now: servers\n"},
      {R"({"live":true,"guard":"odd","apply":[1],"jobs":[3,{"name":"a","status":"s","duration":31.5},
           {"name":"b","status":"s","duration":30.4,"stage":7},{"name":"c","status":"s","duration":"12"}]})",
       "  job - -\n  job a s, 32s\n  job b s, 30s\n  job c s\n"},
      // A fraction past the 64-bit range keeps its digits; a small negative one reads 0.
      {R"({"live":true,"jobs":[{"name":"d","status":"s","duration":1e20},{"name":"e","status":"s","duration":-0.4}]})",
       "  job d s, 100000000000000000000s\n  job e s, 0s\n"},
      {R"({"live":true,"apply":{"name":"ap","status":"failed","log":["x",5]}})", "apply: ap failed\n  | x\n  | \n"},
      {R"({"live":true,"apply":{"name":"ap","status":"failed","log":null}})", "apply: ap failed\n"},
      {R"({"live":true,"servers":[7,{"name":"s","state":"ok","applications":[{"name":"a","state":"missing","reason":"odd"},
           {"name":"b","version":"2","state":"failing","reason":{"text":"disk full"}}]}]})",
       "- -\ns ok\n  a - (missing): -\n  b 2 (failing): disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process);
    EXPECT_EQ(render_fleet_change_process(json::parse(c.process)), c.text);
  }
}

// The one-pass reader of a progress step gives exactly the human line and the `--json` line of
// the parsed step, or nothing (the caller parses then); `plain` and `record` mark the steps it
// must read itself in each form.
TEST(FleetChangeText, PlainProgressLineIsTheParsedStepsLine) {
  // The two flags differ because the readers decline different steps. The human line needs a
  // string `text`, so {"status":"done"} is left to the parse there, yet its record can be written
  // directly. The record in turn declines an escaped key, a repeated key such as `other`, or -0,
  // none of which stops the human line.
  struct Case {
    std::string data;
    bool plain;
    // The record lists members in byte order of their keys, as the parsed object holds them, so a
    // step with `b` before `a` is reordered, nested objects included.
    bool record;
  };
  const std::string huge(200000, 'w');
  // A vector, because the loop further down adds rows. The rows that both readers decline are not
  // only malformed JSON, bad UTF-8 and lone surrogates but also valid steps: a fraction, a
  // 19-digit integer, arrays nested 40 deep. For those the caller's parse settles what is printed.
  std::vector<Case> cases = {
      {R"({"at":"2026-03-07T02:00:04Z","step":"apply","status":"running","params":{},"text":"applying web"})", true, true},
      {R"({"text":"q\"b\\s\/d\b\f\n\r\tz","status":"o\nk"})", true, true},
      {R"({"text":"\u00fc\u00FC\u20ac\ud83d\ude00 nul\u0000 esc\u001b[31m c1\u009b","status":"\u0072un"})", true, true},
      {R"({"st\u0061tus":"done","te\u0078t":"escaped keys"})", true, false},
      {"{\"text\":\"M\xc3\xbcller \xe2\x9c\x93 \xe6\xbc\xa2 \xf0\x9f\x98\x80 c1\xc2\x9b\",\"status\":\"\xc3\xbc\"}", true, true},
      {"{\"text\":\"line\\r\\nbreak\\rand\\nfeed\xe2\x80\xae\"}", true, true},
      {R"({"status":null,"text":""})", true, true},
      {R"({"status":"","text":"  trailing  "})", true, true},
      {" \t\r\n{ \"text\" : \"spaced\" , \"status\" : \"s\" }\r\n ", true, true},
      {R"({"params":{"a":[1,-2,0,-0,{"b":null,"c":[[],{}]}],"d":true,"e":false},"n":123456789012345678,"text":"nested"})", true, false},
      {R"({"text":"dup key","other":1,"other":2})", true, false},
      {"{\"text\":\"" + huge + "\",\"status\":\"" + huge + "\"}", true, true},
      {R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":"first","text":"members out of order, nested too"})", true, true},
      {"{\"\xc3\xa9\":1,\"z\":2,\"text\":\"keys compared as bytes\",\"\":0}", true, true},
      {"{\"text\":\"del \x7f and \\u007f, \\/ slash, \\u0001\\u001f\"}", true, true},
      {R"({"b":1,"a":2,"b":3,"text":"a repeated key out of order"})", true, false},
      {R"({"n":-0,"text":"minus zero"})", true, false},
      // Already as the writer writes it, or nearly so.
      {R"({"a":[1,-2,0,{"b":null,"c":[[],{}]}],"d":true,"e":false,"text":"canonical, nested"})", true, true},
      {R"({"":0,"a":"x","status":"s","text":"an empty key first"})", true, true},
      {"{\"text\":\"bytes past ASCII sort last\",\"z\":1,\"\xc3\xa9\":\"\xe2\x9c\x93\"}", true, true},
      {R"({"text":"canonical but for a nested order","z":{"b":1,"a":2}})", true, true},
      {R"({"text":"canonical but for a blank at the end"} )", true, true},
      {R"({"text":"escaped \"quotes\" and \/ slash"})", true, true},
      {R"({"a":-0,"text":"canonical but minus zero"})", true, false},
      {R"({"a":1,"a":2,"text":"canonical but a repeated key"})", true, false},
      {R"({"a":[-0],"text":"minus zero in an array"})", true, false},
      // Outside the reader's subset: the parsed step decides.
      {R"({"status":"done"})", false, true},
      {R"({"status":7,"text":"number status"})", false, true},
      {R"({"status":true,"text":"bool status"})", false, true},
      {R"({"status":{"x":1},"text":"object status"})", false, true},
      {R"({"text":{"code":"c"},"status":"s"})", false, true},
      {R"({"text":null,"status":"s"})", false, true},
      {R"({"text":"first","text":"second"})", false, false},
      {R"({"status":"a","status":"b","text":"t"})", false, false},
      {R"({"n":1.5,"text":"fraction"})", false, false},
      {R"({"n":1e3,"text":"exponent"})", false, false},
      {R"({"n":1e999,"text":"overflow"})", false, false},
      {R"({"n":1234567890123456789,"text":"many digits"})", false, false},
      {R"({"n":01,"text":"leading zero"})", false, false},
      {R"({"n":-,"text":"bare minus"})", false, false},
      {R"({"text":"trailing"} x)", false, false},
      {R"({"text":"comma",})", false, false},
      {R"({"text":"cut")", false, false},
      {R"({"text":"cut)", false, false},
      {"{\"text\":\"raw\x01control\"}", false, false},
      {"{\"text\":\"raw\nfeed\"}", false, false},
      {R"({"text":"lone \ud800 high"})", false, false},
      {R"({"text":"lone \udc00 low"})", false, false},
      {R"({"text":"short \u12"})", false, false},
      {R"({"text":"unknown \x escape"})", false, false},
      {"{\"text\":\"bad \xff byte\"}", false, false},
      {"{\"text\":\"overlong \xc0\xaf\"}", false, false},
      {"{\"text\":\"surrogate \xed\xa0\x80 in UTF-8\"}", false, false},
      {"{\"text\":\"cut \xe2\x9c\"}", false, false},
      {"\xef\xbb\xbf{\"text\":\"after a byte-order mark\"}", false, false},
      {std::string(40, '[') + std::string(40, ']'), false, false},
      {R"({"deep":)" + std::string(40, '[') + std::string(40, ']') + R"(,"text":"deep"})", false, false},
      {R"(["text","array"])", false, false},
      {R"("text")", false, false},
      {"null", false, false},
      {"", false, false},
      {"not json", false, false},
      {"{}", false, true},
  };
  // A text or a status that ends anywhere in the last bytes of the step, or runs past sixteen,
  // with a byte at its end that a terminal must not be given as it is (DEL, a C1 control, a
  // direction override, an escaped control) or that is merely past ASCII or escaped.
  for (const std::string_view last : {"", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xc3\xbc", R"(\u001b)", R"(\")"}) {
    // Lengths 0 to 34 move the end of the value across two runs of sixteen bytes and a little
    // beyond. With seven endings and two members that makes 35 x 7 x 2 = 490 rows.
    for (std::size_t length = 0; length <= 34; ++length) {
      const std::string value = std::string(length, 'v') + std::string(last);
      // The tested value is the last member, so just a quote and a brace follow it, and a read of
      // many bytes at once would reach past the step here.
      cases.push_back({"{\"status\":\"s\",\"text\":\"" + value + "\"}", true, true});
      // Here the keys are out of order as well, so the record has to put `status` before `text`.
      cases.push_back({"{\"text\":\"t\",\"status\":\"" + value + "\"}", true, true});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 120));
    // The last argument turns exceptions off: a malformed step comes back as a discarded value,
    // which is replaced by null before it is printed.
    const json parsed = json::parse(c.data, nullptr, false);
    const std::string general = fleet_progress_line(parsed.is_discarded() ? json(nullptr) : parsed);
    const std::optional<std::string> plain = plain_fleet_progress_line(c.data);
    // Checked in both directions. Declining a marked step would lose the one-pass reading without
    // any wrong output to show it, and accepting another one could print what the parsed step
    // would not.
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      EXPECT_EQ(*plain, general);
    }
    const std::string general_record = dump_record(json{{"progress", parsed.is_discarded() ? json(nullptr) : parsed}});
    const std::optional<std::string> record = plain_fleet_progress_record(c.data);
    EXPECT_EQ(record.has_value(), c.record);
    if (record) {
      EXPECT_EQ(*record, general_record);
    }
  }
}

// A version outranks the state: with 1.5 even a `missing` application reads `web 1.5`. Without a
// version, `missing` gives `not installed` and `ok` gives `unread`. Of the two pin sources here
// only `newest_published` is named in the text.
TEST(FleetDetailLines, EachElementGivesItsText) {
  struct Case {
    std::string (*render)(const json&);
    std::string element;
    // In `  window  --06:00` the first dash stands for the missing start and the second is the
    // separator; with the end missing too, the three dashes run together.
    std::string text;
  } cases[] = {
      {fleet_app_state_text, R"({"name":"web","version":"1.5","state":"missing"})", "web 1.5"},
      {fleet_app_state_text, R"({"name":"web","state":"missing"})", "web not installed"},
      {fleet_app_state_text, R"({"name":"web","version":null,"state":"ok"})", "web unread"},
      {fleet_exception_line, R"({"application":"web","target":"hq","level":"site"})", "web on hq (until -)"},
      {fleet_pin_text, R"({"app":"web","version":"1.5","source":"newest_published"})", "web 1.5 (newest published)"},
      {fleet_pin_text, R"({"app":"web","version":"1.5","source":"environment"})", "web 1.5"},
      {fleet_window_line, R"({"days":["sat","sun"],"start":"02:00","end":"06:00"})", "  window sat,sun 02:00-06:00\n"},
      {fleet_window_line, R"({"days":[],"end":"06:00"})", "  window  --06:00\n"},
      // An empty day name still takes its place in the list.
      {fleet_window_line, R"({"days":["","sun",null]})", "  window ,sun,- ---\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(c.render(json::parse(c.element)), c.text);
  }
}

}  // namespace
}  // namespace tavrel
