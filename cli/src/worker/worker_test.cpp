// `worker` against a loopback portal with a fake runner and clock: the state files and their
// readers, the portal's worker API, `status` lines, `pause`/`resume` with the record put back on
// a refusal, `off` with the local removal, and the guard's decisions over reading sequences.

#include "cli/src/worker/worker.hpp"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/worker/worker_flows.hpp"
#include "cli/src/worker/worker_state.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::Reply;

// Runs the worker commands in process and compares exit codes, printed text, portal requests,
// started processes and the files left behind. WorkerTest supplies the scripted parts: server_
// answers for the portal, runner_ for external programs, clock_ records sleeps and env_ holds the
// folders and variables. The plain TEST cases skip the commands and feed tables of input straight
// to the record readers, the counters and the guard's decision. Within one test the order counts:
// answers are set before the run that needs them, a later answer for a route takes over from the
// earlier one, and records on disk carry over from run to run.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as a marker word, so a comparison fails with readable text instead of
// touching an empty optional.
std::string worker_file_text(const std::filesystem::path& path) { return read_file_text(path).value_or("<missing>"); }

class WorkerTest : public testing::PortalFamilyTest {
 protected:
  WorkerTest() : PortalFamilyTest({{"worker", add_worker_grammar, run_worker_command, true}}) {
    // Fixes the system the command believes it is on, so expectations do not depend on the machine
    // running the tests. The service tool gets a made-up name that the fake runner answers to.
    env_.set("TAVREL_WORKER_OS", "linux");
    env_.set("TAVREL_WORKER_SYSTEMCTL", "fake-systemctl");
  }
  std::filesystem::path config() const { return env_.config_dir(); }
  // The result record, the last line: steps and warnings come before it in JSON mode.
  json result() const {
    // Trailing newlines have to go first, or the search below would stop at the last one and leave
    // an empty string to parse.
    std::string text = out_.text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // With a single line rfind returns npos, and npos + 1 wraps to 0, so the whole text is taken.
    return json::parse(text.substr(text.rfind('\n') + 1)).at("data");
  }
  // Writes the record directly rather than running `worker on`, which makes the machine count as
  // lent without any registration requests.
  void lend(std::uint64_t id) { write_text(worker_state_path(config()), serialize_worker_state(id)); }
};

