// `agent-runs list`, `get` and `report` against a loopback portal: the paths asked, the
// refusals made before any request (signed in or not), the reading of the answers, and the
// report's size cap and body.

#include "cli/src/agent_runs/agent_runs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Checks the path builder and the failure rewording directly, then runs whole command lines
// through the portal fixture. Those fixture tests choose a sign-in state, register replies on the
// loopback server, run the arguments, and compare the outcome with the requests the server saw.
// Reports come from a static string in place of standard input, which a test must set before it
// runs `report`.
TEST(AgentRunsListPath, ChecksLimitThenCursorAndEncodesTheCursor) {
  // The rows sit on both edges of each rule: 100 passes and 101 does not, 512 characters pass and
  // 513 do not. The row with 101 and an empty cursor breaks both rules and expects the limit's
  // message, which fixes the order of the checks.
  struct Case {
    std::optional<std::uint8_t> limit;
    std::optional<std::string> cursor;
    std::string expected;  // the path, or the failure's message
  } cases[] = {
      {100, std::nullopt, "/api/agent-runs?limit=100"},
      {std::nullopt, std::nullopt, "/api/agent-runs"},
      {5, "a/b=c", "/api/agent-runs?limit=5&before=a%2Fb%3Dc"},
      {std::nullopt, std::string(512, 'x'), "/api/agent-runs?before=" + std::string(512, 'x')},
      {0, std::nullopt, "Invalid list limit"},
      {101, "", "Invalid list limit"},
      {1, "", "Invalid cursor"},
      {std::nullopt, std::string(513, 'x'), "Invalid cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.substr(0, 40));
    auto path = agent_runs_list_path(c.limit, c.cursor);
    // `expected` serves both outcomes, so a refusal where a path was due still fails, on the
    // comparison of the message.
    if (path) {
      EXPECT_EQ(*path, c.expected);
    } else {
      EXPECT_EQ(path.error().message, c.expected);
      EXPECT_EQ(path.error().code, exit_code::kUsage);
    }
  }
}

TEST(RefineAgentRunsFailure, RewordsOnlyNotFoundAndForbidden) {
  // Each row starts from the same message and hint, so the columns show just what the rewording
  // changed. The bare string "not_found" is data without a `code` member and must leave the
  // failure alone.
  struct Case {
    std::optional<nlohmann::json> data;
    std::string message;
    std::optional<std::string> next;
  } cases[] = {
      {nlohmann::json{{"code", "not_found"}}, "no such run", "tavrel agent-runs list"},
      {nlohmann::json{{"code", "forbidden"}}, "Access denied", std::nullopt},
      {nlohmann::json{{"code", "other"}}, "no such run", "hint"},
      {nlohmann::json("not_found"), "no such run", "hint"},
      {std::nullopt, "no such run", "hint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data ? c.data->dump() : "no data");
    CommandError failure{"no such run", "hint", c.data, exit_code::kRefused};
    CommandError refined = refine_agent_runs_failure(failure);
    EXPECT_EQ(refined.message, c.message);
    EXPECT_EQ(refined.next, c.next);
    // The exit code and the data pass through untouched even when the message or hint is replaced.
    EXPECT_EQ(refined.code, exit_code::kRefused);
    EXPECT_EQ(refined.data, c.data);
  }
}

// `model` is a member the run reader tolerates at the top level. It must also survive into the
// output, because the tests compare the whole answer with this text.
constexpr const char* kRun = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","host":"h","agent":"codex",
  "phase":"working","state":"running","created_at":"a","updated_at":"b","last_seen_at":"c","freshness":"fresh",
  "model":"extra"})";
// The same id as in `kPath`, but in upper case: a request that reaches `kPath` shows that the id
// was lowered before the path was built.
constexpr const char* kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kPath = "/api/agent-runs/0f8fad5b-d9cb-469f-a165-70867728950e";

class AgentRunsTest : public testing::PortalFamilyTest {
 protected:
  // Registers `run_with_input` as the command's runner, so the grammar and the conversion are the
  // real ones and just the source of the report differs.
  AgentRunsTest() : PortalFamilyTest({{"agent-runs", add_agent_runs_grammar, run_with_input, true}}) {}

