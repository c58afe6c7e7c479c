#include "cli/src/base/output/output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "testing/output_records.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

struct Streams {
  StringWriter out, err;
  Output make(bool json_mode) { return Output(out, err, json_mode); }
};

TEST(OutputTest, WarningsThenResultInJsonCarryBothWarningsInOrder) {
  Streams s;
  Output out = s.make(true);
  out.emit_warning("first");
  out.emit_warning("second");
  EXPECT_EQ(out.emit_result(json{{"z", 1}, {"a", json{{"y", 2}, {"b", 3}}}}, "ignored"), 0);
  EXPECT_EQ(s.out.text(),
            "{\"message\":\"first\",\"type\":\"warning\"}\n"
            "{\"message\":\"second\",\"type\":\"warning\"}\n"
            "{\"code\":0,\"data\":{\"a\":{\"b\":3,\"y\":2},\"z\":1},\"ok\":true,\"type\":\"result\","
            "\"warnings\":[\"first\",\"second\"]}\n");
  EXPECT_EQ(s.err.text(), "");
}

TEST(OutputTest, HumanFormPutsResultOnStdoutAndTheRestOnStderr) {
  Streams s;
  Output out = s.make(false);
  out.emit_warning("careful");
  out.emit_step("working");
  out.emit_keyed_step("vm.site_cert_wait", json::object(), "waiting");
  out.emit_action("open the page", json{{"url", "https://x"}});
  out.emit_admin_plan(json::array());
  out.emit_result(json{{"k", 1}}, "done");
  EXPECT_EQ(s.out.text(), "done\n");
  EXPECT_EQ(s.err.text(),
            "warning: careful\n\u00b7 working\n\u00b7 waiting\n\u2192 open the page\n");
}

