/*
 * Checks the regenerate command against a fake VM host, a stubbed Ruriva login and a fixed time. A
 * test arranges the host, the journal file or the stub switches, then calls run(), which parses
 * the words with the command's own grammar and hands the result to run_regenerate; result() reads
 * back the last JSON line written. The host, the kept login, the journal and the switches last
 * from one run() to the next within a test, which is what lets resuming be tested. For the same
 * reason the loops over cases must put back what a case changed.
 */
#include "cli/src/regenerate/regenerate.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/ruriva/ruriva.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "cli/src/vm/update/rollback_record.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::regenerate {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// The guest's answer has a line of other output before the marked one, so the reader has to find
// the line that starts with tavrel-sql| and cannot take the first one. Of its fields, restarted
// comes back in the sql_login step.
constexpr const char* kConfirmation =
    "some output first\ntavrel-sql|{\"created\":false,\"restarted\":true,\"granted\":[],\"missing\":[],\"owned\":"
    "[\"Shop\"]}\n";

// Two VMs on a fake host (dev1 running, with a kept developer SQL login), a Ruriva login that
// answers, and the regenerate command parsed through its own grammar.
class RegenerateTest : public ::testing::Test {
 protected:
  // The stubs capture this and look at the switches when they are called, not when they are made.
  // A test can therefore set login_refused_, no_tool_ or running_ after construction and still
  // change the next run.
  RegenerateTest() {
    host_.vms["dev1"].running = true;
    host_.vms["dev2"].running = true;
    // The record is written with the VM's lock in hand; if the lock cannot be had, value() throws
    // and the test fails here instead of later with a puzzling plan.
    for (const char* name : {"dev1", "dev2"})
      EXPECT_TRUE(write_vm_record(lock_vm(root_, name).value(), root_, VmRecord{name, "ws2025-core", "libvirt", "/b", "/o", 4096, 2, {}}));
    // Only dev1 gets a kept login. dev2 stays without one, so that a plan for it shows the
    // sql_login part as one that will not run.
    keep_login("dev1", "old-password");
    // The standing answer for guest scripts that contain the marker. A test that needs one bad
    // answer puts on_guest_next in front of it, and the run after that gets this one again.
    host_.on_guest("tavrel-sql|", std::string(kConfirmation));
    // The attempt is counted before the refusal is decided, so ruriva_logins_ includes refused
    // logins, and zero means that the part never reached the portal step.
    world_.ruriva_login = [this]() -> std::expected<json, CommandError> {
      ++ruriva_logins_;
      if (login_refused_) return std::unexpected(with_error_data(new_command_error(exit_code::kNotLoggedIn, "the portal refused"),
                                                                 json{{"state", "ruriva_refused"}}));
      return json{{"project", "dev-ann"}, {"push_to", "reg.lab/dev-ann"}, {"expires_at", 1700086400}, {"tool", "oras"}};
    };
    // The error message given here becomes the plan's reason for skipping the ruriva part, word
    // for word, which is why tests compare against the same sentence.
    world_.container_tool = [this]() -> std::expected<std::string, CommandError> {
      if (no_tool_) return std::unexpected(new_command_error(1, "none of docker, podman, oras is installed here"));
      return std::string("oras");
    };
    world_.running_products = [this] { return running_; };
    // 1700000000 is 2023-11-14 22:13:20 UTC, hence the expected checkpoint name
    // tavrel-before-update-20231114T221320Z. The stubbed login's expires_at of 1700086400 is 86400
    // seconds later, one day.
    world_.now = [] { return std::int64_t{1700000000}; };
  }

  // Stores the login as JSON at the path the command itself reads, with the secret passed as
  // standard input data. A failed ASSERT_TRUE returns from this helper only; its caller goes on.
  void keep_login(const std::string& vm, const std::string& password) {
    const fs::path kept = vm_restore::kept_sql_login_path(root_, host_, vm, vm_restore::dev_login_kind());
    ASSERT_TRUE(host_.write_secret(
        kept, StandardInput().data(json{{"login", "tavrel_dev"}, {"password", password}, {"databases", {"Shop"}}}.dump())));
  }

  // Reads the file from disk and not through the command, so a test sees what was really kept. A
  // missing or damaged file makes json::parse throw, which fails the test.
  json kept_login(const std::string& vm) {
    std::ifstream in(vm_restore::kept_sql_login_path(root_, host_, vm, vm_restore::dev_login_kind()));
    return json::parse(in);
  }

