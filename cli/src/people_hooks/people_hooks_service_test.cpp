/*
 * Exercises the offboarding service's request handling, its shared check answers, the system
 * hook's secret cache and the reconcile runner in one process, with no socket, GitLab or Vault.
 * The two fixtures put lambdas behind the routes that record their calls in plain members, so a
 * test compares the reply first and then what the request set off. Expiry is tested on a clock the
 * test moves by hand, which lets a case land exactly on a boundary. The tests with a second thread
 * use latches, promises or a condition variable to fix the order of events before they compare it.
 */
#include "cli/src/people_hooks/people_hooks_service.hpp"
#include "cli/src/people_hooks/people_hooks_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tavrel::people_hooks {
namespace {

using nlohmann::json;

// The smallest body the parser takes: no email. Tests append to it or hand it on unchanged.
constexpr std::string_view kBody =
    R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":{"username":"alice"}})";

// Router fixture. The lambdas in work_ capture this and touch members declared after work_, which
// is fine because they run only once a test sends a request.
class HooksRouterTest : public ::testing::Test {
 protected:
  // The dereference relies on seal succeeding, which needs a non-empty token.
  HooksRouterTest() : token_(*SealedToken::seal("s3cret-token")) {
    work_.labs_check = [this](CheckDone done) {
      ++labs_checks_;
      done(json{{"status", "ok"}});
    };
    work_.grants_check = [this](std::string_view query, CheckDone done) {
      // Copied because the view is only known to be valid during the call.
      last_query_ = std::string(query);
      done(json{{"ok", true}});
    };
    // Answers from the head with no credential check of its own, so a 200 shows that the router
    // asked for no bearer token on this route.
    work_.system_hook = [](const HooksRequest&) { return HooksStep{json_answer(200, {{"ok", true}}), {}}; };
    // The call is recorded before the outcome is chosen, so failing and throwing hooks are listed
    // in revoked_ too. The newline in the netbird failure tells apart the reply, which keeps it,
    // and the log line, which must not.
    work_.revoke = [this](const std::string& hook, const RevocationRequest& person) -> std::expected<HookOutcome, std::string> {
      revoked_.push_back(hook + ":" + person.username);
      if (hook == "netbird") return std::unexpected(std::string("GET https://nb/api/users: timed out\nnext"));
      if (person.username == "throws") throw std::runtime_error("boom");
      return HookOutcome{"revoked", {{"done", true}}};
    };
    work_.log = [this](const std::string& line) { log_ += line; };
  }

  // Sends a request as if its body had been read whole: no body error and not too large. A test of
  // the size limit has to build its HooksRequest itself.
  HooksReply send(std::string method, std::string target, HttpHeaders headers = {}, std::string body = {},
                  ListenerRole role = ListenerRole::kAllRoutes) {
    HooksRequest request{std::move(method), std::move(target), std::move(headers), std::move(body), std::nullopt, false};
    return handle_hooks_request(request, role, token_, holds_, work_);
  }

  static HttpHeaders bearer(std::string value) { return {{"authorization", std::move(value)}}; }

