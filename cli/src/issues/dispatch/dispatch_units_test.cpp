// The dispatcher's pure decisions, each as a table: the `--agent` grammar, the model choices,
// the routing policy, the quota judgement and the claims pauses, the vendor choice, the live
// agent runs and the claims paused by usage limits, the pass's journal reader against the whole
// lenient read, the main-red labels and the pass's text.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/core/automerge_policy.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "cli/src/issues/dispatch/dispatch_claim.hpp"
#include "cli/src/issues/dispatch/dispatch_pass.hpp"
#include "cli/src/issues/dispatch/dispatch_report.hpp"
#include "cli/src/issues/core/dispatch_routes.hpp"
#include "cli/src/issues/dispatch/dispatch_setup.hpp"
#include "cli/src/issues/dispatch/dispatch_vendor.hpp"
#include "cli/src/issues/dispatch/main_red.hpp"
#include "cli/src/issues/friction/friction_digest.hpp"
#include "cli/src/issues/reconcile/issues_reconcile.hpp"
#include "cli/src/issues/reconcile/reconcile_journal.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
using Kinds = std::vector<std::string>;
namespace fs = std::filesystem;

// 2027-01-15T08:00:00Z in Unix seconds. The tables state their times as offsets from it, so
// expected ends can be exact numbers instead of ranges.
constexpr std::uint64_t kUnitsNow = 1'800'000'000;

TEST(AgentPreference, ListsKindsInOrderOnceAndRefusesWhatIsNoKind) {
  // Each row compares the whole result, so the order of the kinds and the full wording of a
  // refusal are both fixed. A refused piece appears twice in its message, once raw within the
  // value and once quoted. That is why the piece "x", which carries its own quotes, shows up with
  // escaped ones the second time.
  struct Case {
    std::string value;
    std::expected<Kinds, std::string> want;
  } cases[] = {
      {" auto ", Kinds{"codex", "claude"}},
      {"codex , claude,codex", Kinds{"codex", "claude"}},
      {"  claude  ", Kinds{"claude"}},
      {"gemini,,claude,", Kinds{"gemini", "claude"}},
      {",", std::unexpected("--agent \",\": name an agent kind, a list like codex,claude, or auto")},
      {"", std::unexpected("--agent \"\": name an agent kind, a list like codex,claude, or auto")},
      {"co dex,claude", std::unexpected("--agent co dex,claude: \"co dex\" is not an agent kind")},
      {"claude,\"x\"", std::unexpected("--agent claude,\"x\": \"\\\"x\\\"\" is not an agent kind")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_agent_preference(c.value), c.want);
  }
}

TEST(AgentPreference, AutoIsOnlyTheWholeValue) {
  // "auto" inside a list is a piece like any other, and it is a valid kind name.
  EXPECT_EQ(parse_agent_preference("codex,auto"), (Kinds{"codex", "auto"}));
}

TEST(ModelChoice, ClaudeNamesTheFullModelAndCodexRefusesClaudeNames) {
  struct Case {
    std::string kind;
    std::optional<std::string> requested;
    // Picks the resolver under test: true calls codex_model_choice, false calls
    // claude_model_choice with the fallback "sonnet".
    bool codex_rule;
    ModelChoice want;
  } cases[] = {
      {"claude", std::nullopt, false, {"claude-sonnet", "sonnet", std::nullopt}},
      {"claude", " opus ", false, {"claude-opus", "opus", std::nullopt}},
      {"claude", "claude-opus-4", false, {"claude-opus-4", "claude-opus-4", std::nullopt}},
      {"claude", "bad model", false, {"claude-sonnet", "sonnet", std::nullopt}},
      {"codex", "gpt-5", false, {"default", std::nullopt, std::nullopt}},
      {"codex", "gpt-5", true, {"gpt-5", "gpt-5", std::nullopt}},
      {"codex", "opus", true, {"default", std::nullopt, std::nullopt}},
      {"codex", "claude-x", true, {"default", std::nullopt, std::nullopt}},
  };
  // In the wanted value the first field is the resolved name and the second the spelling that was
  // asked for, without its blanks: " opus " gives claude-opus and opus. "bad model" is not usable,
  // so the fallback sonnet takes its place. For codex the Claude resolver ignores the request and
  // answers "default", and the Codex resolver does the same for opus and claude-x.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.requested.value_or("-"));
    EXPECT_EQ(c.codex_rule ? codex_model_choice(c.kind, c.requested) : claude_model_choice(c.kind, c.requested, "sonnet"),
              c.want);
  }
}

TEST(RoutingPolicy, RefusesTheFirstFaultInItsOrder) {
  // Two routes with different models, shared by the rows that test the role sections. A row
  // appends its own YAML, so its fault is the only one in the document.
  const std::string routes = "routes:\n  a: {model: m-a}\n  b: {model: m-b, reasoning: high}\n";
  // The row "same model by tier" holds two clashes and expects the first. At tier 0 the author
  // falls to its default c and the reviewer's tier entry is also c, both model n. At tier 1 the
  // author's a and the reviewer's default a also meet on model m, but tier 0 is reported. Tiers
  // 300 and 4 fail at different points: 300 does not fit the reader's number, while 4 can be read
  // but does not exist.
  struct Case {
    std::string name;
    std::string text;
    std::string fault;  // empty: accepted
  } cases[] = {
      {"empty document", "", "missing field `routes`"},
      {"no roles", "routes: {}\n", ""},
      {"repeated key", routes + "routes: {}\n", "duplicate field `routes`"},
      {"unknown top key", routes + "owner: x\n", "unknown field `owner`"},
      {"unknown role key", routes + "author: {default: a, fallback: b}\n", "unknown field `fallback`"},
      {"unknown route key", "routes:\n  a: {model: m, effort: low}\n", "unknown field `effort`"},
      {"unknown level", "routes:\n  a: {model: m, reasoning: max}\n", "unknown variant `max`"},
      {"tier out of the reader's range", routes + "author: {default: a, tier: {300: b}}\n", "tier `300`"},
      {"route name", "routes:\n  -a: {model: m}\n", "route name `-a` is not a plain word"},
      {"model with a blank", "routes:\n  a: {model: 'm x'}\n", "route `a`: `m x` is not a model name"},
      {"unknown default", routes + "author: {default: c}\n", "author default: unknown route `c`"},
      {"unknown tier route", routes + "reviewer: {default: a, tier: {2: z}}\n", "reviewer tier 2: unknown route `z`"},
      {"unknown task route", routes + "author: {default: a, task: {docs: z}}\n", "author task docs: unknown route `z`"},
      {"tier 4", routes + "author: {default: a, tier: {4: b}}\n", "author: tier 4 does not exist (0 to 3)"},
      {"task name", routes + "author: {default: a, task: {'a b': b}}\n", "author: task `a b` is not a plain word"},
      {"same model by tier", "routes:\n  a: {model: m}\n  b: {model: m}\n  c: {model: n}\n"
                             "author: {default: c, tier: {1: a}}\nreviewer: {default: a, tier: {0: c}}\n",
       "tier 0: the author route `c` and the reviewer route `c` name the same model `n`"},
      {"same model under a shared task", routes + "author: {default: a, task: {docs: b}}\nreviewer: {default: b, tier: {0: b, 1: b, 2: b, 3: b}, task: {docs: b}}\n",
       "task docs: the author route `b` and the reviewer route `b` name the same model `m-b`"},
      {"same model under one role's task only", routes + "author: {default: a, task: {docs: b}}\nreviewer: {default: b}\n", ""},
  };
  // A clash under a task needs that task in both roles. With docs routed to b for the author and
  // for the reviewer the policy is refused. With docs under the author alone there is no pair to
  // compare, and the policy passes although the reviewer's default is b too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = parse_policy(c.text);
    if (c.fault.empty()) {
      // The message after << is evaluated only when the expectation fails, so error() is not
      // called on a policy that holds a value.
      EXPECT_TRUE(policy) << policy.error();
    } else {
      // An assertion and not an expectation, because the next line reads error(), which must not
      // be called on an accepted policy. A failure here leaves the test, so later rows do not run.
      ASSERT_FALSE(policy);
      // Looks for a part of the message, so a row stays valid when the parser puts other words
      // around the fault.
      EXPECT_NE(policy.error().find(c.fault), std::string::npos) << policy.error() << " / " << c.fault;
    }
  }
}

