// The agent-run records: the strict report reader's table, the two written forms reading back
// to the same record, and the portal's run records read as checks of shape.

#include "cli/src/agent_runs/agent_run_report.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

// Holds just the five required fields, with issue and result absent, so it is the smallest text
// that reads.
constexpr std::string_view kMinimal = R"({"seq":1,"host":"pc","agent":"codex","phase":"working","state":"running"})";

// A full report with one member replaced (or, with an empty value, removed).
std::string report_with(const std::string& key, const std::string& raw_value) {
  // Each top-level member is present with a valid value, so a case built from this fails only
  // because of the member it changes.
  json base = json::parse(R"({"seq":3,"host":"pc","agent":"claude","issue":{"project":"g/p","iid":7},
    "phase":"checking","state":"failed","result":{"outcome":"failed","exit_code":1,
    "verification":{"passed":3,"failed":1}}})");
  std::string text = base.dump();
  // An empty raw value means removal; to test an empty string as the value, pass the two quote
  // characters, as the host cases do.
  if (raw_value.empty()) {
    base.erase(key);
    return base.dump();
  }
  // The value is spliced in as text because going through the JSON library could alter it, and
  // cases such as 1e2 or 18446744073709551616 depend on the exact spelling. The member is first
  // set to null, so for seq the text "seq":null becomes "seq":1e2. The base holds no other null
  // under that key, and dump() writes no space after the colon, so the marker is found exactly
  // once.
  base[key] = nullptr;
  text = base.dump();
  const std::string marker = "\"" + key + "\":null";
  return text.replace(text.find(marker), marker.size(), "\"" + key + "\":" + raw_value);
}

// Each text goes through the whole parse, so the table covers both the rules for the text as a
// whole, such as trailing content, and those of single fields.
TEST(AgentRunReportRecord, ReadsOnlyTheExactForm) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Most refused texts are one step from a valid one. For exit_code, 2147483648 and -2147483649
  // lie just outside the signed 32-bit range; for seq, 18446744073709551615 is the largest value
  // that fits and the next one is refused. A repeated seq is refused even though both values are
  // equal. Records given as arrays and words given as map keys are refused as well.
  const Case cases[] = {
      {std::string(kMinimal), true},
      {" \n\t" + std::string(kMinimal) + "\r\n ", true},
      {std::string(kMinimal) + " {}", false},
      {std::string(kMinimal) + "x", false},
      {"", false},
      {report_with("state", R"("cancelled")"), true},
      {report_with("state", R"("canceled")"), false},
      {report_with("state", R"("timed_out")"), true},
      {report_with("state", R"("timed-out")"), false},
      {report_with("state", R"("Failed")"), false},
      {report_with("state", R"({"failed":null})"), false},
      {report_with("state", R"({"failed":1})"), false},
      {report_with("state", R"({"Failed":null})"), false},
      {R"([1,"pc","codex",null,"working","running",null])", false},
      {R"([1,"pc","codex",null,"working","running"])", false},
      {R"([1,"pc","codex",{"project":"g/p","iid":7},"working","running",["passed",null,[3,0]]])", false},
      {report_with("issue", R"(["g/p",7])"), false},
      {report_with("result", R"(["passed",null,null])"), false},
      {report_with("result", R"({"outcome":{"passed":null}})"), false},
      {report_with("result", R"({"outcome":"passed","verification":[3,0]})"), false},
      {report_with("state", "2"), false},
      {report_with("phase", R"("failed")"), false},
      {report_with("agent", R"("Codex")"), false},
      {report_with("agent", R"("opencode")"), false},
      {report_with("result", R"({"outcome":"pass"})"), false},
      {report_with("result", R"({"outcome":"not_run"})"), true},
      {report_with("result", R"({"outcome":"passed","exit_code":-1})"), true},
      {report_with("result", R"({"outcome":"passed","exit_code":2147483648})"), false},
      {report_with("result", R"({"outcome":"passed","exit_code":-2147483649})"), false},
      {report_with("result", R"({"outcome":"passed","exit_code":null})"), true},
      {report_with("result", R"({"outcome":"passed","verification":{"passed":1}})"), false},
      {report_with("result", R"({"outcome":"passed","verification":{"passed":1,"failed":0,"x":1}})"), false},
      {report_with("result", R"({"outcome":"passed","cost":1})"), false},
      {report_with("issue", R"({"project":"g/p","iid":7,"x":1})"), false},
      {report_with("issue", R"({"project":"g/p"})"), false},
      {report_with("seq", "-1"), false},
      {report_with("seq", "1.0"), false},
      {report_with("seq", "1e2"), false},
      {report_with("seq", R"("1")"), false},
      {report_with("seq", "18446744073709551615"), true},
      {report_with("seq", "18446744073709551616"), false},
      {report_with("host", R"("")"), true},
      {report_with("host", ""), false},
      {report_with("issue", ""), true},
      {R"({"seq":1,"seq":1,"host":"pc","agent":"codex","phase":"working","state":"running"})", false},
      {R"({"seq":1,"host":"pc","agent":"codex","phase":"working","state":"running","cost":1})", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_agent_run_report(c.text);
    // The error may be asked for only when the read failed, so the message picks an empty text
    // otherwise. It shows why a text that should read was refused.
    EXPECT_EQ(read.has_value(), c.reads) << (read ? "" : read.error().placed());
  }
}

