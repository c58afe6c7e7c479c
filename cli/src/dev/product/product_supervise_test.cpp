/*
 * Drives `run_product_services` with scripted children on a fake clock and checks the records it
 * prints, the outcome it returns and the stops, kills and route releases it asks for. `run_two`
 * turns scripts into a `World`, whose callbacks start `FakeChild` handles, answer port tries and
 * ask for the stop; it then packs the parsed output and the log into a `Ran`. The children and
 * callbacks share the state in `World`, so its `ends` must be sized before the run begins. The
 * throughput test uses `ChattyChild` instead, whose writing speed follows the clock.
 */
#include "cli/src/dev/product/product_supervise.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/lines.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel::dev_product {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A scripted service process: it starts listening, exits, or heeds a stop at set times.
struct Script {
  std::optional<milliseconds> listens_at;  // none: never listens
  std::optional<milliseconds> exits_at;    // none: runs until stopped
  // Used only when `exits_at` is reached; a child ended by a stop or a kill has no exit code.
  int exit_code = 1;
  // When false, a stop is logged but changes nothing, so only `kill` or `exits_at` can end the
  // child.
  bool heeds_stop = true;
  std::vector<std::string> lines;
  std::vector<std::string> err_lines;  // written to standard error, after `lines`
};

// Declared ahead because `FakeChild` keeps a reference to it, while its own `spawn` callback
// creates `FakeChild` objects.
struct World;

// A thin handle on one script: whatever changes during the run lives in `World` under its index,
// so the port callback sees a child's end and the log can still be read once the handle is gone.
class FakeChild final : public SupervisedChild {
 public:
  FakeChild(World& world, std::size_t index) : world_(world), index_(index) {}
  std::vector<std::string> take_lines() override;
  void take_stream_lines(ChildLines& into) override;
  std::optional<ChildEnd> poll() override;
  void request_stop() override;
  void kill() override;

 private:
  World& world_;
  std::size_t index_;
};

struct World {
  testing::FakeClock clock;
  // Must stay below `clock`, since members are initialized in the order they are declared and this
  // one reads it.
  std::chrono::steady_clock::time_point t0 = clock.steady_now();
  std::vector<Script> scripts;
  // One slot for each script, empty while that child runs. The callbacks index it without a check,
  // so it must be as long as `scripts`.
  std::vector<std::optional<ChildEnd>> ends;
  std::vector<std::string> log;  // "stop api", "kill web", "release 0,1"
  bool stop = false;
  // Counted from `t0`, like the times in the scripts.
  std::optional<milliseconds> stop_at;
  // These fail inside `spawn`, whereas the undescribable ones reach the run as an error in place
  // of a launch, with nothing to spawn.
  std::set<std::size_t> unstartable;
  std::set<std::size_t> undescribable;  // launch plans that could not be made
  std::size_t spawned = 0;
  std::optional<std::size_t> stop_after_spawns;  // a stop arrives once this many started

  // The cast lets a const method read the clock. It is well defined as long as the `World` itself
  // is not a const object, as in `run_two`.
  milliseconds now() const { return std::chrono::duration_cast<milliseconds>(const_cast<World*>(this)->clock.steady_now() - t0); }