TEST(RoutingPolicy, LooksUpByTaskThenTierThenDefault) {
  // Only the author role is set up. Tier 1 has no entry, so it falls to the default, and the tasks
  // docs and ops share route c while big uses b. That gives the table one case where two task
  // labels agree and one where they differ.
  auto policy = parse_policy(
      "routes:\n  a: {model: m-a}\n  b: {model: m-b, reasoning: xhigh}\n  c: {model: m-c}\n"
      "author: {default: a, tier: {0: c, 2: b}, task: {docs: c, ops: c, big: b}}\n");
  ASSERT_TRUE(policy) << policy.error();
  // A task label beats the tier: tier 2 alone gives b, but docs and ops at tier 2 give c. Two
  // labels that lead to different routes are an error, which lists the routes sorted as "b, c".
  // One unknown task is enough to refuse the issue even beside a known one, as docs with web
  // shows. Tier 7 has no entry and simply takes the default.
  struct Case {
    std::uint8_t tier;
    std::vector<std::string> labels;
    std::expected<std::optional<RouteChoice>, std::string> want;
  } cases[] = {
      {2, {}, RouteChoice{"b", "m-b", "tier", RouteRole::kAuthor, ReasoningEffort::kXhigh}},
      {0, {"x"}, RouteChoice{"c", "m-c", "tier", RouteRole::kAuthor, std::nullopt}},
      {1, {}, RouteChoice{"a", "m-a", "default", RouteRole::kAuthor, std::nullopt}},
      {7, {}, RouteChoice{"a", "m-a", "default", RouteRole::kAuthor, std::nullopt}},
      {2, {"task::docs", "task::ops"}, RouteChoice{"c", "m-c", "task", RouteRole::kAuthor, std::nullopt}},
      {2, {"task::docs", "task::big"}, std::unexpected("the task labels name different author routes (b, c): keep one")},
      {1, {"task::"}, std::unexpected("task `` has no author route in the policy: the issue is not routed")},
      {1, {"task::docs", "task::web"}, std::unexpected("task `web` has no author route in the policy: the issue is not routed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels) + " tier " + std::to_string(c.tier));
    EXPECT_EQ(route_model(*policy, RouteRole::kAuthor, c.tier, c.labels), c.want);
  }
  // The policy has no reviewer section. That is an answer without a route and not an error, even
  // though the issue carries a task label. The outer value must therefore be present and the inner
  // one empty.
  auto unrouted = route_model(*policy, RouteRole::kReviewer, 0, {"task::docs"});
  ASSERT_TRUE(unrouted);
  EXPECT_FALSE(*unrouted);
}

TEST(RoutingPolicy, LoadsTheNamedFileAsWrittenAndNothingWhenBlank) {
  testing::TempDir dir;
  // The file name begins with a blank, and the file is found only if the path is used exactly as
  // given.
  const std::string path = dir.write(" routes.yaml", "routes: {a: {model: m}}\n").string();
  EXPECT_EQ(load_routes(std::nullopt).value(), std::nullopt);
  // Blanks of any kind, not only ASCII ones, name no file.
  for (const std::string blank : {" \t ", "\u00a0", "\u2003 \u3000", "\n\u2028"}) {
    SCOPED_TRACE(blank);
    const auto none = load_routes(blank);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::nullopt);
  }
  auto loaded = load_routes(path);
  // The result has two layers: the first test rules out an error, the second rules out "no file
  // named". Both must hold before the route is read.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->routes.at("a").model, "m");
  const std::string bad = dir.write("bad.yaml", "routes: {a: {model: 'm x'}}\n").string();
  EXPECT_EQ(load_routes(bad).error(), "TAVREL_DISPATCH_ROUTES " + bad + ": route `a`: `m x` is not a model name");
  // The byte 0xff cannot occur in UTF-8. Only the start of the message is compared, so the
  // variable and the path are fixed while the wording of the cause is left open.
  const std::string binary = dir.write("binary.yaml", "routes: {a: {model: \xff}}\n").string();
  EXPECT_TRUE(load_routes(binary).error().starts_with("TAVREL_DISPATCH_ROUTES " + binary + ": "));
}

// Arguments are the window's name, what remains and when it resets. Without the last one the
// window has no known reset, and a verdict based on it carries no end time.
QuotaWindow window(std::string name, std::optional<std::uint64_t> remaining, std::optional<std::uint64_t> resets = {}) {
  return QuotaWindow{std::move(name), remaining, resets};
}

TEST(QuotaJudgement, JudgesEachProvidersWindowsAgainstTheThreshold) {
  // The window with the least left decides. With 2 and 80 the provider is exhausted, with 3 and 80
  // it is low at 3, and with 15 and 80 against a threshold of 15 it is still ok, because only
  // values below the threshold are low. A window whose name holds a middle dot is left out, so 0
  // there does not matter and the 50 beside it counts.
  struct Case {
    std::string name;
    ProviderQuota quota;
    std::uint64_t threshold;
    Room room;
    // An exhausted provider reports 0 remaining even when its window still holds 1 or 2. The end
    // differs by verdict: exhausted windows resetting at +10 and +20 give +20, when the last of
    // them is back, while low windows at +20 and +10 give +10, the earliest change.
    std::optional<std::uint64_t> remaining, until;
  } cases[] = {
      {"2 and 80", {"c", {window("a", 2), window("b", 80)}, {}}, 15, Room::kExhausted, 0, std::nullopt},
      {"3 and 80", {"c", {window("a", 3), window("b", 80)}, {}}, 15, Room::kLow, 3, std::nullopt},
      {"15 and 80", {"c", {window("a", 15), window("b", 80)}, {}}, 15, Room::kOk, 15, std::nullopt},
      {"threshold 100", {"c", {window("a", 99)}, {}}, 100, Room::kLow, 99, std::nullopt},
      {"middle dot ignored", {"c", {window("weekly \u00b7 opus", 0), window("b", 50)}, {}}, 15, Room::kOk, 50, std::nullopt},
      {"reset passed", {"c", {window("a", 0, kUnitsNow), window("b", 50, kUnitsNow + 1)}, {}}, 15, Room::kOk, 50, std::nullopt},
      {"no remaining", {"c", {window("a", std::nullopt)}, {}}, 15, Room::kOk, std::nullopt, std::nullopt},
      {"exhausted: latest reset", {"c", {window("a", 1, kUnitsNow + 10), window("b", 0, kUnitsNow + 20), window("c", 0)}, {}}, 15,
       Room::kExhausted, 0, kUnitsNow + 20},
      {"low: earliest reset", {"c", {window("a", 10, kUnitsNow + 20), window("b", 5, kUnitsNow + 10)}, {}}, 15, Room::kLow, 5,
       kUnitsNow + 10},
      {"until ahead, no windows", {"c", {}, kUnitsNow + 5}, 15, Room::kExhausted, 0, kUnitsNow + 5},
      {"until ahead beats a later window", {"c", {window("a", 1, kUnitsNow + 3)}, kUnitsNow + 5}, 15, Room::kExhausted, 0, kUnitsNow + 5},
      {"until passed, no windows", {"c", {}, kUnitsNow - 5}, 15, Room::kOk, std::nullopt, std::nullopt},
  };
  // A reset at exactly the present second counts as passed, so that window drops out and the one
  // at +1 decides. The provider's own until, if still ahead, makes it exhausted even without
  // windows and beats a window's reset: +5 wins over +3. Once it lies in the past it has no
  // effect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VendorStatus status = judge_provider_quota(c.quota, kUnitsNow, c.threshold);
    EXPECT_EQ(status.room, c.room);
    EXPECT_EQ(status.remaining, c.remaining);
    EXPECT_EQ(status.until, c.until);
  }
}

TEST(QuotaJudgement, ReadsTheAnswerAndTheThresholdLeniently) {
  // A bare array and an object with an array under "data" are both valid answers, even when empty.
  // The next two lines show that any other shape gives no list at all, which differs from an empty
  // list.
  EXPECT_EQ(parse_quota_list(json::array())->size(), 0u);
  EXPECT_EQ(parse_quota_list(json{{"data", json::array()}})->size(), 0u);
  EXPECT_FALSE(parse_quota_list(json{{"data", json::object()}}));
  EXPECT_FALSE(parse_quota_list(json("x")));
  // Damage is dropped at the smallest level that holds it. The number 1 and the entry whose
  // provider is 2 vanish, but codex stays although its until cannot be read as a time.
  const auto list = parse_quota_list(json::parse(R"([1, {"provider": 2}, {"provider": "codex", "until": "soon",
      "windows": [{"remaining": -4}, {"name": "b", "remaining": 7.9, "resetsAt": "2027-01-15T08:00:10Z"},
                  {"name": "c", "remaining": 1e30}, "x"]}])"));
  ASSERT_EQ(list->size(), 1u);
  const ProviderQuota& codex = list->front();
  EXPECT_FALSE(codex.until);
  // All four windows are kept, including the plain string, which becomes a window without a
  // remaining value. Numbers are brought into range: -4 becomes 0, 7.9 is cut to 7 and 1e30
  // becomes the largest 64-bit value.
  ASSERT_EQ(codex.windows.size(), 4u);
  EXPECT_EQ(codex.windows[0].remaining, 0u);
  EXPECT_EQ(codex.windows[1].remaining, 7u);
  EXPECT_EQ(codex.windows[1].resets_at, kUnitsNow + 10);
  EXPECT_EQ(codex.windows[2].remaining, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(codex.windows[3].remaining);

  // The valid range is 0 to 100, and anything else gives the default of 15. A leading plus is
  // accepted, but a leading blank, a lone plus, a minus and a number too large for 64 bits are
  // not.
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  } cases[] = {{std::nullopt, 15}, {"", 15}, {"100", 100}, {"101", 15}, {"-5", 15}, {"abc", 15}, {" 20", 15},
               {"+20", 20},        {"+", 15}, {"0", 0},     {"99999999999999999999", 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // A new environment for each row keeps the previous row's value out, so the first row really
    // tests an unset variable.
    testing::EnvBuilder env;
    if (c.value) env.set("TAVREL_QUOTA_LOW", *c.value);
    EXPECT_EQ(quota_threshold(env.build()), c.want);
  }
}

TEST(ClaimsPauses, EndAtTheLatestPauseStillInForceWithinTheirCaps) {
  // Lies 100 seconds in the past, so a pause of one hour from here still has 3500 seconds to run
  // and counts as in force.
  const std::uint64_t ts = kUnitsNow - 100;
  auto paused = [&](json fields) {
    fields["event"] = "claims_paused";
    return fields;
  };
  // A pause that rests on a limit an agent logged. It carries the member that lets a later reading
  // with room end it.
  auto logged = [&](std::uint64_t at, std::uint64_t until) {
    return paused({{"kind", "codex"}, {"ts", at}, {"until", until}, {kClaimsPauseLoggedMember, true}});
  };
  // Records that the gateway had room at this time. Its until equals its own time, so as a pause
  // it has ended at once and works only through its marker.
  auto room = [&](std::uint64_t at, std::string kind = "codex") {
    return paused({{"kind", kind}, {"ts", at}, {"until", at}, {kClaimsPauseRoomMember, true}});
  };
  // Without an until a pause lasts an hour from its ts. With both, it ends at most seven days
  // after ts, so 30 days becomes ts + 604800. An until without a ts is taken as it stands, here
  // +9. A negative until is skipped and the hour from ts applies. A ts five below the 64-bit
  // maximum would wrap when the hour is added, so the sum stays at the maximum.
  struct Case {
    std::string name;
    std::vector<json> journal;
    std::string kind;
    std::optional<std::string> gateway;
    // vendor_end counts pauses that name the asked kind, and any_end also counts those that name
    // none. The row "no kind" separates them: the first is empty while the second ends at ts +
    // 3600.
    std::optional<std::uint64_t> vendor_end, any_end;
    bool room_read = false;  // this pass's gateway reading had room for the kind
  } cases[] = {
      {"ts only: one hour", {paused({{"kind", "codex"}, {"ts", ts}})}, "codex", {}, ts + 3600, ts + 3600},
      {"30 days capped at 7", {paused({{"kind", "codex"}, {"ts", ts}, {"until", ts + 30 * 86400}})}, "codex", {},
       ts + 604800, ts + 604800},
      {"until without ts", {paused({{"kind", "codex"}, {"until", kUnitsNow + 9}})}, "codex", {}, kUnitsNow + 9, kUnitsNow + 9},
      {"neither: skipped", {paused({{"kind", "codex"}})}, "codex", {}, std::nullopt, std::nullopt},
      {"ended", {paused({{"kind", "codex"}, {"until", kUnitsNow}})}, "codex", {}, std::nullopt, std::nullopt},
      {"negative until skipped", {paused({{"kind", "codex"}, {"until", -1}, {"ts", ts}})}, "codex", {}, ts + 3600, ts + 3600},
      {"another kind", {paused({{"kind", "claude"}, {"ts", ts}})}, "codex", {}, std::nullopt, std::nullopt},
      {"latest wins", {paused({{"kind", "codex"}, {"until", kUnitsNow + 50}}), paused({{"kind", "codex"}, {"until", kUnitsNow + 9}})},
       "codex", {}, kUnitsNow + 50, kUnitsNow + 50},
      {"gateway pause in its gateway's pass", {paused({{"kind", "claude"}, {"gateway", "deepseek-v3"}, {"ts", ts}})},
       "claude", "deepseek-v3", ts + 3600, ts + 3600},
      {"gateway pause without a gateway", {paused({{"kind", "claude"}, {"gateway", "deepseek-v3"}, {"ts", ts}})}, "claude",
       {}, std::nullopt, std::nullopt},
      {"plain pause in a gateway pass", {paused({{"kind", "claude"}, {"ts", ts}})}, "claude", "deepseek-v3", std::nullopt,
       std::nullopt},
      {"no kind", {paused({{"ts", ts}, {"gateway", "g"}})}, "codex", {}, std::nullopt, ts + 3600},
      {"overflow saturates", {paused({{"kind", "codex"}, {"ts", std::numeric_limits<std::uint64_t>::max() - 5}})}, "codex",
       {}, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      // A limit an agent logged is its word only until the gateway reads room.
      {"logged, the gateway unread: capped at 7 days", {logged(ts, ts + 30 * 86400)}, "codex", {}, ts + 604800,
       ts + 604800},
      {"logged, this pass reads room", {logged(ts, ts + 30 * 86400)}, "codex", {}, std::nullopt, std::nullopt, true},
      {"logged, a later pass read room", {logged(ts, ts + 30 * 86400), room(ts + 10)}, "codex", {}, std::nullopt,
       std::nullopt},
      {"logged after the room was read", {room(ts - 10), logged(ts, ts + 900)}, "codex", {}, ts + 900, ts + 900},
      {"room read for another kind", {logged(ts, ts + 900), room(ts + 10, "claude")}, "codex", {}, ts + 900, ts + 900},
      {"room ends no pause the gateway or a person made", {paused({{"kind", "codex"}, {"ts", ts}, {"until", ts + 900}}),
       room(ts + 10)}, "codex", {}, ts + 900, ts + 900, true},
  };
  // A pause for claude belongs to the gateway model it names: one for deepseek-v3 counts only in a
  // pass through deepseek-v3, and one without a gateway does not count there. Room lifts logged
  // pauses only, and only when it was read after the pause was logged and for the same kind. The
  // last row keeps its pause despite both kinds of room reading, because it has no logged marker.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vendor_claims_pause_end(c.journal, c.kind, c.gateway, kUnitsNow, c.room_read), c.vendor_end);
    EXPECT_EQ(claims_pause_end(c.journal, c.kind, c.gateway, kUnitsNow, c.room_read), c.any_end);
  }
}