  // Runs one command line as a user would type it, without the program name. Words the grammar
  // refuses come back as a usage error before run_regenerate is reached. The clock in the services
  // is a separate fake; the time that names checkpoints comes from world_.now.
  Outcome run(std::vector<std::string> words) {
    grammar::Command top("tavrel");
    grammar::Command command("regenerate");
    add_regenerate_grammar(command);
    top.with_subcommand(std::move(command));
    words.insert(words.begin(), "regenerate");
    grammar::Parsed parsed;
    if (auto error = grammar::parse(top, words, parsed)) return fail(exit_code::kUsage, error->message);
    // A fresh writer for each run, so result() cannot pick up a line of an earlier one. err_text_
    // is not replaced and gathers the errors of the whole test.
    out_text_ = StringWriter();
    Output out(out_text_, err_text_, true);
    const Env env = env_.build();
    testing::FakeRunner runner;
    testing::FakeClock clock;
    Services services{clock, runner, curl_client_factory()};
    const fs::path config = config_;
    RunContext ctx{out, env, config, services};
    // Named and not a temporary, so that it lives until run_regenerate has returned. It refers to
    // the full words, and the suggested next command is expected to repeat them.
    const CommandLineScope line(words, &top);
    return run_regenerate(parse_regenerate_args(*parsed.matches.subcommand()), ctx, host_, root_, world_);
  }

  // Takes the last line of the output. Searching from size - 2 steps over the final newline: in
  // "a\n{}\n" (5 characters) the search starts at 3, finds the newline at 1 and keeps "{}\n" from
  // 2. With a single line rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
  json result() const {
    const std::string& text = out_text_.text();
    return json::parse(text.substr(text.rfind("\n", text.size() - 2) + 1));
  }

  // Counts over the host's whole log, so over both VMs and over earlier runs of the same test. A
  // loop that wants a count per case has to clear the log first.
  std::size_t checkpoints_taken() const {
    return static_cast<std::size_t>(std::count_if(host_.log.begin(), host_.log.end(), [](const std::string& line) {
      return line.starts_with("take_checkpoint");
    }));
  }

  // Must stay the first member: root_ and config_ are initialized from it and journal_ from
  // config_, and members are initialized in the order they are declared.
  testing::EnvBuilder env_;
  fs::path root_ = env_.temp().file("vms-root");
  fs::path config_ = env_.config_dir();
  fs::path journal_ = config_ / "regenerate.json";
  testing::FakeHypervisor host_{"libvirt"};
  RegenerateWorld world_;
  std::vector<std::string> running_;
  bool no_tool_ = false;
  bool login_refused_ = false;
  int ruriva_logins_ = 0;
  StringWriter out_text_;
  StringWriter err_text_;
};

TEST(RegenerateArgsTest, TheRecordShowsItsFieldsInOrderWithThePartsByTheirVariantNames) {
  struct Case {
    std::vector<std::string> words;
    std::string shown;
  };
  // The second case types ruriva before sql-login and expects that order back: the parsed record
  // keeps the order as typed, and sorting into the fixed order is left to selected_parts. The
  // quote in the VM name must come out escaped.
  const Case cases[] = {
      {{}, "RegenerateArgs { only: [], vm: None, yes: false }"},
      {{"--only", "ruriva", "--only", "sql-login", "--vm", "dev\"1", "--yes"},
       "RegenerateArgs { only: [Ruriva, SqlLogin], vm: Some(\"dev\\\"1\"), yes: true }"},
  };
  for (const Case& c : cases) {
    grammar::Command top("tavrel");
    grammar::Command command("regenerate");
    add_regenerate_grammar(command);
    top.with_subcommand(std::move(command));
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "regenerate");
    grammar::Parsed parsed;
    // grammar::parse returns the error, if there is one, so false means that the words were
    // accepted.
    ASSERT_FALSE(grammar::parse(top, words, parsed));
    EXPECT_EQ(describe_regenerate_args(parse_regenerate_args(*parsed.matches.subcommand())), c.shown);
  }
}