TEST(WorkerState, RecordsReadBackOnlyWhenWellFormed) {
  testing::EnvBuilder env;
  const auto dir = env.config_dir();
  // One row fills both files and states what each reader must return, so a fault in one record is
  // seen not to affect the other.
  struct Case {
    std::string state;
    std::string pause;
    std::optional<std::uint64_t> runner;
    std::optional<PauseReason> reason;
  };
  // An unknown extra member is ignored. An id given as text or below zero is no id, yet the third
  // row's pause reason still reads as load. "sleepy" is no known word, and [] is valid JSON but
  // not an object.
  const Case cases[] = {
      {R"({"runner_id":12,"other":1})", R"({"reason":"battery"})", 12, PauseReason::kBattery},
      {R"({"runner_id":"12"})", R"({"reason":"sleepy"})", std::nullopt, std::nullopt},
      {R"({"runner_id":-3})", R"({"reason":"load"})", std::nullopt, PauseReason::kLoad},
      {"not json", "[]", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " / " + c.pause);
    write_text(worker_state_path(dir), c.state);
    write_text(pause_record_path(dir), c.pause);
    EXPECT_EQ(read_worker_state(dir), c.runner);
    EXPECT_EQ(read_pause_reason(dir), c.reason);
  }
  EXPECT_EQ(serialize_worker_state(12), R"({"runner_id":12})");
  // A registration not seen through is recorded with its project, and is no lent machine.
  struct Record {
    std::string text;
    std::optional<std::string> registering;  // "": no record at all
  };
  // The first row goes through the serializer and back. The second lacks a project and the third
  // has a state other than "registering", so neither counts as a record. The last has no state at
  // all and is a lent machine.
  const Record records[] = {
      {serialize_registering_state(77, "g/app"), "g/app"},
      {R"({"runner_id":77,"state":"registering"})", ""},
      {R"({"project":"g/app","runner_id":77,"state":"lent"})", ""},
      {R"({"runner_id":77})", std::nullopt},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.text);
    write_text(worker_state_path(dir), r.text);
    const auto record = read_worker_record(dir);
    // The optional has three meanings: a project name, "" for no record, and nullopt for a lent
    // machine. nullopt differs from "", so the last row does expect a record.
    EXPECT_EQ(record.has_value(), r.registering != "");
    if (record) {
      EXPECT_EQ(record->runner_id, 77u);
      EXPECT_EQ(record->registering, r.registering);
    }
    // Both "" and a project name are engaged optionals and expect no lent runner; only the nullopt
    // row expects 77.
    EXPECT_EQ(read_worker_state(dir), r.registering ? std::nullopt : std::optional<std::uint64_t>(77));
  }
  ASSERT_TRUE(write_pause_reason(dir, PauseReason::kManual));
  EXPECT_EQ(worker_file_text(pause_record_path(dir)), R"({"reason":"manual"})");
  // The mask keeps the nine read, write and execute bits, so the comparison demands exactly 0600:
  // a bit for group or others would fail it.
  EXPECT_EQ(std::filesystem::status(pause_record_path(dir)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(write_pause_reason(dir, std::nullopt));
  ASSERT_TRUE(write_pause_reason(dir, std::nullopt));  // already gone: still a success
  EXPECT_FALSE(std::filesystem::exists(pause_record_path(dir)));
}

TEST(WorkerState, EntriesGiveProjectsAndCounters) {
  // The number and the object without a `path` are dropped, and the two usable items keep their
  // order although one is a string and one an object.
  EXPECT_EQ(runner_projects(json::parse(R"({"projects":["a/b",{"path":"c/d"},7,{"name":"x"}]})")),
            (std::vector<std::string>{"a/b", "c/d"}));
  // A top-level array has no `projects` member; the result is empty rather than an exception.
  EXPECT_TRUE(runner_projects(json::parse("[1]")).empty());
  struct Case {
    std::string entry;
    std::string text;
  };
  // 89.9 seconds rounds down and 30 rounds up, both to one minute, and a negative time shows as
  // zero. The count must be a JSON integer, so 3.0 is refused just as 2.5 is, although its value
  // is whole.
  const Case cases[] = {
      {R"({"jobs_7d":12,"job_seconds_7d":3900})", "12 jobs, 1h 05m in the last 7 days"},
      {R"({"jobs_7d":3,"job_seconds_7d":89.9})", "3 jobs, 0h 01m in the last 7 days"},
      {R"({"jobs_7d":3,"job_seconds_7d":30})", "3 jobs, 0h 01m in the last 7 days"},
      {R"({"jobs_7d":3,"job_seconds_7d":-50})", "3 jobs, 0h 00m in the last 7 days"},
      {R"({"jobs_7d":2.5,"job_seconds_7d":60})", "jobs unknown"},
      {R"({"jobs_7d":3.0,"job_seconds_7d":60})", "jobs unknown"},
      {R"({"jobs_7d":3})", "jobs unknown"},
      {R"("x")", "jobs unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(format_job_counters(json::parse(c.entry)), c.text);
  }
}

// Runner 12 is listed twice on purpose: the locally recorded reason must appear on each entry with
// this machine's id and not on runner 13, which is paused as well. Members that are missing or of
// the wrong type, like the numeric host, print as a dash.
TEST_F(WorkerTest, StatusShowsEveryWorkerAndThisMachine) {
  sign_in();
  const std::string workers =
      R"([{"runner_id":12,"host":"box","os":"linux","projects":["g/a",{"path":"g/b"}],"status":"online","paused":true,
           "jobs_7d":2,"job_seconds_7d":120},
          {"runner_id":13,"host":7,"projects":[],"status":"offline","paused":true},
          {"runner_id":12,"host":"box","paused":true}])";
  server_.on("GET", "/api/workers", Reply{200, workers});
  // systemctl is-active exits with 3 for a stopped unit, so the status has to take the word from
  // the output instead of treating the exit code as a failed call.
  runner_.on("fake-systemctl", {"--user", "is-active", "tavrel-worker.service"}, FakeAnswer::exit(3, "inactive\n"));
  lend(12);
  write_pause_reason(config(), PauseReason::kBattery);
  ASSERT_EQ(run({"worker", "status"}), 0);
  EXPECT_EQ(out_.text(),
            "runner 12 on box (linux): g/a, g/b [online, paused: battery], 2 jobs, 0h 02m in the last 7 days\n"
            "runner 13 on - (-):  [offline, paused], jobs unknown\n"
            "runner 12 on box (-):  [-, paused: battery], jobs unknown\n"
            "this machine: runner 12, service inactive\n");
  ASSERT_EQ(run({"worker", "status"}, true), 0);
  // The same text that the server sent is pasted into the expectation, so JSON mode must pass the
  // portal's entries on unaltered, odd members included.
  EXPECT_EQ(data(), json::parse(R"({"local":{"pause_reason":"battery","paused":true,"registering":null,"runner_id":12,"service":"inactive"},
                                   "workers":)" + workers + "}"));

  // Not lent, and Windows: no systemctl is asked.
  std::filesystem::remove(worker_state_path(config()));
  server_.on("GET", "/api/workers", Reply{200, "[]"});
  env_.set("TAVREL_WORKER_OS", "windows");
  // The count of started processes is taken before the Windows runs and compared after them, which
  // shows that neither run started one.
  const auto calls = runner_.calls().size();
  ASSERT_EQ(run({"worker", "status"}, true), 0);
  // The battery record from above is still on disk, yet both pause members are null: they are
  // reported only for a lent machine. Null also differs from false, which would claim a runner
  // that is not paused.
  EXPECT_EQ(data()["local"], json::parse(R"({"pause_reason":null,"paused":null,"registering":null,"runner_id":null,"service":"none"})"));
  ASSERT_EQ(run({"worker", "status"}), 0);
  EXPECT_EQ(out_.text(), "no worker is registered for you\nthis machine: not lent\n");
  EXPECT_EQ(runner_.calls().size(), calls);
}