// What the pass's reading keeps of the pass-wide events at its time gives each of their readers
// what the whole journal gives it, at the edges of each window. After each probe stands an event
// of each name too old for any reader, so that the probe is not the newest of its name, but where
// a case says otherwise. (The main-red and disk readers are private to their stages: that their
// probes are kept, or not, stands for them.)
TEST(PassWideEvents, TheirReadersSeeOverThePassReadingWhatTheySeeOverTheWholeJournal) {
  const std::uint64_t now = kUnitsNow, week = 604'800, day = 86'400;
  // Marks the event a row is about, so the loop can tell whether that very event was kept and not
  // just another of the same name.
  auto probe = [](json event) {
    event["probe"] = true;
    return journal_line(event);
  };
  auto error = [](json ts) {
    return json{{"event", "tool_error"}, {"area", "portal"}, {"signature", std::string(16, 'a')}, {"tool", "Bash"},
                {"agent", "codex"},      {"excerpt", "boom"}, {"actor", "a"},                     {"count", 1},
                {"ts", ts}};
  };
  auto named = [](const char* name, json fields) {
    fields["event"] = name;
    return fields;
  };
  auto issue = [](json fields, const char* project, std::uint64_t iid) {
    fields["project"] = project;
    fields["iid"] = iid;
    return fields;
  };
  // One event of each name with a ts of 5, far outside each window. They belong to issue 9 of
  // another project, which no lookup below asks about.
  std::string too_old;
  for (const char* name : {"tool_error", "friction_digest", "disk_high", "restart_capped", "claims_paused", "author_restarted"})
    too_old += journal_line(issue(named(name, {{"ts", 5}, {"kind", "codex"}}), "g/q", 9));
  // Dated 40 days back, before the caps of 30 days. In the row where the cap line stands in front
  // of this claim, the cap has the later ts and still counts as coming before it: the position in
  // the journal decides and not the time.
  const std::string claim = journal_line(issue({{"event", "claim"}, {"ts", now - 40 * day}}, "g/p", 3));
  // The rows come in pairs around an edge, with one second or a fraction between them. For a disk
  // warning 3599 seconds is kept and 3600 is not, and for another project's cap the edge is
  // exactly one day. The fractional times use floating-point numbers so that rounding in the
  // selection would show at these edges.
  struct Case {
    const char* name;
    std::string lines;
    bool kept;
    bool newest = false;  // no later event of its name
  } cases[] = {
      {"a tool error just inside the window", probe(error(now - kFrictionWindow + 1)), true},
      {"a tool error just outside it", probe(error(now - kFrictionWindow)), false},
      {"a tool error in the future", probe(error(now + 100)), true},
      {"a digest just inside its spacing", probe(named("friction_digest", {{"ts", now - kFrictionInterval + 1}})), true},
      {"a digest just outside it", probe(named("friction_digest", {{"ts", now - kFrictionInterval}})), false},
      {"a year-old tool error, the newest", probe(error(now - 365 * day)), true, true},
      {"a year-old digest, the newest", probe(named("friction_digest", {{"ts", now - 365 * day}})), true, true},
      {"a pause just inside a week", probe(named("claims_paused", {{"kind", "codex"}, {"ts", now - week + 1}, {"until", now + 30 * day}})),
       true},
      {"a pause a week old", probe(named("claims_paused", {{"kind", "codex"}, {"ts", now - week}, {"until", now + 30 * day}})),
       false},
      {"a pause with an until and no time",
       probe(named("claims_paused", {{"kind", "codex"}, {"until", now + 100}})), true},
      {"a pause with a fractional time", probe(named("claims_paused", {{"kind", "codex"}, {"ts", (now - 30.0 * day) + 0.5}, {"until", now + 100}})),
       true},
      {"another project's cap a fraction inside a day",
       probe(issue(named("restart_capped", {{"ts", (now - 1.0 * day) + 0.5}}), "g/q", 4)), true},
      {"another project's cap a day old", probe(issue(named("restart_capped", {{"ts", now - day}}), "g/q", 4)), false},
      {"another project's cap a day old, fractional",
       probe(issue(named("restart_capped", {{"ts", static_cast<double>(now - day)}}), "g/q", 4)), false},
      {"the issue's cap since its last claim, a month old",
       claim + probe(issue(named("restart_capped", {{"ts", now - 30 * day}}), "g/p", 3)), true},
      {"the issue's cap before its last claim",
       probe(issue(named("restart_capped", {{"ts", now - 30 * day}}), "g/p", 3)) + claim, false},
      {"the issue's cap a few hours old, before its last claim",
       probe(issue(named("restart_capped", {{"ts", now - 3600}}), "g/p", 3)) + claim, true},
      // Each restart is journaled just before its claim: the gate counts those of the last day.
      {"the issue's restart a few hours old, before its last claim",
       probe(issue(named("author_restarted", {{"ts", now - 3600}}), "g/p", 3)) + claim, true},
      {"the issue's restart a day old, before its last claim",
       probe(issue(named("author_restarted", {{"ts", now - day}}), "g/p", 3)) + claim, false},
      {"a sighting of a cap dated ahead, a month old and before the last claim",
       probe(issue(named("clock_ahead_seen", {{"of", "restart_capped"}, {"of_ts", now + day}, {"ts", now - 30 * day}}),
                   "g/p", 3)) +
           claim,
       true},
      {"a disk warning just inside the hour", probe(named("disk_high", {{"ts", now - 3599}})), true},
      {"a disk warning an hour old", probe(named("disk_high", {{"ts", now - 3600}})), false},
      {"a disk warning without a time", probe(named("disk_high", {})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old events go after the row's lines, which makes them the newest of their names. Rows
    // marked newest leave them out, and then even a year-old tool error or digest must be kept.
    const std::string text = c.lines + (c.newest ? "" : too_old);
    const std::vector<json> whole = parse_journal_text(text);
    // Both readings start from the same text. Each comparison below therefore sets the selection
    // against the whole journal and needs no separate expected value.
    const PassJournal read = select_pass_journal(text, "g/p", now);
    const std::vector<json>& kept = read.all();
    EXPECT_EQ(std::any_of(kept.begin(), kept.end(), [](const json& e) { return e.contains("probe"); }), c.kept);
    // The whole journal is wrapped as a PassJournal so that both sides go through the same
    // friction filter and differ only in what was selected.
    const std::vector<json> friction_whole = friction_journal_events(PassJournal(whole));
    const std::vector<json> friction_kept = friction_journal_events(read);
    EXPECT_EQ(has_friction_signals(friction_kept), has_friction_signals(friction_whole));
    EXPECT_EQ(friction_digest_due(friction_kept, now), friction_digest_due(friction_whole, now));
    // Collects the times of the tool errors inside the window. The cursor carries the position
    // from one call to the next, so each list starts with its own cursor at 0.
    auto errors = [&](const std::vector<json>& events) {
      std::vector<std::uint64_t> at;
      std::size_t cursor = 0;
      while (auto record = next_tool_error_in_window(events, cursor, now - kFrictionWindow, now)) at.push_back(record->at);
      return at;
    };
    EXPECT_EQ(errors(friction_kept), errors(friction_whole));
    EXPECT_EQ(claims_pause_end(kept, "codex", std::nullopt, now), claims_pause_end(whole, "codex", std::nullopt, now));
    // These are the two issues the cap rows use: 3 in the pass's own project and 4 in another one.
    // A cap must be found in both, although the pass works for g/p alone.
    for (const auto& [project, iid] : {std::pair{"g/p", 3}, std::pair{"g/q", 4}})
      EXPECT_EQ(restart_capped_recently(kept, project, iid, now), restart_capped_recently(whole, project, iid, now));
    EXPECT_EQ(check_restart_gate(kept, "g/p", 3, now), check_restart_gate(whole, "g/p", 3, now));
  }
}

TEST(AssessVendors, KeepsTheBestEntryAndLetsJournalPausesWin) {
  const testing::EnvBuilder env;
  // Codex appears twice, once exhausted and once low with 10 left. The entry with more room must
  // win, whichever comes first.
  const std::vector<ProviderQuota> quotas{
      {"codex", {window("a", 1, kUnitsNow + 100)}, {}},
      {"codex", {window("a", 10)}, {}},
      {"claude", {window("a", 1, kUnitsNow + 900)}, {}},
  };
  // The pause names the same gateway that is handed to assess_vendors below. Otherwise it would
  // not apply to claude, and the exhausted window alone would explain the result.
  const std::vector<json> journal{{{"event", "claims_paused"}, {"kind", "claude"}, {"gateway", "g"}, {"until", kUnitsNow + 300}}};
  const Env built = env.build();
  UsageLimitReading transcripts(built, kUnitsNow);
  const VendorReport report = assess_vendors(built, transcripts, journal, "g/p", quotas, {"codex", "claude", "gemini"}, "g", kUnitsNow);
  ASSERT_EQ(report.vendors.size(), 3u);
  EXPECT_TRUE(report.quotas_read);
  EXPECT_EQ(report.vendors[0].room, Room::kLow);
  EXPECT_EQ(report.vendors[0].remaining, 10u);
  EXPECT_EQ(report.vendors[1].room, Room::kExhausted);
  EXPECT_EQ(report.vendors[1].until, kUnitsNow + 900);  // the later of the pause and the exhausted window
  // The flag stands for limits found in agents' transcripts. Here a journal pause and a quota
  // window stop claude, so it stays false although the vendor is exhausted.
  EXPECT_FALSE(report.vendors[1].usage_limit);
  EXPECT_EQ(report.vendors[2].room, Room::kOk);
  // Gemini has no quota entry. It counts as having room, and the missing remaining value shows
  // that nothing was measured.
  EXPECT_FALSE(report.vendors[2].remaining);
  EXPECT_FALSE(assess_vendors(built, transcripts, {}, "g/p", std::nullopt, {"codex"}, std::nullopt, kUnitsNow).quotas_read);
}

// A live run's transcripts, where its run wrote them, stop its vendor's claims; the journal's own
// pause wins over them.
TEST(AssessVendors, ReadsTheLiveRunsTranscriptsForLimits) {
  testing::TempDir dir;
  // Both tools' folders point into the temporary directory, so logs of the person running the test
  // cannot change the result.
  const Env env = testing::EnvBuilder(dir, {{"CLAUDE_CONFIG_DIR", dir.file("claude").string()},
                                            {"CODEX_HOME", dir.file("codex").string()}})
                      .build();
  // The transcripts written below get real modification times, so this test takes the system clock
  // and dates everything from it instead of using kUnitsNow.
  const std::uint64_t now = system_unix_time();
  const std::string author = dir.file("w5").string(), reviewer = dir.file("rw5").string();
  // One transcript line that reports a limit, logged a minute ago. The reset time follows the bar
  // as Unix seconds, and the assertions expect exactly that number back.
  auto limit_line = [&](std::uint64_t reset) {
    return json{{"type", "system"}, {"timestamp", format_unix_time(now - 60)},
                {"content", "usage limit reached|" + std::to_string(reset)}}.dump() + "\n";
  };
  // Builds the transcript folder for a worktree: each character that is no letter or digit becomes
  // a dash, so /tmp/x_1/w5 turns into -tmp-x-1-w5. The cast matters because isalnum is undefined
  // for negative char values, which bytes above 127 may have.
  auto claude_folder = [](std::string path) {
    for (char& c : path) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return "claude/projects/" + path;
  };
  dir.write(claude_folder(author) + "/a.jsonl", limit_line(now + 4000));
  // A reviewer writes under the HOME of its own, which the loop's own folders do not show.
  const std::filesystem::path reviewer_home =
      run_folder_path(std::string(*env.get("HOME")), RunFolder::kHome, "g/p", "5-r1");
  // dir.write takes a path below the temporary directory, so the reviewer's home is first made
  // relative to it. The added dot turns "claude/projects" into ".claude/projects", the folder
  // under a home, where the author's path used CLAUDE_CONFIG_DIR directly.
  dir.write((std::filesystem::relative(reviewer_home, dir.path()) / ("." + claude_folder(reviewer)) / "b.jsonl").string(),
            limit_line(now + 2000));
  auto e = [](std::string name, json fields) {
    fields["event"] = name;
    fields["iid"] = 5;
    fields["project"] = "g/p";
    return fields;
  };
  // One issue with two live runs. The author was claimed through the gateway model ds, while the
  // reviewer's start names no gateway. The cases below tell the two transcripts apart by this
  // difference and by their reset times, 4000 and 2000 seconds ahead.
  std::vector<json> journal{
      e("claim", {{"kind", "claude"}, {"gateway", {{"kind", "pellow"}, {"model", "ds"}, {"session", "x"}}}}),
      e("start", {{"pane", "p5"}, {"worktree", author}}),
      e("review_start", {{"label", "r1"}, {"tab", "t5"}, {"worktree", reviewer}, {"sha", "s"}}),
  };
  struct Case {
    std::string name;
    std::optional<std::string> gateway;
    std::string vendor;
    std::optional<std::uint64_t> end;
  };
  UsageLimitReading transcripts(env, now);
  // The gateway of the pass selects which run matters. With ds the author's limit ends claude's
  // claims until +4000, without a gateway the reviewer's does until +2000, and a model neither run
  // uses finds nothing. Codex finds nothing either, because neither worktree has a transcript of
  // it.
  const std::vector<Case> cases{
      {"the author's run through the gateway", "ds", "claude", now + 4000},
      {"the reviewer's run without one", std::nullopt, "claude", now + 2000},
      {"another gateway model", "other", "claude", std::nullopt},
      {"a vendor with no transcript there", std::nullopt, "codex", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VendorReport report = assess_vendors(env, transcripts, journal, "g/p", std::nullopt, {c.vendor}, c.gateway, now);
    ASSERT_EQ(report.vendors.size(), 1u);
    const VendorStatus& status = report.vendors[0];
    EXPECT_EQ(status.usage_limit, c.end.has_value());
    // Without an expected limit the vendor must have room. The end times are not looked at in that
    // case.
    if (!c.end) {
      EXPECT_EQ(status.room, Room::kOk);
      continue;
    }
    EXPECT_EQ(status.room, Room::kExhausted);
    EXPECT_EQ(status.usage_limit_end, *c.end);
    EXPECT_EQ(status.until, *c.end);
  }
  // Another project's runs are not this pass's.
  EXPECT_FALSE(assess_vendors(env, transcripts, journal, "g/q", std::nullopt, {"claude"}, "ds", now).vendors[0].usage_limit);
  // A cleanup ends the runs.
  journal.push_back(e("cleanup", json::object()));
  EXPECT_FALSE(assess_vendors(env, transcripts, journal, "g/p", std::nullopt, {"claude"}, "ds", now).vendors[0].usage_limit);
  // Takes the cleanup back, so both runs are live again for the assertions that follow.
  journal.pop_back();
  // The gateway's reading with room outweighs what the transcripts logged; one without room, or
  // none, leaves them the word.
  const std::vector<ProviderQuota> room{{"claude", {window("a", 80)}, {}}};
  // With 1 left the gateway itself calls claude exhausted, so this reading gives no reason to
  // doubt the limit in the transcripts.
  const std::vector<ProviderQuota> none_left{{"claude", {window("a", 1, now + 100)}, {}}};
  const VendorStatus lifted = assess_vendors(env, transcripts, journal, "g/p", room, {"claude"}, "ds", now).vendors[0];
  EXPECT_FALSE(lifted.usage_limit);
  EXPECT_EQ(lifted.room, Room::kOk);
  EXPECT_TRUE(assess_vendors(env, transcripts, journal, "g/p", none_left, {"claude"}, "ds", now).vendors[0].usage_limit);
  // A logged pause the journal holds ends with that reading too, which says so once.
  journal.push_back({{"event", "claims_paused"}, {"kind", "claude"}, {"gateway", "ds"}, {"ts", now - 5},
                     {"until", now + 4000}, {kClaimsPauseLoggedMember, true}});
  const VendorStatus ended = assess_vendors(env, transcripts, journal, "g/p", room, {"claude"}, "ds", now).vendors[0];
  EXPECT_EQ(ended.room, Room::kOk);
  // Tells the caller that a pause ended because of this reading. record_vendor_claim_pauses uses
  // such a status to journal the room it found.
  EXPECT_TRUE(ended.logged_pause_lifted);
  // The same journal without a gateway reading: nothing contradicts the logged pause, so it holds
  // until its own end.
  EXPECT_EQ(assess_vendors(env, transcripts, journal, "g/p", std::nullopt, {"claude"}, "ds", now).vendors[0].until,
            now + 4000);
  journal.pop_back();
  // A journal pause is the status; the transcripts are then not what stops the claims.
  journal.push_back({{"event", "claims_paused"}, {"kind", "claude"}, {"gateway", "ds"}, {"until", now + 300}});
  // The pause ends at +300 and the author's transcript at +4000. The result is +300, so the
  // journal's pause replaces the later limit and is not merged with it.
  const VendorStatus paused = assess_vendors(env, transcripts, journal, "g/p", std::nullopt, {"claude"}, "ds", now).vendors[0];
  EXPECT_FALSE(paused.usage_limit);
  EXPECT_EQ(paused.usage_limit_end, now + 300);
}

TEST(QuotasJson, ShowsUntilOnlyWhenThereIsNoRoom) {
  // This status has room but also carries an until, which the output must replace with null. The
  // exhausted one below has an until of 0, which is a real time, the start of 1970, and must not
  // be taken for a missing value.
  VendorStatus ok{5, Room::kOk, kUnitsNow, "codex", false, 0};
  VendorStatus out{0, Room::kExhausted, 0, "claude", false, 0};
  EXPECT_EQ(quotas_json({ok, out}),
            (json{{"codex", {{"room", "ok"}, {"until", nullptr}, {"remaining", 5}}},
                  {"claude", {{"room", "exhausted"}, {"until", "1970-01-01T00:00:00Z"}, {"remaining", 0}}}}));
}

// The reviewer's vendor choice journals the pass's own report, which the issue's run record then
// reads: a vendor out of quota there is out for the run.
TEST(CarryVendorReport, TheReviewersVendorChoiceJournalsThePassReportForTheRunRecord) {
  const testing::EnvBuilder env;
  const Env built = env.build();
  UsageLimitReading transcripts(built, kUnitsNow);
  struct Case {
    std::string name;
    std::optional<std::vector<ProviderQuota>> quotas;
    std::vector<json> journal;
    std::uint64_t claude_back;  // when the exhausted claude has room again
  } cases[] = {
      {"the gateway's quotas",
       std::vector<ProviderQuota>{{"codex", {window("5h", 80)}, {}}, {"claude", {window("5h", 0, kUnitsNow + 900)}, {}}},
       {},
       kUnitsNow + 900},
      {"quotas not read, a claims pause", std::nullopt,
       {{{"event", "claims_paused"}, {"kind", "claude"}, {"until", kUnitsNow + 300}}}, kUnitsNow + 300},
  };
  // Follows one verdict through four steps: assess_vendors forms it, carry_vendor_report puts it
  // into the options, the event writes it as JSON and the replay reads it back. A loss at any of
  // them shows in the last comparisons.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VendorReport report =
        assess_vendors(built, transcripts, c.journal, "g/p", c.quotas, {"codex", "claude", "gemini"}, std::nullopt, kUnitsNow);
    ReviewRoundOptions options;
    carry_vendor_report(report, options);
    const json event = reviewer_vendor_choice_event("g/p", 7, "codex", "claude", options);
    // False when only a claims pause was known. The quotas object still lists all three vendors in
    // that case, so its presence alone does not prove that the gateway answered.
    EXPECT_EQ(event["quotas_read"], c.quotas.has_value());
    std::vector<std::string> vendors;
    for (const auto& [name, reading] : event["quotas"].items()) vendors.push_back(name);
    EXPECT_EQ(vendors, (Kinds{"claude", "codex", "gemini"}));  // sorted keys
    EXPECT_EQ(event["quotas"]["claude"],
              (json{{"room", "exhausted"}, {"until", format_unix_time(c.claude_back)}, {"remaining", 0}}));
    // The claim comes before the choice event, giving the replay an open claim of issue 7 to which
    // the quotas belong.
    const json claim{{"event", "claim"}, {"project", "g/p"}, {"iid", 7}, {"kind", "claude"}};
    const IssueRunState run = replay_issue_run_state({claim, event}, "g/p", 7);
    // The event holds the end as formatted text, and the replayed entry holds it as Unix seconds
    // again. Equality shows that the time survives both conversions.
    EXPECT_EQ(run.quotas.at("claude"), (QuotaEntry{"exhausted", c.claude_back}));
    EXPECT_TRUE(run.quotas.at("claude").limited());
    EXPECT_FALSE(run.quotas.at("codex").limited());
  }
}

// Runs choose_author_vendor without a network or a real clock. The setup is a member, so a test
// can look at what the choice changed in it after choose has returned.
class VendorChoiceTest : public ::testing::Test {
 protected:
  VendorChoiceTest() : out_(out_text_, err_text_, true) {}

  // Sets the author fields anew on each call, so a switch made in one row does not reach the next.
  // The list must not be empty, since its front is the author. env and runner are locals because
  // the context is used only during this call.
  std::expected<std::optional<ClaimsPause>, CommandError> choose(std::vector<std::string> kinds, VendorReport report,
                                                                 std::vector<json> journal = {}) {
    const Env env = env_.build();
    LocalRunner runner(env);
    JournalContext ctx{out_, env, runner, clock_};
    setup_.author_kinds = kinds;
    setup_.author_kind = kinds.front();
    setup_.author_model = author_model_for(env, kinds.front());
    // A gateway model exists only when claude comes first. In a run that starts with codex it is
    // empty, and switching to claude must leave it so.
    setup_.gateway_model = kinds.front() == "claude" ? std::optional<std::string>("g") : std::nullopt;
    VendorChoiceRun run{ctx, journal, "g/p", args_, false, kUnitsNow};
    return choose_author_vendor(run, report, setup_);
  }

  static VendorStatus status(std::string name, Room room, std::optional<std::uint64_t> remaining = {},
                             std::optional<std::uint64_t> until = {}) {
    return VendorStatus{remaining, room, until, std::move(name), false, 0};
  }

  testing::EnvBuilder env_;
  testing::FakeClock clock_{kUnitsNow};
  // Declared before out_, which is constructed from both writers. Members are initialised in the
  // order of declaration, so moving these below it would hand Output writers that do not exist
  // yet.
  StringWriter out_text_, err_text_;
  Output out_;
  DispatchArgs args_;
  DispatchSetup setup_;
};

TEST_F(VendorChoiceTest, ChoiceModePicksByRoomAndSwitchesTheAuthor) {
  // The first kind is kept as long as it has room. If it is low, a kind with room takes over, and
  // a kind without any status counts as having room. If both are low, the larger remaining value
  // wins: 5 against 6 gives claude, while 5 against 5, or no numbers at all, stays with codex.
  struct Case {
    std::string name;
    std::vector<VendorStatus> vendors;
    std::string kind;  // the author after the choice
    std::optional<ClaimsPause> pause;
  } cases[] = {
      {"no statuses", {}, "codex", std::nullopt},
      {"codex ok", {status("codex", Room::kOk), status("claude", Room::kOk)}, "codex", std::nullopt},
      {"codex low", {status("codex", Room::kLow, 10), status("claude", Room::kOk)}, "claude", std::nullopt},
      {"claude unknown", {status("codex", Room::kLow, 10)}, "claude", std::nullopt},
      {"both low, tie", {status("codex", Room::kLow, 5), status("claude", Room::kLow, 5)}, "codex", std::nullopt},
      {"both low, claude more", {status("codex", Room::kLow, 5), status("claude", Room::kLow, 6)}, "claude", std::nullopt},
      {"both low, no remaining", {status("codex", Room::kLow), status("claude", Room::kLow)}, "codex", std::nullopt},
      {"all out", {status("codex", Room::kExhausted, 0, kUnitsNow + 50), status("claude", Room::kExhausted, 0, kUnitsNow + 20)},
       "codex", ClaimsPause{kUnitsNow + 20, "no_vendor_with_quota: none of codex, claude has quota left"}},
  };
  // When no kind is left the author is unchanged and the result is a pause to the earliest return.
  // Codex is back at +50 and claude at +20, so claims can go on at +20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = choose({"codex", "claude"}, VendorReport{c.vendors, true});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.pause);
    EXPECT_EQ(setup_.author_kind, c.kind);
    EXPECT_EQ(setup_.author_model.name, c.kind == "claude" ? "claude-sonnet" : "default");
    EXPECT_FALSE(setup_.gateway_model);  // no gateway configured
  }
}

TEST_F(VendorChoiceTest, SingleModeOnlyDecidesWhetherToPause) {
  // Names neither a kind nor an until, so it stops any vendor for an hour from its ts: ten seconds
  // ago plus 3600 gives the 3590 expected below.
  const std::vector<json> pause_any{{{"event", "claims_paused"}, {"ts", kUnitsNow - 10}}};
  // With a single kind there is nothing to switch to, so a low vendor goes on and only an
  // exhausted one pauses. The reason tells the source: a journal pause, a limit in the transcripts
  // or the gateway's quota. An exhausted vendor without an end time is paused for one hour.
  struct Case {
    std::string name;
    std::vector<VendorStatus> vendors;
    std::vector<json> journal;
    std::optional<ClaimsPause> pause;
  } cases[] = {
      {"room", {status("claude", Room::kOk)}, {}, std::nullopt},
      {"no status", {}, {}, std::nullopt},
      {"low", {status("claude", Room::kLow, 4)}, {}, std::nullopt},
      {"journal pause without kind", {status("claude", Room::kOk)}, pause_any,
       ClaimsPause{kUnitsNow + 3590, "the agents' usage limit was reached earlier"}},
      {"usage limit", {VendorStatus{0, Room::kExhausted, kUnitsNow + 7, "claude", true, kUnitsNow + 7}}, {},
       ClaimsPause{kUnitsNow + 7, "the agents' usage limit is reached"}},
      {"out without until", {status("claude", Room::kExhausted, 0)}, {},
       ClaimsPause{kUnitsNow + 3600, "claude is out of quota (pellow)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The author is claude here, so the gateway is "g". The journal pause still applies although
    // it names no gateway, because it names no kind either.
    auto result = choose({"claude"}, VendorReport{c.vendors, true}, c.journal);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, c.pause);
    EXPECT_EQ(setup_.gateway_model, std::optional<std::string>("g"));  // never switched
  }
  EXPECT_EQ(out_text_.text(), "");  // no step line in single mode
}

// A journal in a state folder of its own, and the context its writers take.
class JournalTest : public ::testing::Test {
 protected:
  testing::EnvBuilder env_builder;
  // The state folder must be set before build, otherwise the journal would be written to the real
  // state folder. The order of the members matters too: env needs env_builder, runner needs env,
  // and ctx refers to all of those that stand above it.
  const Env env = [this] {
    env_builder.set("XDG_STATE_HOME", env_builder.temp().file("state").string());
    return env_builder.build();
  }();
  LocalRunner runner{env};
  testing::FakeClock clock{kUnitsNow};
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  JournalContext ctx{out, env, runner, clock};
};

TEST_F(JournalTest, WritesOnePauseForEachLimitedVendorNotRequeuedInALiveRun) {
  // Five vendors, three records. Claude and codex have a usage limit and get a pause, gemini has
  // one too but was requeued, "other" is exhausted without a usage limit, and "lifted" has room
  // and ended a logged pause.
  VendorReport report{{VendorStatus{0, Room::kExhausted, kUnitsNow + 5, "claude", true, kUnitsNow + 5},
                       VendorStatus{0, Room::kExhausted, kUnitsNow + 6, "codex", true, kUnitsNow + 6},
                       VendorStatus{0, Room::kExhausted, kUnitsNow + 7, "gemini", true, kUnitsNow + 7},
                       VendorStatus{0, Room::kExhausted, kUnitsNow + 8, "other", false, 0},
                       VendorStatus{50, Room::kOk, std::nullopt, "lifted", false, 0, true, true}},
                      true};
  // Only the finished action "requeued" holds back a vendor's pause. Codex appears with "requeue",
  // the word for a planned step, and must still be written.
  const json reconciled = json::array({{{"iid", 3}, {"action", "requeued"}, {"kind", "gemini"}},
                                       {{"iid", 4}, {"action", "requeue"}, {"kind", "codex"}}});
  // The same call with the live flag off comes first and must leave the journal empty, so the
  // three records counted afterwards come from the second call alone.
  record_vendor_claim_pauses(ctx, "g/p", report, "deepseek-v3", false, reconciled);
  EXPECT_TRUE(read_dispatch_journal(env).empty());
  record_vendor_claim_pauses(ctx, "g/p", report, "deepseek-v3", true, reconciled);
  std::vector<json> written = read_dispatch_journal(env);
  ASSERT_EQ(written.size(), 3u);
  // Both stamps are removed so that the whole objects can be compared by their other members.
  for (json& e : written) {
    e.erase("ts");
    e.erase("at");
  }
  // A pause of a logged limit says so, for the gateway's next reading with room to end it.
  EXPECT_EQ(written[0], (json{{"event", "claims_paused"}, {"project", "g/p"}, {"kind", "claude"}, {"gateway", "deepseek-v3"},
                              {"reason", "the agents' usage limit is reached"}, {"until", kUnitsNow + 5},
                              {kClaimsPauseLoggedMember, true}}));
  EXPECT_EQ(written[1]["kind"], "codex");
  // The gateway is written on claude's pause and left null on codex's, even though the pass itself
  // runs through deepseek-v3.
  EXPECT_TRUE(written[1]["gateway"].is_null());
  EXPECT_EQ(written[1]["until"], kUnitsNow + 6);
  // The reading that ended a logged pause is kept, pausing nothing itself.
  EXPECT_EQ(written[2], (json{{"event", "claims_paused"}, {"project", "g/p"}, {"kind", "lifted"}, {"gateway", nullptr},
                              {"reason", "the gateway reports room: the usage limit an agent logged is over"},
                              {"until", kUnitsNow}, {kClaimsPauseRoomMember, true}}));
  // Reads the record back through the function that decides on claims, which shows that the
  // written members are the ones it looks for.
  EXPECT_EQ(vendor_claims_pause_end(read_dispatch_journal(env), "claude", "deepseek-v3", kUnitsNow), kUnitsNow + 5);
}

// A clock set back three hours past an issue's restart and another's cap: each counts from when a
// pass first saw it, not from its own time, and a pass killed before its sighting landed (or in
// it) leaves the first sight to the next pass. A later claim keeps the sightings.
TEST_F(JournalTest, ARestartAndACapDatedAheadCountFromWhenAPassFirstSawThem) {
  // Three hours ahead of the clock. Measured by its own time, the restart would hold its issue
  // back for over three hours and the cap would last that much longer than a day.
  const std::uint64_t ahead = kUnitsNow + 3 * 3600, minute = 60, day = 86'400;
  auto event = [](std::string name, std::uint64_t iid, std::uint64_t ts) {
    return journal_line({{"event", name}, {"project", "g/p"}, {"iid", iid}, {"ts", ts}});
  };
  const fs::path path = *resolve_dispatch_journal_path(env);
  // Creates the folder because the first write may find none. The stream is a temporary, so it is
  // closed and its text is in the file before the next statement reads it.
  auto append = [&](const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << text;
  };
  // One pass as the dispatcher reads at its time: the restart gate of #5 and whether #6 is capped.
  auto pass = [&](bool journals) {
    const std::uint64_t now = clock.unix_seconds();
    std::vector<json> events = read_pass_journal(env, "g/p", false, kSelectionRewriteBytes, now).all();
    sight_events_dated_ahead(ctx, events, "g/p", now, journals);
    return std::pair{check_restart_gate(events, "g/p", 5, now), restart_capped_recently(events, "g/p", 6, now)};
  };
  using Gate = std::pair<int, std::uint64_t>;
  const Gate backoff{1, 5}, open{0, 1};
  // The torn text has no line end, as after a process killed while writing. In both killed rows
  // the first lasting sight is the second pass, six minutes later, so all later times shift by
  // that much.
  const struct {
    const char* name;
    bool journals;      // whether the first pass's sightings land
    const char* torn;   // what a first pass killed in its line left
    std::uint64_t seen;  // when the events were first seen for good, after the first pass
  } cases[] = {
      {"the first pass's sightings land", true, "", 0},
      {"killed before its line", false, "", 6 * minute},
      {"killed in its line", false, R"({"event":"clock_ahead_seen","iid":5,"of":"author_res)", 6 * minute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty journal and the same clock, because the fixture is shared by
    // the rows of the loop.
    fs::remove(path);
    clock.set_unix_seconds(kUnitsNow);
    append(event("author_restarted", 5, ahead) + event("claim", 5, ahead) + event("restart_capped", 6, ahead));
    EXPECT_EQ(pass(c.journals), std::pair(backoff, true));
    // New claims for both issues push the restart and the cap behind the last claim. The sightings
    // must be kept all the same, or the next pass would start counting again.
    append(event("claim", 5, kUnitsNow + 1) + event("claim", 6, kUnitsNow + 1));
    append(c.torn);
    clock.set_unix_seconds(kUnitsNow + 6 * minute);
    // At six minutes a first sight at 0 is past the five-minute backoff, so the gate is open. If
    // this pass is the one that first sees the restart, the backoff only begins. At twelve
    // minutes, six after that sight, it is open in each row.
    EXPECT_EQ(pass(true).first, c.seen == 0 ? open : backoff) << "the backoff ends 5 min after the first sight";
    clock.set_unix_seconds(kUnitsNow + 12 * minute);
    EXPECT_EQ(pass(true).first, open);
    // One second before a full day since the first sight the cap still holds, and at the full day
    // it is gone. For a first sight at six minutes the two probes stand at 86759 and 86760
    // seconds.
    clock.set_unix_seconds(kUnitsNow + c.seen + day - 1);
    EXPECT_TRUE(pass(true).second);
    clock.set_unix_seconds(kUnitsNow + c.seen + day);
    EXPECT_FALSE(pass(true).second) << "the cap lasts a day from its first sight, not from its own time";
    // Five passes ran, and the journal must hold one sighting for the restart of issue 5 and one
    // for the cap of issue 6. The claim that is dated ahead as well gets none.
    std::size_t sightings = 0;
    for (const json& e : read_dispatch_journal(env)) sightings += e.value("event", "") == kClockAheadSeenEvent;
    EXPECT_EQ(sightings, 2u) << "one sighting of each, whatever passes follow";
  }
}

TEST_F(JournalTest, JournalsTheFiguresOfTheDeferredStart) {
  // The four figures differ, so a swap between them would show: 3000 is available, 1200 free, 4096
  // needed and 2 running. The time in the event comes from the fake clock.
  append_deferred_memory_event(ctx, "g/p", MemoryDeferral{3000, 1200, 4096, 2});
  const std::vector<json> written = read_dispatch_journal(env);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (json{{"event", "deferred_memory"}, {"project", "g/p"}, {"free_mib", 1200}, {"needed_mib", 4096},
                              {"available_mib", 3000}, {"running", 2}, {"ts", kUnitsNow}, {"at", "2027-01-15T08:00:00Z"}}));
}

TEST(LiveAgentRuns, ListsTheRunsOfClaimsNoCleanupFollowed) {
  // The project comes last with g/p as its default, so only the events of the foreign issue have
  // to name one.
  auto e = [](std::string name, std::uint64_t iid, json fields = json::object(), std::string project = "g/p") {
    fields["event"] = name;
    fields["iid"] = iid;
    fields["project"] = project;
    return fields;
  };
  // Issue 5 is live through the gateway. Issue 2 was cleaned up and claimed again; its new author
  // start has no pane and yields no run, but its reviewer with tab t2 does. Issue 9 ended with a
  // cleanup and issue 1 belongs to another project, so neither appears.
  const std::vector<json> journal{
      e("claim", 5, {{"kind", "claude"}, {"gateway", {{"kind", "pellow"}, {"model", "ds"}, {"session", "x"}}}}),
      e("start", 5, {{"pane", "p5"}, {"worktree", "w5"}}),
      e("claim", 2),
      e("start", 2, {{"pane", "p2"}, {"worktree", "w2"}}),
      e("cleanup", 2),
      e("claim", 2),
      e("start", 2, {{"worktree", "w2b"}}),
      e("review_start", 2, {{"label", "r1"}, {"tab", "t2"}, {"worktree", "rw2"}, {"sha", "s"}}),
      e("claim", 9),
      e("start", 9, {{"pane", "p9"}, {"worktree", "w9"}}),
      e("cleanup", 9),
      e("claim", 1, {}, "other/p"),
      e("start", 1, {{"pane", "p1"}, {"worktree", "w1"}}, "other/p"),
  };
  // The runs come out by issue number and not by their place in the journal: issue 2 precedes
  // issue 5, though 5 was claimed first.
  EXPECT_EQ(live_agent_runs(journal, "g/p"),
            (std::vector<LiveAgentRun>{{"t2", "rw2", true, std::nullopt, 2, "r1"}, {"p5", "w5", true, "ds", 5}}));
}

// What a pass looks up in its journal: the vendors' pauses, the live runs, the restarts capped,
// and each issue's events from its last claim on and its newest start (its run state, whether its
// claim is open, its author's worktree).
struct PassLookups {
  std::vector<std::optional<std::uint64_t>> pauses;
  std::vector<LiveAgentRun> live;
  std::vector<json> capped;
  std::map<std::uint64_t, std::vector<json>> since_claim;
  std::map<std::uint64_t, json> newest_start;
  // Compares all members, so two readings are equal only if each of these lookups agrees. A new
  // member is covered without further work.
  bool operator==(const PassLookups&) const = default;
};

// Asks one list of events everything the dispatcher would ask. It is applied to the selected
// reading and to the whole one, and must itself depend on nothing but the events it is given.
PassLookups look_up(const std::vector<json>& journal) {
  PassLookups found;
  // Gives eight entries in a fixed order: kind, then gateway, then the two pause functions.
  // pauses[0] is therefore the end of codex's own pause without a gateway, which later tests look
  // at directly.
  for (const char* kind : {"codex", "claude"})
    for (const auto& gateway : {std::optional<std::string>(), std::optional<std::string>("ds")}) {
      found.pauses.push_back(vendor_claims_pause_end(journal, kind, gateway, kUnitsNow));
      found.pauses.push_back(claims_pause_end(journal, kind, gateway, kUnitsNow));
    }
  found.live = live_agent_runs(journal, "g/p");
  // The default is a JSON null and not a string, because value() throws when a stored value cannot
  // be converted to the default's type, and a damaged journal may hold a number there. It also
  // throws on anything but an object, hence the test before it.
  for (const json& event : journal)
    if (event.is_object() && event.value("event", json()) == "restart_capped") found.capped.push_back(event);
  // Issues 5 and 7 carry the story of the cases, 0 appears without a claim, and 70000 checks an
  // issue number far larger than the others.
  for (std::uint64_t iid : {0, 5, 7, 70'000}) {
    std::vector<json> mine;
    for (const json& event : journal) {
      if (!is_issue_event(event, "g/p", iid)) continue;
      // A new claim discards what came before, so at the end the list starts with the last claim.
      // The newest start is kept apart from this and survives a later claim.
      if (event.value("event", json()) == "claim") mine.clear();
      mine.push_back(event);
      if (event.value("event", json()) == "start") found.newest_start[iid] = event;
    }
    // An issue that was never claimed gets no entry here, though its newest start may still be
    // recorded, as for issue 0.
    if (read_last_claim_event(journal, "g/p", iid)) found.since_claim[iid] = mine;
  }
  return found;
}

// Read whole and in pieces of a few bytes, so that lines and names are cut at a piece's end.
void expect_same_lookups(const std::string& text) {
  const std::vector<json> whole = parse_journal_text(text);
  // The first size takes these small texts in one go. Seven bytes is shorter than most names and
  // cuts through keys and values, and 40 cuts lines at other places.
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{40}}) {
    const std::vector<json> pass = parse_pass_journal_text(text, "g/p", piece);
    EXPECT_EQ(look_up(pass), look_up(whole)) << "pieces of " << piece << ":\n" << text;
    // The selection may leave events out but must not add or repeat any, which equal lookups alone
    // might not reveal.
    EXPECT_LE(pass.size(), whole.size());
  }
}

