/*
 * Tests the run listing, the view of one run, the VM flag and the leftover search. Each listing
 * test writes run files into a temporary folder with `put`, then reads the result back through
 * `status` as JSON or `human` as text; the view and flag tests call their functions directly.
 * Whether a listed run counts as live hangs on its recorded process id and start stamp, so the
 * test's own process plays the live one and an altered or absent stamp plays the dead one.
 */
#include "cli/src/dev/core/run_status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_core {
namespace {

using nlohmann::json;

// How the run's recorded start stamp relates to this test process: equal to the real one,
// different from it, or left out. The last two both read as not live.
enum class Life { kLive, kGone, kNoStamp };

// A "ready" run with one routed service, `frontend`. The process id is the test's own, so a
// process with that id does exist and the stamp alone decides whether the run is live.
RunFile run_of(std::string product, std::string vm, std::uint64_t started, Life life = Life::kLive) {
  RunFile r;
  r.product = std::move(product);
  r.vm = std::move(vm);
  r.pid = current_process_id();
  // One extra character makes the stamp differ from the real one, as if the process id had since
  // passed to another process.
  if (life != Life::kNoStamp) r.process_start = *process_start_stamp(r.pid) + (life == Life::kGone ? "0" : "");
  r.started = r.updated = started;
  r.phase = "ready";
  r.phase_state = "done";
  r.services.push_back({"frontend", "running", 4200, "https://site.tavrel.internal/ng/web/", {"/ng/web"}, std::nullopt,
                        std::nullopt});
  return r;
}

// A failed outcome with exit code 8. The parameters come in the reverse order of the last two
// fields, state before next, because most callers give just a state.
RunOutcome failed(std::optional<std::string> state, std::optional<std::string> next = std::nullopt) {
  return RunOutcome{false, 8, "it broke", std::move(next), std::move(state)};
}

class RunStatus : public ::testing::Test {
 protected:
  // Stores the run in the folder that the listing and the leftover search read.
  void put(std::string_view name, const RunFile& run) {
    dir_.write("dev-runs/" + std::string(name), run_file_text(run));
  }
  // The result's data, or the failure.
  std::expected<json, CommandError> status(std::string_view name, std::optional<std::string> vm = std::nullopt) {
    // The writer is shared by the whole fixture; without this a second call in one test would
    // parse two JSON documents run together.
    out_.clear();
    Output output(out_, err_, true);
    auto code = list_dev_runs(output, dir_.path(), name, vm);
    if (!code) return std::unexpected(code.error());
    EXPECT_EQ(*code, 0);
    return json::parse(out_.text())["data"];
  }
  // Uses writers of its own, so a call between two `status` calls leaves their output alone.
  std::string human(std::string_view name) {
    StringWriter out, err;
    Output output(out, err, false);
    EXPECT_TRUE(list_dev_runs(output, dir_.path(), name, std::nullopt));
    return out.text();
  }