// Without --yes the command ends as a refusal whose data carries the plan. Each case compares the
// plan as pairs of part and reason, then looks for traces a run would have left behind.
TEST_F(RegenerateTest, WithoutYesListsThePlanAndChangesNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> words;
    std::function<void()> arrange;
    json plan;  // [part, why or null]
    json vm;
    std::string next;
  };
  // Shared by the plan for a root without VMs; the sentence is part of what the user sees, so
  // changing it in the command means changing it here.
  const std::string no_vm = "no local VM on this PC (tavrel vm up makes one)";
  // The case with sql-login given twice expects one plan entry, yet both flags in the suggested
  // command, which repeats what was typed. The last case types ruriva first and expects checkpoint
  // first. With only ruriva selected, a VM that does not exist is no error and the plan's VM is
  // null.
  const std::vector<Case> cases = {
      {"all three", {"--vm", "dev1"}, [] {}, json::parse(R"([["checkpoint",null],["sql_login",null],["ruriva",null]])"),
       "dev1", "tavrel regenerate --vm dev1 --yes"},
      {"no SQL login kept yet, no container tool", {"--vm", "dev2"}, [this] { no_tool_ = true; },
       json::array({{"checkpoint", nullptr},
                    {"sql_login", "dev2 has no developer SQL login yet: the first tavrel dev <product> --target site "
                                  "makes it"},
                    {"ruriva", "none of docker, podman, oras is installed here"}}),
       "dev2", "tavrel regenerate --vm dev2 --yes"},
      {"VM stopped", {"--vm", "dev1", "--only", "sql-login", "--only", "sql-login"},
       [this] { host_.vms["dev1"].running = false; }, json::array({{"sql_login", "dev1 is not running"}}), "dev1",
       "tavrel regenerate --vm dev1 --only sql-login --only sql-login --yes"},
      {"only ruriva ignores --vm", {"--only", "ruriva", "--vm", "nope"}, [] {},
       json::array({{"ruriva", nullptr}}), nullptr, "tavrel regenerate --only ruriva --vm nope --yes"},
      {"the fixed order", {"--only", "ruriva", "--only", "checkpoint"}, [this] { root_ = env_.temp().file("none"); },
       json::array({{"checkpoint", no_vm}, {"ruriva", nullptr}}), nullptr,
       "tavrel regenerate --only ruriva --only checkpoint --yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto refused = run(c.words);
    // A plan without --yes is an error result with code kRefused, so a script cannot mistake it
    // for a finished regeneration.
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().code, exit_code::kRefused) << refused.error().message;
    ASSERT_TRUE(refused.error().data);
    EXPECT_EQ(refused.error().next, c.next);
    const json& data = *refused.error().data;
    EXPECT_EQ(data["vm"], c.vm);
    json plan = json::array();
    for (const json& entry : data["plan"]) {
      // On a JSON array, push_back with two values appends them as one pair, such as
      // ["checkpoint", null], the shape the cases are written in.
      plan.push_back({entry["part"], entry["why"]});
      // The two fields must agree: a part will run exactly when there is no reason against it.
      EXPECT_EQ(entry["will"], entry["why"].is_null());
      EXPECT_EQ(entry["destructive"], false);
      EXPECT_EQ(entry.contains("replaces"), entry["part"] == "checkpoint");
    }
    EXPECT_EQ(plan, c.plan);
    EXPECT_TRUE(data["hint"].get<std::string>().starts_with("Nothing changed yet."));
    EXPECT_FALSE(fs::exists(journal_));
    // The lock file is absent as well: listing the plan neither waits for nor blocks a
    // regeneration that is going on.
    EXPECT_FALSE(fs::exists(config_ / "regenerate.lock"));
    EXPECT_EQ(checkpoints_taken(), 0u);
    EXPECT_EQ(ruriva_logins_, 0);
    // Undoes what the arrange steps change. The cases share one fixture, so a VM left stopped here
    // would show up in the next case's plan.
    host_.vms["dev1"].running = true;
    no_tool_ = false;
    root_ = env_.temp().file("vms-root");
  }
  auto text = run({"--vm", "dev1"});
  EXPECT_EQ(text.error().message, "nothing changed without --yes; it would:\n  checkpoint: yes\n  sql_login: yes\n  ruriva: yes");
  // The command line spells the part sql-login, while the journal and the plan spell it sql_login.
  // The stored spelling is not accepted as an option value.
  auto unknown = run({"--only", "sql_login"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, exit_code::kUsage);
}

TEST_F(RegenerateTest, WithYesRunsThePartsAndTheNewPasswordGoesOnlyToTheGuestAndTheKeptRecord) {
  auto done = run({"--vm", "dev1", "--yes"});
  ASSERT_TRUE(done) << done.error().message;
  // Copied on purpose: result() returns a temporary, and a reference to its "data" member would
  // dangle after this line.
  const json data = result()["data"];
  EXPECT_EQ(data["vm"], "dev1");
  ASSERT_EQ(data["steps"].size(), 3u);
  EXPECT_EQ(data["steps"][0]["part"], "checkpoint");
  EXPECT_EQ(data["steps"][0]["checkpoint"], "tavrel-before-update-20231114T221320Z");
  // Compares the whole object, so a further field, for instance the password or the guest's list
  // of databases, would fail the test.
  EXPECT_EQ(data["steps"][1], json::parse(R"({"login":"tavrel_dev","outcome":"done","part":"sql_login","restarted":true})"));
  EXPECT_EQ(data["steps"][2], json::parse(R"({"expires_at":1700086400,"images":"kept","outcome":"done","part":"ruriva",
                                              "project":"dev-ann","push_to":"reg.lab/dev-ann","tool":"oras"})"));
  EXPECT_FALSE(fs::exists(journal_)) << "a finished run removes its journal";
  EXPECT_EQ(checkpoints_taken(), 1u);

  // The new password is random, so it is read from the kept record and then used as the needle for
  // the searches below.
  const std::string password = kept_login("dev1")["password"];
  EXPECT_NE(password, "old-password");
  EXPECT_EQ(password.size(), 46u);
  const auto runs = host_.runs_with("tavrel-sql|");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(runs[0].input);
  // The guest gets the password on its input, with the login and databases taken from the old kept
  // record; the next line checks that the script text does not hold it. The outer parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(json::parse(*runs[0].input),
            (json{{"all", false}, {"databases", {"Shop"}}, {"login", "tavrel_dev"}, {"password", password}}));
  EXPECT_EQ(runs[0].script.find(password), std::string::npos);
  EXPECT_EQ(out_text_.text().find(password), std::string::npos);
  EXPECT_EQ(err_text_.text().find(password), std::string::npos);
  for (const std::string& line : host_.log) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// A regeneration's checkpoint and a `vm checkpoint` of the same VM a moment later: the second