TEST(PassJournal, LooksUpWhatTheWholeLenientReadGives) {
  auto line = [](json fields) { return journal_line(fields); };
  // The issue number is passed as JSON so that rows can write 5.0 or the string "5", spellings
  // that a search through the raw text could mistake for issue 5 or miss.
  auto e = [&](std::string name, json iid, json fields = json::object()) {
    fields["event"] = name;
    fields["iid"] = iid;
    fields["project"] = "g/p";
    fields["ts"] = kUnitsNow - 50;
    return line(fields);
  };
  // Issue 5 was claimed, cleaned up and claimed again; its run is live in "p5", a reviewer in "t5".
  const std::string early = e("claim", 5, {{"kind", "codex"}}) + e("start", 5, {{"pane", "old"}, {"worktree", "w-old"}}) +
                            e("cleanup", 5) + e("claim", 7) + e("start", 7, {{"pane", "p7"}, {"worktree", "w7"}});
  // Separate from the early part so that a row can put a line between the two, at a point where
  // issue 5 is already cleaned up and not yet claimed again.
  const std::string late =
      e("claim", 5, {{"kind", "claude"}}) + line({{"event", "claims_paused"}, {"kind", "codex"}, {"until", kUnitsNow + 60}});
  const std::string history = early + late;
  const std::string run = e("start", 5, {{"pane", "p5"}, {"worktree", "w5"}}) +
                          e("review_start", 5, {{"label", "r1"}, {"tab", "t5"}, {"worktree", "rw5"}, {"sha", "s"}});
  // A complete pause without its line end. One row appends it as it is, and another first removes
  // the closing brace, which makes the difference between a whole last line and a torn one.
  const std::string pause = R"({"event":"claims_paused","kind":"claude","until":)" + std::to_string(kUnitsNow + 90) + "}";
  // The rows name no expected result, since the full lenient read provides it. They target ways in
  // which scanning text can go wrong: names inside other values or nested objects, keys and names
  // written with escapes, repeated keys, bytes that are not UTF-8, odd line ends and a line cut
  // off at the end.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"plain", history + run},
      {"a damaged claim alone is skipped", history + run + R"({"event":"claim","iid":5,"project":"g/p","kind":)" "\n"},
      {"a damaged line before the last claim", R"({"event":"start","iid":5,"proj)" "\n" + history + run},
      {"a torn claim at the end", history + run + R"({"event":"claim","iid":5,"project":"g/p")"},
      {"a torn pause at the end", history + run + pause.substr(0, pause.size() - 1)},
      {"a whole last line without its line end", history + run + e("cleanup", 5).substr(0, e("cleanup", 5).size() - 1)},
      {"a whole pause without its line end", history + run + pause},
      {"the names inside other values",
       history + run + e("review", 5, {{"note", "claim"}, {"why", "claims_paused"}, {"how", "restart_capped"}}) +
           e("fix_round", 7, {{"reason", "\"event\":\"claim\""}})},
      {"escaped quotes around a claim's spelling",
       history + run + R"({"event":"review","iid":5,"note":"said \"event\":\"claim\",\"iid\":5","project":"g/p"})" "\n"},
      {"a claim, a key and a pause spelled with escapes",
       history + run + R"({"event":"\u0063laim","iid":7,"project":"g/p"})" "\n" +
           R"({"event":"claim","\u0069id":5,"project":"g/p"})" "\n" +
           R"({"event":"claims\u005fpaused","kind":"claude","until":)" + std::to_string(kUnitsNow + 70) + "}\n" +
           R"({"event":"restart\u005fcapped","iid":5,"project":"g/p","ts":1})" "\n"},
      {"the names only in nested objects",
       history + run + e("review", 5, {{"was", {{"event", "claim"}, {"iid", 5}, {"project", "g/p"}}}}) +
           line({{"event", "note"}, {"meta", {{"event", "claims_paused"}, {"kind", "codex"}, {"until", kUnitsNow + 99}}}}) +
           line({{"event", "claim"}, {"meta", {{"iid", 5}}}, {"project", "g/p"}})},
      {"claims of other issues' spellings",
       history + run + e("claim", 5.0) + e("claim", "5") + line({{"event", "claim"}, {"iid", 5}, {"project", "g/p2"}}) +
           R"({"event":"claim","iid":-0,"project":"g/p"})" "\n" + R"({"event":"claim","iid" : 5 ,"project":"g/p"})" "\n"},
      // Issue 5 is done by then (its last claim and start come later): the line is 7's all the same.
      {"a claim whose first issue number is another's, nested",
       early + line({{"a", {{"iid", 5}}}, {"event", "claim"}, {"iid", 7}, {"project", "g/p"}}) + late + run},
      {"a repeated key: the last counts",
       history + run + R"({"event":"claim","event":"review","iid":5,"project":"g/p"})" "\n" +
           R"({"event":"review","iid":7,"project":"g/other","project":"g/p","event":"claim"})" "\n"},
      {"a claim that is not UTF-8", history + run + "{\"event\":\"claim\",\"iid\":5,\"kind\":\"\xff\",\"project\":\"g/p\"}\n"},
      {"line ends with carriage returns and blank lines", "\r\n\n" + history + "\r\n" + run + "\r\n"},
      {"a large issue number", history + run + e("claim", 70'000) + e("start", 70'000, {{"pane", "pl"}, {"worktree", "wl"}})},
      {"a restart capped and a pause of another project",
       history + e("restart_capped", 5) + run + line({{"event", "claims_paused"}, {"project", "g/x"}, {"ts", kUnitsNow - 9}})},
      {"no claim: only the newest start", e("start", 0, {{"worktree", "a"}}) + e("start", 0, {{"worktree", "b"}}) +
                                              e("review", 0)},
      {"not objects", "[1]\n\"claim\"\n7\n" + history + run + "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_lookups(c.text);
  }
  // The plain journal has something to find in each lookup.
  const PassLookups plain = look_up(parse_pass_journal_text(history + run, "g/p"));
  // Guards against two readings that agree because both are empty. The live runs stand by issue
  // number, and for issue 5 the author comes before the reviewer. Its old pane from before the
  // cleanup is gone.
  EXPECT_EQ(plain.live, (std::vector<LiveAgentRun>{{"p5", "w5", true, std::nullopt, 5},
                                                   {"t5", "rw5", true, std::nullopt, 5, "r1"},
                                                   {"p7", "w7", true, std::nullopt, 7}}));
  EXPECT_EQ(plain.pauses[0], kUnitsNow + 60);
}

