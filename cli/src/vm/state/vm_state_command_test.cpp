// `vm config`, `vm plan` and `vm apply` as their handlers run them against a loopback portal:
// what is written, what is asked of the portal, and the exit codes.

#include "cli/src/vm/state/vm_state_command.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/vm_fake/another_run.hpp"
#include "testing/vm_fake/vm_line.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Drives `vm config`, `vm plan` and `vm apply` in process through the parsed command line and
// checks the JSON answer, the exit code, the stored desired state and the requests the portal
// received. The fixture builds a new context for each run, so what one command leaves for the next
// is in files under the VM root, with sign-in kept in the config folder. A test scripts portal
// replies, may sign in or lay down a pulled image, then calls run() and reads data(), which holds
// the latest run alone.
const json kLines = {{"applications",
                      {{{"name", "quarlen"},
                        {"released", {{{"version", "2.4.0"}}}},
                        {"lines", {{"next", {{{"version", "2.5.0-next.3"}}}}}}}}}};

class VmStateCommandTest : public ::testing::Test {
 protected:
  // The folder is under the test's own home. It is set in the environment and also handed to the
  // context by run(), so both name the same root.
  VmStateCommandTest() : portal_(ca_) { env_.set("TAVREL_VM_DIR", root().string()); }

  std::filesystem::path root() const { return env_.home() / "vms-root"; }
  void sign_in() { testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds()); }

  // Runs one `vm` line with --json added. The captured output is cleared first, so data() cannot
  // read an earlier answer, while the error output accumulates over the runs of a test.
  Outcome run(std::vector<std::string> args) {
    args.push_back("--json");
    out_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    SystemVmRunner vm_runner(runner_, clock_);
    auto hypervisor = select_hypervisor(false, env, vm_runner);
    VmContext context{ctx, this->root(), vm_runner, *hypervisor};
    return testing::run_vm_line(std::move(args), context);
  }

  // Parses the last line of the output alone, since other lines may come before the answer:
  // "a\nb\n" loses its final newline, then "b" is parsed. Output without a JSON last line or
  // without a "data" key throws and fails the test.
  json data() const {
    std::string text = out_.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto at = text.rfind('\n');
    return json::parse(at == std::string::npos ? text : text.substr(at + 1)).at("data");
  }

  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : portal_.requests()) n += r.path == path;
    return n;
  }

  // Lays down what a pull leaves: the manifest with the given app versions, a disk of 10 bytes
  // (the number given to the manifest too) and the disk's marker with its hash. No digest file is
  // written, so a test that needs one adds it itself.
  void pull(const std::map<std::string, std::string>& apps) {
    json manifest = testing::valid_manifest("ws2025-core", testing::kQcow2Sha, 10);
    manifest["apps"] = apps;
    const auto path = image_manifest_path(root(), "ws2025-core");
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << manifest.dump();
    const auto disk = image_disk_path(root(), "ws2025-core", true, testing::kQcow2Sha);
    std::ofstream(disk) << std::string(10, 'q');
    std::ofstream(disk_marker_path(disk)) << testing::kQcow2Sha;
  }

  // A missing file gives a marker text instead of an error, so the comparison itself fails and
  // shows what happened.
  std::string desired_file() const {
    auto text = read_file_text(root() / "desired" / "dev1.json");
    return text ? *text : std::string("<missing>");
  }

  // Members are built in declaration order: the portal takes the CA in its constructor, so the CA
  // must stay above it.
  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(VmStateCommandTest, ConfigSetThenShowAndRefusalsLeaveTheFileAlone) {
  sign_in();
  portal_.on("GET", "/api/devvm/lines", Reply{200, kLines.dump()});
  ASSERT_TRUE(run({"config", "set", "dev1", "--app", "quarlen=next", "--memory", "8"}));
  // No name is given here: dev1 is the one VM with a desired state, so it is chosen.
  ASSERT_TRUE(run({"config", "show"}));
  json d = data();
  EXPECT_EQ(d["desired"], (json{{"apps", {{"quarlen", "next"}}}, {"memory_gib", 8}}));
  // A desired state alone makes no VM: without a VM record there is nothing current to show.
  EXPECT_TRUE(d["current"].is_null());
  // The offer is one flat list per app, the released versions before the builds of its lines.
  EXPECT_EQ(d["catalog"]["offered"], (json{{"quarlen", {"2.4.0", "2.5.0-next.3"}}}));
  const std::string stored = desired_file();

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  // The large numbers probe overflow. 4294967296 is 2^32, one more than 32 bits hold.
  // 18014398509481988 GiB is 2^54 + 4; times 1024 it is 2^64 + 4096, which would wrap to a
  // plausible 4096 MiB if the bound were checked after the conversion. Malformed or unoffered
  // values give code 2, an unknown VM or a bad name code 5.
  const std::vector<Case> cases = {
      {"memory 0", {"config", "set", "dev1", "--memory", "0"}, 2},
      {"not offered", {"config", "set", "dev1", "--app", "quarlen=9.0"}, 2},
      {"cpus too large", {"config", "set", "dev1", "--cpus", "4294967296"}, 2},
      {"cpus too large with no VM to choose", {"config", "set", "--cpus", "4294967296"}, 2},
      {"memory that wraps in MiB", {"config", "set", "dev1", "--memory", "18014398509481988"}, 2},
      {"memory above the bound", {"config", "set", "dev1", "--memory", "16385"}, 2},
      {"show of an unknown VM", {"config", "show", "other"}, 5},
      {"set of an invalid new name", {"config", "set", "9lives"}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, c.code);
    // The raw text is compared, so even a rewrite with the same values in another layout would
    // fail.
    EXPECT_EQ(desired_file(), stored);
  }

  // The portal refuses: the pin is kept unchecked and the answer says why.
  portal_.on("GET", "/api/devvm/lines", Reply{500, "{}"});
  // The same pin ended with code 2 above, when the portal could list its versions. With no list to
  // check against, it is stored.
  ASSERT_TRUE(run({"config", "set", "dev1", "--app", "quarlen=9.0"}));
  EXPECT_EQ(data()["catalog"]["checked"], false);
  EXPECT_TRUE(data()["catalog"]["why"].is_string());
  EXPECT_EQ(data()["desired"]["apps"]["quarlen"], "9.0");
}