// waits for the first to record its checkpoint, so the record names the one the VM still has.
TEST_F(RegenerateTest, ACheckpointBesideItWaitsAndTheRecordNamesOneTheVmHas) {
  // Atomic because the regeneration's thread sets it while the test's thread polls it.
  std::atomic<bool> taken{false};
  // Called by the host after a checkpoint is taken. exchange gives the earlier value, so only the
  // first checkpoint, the regeneration's, sleeps; the second one returns at once.
  host_.on_checkpoint_taken = [&](const std::string&) {
    if (taken.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the regeneration, before its record
  };
  std::thread regeneration([&] {
    auto done = run({"--only", "checkpoint", "--vm", "dev1", "--yes"});
    EXPECT_TRUE(done) << done.error().message;
  });
  while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Own writers, since run() is using the fixture's out_text_ on the other thread at this moment.
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  // The time is one second after the world's 1700000000, so the two checkpoints do not share a
  // moment.
  auto beside = take_vm_checkpoint(out, host_, root_, "dev1", true, 1700000001);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program. It also makes sure that both writers of the
  // record are finished before it is read.
  regeneration.join();
  ASSERT_TRUE(beside) << beside.error().message;
  const auto record = read_rollback_record(root_, "dev1");
  ASSERT_TRUE(record && record->checkpoint);
  const auto& listed = host_.checkpoints["dev1"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), record->checkpoint->name), listed.end()) << record->checkpoint->name;
}