TEST_F(WorkerTest, PauseAndResumeKeepTheRecordTrueToThePortal) {
  sign_in();
  // These two runs come before lend, so they meet a machine without a record: pause gives the code
  // for a machine that is not lent, and resume points to the command that lends it.
  EXPECT_EQ(run({"worker", "pause"}).error().code, 12);
  EXPECT_EQ(run({"worker", "resume"}).error().next, "tavrel worker on");
  lend(12);

  server_.on("POST", "/api/workers/pause", Reply{200, "{}"});
  ASSERT_EQ(run({"worker", "pause"}, true), 0);
  EXPECT_EQ(data(), json::parse(R"({"paused":true,"reason":"manual","runner_id":12})"));
  // The body can be compared as text because object members are written in key order.
  EXPECT_EQ(server_.requests().back().body, R"({"reason":"manual","runner_id":12})");
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kManual);

  // A refused pause puts the guard's reason back, with the portal's own words.
  write_pause_reason(config(), PauseReason::kBattery);
  server_.on("POST", "/api/workers/pause", Reply{403, R"({"error":"runner 12 is not yours"})"});
  auto refused = run({"worker", "pause"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ(refused.error().message, "runner 12 is not yours");
  // Manual here would mean that the failed pause had left its own reason behind, and no reason
  // would mean that the guard's pause had been lost.
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kBattery);

  // A 2xx that is the portal's error object is a refusal too: nothing is said paused, and the
  // guard's reason is back.
  server_.on("POST", "/api/workers/pause", Reply{200, R"({"error":"forbidden: runner 12 is not yours"})"});
  auto said_failed = run({"worker", "pause"});
  ASSERT_FALSE(said_failed);
  // The HTTP status was 200, so the failure carries the general code 1 and not the 5 that the 403
  // above produced; the portal's words are shown in both cases.
  EXPECT_EQ(said_failed.error().code, 1);
  EXPECT_EQ(said_failed.error().message, "forbidden: runner 12 is not yours");
  EXPECT_EQ(out_.text().find("takes no new CI jobs"), std::string::npos);
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kBattery);

  // A refused resume leaves the record, as one answered with an error object; an accepted one
  // removes it.
  server_.on("DELETE", "/api/workers/pause", Reply{200, R"({"error":{"message":"GitLab is down"}})"});
  // The error is an object with a `message` this time, not a plain text, and its words must still
  // reach the person.
  EXPECT_EQ(run({"worker", "resume"}).error().message, "GitLab is down");
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kBattery);
  server_.on("DELETE", "/api/workers/pause", Reply{403, "{}"});
  // The 403 has no words of its own, so only the failure and the untouched record are checked.
  EXPECT_FALSE(run({"worker", "resume"}));
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kBattery);
  server_.on("DELETE", "/api/workers/pause", Reply{200, "{}"});
  ASSERT_EQ(run({"worker", "resume"}, true), 0);
  // The resume names the runner in the query, where the pause put it in the body.
  EXPECT_EQ(server_.requests().back().target, "/api/workers/pause?runner_id=12");
  EXPECT_EQ(data(), json::parse(R"({"paused":false,"runner_id":12})"));
  EXPECT_EQ(read_pause_reason(config()), std::nullopt);
}