TEST(PassJournal, LooksUpWhatTheWholeLenientReadGivesOverRandomDamage) {
  static constexpr const char* kNames[] = {"claim", "start", "review_start", "cleanup", "review", "claims_paused",
                                           "restart_capped", "fix_round"};
  // The fixed seed gives the same sequence in each run, so a failing round can be repeated. The
  // numbers are reduced with % and not with a library distribution, whose results may differ
  // between implementations.
  std::mt19937_64 random(7);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      // Issue numbers run from 0 to 8 and about a third of the events belong to another project,
      // so claims, starts and cleanups of the same issue keep meeting. Pauses end 0 to 99 seconds
      // after now, which includes one that is already over.
      json event = {{"event", kNames[random() % 8]},
                    {"project", random() % 3 == 0 ? "g/q" : "g/p"},
                    {"iid", random() % 9},
                    {"kind", random() % 2 ? "codex" : "claude"},
                    {"pane", "p" + std::to_string(random() % 5)},
                    {"worktree", "w" + std::to_string(random() % 5)},
                    {"label", "r"},
                    {"tab", "t"},
                    {"until", kUnitsNow + random() % 100},
                    {"ts", kUnitsNow - random() % 100}};
      if (random() % 10 == 0) event["note"] = {{"event", "claim"}, {"iid", random() % 9}};
      std::string one = journal_line(event);
      // Puts a value with an escaped quote in front of the issue number. A scan that takes this
      // quote for the end of the string would lose its place before it reaches the number.
      if (random() % 15 == 0) one.insert(one.find("\"iid\""), R"("x":"a\"b",)");
      // Cuts the line at a random place and closes it, as when a later writer ends a torn line.
      // The cut may fall at 0, which leaves an empty line.
      if (random() % 10 == 0) one = one.substr(0, random() % one.size()) + "\n";  // torn, closed by the next
      text += one;
    }
    // Takes 1 to 30 bytes off the end. Taking just one removes only the line end and leaves a
    // whole last event, while more tears it.
    if (random() % 2) text.resize(text.size() - 1 - random() % 30);  // a torn tail
    expect_same_lookups(text);
  }
}