  testing::TempDir dir_;
  StringWriter out_, err_;
};

TEST_F(RunStatus, NoFolderAndNamesThatMatchNothing) {
  // Nothing has been put yet, so there are no run files: that is an ordinary empty result with
  // exit code 0, not a failure.
  const json empty = *status("shop");
  EXPECT_EQ(empty, (json{{"last_failure", nullptr}, {"name", "shop"}, {"running", false}, {"runs", json::array()}}));
  EXPECT_EQ(human("shop"), "no development run of shop on this PC\n");

  // A name of blanks alone is a usage error, whereas " shop" below is accepted and matches
  // nothing: names are not trimmed before they are compared.
  auto blank = status("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, exit_code::kUsage);
  EXPECT_EQ(blank.error().message, "name a product or service");

  put("a.json", run_of("shop", "dev1", 10));
  struct Case {
    const char* name;
    std::optional<std::string> vm;
    std::size_t runs;
  };
  // Product and service names match whole and without regard to ASCII case, so "sho" finds
  // nothing; the VM name must match exactly, so "DEV1" does not find "dev1".
  const Case cases[] = {
      {"SHOP", std::nullopt, 1},     {"Frontend", std::nullopt, 1}, {" shop", std::nullopt, 0},
      {"shop", "dev1", 1},           {"shop", "DEV1", 0},           {"sho", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = status(c.name, c.vm);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)["runs"].size(), c.runs);
    // The name comes back as typed, not as the run file spells it.
    EXPECT_EQ((*data)["name"], c.name);
  }
}

TEST_F(RunStatus, LiveFirstThenNewestAndTheFirstFailure) {
  RunFile stopped = run_of("shop", "dev1", 30, Life::kGone);
  stopped.outcome = RunOutcome{true, 0, "stopped", std::nullopt, std::nullopt};
  RunFile broken = run_of("shop", "dev1", 20, Life::kGone);
  broken.outcome = failed("service_failed");
  // The file names deliberately disagree with the expected order: a to d hold the start times 20,
  // 5, 30 and 25, so a listing in file name order would fail.
  put("a.json", broken);
  put("b.json", run_of("shop", "dev1", 5));
  put("c.json", stopped);
  put("d.json", run_of("shop", "dev2", 25, Life::kNoStamp));

  const json data = *status("shop");
  std::vector<std::uint64_t> order;
  for (const auto& run : data["runs"]) order.push_back(run["started"]);
  // The run started at 5 leads because it is live, although it is the oldest; the others follow
  // from newest to oldest.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 30, 25, 20}));
  EXPECT_TRUE(data["running"]);
  // The first failure in list order: the live run and the clean stop at 30 are passed over, so the
  // crash at 25 is taken before the failed run at 20.
  EXPECT_EQ(data["last_failure"],
            (json{{"message", data["runs"][2]["hint"]},
                  {"next", "tavrel dev shop --target site --vm dev2 --release"},
                  {"product", "shop"},
                  {"status", "crashed"},
                  {"vm", "dev2"}}));
}

TEST_F(RunStatus, EachRunsStatusNextAndHint) {
  // The underscore is outside the characters of a plain VM name, so the commands built for this
  // run leave out "--vm".
  const std::string odd_vm = "dev_1";
  struct Case {
    const char* name;
    RunFile run;
    bool live;
    const char* status;
    json next;
  };
  RunFile starting = run_of("shop", "dev1", 1);
  starting.phase = "start";
  // Takes the run by value and gives it an outcome; a run without one that is not live counts as
  // crashed.
  auto ended = [](RunFile r, RunOutcome o) {
    r.outcome = std::move(o);
    return r;
  };
  // The two "stop_incomplete" rows differ in the recorded next command: when the run file has one
  // it wins, otherwise the command is derived from the state. "service_failed" has no derived
  // command, so its next is null.
  const Case cases[] = {
      {"ready", run_of("shop", "dev1", 1), true, "ready", nullptr},
      {"starting", starting, true, "starting", nullptr},
      {"crashed", run_of("shop", "dev1", 1), false, "crashed", "tavrel dev shop --target site --vm dev1 --release"},
      {"stopped", ended(run_of("shop", "dev1", 1), RunOutcome{true, 0, "stopped", std::nullopt, std::nullopt}), false,
       "stopped", nullptr},
      {"failed with its own next", ended(run_of("shop", "dev1", 1), failed("stop_incomplete", "do this")), false,
       "failed", "do this"},
      {"stop incomplete", ended(run_of("shop", "dev1", 1), failed("stop_incomplete")), false, "failed",
       "tavrel dev shop --target site --vm dev1 --release"},
      {"reinstall", ended(run_of("shop", "dev1", 1), failed("dependencies_reinstall_required")), false, "failed",
       "tavrel dev shop --target site --vm dev1 --run --reinstall-deps"},
      {"reinstall on an odd VM name", ended(run_of("shop", odd_vm, 1), failed("dependencies_reinstall_required")), false,
       "failed", "tavrel dev shop --target site --run --reinstall-deps"},
      {"another failure", ended(run_of("shop", "dev1", 1), failed("service_failed")), false, "failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json view = run_status_view(c.run, c.live);
    EXPECT_EQ(view["status"], c.status);
    EXPECT_EQ(view["next"], c.next);
    EXPECT_EQ(view["running"], c.live);
    EXPECT_EQ(view["product"], "shop");
    // A failed run's hint is the message of its outcome, which `failed` fixes as "it broke".
    if (std::string(c.status) == "failed") {
      EXPECT_EQ(view["hint"], "it broke");
    }
  }
  // The product's name comes from the catalogue through the run file: the next command keeps it one
  // word when pasted.
  const RunFile odd = run_of("shop; rm -rf ~", "dev1", 1);
  EXPECT_EQ(run_status_view(odd, false)["next"], "tavrel dev 'shop; rm -rf ~' --target site --vm dev1 --release");
  EXPECT_EQ(run_status_view(ended(odd, failed("dependencies_reinstall_required")), false)["next"],
            "tavrel dev 'shop; rm -rf ~' --target site --vm dev1 --run --reinstall-deps");
  // A null `flag` means the name is accepted and the expected text is built from it, which spares
  // writing out 40 letters.
  struct FlagCase {
    std::string vm;
    const char* flag;
  };
  // Covers the limits of a plain name: 40 letters pass and 41 do not, and a leading digit, a space
  // or an empty name drops the VM from the flag.
  const FlagCase flags[] = {{"dev1", "--target site --vm dev1"},
                            {std::string(40, 'a'), nullptr},
                            {std::string(41, 'a'), "--target site"},
                            {"1dev", "--target site"},
                            {"dev 1", "--target site"},
                            {"", "--target site"}};
  for (const auto& f : flags) {
    SCOPED_TRACE(f.vm);
    EXPECT_EQ(vm_command_flag(f.vm), f.flag ? std::string(f.flag) : "--target site --vm " + f.vm);
  }
}

TEST_F(RunStatus, HumanLinesNameServicesAndDebuggers) {
  RunFile run = run_of("shop", "dev1", 1, Life::kNoStamp);
  // A fixed id keeps the expected text constant. With no stamp the run is not live even if some
  // process 42 exists on the machine.
  run.pid = 42;
  // The debugger has two ports, and the line is expected to show the second, 5679.
  run.services.push_back({"api", "failed", 8000, "http://127.0.0.1:8000", {}, RunDebugger{"127.0.0.1", 5678, 5679, "python"},
                          "ended (1)"});
  put("a.json", run);
  EXPECT_EQ(human("shop"),
            "shop crashed (VM dev1, pid 42, phase ready)\n"
            "  frontend crashed: https://site.tavrel.internal/ng/web/ (port 4200)\n"
            "  api failed: http://127.0.0.1:8000 (port 8000, debugger 127.0.0.1:5679)\n"
            "  the run ended without putting the site back (killed, or the PC stopped): its routes may still send the "
            "site's traffic to this PC; put them back, then start it again\n"
            "  next: tavrel dev shop --target site --vm dev1 --release\n");
}

// A crashed run's record still says "running"; what its services are now comes from their
// recorded process groups.
TEST_F(RunStatus, ACrashedRunTellsAServiceLeftRunningFromOneThatIsGone) {
  RunFile run = run_of("shop", "dev1", 1, Life::kGone);
  run.services.push_back({"api", "running", 8000, "http://127.0.0.1:8000", {}, std::nullopt, std::nullopt});
  run.services.back().process_group = current_process_id();  // still this test, so still running
  run.services.back().process_start = process_start_stamp(current_process_id());
  run.services.push_back({"worker", "running", 8100, "http://127.0.0.1:8100", {}, std::nullopt, std::nullopt});
  run.services.back().process_group = current_process_id();
  run.services.back().process_start = "1";  // the group's id now names another process
  // A service already recorded as failed keeps that state; the crash changes those recorded as
  // running.
  run.services.push_back({"web", "failed", 8200, "http://127.0.0.1:8200", {}, std::nullopt, "ended (1)"});

  const json view = run_status_view(run, false);
  EXPECT_EQ(view["status"], "crashed");
  std::vector<std::string> states;
  for (const auto& s : view["services"]) states.push_back(s["state"]);
  // In order: `frontend` has no recorded group, `api` has a matching group and stamp, `worker` has
  // a stamp that does not match, and `web` had failed before.
  EXPECT_EQ(states, (std::vector<std::string>{"crashed", "left_running", "crashed", "failed"}));
  EXPECT_NE(view["hint"].get<std::string>().find(
                fmt::format("; api still runs (process group {}) and may hold port 8000: --release ends it",
                            current_process_id())),
            std::string::npos);
  // The hint names the services still running, so a group id that now belongs to another process
  // must not be offered for ending.
  EXPECT_EQ(view["hint"].get<std::string>().find("worker"), std::string::npos);

  // A live run's services are as the run reports them.
  const json live = run_status_view(run_of("shop", "dev1", 1), true);
  EXPECT_EQ(live["services"][0]["state"], "running");
}

TEST_F(RunStatus, LeftoversAreEndedRunsWhoseRoutesNoLiveRunServes) {
  auto with = [](RunFile r, std::optional<RunOutcome> o, std::vector<RunServiceState> more = {}) {
    r.outcome = std::move(o);
    for (auto& s : more) r.services.push_back(std::move(s));
    return r;
  };
  const RunServiceState api{"api", "stopped", 8000, "u", {"/api"}, std::nullopt, std::nullopt};
  const RunServiceState worker{"worker", "stopped", 8100, "u", {}, std::nullopt, std::nullopt};
  // Three services, each with a different fate: `frontend` stays a leftover, `api` is served by a
  // live run on the same VM, and `worker` has no routes.
  put("crashed.json", with(run_of("shop", "dev1", 10, Life::kGone), std::nullopt, {api, worker}));
  put("incomplete.json", with(run_of("billing", "dev1", 20, Life::kGone), failed("stop_incomplete")));
  put("other-failure.json", with(run_of("other", "dev1", 30, Life::kGone), failed("service_failed")));
  put("stopped.json", with(run_of("clean", "dev1", 40, Life::kGone), RunOutcome{true, 0, "stopped", {}, {}}));
  put("no-routes.json", with(run_of("plain", "dev1", 50, Life::kGone), std::nullopt));
  // A live run of dev2 serves frontend there: the crashed run's frontend on dev1 stays listed.
  put("live-dev2.json", run_of("shop", "dev2", 60));
  // A live run of dev1 serves api: the crashed run's api is covered.
  RunFile serves_api = run_of("api-only", "dev1", 70);
  // Replaces `frontend`, so this run covers `api` alone. Its product differs from the crashed
  // run's, which shows that coverage crosses products.
  serves_api.services = {api};
  put("live-dev1.json", serves_api);
  RunFile plain = run_of("plain", "dev1", 50, Life::kGone);
  plain.services[0].routes.clear();
  // Takes the place of the file put under this name above, so the crashed run of `plain` has no
  // route left and is not listed.
  put("no-routes.json", plain);

  // Newest first: `billing` started at 20, `shop` at 10. A run that failed for another reason or
  // stopped normally is absent.
  EXPECT_EQ(list_leftover_runs(dir_.path()),
            (std::vector<LeftoverRun>{{"billing", "dev1", {"frontend"}, "stop_incomplete"},
                                      {"shop", "dev1", {"frontend"}, "crashed"}}));
  EXPECT_TRUE(list_leftover_runs(dir_.file("nowhere")).empty());
}

}  // namespace
}  // namespace tavrel::dev_core
