// The friction digest run against the fake GitLab on loopback HTTPS, the dispatch journal in a
// private state folder and a fake clock: when a digest is due, how the friction issues are
// paged, one signature's issue through its whole life, and what a failure leaves behind.

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/issues/friction/friction_digest.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "testing/dispatch_state.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/output_records.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;
using testing::Reply;

constexpr std::uint64_t kFrictionNow = 1'800'000'000;
constexpr std::uint64_t kDay = 86400;
constexpr std::string_view kProject = "g/p";
constexpr std::string_view kIssuesPath = "/api/v4/projects/g/p/issues";

std::string signature(char c) { return std::string(16, c); }

class FrictionRunTest : public ::testing::Test {
 protected:
  FrictionRunTest() : server_(ca_), gitlab_(server_) {
    gitlab_.accept_token("glpat-bot");
    testing::isolate_dispatch_state(env_);
  }

  // One digest as the housekeeping makes it, at the clock's time; or the whole housekeeping.
  void digest(bool apply = true, bool whole_housekeeping = false) {
    out_text_.clear();
    err_text_.clear();
    const Env env = env_.build();
    LocalRunner runner(env);
    Output out(out_text_, err_text_, true);
    JournalContext journal{out, env, runner, clock_};
    const GitLabApi api = *new_gitlab_api(server_.url(), kProject, "glpat-bot",
                                          *build_http_client(curl_client_factory(), ca_.ca_pem()));
    HousekeepingContext ctx{journal, api, std::string(kProject), apply, 100, "tavrel-agent", options_, nullptr};
    if (whole_housekeeping) {
      ASSERT_TRUE(run_housekeeping_pass(ctx, read_pass_journal(env, kProject), clock_.unix_seconds()));
    } else {
      run_friction_digest(ctx, read_pass_journal(env, kProject), clock_.unix_seconds());
    }
  }

  void journal_line(const json& event) { testing::append_journal_line(env_, event); }
  // `n` tool errors of signature `sig` as `issues tool-errors` journals them, at `at`.
  void tool_errors(std::size_t n, std::uint64_t at, char sig = 'a', std::string excerpt = "boom") {
    for (std::size_t i = 0; i < n; ++i)
      journal_line({{"event", "tool_error"}, {"area", "portal"}, {"signature", signature(sig)}, {"tool", "Bash"},
                    {"agent", "claude"}, {"excerpt", excerpt}, {"actor", "tavrel-dispatcher"}, {"count", 1},
                    {"ts", at}});
  }
  std::vector<json> digests() const {
    std::vector<json> found;
    const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
    if (!std::filesystem::exists(path)) return found;
    for (const json& e : parse_journal_text(env_.temp().read("state/tavrel/dispatch.jsonl")))
      if (e.value("event", "") == "friction_digest") found.push_back(e);
    return found;
  }

  // A friction issue the digest tracks for `sig`, opened, with its marker and nothing else.
  void tracked(std::uint64_t iid, char sig, std::uint64_t last_seen, std::string_view updated_at = "2027-01-15T07:00:00Z") {
    const std::string block =
        render_friction_marker(FrictionMarker{"portal", signature(sig), last_seen, 1, 0, 0}) + "\n<!-- /tavrel-friction -->";
    gitlab_.add_issue(kProject, iid, {{"iid", iid}, {"state", "opened"}, {"labels", {"friction", "owner::portal"}},
                                      {"description", block}, {"updated_at", updated_at}});
  }

  // The requests other than GETs, as "METHOD path".
  std::vector<std::string> writes() const {
    std::vector<std::string> found;
    for (const auto& r : server_.requests())
      if (r.method != "GET") found.push_back(r.method + " " + r.path);
    return found;
  }
  // The pages of friction issues asked for, in order.
  std::vector<std::string> pages_read() const {
    std::vector<std::string> found;
    for (const auto& r : server_.requests())
      if (r.method == "GET" && r.path == kIssuesPath && r.query.starts_with("labels=friction&")) found.push_back(r.query);
    return found;
  }
  // The step and warning lines of the last digest, as "type: message".
  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    for (const json& record : testing::output_records({out_text_.text(), err_text_.text()}))
      found.push_back(record.value("type", "") + ": " + record.value("message", ""));
    return found;
  }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeGitlab gitlab_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_{kFrictionNow};
  StringWriter out_text_, err_text_;
  DispatchArgs options_;
};