  // The report that `report` reads; more input than this is never asked for.
  static inline std::string input_;
  // The byte count the last `report` asked for, which shows the cap from the reader's side.
  static inline std::size_t asked_ = 0;
  // Mirrors `run_agent_runs_command` with another reader. Cutting the text at `max` imitates a
  // read that stops there, so `run_report` sees at most one byte past its cap.
  static Outcome run_with_input(const grammar::Matches& matches, RunContext& ctx) {
    auto command = TAVREL_TRY(parse_agent_runs_command(matches));
    return run_agent_runs(command, ctx, [](std::size_t max) -> std::expected<std::string, std::string> {
      asked_ = max;
      return input_.substr(0, max);
    });
  }
};

TEST_F(AgentRunsTest, BadArgumentsFailAlikeSignedInOrNotAndSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      // Read by the grammar, refused by the list request, the limit before the cursor.
      {{"agent-runs", "list", "--limit", "0"}, "Invalid list limit"},
      {{"agent-runs", "list", "--limit", "101", "--before", ""}, "Invalid list limit"},
      {{"agent-runs", "list", "--limit", "255"}, "Invalid list limit"},
      {{"agent-runs", "list", "--before", std::string(513, 'c')}, "Invalid cursor"},
      {{"agent-runs", "get", "0f8fad5bd9cb469fa16570867728950e"}, "Invalid agent run ID"},
      {{"agent-runs", "get", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}, "Invalid agent run ID"},
      {{"agent-runs", "get", "0f8fad5b-d9cb-469f-a165-70867728950e "}, "Invalid agent run ID"},
      {{"agent-runs", "report", "0f8fad5b-d9cb-469f-a165-70867728950g"}, "Invalid agent run ID"},
      {{"agent-runs", "report", kId}, "Invalid agent run report"},
      {{"agent-runs", "watch", "not-a-run", "--host", "pc", "--agent", "codex", "--unit", "a.service",
        "--invocation-id", std::string(32, 'a')},
       "Invalid agent run ID"},
      {{"agent-runs", "watch", kId, "--host", "pc", "--agent", "codex", "--unit", "a.timer", "--invocation-id",
        std::string(32, 'a')},
       "Invalid watch arguments"},
      {{"agent-runs", "watch", kId, "--host", "pc", "--agent", "codex", "--unit", "a.service", "--invocation-id",
        std::string(32, 'a'), "--ssh", "me@lab"},
       "Invalid watch arguments"},
      {{"agent-runs", "watch", kId, "--host", "pc", "--agent", "codex", "--unit", "a.service", "--invocation-id",
        std::string(32, 'a'), "--seconds", "1201"},
       "Invalid watch arguments"},
      // Any whole number the grammar reads is the watch's to refuse, however large.
      {{"agent-runs", "watch", kId, "--host", "pc", "--agent", "codex", "--unit", "a.service", "--invocation-id",
        std::string(32, 'a'), "--seconds", "18446744073709551615"},
       "Invalid watch arguments"},
  };
  // Valid JSON that lacks the other members a report needs, so the `report` row with a good id
  // gets as far as the report parser and is refused there.
  input_ = R"({"seq":1})";
  // The signed-out round has to come first, since `sign_in` is not undone between rounds. The
  // session it leaves also covers the malformed reports after the loop.
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in();
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      auto outcome = run(c.args);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_EQ(outcome.error().code, 2);
    }
  }
  // A report is an object with its enumerations as words, signed in or not.
  for (const char* report : {R"([1,"h","codex",null,"working","running",null])",
                             R"({"seq":1,"host":"h","agent":"codex","phase":"working","state":{"running":null}})"}) {
    SCOPED_TRACE(report);
    input_ = report;
    auto outcome = run({"agent-runs", "report", kId});
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "Invalid agent run report");
    EXPECT_EQ(outcome.error().code, 2);
  }
  // One look after all the runs is enough, because the server keeps its requests: a check moved
  // behind the sending would leave one here.
  EXPECT_TRUE(server_.requests().empty());
  // A valid line without a session is refused for the session.
  input_ = R"({"seq":1,"host":"h","agent":"codex","phase":"working","state":"running"})";
  // With the session gone and the report now valid, the missing session is the one refusal left,
  // and it has its own exit code, 4.
  std::filesystem::remove(env_.config_dir() / "session.json");
  EXPECT_EQ(run({"agent-runs", "report", kId}).error().code, 4);
}