TEST(PassJournal, ReadsTheFileFromItsEndInPiecesAsTheWholeReadDoes) {
  testing::EnvBuilder env_builder;
  env_builder.set("XDG_STATE_HOME", env_builder.temp().file("state").string());
  const Env env = env_builder.build();
  EXPECT_TRUE(read_pass_journal(env, "g/p").empty());  // no journal yet
  const fs::path file = env_builder.temp().file("state/tavrel/dispatch.jsonl");
  fs::create_directories(file.parent_path());
  // A pipe in its place is no journal, and nobody writes to it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a pipe for reading blocks until someone writes, so a reader that did not check the
  // kind of file would hang here instead of failing.
  EXPECT_TRUE(read_pass_journal(env, "g/p").empty());
  // The pipe must go before the journal is written, since opening it for writing would wait for a
  // reader.
  fs::remove(file);
  // Several pieces' worth: each issue's last claim and start sit far from the journal's end,
  // behind a damaged line, and a torn line closes the file.
  std::string text;
  // Claims appear only below 4000 and starts below 5000, and the last thousand lines are other
  // events. A reader coming from the end must pass all of those to find what it needs. Each of the
  // 40 issues has a claim in any 120 lines, because 40 and 3 share no factor.
  for (std::uint64_t i = 0; i < 6000; ++i) {
    const std::uint64_t iid = i % 40;
    const char* name = i < 5000 ? (i % 3 == 0 && i < 4000 ? "claim" : "start") : "review";
    text += journal_line({{"event", name}, {"iid", iid}, {"pane", "p" + std::to_string(i)},
                          {"project", "g/p"}, {"worktree", "w" + std::to_string(i)}, {"pad", std::string(100, 'x')}});
    // A claim of issue 3 without its closing brace. It stands after that issue's real claim and
    // start, and taking it for a claim would end the live run that is counted below.
    if (i == 5500) text += R"({"event":"claim","iid":3,"project":"g/p")" "\n";
  }
  text += R"({"event":"claims_paused","kind":"codex","until":)" + std::to_string(kUnitsNow + 5);
  std::ofstream(file, std::ios::binary) << text;
  // Makes sure the text exceeds 786432 bytes, so that the journal does not shrink to a single
  // piece when someone changes the lines above.
  ASSERT_GT(text.size(), std::size_t{3} << 18);
  const PassLookups pass = look_up(read_pass_journal(env, "g/p").all());
  EXPECT_EQ(pass, look_up(read_dispatch_journal(env)));
  EXPECT_EQ(pass.live.size(), 40u);
  // The only pause in the file is the torn last line, which must not count.
  EXPECT_EQ(pass.pauses[0], std::nullopt);
}