TEST_F(FrictionRunTest, RunsOnlyWithSomethingToDigestAndNotWithin900SecondsOfTheLastDigest) {
  struct Case {
    std::string name;
    std::vector<json> journal;
    bool apply;
    bool runs;
  };
  const json claim{{"event", "claim"}, {"project", "g/p"}, {"iid", 3}, {"ts", kFrictionNow - 10}};
  auto earlier = [](json ts) { return json{{"event", "friction_digest"}, {"project", "g/p"}, {"ts", ts}}; };
  const std::vector<Case> cases{
      {"no tool error and no digest", {claim}, true, false},
      {"a digest 899 s ago", {earlier(kFrictionNow - 899)}, true, false},
      {"a digest 900 s ago", {earlier(kFrictionNow - 900)}, true, true},
      {"a digest stamped in the future", {earlier(kFrictionNow + 5000)}, true, false},
      {"a digest without a whole-number time", {earlier("soon"), earlier(-5)}, true, true},
      {"a dry run", {earlier(kFrictionNow - 900)}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(env_.temp().file("state/tavrel/dispatch.jsonl"));
    for (const json& event : c.journal) journal_line(event);
    const std::size_t pages = pages_read().size();
    digest(c.apply);
    EXPECT_EQ(pages_read().size() - pages, c.runs ? 1u : 0u);
    // A run with nothing to write still reports itself, and records zero counts.
    EXPECT_EQ(digests().size(), c.journal.size() - (c.journal.front() == claim) + (c.runs ? 1 : 0));
    EXPECT_EQ(lines(), c.runs ? std::vector<std::string>{"step: friction digest at 2027-01-15T08:00:00Z: 0 write(s)"}
                              : std::vector<std::string>{});
    if (!c.runs) continue;
    EXPECT_EQ(digests().back(),
              (json{{"event", "friction_digest"}, {"project", "g/p"}, {"ts", kFrictionNow}, {"at", "2027-01-15T08:00:00Z"},
                    {"counts", {{"closed", 0}, {"created", 0}, {"noted", 0}, {"reopened", 0}, {"updated", 0}}}}));
  }
  EXPECT_TRUE(writes().empty());
}

TEST_F(FrictionRunTest, TheHousekeepingOfAWritingPassEndsWithTheDigest) {
  server_.on("GET", "/api/v4/projects/g/p/repository/branches", Reply{200, "[]"});
  // The pass's own reading of the journal keeps issue events only; the digest still finds these.
  journal_line({{"event", "claim"}, {"project", "g/p"}, {"iid", 77}, {"ts", kFrictionNow - 50}});
  tool_errors(3, kFrictionNow - 100);
  digest(false, true);
  EXPECT_TRUE(pages_read().empty());
  EXPECT_TRUE(digests().empty());
  digest(true, true);
  EXPECT_EQ(pages_read().size(), 1u);
  ASSERT_EQ(digests().size(), 1u);
  EXPECT_EQ(digests()[0]["counts"]["created"], 1);
}

TEST_F(FrictionRunTest, ReadsOnlyTheJournalsToolErrorsAndDigests) {
  journal_line({{"event", "claim"}, {"project", "g/p"}, {"iid", 1}, {"note", "a tool_error and a friction_digest"}});
  tool_errors(1, kFrictionNow - 10);
  journal_line({{"event", "friction_digest"}, {"project", "other/p"}, {"ts", kFrictionNow - 5}});
  const auto path = env_.temp().file("state/tavrel/dispatch.jsonl");
  env_.temp().write("state/tavrel/dispatch.jsonl", env_.temp().read("state/tavrel/dispatch.jsonl") +
                                                     R"({"event":"tool_error","signature":)");
  const std::vector<json> events = read_friction_journal_events(env_.build());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "tool_error");
  EXPECT_EQ(events[1]["project"], "other/p");

  // A pipe where the journal belongs is no journal: nothing is read and nothing waits on it.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(read_friction_journal_events(env_.build()).empty());
}

// The journal is searched in pieces: lines that straddle a piece's end, a line longer than a piece
// and a last line without its line feed are read as a whole-text search reads them.
TEST_F(FrictionRunTest, ReadsALongJournalInPiecesAsAWholeTextSearchDoes) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{900} << 10); ++i) {
    json event = {{"event", i % 37 == 0 ? "tool_error" : "claim"}, {"project", "g/p"}, {"iid", i}, {"ts", kFrictionNow - 10}};
    if (i % 37 == 0) event["signature"] = "s" + std::to_string(i % 5);
    if (i == 3000) event = {{"event", "friction_digest"}, {"project", "g/p"}, {"ts", kFrictionNow - 5},
                            {"note", std::string(std::size_t{300} << 10, 'n')}};
    text += event.dump() + "\n";
  }
  text += R"({"event":"tool_error","project":"g/p","signature":"last","ts":1})";
  env_.temp().write("state/tavrel/dispatch.jsonl", text);
  std::vector<json> expected;
  for (json& event : parse_journal_text(text))
    if (event["event"] == "tool_error" || event["event"] == "friction_digest") expected.push_back(std::move(event));
  ASSERT_GT(expected.size(), 100u);
  EXPECT_EQ(read_friction_journal_events(env_.build()), expected);
}