// What the grammar refuses, with the word its message names: a limit past its 8-bit field or
// below 0, a missing or extra id, a repeated option, a watch's project without its issue.
TEST_F(AgentRunsTest, GrammarRangesAndArity) {
  // 256 is the first value past the field. 4294967296 is 2^32 and 18446744073709551616 is 2^64;
  // each would turn into 0 if it were cut to 32 or 64 bits, so they show that the grammar refuses
  // instead of wrapping.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"agent-runs", "list", "--limit", "256"}, "--limit"},
      {{"agent-runs", "list", "--limit", "-1"}, "--limit"},
      {{"agent-runs", "list", "--limit", "4294967296"}, "--limit"},
      {{"agent-runs", "list", "--limit", "18446744073709551616"}, "--limit"},
      {{"agent-runs", "list", "--limit", "1", "--limit", "2"}, "--limit"},
      {{"agent-runs", "get"}, "ID"},
      {{"agent-runs", "get", "a", "b"}, "'b'"},
      {{"agent-runs", "watch", kId, "--host", "h", "--agent", "codex", "--unit", "u.service", "--invocation-id",
        std::string(32, 'a'), "--project", "g/p"},
       "--issue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().code, 2);
    // Looks for the named word alone, so the grammar's wording can change without breaking the
    // test.
    EXPECT_NE(outcome.error().message.find(c.named), std::string::npos) << outcome.error().message;
  }
}