TEST(MainRedLabels, BringTheIssueBackInShapeWithoutTouchingABusyAgent) {
  const std::string body = "body";
  const std::vector<std::string> wanted{"owner::miltrane"};
  // The default description equals the wanted body, so a row that gives labels only is judged on
  // its labels alone.
  auto issue = [&](std::vector<std::string> labels, std::string description = "body") {
    IssueRecord record;
    record.iid = 3;
    record.labels = std::move(labels);
    record.description = std::move(description);
    return record;
  };
  // A LabelUpdate lists the labels to add and then those to remove. When only the description
  // differs, an update is still returned, with the full set of labels and nothing to remove. A
  // working issue gets its severity and owner put right, but no agent::ready that would take it
  // from its agent.
  struct Case {
    std::string name;
    IssueRecord issue;
    bool capped;
    std::optional<LabelUpdate> want;
  } cases[] = {
      {"in shape", issue({"agent::ready", "severity::P0", "owner::miltrane"}), false, std::nullopt},
      {"busy and in shape", issue({"agent::working", "severity::P0", "owner::miltrane"}), false, std::nullopt},
      {"other description", issue({"agent::ready", "severity::P0", "owner::miltrane"}, "old"), false,
       LabelUpdate{{"agent::ready", "severity::P0", "owner::miltrane"}, {}}},
      {"working keeps its label, stray owner goes",
       issue({"agent::working", "owner::portal", "owner::miltrane"}), false,
       LabelUpdate{{"severity::P0", "owner::miltrane"}, {"owner::portal"}}},
      {"blocked goes back to ready", issue({"agent::blocked", "severity::P0", "owner::miltrane"}), false,
       LabelUpdate{{"agent::ready", "severity::P0", "owner::miltrane"}, {"agent::blocked"}}},
      {"restart-capped stays where it is", issue({"agent::blocked", "severity::P0", "owner::miltrane"}), true,
       std::nullopt},
      {"restart-capped but a stray owner", issue({"agent::blocked", "severity::P0", "owner::corvexa"}), true,
       LabelUpdate{{"severity::P0", "owner::miltrane"}, {"owner::corvexa"}}},
  };
  // The capped flag changes what happens to agent::blocked: without it the issue goes back to
  // ready, with it that label stays. A stray owner is still removed from a capped issue.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p0_label_update(c.issue, wanted, body, c.capped), c.want);
  }
  // With no wanted owner any owner label is a stray one. The issue is left without an owner, and
  // none is made up.
  EXPECT_EQ(p0_label_update(issue({"agent::ready", "severity::P0", "owner::x"}), {}, body, false),
            (LabelUpdate{{"agent::ready", "severity::P0"}, {"owner::x"}}));
}