  // The callbacks hold `this`, so the `World` must stay in place and outlive the run; the names
  // are copied into the callback that needs them.
  ProductWorld product_world(const std::vector<std::string>& names) {
    ProductWorld w;
    w.clock = &clock;
    w.port_open = [this](std::uint16_t port) {
      // Ports are given out as 8000 plus the index, so 8001 leads to script 1. A port outside the
      // scripts would index out of bounds.
      const auto& s = scripts[port - 8000];
      // A child whose end is recorded no longer answers, even if its listening time has passed.
      return !ends[port - 8000] && s.listens_at && now() >= *s.listens_at;
    };
    w.spawn = [this](const ChildSpec& launch, std::string& error) -> std::unique_ptr<SupervisedChild> {
      // The program is no real path but the script's index as text, put there by `run_two`; other
      // text would make `stoul` throw.
      const std::size_t index = std::stoul(launch.program);
      if (unstartable.contains(index)) {
        // The text carries a secret on purpose, so that the expected message proves the run masks
        // start errors too.
        error = "cannot start: token=s3cret";
        return nullptr;
      }
      // Counted only once the start has succeeded, so a service that cannot start does not bring
      // `stop_after_spawns` nearer.
      ++spawned;
      return std::make_unique<FakeChild>(*this, index);
    };
    w.stop_requested = [this] {
      // A count of 0 holds before anything is started, which is how a test asks for the stop ahead
      // of the first service.
      return stop || (stop_at && now() >= *stop_at) || (stop_after_spawns && spawned >= *stop_after_spawns);
    };
    w.release_routes = [this, names](const std::vector<std::size_t>& ended) {
      std::string entry = "release";
      // One entry for each call, with names in the order given: indices 0 and 1 together read
      // "release api web", two separate calls leave two entries.
      for (auto i : ended) entry += " " + names[i];
      log.push_back(entry);
    };
    return w;
  }
};

std::vector<std::string> FakeChild::take_lines() {
  ChildLines taken;
  take_stream_lines(taken);
  std::vector<std::string> lines;
  // Copies each text into a string of its own, because `taken` ends with this function.
  for (const ChildLine line : taken) lines.emplace_back(line.text);
  return lines;
}
void FakeChild::take_stream_lines(ChildLines& into) {
  // Whatever the caller's buffer still held is dropped, so it holds just this call's lines.
  into.clear();
  for (const auto& text : world_.scripts[index_].lines) into.add(text, false);
  for (const auto& text : world_.scripts[index_].err_lines) into.add(text, true);
  // Emptying the script hands each line out once; otherwise every later take would relay the same
  // lines again.
  world_.scripts[index_].lines.clear();
  world_.scripts[index_].err_lines.clear();
}
std::optional<ChildEnd> FakeChild::poll() {
  auto& s = world_.scripts[index_];
  // A scripted exit is recorded only when someone polls at or after its time. Once recorded, an
  // end is kept: later polls return the same one, and an earlier stop or kill is not overwritten
  // by the script.
  if (!world_.ends[index_] && s.exits_at && world_.now() >= *s.exits_at) world_.ends[index_] = ChildEnd{s.exit_code, 0};
  return world_.ends[index_];
}
void FakeChild::request_stop() {
  // Logged by index and before any check, so even a stop sent to an ended child would show. The
  // exact log comparisons thereby prove that ended services are not asked to stop.
  world_.log.push_back("stop " + std::to_string(index_));
  if (world_.scripts[index_].heeds_stop && !world_.ends[index_]) world_.ends[index_] = ChildEnd{std::nullopt, 15};
}
void FakeChild::kill() {
  world_.log.push_back("kill " + std::to_string(index_));
  // Ignores `heeds_stop`, but keeps an end that is already recorded.
  if (!world_.ends[index_]) world_.ends[index_] = ChildEnd{std::nullopt, 9};
}

struct Ran {
  std::optional<CommandError> outcome;
  std::vector<json> records;
  std::vector<std::string> log;
  // Time on the fake clock, from `t0` until the run returned.
  milliseconds took{};

  // A record without a "key" counts as having an empty one, so it is passed over instead of
  // throwing.
  std::vector<json> with_key(std::string_view key) const {
    std::vector<json> out;
    for (const auto& r : records)
      if (r.value("key", "") == key) out.push_back(r);
    return out;
  }
};