TEST_F(WorkerTest, OffDisablesProjectsAndRemovesTheLastRunner) {
  sign_in();
  // Without a record there is nothing to switch off, and that counts as success with a null
  // runner_id, unlike pause and resume, which fail on the same machine.
  ASSERT_EQ(run({"worker", "off"}, true), 0);
  EXPECT_EQ(result(), json::parse(R"({"deleted":false,"projects":[],"runner_id":null})"));

  lend(12);
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":false,"projects":["g/other"]})"});
  // Surrounding spaces, outer slashes and the .git ending are stripped before the name is used: "
  // /g/one.git/ " is sent as g%2Fone.
  ASSERT_EQ(run({"worker", "off", "--project", " /g/one.git/ "}), 0);
  EXPECT_EQ(server_.requests().back().target, "/api/workers/projects?project=g%2Fone&runner_id=12");
  EXPECT_EQ(out_.text(), "still serving g/other\n");
  // A space inside the name is not repaired but refused, and the message repeats the name as
  // given.
  EXPECT_EQ(run({"worker", "off", "--project", "g/my project"}).error().message,
            "g/my project: expected a GitLab project, group/path");
  // An answer that does not say whether the runner was deleted is not a project disabled.
  for (const Reply& unsaid : {Reply{204, ""}, Reply{200, R"({"projects":[]})"}, Reply{200, R"({"deleted":"yes"})"}}) {
    // The three answers are an empty 204, a body without `deleted`, and one where `deleted` is the
    // text "yes". Each has a success status, so only the check for a boolean can catch them.
    SCOPED_TRACE(unsaid.body);
    server_.on("DELETE", "/api/workers/projects", unsaid);
    auto outcome = run({"worker", "off", "--project", "g/one"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_NE(outcome.error().message.find("unexpected answer (no \"deleted\" boolean)"), std::string::npos)
        << outcome.error().message;
    // Nothing may be printed as done when the portal's answer leaves the outcome open.
    EXPECT_EQ(out_.text(), "");
  }

  // The last project: the runner is taken off this machine, a unit slow to stop waited for.
  const auto home = env_.home();
  // The binary, the configuration and the unit file all lie under the test's own home, so the
  // removal can really delete files and the test can look for what is left.
  const auto runner_bin = home / "runner";
  write_text(runner_bin, "");
  env_.set("TAVREL_WORKER_RUNNER_BIN", runner_bin.string());
  const auto toml = config() / "worker" / "config.toml";
  write_text(toml, "concurrent = 1\n[[runners]]\n  token = \"glrt-abcdefgh12345\"\n");
  write_text(home / ".config/systemd/user/tavrel-worker.service", "x");
  write_pause_reason(config(), PauseReason::kManual);
  // Without --project the command learns from this list what to disable; the DELETE answer below
  // then says that the runner itself is gone.
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/last"]}])"});
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true})"});
  runner_.on("fake-systemctl", {"--user", "stop", "tavrel-worker.service", "tavrel-worker-guard.service"}, FakeAnswer::ok());
  // The unit never leaves "deactivating", so the wait runs to its limit. That produces the sleeps
  // and the "could not stop" warning checked below, and since the clock is fake it costs no real
  // time.
  runner_.on("fake-systemctl", {"--user", "is-active", "tavrel-worker.service"}, FakeAnswer::ok("deactivating"));
  runner_.on_any("fake-systemctl", FakeAnswer::ok());
  // The runner binary fails on purpose: an unregister that does not succeed must become a warning
  // and not end the removal.
  runner_.on_any(runner_bin.string(), FakeAnswer::exit(1));
  // Two of these names start with a prefix derived from the token in the configuration,
  // runner-glrt-abc- and runner-abcdefgh-. The third belongs to some other runner and must not be
  // deleted.
  runner_.on("podman", {"volume", "ls", "-q"},
             FakeAnswer::ok("runner-glrt-abc-x\nrunner-other-1\nrunner-abcdefgh-cache\n"));
  runner_.on_any("podman", FakeAnswer::ok());
  // PATH points to a folder that does not exist, so programs of the real machine cannot be found
  // through it.
  env_.set("PATH", (home / "nothing").string());
  ASSERT_EQ(run({"worker", "off"}, true), 0);
  EXPECT_EQ(result(), json::parse(R"({"deleted":true,"projects":[],"runner_id":12})"));
  // Counts the waits made before the command gives up on the unit, so a change to the polling
  // limit or step shows up here.
  EXPECT_EQ(clock_.sleeps().size(), 19u);
  const std::string err = out_.text();  // JSON mode: warnings are records on standard output
  EXPECT_NE(err.find("could not stop tavrel-worker.service (already gone?)"), std::string::npos) << err;
  EXPECT_NE(err.find("gitlab-runner unregister did not succeed"), std::string::npos) << err;
  // The volume removal has to be the last podman call, with both matching names in one command.
  const auto removal = runner_.calls_to("podman").back().args;
  EXPECT_EQ(removal, (std::vector<std::string>{"volume", "rm", "-f", "runner-glrt-abc-x", "runner-abcdefgh-cache"}));
  // Neither the unit that would not stop nor the failed unregister holds back the deletions; the
  // pause record goes too, since it describes a runner that no longer exists here.
  for (const auto& gone : {toml, worker_state_path(config()), pause_record_path(config()),
                           home / ".config/systemd/user/tavrel-worker.service"}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
}