// A `config set` beside another run that holds the VM (a second `config set`, an `apply`) waits
// for it and merges into what that run wrote: both choices are kept.
TEST_F(VmStateCommandTest, ConfigSetBesideAnotherRunKeepsBothChoices) {
  sign_in();
  portal_.on("GET", "/api/devvm/lines", Reply{200, kLines.dump()});
  ASSERT_TRUE(run({"config", "set", "dev1", "--windows", "ws2025-core"}));
  // Holds the VM's lock as another run would, until release() below.
  auto other = testing::held_by_another_run(root(), "dev1");
  ASSERT_TRUE(other) << other.error().message;
  std::atomic<bool> done{false};
  // The set runs on its own thread because it blocks on the lock. Until join(), that thread alone
  // may use run() and the captured output, which the fixture does not guard.
  std::thread set([&] {
    EXPECT_TRUE(run({"config", "set", "dev1", "--memory", "16"}));
    done = true;
  });
  // Time enough for a set that ignores the lock to finish and be caught. A slow machine can hide
  // such a mistake but cannot make a correct set fail here.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "config set wrote while another run held the VM";
  // The other run writes its own choice over what it read before, then lets go.
  ASSERT_TRUE(write_state_file(root() / "desired" / "dev1.json", R"({"cpus": 8, "windows": "ws2025-core"})"));
  // The release must follow the write: the waiting set reads the file once it has the lock, and
  // has to find cpus 8 there.
  other->release();
  set.join();
  ASSERT_TRUE(run({"config", "show", "dev1"}));
  // cpus comes from the other run, memory_gib from the waiting set and windows from both. A set
  // that had read the file before waiting would have lost cpus. The file has no apps, yet the
  // answer shows an empty object.
  EXPECT_EQ(data()["desired"], (json{{"apps", json::object()}, {"cpus", 8}, {"memory_gib", 16}, {"windows", "ws2025-core"}}));
}