  SealedToken token_;
  ServiceHolds holds_;
  HooksWork work_;
  int labs_checks_ = 0;
  std::string last_query_;
  std::vector<std::string> revoked_;
  std::string log_;
};

// Fixes the order of the checks by sending requests that are wrong in two ways. GET /hooks/gitlab
// without a token gets 405, not 401, so the method is judged before the credential; a wrong path
// with a good token gets 404.
TEST_F(HooksRouterTest, RouteThenMethodThenCredential) {
  struct Case {
    std::string method;
    std::string target;
    HttpHeaders headers;
    ListenerRole role;
    HooksReply reply;
  };
  const HttpHeaders good = bearer("Bearer s3cret-token");
  const HooksReply unauthorized{401, R"({"error":"unauthorized"})"};
  const HooksReply unknown{404, R"({"error":"unknown hook"})"};
  // The paths differ from a real route by a slash, an escape or letter case, as matching is exact.
  // In the refused credentials, the second space after "Bearer" counts as part of the token, the
  // lower-case scheme does not match, and DEL is not visible ASCII.
  const std::vector<Case> cases = {
      {"GET", "/hooks/gitlab", {}, ListenerRole::kAllRoutes, {405, R"({"error":"POST only"})"}},
      {"POST", "/check/gitlab-labs", {}, ListenerRole::kAllRoutes, {405, R"({"error":"GET only"})"}},
      {"HEAD", "/check/gitlab-labs", good, ListenerRole::kAllRoutes, {405, R"({"error":"GET only"})"}},
      {"POST", "/hooks/gitlab/", good, ListenerRole::kAllRoutes, unknown},
      {"POST", "/hooks/%67itlab", good, ListenerRole::kAllRoutes, unknown},
      {"POST", "/hooks/GitLab", good, ListenerRole::kAllRoutes, unknown},
      {"POST", "/hooks/other", good, ListenerRole::kAllRoutes, unknown},
      {"POST", "/events/gitlab", {}, ListenerRole::kNoSystemHook, unknown},
      {"POST", "/hooks/vault", good, ListenerRole::kSystemHookOnly, unknown},
      {"POST", "/events/gitlab", {}, ListenerRole::kSystemHookOnly, {200, R"({"ok":true})"}},
      {"GET", "/check/gitlab-labs", bearer("Bearer  s3cret-token"), ListenerRole::kAllRoutes, unauthorized},
      {"GET", "/check/gitlab-labs", bearer("bearer s3cret-token"), ListenerRole::kAllRoutes, unauthorized},
      {"GET", "/check/gitlab-labs", bearer("Bearer s3cret-tokeN"), ListenerRole::kAllRoutes, unauthorized},
      {"GET", "/check/gitlab-labs", bearer("Bearer s3cret-token\x7f"), ListenerRole::kAllRoutes, unauthorized},
      {"GET", "/check/gitlab-labs", {}, ListenerRole::kAllRoutes, unauthorized},
      {"GET", "/check/gitlab-labs?x=1", good, ListenerRole::kAllRoutes, {200, R"({"status":"ok"})"}},
      {"GET", "/check/gitlab-grants?project=a%2Fb", good, ListenerRole::kAllRoutes, {200, R"({"ok":true})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(send(c.method, c.target, c.headers, {}, c.role), c.reply);
  }
  // Just the GET with "?x=1" gets as far as the check; the 405 and 401 cases on the same path must
  // not run it.
  EXPECT_EQ(labs_checks_, 1);
  // The query arrives raw, with %2F still encoded; decoding it is left to the check.
  EXPECT_EQ(last_query_, "project=a%2Fb");
}

TEST_F(HooksRouterTest, HookBodiesOutcomesAndLogLines) {
  HttpHeaders headers = bearer("Bearer s3cret-token");
  const HooksReply bad{400, R"({"error":"expected tavrel.people.revocation/v1 person.offboard"})"};
  // In turn: no fields at all, valid JSON followed by a stray character, a person that is a string
  // instead of an object, and an empty username.
  for (std::string body : {std::string("{}"), std::string(kBody) + "x",
                           std::string(R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":"alice"})"),
                           std::string(R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":{"username":""}})")}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(send("POST", "/hooks/vault", headers, body), bad);
  }
  // None of the refused bodies may have reached a hook.
  EXPECT_TRUE(revoked_.empty());
  // An email of the wrong type is dropped and the request still stands, unlike a bad username,
  // which refuses the whole body.
  auto parsed = parse_revocation_request(
      R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":{"username":"a","email":7}})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->email);

  // Longer than the 80 characters the log line keeps of it, so the cut shows in the comparison
  // below.
  headers.push_back({"idempotency-key", std::string(100, 'k')});
  EXPECT_EQ(send("POST", "/hooks/gitlab", headers, std::string(kBody)),
            (HooksReply{200, R"({"detail":{"done":true},"status":"revoked"})"}));
  EXPECT_EQ(send("POST", "/hooks/netbird", bearer("Bearer s3cret-token"), std::string(kBody)),
            (HooksReply{502, json({{"error", "GET https://nb/api/users: timed out\nnext"}}).dump()}));
  // The whole log is compared, so this also shows that the four refused bodies wrote nothing.
  // Without an idempotency key the line has no parentheses, and the newline of the failure becomes
  // "?" so that one hook stays on one line.
  EXPECT_EQ(log_, "hook gitlab for alice: revoked (" + std::string(80, 'k') +
                      ")\nhook netbird for alice failed: GET https://nb/api/users: timed out?next\n");

  // A hook that ends without an outcome is a bad gateway too, and leaves no hold behind.
  EXPECT_EQ(send("POST", "/hooks/vault", bearer("Bearer s3cret-token"),
                 R"({"schema":"tavrel.people.revocation/v1","event":"person.offboard","person":{"username":"throws"}})"),
            (HooksReply{502, R"({"error":"the hook stopped unexpectedly"})"}));
  // A zero limit does not wait: it is true only if the count is already back at zero, the throwing
  // hook's hold included.
  EXPECT_TRUE(holds_.wait_released(std::chrono::milliseconds(0)));

  // The body is empty, which would be a 400 if it were parsed; 413 shows that the size flag is
  // looked at first.
  HooksRequest large{"POST", "/hooks/vault", bearer("Bearer s3cret-token"), {}, std::nullopt, true};
  EXPECT_EQ(handle_hooks_request(large, ListenerRole::kAllRoutes, token_, holds_, work_),
            (HooksReply{413, R"({"error":"body too large"})"}));
}

// Holds are taken late: a request must pass its credential and body checks before it can be told
// that the service is stopping.
TEST_F(HooksRouterTest, StoppingRefusesNewWorkAndWaitsForHolds) {
  auto hold = holds_.acquire();
  ASSERT_TRUE(hold);
  holds_.close();
  EXPECT_EQ(send("GET", "/check/gitlab-labs", bearer("Bearer s3cret-token")), (HooksReply{503, R"({"error":"stopping"})"}));
  // A bad body is still refused as such while stopping.
  EXPECT_EQ(send("POST", "/hooks/ruriva", bearer("Bearer s3cret-token"), "{}").status, 400);
  EXPECT_EQ(send("POST", "/hooks/ruriva", bearer("Bearer s3cret-token"), std::string(kBody)).status, 503);
  EXPECT_FALSE(holds_.acquire());
  // The hold taken before close() still counts, so closing alone does not let the stop go on.
  EXPECT_FALSE(holds_.wait_released(std::chrono::milliseconds(0)));
  // Dropped from another thread so that the wait can be woken by the release. If the release comes
  // first, the wait finds the count at zero, so either order passes.
  std::thread release([&] { hold->reset(); });
  EXPECT_TRUE(holds_.wait_released(std::chrono::seconds(10)));
  release.join();
}

// A check's read that counts itself and takes its time on the fake clock.
struct CountedReads {
  std::chrono::steady_clock::time_point now{};
  // Atomic because one test counts reads on a second thread. It also keeps the struct from being
  // copied or moved, so the this held by the clock lambda stays valid.
  std::atomic<int> reads{0};
  SharedCheckReads shared;
  explicit CountedReads(std::chrono::milliseconds window) : shared(window, [this] { return now; }) {}

  // The answer one probe gets, and the read that made it.
  std::optional<json> probe(const std::string& key, std::chrono::milliseconds takes = {}) {
    // The callback writes to this local by reference, so probe may be called only while no other
    // read of the key is under way; otherwise the answer would come after the return.
    std::optional<json> got;
    shared.answer(key, [&] {
      int made = ++reads;
      // Moves the clock during the read, so that its start and its end are different times.
      now += takes;
      return json{{"read", made}};
    }, [&](const std::optional<json>& answer) { got = answer; });
    return got;
  }
};

// The window runs from the start of the read. With a window of 2000 ms and a read of 1500 ms, a
// probe at 1999 ms is still served although the read ended just 499 ms before, and one at 2000 ms
// reads again.
TEST(SharedCheckReadsTest, AnAnswerServesOnlyWithinTheWindowOfItsReadsStart) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    milliseconds window;
    milliseconds read_takes;
    milliseconds next_after;  // from the first read's start
    bool reads_again;
  };
  const std::vector<Case> cases = {
      {"within the window", milliseconds(2000), milliseconds(0), milliseconds(1999), false},
      {"at the window's end", milliseconds(2000), milliseconds(0), milliseconds(2000), true},
      {"a slow read within", milliseconds(2000), milliseconds(1500), milliseconds(1999), false},
      {"a slow read counts from its start", milliseconds(2000), milliseconds(1500), milliseconds(2000), true},
      {"no window", milliseconds(0), milliseconds(0), milliseconds(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedReads counted(c.window);
    const auto start = counted.now;
    EXPECT_EQ(counted.probe("labs", c.read_takes), json({{"read", 1}}));
    // Set from the start, not added to the current time, because the read itself may have moved
    // the clock.
    counted.now = start + c.next_after;
    EXPECT_EQ(counted.probe("labs"), json({{"read", c.reads_again ? 2 : 1}}));
    // Another key never shares the first one's answer.
    EXPECT_EQ(counted.probe("grants?project=a"), json({{"read", c.reads_again ? 3 : 2}}));
  }
}

TEST(SharedCheckReadsTest, ProbesThatArriveDuringAReadWaitForItWithoutAThread) {
  // With a window of zero no finished answer can be reused, so the other probes can get theirs
  // only by joining the running read.
  CountedReads counted(std::chrono::milliseconds(0));
  // The first latch reports that the read has begun; the second keeps it from ending until the
  // other probes have joined.
  std::latch reading(1), release(1);
  std::mutex mutex;
  std::vector<json> answers;
  auto keep = [&](const std::optional<json>& answer) {
    std::lock_guard lock(mutex);
    answers.push_back(answer.value_or(json("none")));
  };
  std::thread first([&] {
    counted.shared.answer("labs", [&] {
      reading.count_down();
      release.wait();
      ++counted.reads;
      return json{{"status", "ok"}};
    }, keep);
  });
  // Without this wait, a probe from the loop could come first and run its own read.
  reading.wait();
  // Each of the other 49 returns at once: its answer comes with the read's.
  for (int i = 0; i < 49; ++i) counted.shared.answer("labs", [&] { ++counted.reads; return json("own read"); }, keep);
  // Read without the mutex: the one read is still held at the latch, so no callback can be adding
  // an answer.
  EXPECT_TRUE(answers.empty());
  release.count_down();
  // The answers are compared after the join, when the thread that ran the read has finished: its
  // own and the 49 that joined make 50.
  first.join();
  EXPECT_EQ(counted.reads, 1);
  EXPECT_EQ(answers, std::vector<json>(50, json{{"status", "ok"}}));

  // A read that throws answers every probe of it with none, and the next probe reads anew.
  answers.clear();
  counted.shared.answer("labs", [] () -> json { throw std::runtime_error("broken"); }, keep);
  // The throwing read does not count itself, so after the first read this one is number 2. Its
  // answer goes to probe's own callback, which leaves the single "none" in answers.
  EXPECT_EQ(counted.probe("labs"), json({{"read", 2}}));
  EXPECT_EQ(answers, std::vector<json>{json("none")});
}

TEST(HooksHelpersTest, SanitizesAndSeals) {
  EXPECT_EQ(sanitize_log_text(std::string(100, 'a'), 80), std::string(80, 'a'));
  // The literal is split after \x7f because the hex escape would otherwise take the "d" as another
  // digit. U+0085 is a C1 control and becomes one "?", while the é, also two bytes in UTF-8, is
  // kept.
  EXPECT_EQ(sanitize_log_text("a\nb\tc\x7f" "d\u0085é", 80), "a?b?c?d?é");
  // A caller's name cannot show the rest of its log line in another order.
  EXPECT_EQ(sanitize_log_text("bob\u202Edeveloper: revoked\u2066x\u2069", 80), "bob?developer: revoked?x?");
  EXPECT_FALSE(SealedToken::seal(""));
  EXPECT_EQ(SealedToken::seal("").error().message, "the hooks' bearer token is empty");
  auto a = SealedToken::seal("t");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->matches("t"));
  EXPECT_FALSE(a->matches("t "));
  // 1000 lies outside 100 to 999 and becomes 200; the keys come out sorted whatever their order in
  // the input.
  EXPECT_EQ(json_answer(1000, json::parse(R"({"b":1,"a":2})")), (HooksReply{200, R"({"a":2,"b":1})"}));
}

}  // namespace
}  // namespace tavrel::people_hooks

namespace tavrel::people_hooks {
namespace {

// The system hook with a Vault that answers or fails on demand, and a clock the test moves.
class SystemHookTest : public ::testing::Test {
 protected:
  // The cache gets a lambda that calls read_, not read_ itself, so a test can replace read_ later
  // and the cache uses the new one. The clock is passed the same way.
  SystemHookTest() : token_(*SealedToken::seal("bearer")), cache_([this] { return now_; }, [this] { return read_(); }) {
    read_ = [this]() -> std::expected<std::string, std::string> {
      ++vault_reads_;
      // The trailing newline is there to be cleaned: it must show as "?" in the log line, before
      // the line's own end.
      if (vault_down_) return std::unexpected(std::string("POST https://vault/v1/auth/approle/login: connection failed\n"));
      return secret_;
    };
    // The hold is dropped on return, so a started reconcile leaves nothing for a stop to wait for.
    work_.start_reconcile = [this](std::string username, ServiceHolds::Hold) { started_.push_back(username); };
    work_.log = [this](const std::string& line) { log_ += line; };
  }