// Unregistering sends the token to the address the kept configuration names: one the secrets rule
// refuses (in clear off this computer) is not asked; the rest of the removal goes on.
TEST_F(WorkerTest, OffSendsTheTokenToNoAddressTheSecretsRuleRefuses) {
  sign_in();
  lend(12);
  const auto runner_bin = env_.home() / "runner";
  write_text(runner_bin, "");
  env_.set("TAVREL_WORKER_RUNNER_BIN", runner_bin.string());
  const auto toml = config() / "worker" / "config.toml";
  write_text(toml, "concurrent = 1\n[[runners]]\n  url = \"http://127.0.0.2:9\"\n  token = \"glrt-abcdefgh12345\"\n");
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/last"]}])"});
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true})"});
  runner_.on_any("fake-systemctl", FakeAnswer::ok());
  // The binary would answer with success if it were started, so a forbidden call would not fail by
  // itself; the empty call list below is what proves that the token was not sent.
  runner_.on_any(runner_bin.string(), FakeAnswer::ok());
  runner_.on_any("podman", FakeAnswer::ok());
  env_.set("PATH", (env_.home() / "nothing").string());
  ASSERT_EQ(run({"worker", "off"}, true), 0);
  EXPECT_TRUE(runner_.calls_to(runner_bin.string()).empty());
  EXPECT_NE(out_.text().find("gitlab-runner unregister skipped: " + toml.string() +
                             " sends the runner's token to http://127.0.0.2:9 is not an https:// address"),
            std::string::npos)
      << out_.text();
  // The configuration is deleted although unregistering was skipped, so the token does not stay
  // behind on the disk.
  EXPECT_FALSE(std::filesystem::exists(toml));
}

// Without --project the portal's list decides: only a list that lends this runner nothing takes
// it off the machine; an answer of another shape, or an entry whose projects cannot be read,
// disables nothing and removes nothing.
TEST_F(WorkerTest, OffRemovesTheRunnerOnlyOnAListThatLendsItNothing) {
  sign_in();
  // `body` is what the portal answers with status 200. `message` is the beginning of the expected
  // error and also decides which half of the loop below applies.
  struct Case {
    const char* body;
    const char* message;  // "": the runner is removed
  };
  // The table stores c_str() pointers into these strings, so they must be named objects that live
  // until the loop ends; temporaries would leave the pointers dangling.
  const std::string no_list = "/api/workers: unexpected answer (no list of workers)";
  const std::string no_projects = "/api/workers: unexpected answer (runner 12 has no list of projects)";
  const std::string no_record = "/api/workers: unexpected answer (an entry that is no worker record)";
  // The rows run from answers that are no list, through entries of runner 12 whose projects cannot
  // be read, to lists holding something that is no worker record. In that last group "42" and 42.0
  // are no whole-number ids, and such an entry might be this runner. Only the final three rows
  // allow removal: an empty list, a list of other runners, and an entry for runner 12 with an
  // empty list.
  const Case cases[] = {
      {R"({"error":"forbidden: not an admin"})", "forbidden: not an admin"},
      {"null", no_list.c_str()},
      {"{}", no_list.c_str()},
      {R"({"runner_id":12,"projects":[]})", no_list.c_str()},
      {R"([{"runner_id":12}])", no_projects.c_str()},
      {R"([{"runner_id":12,"projects":null}])", no_projects.c_str()},
      {R"([{"runner_id":12,"projects":"g/one"}])", no_projects.c_str()},
      {R"([{"runner_id":12,"projects":[7]}])", no_projects.c_str()},
      {R"([{"runner_id":12,"projects":[{"name":"g/one"}]}])", no_projects.c_str()},
      // "Not listed" counts only in a list of worker records.
      {"[null]", no_record.c_str()},
      {R"([{"error":"forbidden"}])", no_record.c_str()},
      {R"([{"runner_id":13,"projects":[]},{"runner_id":12,"error":"hidden"}])", no_record.c_str()},
      {R"([{"runner_id":"42","projects":["g/one"]}])", no_record.c_str()},
      {R"([{"runner_id":42.0,"projects":["g/one"]}])", no_record.c_str()},
      {R"([{"projects":["g/one"]}])", no_record.c_str()},
      {"[]", ""},
      {R"([{"runner_id":13,"projects":["g/one"]}])", ""},
      {R"([{"runner_id":12,"projects":[]}])", ""},
  };
  runner_.on_any("fake-systemctl", FakeAnswer::ok());
  runner_.on_any("podman", FakeAnswer::ok());
  env_.set("PATH", (env_.home() / "nothing").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A round that removes the runner deletes the record, so each round has to lend the machine
    // again.
    lend(12);
    const std::size_t calls = runner_.calls().size();
    server_.on("GET", "/api/workers", Reply{200, c.body});
    const Outcome outcome = run({"worker", "off"});
    // No DELETE is expected even in the rows that remove the runner, because a list that lends it
    // nothing leaves no project to disable.
    for (const auto& request : server_.requests()) EXPECT_NE(request.method, "DELETE") << request.target;
    // A non-empty message means an error is expected, and then the record must still be there;
    // with an empty one it must be gone.
    EXPECT_EQ(std::filesystem::exists(worker_state_path(config())), *c.message != 0);
    if (*c.message == 0) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(out_.text(), "this machine no longer runs CI jobs; the local runner is removed\n");
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    // Only the beginning is compared, so the error may go on after these words.
    EXPECT_TRUE(outcome.error().message.starts_with(c.message)) << outcome.error().message;
    // Not a single process may have been started: the answer has to be judged before the service
    // is stopped or a volume is touched.
    EXPECT_EQ(runner_.calls().size(), calls);
    EXPECT_EQ(out_.text(), "");
  }
}