TEST_F(FrictionRunTest, ReadsFullPagesOfFrictionIssuesUpToTen) {
  // Issues of the label in any state; an issue of another label is not asked for.
  gitlab_.add_issue(kProject, 5000, {{"iid", 5000}, {"state", "opened"}, {"labels", {"bug"}}});
  std::uint64_t iid = 0;
  auto grow_to = [&](std::uint64_t count) {
    while (iid < count) {
      ++iid;
      gitlab_.add_issue(kProject, iid, {{"iid", iid}, {"state", iid % 2 ? "opened" : "closed"}, {"labels", {"friction"}}});
    }
  };
  auto page = [](int n) { return fmt::format("labels=friction&state=all&per_page=100&page={}", n); };
  tool_errors(1, kFrictionNow - 10);
  const std::vector<std::pair<std::uint64_t, int>> cases{{99, 1}, {100, 2}, {1000, 10}, {1100, 10}};
  for (const auto& [count, pages] : cases) {
    SCOPED_TRACE(count);
    grow_to(count);
    const std::size_t before = pages_read().size();
    digest();
    const std::vector<std::string> read = pages_read();
    std::vector<std::string> expected;
    for (int n = 1; n <= pages; ++n) expected.push_back(page(n));
    EXPECT_EQ(std::vector<std::string>(read.begin() + static_cast<std::ptrdiff_t>(before), read.end()), expected);
    clock_.set_unix_seconds(clock_.unix_seconds() + 900);
  }
}

TEST_F(FrictionRunTest, OneSignaturesIssueIsOpenedUpdatedNotedClosedAndReopened) {
  auto state = [&] { return gitlab_.issue_now(kProject, 1); };
  auto counts = [&] { return digests().back().value("counts", json()); };
  auto at = [&](std::uint64_t t) { clock_.set_unix_seconds(t); };

  tool_errors(3, kFrictionNow - 100);
  digest();
  EXPECT_EQ(writes(), std::vector<std::string>{"POST /api/v4/projects/g/p/issues"});
  EXPECT_EQ(state()["title"], "friction: Bash " + signature('a'));
  EXPECT_EQ(state()["labels"], (json{"friction", "owner::portal"}));
  EXPECT_EQ(counts()["created"], 1);
  EXPECT_EQ(lines(), std::vector<std::string>{"step: friction digest at 2027-01-15T08:00:00Z: 1 write(s)"});

  // One more event: the description follows, no new issue.
  tool_errors(1, kFrictionNow + 800);
  at(kFrictionNow + 900);
  digest();
  EXPECT_EQ(writes().size(), 2u);
  EXPECT_EQ(writes().back(), "PUT /api/v4/projects/g/p/issues/1");
  EXPECT_NE(state()["description"].get<std::string>().find("- Last 48 h: 4 events"), std::string::npos);
  EXPECT_EQ(counts()["updated"], 1);

  // Nine in the next interval against about two before: a spike, noted once.
  tool_errors(9, kFrictionNow + 1700);
  at(kFrictionNow + 1800);
  digest();
  ASSERT_EQ(gitlab_.notes(kProject, 1).size(), 1u);
  EXPECT_EQ(gitlab_.notes(kProject, 1)[0]["body"], "Spike: 9 events in the last interval (usually 2).");
  EXPECT_EQ(counts(), (json{{"closed", 0}, {"created", 0}, {"noted", 1}, {"reopened", 0}, {"updated", 1}}));

  // 48 quiet hours after the last event, but a person edited the issue since: it stays open.
  json edited = state();
  edited["updated_at"] = format_unix_time(kFrictionNow + 1800);
  gitlab_.add_issue(kProject, 1, edited);
  at(kFrictionNow + 1700 + 2 * kDay);
  digest();
  EXPECT_EQ(state()["state"], "opened");
  EXPECT_EQ(lines(), std::vector<std::string>{"step: friction digest at 2027-01-17T08:28:20Z: 0 write(s)"});
  at(kFrictionNow + 1800 + 2 * kDay + 900);
  digest();
  EXPECT_EQ(state()["state"], "closed");
  EXPECT_NE(state()["description"].get<std::string>().find(fmt::format("closed={} -->", kFrictionNow + 1800 + 2 * kDay + 900)),
            std::string::npos);
  EXPECT_EQ(gitlab_.notes(kProject, 1).back()["body"],
            "No event of this signature for 48 hours: closed by the friction digest. It reopens if it comes back.");
  EXPECT_EQ(counts()["closed"], 1);

  // Back above the threshold: the same issue opens again, none is filed beside it.
  const std::uint64_t back = kFrictionNow + 1800 + 2 * kDay + 1800;
  tool_errors(3, back - 10);
  at(back);
  digest();
  EXPECT_EQ(state()["state"], "opened");
  EXPECT_NE(state()["description"].get<std::string>().find("closed=0 -->"), std::string::npos);
  EXPECT_EQ(gitlab_.notes(kProject, 1).back()["body"],
            "The signature is back: 3 events in the last interval. Reopened by the friction digest.");
  EXPECT_EQ(counts()["reopened"], 1);
  EXPECT_EQ(gitlab_.issues_of(kProject).size(), 1u);
}