TEST_F(AgentRunsTest, ListAndGetAskTheirPathsAndPassTheAnswerOn) {
  sign_in();
  const std::string page = std::string(R"({"runs":[)") + kRun + R"(],"next_cursor":null,"extra":1})";
  // A prefix, because list requests carry a query. It also covers `kPath`, so `get` depends on the
  // exact reply registered next: the page would not read as a run.
  server_.on_prefix("GET", "/api/agent-runs", Reply{200, page});
  server_.on("GET", kPath, Reply{200, kRun});
  struct Case {
    std::vector<std::string> args;
    std::string target;
  };
  // The cursor row pins the encoding byte by byte: a space becomes %20 and not a plus, the two
  // UTF-8 bytes of one letter become %C3%A9, and `-._~` stay as they are.
  const Case cases[] = {
      {{"agent-runs", "list"}, "/api/agent-runs"},
      {{"agent-runs", "list", "--limit", "20"}, "/api/agent-runs?limit=20"},
      {{"agent-runs", "list", "--before=a/b+c= \xc3\xa9-._~"}, "/api/agent-runs?before=a%2Fb%2Bc%3D%20%C3%A9-._~"},
      {{"agent-runs", "list", "--limit", "20", "--before", "abc"}, "/api/agent-runs?limit=20&before=abc"},
      {{"agent-runs", "get", kId}, kPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_EQ(run(c.args, true), 0);
    EXPECT_EQ(server_.requests().back().target, c.target);
  }
  // This holds because the last row is `get`; a list row placed after it would leave a page here.
  EXPECT_EQ(data(), json::parse(kRun));
  ASSERT_EQ(run({"agent-runs", "get", kId}), 0);
  // The plain output is the same record indented by two spaces. The expected text is dumped again
  // from the parsed `kRun`, since the JSON library sorts the keys.
  EXPECT_EQ(out_.text(), json::parse(kRun).dump(2) + "\n");
}

TEST_F(AgentRunsTest, RefusalsAndAnswersThatAreNoRunRecord) {
  sign_in();
  struct Case {
    Reply reply;
    std::string message;
    std::optional<std::string> next;
    int code;
  };
  // Each `replace` overwrites 7 characters, the length of `"phase"` or `"fresh"` with its quotes;
  // the closing quote keeps the search from stopping at the key `"freshness"`. Refusals by the
  // portal end with code 5, while a 200 whose body is no run record ends with 7 and no hint.
  const Case cases[] = {
      {Reply{404, R"({"error":"no such run","code":"not_found"})"}, "no such run", "tavrel agent-runs list", 5},
      {Reply{403, R"({"error":"not yours","code":"forbidden"})"}, "Access denied", std::nullopt, 5},
      {Reply{200, R"({"id":"x"})"}, "Invalid agent run response", std::nullopt, 7},
      {Reply{200, R"({"runs":[]})"}, "Invalid agent run response", std::nullopt, 7},
      {Reply{200, std::string(kRun).replace(std::string(kRun).find("\"phase\""), 7, R"("issue":{"project":"g","iid":1,"x":2},"phase")")},
       "Invalid agent run response", std::nullopt, 7},
      // A member given twice, though the record would read with either value.
      {Reply{200, std::string(kRun).replace(std::string(kRun).find("\"phase\""), 7, R"("host":"h2","phase")")},
       "Invalid agent run response", std::nullopt, 7},
      // A run record as an array of its values, or with an enumeration as a map holding null.
      {Reply{200, R"(["0f8fad5b-d9cb-469f-a165-70867728950e","h","codex",null,"working","running","a","b","c","fresh",null])"},
       "Invalid agent run response", std::nullopt, 7},
      {Reply{200, std::string(kRun).replace(std::string(kRun).find(R"("fresh")"), 7, R"({"fresh":null})")},
       "Invalid agent run response", std::nullopt, 7},
  };
  // A valid report, so that `report` passes its own checks and really meets the reply under test.
  input_ = R"({"seq":1,"host":"h","agent":"codex","phase":"working","state":"running"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server_.on("GET", kPath, c.reply);
    server_.on("PUT", kPath, c.reply);
    // `get` and `report` reach the portal by different calls, yet share the rewording and the
    // record check, so one row must give the same failure for both.
    for (const char* word : {"get", "report"}) {
      auto outcome = run({"agent-runs", word, kId});
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, c.message);
      EXPECT_EQ(outcome.error().next, c.next);
      EXPECT_EQ(outcome.error().code, c.code);
    }
  }
}

TEST_F(AgentRunsTest, ReportSendsTheRecordWithSortedKeysAndCapsItsInput) {
  sign_in();
  server_.on("PUT", kPath, Reply{200, kRun});
  // The keys are out of order at both levels and `exit_code` is left out. The body expected below
  // has them sorted and `exit_code` as null, so it was written anew from the parsed report and not
  // copied from the input.
  const std::string report =
      R"({"state":"succeeded","phase":"finished","host":"h","agent":"claude","seq":4,"issue":{"iid":2,"project":"g/p"},)"
      R"("result":{"outcome":"passed","verification":{"failed":0,"passed":9}}})";
  // Pads with spaces to exactly 8192 bytes, the largest input accepted; the parser has to allow
  // the trailing white space.
  input_ = report + std::string(8192 - report.size(), ' ');
  ASSERT_EQ(run({"agent-runs", "report", kId}, true), 0);
  // One more than the cap: without that extra byte, a longer input would be cut to 8192 and look
  // as if it fitted.
  EXPECT_EQ(asked_, 8193u);
  EXPECT_EQ(server_.requests().back().body,
            R"({"agent":"claude","host":"h","issue":{"iid":2,"project":"g/p"},"phase":"finished",)"
            R"("result":{"exit_code":null,"outcome":"passed","verification":{"failed":0,"passed":9}},"seq":4,)"
            R"("state":"succeeded"})");
  EXPECT_EQ(data(), json::parse(kRun));

  // The reader now hands over 8193 bytes, and the size check refuses them before parsing.
  input_ += " and more that never arrives";
  auto outcome = run({"agent-runs", "report", kId});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Report is too large");
  // Still the one request of the accepted report, so the oversized one was never sent.
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace tavrel