// Plays one run from start to end. The first script becomes "api" with the route "/api", the
// second "web" without a route; the names suit two scripts at most.
Ran run_two(std::vector<Script> scripts, std::function<void(World&)> tweak = {}) {
  World world;
  world.scripts = std::move(scripts);
  world.ends.resize(world.scripts.size());
  // Comes after `ends` is sized and before the launches are built, since `undescribable` is read
  // while building them.
  if (tweak) tweak(world);
  std::vector<ProductRunService> services;
  std::vector<ServiceLaunch> launches;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < world.scripts.size(); ++i) {
    names.push_back(i == 0 ? "api" : "web");
    // The services share a test user: the run names it once, where it first appears.
    services.push_back({names.back(), static_cast<std::uint16_t>(8000 + i),
                        i == 0 ? std::vector<std::string>{"/api"} : std::vector<std::string>{},
                        i == 0 ? std::vector<std::string>{"alice"} : std::vector<std::string>{"bob", "alice"}});
    if (world.undescribable.contains(i)) launches.emplace_back(std::unexpected("no python -m line: token=s3cret"));
    else launches.emplace_back(ChildSpec{std::to_string(i), {}, {}, std::nullopt});
  }
  StringWriter out, err;
  // The run must print one JSON record a line here, as the parse below takes each line by itself.
  Output output(out, err, true);
  // Only "s3cret" is registered. The "hunter2" of a later case is not, so its masking must come
  // from the "password=" form of the line.
  ProductRun run = new_product_run(services, Redactor({"s3cret"}), world.clock);
  Ran ran;
  ran.outcome = run_product_services(run, output, launches, world.product_world(names));
  for (auto line : text_lines(out.text())) ran.records.push_back(json::parse(line));
  ran.log = world.log;
  ran.took = world.now();
  return ran;
}