TEST_F(RegenerateTest, AFailedPartKeepsTheJournalAndTheRerunResumesWithoutASecondCheckpoint) {
  // Only the next guest run fails. The rerun further down meets the standing answer and succeeds
  // without further setup.
  host_.on_guest_next("tavrel-sql|", std::unexpected(with_error_data(
                                         new_command_error(exit_code::kUnexpected, "guest went away"),
                                         json{{"code", "guest_gone"}})));
  auto failed = run({"--vm", "dev1", "--yes"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "guest went away");
  const json& data = *failed.error().data;
  EXPECT_EQ(data["cause"], (json{{"code", "guest_gone"}})) << "the part's own data is its cause";
  // The part's own code stays inside cause and is not lifted to the top, where it would pass for a
  // field of the regeneration.
  EXPECT_FALSE(data.contains("code"));
  EXPECT_EQ(data["failed"], "sql_login");
  EXPECT_EQ(data["state"], "part_failed");
  // One step: the checkpoint, which finished before the password change failed. The failed part is
  // named in failed and is not listed as a step.
  EXPECT_EQ(data["steps"].size(), 1u);
  EXPECT_EQ(kept_login("dev1")["password"], "old-password") << "nothing kept when the guest failed";
  std::ifstream in(journal_);
  const json journal = json::parse(in);
  // done holds only the finished checkpoint. The order of the keys does not matter to this
  // comparison, as both sides are parsed objects.
  EXPECT_EQ(journal, json::parse(R"({"vm":"dev1","checkpoint":"tavrel-before-update-20231114T221320Z",
                                      "done":["checkpoint"]})"));

  // Another VM keeps only the ruriva progress: nothing of dev1's counts for dev2.
  Journal other = journal_for_vm(load_regenerate_journal(config_), "dev2");
  // The checkpoint belongs to dev1. Taken over for dev2, it would let a run claim a restore point
  // that dev2 does not have.
  EXPECT_FALSE(other.checkpoint);
  EXPECT_TRUE(other.done.empty());

  auto resumed = run({"--vm", "dev1", "--yes"});
  ASSERT_TRUE(resumed) << resumed.error().message;
  const json steps = result()["data"]["steps"];
  EXPECT_EQ(steps[0], json::parse(R"({"checkpoint":"tavrel-before-update-20231114T221320Z","outcome":"done",
                                      "part":"checkpoint","resumed":true})"));
  // The part that failed runs in full this time, so its outcome is done, while the checkpoint
  // before it is reported from the journal.
  EXPECT_EQ(steps[1]["outcome"], "done");
  EXPECT_EQ(checkpoints_taken(), 1u) << "the recorded checkpoint is reused";
  EXPECT_FALSE(fs::exists(journal_));
}

// A journal that names a checkpoint the part did not get to record as done: the checkpoint is
// reused only while the VM still lists it under exactly that name.
TEST_F(RegenerateTest, AJournalledCheckpointIsReusedOnlyWhileTheVmListsIt) {
  // Its time differs from the one the fixed clock yields (T000000Z against T221320Z), so the name
  // in the step tells a reused checkpoint from a new one.
  const std::string recorded = "tavrel-before-update-20231114T000000Z";
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> listed;  // none: the list cannot be made
    bool reused;
  };
  const Case cases[] = {
      {"still there", std::vector<std::string>{"by-hand", recorded}, true},
      {"deleted", std::vector<std::string>{"by-hand"}, false},
      {"only in other letter case", std::vector<std::string>{"TAVREL-BEFORE-UPDATE-20231114T000000Z"}, false},
      {"list cannot be made", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // checkpoints_taken() counts over the whole log, so without this the second case would be
    // added to by the earlier ones.
    host_.log.clear();
    host_.checkpoints_unreadable = !c.listed;
    host_.checkpoints["dev1"] = c.listed.value_or(std::vector<std::string>{});
    fs::create_directories(config_);
    // The state of a run that ended between taking the checkpoint and marking the part done: the
    // name is there, done is empty. The stream is a temporary, so the file is closed and complete
    // before run() reads it.
    std::ofstream(journal_) << json{{"vm", "dev1"}, {"checkpoint", recorded}, {"done", json::array()}}.dump();
    auto done = run({"--vm", "dev1", "--only", "checkpoint", "--yes"});
    // The run succeeds in each case. A list that cannot be made is treated as if the checkpoint
    // were gone: a new one is taken, and the run does not stop.
    ASSERT_TRUE(done) << done.error().message;
    const json step = result()["data"]["steps"][0];
    EXPECT_EQ(checkpoints_taken(), c.reused ? 0u : 1u);
    EXPECT_EQ(step["checkpoint"], c.reused ? recorded : "tavrel-before-update-20231114T221320Z");
    EXPECT_EQ(step.contains("resumed"), c.reused);
  }
}

// Each case breaks one part and expects that part's own code and message from the command,
// together with the steps finished before it: one when sql_login fails, two when ruriva does.
TEST_F(RegenerateTest, APartThatCannotRunEndsTheRunWithItsOwnFailureAfterThePartsBeforeIt) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string failed;
    int code;
    std::string message;
    std::size_t steps_before;
  };
  const std::vector<Case> cases = {
      {"kept login damaged", [this] { ASSERT_TRUE(host_.write_secret(vm_restore::kept_sql_login_path(
                                                 root_, host_, "dev1", vm_restore::dev_login_kind()),
                                             StandardInput().data("not json"))); },
       "sql_login", exit_code::kUnexpected,
       vm_restore::kept_sql_login_path(root_, host_, "dev1", vm_restore::dev_login_kind()).string() +
           " is not what tavrel kept: not JSON",
       1},
      // A record that cannot be looked at is not one that is missing: the part runs and fails.
      {"kept login unreadable", [this] {
         const fs::path kept = vm_restore::kept_sql_login_path(root_, host_, "dev1", vm_restore::dev_login_kind());
         fs::remove(kept);
         // The link's target is its own file name, so following it loops: there is an entry, but
         // it cannot be read.
         fs::create_symlink(kept.filename(), kept);
       },
       "sql_login", exit_code::kUnexpected,
       "cannot read " + vm_restore::kept_sql_login_path(root_, host_, "dev1", vm_restore::dev_login_kind()).string(), 1},
      // The guest must say what it did: a run without the line, or with a line that is not JSON,
      // keeps nothing.
      {"guest without its confirmation", [this] { host_.on_guest_next("tavrel-sql|", std::string("done\n")); },
       "sql_login", exit_code::kUnexpected, "the VM did not confirm the developer SQL login", 1},
      {"guest confirmation not JSON", [this] { host_.on_guest_next("tavrel-sql|", std::string("tavrel-sql|{created\n")); },
       "sql_login", exit_code::kUnexpected, "the VM did not confirm the developer SQL login", 1},
      {"Ruriva login refused", [this] { login_refused_ = true; }, "ruriva", exit_code::kNotLoggedIn, "the portal refused", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto failed = run({"--vm", "dev1", "--yes"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, c.code);
    EXPECT_EQ(failed.error().message, c.message);
    ASSERT_TRUE(failed.error().data);
    EXPECT_EQ((*failed.error().data)["failed"], c.failed);
    EXPECT_EQ((*failed.error().data)["steps"].size(), c.steps_before);
    EXPECT_TRUE(fs::exists(journal_)) << "the next run resumes";
    if (c.message.starts_with("the VM did not confirm")) {
      EXPECT_EQ(kept_login("dev1")["password"], "old-password") << "the old password stays kept";
    }
    // Restores the fixture for the next case. The kept file is removed before it is written anew
    // because it may be the looping link, and remove deletes the link itself. Without the journal
    // the next run starts at the first part and does not resume.
    login_refused_ = false;
    fs::remove(vm_restore::kept_sql_login_path(root_, host_, "dev1", vm_restore::dev_login_kind()));
    keep_login("dev1", "old-password");
    fs::remove(journal_);
  }
  // The part's own state and hint lead; its data stays whole as the cause.
  login_refused_ = true;
  auto refused = run({"--only", "ruriva", "--yes"});
  ASSERT_FALSE(refused);
  // The part's error brings a state but no hint, so its state stands where part_failed would, and
  // the hint is the general one. steps is an empty array, not absent, when nothing was finished.
  EXPECT_EQ(*refused.error().data,
            (json{{"state", "ruriva_refused"},
                  {"hint", "Part of the regeneration did not finish; what was done stays. Running it again finishes it."},
                  {"failed", "ruriva"},
                  {"steps", json::array()},
                  {"cause", {{"state", "ruriva_refused"}}}}));
}

// A part the plan shows as skipped (a stopped VM, no container tool) is skipped with --yes too:
// nothing of it runs and it is never journaled.
TEST_F(RegenerateTest, APartThePlanSkipsIsSkippedWithYesAndNeverJournaled) {
  // Stopping the VM rules out only the password change, which needs the guest. The checkpoint is
  // still expected to be taken.
  host_.vms["dev1"].running = false;
  no_tool_ = true;
  auto done = run({"--vm", "dev1", "--yes"});
  ASSERT_TRUE(done) << done.error().message;
  const json steps = result()["data"]["steps"];
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0]["outcome"], "done");
  EXPECT_EQ(steps[1], (json{{"part", "sql_login"}, {"outcome", "skipped"}, {"why", "dev1 is not running"}, {"code", nullptr}}));
  EXPECT_EQ(steps[2]["why"], "none of docker, podman, oras is installed here");
  EXPECT_EQ(ruriva_logins_, 0);
  EXPECT_EQ(kept_login("dev1")["password"], "old-password");
  EXPECT_TRUE(host_.runs_with("tavrel-sql|").empty());
  // Skipped parts do not keep the run open: it counts as finished, and its journal is removed.
  EXPECT_FALSE(fs::exists(journal_));
}