// The written texts are compared in full, so a change of key order or spacing fails here even when
// the record would still read back equal.
TEST(AgentRunReportRecord, BothWrittenFormsReadBackToTheSameRecord) {
  auto minimal = parse_agent_run_report(kMinimal);
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->issue);
  // Issue and result were absent in the input but come out as null, so writing a parsed report
  // does not always give back its original text.
  EXPECT_EQ(write_agent_run_report(*minimal),
            R"({"seq":1,"host":"pc","agent":"codex","issue":null,"phase":"working","state":"running","result":null})");

  // The values are matched to the struct's fields by position, so reordering AgentRunReport breaks
  // this. The quotes in the host test escaping, and the outcome differs from the state so that a
  // mix-up of the two would show.
  const AgentRunReport full{2,
                            "pc \"1\"",
                            AgentRunAgent::kClaude,
                            AgentRunIssue{"g/p", 7},
                            AgentRunPhase::kChecking,
                            AgentRunState::kFailed,
                            AgentRunResult{AgentRunOutcome::kBlocked, -1, AgentRunVerification{3, 0}}};
  const std::string ordered = write_agent_run_report(full);
  EXPECT_EQ(ordered,
            R"({"seq":2,"host":"pc \"1\"","agent":"claude","issue":{"project":"g/p","iid":7},"phase":"checking",)"
            R"("state":"failed","result":{"outcome":"blocked","exit_code":-1,"verification":{"passed":3,"failed":0}}})");
  // Sorting reaches the nested objects too: iid comes before project, and failed before passed.
  const std::string sorted = agent_run_report_to_json(full).dump();
  EXPECT_EQ(sorted,
            R"({"agent":"claude","host":"pc \"1\"","issue":{"iid":7,"project":"g/p"},"phase":"checking",)"
            R"("result":{"exit_code":-1,"outcome":"blocked","verification":{"failed":0,"passed":3}},"seq":2,)"
            R"("state":"failed"})");
  // The reader does not depend on key order, so both forms must give the same record, compared
  // field by field through the defaulted operator==.
  EXPECT_EQ(parse_agent_run_report(ordered).value(), full);
  EXPECT_EQ(parse_agent_run_report(sorted).value(), full);
}

TEST(AgentRunRecord, SkipsItsOwnExtraMembersButNotTheIssues) {
  // This run carries an unknown "model", a null issue and no result, so its acceptance covers all
  // three at once. It is also the base for the cases below.
  const json run = json::parse(R"({"id":"x","host":"h","agent":"codex","issue":null,"phase":"working",
    "state":"running","created_at":"a","updated_at":"b","last_seen_at":"c","freshness":"fresh","model":"m"})");
  EXPECT_TRUE(read_portal_agent_run(run).has_value());
  struct Case {
    std::string key;
    json value;
    bool reads;
  };
  // An extra "x" is refused inside issue and result, although "model" beside them is accepted. A
  // null last_seen_at is refused because that member is required, unlike issue and result.
  const Case cases[] = {
      {"issue", json{{"project", "g"}, {"iid", 1}}, true},
      {"issue", json{{"project", "g"}, {"iid", 1}, {"x", 1}}, false},
      {"result", json{{"outcome", "passed"}}, true},
      {"result", json{{"outcome", "passed"}, {"x", 1}}, false},
      {"agent", "opencode", false},
      {"state", "canceled", false},
      {"freshness", "Fresh", false},
      {"freshness", "stale", true},
      {"last_seen_at", nullptr, false},
      {"host", 1, false},
      // An enumeration is only its word, a nested record only an object.
      {"phase", json{{"reading", nullptr}}, false},
      {"phase", json{{"reading", 1}}, false},
      {"phase", json::object(), false},
      {"phase", json{{"Reading", nullptr}}, false},
      {"result", json{{"outcome", json{{"not_run", nullptr}}}}, false},
      {"result", json::array({"passed", nullptr, nullptr}), false},
      {"issue", json::array({"g", 1}), false},
      {"agent", json{{"codex", nullptr}}, false},
      {"freshness", json{{"fresh", nullptr}}, false},
      {"result", json::array({"passed", nullptr}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value.dump());
    // Each case changes its own copy, so the changes do not add up from one case to the next.
    json changed = run;
    changed[c.key] = c.value;
    EXPECT_EQ(read_portal_agent_run(changed).has_value(), c.reads);
  }
  // A record given as an array of its values in declaration order is not a run record.
  const json as_array = json::array({"x", "h", "codex", nullptr, "working", "running", "a", "b", "c", "fresh", nullptr});
  EXPECT_FALSE(read_portal_agent_run(as_array).has_value());
  json shorter = as_array;
  // Drops the trailing null that stands for the result, leaving ten values, to show that an array
  // is refused with or without the optional last one.
  shorter.erase(shorter.size() - 1);
  EXPECT_FALSE(read_portal_agent_run(shorter).has_value());
  // The same page is used for the next four checks: the cursor may be absent, null or a string,
  // while the number 1 is refused.
  json page{{"runs", json::array({run})}};
  EXPECT_TRUE(read_portal_agent_run_list(page).has_value());
  page["next_cursor"] = nullptr;
  EXPECT_TRUE(read_portal_agent_run_list(page).has_value());
  page["next_cursor"] = "c";
  EXPECT_TRUE(read_portal_agent_run_list(page).has_value());
  page["next_cursor"] = 1;
  EXPECT_FALSE(read_portal_agent_run_list(page).has_value());
  // A cursor alone is not a page, since "runs" is required.
  EXPECT_FALSE(read_portal_agent_run_list(json{{"next_cursor", nullptr}}).has_value());
  // The first run is valid and the second has only an id, so this shows that a good run does not
  // carry a bad one.
  EXPECT_FALSE(read_portal_agent_run_list(json{{"runs", json::array({run, json{{"id", "x"}}})}}).has_value());
  EXPECT_FALSE(read_portal_agent_run_list(json{{"runs", json::array({as_array})}}).has_value());
  EXPECT_FALSE(read_portal_agent_run_list(json::array({json::array({run}), nullptr})).has_value());
}