TEST_F(WorkerTest, GrammarGivesEachSubcommandItsArguments) {
  grammar::Command worker("worker");
  add_worker_grammar(worker);
  EXPECT_TRUE(worker.find_subcommand("guard")->hidden);
  // Without --project the checkout's origin names the project; the options are checked after.
  runner_.on("git", {"remote", "get-url", "origin"}, FakeAnswer::exit(2, "", "error: No such remote 'origin'"), 1);
  // The 1 above limits the failing answer to a single call, so the first run finds no origin and
  // the second gets this address and goes on to its options.
  runner_.on("git", {"remote", "get-url", "origin"}, FakeAnswer::ok("git@gitlab.lab.test:g/app.git"));
  EXPECT_EQ(run({"worker", "on", "--cpus", "1"}).error().message, "this directory is not a checkout with a GitLab origin");
  // 0 is a valid number to the parser and is turned down later with a message of its own, unlike
  // the two values below, which are usage errors with code 2.
  EXPECT_EQ(run({"worker", "on", "--cpus", "0"}).error().message, "--cpus must be at least 1");
  EXPECT_EQ(run({"worker", "guard", "--ticks", "x"}).error().code, 2);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. It has to be refused as it
  // is parsed; cut down to 32 bits it would become 0.
  EXPECT_EQ(run({"worker", "on", "--cpus", "4294967296"}).error().code, 2);
}

TEST(WorkerRemoval, CacheVolumePrefixesFollowTheToken) {
  // Each prefix uses eight characters, once counted from the start of the token and once from
  // after its glrt- part. A token without that part gives a single prefix.
  EXPECT_EQ(cache_volume_prefixes("glrt-abcdefgh1"), (std::vector<std::string>{"runner-glrt-abc-", "runner-abcdefgh-"}));
  EXPECT_EQ(cache_volume_prefixes("abcdefgh"), (std::vector<std::string>{"runner-abcdefgh-"}));
  // Seven characters are too few, and the answer is no prefix at all rather than a shorter one
  // that would match more volumes.
  EXPECT_TRUE(cache_volume_prefixes("abcdefg").empty());
}