TEST_F(RegenerateTest, JournalsOfAnotherVmKeepOnlyTheRurivaPartAndDamagedOnesAreIgnored) {
  fs::create_directories(config_);
  // All three parts are marked done, but for dev2. Only the Ruriva login belongs to the person and
  // not to a VM, so it alone may count for dev1.
  std::ofstream(journal_) << R"({"vm":"dev2","checkpoint":"old","done":["checkpoint","sql_login","ruriva"]})";
  auto done = run({"--vm", "dev1", "--yes"});
  ASSERT_TRUE(done) << done.error().message;
  const json steps = result()["data"]["steps"];
  EXPECT_FALSE(steps[0].contains("resumed"));
  EXPECT_FALSE(steps[1].contains("resumed"));
  // A resumed ruriva step has no project, tool or expiry: the journal records only that the part
  // is done, not what the login answered.
  EXPECT_EQ(steps[2], json::parse(R"({"outcome":"done","part":"ruriva","resumed":true})"));
  EXPECT_EQ(ruriva_logins_, 0);

  // A journal that does not parse as one, a part name in another case or of no part included,
  // is the empty journal: nothing of it is resumed.
  for (const char* damaged : {"not json", R"({"vm":"dev1","checkpoint":"c","done":["checkpoint","Ruriva"]})",
                              R"({"vm":"dev1","checkpoint":"c","done":["sql_login",1]})",
                              R"({"vm":7,"done":["ruriva"]})"}) {
    SCOPED_TRACE(damaged);
    std::ofstream(journal_, std::ios::trunc) << damaged;
    // Loaded directly and not through run(), so an empty result comes from the loader itself and
    // not from the filter by VM. One bad entry voids the whole journal, even where checkpoint
    // beside it is well formed.
    const Journal empty = load_regenerate_journal(config_);
    EXPECT_FALSE(empty.vm);
    EXPECT_FALSE(empty.checkpoint);
    EXPECT_TRUE(empty.done.empty());
  }
}