TEST_F(FrictionRunTest, AFailedWriteEndsTheWritesAndIsJournaledWithoutRetry) {
  // Writes in signature order: updates of a, b and c, then creates of d and e.
  for (char sig : {'a', 'b', 'c', 'd', 'e'}) tool_errors(3, kFrictionNow - 100, sig);
  tracked(1, 'a', kFrictionNow - 5000);
  tracked(2, 'b', kFrictionNow - 5000);
  tracked(3, 'c', kFrictionNow - 5000);
  gitlab_.fault("PUT", "/issues/3", Reply{500, R"({"message":"boom"})"});
  digest();
  EXPECT_EQ(writes(), (std::vector<std::string>{"PUT /api/v4/projects/g/p/issues/1", "PUT /api/v4/projects/g/p/issues/2",
                                                "PUT /api/v4/projects/g/p/issues/3"}));
  const std::vector<std::string> said = lines();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("warning: friction digest failed: GitLab answered 500")) << said[0];
  const json event = digests().back();
  EXPECT_FALSE(event.contains("counts"));
  EXPECT_EQ("warning: friction digest failed: " + event.value("error", ""), said[0]);

  // The failed run's own event holds the next one off.
  gitlab_.clear_fault("PUT", "/issues/3");
  clock_.set_unix_seconds(kFrictionNow + 899);
  digest();
  EXPECT_EQ(writes().size(), 3u);
}

TEST_F(FrictionRunTest, AClosesNoteThatFailsLeavesTheIssueClosedAndTheRunFailed) {
  tracked(4, 'a', kFrictionNow - 3 * kDay, "2027-01-10T00:00:00Z");
  tool_errors(1, kFrictionNow - 3 * kDay);  // outside the window: only a signal
  gitlab_.fault("POST", "/issues/4/notes", Reply{503, "{}"});
  digest();
  EXPECT_EQ(gitlab_.issue_now(kProject, 4)["state"], "closed");
  EXPECT_NE(gitlab_.issue_now(kProject, 4)["description"].get<std::string>().find(fmt::format("closed={} -->", kFrictionNow)),
            std::string::npos);
  EXPECT_TRUE(digests().back().contains("error"));
  EXPECT_FALSE(digests().back().contains("counts"));

  // A page that cannot be read: no write at all.
  gitlab_.fault("GET", "/issues", Reply{502, "{}"});
  clock_.set_unix_seconds(kFrictionNow + 900);
  const std::size_t before = writes().size();
  digest();
  EXPECT_EQ(writes().size(), before);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with("warning: friction digest failed: ")) << lines()[0];
  EXPECT_EQ(digests().size(), 2u);
}

TEST_F(FrictionRunTest, APageOfFrictionIssuesThatIsNoListFailsTheRunBeforeAnyWrite) {
  // Issue 1 already tracks signature a: planning from a partial list would file it again.
  tracked(1, 'a', kFrictionNow - 5000);
  tool_errors(3, kFrictionNow - 100);
  struct Case {
    const char* what;
    Reply page;
  } cases[] = {
      {"an object", Reply{200, R"({"message":"moved"})"}},
      {"cut short", Reply{200, R"([{"iid": 1, )"}},
      {"refused", Reply{502, "{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gitlab_.fault("GET", "/issues", c.page);
    digest();
    EXPECT_TRUE(writes().empty());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("warning: friction digest failed: ")) << lines()[0];
    EXPECT_TRUE(digests().back().contains("error"));
    clock_.set_unix_seconds(clock_.unix_seconds() + 900);
  }
}

}  // namespace
}  // namespace tavrel