TEST(ProductServices, ReadyThenStoppedByTheSignal) {
  // web answers 1.2 s after api, so the single ready record has to wait for the slower of the two.
  const Ran ran = run_two({{milliseconds(0)}, {milliseconds(1'200)}},
                          [](World& w) { w.stop_at = milliseconds(5'000); });
  EXPECT_FALSE(ran.outcome) << ran.outcome->message;
  const auto ready = ran.with_key("dev.ready");
  ASSERT_EQ(ready.size(), 1u);
  // api has a route and is shown under the site's address; web has none and is shown at its own
  // local port.
  EXPECT_EQ(ready[0]["args"]["services"],
            (json{{{"service", "api"}, {"url", "https://site.tavrel.internal/api/"}},
                  {{"service", "web"}, {"url", "http://127.0.0.1:8001"}}}));
  EXPECT_EQ(ready[0]["args"]["test_users"], (json{"alice", "bob"}));
  EXPECT_EQ(ready[0]["message"], "ready: api, web");
  std::vector<std::string> states;
  for (const auto& r : ran.with_key("dev.service")) states.push_back(r["message"]);
  // The list is exact, so it also proves that the stop adds no "dev.service" record for either
  // service.
  EXPECT_EQ(states, (std::vector<std::string>{"api starting", "web starting", "api running: https://site.tavrel.internal/api/",
                                              "web running: http://127.0.0.1:8001"}));
  std::vector<std::string> starts;
  for (const auto& r : ran.with_key("dev.start")) starts.push_back(r["args"]["state"]);
  EXPECT_EQ(starts, (std::vector<std::string>{"started", "done"}));
  EXPECT_EQ(ran.log, (std::vector<std::string>{"stop 0", "stop 1"})) << "stopped services end without force";
}

// Each relayed line names the stream it came from, masked as the run's other output.
TEST(ProductServices, OutputLinesKeepTheirStream) {
  Script api{milliseconds(0)};
  api.lines = {"listening"};
  api.err_lines = {"warning: token=s3cret"};
  const Ran ran = run_two({api, {milliseconds(0)}}, [](World& w) { w.stop_at = milliseconds(2'000); });
  std::vector<json> relayed;
  for (const auto& r : ran.with_key("dev.log")) relayed.push_back(r["args"]);
  EXPECT_EQ(relayed, (std::vector<json>{{{"line", "listening"}, {"service", "api"}, {"stream", "stdout"}},
                                        {{"line", "warning: token=***"}, {"service", "api"}, {"stream", "stderr"}}}));
}

TEST(ProductServices, AllAnsweringAtOnceIsReadyWithoutATick) {
  // The stop falls due after 1 ms, so readiness must be found at time zero: resting before the
  // first port try would let the stop win.
  const Ran ran = run_two({{milliseconds(0)}, {milliseconds(0)}}, [](World& w) { w.stop_at = milliseconds(1); });
  EXPECT_EQ(ran.with_key("dev.ready").size(), 1u);
  const auto start = ran.with_key("dev.start");
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[1]["args"]["state"], "done");
  EXPECT_EQ(start[1]["args"]["elapsed_ms"], 0);
}

TEST(ProductServices, FailuresBeforeReady) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    std::function<void(World&)> tweak;
    std::string message;
    std::vector<std::string> log;
  };
  // The expected logs fix the order of the clean-up: the failed services' routes go back first,
  // then the survivors are asked to stop. A service past its deadline is killed with no stop
  // before it. When both end at 400 ms, a single release names both and the message gives the
  // first one's reason, exit code 1 and not web's 2.
  Case cases[] = {
      {"one exits while the other waits",
       {{std::nullopt, milliseconds(700), 3, true, {"booting", "password=hunter2 failed"}}, {milliseconds(60'000)}},
       {},
       "api failed before development was ready, so the run stopped: ended (exit code: 3); its last lines: booting | "
       "password=*** failed",
       {"release api", "stop 1"}},
      {"one never listens and is killed at the deadline",
       {{milliseconds(0)}, {std::nullopt}},
       {},
       "web failed before development was ready, so the run stopped: not listening on port 8001 after 180 s",
       {"kill 1", "release web", "stop 0"}},
      {"one cannot start",
       {{milliseconds(0)}, {milliseconds(0)}},
       [](World& w) { w.unstartable = {0}; },
       "api failed before development was ready, so the run stopped: cannot start: token=***",
       {"release api", "stop 1"}},
      {"one cannot be described, the other still starts",
       {{milliseconds(0)}, {milliseconds(0)}},
       [](World& w) { w.undescribable = {0}; },
       "api failed before development was ready, so the run stopped: no python -m line: token=***",
       {"release api", "stop 1"}},
      {"both end, named in order",
       {{std::nullopt, milliseconds(400)}, {std::nullopt, milliseconds(400), 2}},
       {},
       "api, web failed before development was ready, so the run stopped: ended (exit code: 1)",
       {"release api web"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run_two(c.scripts, c.tweak);
    ASSERT_TRUE(ran.outcome);
    EXPECT_EQ(ran.outcome->code, exit_code::kPathUnreachable);
    EXPECT_EQ(ran.outcome->message, c.message);
    // Missing data becomes a null value whose "state" is null, so the check fails instead of
    // throwing.
    EXPECT_EQ(ran.outcome->data.value_or(json())["state"], "service_failed");
    EXPECT_TRUE(ran.with_key("dev.ready").empty());
    EXPECT_EQ(ran.log, c.log);
    // The longest case waits out the 180 s limit for the port, which leaves 2 s for ending the
    // run.
    EXPECT_LE(ran.took, seconds(182));
    // Searches the whole record, so a secret in the arguments is caught as well as one in the
    // message.
    for (const auto& r : ran.records) EXPECT_EQ(r.dump().find("hunter2"), std::string::npos);
  }
}

TEST(ProductServices, SupervisionAndTheStop) {
  // web ends after ready: its route goes back, the run goes on with api, then api ends too.
  const Ran ended = run_two({{milliseconds(0), milliseconds(9'000)}, {milliseconds(0), milliseconds(3'000)}});
  ASSERT_TRUE(ended.outcome);
  EXPECT_EQ(ended.outcome->message, "every service ended: each one's reason is in its dev.service line");
  EXPECT_EQ(ended.outcome->code, exit_code::kPathUnreachable);
  // Two entries, because web ends at 3 s and api at 9 s: each route goes back when its service
  // ends, not at the end of the run.
  EXPECT_EQ(ended.log, (std::vector<std::string>{"release web", "release api"}));

  // A service that ignores the stop is ended 10 s later; an exit after the stop is no failure.
  const Ran stubborn = run_two({{milliseconds(0)}, {milliseconds(0), std::nullopt, 1, false}},
                               [](World& w) { w.stop_at = milliseconds(1'000); });
  EXPECT_FALSE(stubborn.outcome);
  EXPECT_EQ(stubborn.log, (std::vector<std::string>{"stop 0", "stop 1", "kill 1"}));
  // The stop at 1 s plus the 10 s a service is given to heed it.
  EXPECT_GE(stubborn.took, seconds(11));
  for (const auto& r : stubborn.with_key("dev.service")) EXPECT_NE(r["args"]["state"], "failed");

  // Ctrl-C during the readiness wait: no ready record, nothing failed.
  const Ran early = run_two({{milliseconds(0)}, {std::nullopt}}, [](World& w) { w.stop_at = milliseconds(2'000); });
  EXPECT_FALSE(early.outcome);
  EXPECT_TRUE(early.with_key("dev.ready").empty());
}

// A stop that comes while the services are started (Ctrl-C during the start, or before it while
// the launches were made) starts none after it; the run goes straight to its stop.
TEST(ProductServices, AStopDuringTheStartStartsNoMoreServices) {
  struct Case {
    const char* name;
    std::size_t stop_after_spawns;
    std::vector<std::string> starting;
    std::vector<std::string> log;
  };
  // With 0 the stop already holds before api, so nothing is started or stopped. With 1 it holds as
  // soon as api has started, so web gets no "starting" record and only api is stopped.
  const Case cases[] = {
      {"before the first", 0, {}, {}},
      {"after the first", 1, {"api starting"}, {"stop 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run_two({{milliseconds(0)}, {milliseconds(0)}},
                            [&](World& w) { w.stop_after_spawns = c.stop_after_spawns; });
    EXPECT_FALSE(ran.outcome) << ran.outcome->message;
    std::vector<std::string> starting;
    for (const auto& r : ran.with_key("dev.service"))
      if (r["args"]["state"] == "starting") starting.push_back(r["message"]);
    EXPECT_EQ(starting, c.starting);
    EXPECT_EQ(ran.log, c.log);
    EXPECT_TRUE(ran.with_key("dev.ready").empty());
  }
}

// A service that writes as fast as it can: `rate` lines a millisecond of the fake clock while its
// queue has room (1,024 lines, as a real child's), then it blocks until lines are taken. Waiting
// on its lines passes the clock to its next write, as a real wait passes real time.
class ChattyChild final : public SupervisedChild {
 public:
  ChattyChild(testing::FakeClock& clock, std::uint64_t lines, std::uint64_t rate)
      : clock_(clock), total_(lines), rate_(rate), last_(clock.steady_now()) {}
  // Catches up first, so lines written since the last call are included, as far as the queue had
  // room for them.
  std::vector<std::string> take_lines() override {
    catch_up();
    std::vector<std::string> lines(queued_, "a line of ordinary service output");
    queued_ = 0;
    return lines;
  }
  bool wait_for_lines(milliseconds bound) override {
    catch_up();
    if (queued_ > 0) return true;
    // While lines remain, time moves by at most 1 ms, enough for the next write; once all are
    // written, the full bound passes. Without the advance, a loop waiting on this child would
    // stand still on the fake clock.
    clock_.advance(written_ == total_ ? bound : std::min(bound, milliseconds(1)));
    catch_up();
    return true;
  }
  std::optional<ChildEnd> poll() override { return end_; }
  void request_stop() override { end_ = ChildEnd{std::nullopt, 15}; }
  void kill() override { end_ = ChildEnd{std::nullopt, 9}; }
  bool all_taken() {
    catch_up();
    return written_ == total_ && queued_ == 0;
  }

 private:
  // Turns the time since the last call into written lines, limited by the room and by what
  // remains. At 1,000 lines a millisecond, 3 ms would give 3,000, but an empty queue takes 1,024;
  // the rest of that time is lost, as for a blocked writer.
  void catch_up() {
    const auto now = clock_.steady_now();
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - last_).count());
    last_ = now;
    // Cannot wrap below zero: each write is at most the room, so `queued_` never exceeds the
    // limit.
    const std::uint64_t room = kSupervisedQueueLines - queued_;
    const std::uint64_t wrote = std::min({ms * rate_, room, total_ - written_});
    queued_ += wrote;
    written_ += wrote;
  }
  testing::FakeClock& clock_;
  std::uint64_t total_, rate_;
  std::uint64_t written_ = 0, queued_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::optional<ChildEnd> end_;
};

TEST(ProductServices, AChattyServiceIsReadAtItsOwnPace) {
  // 600k lines at 1,000 a millisecond take the service 600 ms; read 1,024 lines per 5 ms rest,
  // as a loop of its own did, they took about 2.9 s, the service blocked most of that time.
  constexpr std::uint64_t kLines = 600'000;
  testing::FakeClock clock;
  // Borrowed from the child handed to the run, and null until web is spawned, which the port
  // callback checks.
  ChattyChild* chatty = nullptr;
  ProductWorld world;
  world.clock = &clock;
  // web (second, behind a quiet api) listens once it wrote every line and they were all read.
  world.port_open = [&](std::uint16_t port) { return port == 8000 || (chatty && chatty->all_taken()); };
  world.spawn = [&](const ChildSpec& launch, std::string&) -> std::unique_ptr<SupervisedChild> {
    if (launch.program == "api") return std::make_unique<ChattyChild>(clock, 0, 0);
    auto made = std::make_unique<ChattyChild>(clock, kLines, 1'000);
    chatty = made.get();
    return made;
  };
  bool ready = false;
  // Readiness itself asks for the stop, so the run ends without a scripted time.
  world.stop_requested = [&] { return ready; };
  StringWriter out, err;
  Output output(out, err, true);
  ProductRun run = new_product_run({{"api", 8000, {}, {}}, {"web", 8001, {}, {}}}, Redactor(std::vector<std::string>{}), clock);
  const auto began = clock.steady_now();
  std::optional<milliseconds> ready_after;
  // Takes the time as the ready record goes out; read after the run returned, it would include the
  // stop as well.
  output.set_step_observer([&](std::string_view key, const json&) {
    if (key != "dev.ready") return;
    ready = true;
    ready_after = std::chrono::duration_cast<milliseconds>(clock.steady_now() - began);
  });
  const auto outcome = run_product_services(
      run, output, {ChildSpec{"api", {}, {}, std::nullopt}, ChildSpec{"web", {}, {}, std::nullopt}}, world);
  EXPECT_FALSE(outcome) << outcome->message;
  ASSERT_TRUE(ready_after);
  EXPECT_EQ(run.lines_taken, kLines);
  // Its own 600 ms, then the next try of the port (twice a second).
  EXPECT_GE(*ready_after, milliseconds(600));
  // With tries every 500 ms, the one at 500 comes before the last line is written and the one at
  // 1,000 finds the port open.
  EXPECT_LE(*ready_after, milliseconds(1'000));
}

TEST(ProductServices, PhaseProgressCountsWholeMilliseconds) {
  testing::FakeClock clock;
  StringWriter out, err;
  Output output(out, err, true);
  const auto began = clock.steady_now();
  // One short of 2 s, so rounding to seconds anywhere on the way would show in `elapsed_ms`.
  clock.advance(milliseconds(1'999));
  emit_dev_phase_progress(output, clock, DevPhase::kRoute, began, "failed", std::string("api"));
  const json record = json::parse(out.text());
  EXPECT_EQ(record["key"], "dev.route");
  EXPECT_EQ(record["args"], (json{{"elapsed_ms", 1999}, {"service", "api"}, {"state", "failed"}}));
  EXPECT_EQ(record["message"], "route failed: api");
  EXPECT_EQ(record["done"], 3);
  EXPECT_EQ(record["total"], 4);
}

}  // namespace
}  // namespace tavrel::dev_product