TEST_F(VmStateCommandTest, PlanAsksThePortalOnlyForLinesAndPublishedImages) {
  // Signed out, nothing pulled, a version pin: no request at all.
  ASSERT_TRUE(run({"config", "set", "dev1", "--app", "quarlen=2.4.0"}));
  ASSERT_TRUE(run({"plan", "dev1"}));
  // With no image on this PC the plan stops at the pull, before any question about versions or the
  // registry.
  EXPECT_EQ(data()["action"], "needs_pull");
  EXPECT_TRUE(portal_.requests().empty());

  // Signed in with a pulled image: one image-tags request, still no lines request.
  sign_in();
  // The image holds exactly the pinned 2.4.0, so the VM can be created from it.
  pull({{"quarlen", "2.4.0"}});
  portal_.on("GET", "/api/devvm/lines", Reply{200, kLines.dump()});
  // The reply is valid but lists another variant only, so the registry's state for ws2025-core
  // stays unknown and the plan still succeeds.
  portal_.on("GET", "/api/devvm/images",
             Reply{200, json{{"images", {{{"variant", "other"}, {"found", true}}}}, {"generated_at", "x"}}.dump()});
  ASSERT_TRUE(run({"plan", "dev1"}));
  EXPECT_EQ(data()["action"], "create");
  EXPECT_EQ(data()["image"]["registry"], "unknown");
  EXPECT_EQ(data()["image"]["registry_why"], "the portal did not answer for ws2025-core");
  // Being signed in is no reason to ask for the lines: 2.4.0 is already an exact version.
  EXPECT_EQ(requests_to("/api/devvm/lines"), 0u);
  EXPECT_EQ(requests_to("/api/devvm/images"), 1u);

  // A next pin asks the lines once and resolves to its build.
  ASSERT_TRUE(run({"plan", "dev1", "--app", "quarlen=next"}));
  EXPECT_EQ(requests_to("/api/devvm/lines"), 1u);
  EXPECT_EQ(data()["apps"][0]["to"], "2.5.0-next.3");
  EXPECT_EQ(data()["apps"][0]["choice"], "next");
  // The pulled image has 2.4.0 and the choice now resolves to 2.5.0-next.3, so this image no
  // longer serves.
  EXPECT_EQ(data()["action"], "needs_image");
  // The hypothetical choice was not saved.
  EXPECT_NE(desired_file().find("2.4.0"), std::string::npos);

  // A malformed choice is a usage error.
  auto outcome = run({"plan", "dev1", "--app", "quarlen"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 2);
}

TEST_F(VmStateCommandTest, PlanComparesThePulledImageByTheDigestItsPullRecorded) {
  ASSERT_TRUE(run({"config", "set", "dev1", "--memory", "8"}));
  sign_in();
  pull({});
  const std::string ours = "sha256:" + std::string(64, 'a');
  const std::string theirs = "sha256:" + std::string(64, 'b');
  // The pulled image was built at 2026-12-01T10:00:00Z.
  struct Case {
    const char* what;
    std::optional<std::string> recorded;  // manifest.digest's text; none when absent
    std::string published;
    std::string pushed_at;
    std::string registry;
  };
  // Equal digests mean the same image whatever the push time. Otherwise the push time is set
  // against the build time: 2 December is newer, 1 November is older than the pulled image. The
  // last case records and publishes the same text, yet "sha256:AA" is no full digest, so it does
  // not count as a match and the time decides.
  const std::vector<Case> cases = {
      {"the same image, pushed later", ours + "\n", ours, "2026-12-02T00:00:00Z", "same"},
      {"the same image, pushed earlier", ours + "\n", ours, "2026-11-01T00:00:00Z", "same"},
      {"another image, pushed later", ours + "\n", theirs, "2026-12-02T00:00:00Z", "newer"},
      {"another image, pushed earlier", ours + "\n", theirs, "2026-11-01T00:00:00Z", "pulled_newer"},
      {"no digest recorded", std::nullopt, ours, "2026-12-02T00:00:00Z", "newer"},
      {"a recorded text of another form", "sha256:AA\n", "sha256:AA", "2026-12-02T00:00:00Z", "newer"},
  };
  const auto recorded = image_digest_path(root(), "ws2025-core");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's digest must go, or the case without one would read it. Removing a file
    // that is not there is no error.
    std::filesystem::remove(recorded);
    if (c.recorded) std::ofstream(recorded) << *c.recorded;
    portal_.on("GET", "/api/devvm/images",
               Reply{200, json{{"images",
                                {{{"variant", "ws2025-core"}, {"found", true}, {"digest", c.published},
                                  {"pushed_at", c.pushed_at}}}},
                               {"generated_at", "x"}}
                              .dump()});
    ASSERT_TRUE(run({"plan", "dev1"}));
    EXPECT_EQ(data()["image"]["registry"], c.registry);
  }
}

TEST_F(VmStateCommandTest, ApplyWithoutYesRefusesAndNothingToDoAnswersNotApplied) {
  pull({{"quarlen", "2.4.0"}});
  // Set without options gives dev1 a desired state with no choices, so later any existing VM
  // setting agrees with it.
  ASSERT_TRUE(run({"config", "set", "dev1"}));
  auto outcome = run({"apply", "dev1"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 5);
  EXPECT_EQ(outcome.error().message, "dev1 would be created: not done without --yes");
  // The refusal carries the plan as its data, so a caller can see what --yes would do.
  EXPECT_EQ((*outcome.error().data)["action"], "create");
  EXPECT_TRUE(portal_.requests().empty());

  VmRecord record;
  record.name = "dev1";
  record.variant = "ws2025-core";
  record.memory_mib = 8192;
  record.cpus = 4;
  record.apps = {{"quarlen", "2.4.0"}};
  // The lock is a temporary that lives to the end of this statement: the record is written under
  // it, and it is free again before the runs below.
  ASSERT_TRUE(write_vm_record(lock_vm(root(), record.name).value(), root(), record));
  // With the record in place there is no work to confirm, so the answer is the same with and
  // without --yes.
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    ASSERT_TRUE(yes ? run({"apply", "dev1", "--yes"}) : run({"apply", "dev1"}));
    EXPECT_EQ(data()["applied"], false);
    EXPECT_EQ(data()["plan"]["action"], "nothing");
  }
}

}  // namespace
}  // namespace tavrel