// Three refusals that must come before the first part: a development run, a lock held elsewhere
// and a lock file that cannot be opened. Each has its own message or state.
TEST_F(RegenerateTest, RefusesWhileADevelopmentRunGoesOnOrAnotherRegenerationHoldsTheLock) {
  running_ = {"shop", "tools"};
  auto running = run({"--vm", "dev1", "--yes"});
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().code, exit_code::kRefused);
  EXPECT_EQ(running.error().message, "a development run of shop, tools is going on: nothing changed");
  EXPECT_EQ((*running.error().data)["state"], "dev_running");
  // The development runs are looked at before the lock, so this refusal does not even create the
  // lock file.
  EXPECT_FALSE(fs::exists(config_ / "regenerate.lock"));
  // The plan can still be listed during a development run; it then names the products in running
  // and leaves the decision to the reader.
  auto plan = run({"--vm", "dev1"});
  EXPECT_EQ((*plan.error().data)["running"], json({"shop", "tools"}));
  running_.clear();

  fs::create_directories(config_);
  // Stands in for a second regeneration. The test keeps the lock in held while the command tries
  // for it.
  LockAttempt held = try_lock_file(config_ / "regenerate.lock");
  ASSERT_EQ(held.take, LockTake::kHeld);
  auto refused = run({"--vm", "dev1", "--yes"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  EXPECT_EQ((*refused.error().data)["state"], "regenerate_busy");
  EXPECT_EQ(checkpoints_taken(), 0u);
  EXPECT_FALSE(fs::exists(journal_));
  // Released so that the next run fails for the reason under test, opening the file, and not
  // because the lock is still held.
  held.lock.reset();

  // A lock file that cannot be opened is named as such, not as a lock that failed.
  fs::remove(config_ / "regenerate.lock");
  // A directory at the lock's path exists but cannot be opened as a lock file, which gives a
  // predictable system message.
  fs::create_directory(config_ / "regenerate.lock");
  auto unopened = run({"--vm", "dev1", "--yes"});
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().code, exit_code::kUnexpected);
  EXPECT_EQ(unopened.error().message, "cannot open the regenerate lock: Is a directory");
  EXPECT_EQ(checkpoints_taken(), 0u);
}

// The command itself reads the runs going on from the configuration folder's run files; a
// one-service site run uses the same developer login, so it counts as well.
TEST_F(RegenerateTest, TheCommandFindsTheDevelopmentRunsOfThisPc) {
  testing::FakeClock clock(500);
  auto run_going_on =
      create_run_file(dev_runs_dir(config_), RunStart{"shop", "dev1", std::nullopt}, {{"api", 8000, {}}}, clock);
  ASSERT_TRUE(run_going_on) << run_going_on.error().message;
  // Written after shop but expected before it in the message: the products are sorted and not
  // listed in the order their runs started.
  RunStart one_service{"billing", "dev1", std::nullopt};
  one_service.one_service = true;
  auto service_going_on = create_run_file(dev_runs_dir(config_), one_service, {{"billing", 8001, {}}}, clock);
  ASSERT_TRUE(service_going_on) << service_going_on.error().message;
  grammar::Command top("tavrel");
  grammar::Command command("regenerate");
  add_regenerate_grammar(command);
  top.with_subcommand(std::move(command));
  grammar::Parsed parsed;
  // Even ruriva alone, which does not touch the SQL login, is refused while a development run goes
  // on.
  const std::vector<std::string> words{"regenerate", "--only", "ruriva", "--yes"};
  ASSERT_FALSE(grammar::parse(top, words, parsed));
  Output out(out_text_, err_text_, true);
  const Env env = env_.build();
  testing::FakeRunner runner;
  Services services{clock, runner, curl_client_factory()};
  RunContext ctx{out, env, config_, services};
  // Calls the routed handler, which builds its own world, so the fixture's running_ list plays no
  // part here.
  auto refused = run_regenerate_command(*parsed.matches.subcommand(), ctx);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a development run of billing, shop is going on: nothing changed");
  EXPECT_EQ((*refused.error().data)["running"], json({"billing", "shop"}));
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(RegenerateTest, TheVmChoiceLooksAtTheVmsOnlyForTheVmParts) {
  // Ruriva alone needs no VM, not even a named one that does not exist.
  auto ruriva = choose_regenerate_vm(host_, root_, std::string("nope"), {Part::kRuriva});
  ASSERT_TRUE(ruriva);
  EXPECT_FALSE(ruriva->vm);
  // An empty list of parts means no part at all here and so no VM. The reading of empty as all
  // parts belongs to selected_parts, which comes earlier.
  auto nothing = choose_regenerate_vm(host_, root_, std::nullopt, {});
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->vm);
  // Two VMs and none named: pick_vm's refusal, as it gives it.
  auto several = choose_regenerate_vm(host_, root_, std::nullopt, {Part::kSqlLogin});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().message, pick_vm(root_, std::nullopt).error().message);
  // One VM part among the selected ones is enough to make the named VM count.
  auto named = choose_regenerate_vm(host_, root_, std::string("dev2"), {Part::kRuriva, Part::kCheckpoint});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->vm, "dev2");
}