TEST(WorkerGuard, DecisionsOverReadingSequences) {
  using Kind = GuardAction::Kind;
  // `recorded` is what the pause record says at that moment. guard_decide does not write the
  // record, so a row states it by hand, as battery does in the second step of the first case.
  struct Step {
    std::uint64_t now;
    std::optional<PauseReason> recorded;
    std::optional<GuardReading> reading;
    Kind kind;
    // Compared only when the step expects a pause, so the default has no effect on the other
    // steps.
    PauseReason reason = PauseReason::kBattery;
  };
  struct Case {
    std::string name;
    // How long a state must last before it counts, in the same unit as `now`. With 0 a timed
    // decision is due at the very first reading.
    std::uint64_t hold;
    std::vector<Step> steps;
  };
  // The calm load of 4.0 on 4 processors sits right on the limit, so these rows also show that
  // busy means more than the count, not equal to it. busy_battery is over the limit and on battery
  // at once.
  const GuardReading busy{5.0, 4, false}, calm{4.0, 4, false}, battery{0.1, 4, true}, busy_battery{9.0, 4, true};
  const auto manual = PauseReason::kManual, load = PauseReason::kLoad, bat = PauseReason::kBattery;
  // The hold is reached at equality: busy since 0 gives nothing at 110 and a pause at 120. One
  // calm reading resets it, so in the next case busy at 125 has lasted 0 and not 125. Busy time
  // also runs while on battery: in the case with a hold of 30, the machine is back on mains at 30
  // and the reason switches to load at once. A manual pause and a missing reading block decisions
  // altogether.
  const Case cases[] = {
      {"battery pauses at once, once", 120, {{0, {}, battery, Kind::kPause, bat}, {15, bat, battery, Kind::kNothing}}},
      {"manual is never touched", 0, {{0, manual, busy_battery, Kind::kNothing}, {15, manual, calm, Kind::kNothing}}},
      {"load only after the hold", 120,
       {{0, {}, busy, Kind::kNothing}, {110, {}, busy, Kind::kNothing}, {120, {}, busy, Kind::kPause, load}}},
      {"calm clears the busy timer", 120,
       {{0, {}, busy, Kind::kNothing}, {110, {}, calm, Kind::kNothing}, {125, {}, busy, Kind::kNothing}}},
      {"load equal to the count is calm", 0, {{0, load, calm, Kind::kResume}}},
      {"resume after calm on mains for the hold", 120,
       {{0, load, calm, Kind::kNothing}, {119, load, calm, Kind::kNothing}, {120, load, calm, Kind::kResume}}},
      {"no recorded pause: nothing to resume", 0, {{0, {}, calm, Kind::kNothing}}},
      {"battery busy time counts for load", 30,
       {{0, bat, busy_battery, Kind::kNothing}, {30, bat, busy, Kind::kPause, load}}},
      {"load then battery switches the reason", 120, {{0, load, busy_battery, Kind::kPause, bat}}},
      {"no reading: no decision even on battery", 0, {{0, {}, std::nullopt, Kind::kNothing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New timers for each case but the same ones through its steps, since they carry the start of
    // a busy or calm stretch from one reading to the next.
    GuardTimers timers;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.now);
      const GuardAction action = guard_decide(timers, step.recorded, step.reading, step.now, c.hold);
      EXPECT_EQ(action.kind, step.kind);
      if (action.kind == Kind::kPause) {
        EXPECT_EQ(action.reason, step.reason);
      }
    }
  }
}

TEST_F(WorkerTest, GuardReadsFixtureFoldersAndPausesOnBattery) {
  sign_in();
  // The guard refuses to run on a machine that is not lent, so this check has to come before lend.
  EXPECT_EQ(run({"worker", "guard", "--ticks", "1"}).error().code, 12);
  lend(12);
  const auto power = env_.home() / "power";
  // The folders copy the layout Linux uses for power supplies: one folder per supply, with its
  // kind in `type` and a battery's condition in `status`.
  write_text(power / "AC" / "type", "Mains\n");
  write_text(power / "BAT0" / "type", "Battery\n");
  write_text(power / "BAT0" / "status", "Charging\n");
  // Laid out like /proc/loadavg, where the first number is the average over the last minute.
  write_text(env_.home() / "loadavg", "0.50 0.40 0.30 1/100 42\n");
  env_.set("TAVREL_WORKER_POWER_DIR", power.string());
  env_.set("TAVREL_WORKER_LOADAVG", (env_.home() / "loadavg").string());
  EXPECT_FALSE(on_battery(power));
  // A missing folder counts as mains, so a machine that lists no power supplies is not taken to be
  // on battery.
  EXPECT_FALSE(on_battery(env_.home() / "missing"));
  // This one word is all that changes, and the mains supply is still listed, so it is the
  // discharging battery that decides.
  write_text(power / "BAT0" / "status", "Discharging\n");
  EXPECT_TRUE(on_battery(power));
  // Entries that cannot be read are passed over, not the end of the scan.
  write_text(power / "stray", "not a supply\n");
  std::filesystem::create_symlink(env_.home() / "gone", power / "dangling");
  // Here `type` is a folder, so the entry exists but has no text to read; the link above leads
  // nowhere and the stray file is no folder.
  std::filesystem::create_directories(power / "hidden" / "type");
  EXPECT_TRUE(on_battery(power));

  server_.on("POST", "/api/workers/pause", Reply{200, "{}"});
  ASSERT_EQ(run({"worker", "guard", "--ticks", "3", "--interval", "1"}, true), 0);
  EXPECT_EQ(result(), json::parse(R"({"runner_id":12,"ticks":3})"));
  // Three readings need two waits: the guard sleeps between readings and not after the last one.
  EXPECT_EQ(clock_.sleeps().size(), 2u);
  EXPECT_EQ(server_.requests().size(), 1u);  // paused once; the record says battery afterwards
  EXPECT_EQ(server_.requests().back().body, R"({"reason":"battery","runner_id":12})");
  EXPECT_EQ(read_pause_reason(config()), PauseReason::kBattery);

  // An unreadable load: a warning each cycle and no request; --ticks 0 still reads once.
  write_text(env_.home() / "loadavg", "high\n");
  // The battery is still marked as discharging and the record is now empty, so a usable reading
  // would lead to a new pause. The request count staying at 1 therefore shows that no decision was
  // made.
  ASSERT_TRUE(write_pause_reason(config(), std::nullopt));
  ASSERT_EQ(run({"worker", "guard", "--ticks", "0"}, true), 0);
  EXPECT_EQ(result()["ticks"], 1);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(out_.text().find("could not read the machine's load"), std::string::npos);

  // Any unsigned 64-bit interval is taken; one longer than a wait can be is the longest wait.
  ASSERT_EQ(run({"worker", "guard", "--ticks", "1", "--interval", "18446744073709551615"}, true), 0);
  EXPECT_EQ(reading_interval(15), std::chrono::seconds(15));
  // 9223372036854775 seconds times 1000 is 9223372036854775000 ms, just under the signed 64-bit
  // limit of 9223372036854775807. One second more would pass it, so the next value is cut to the
  // maximum instead of overflowing.
  EXPECT_EQ(reading_interval(9223372036854775), std::chrono::milliseconds(9223372036854775000));
  EXPECT_EQ(reading_interval(9223372036854776), std::chrono::milliseconds::max());
  EXPECT_EQ(reading_interval(UINT64_MAX), std::chrono::milliseconds::max());

  // A pause answered with the portal's error object is not recorded, so the next reading asks
  // again rather than taking jobs on battery for good.
  write_text(env_.home() / "loadavg", "0.50 0.40 0.30 1/100 42\n");
  server_.on("POST", "/api/workers/pause", Reply{200, R"({"error":"GitLab is busy"})"});
  // Earlier steps have already sent requests, so the count is taken here and only the two readings
  // below are measured.
  const std::size_t before = server_.requests().size();
  ASSERT_EQ(run({"worker", "guard", "--ticks", "2", "--interval", "1"}, true), 0);
  EXPECT_EQ(server_.requests().size(), before + 2);
  EXPECT_EQ(read_pause_reason(config()), std::nullopt);
  EXPECT_NE(out_.text().find("GitLab is busy"), std::string::npos) << out_.text();
}

#ifdef __linux__
// The load is weighed against the processors the guard may run on, not the machine's whole count:
// a runner confined to one processor is busy at a load of 1.5 however many the machine has.
TEST_F(WorkerTest, GuardCountsOnlyTheProcessorsItMayUse) {
  // Saved first because the test changes the affinity of the thread it runs on, and the tests
  // after it need the original back.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs two processors to confine to one";
  // Looks for the lowest processor in the mask instead of assuming 0, which may not be allowed.
  // The check above guarantees at least two, so the search ends.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // A pid of 0 means the calling thread, so the reading below has to be made on this same thread
  // to see the limit.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  write_text(env_.home() / "loadavg", "1.50 0.40 0.30 1/100 42\n");
  // The folder does not exist, which rules out a battery and leaves the load as the only input.
  env_.set("TAVREL_WORKER_POWER_DIR", (env_.home() / "none").string());
  env_.set("TAVREL_WORKER_LOADAVG", (env_.home() / "loadavg").string());
  const auto reading = read_power_and_load(env_.build());
  // Restored before the assertion, because a failing ASSERT_TRUE returns from the test at once and
  // would leave later tests confined to one processor.
  sched_setaffinity(0, sizeof before, &before);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->cpus, 1u);
}
#endif

}  // namespace
}  // namespace tavrel