// A failing job holds the claims of its own owner area; a shared check, or a job of no area,
// holds all three.
TEST(MainRedAreas, AFailingJobHoldsItsOwnersArea) {
  const std::vector<std::string> all{"corvexa", "miltrane", "portal"};
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"portal-e2e", {"portal"}}, {"lab-images", {"miltrane"}}, {"learner-sync", {"corvexa"}},
      {"tofu", {"corvexa"}},      {"check", all},               {"build", all},
  };
  for (const auto& [job, areas] : cases) EXPECT_EQ(owner_areas_of_job(job), areas) << job;
}

TEST(MainRedText, NamesThePipelineJobsAndMergeRequest) {
  // The second half of the pair is empty, so the body names the request by its number alone. The
  // last part of the test fills it.
  MainRedFailure failure{812, "abc", {"check", "lab-images"}, std::pair<std::uint64_t, std::string>(40, "")};
  EXPECT_EQ(render_main_red_reason(failure),
            "main is red (pipeline #812; failing job(s): `check`, `lab-images`; caused by merge request !40)");
  EXPECT_NE(render_main_red_body(failure).find("\n\nMerge request: !40.\n\n"), std::string::npos);
  // Without a merge request the reason simply drops that clause, but the body says that none could
  // be derived, so the reader does not take it for an omission.
  failure.merge_request.reset();
  EXPECT_EQ(render_main_red_reason(failure), "main is red (pipeline #812; failing job(s): `check`, `lab-images`)");
  EXPECT_NE(render_main_red_body(failure).find("\n\nNo merge request could be derived from the main commit.\n\n"),
            std::string::npos);
  EXPECT_TRUE(render_main_red_body(failure).ends_with("## Tier hint\n0: main is red."));
  // GitLab's commit and address hold a backtick, a line break, a quick action and a mention:
  // each stays inside its code span on its line.
  failure.sha = "a`b\n/close";
  failure.merge_request = std::pair<std::uint64_t, std::string>(40, "x)\n/label ~x @all");
  const std::string body = render_main_red_body(failure);
  EXPECT_NE(body.find("failed on commit `` a`b /close ``.\n\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\n\nMerge request: !40 (`x) /label ~x @all`)\n\n"), std::string::npos) << body;
  // Covers the whole body: no line may begin with a slash, wherever the foreign text was put in.
  EXPECT_EQ(body.find("\n/"), std::string::npos) << body;
}

TEST(AutomergePolicyCheck, IgnoresWhatDoesNotFitAndSaysWhatTakesItsPlace) {
  // Each message ends with the value that applies instead, so the texts here and the expected
  // numbers in the table must change together.
  const std::string veto = "tier3_veto_hours of the automerge secret is not a non-negative integer: ignored (2 h)";
  const std::string policy_word =
      "reviewer_policy of the automerge secret is neither other-vendor nor same-vendor-other-model: ignored "
      "(other-vendor, tier 0 only)";
  const std::string tier = "max_tier of the automerge secret is not an integer from 0 to 3: ignored (tier 1)";
  const std::string orphan = "max_tier of the automerge secret is set but there is no valid reviewer_policy: ignored (tier 0 only)";
  using Text = std::optional<std::string>;
  // The default tier depends on the policy: 0 when none is set, 1 when a valid one is. So "4"
  // beside other-vendor gives 1, while "2" beside the misspelt Other-Vendor gives 0 and two
  // warnings, one for the word and one for the tier that has no valid policy to go with. Blanks
  // around a value are ignored, and " +5 " reads as 5 hours.
  struct Case {
    Text reviewer, max_tier, veto_hours;
    std::string want_policy;
    unsigned want_tier;
    std::uint64_t want_hours;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {}, {}, "other-vendor", 0, 2, {}},
      {" same-vendor-other-model ", {}, " +5 ", "same-vendor-other-model", 1, 5, {}},
      {"alpha-no-review", "0", {}, "alpha-no-review", 0, 2, {}},
      {"other-vendor", "4", "-1", "other-vendor", 1, 2, {veto, tier}},
      {"other-vendor", "x", "", "other-vendor", 1, 2, {veto, tier}},
      {"Other-Vendor", "2", {}, "other-vendor", 0, 2, {policy_word, orphan}},
      {{}, "3", {}, "other-vendor", 0, 2, {orphan}},
      {{}, "9", {}, "other-vendor", 0, 2, {}},
      {{}, "0", "+", "other-vendor", 0, 2, {veto}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reviewer.value_or("-") + " " + c.max_tier.value_or("-") + " " + c.veto_hours.value_or("-"));
    const AutomergePolicy policy = check_automerge_policy(c.reviewer, c.max_tier, c.veto_hours);
    EXPECT_EQ(policy.reviewer_policy, c.want_policy);
    EXPECT_EQ(policy.max_tier, c.want_tier);
    EXPECT_EQ(policy.tier3_veto_hours, c.want_hours);
    // The order of the warnings counts as well: the one about the veto hours comes before the one
    // about the tier.
    EXPECT_EQ(policy.warnings, c.warnings);
  }
}

TEST(PassReport, RendersEachRecordAsItsLine) {
  const json none = json::array();
  // The records are loosely typed, and a bad one must still give a line. An action of 5 prints as
  // a question mark, the issue number "x" keeps its JSON quotes and a missing one prints as null.
  // A missing title leaves two blanks in a row, while a missing owner or branch becomes a question
  // mark.
  struct Case {
    std::string name;
    bool dry_run;
    json reconciled, claimed, started, failed, skipped;
    std::string text;
  } cases[] = {
      {"dry, empty", true, none, none, none, none, none, "dry run: nothing was changed\nnothing to do\n"},
      {"real, empty", false, none, none, none, none, none, "nothing to do\n"},
      {"dry requeue", true, json::array({{{"iid", 7}, {"action", "requeue"}}}), none, none, none, none,
       "dry run: nothing was changed\nreconcile #7: would move back to agent::ready\n"},
      {"actions", false,
       json::array({{{"iid", 1}, {"action", "review"}, {"reason", "green"}},
                    {{"iid", 2}, {"action", "ci_fix_round"}},
                    {{"iid", 3}, {"action", "merged"}},
                    {{"iid", 4}, {"action", 5}},
                    {{"iid", "x"}, {"action", "gate_round"}},
                    {{"action", "needs_human"}}}),
       none, none, none, none,
       "reconcile #1: move to agent::review (green)\nreconcile #2: send the author back to fix the failed pipeline\n"
       "reconcile #3: merged\nreconcile #4: ?\nreconcile #\"x\": send the author the gate's note\n"
       "reconcile #null: add needs::human\n"},
      {"unnamed action in a dry run", true, json::array({{{"iid", 3}, {"action", "merged"}}}), none, none, none, none,
       "dry run: nothing was changed\nreconcile #3: merged\n"},
      {"claims, starts, failures, skips", true, none,
       json::array({{{"iid", 5}, {"title", "Fix it"}, {"owner", "portal"}, {"agent", "codex"}, {"branch", "5-fix-it"}},
                    {{"iid", 6}, {"agent", "claude"}}}),
       json::array({{{"iid", 5}, {"worktree", "/w/5"}}}), json::array({{{"iid", 8}, {"error", "boom"}}}),
       json::array({{{"iid", 9}, {"reason", "no such issue"}}, {{"iid", 9}, {"reason", "memory"}, {"deferred", true}}}),
       "dry run: nothing was changed\nwould claim #5 Fix it (owner portal, codex, branch 5-fix-it)\n"
       "would claim #6  (owner ?, claude, branch ?)\nstarted #5 in /w/5\nfailed #8: boom\nskip #9: no such issue\n"
       "waiting #9: memory\n"},
  };
  // The dry-run wording depends on the action: requeue becomes "would move back", while merged
  // reads the same in both modes. A skipped record marked as deferred is shown as waiting, because
  // that issue is only put off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_pass_report(c.dry_run, c.reconciled, c.claimed, c.started, c.failed, c.skipped), c.text);
  }
  // Ties the test to the version written in the author's brief, so raising it there means changing
  // this value too.
  EXPECT_EQ(read_contract_version(kAuthorBriefTemplate), "v12");
}

}  // namespace
}  // namespace tavrel