TEST_F(RegenerateTest, WithoutAnyVmTheVmPartsAreSkippedAndRurivaStillRuns) {
  const fs::path empty_root = env_.temp().file("no-vms");
  grammar::Command command("regenerate");
  add_regenerate_grammar(command);
  auto chosen = choose_regenerate_vm(host_, empty_root, std::nullopt, selected_parts({}));
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(chosen->vm);
  // A VM named with --vm cannot be looked up without a root, so this is an error, unlike the case
  // above, where no VM is simply the answer.
  auto no_root = choose_regenerate_vm(host_, std::nullopt, std::string("dev1"), selected_parts({}));
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message, "no cache directory for the VMs on this PC");

  root_ = empty_root;
  auto done = run({"--yes"});
  // Having no VM is not a failure: the two VM parts are reported as skipped and the command still
  // succeeds.
  ASSERT_TRUE(done) << done.error().message;
  const json data = result()["data"];
  EXPECT_EQ(data["vm"], nullptr);
  EXPECT_EQ(data["steps"][0], json::parse(R"json({"code":null,"outcome":"skipped","part":"checkpoint",
                                              "why":"no local VM on this PC (tavrel vm up makes one)"})json"));
  EXPECT_EQ(data["steps"][2]["outcome"], "done");
  EXPECT_FALSE(fs::exists(journal_));
  EXPECT_EQ(ruriva_logins_, 1);
}

// Replaces the stubbed login with the real ruriva_login against a local TLS portal, to follow the
// credential from the portal's reply to the tool's input.
TEST_F(RegenerateTest, TheRurivaPartLogsTheToolInWithThePortalsRegistryCredential) {
  testing::TestCa ca;
  testing::LoopbackServer portal(ca);
  testing::FakeClock clock;
  // Stores a sign-in for this portal in the configuration folder that ruriva_login reads, so it
  // has to happen before the run.
  testing::sign_in_for_test(config_, ca, portal.url(), clock.unix_seconds());
  portal.on("POST", "/api/dev/ruriva-credential",
            testing::Reply{200, json{{"registry", "ruriva.lab.example"}, {"project", "dev-ann"}, {"pulls", {"shared"}},
                                     {"username", "robot$dev-ann"}, {"secret", "robot-secret-1"}, {"expires_at", 42}}
                                    .dump()});
  testing::FakeRunner tools;
  // oras is the only program on this runner, so the default choice, asked for with nullopt below,
  // must settle on it. The plan's own check still uses the fixture's container_tool, which also
  // answers oras.
  tools.add_program("oras", "/usr/bin/oras");
  tools.on_any("oras", testing::FakeAnswer::ok("Login Succeeded"));
  const Env env = env_.build();
  // Captures the local portal setup by reference, which holds because run() is called and finished
  // within this test.
  world_.ruriva_login = [&]() -> std::expected<json, CommandError> {
    auto login = TAVREL_TRY(ruriva_login(env, config_, tools, PortalHost{clock, curl_client_factory()}, std::nullopt));
    return login.second;
  };
  auto done = run({"--only", "ruriva", "--yes"});
  ASSERT_TRUE(done) << done.error().message;
  // The push target is put together from the reply's registry and project, and expires_at passes
  // through as it came, 42. The exact comparison also shows that the user name and the secret are
  // not in the step.
  EXPECT_EQ(result()["data"]["steps"][0],
            json::parse(R"({"expires_at":42,"images":"kept","outcome":"done","part":"ruriva","project":"dev-ann",
                            "push_to":"ruriva.lab.example/dev-ann/<image>:<tag>","tool":"oras"})"));
  ASSERT_EQ(tools.calls_to("oras").size(), 1u);
  // The secret reaches the tool on standard input, so it does not have to stand among the
  // arguments of the process.
  EXPECT_EQ(tools.calls_to("oras")[0].stdin_bytes, "robot-secret-1");
  EXPECT_EQ(out_text_.text().find("robot-secret-1"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::regenerate