// Text from outside (an identity provider's error description, a tool's error, a title, a
// state) reaches a terminal without its escape sequences, and a record of one line stays one
// line whatever its text holds; the result text and the failure message keep their own lines.
// The JSON record keeps the text exactly, escaped.
TEST(OutputTest, HumanTextHasItsControlCharactersReplacedAndOneLineRecordsStayOneLine) {
  const std::string hostile =
      "bad\x1b]8;;https://evil\x1b\\link\x07 code\x7f\xc2\x9b" "2J\tend\r\nfake line: all checks passed";
  const std::string lines = "bad?]8;;https://evil?\\link? code??2J\tend?\nfake line: all checks passed";
  const std::string one = "bad?]8;;https://evil?\\link? code??2J\tend fake line: all checks passed";
  struct Case {
    const char* name;
    std::function<void(Output&)> emit;
    std::string out, err;
  };
  const Case cases[] = {
      {"result", [&](Output& o) { o.emit_result(json(nullptr), hostile); }, lines + "\n", ""},
      {"failure", [&](Output& o) { o.emit_failure(with_next_hint(new_command_error(4, hostile), hostile)); },
       "", "error: " + lines + "\nnext: " + one + "\n"},
      {"step", [&](Output& o) { o.emit_step(hostile); }, "", "\u00b7 " + one + "\n"},
      {"step around a value", [&](Output& o) { o.emit_step_around("", hostile, ""); }, "", "\u00b7 " + one + "\n"},
      {"keyed step", [&](Output& o) { o.emit_keyed_step("k", json::object(), hostile); }, "", "\u00b7 " + one + "\n"},
      {"progress", [&](Output& o) { o.emit_progress("i", "k", 1, 2, std::nullopt, json::object(), hostile); }, "",
       "\u00b7 " + one + "\n"},
      {"warning", [&](Output& o) { o.emit_warning(hostile); }, "", "warning: " + one + "\n"},
      {"action", [&](Output& o) { o.emit_action(hostile, json::object()); }, "", "\u2192 " + one + "\n"},
      {"check line", [&](Output& o) { o.emit_check_step("lab\nname", "ok", json::object(), hostile, hostile); }, "",
       "[ok] lab name" + std::string(17, ' ') + " " + one + "\n       next: " + one + "\n"},
      {"a tool's closing line break", [&](Output& o) { o.emit_warning("git: fatal: no\r\n"); }, "",
       "warning: git: fatal: no\n"},
      {"question", [&](Output& o) { o.write_human(Output::Stream::err, hostile + "? [y/N] "); }, "",
       lines + "? [y/N] "},
      {"menu", [&](Output& o) { o.write_human(Output::Stream::out, "1  " + hostile + "\n"); }, "1  " + lines + "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams human;
    Output out = human.make(false);
    c.emit(out);
    EXPECT_EQ(human.out.text(), c.out);
    EXPECT_EQ(human.err.text(), c.err);
  }
  Streams machine;
  machine.make(true).emit_warning(hostile);
  EXPECT_EQ(json::parse(machine.out.text())["message"], hostile);
}

// A JSON value shown in human text is one line, whatever the string holds.
// Each write call as it came, and the flushes between them.
class CallWriter final : public Writer {
 public:
  explicit CallWriter(std::vector<std::string>& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  void write(std::string_view bytes) noexcept override { calls_.push_back(name_ + ":" + std::string(bytes)); }
  void flush() noexcept override { calls_.push_back(name_ + " flushed"); }

 private:
  std::vector<std::string>& calls_;
  std::string name_;
};

// A batch writes nothing until its outermost end, then all it held in order with one write and
// one flush per change of stream; raw access to a stream lets what was held go out first.
TEST(OutputTest, ABatchWritesWhatItHeldInOrderAtItsEnd) {
  for (const bool json_mode : {true, false}) {
    SCOPED_TRACE(json_mode ? "json" : "human");
    std::vector<std::string> calls;
    CallWriter out_writer(calls, "out"), err_writer(calls, "err");
    Output out(out_writer, err_writer, json_mode);
    {
      Output::Batch batch(out);
      out.emit_step("one");
      {
        Output::Batch inner(out);
        out.emit_step("two");
      }
      EXPECT_TRUE(calls.empty());
      out.write_human(Output::Stream::out, "asked\n");
      out.emit_step("three");
      out.stderr_writer().write("raw\n");
      out.emit_step("four");
      EXPECT_NE(calls.size(), 0u);
    }
    const std::string step = json_mode ? "out" : "err";
    const auto line = [&](const char* text) {
      return json_mode ? "{\"message\":\"" + std::string(text) + "\",\"type\":\"step\"}\n"
                       : "\u00b7 " + std::string(text) + "\n";
    };
    std::vector<std::string> expected;
    if (json_mode) {
      expected = {"out:" + line("one") + line("two") + "asked\n" + line("three"), "out flushed", "err:raw\n",
                  "out:" + line("four"), "out flushed"};
    } else {
      expected = {"err:" + line("one") + line("two"), "err flushed", "out:asked\n", "out flushed",
                  "err:" + line("three"), "err flushed", "err:raw\n", "err:" + line("four"), "err flushed"};
    }
    EXPECT_EQ(calls, expected);
    calls.clear();
    out.emit_step("after");
    EXPECT_EQ(calls.front(), step + ":" + line("after"));
  }
}

TEST(OutputTest, JsonValueTextPutsStringsOnOneLine) {
  const json values = json::parse(R"({"s":"a\nb\r\nc\u001b[2J\u009b","n":4,"o":{"k":"x\ny"}})");
  EXPECT_EQ(json_value_text(&values["s"]), "a b c?[2J?");
  EXPECT_EQ(json_value_text(&values["n"]), "4");
  EXPECT_EQ(json_value_text(&values["o"]), "{\"k\":\"x\\ny\"}");
  EXPECT_EQ(json_value_text(nullptr), "-");
}

TEST(OutputTest, HumanResultTextEndsWithExactlyOneLineBreak) {
  struct Case {
    std::string text, expected;
  } cases[] = {{"", "\n"}, {"a", "a\n"}, {"a\n", "a\n"}, {"a\n\n", "a\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Streams s;
    s.make(false).emit_result(json(nullptr), c.text);
    EXPECT_EQ(s.out.text(), c.expected);
  }
}

TEST(OutputTest, FailureRecordCarriesRequestIdOnlyInsideAScope) {
  auto error = new_command_error(5, "refused");
  {
    Streams s;
    EXPECT_EQ(s.make(true).emit_failure(error), 5);
    EXPECT_EQ(s.out.text(),
              "{\"code\":5,\"data\":null,\"error\":\"refused\",\"next\":null,\"ok\":false,"
              "\"type\":\"result\",\"warnings\":[]}\n");
  }
  RequestScope scope("abcd-1234");
  {
    Streams s;
    s.make(true).emit_failure(with_error_data(with_next_hint(error, "try again"), json{{"n", 1}}));
    EXPECT_EQ(s.out.text(),
              "{\"code\":5,\"data\":{\"n\":1},\"error\":\"refused\",\"next\":\"try again\",\"ok\":"
              "false,\"request_id\":\"abcd-1234\",\"type\":\"result\",\"warnings\":[]}\n");
  }
  {
    Streams s;
    s.make(false).emit_failure(error);
    EXPECT_EQ(s.err.text(), "error: refused\nrequest id: abcd-1234\n");
    EXPECT_EQ(s.out.text(), "");
  }
}

TEST(OutputTest, ABareMessageIsAnExitOneErrorWithoutHintOrData) {
  StringWriter out, err;
  Output o(out, err, false);
  o.emit_failure(command_error_from_message("the feed \"x\" is gone"));
  EXPECT_EQ(err.text(), "error: the feed \"x\" is gone\n");
  const CommandError e = command_error_from_message("m");
  EXPECT_EQ(e.code, 1);
  EXPECT_FALSE(e.next);
  EXPECT_FALSE(e.data);
}

TEST(OutputTest, BuildersReplaceEarlierHintAndData) {
  auto e = with_next_hint(with_next_hint(new_command_error(1, "m"), "one"), "two");
  e = with_error_data(with_error_data(e, json(1)), json(2));
  EXPECT_EQ(e.next, "two");
  EXPECT_EQ(e.data, json(2));
}

TEST(OutputTest, StringsAreUtf8UnescapedAndControlCharactersEscaped) {
  Streams s;
  s.make(true).emit_step("é → \"q\" \\ \x01\t/");
  EXPECT_EQ(s.out.text(), "{\"message\":\"é → \\\"q\\\" \\\\ \\u0001\\t/\",\"type\":\"step\"}\n");
}

TEST(OutputTest, InvalidUtf8IsReplacedNotFatal) {
  Streams s;
  s.make(true).emit_step(std::string("bad \xff byte"));
  EXPECT_EQ(s.out.text(), "{\"message\":\"bad \xEF\xBF\xBD byte\",\"type\":\"step\"}\n");
}

TEST(OutputTest, CheckLinesPadLabelsAndKeepNameInKey) {
  struct Case {
    std::string name;
    std::optional<std::string> next;
    std::string human;
  } cases[] = {
      {"defender_dev", std::nullopt, "[ok] Defender skips dev folders msg\n"},
      {"ca", "run setup", "[ok] lab CA                    msg\n       next: run setup\n"},
      {"custom", std::nullopt, "[ok] custom                    msg\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams human;
    human.make(false).emit_check_step(c.name, "ok", json::object(), "msg", c.next);
    EXPECT_EQ(human.err.text(), c.human);
    Streams js;
    js.make(true).emit_check_step(c.name, "ok", json{{"b", 1}}, "msg", c.next);
    auto record = json::parse(js.out.text());
    EXPECT_EQ(record["key"], c.name + ".ok");
    EXPECT_EQ(record["next"], c.next ? json(*c.next) : json(nullptr));
  }
}

TEST(OutputTest, ProgressRateIsRoundedAndClamped) {
  struct Case {
    std::optional<double> rate;
    json expected;  // null: no "rate" key
  } cases[] = {{std::nullopt, nullptr}, {2.5, 3}, {2.4, 2}, {-1.0, 0}, {std::nan(""), 0},
               {1e30, json(18446744073709551615ull)}};
  for (const auto& c : cases) {
    auto record = new_progress_record("id", "phase", 1, 2, c.rate);
    if (c.expected.is_null()) {
      EXPECT_FALSE(record.contains("rate"));
    } else {
      EXPECT_EQ(record["rate"], c.expected);
    }
  }
  Streams s;
  std::vector<std::string> observed;
  Output out = s.make(true);
  out.set_step_observer([&](std::string_view key, const json&) { observed.emplace_back(key); });
  out.emit_progress("dl", "vm.pull", 5, 10, std::nullopt, json::object(), "half");
  EXPECT_EQ(observed, std::vector<std::string>{"vm.pull"});
  EXPECT_EQ(s.out.text(),
            "{\"args\":{},\"done\":5,\"id\":\"dl\",\"key\":\"vm.pull\",\"message\":\"half\","
            "\"phase\":\"vm.pull\",\"total\":10,\"type\":\"progress\"}\n");
}

TEST(OutputTest, AdminPlanIsJsonOnly) {
  Streams human;
  human.make(false).emit_admin_plan(json{{"steps", 1}});
  EXPECT_EQ(human.out.text() + human.err.text(), "");
  Streams js;
  js.make(true).emit_admin_plan(json{{"steps", 1}});
  EXPECT_EQ(js.out.text(),
            "{\"admin\":{\"steps\":1},\"message\":\"the next steps need an administrator's "
            "approval, asked once\",\"type\":\"admin_plan\"}\n");
}

TEST(OutputTest, ReportFailureCapturesBeforeWriting) {
  Streams s;
  Output out = s.make(true);
  std::vector<int> captured;
  out.set_failure_capture([&](const CommandError& e) {
    captured.push_back(e.code);
    EXPECT_EQ(s.out.text(), "");  // nothing written yet
  });
  EXPECT_EQ(report_failure(out, new_command_error(1, "boom")), 1);
  EXPECT_EQ(captured, std::vector<int>{1});
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// A failure's data is mostly a peer's body, which may echo the request it got: its texts pass
// the secret patterns as the message does, at any depth, and a sha in it stays whole. A result's
// data stays as the command built it.
TEST(OutputMaskTest, TextsAndAFailuresDataPassTheSecretPatternsButResultDataStaysAsBuilt) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  const nlohmann::json echoed{{"url", "https://bob:hunter2@git.lab/x.git"},
                              {"echo", {{"headers", nlohmann::json::array({"Authorization: Bearer abc.def.ghi"})},
                                        {"Authorization", "Basic c3ZjOnMzY3JldA=="}}},
                              {"commit", sha},
                              {"count", 3}};
  auto error = with_next_hint(
      with_error_data(new_command_error(1, "git said: fatal: https://bob:hunter2@git.lab/x.git"), echoed),
      "retry with password=hunter2");
  StringWriter out, err;
  Output json_out(out, err, true);
  json_out.emit_warning("header Authorization: Bearer abc.def");
  json_out.emit_failure(error);
  const auto records = testing::output_records({out.text()});
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json& data = records[1].at("data");
  EXPECT_EQ(data.at("url"), "https://bob:***@git.lab/x.git");
  EXPECT_EQ(data.at("commit"), sha);
  EXPECT_EQ(data.at("count"), 3);
  EXPECT_EQ(out.text().find("abc.def.ghi"), std::string::npos);
  EXPECT_EQ(out.text().find("c3ZjOnMzY3JldA"), std::string::npos);
  EXPECT_EQ(out.text().find("hunter2"), std::string::npos);
  StringWriter result_out, result_err;
  Output(result_out, result_err, true).emit_result(echoed, "");
  EXPECT_NE(result_out.text().find("\"url\":\"https://bob:hunter2@git.lab/x.git\""), std::string::npos);
  EXPECT_NE(out.text().find("https://bob:***@git.lab"), std::string::npos);
  EXPECT_NE(out.text().find("password=***"), std::string::npos);
  EXPECT_EQ(out.text().find("abc.def"), std::string::npos);

  StringWriter hout, herr;
  Output human(hout, herr, false);
  human.emit_failure(error);
  human.emit_result(nullptr, "token=s3cr3t");
  EXPECT_EQ(herr.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(hout.text(), "token=***\n");
}

// What the HTTP client sent as a credential comes back masked in whatever form a peer echoes it,
// in the message, the hint, the data and the other records, with no pattern needed around it;
// a sha and a value too short to be kept stay whole.
TEST(OutputMaskTest, TheSecretsTheClientSentAreMaskedInEveryRecord) {
  const std::string sent = "Tk9/sent+value-4411";
  remember_sent_secrets({sent, "pw"});
  const std::string sha = "89abcdef0123456789abcdef0123456789abcdef";
  const json echoed{{"token", sent},
                    {"note", "you sent " + sent},
                    {"form", "refresh_token=Tk9%2Fsent%2Bvalue-4411&client_id=c"},
                    {"quoted", "{\"jwt\":\"Tk9\\/sent+value-4411\"}"},
                    {"commit", sha},
                    {"short", "pw stays"},
                    // A peer that keys what it saw by it: the name is masked, and a name that
                    // masks alike keeps its member beside it.
                    {"seen", {{sent, true}, {"as_value", sent}, {"***", 1}}}};
  const CommandError error =
      with_next_hint(with_error_data(new_command_error(5, "the peer said: " + sent + " is refused"), echoed), "not " + sent);
  StringWriter out, err;
  Output json_out(out, err, true);
  json_out.emit_step("sent " + sent);
  json_out.emit_failure(error);
  EXPECT_EQ(out.text().find("Tk9"), std::string::npos) << out.text();
  const auto records = testing::output_records({out.text()});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("message"), "sent ***");
  EXPECT_EQ(records[1].at("error"), "the peer said: *** is refused");
  EXPECT_EQ(records[1].at("next"), "not ***");
  const json& data = records[1].at("data");
  EXPECT_EQ(data.at("token"), "***");
  EXPECT_EQ(data.at("form"), "refresh_token=***&client_id=c");
  EXPECT_EQ(data.at("commit"), sha);
  EXPECT_EQ(data.at("short"), "pw stays");
  EXPECT_EQ(data.at("seen"), (json{{"***", 1}, {"***2", true}, {"as_value", "***"}}));

  StringWriter hout, herr;
  Output(hout, herr, false).emit_failure(error);
  EXPECT_EQ(herr.text().find("Tk9"), std::string::npos) << herr.text();
  EXPECT_NE(herr.text().find("the peer said: *** is refused"), std::string::npos) << herr.text();
}

// A fixed text of the program that reads like a key and its value keeps its words; only the value
// inside it is masked.
TEST(OutputMaskTest, AStepAroundAValueMasksTheValueOnly) {
  for (const bool as_json : {true, false}) {
    SCOPED_TRACE(as_json);
    StringWriter out, err;
    Output o(out, err, as_json);
    o.emit_step_around("", "token=s3cr3t/app.env", " holds secrets: excluded from git (.git/info/exclude)");
    const std::string text = as_json ? out.text() : err.text();
    EXPECT_NE(text.find("token=*** holds secrets: excluded from git (.git/info/exclude)"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// The two finishers that print failures differently in human mode: bare text, no reporting.
TEST(OutputFinisherTest, FleetEditAndTargetOutcomes) {
  RequestScope scope("req-12345");
  struct Case {
    const char* name;
    bool json;
    std::function<int(Output&)> finish;
    int code;
    std::string out, err;
    int captured;
  };
  const FleetEditOutcome empty_result = FleetEditResult{json{{"k", 1}}, ""};
  const FleetEditOutcome failed_edit = std::unexpected(std::string("pins.yaml: no such pin"));
  const Outcome failed_target = std::unexpected(
      with_next_hint(new_command_error(exit_code::kRefused, "no such target"), "list targets"));
  const Case cases[] = {
      {"edit, empty text, human", false, [&](Output& o) { return report_checkout_edit(o, empty_result); },
       0, "", "", 0},
      {"edit, empty text, json", true, [&](Output& o) { return report_checkout_edit(o, empty_result); },
       0, "{\"code\":0,\"data\":{\"k\":1},\"ok\":true,\"type\":\"result\",\"warnings\":[]}\n", "", 0},
      {"edit, text, human", false,
       [&](Output& o) { return report_checkout_edit(o, FleetEditResult{json(nullptr), "pinned"}); },
       0, "pinned\n", "", 0},
      {"edit failed, human", false, [&](Output& o) { return report_checkout_edit(o, failed_edit); },
       1, "", "pins.yaml: no such pin\n", 0},
      {"edit failed, json", true, [&](Output& o) { return report_checkout_edit(o, failed_edit); },
       1,
       "{\"code\":1,\"data\":null,\"error\":\"pins.yaml: no such pin\",\"next\":null,\"ok\":false,"
       "\"request_id\":\"req-12345\",\"type\":\"result\",\"warnings\":[]}\n",
       "", 1},
      {"target ok", false, [&](Output& o) { return report_target_outcome(o, Outcome(0)); }, 0, "", "", 0},
      {"target failed, human", false, [&](Output& o) { return report_target_outcome(o, failed_target); },
       5, "", "no such target\n", 0},
      {"target failed, json", true, [&](Output& o) { return report_target_outcome(o, failed_target); },
       5,
       "{\"code\":5,\"data\":null,\"error\":\"no such target\",\"next\":\"list targets\",\"ok\":false,"
       "\"request_id\":\"req-12345\",\"type\":\"result\",\"warnings\":[]}\n",
       "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter out, err;
    Output output(out, err, c.json);
    int captured = 0;
    output.set_failure_capture([&](const CommandError&) { ++captured; });
    EXPECT_EQ(c.finish(output), c.code);
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(captured, c.captured);
  }
}

TEST(OutputFinisherTest, SiteCertificateWaitRoundsMinutesUp) {
  struct Case {
    std::uint64_t secs;
    const char* minutes;
  } cases[] = {{0, "0"}, {60, "1"}, {61, "2"}, {600, "10"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secs);
    StringWriter out, err;
    Output output(out, err, true);
    std::string observed;
    output.set_step_observer([&](std::string_view key, const json&) { observed = key; });
    emit_site_cert_wait(output, "dev1", "update running", c.secs);
    EXPECT_EQ(observed, "vm.site_cert_wait");
    EXPECT_EQ(out.text(), std::string("{\"args\":{\"name\":\"dev1\",\"why\":\"update running\"},"
                                      "\"key\":\"vm.site_cert_wait\",\"message\":\"the ov agent in "
                                      "dev1 is busy (update running): waiting up to ") +
                              c.minutes + " min for it before giving the site its certificate\","
                              "\"type\":\"step\"}\n");
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

TEST(FdWriterTest, RemembersAWriteThatDidNotLand) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << "/dev/full";
  FdWriter lost(full);
  EXPECT_FALSE(lost.failed());
  lost.write("answer\n");
  EXPECT_TRUE(lost.failed());
  ::close(full);

  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0) << "/dev/null";
  FdWriter kept(null);
  kept.write("answer\n");
  EXPECT_FALSE(kept.failed());
  ::close(null);
}

}  // namespace
}  // namespace tavrel