// A refusal names what was expected: the record for a value that is not an object, the
// enumeration's words for a value that is not one of them.
TEST(AgentRunRecord, RefusalsNameTheObjectOrTheAcceptedWords) {
  // Leaves out issue and result altogether, which is allowed, so each refusal below comes from the
  // one member that was changed.
  const json run = json::parse(R"({"id":"x","host":"h","agent":"codex","phase":"working","state":"running",
    "created_at":"a","updated_at":"b","last_seen_at":"c","freshness":"fresh"})");
  // The reads are done while the table is being built; the loop only compares their stored results
  // with the expected error.
  struct Case {
    std::string name;
    std::expected<void, records::RecordError> read;
    records::RecordError error;
  };
  json map_state = run;
  map_state["state"] = json{{"failed", nullptr}};
  json number_freshness = run;
  number_freshness["freshness"] = 0;
  json array_result = run;
  array_result["result"] = json::array({"passed", nullptr, nullptr});
  // The second string of each expected error is the place: empty when the record itself has the
  // wrong type, the member's name otherwise. Two accepted words are joined by "or", while longer
  // lists start with "one of" and follow the order of the table in the reader.
  const Case cases[] = {
      {"run as an array", read_portal_agent_run(json::array({"x"})), {"invalid type: sequence, expected struct AgentRun", ""}},
      {"page as an array", read_portal_agent_run_list(json::array()), {"invalid type: sequence, expected struct AgentRunList", ""}},
      {"state as a map",
       read_portal_agent_run(map_state),
       {"invalid type: map, expected one of `running`, `succeeded`, `failed`, `blocked`, `cancelled`, `timed_out`", "state"}},
      {"freshness as a number", read_portal_agent_run(number_freshness), {"invalid type: integer, expected `fresh` or `stale`", "freshness"}},
      {"result as an array", read_portal_agent_run(array_result), {"invalid type: sequence, expected struct AgentRunResult", "result"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stops the test before error() is called on a successful read, which would be undefined
    // behaviour.
    ASSERT_FALSE(c.read.has_value());
    EXPECT_EQ(c.read.error(), c.error);
  }
  // The failure lies two levels down, so placed() must give the full path, result.outcome, in
  // front of the message.
  auto report = parse_agent_run_report(report_with("result", R"({"outcome":{"passed":null}})"));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().placed(),
            "result.outcome: invalid type: map, expected one of `passed`, `failed`, `blocked`, `not_run`");
  auto as_array = parse_agent_run_report(R"([1,"pc","codex",null,"working","running",null])");
  ASSERT_FALSE(as_array.has_value());
  // Here the whole report has the wrong type, so the message names the record and not any of its
  // fields.
  EXPECT_EQ(as_array.error().message, "invalid type: sequence, expected struct AgentRunReport");
}

}  // namespace
}  // namespace tavrel