  // Plays the server's part: an answer from the head ends the request, otherwise the same request
  // goes to with_body. An absent value sends no header at all, which is a different case from an
  // empty one.
  HooksReply send(std::optional<std::string> presented, std::string body = R"({"event_name":"user_create","username":"bob"})") {
    HooksRequest request{"POST", "/events/gitlab", {}, std::move(body), std::nullopt, false};
    if (presented) request.headers.push_back({"x-gitlab-token", *presented});
    auto step = system_hook_step(request, token_, holds_, cache_, work_);
    if (step.reply) return *step.reply;
    return step.with_body(request);
  }

  SealedToken token_;
  ServiceHolds holds_;
  std::chrono::steady_clock::time_point now_{};
  SystemHookTokenCache::Read read_;
  SystemHookTokenCache cache_;
  SystemHookWork work_;
  std::string secret_ = "hook-secret";
  bool vault_down_ = false;
  int vault_reads_ = 0;
  std::vector<std::string> started_;
  std::string log_;
};

TEST_F(SystemHookTest, ChecksTheHeaderThenTheSecretThenTheEvent) {
  const HooksReply unauthorized{401, R"({"error":"unauthorized"})"};
  const HooksReply ignored{200, R"({"status":"ignored"})"};
  struct Case {
    std::optional<std::string> header;
    std::string body;
    HooksReply reply;
  };
  // The first three headers are refused on their form and the fourth after the comparison with the
  // secret. Event names must match exactly, so a capital letter or a trailing space is ignored
  // with a 200, as is an empty username.
  const std::vector<Case> cases = {
      {std::nullopt, "", unauthorized},
      {"", "", unauthorized},
      {"hook-secret\x01", "", unauthorized},
      {"hook-secre", "", unauthorized},
      {"hook-secret", "not json", ignored},
      {"hook-secret", R"({"event_name":"User_create","username":"bob"})", ignored},
      {"hook-secret", R"({"event_name":"user_create ","username":"bob"})", ignored},
      {"hook-secret", R"({"event_name":"user_create","username":""})", ignored},
      {"hook-secret", R"({"event_name":"user_create","username":"bob"})", {200, R"({"status":"reconcile started"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)") + " " + c.body);
    EXPECT_EQ(send(c.header, c.body), c.reply);
  }
  EXPECT_EQ(started_, std::vector<std::string>{"bob"});
  // The header checks need no Vault; the rest share one read.
  EXPECT_EQ(vault_reads_, 1);
  HooksRequest large{"POST", "/events/gitlab", {{"x-gitlab-token", "hook-secret"}}, {}, std::nullopt, true};
  auto step = system_hook_step(large, token_, holds_, cache_, work_);
  // The head passes, as the secret is right; the size is refused in the second step.
  ASSERT_FALSE(step.reply);
  EXPECT_EQ(step.with_body(large), (HooksReply{413, R"({"error":"body too large"})"}));
  holds_.close();
  EXPECT_EQ(send("hook-secret"), (HooksReply{503, R"({"error":"stopping"})"}));
}

// A failed read stands for a few seconds: the requests meanwhile are refused without a read,
// from the head alone or on their lane, and counted into the next failure's line.
TEST_F(SystemHookTest, ReadsVaultOnceAMinuteAndAfterAFailureOnlyOnceItHasStoodItsTime) {
  EXPECT_EQ(send("hook-secret").status, 200);
  // The age is counted in whole seconds: 59.999 s counts as 59 and is still fresh, so this request
  // succeeds although Vault is already down.
  now_ += std::chrono::seconds(59) + std::chrono::milliseconds(999);
  vault_down_ = true;
  EXPECT_EQ(send("hook-secret").status, 200);
  EXPECT_EQ(vault_reads_, 1);
  // Now the age is 60 s, so the next request must read Vault, and that read fails and writes the
  // first log line.
  now_ += std::chrono::milliseconds(1);
  const HooksReply unavailable{503, R"({"error":"credentials unavailable"})"};
  EXPECT_EQ(send("hook-secret"), unavailable);
  EXPECT_EQ(send("a guess"), unavailable);
  const HooksRequest head{"POST", "/events/gitlab", {{"x-gitlab-token", "another guess"}}, {}, std::nullopt, false};
  // The screen refuses from the head while the failure stands, and this refusal is counted like
  // those made in the lane.
  EXPECT_EQ(hooks_screen(head, ListenerRole::kAllRoutes, token_, cache_), unavailable);
  EXPECT_EQ(vault_reads_, 2);
  // One millisecond before the failure's 5 s are over: still refused without a read. This is the
  // third refusal since the log line, after "a guess" and the screened request.
  now_ += kSystemHookFailureHold - std::chrono::milliseconds(1);
  EXPECT_EQ(send("hook-secret"), unavailable);
  EXPECT_EQ(vault_reads_, 2);
  // At exactly 5 s the failure no longer stands, so the next request reads again, fails and
  // reports the three refusals.
  now_ += std::chrono::milliseconds(1);
  EXPECT_EQ(send("hook-secret"), unavailable);
  EXPECT_EQ(vault_reads_, 3);
  EXPECT_EQ(log_, "system hook: POST https://vault/v1/auth/approle/login: connection failed?\n"
                  "system hook: POST https://vault/v1/auth/approle/login: connection failed? (and 3 more)\n");
  // An empty secret in Vault refuses every header, and is kept like a value.
  vault_down_ = false;
  secret_ = "";
  now_ += kSystemHookFailureHold;
  EXPECT_EQ(send("hook-secret").status, 401);
  EXPECT_EQ(send("").status, 401);
  // One read for both requests: the empty secret is cached, and an empty header does not match it.
  EXPECT_EQ(vault_reads_, 4);
}

// Every request refused since a failure's line is counted into the next one, a read that
// succeeded in between too: no refusal goes untold.
TEST_F(SystemHookTest, TheRefusalsAfterAFailureAreToldInTheNextLineAcrossASuccess) {
  vault_down_ = true;
  EXPECT_EQ(send("a guess").status, 503);
  EXPECT_EQ(send("another guess").status, 503);
  EXPECT_EQ(send("hook-secret").status, 503);
  // The hold must run out first; until then a Vault that is back would not be asked.
  now_ += kSystemHookFailureHold;
  vault_down_ = false;
  EXPECT_EQ(send("hook-secret").status, 200);
  // Makes the good entry 60 s old, so the next request has to read. The two refusals from before
  // the success are still in the count.
  now_ += std::chrono::seconds(60);
  vault_down_ = true;
  EXPECT_EQ(send("hook-secret").status, 503);
  EXPECT_EQ(vault_reads_, 3);
  EXPECT_EQ(log_, "system hook: POST https://vault/v1/auth/approle/login: connection failed?\n"
                  "system hook: POST https://vault/v1/auth/approle/login: connection failed? (and 2 more)\n");
}

// The opposite of the shared checks, whose window runs from the start of the read. Here the read
// lasts from 0 to 20 s and the next request comes at 70 s: 50 s after the end, so fresh, while
// counted from the start it would be stale.
TEST_F(SystemHookTest, TheMinuteOfASecretStartsWhenItsSlowReadEnds) {
  read_ = [this]() -> std::expected<std::string, std::string> {
    ++vault_reads_;
    now_ += std::chrono::seconds(20);
    return secret_;
  };
  EXPECT_EQ(send("hook-secret").status, 200);
  now_ += std::chrono::seconds(50);
  EXPECT_EQ(send("hook-secret").status, 200);
  EXPECT_EQ(vault_reads_, 1);
}

}  // namespace
}  // namespace tavrel::people_hooks

namespace tavrel::people_hooks {
namespace {

using namespace std::chrono_literals;

// The passes a runner ran, in order: "timer" or the person's name.
class RunnerLog {
 public:
  // Called from within the runner's passes while the test may be waiting, hence the lock. A pass
  // without a person is the timer's.
  void add(const std::optional<std::string>& only) {
    std::lock_guard lock(mutex_);
    passes_.push_back(only.value_or("timer"));
    changed_.notify_all();
  }
  // The passes once `done` holds of them, or those so far after ten seconds.
  std::vector<std::string> wait(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock lock(mutex_);
    // The result of the wait is not looked at: after a timeout the caller gets the passes so far,
    // and its comparison fails showing them instead of hanging.
    changed_.wait_for(lock, 10s, [&] { return done(passes_); });
    return passes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> passes_;
};

// True for at least `times` passes, not exactly that many, so a wait is not missed when further
// passes have already been added.
bool has(const std::vector<std::string>& passes, std::string_view pass, std::size_t times = 1) {
  return static_cast<std::size_t>(std::count(passes.begin(), passes.end(), pass)) >= times;
}

TEST(ReconcileRunnerTest, ATimerPassDueTakesItsTurnBeforeThePeopleAskedForAfterIt) {
  // Each person's pass brings the next new user, as a steady stream of GitLab events would: the
  // timer's pass (the administrators' sweep among it) still runs between them.
  RunnerLog log;
  // The pass callback needs the runner it is handed to, so it goes through this pointer, which
  // must be set before start().
  ReconcileRunner* runner = nullptr;
  ReconcileRunner running(
      [&](const std::optional<std::string>& only, bool) {
        log.add(only);
        std::this_thread::sleep_for(2ms);
        // Each person asks for the next, p1 for p2 and so on up to p5, whose digit is no longer
        // below '5', so the chain ends there.
        if (only && only->size() == 2 && (*only)[1] < '5') runner->queue_one(std::string("p") + char((*only)[1] + 1), nullptr);
      },
      std::chrono::duration<std::uint64_t>(0), std::make_shared<std::atomic<bool>>(false));
  runner = &running;
  // Queued before the start, so p1 already waits when the first turn is chosen and comes first,
  // although the timer is due at once.
  running.queue_one("p1", nullptr);
  running.start();
  auto passes = log.wait([](const auto& p) { return has(p, "p5"); });
  running.end();
  // With an interval of zero, timer passes may go on after p5 until the runner ends. Five people
  // and the four timer passes between them make nine.
  passes.resize(std::min<std::size_t>(passes.size(), 9));
  EXPECT_EQ(passes, (std::vector<std::string>{"p1", "timer", "p2", "timer", "p3", "timer", "p4", "timer", "p5"}));
}

TEST(ReconcileRunnerTest, APersonWhosePassStillWaitsIsAskedForOnce) {
  RunnerLog log;
  std::promise<void> timer_started;
  std::promise<void> timer_may_end;
  auto may_end = timer_may_end.get_future().share();
  ReconcileRunner* runner = nullptr;
  int alice_passes = 0;
  ReconcileRunner running(
      [&](const std::optional<std::string>& only, bool timer) {
        log.add(only);
        if (timer) {
          // A promise can be set once, so a second timer pass would throw here; the interval of
          // 3600 s keeps it to one.
          timer_started.set_value();
          may_end.wait();
        }
        // Asked for while this pass runs, which may have read before the account was made.
        if (only == "alice" && ++alice_passes == 1) runner->queue_one("alice", nullptr);
      },
      std::chrono::duration<std::uint64_t>(3600), std::make_shared<std::atomic<bool>>(false));
  runner = &running;
  running.start();
  // From here the runner is busy in the timer's pass, so the five events below all have to wait
  // and the repeats can be recognised.
  timer_started.get_future().wait();
  // Weak pointers let the test see when a hold is let go without keeping it alive; the local
  // shared pointer ends with each turn of the loop.
  std::vector<std::weak_ptr<void>> holds;
  for (const char* name : {"alice", "alice", "bob", "alice", "bob"}) {
    auto hold = std::make_shared<int>(0);
    holds.push_back(hold);
    running.queue_one(name, hold);
  }
  // The repeated events let their holds go at once; the waiting passes keep theirs.
  EXPECT_EQ((std::vector<bool>{holds[0].expired(), holds[1].expired(), holds[2].expired(), holds[3].expired(),
                               holds[4].expired()}),
            (std::vector<bool>{false, true, false, true, true}));
  timer_may_end.set_value();
  auto passes = log.wait([](const auto& p) { return has(p, "alice", 2) && has(p, "bob"); });
  running.end();
  // The repeats are merged into one alice and one bob. The alice asked for during her own pass is
  // not merged, since that pass no longer waits, and she goes behind bob.
  EXPECT_EQ(passes, (std::vector<std::string>{"timer", "alice", "bob", "alice"}));
  EXPECT_TRUE(holds[0].expired() && holds[2].expired());
}

}  // namespace
}  // namespace tavrel::people_hooks
