// The in-site run in-process: a real checkout of the catalogue's Node app, the VM world's
// connection batch answered by marker, and a guest whose scripts act on a real folder that
// stands in for the VM's copy of the service.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/dev/site/site.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/build_dirs.hpp"
#include "testing/git_fixture.hpp"
#include "testing/ssh_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::dev_site {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two steps' answers in one text: each step's own line comes first, then a
// "step|<name>|ok|<number>|" line that closes it. The site batch script is matched by its marker
// and gets this text whatever its input holds, so checks on the batch read the recorded input
// instead.
constexpr const char* kBatchAnswer =
    "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
    "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-frontend.yml|W3SVC\nstep|route:0|ok|9|\n";

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// "", so an expected content fails as a mismatch and not with an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A guest whose scripts work on `root`, the VM's copy of the service's folder: the listing,
// the copies and the deletions are real; Node, the install and the process are played.
class FolderGuest final : public GuestChannel {
 public:
  // The folder must exist before the first "prepare", because the recursive listing throws on a
  // missing root.
  explicit FolderGuest(fs::path root) : root_(std::move(root)) { fs::create_directories(root_); }

  // The first "prepare" sets this, so a later run against the same guest is told that Node is
  // present.
  bool node_present = false;
  // Written by "deps" and echoed by "prepare". It outlives a run, which is what lets a second run
  // find its install already done.
  std::string stamp;     // what the VM recorded of its last install
  int installs = 0;
  std::string npmrc;  // the npm configuration of the last install
  int polls = 0;
  // Compared with the poll number: with 1, poll 1 answers alive and poll 2 answers dead.
  int alive_polls = 1000;  // polls that find the process alive
  bool listening = true;
  // When not empty, "start" answers with this name in place of a process id.
  std::string busy;        // a process holding the port
  std::string log_line;    // what the service logs at each poll, when not "line <poll>"
  std::string deps_answer = "insite|deps|installed\n";
  // When false, "stop" still answers, but with a "stopped" line that lacks the "stop|done"
  // confirmation.
  bool stop_confirms = true;
  std::vector<std::string> actions;
  std::string stop_script;  // the last stop script, which names the guest folder
  // Called with the poll's number before that poll's answer is built, so a change made here to the
  // checkout falls between two looks of the watch.
  std::function<void(int)> on_poll;

  // Plays one guest script. The action is taken from the script's first line, recorded in
  // `actions` in call order, and answered with the "insite|..." lines of that action. An action
  // not listed here is recorded and gets an empty answer, as "delete" does.
  std::expected<GuestAnswer, std::string> run_script(std::string_view script,
                                                     const std::optional<StandardInput>& given_input) override {
    const std::optional<std::string> input = given_input ? std::optional(given_input->bytes()) : std::nullopt;
    // The action starts after the first 18 characters of the first line and runs to the line's
    // end. A script shorter than that throws out of substr, so a changed script header shows up
    // here first.
    const std::string action(script.substr(18, script.find('\n') - 18));
    actions.push_back(action);
    std::string answer;
    if (action == "prepare") {
      answer = node_present ? "insite|node|present\n" : "insite|node|installed\n";
      node_present = true;
      // The stamp goes out before the file listing, together with whether node_modules exists, as
      // the words True or False. On a fresh guest the line is "insite|deps||False".
      answer += "insite|deps|" + stamp + "|" + (fs::exists(root_ / "node_modules") ? "True" : "False") + "\n";
      // Installed packages are left out of the listing. Listed, they would look like files that
      // only the VM has, which the mirror deletes.
      for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (entry.is_regular_file() && entry.path().string().find("node_modules") == std::string::npos)
          answer += "insite|file|" + fs::relative(entry.path(), root_).generic_string() + "\n";
    } else if (action == "deps") {
      ++installs;
      // The npm configuration arrives on standard input and not in the script text; an install
      // without input leaves this empty.
      npmrc = input.value_or("");
      // The stamp is cut out of the script itself: the search text "-Value '" is 8 characters
      // long, so the value starts at `at + 8` and ends before the next quote. A script without
      // that text would break the cut.
      const auto at = script.find("-Value '");
      stamp = std::string(script.substr(at + 8, script.find('\'', at + 8) - at - 8));
      // The folder alone is enough to make the next "prepare" answer True; no package is put in
      // it.
      fs::create_directories(root_ / "node_modules");
      answer = deps_answer;
    } else if (action == "start") {
      answer = busy.empty() ? "insite|started|4242\n" : "insite|busy|" + busy + "\n";
    } else if (action == "poll") {
      ++polls;
      if (on_poll) on_poll(polls);
      answer = fmt::format("insite|poll|{}|{}|10\ninsite|log|{}\n", polls <= alive_polls ? "True" : "False",
                           listening ? "True" : "False", log_line.empty() ? fmt::format("line {}", polls) : log_line);
    } else if (action == "stop") {
      stop_script = script;
      answer = stop_confirms ? "insite|stop|done\n" : "insite|stopped|4242\n";
    } else if (action == "delete") {
      std::istringstream lines(input.value_or(""));
      // Paths come one per line, relative to the root. fs::remove ignores a path that is already
      // gone, but throws on a folder that still holds something.
      for (std::string line; std::getline(lines, line);) fs::remove(root_ / line);
    }
    return GuestAnswer(std::move(answer));
  }

  std::expected<void, std::string> send_files(const std::vector<std::string>& paths, const fs::path& pc_folder,
                                              std::string_view) override {
    // The same path is sent again after each edit, so the copy has to overwrite; without that
    // option copy_file fails on the second send. Parent folders are made first because the guest
    // may not have them yet.
    for (const auto& path : paths) {
      fs::create_directories((root_ / path).parent_path());
      fs::copy_file(pc_folder / path, root_ / path, fs::copy_options::overwrite_existing);
    }
    return {};
  }

 private:
  fs::path root_;
};

// Holds what outlives a single run: the checkout, the guest folder, the hypervisor's record of
// scripts and the output text. Each call of run() builds a fresh world around them, so calling it
// twice shows what a second run finds. Counters and output add up across runs unless the test
// resets them.
struct InSiteRun : ::testing::Test {
  testing::EnvBuilder env_builder;
  fs::path checkout;
  fs::path service_dir;
  fs::path vm_root;
  testing::FakeHypervisor hv;
  testing::FakeClock clock;
  StringWriter out_text, err_text;
  // Declared after env_builder because its initializer takes the folder from env_builder's
  // temporary directory.
  FolderGuest guest{env_builder.temp().file("guest")};
  // Used only while `stop` is empty. The comparison is with guest.polls, which keeps counting
  // across runs, so a test sets that back to 0 before it runs again.
  int stop_after_polls = 3;
  // Another guest than `guest`, and another stop request (asked once a watch cycle).
  std::function<std::unique_ptr<GuestChannel>()> make_guest;
  // When set, it replaces the poll count as the reason to end the run.
  std::function<bool()> stop;

  InSiteRun() {
    env_builder.inherit("PATH");
    env_builder.set("TAVREL_CATALOG", "builtin");
    testing::set_git_identity(env_builder);
    checkout = testing::make_project_clone(env_builder, "frontend", env_builder.temp().file("frontend"));
    testing::git_in(checkout, env_builder.build(),
                    {"remote", "set-url", "origin", "https://gitlab.com/lab/tavrelng/tavrelng.git"});
    service_dir = checkout / "apps" / "frontend";
    fs::create_directories(service_dir / "src");
    fs::create_directories(service_dir / "node_modules" / "left");
    std::ofstream(service_dir / "package-lock.json") << R"({"lockfileVersion":3})";
    std::ofstream(service_dir / "src" / "main.ts") << "console.log(1)\n";
    // Bait: the tests check that this file never turns up in the guest, although it lies inside
    // the mirrored folder.
    std::ofstream(service_dir / "node_modules" / "left" / "index.js") << "never sent\n";
    vm_root = env_builder.temp().file("vms-root");
    // The run finds the VM by this record under vm_root, and its name matches the key in hv.vms
    // below.
    fs::create_directories(vm_root / "vms" / "dev1");
    std::ofstream(vm_root / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    env_builder.cwd(checkout);
    hv.vms["dev1"] = testing::FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};
    // The canned release answer. Its "true" and "W3SVC" come back in the result record as
    // `removed` and `started_services`.
    hv.on_guest("dev-site|released|", std::string("dev-site|released|true|W3SVC\n"));
    hv.on_guest("dev-site-sqlfw|absent|", std::string("dev-site-sqlfw|absent|\n"));
    hv.on_guest("# tavrel dev: a batch of steps", std::string(kBatchAnswer));
  }

  // Runs the command in-process with the fixture's state. `release` and `run` exclude each other,
  // so release = true asks for the teardown alone.
  Outcome run(bool release = false, bool reinstall = false) {
    DevArgs args;
    args.service = "frontend";
    args.target = DevTarget::kSite;
    args.in_site = true;
    args.run = !release;
    args.release = release;
    args.reinstall_deps = reinstall;
    const Env env = env_builder.build();
    LocalRunner runner(env);
    // Nothing answers: no share runs, and the connection reaches nothing on this PC.
    struct NoHttp final : HttpClientFactory {
      std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
        struct Client final : HttpClient {
          std::expected<HttpResponse, TransportError> send(const HttpRequest&) override {
            return std::unexpected(TransportError{"Couldn't connect to server", {}});
          }
          std::expected<HttpResponseHead, TransportError> stream(const HttpRequest&, const HeadSink&,
                                                                 const ChunkSink&) override {
            return std::unexpected(TransportError{"Couldn't connect to server", {}});
          }
        };
        return std::make_shared<Client>();
      }
    } no_http;
    Services services{clock, runner, no_http};
    Output out(out_text, err_text, true);
    RunContext ctx{out, env, env_builder.config_dir(), services};
    SiteRunWorld world;
    world.hypervisor = &hv;
    world.vm_root = vm_root;
    // A fixed registry, so the npm configuration handed to the install can be checked by its first
    // line.
    world.npm_proxy_registry = [](const std::vector<devkit::Dependency>&) -> std::expected<std::optional<std::string>, CommandError> {
      return std::optional<std::string>("https://npm.lab.test/");
    };
    world.stop_requested = [this] { return stop ? stop() : guest.polls >= stop_after_polls; };
    world.open_guest = [this](const std::string&) -> std::unique_ptr<GuestChannel> {
      if (make_guest) return make_guest();
      // The world takes ownership of the channel it opens, but `guest` belongs to the fixture and
      // is inspected after the run. This wrapper is what gets destroyed; it only forwards to the
      // guest by reference.
      struct Borrowed final : GuestChannel {
        GuestChannel& inner;
        explicit Borrowed(GuestChannel& g) : inner(g) {}
        std::expected<GuestAnswer, std::string> run_script(std::string_view s,
                                                           const std::optional<StandardInput>& given_i) override {
          return inner.run_script(s, given_i);
        }
        std::expected<void, std::string> send_files(const std::vector<std::string>& p, const fs::path& f,
                                                    std::string_view g) override {
          return inner.send_files(p, f, g);
        }
      };
      return std::make_unique<Borrowed>(guest);
    };
    return run_dev_service(args, ctx, world);
  }

  // The JSON records the run wrote, one per line.
  std::vector<json> records() const {
    std::vector<json> all;
    // Both streams are read, because a record may be on either. Lines that do not begin with a
    // brace are skipped as plain text; one that does and is not valid JSON throws.
    std::istringstream lines(out_text.text() + err_text.text());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line.front() == '{') all.push_back(json::parse(line));
    return all;
  }
  // Keeps the order of writing, so index 0 is the earliest record since the output was last
  // cleared.
  std::vector<json> keyed(std::string_view key) const {
    std::vector<json> found;
    for (const auto& r : records())
      if (r.value("key", "") == key) found.push_back(r);
    return found;
  }
  // Gives the first result record, so the output has to be cleared between runs to read the later
  // one. With none it gives null, and a lookup in that yields null again, which fails the
  // comparison instead of crashing.
  json result() const {
    for (const auto& r : records())
      if (r.value("type", "") == "result") return r;
    return nullptr;
  }
  fs::path guest_file(std::string_view relative) const { return env_builder.temp().file("guest") / relative; }
};

// Three polls drive the first run: the edit happens at poll 1, the deletion at poll 2, and poll 3
// meets the default stop count. Two more runs against the same guest then show when the install is
// skipped and when it is repeated.
TEST_F(InSiteRun, MirrorsEditsAndDeletionsThenPutsTheSiteBack) {
  // Placed before the run, so the first "prepare" lists a file that the checkout lacks.
  std::ofstream(guest_file("stale.js")) << "only the VM had this\n";
  guest.on_poll = [this](int poll) {
    if (poll == 1) std::ofstream(service_dir / "src" / "main.ts") << "console.log(2)\n";
    if (poll == 2) fs::remove(service_dir / "src" / "main.ts");
  };
  auto ran = run();
  ASSERT_TRUE(ran) << ran.error().message << "\n" << err_text.text();
  EXPECT_EQ(*ran, 0);
  EXPECT_FALSE(fs::exists(guest_file("stale.js"))) << "the first mirror deletes what only the VM has";
  EXPECT_FALSE(fs::exists(guest_file("src/main.ts"))) << "a deletion here reaches the VM";
  EXPECT_FALSE(fs::exists(guest_file("node_modules/left/index.js")));
  EXPECT_EQ(read_file(guest_file("package-lock.json")), R"({"lockfileVersion":3})");
  EXPECT_EQ(guest.installs, 1);
  // rfind with position 0 matches only at the start, so the registry must be the configuration's
  // first line.
  EXPECT_EQ(guest.npmrc.rfind("registry=https://npm.lab.test/\n", 0), 0u) << guest.npmrc;
  ASSERT_EQ(keyed("dev.in_site.node").size(), 1u);
  EXPECT_EQ(keyed("dev.in_site.node")[0]["args"]["installed"], true);
  EXPECT_EQ(keyed("dev.in_site.ready").size(), 1u);

  const json data = result()["data"];
  EXPECT_EQ(data["mode"], "in_site");
  EXPECT_EQ(data["guest_dir"], "C:\\src\\tavrelng.git\\apps\\frontend");
  EXPECT_EQ(data["browse"], "https://site.tavrel.internal/ng/");
  // The first full mirror is not counted, or this would be 3.
  EXPECT_EQ(data["syncs"], 2) << "the edit, then the deletion";
  EXPECT_EQ(data["released"]["removed"], true);
  // The route leads to the VM's own loopback and SQL Server's port is never opened for it.
  const auto batches = hv.runs_with("# tavrel dev: a batch of steps");
  // Exactly one batch means the later edit and deletion did not touch the site again.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(batches[0].input.value_or("").find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(batches[0].input.value_or("").find("sql_firewall"), std::string::npos);
  EXPECT_EQ(guest.actions.back(), "stop");

  // A second run finds Node and the dependencies as they were.
  std::ofstream(service_dir / "src" / "main.ts") << "console.log(3)\n";
  // Left at its old value of 3, the count would satisfy the stop request as soon as the second run
  // asks.
  guest.polls = 0;
  guest.on_poll = nullptr;
  out_text.clear();
  err_text.clear();
  ASSERT_TRUE(run());
  // The counter covers both runs, so 1 means that the second run installed nothing.
  EXPECT_EQ(guest.installs, 1);
  EXPECT_EQ(keyed("dev.in_site.node")[0]["args"]["installed"], false);
  ASSERT_EQ(keyed("dev.in_site.deps").size(), 1u);
  EXPECT_EQ(keyed("dev.in_site.deps")[0]["args"]["installed"], false);
  EXPECT_EQ(read_file(guest_file("src/main.ts")), "console.log(3)\n");

  // A changed lockfile installs again.
  std::ofstream(service_dir / "package-lock.json") << R"({"lockfileVersion":3,"packages":{}})";
  guest.polls = 0;
  ASSERT_TRUE(run());
  // The stamp that the guest kept no longer matches the new lockfile, although node_modules is
  // still there.
  EXPECT_EQ(guest.installs, 2);
}

// Covers endings that come from the guest and not from a stop request. Each must leave "stop" as
// the last action and exactly one more release of the route.
TEST_F(InSiteRun, EveryEndingStopsTheProcessAndReleasesTheRoute) {
  struct Case {
    const char* name;
    int alive_polls;
    std::string busy;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"the process ends by itself", 1, "", exit_code::kPathUnreachable, "frontend ended in the VM: line 1 | line 2"},
      {"the port is taken", 1000, "node", exit_code::kUnexpected,
       "port 4200 is taken in the VM (node): its own service still runs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hypervisor's record grows over the cases, so the count is taken before the run and
    // compared afterwards.
    const std::size_t releases = hv.runs_with("dev-site|released|").size();
    guest.actions.clear();
    guest.polls = 0;
    guest.alive_polls = c.alive_polls;
    guest.busy = c.busy;
    // High enough that the stop request never ends the run before the failure does.
    stop_after_polls = 1000;
    auto ran = run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(testing::whole(ran.error().message), c.message);
    EXPECT_EQ(guest.actions.back(), "stop");
    EXPECT_EQ(hv.runs_with("dev-site|released|").size(), releases + 1);
  }
  // The process holding the port and the service's last log lines are the guest's words.
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    // Both routes for guest text are tried with each row: the case with a process holding the port
    // carries it as the process name, the other one in its log lines.
    for (const Case& c : cases) {
      guest.polls = 0;
      guest.alive_polls = c.alive_polls;
      guest.busy = c.busy.empty() ? "" : row.text;
      guest.log_line = row.text;
      auto ran = run();
      ASSERT_FALSE(ran);
      EXPECT_EQ(testing::guest_line_in(testing::shown_failure(ran.error())), "") << c.name;
    }
  }
}

TEST_F(InSiteRun, AFailedInstallOrAnUnconfirmedStopIsNoSuccess) {
  // A failed install ends the run before the site changes, with the install log's lines.
  guest.deps_answer = "insite|log|npm ERR! 404 left-pad\ninsite|deps|failed|1\n";
  // The run has to fail while the site is untouched: the install comes before the connection
  // batch, which is why no batch is recorded below.
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, exit_code::kIncomplete);
  EXPECT_EQ(failed.error().message, "npm ci failed in the VM");
  EXPECT_EQ(failed.error().data.value_or(json())["log"], json::array({"npm ERR! 404 left-pad"}));
  EXPECT_TRUE(hv.runs_with("# tavrel dev: a batch of steps").empty());

  // A stop the guest does not confirm makes the run's end a failure, the route still released;
  // the hint that finishes the job is the in-site release.
  guest.deps_answer = "insite|deps|installed\n";
  guest.stop_confirms = false;
  auto unconfirmed = run();
  ASSERT_FALSE(unconfirmed);
  // Only the start of the message is compared, since the guest's own detail follows it.
  EXPECT_TRUE(unconfirmed.error().message.starts_with("frontend on VM dev1: could not stop the guest server: "))
      << unconfirmed.error().message;
  EXPECT_NE(unconfirmed.error().message.find("guest did not confirm shutdown"), std::string::npos)
      << unconfirmed.error().message;
  EXPECT_EQ(unconfirmed.error().next, "tavrel dev frontend --target site --vm dev1 --release --in-site");
  // One release over both runs: the failed install had no route to take back, so this one belongs
  // to the unconfirmed stop.
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
}

TEST_F(InSiteRun, AServiceThatNeverListensFailsAfterFiveMinutes) {
  guest.listening = false;
  // The default of 3 polls would end the run normally long before the time limit.
  stop_after_polls = 100000;
  auto ran = run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, exit_code::kUnexpected);
  EXPECT_EQ(ran.error().message, "frontend does not listen on port 4200 in the VM after 300 s");
  // One poll a second of the watch's clock from 0 s on; the one at 301 s is the first past 300 s.
  EXPECT_EQ(guest.polls, 302);
  EXPECT_EQ(guest.actions.back(), "stop");
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
}

TEST_F(InSiteRun, ReleaseStopsFromNamesAlone) {
  auto ran = run(true);
  ASSERT_TRUE(ran) << ran.error().message;
  // The whole list is compared, so a release that first prepared, listed or polled the guest would
  // fail here.
  EXPECT_EQ(guest.actions, std::vector<std::string>{"stop"});
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
  // The folder is worked out from the catalogue's names, and it is the same one that a run reports
  // as guest_dir.
  EXPECT_NE(guest.stop_script.find("'C:\\src\\tavrelng.git\\apps\\frontend'"), std::string::npos);
  // The answer is the release record of any service's release.
  const json released = result();
  EXPECT_EQ(released["data"]["mode"], "host_proxy");
  EXPECT_EQ(released["data"]["action"], "release");
  EXPECT_EQ(released["data"]["removed"], true);
  EXPECT_EQ(released["data"]["started_services"], json::array({"W3SVC"}));
  EXPECT_EQ(released["data"]["file"], "tavrel-dev-frontend.yml");
}

// The same run over a real SSH guest channel: a loopback sshd whose powershell and tar are
// the kit's stand-ins for the VM, acting on a temporary guest folder.
struct InSiteOverSsh : InSiteRun {
  // Member order matters: sshd is given this path when it is built, and ssh_runner is built from
  // ssh_env. The base constructor has already finished by then, so ssh_env includes what it set.
  fs::path guest_root = env_builder.temp().file("vm");
  testing::LoopbackSshd sshd{testing::LoopbackSshd::Options{
      true, fs::path(testing::source_dir()) / "testing/fake_programs/in_site_guest", {"GUEST_ROOT=" + guest_root.string()}}};
  fs::path wrapper_dir = env_builder.temp().file("ssh-bin");
  Env ssh_env = env_builder.build();
  LocalRunner ssh_runner{ssh_env};
  // Counts calls of the stop request, the only clock these tests have for placing an edit. It must
  // go back to 0 before another run.
  int cycles = 0;

  // Installs the SSH channel in place of the folder guest. That guest is then never polled and its
  // count stays 0, so the default stop request would never come true: each test here has to set
  // `stop`.
  InSiteOverSsh() {
    fs::create_directories(guest_root);
    sshd.write_ssh_wrapper(wrapper_dir, "vm", "dead");
    make_guest = [this]() -> std::unique_ptr<GuestChannel> {
      return std::make_unique<SshGuestChannel>(ssh_runner, (wrapper_dir / "ssh").string(), "vm",
                                               std::vector<std::string>{});
    };
  }
  // The guest folder C:\src\tavrelng.git\apps\frontend, laid out below guest_root in place of the
  // drive.
  fs::path in_vm(std::string_view relative) const {
    return guest_root / "src" / "tavrelng.git" / "apps" / "frontend" / relative;
  }
  // Counts line ends, so a file that was never written counts as 0 events.
  std::size_t lines_of(std::string_view file) const {
    const std::string text = state(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Reads one of the files in which the guest programs note what they did; absent means "".
  std::string state(std::string_view file) const {
    const fs::path path = guest_root / "state" / file;
    return fs::exists(path) ? read_file(path) : "";
  }
};

TEST_F(InSiteOverSsh, TheMirrorEditsAndDeletionsLandInTheGuestFolder) {
  fs::create_directories(in_vm("old"));
  std::ofstream(in_vm("old/stale.js")) << "only the VM had this\n";
  // The edit at call 2 and the deletion at call 4 leave a cycle between them, so each becomes a
  // sync of its own. Made in the same cycle, they could cancel out and the count of 2 would not
  // hold. The seventh call ends the run.
  stop = [this] {
    ++cycles;
    if (cycles == 2) std::ofstream(service_dir / "src" / "main.ts") << "console.log(2)\n";
    if (cycles == 4) fs::remove(service_dir / "src" / "main.ts");
    return cycles > 6;
  };
  auto ran = run();
  ASSERT_TRUE(ran) << ran.error().message << "\n" << err_text.text();
  EXPECT_FALSE(fs::exists(in_vm("old/stale.js")));
  EXPECT_FALSE(fs::exists(in_vm("src/main.ts")));
  EXPECT_FALSE(fs::exists(in_vm("node_modules/left/index.js")));
  EXPECT_EQ(read_file(in_vm("package-lock.json")), R"({"lockfileVersion":3})");
  EXPECT_EQ(result()["data"]["syncs"], 2);
  EXPECT_EQ(state("stops"), "stop\n");
  EXPECT_EQ(lines_of("installs"), 1u);

  // Unchanged lockfiles skip the install; the edit made meanwhile is mirrored first.
  std::ofstream(service_dir / "src" / "main.ts") << "console.log(3)\n";
  cycles = 0;
  // True at the third call, after the first mirror has had its chance to carry the new edit.
  stop = [this] { return ++cycles > 2; };
  out_text.clear();
  err_text.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(in_vm("src/main.ts")), "console.log(3)\n");
  EXPECT_EQ(lines_of("installs"), 1u);
  EXPECT_EQ(keyed("dev.in_site.deps")[0]["args"]["installed"], false);
  // One release for each of the two runs.
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 2u);
}

TEST_F(InSiteOverSsh, TenFailingSyncsEndTheRunAfterTheTeardown) {
  // The stop request is first asked as the run arms it, then once a watch cycle.
  stop = [this] {
    // From the first watch cycle on, unpacking fails in the guest, and the edit gives the watch
    // something to send. The first mirror, done earlier, is unaffected.
    if (++cycles == 2) {
      std::ofstream(guest_root / "tar_fails") << "";
      std::ofstream(service_dir / "src" / "main.ts") << "console.log(9)\n";
    }
    // A stop is never requested, so only the failing syncs can end this run.
    return false;
  };
  auto ran = run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message.rfind("the files could not be unpacked in the VM (exit code 2):\n    ", 0), 0u)
      << ran.error().message;
  // One call as the run arms the request, then ten cycles with one failed sync each: 1 + 10 = 11.
  EXPECT_EQ(cycles, 11);
  std::size_t warnings = 0;
  for (const auto& r : records())
    if (r.value("type", "") == "warning" &&
        r.value("message", "").starts_with("a sync to the VM failed ("))
      ++warnings;
  // The first nine failures are warnings; the tenth is the error that the run returns.
  EXPECT_EQ(warnings, 9u);
  EXPECT_EQ(state("stops"), "stop\n");
  EXPECT_EQ(hv.runs_with("dev-site|released|").size(), 1u);
}

// The service's folder lies in a checkout a coding agent writes in: a link it puts on the way to
// the folder, or in place of a folder below it while a sync is under way, takes nothing of what
// it names into the VM.
TEST_F(InSiteOverSsh, ALinkInTheCheckoutTakesNothingOutsideItIntoTheVm) {
  const fs::path outside = env_builder.temp().file("outside");
  fs::create_directories(outside / "src");
  // This file and src/main.ts below hold the same sentence, so one comparison tells whether
  // outside content arrived under either name.
  std::ofstream(outside / "id_ed25519") << "the person's key\n";
  // Gives the outside folder the same layout as the service's folder, so that a followed link
  // would find a lockfile there.
  std::ofstream(outside / "package-lock.json") << R"({"lockfileVersion":3})";
  std::ofstream(outside / "src" / "main.ts") << "the person's key\n";
  struct Case {
    const char* name;
    std::function<void()> before;  // done before the run
    bool swap_at_send;             // `src` swapped for a link just before files go
  };
  const fs::path moved = env_builder.temp().file("frontend-moved");
  const Case cases[] = {
      {"the service folder a link",
       [&] {
         fs::rename(service_dir, moved);
         fs::create_directory_symlink(outside, service_dir);
       },
       false},
      {"a folder on its way a link",
       [&] {
         fs::rename(checkout / "apps", moved);
         fs::create_directory_symlink(outside, checkout / "apps");
         // Makes apps/frontend lead back to `outside` itself once apps is a link, so the path to
         // the service still resolves and only the link on the way can be the reason to refuse.
         fs::create_directory_symlink(outside, outside / "frontend");
       },
       false},
      {"a folder below it swapped for a link at the send", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case sent, so a file found later comes from this case.
    fs::remove_all(guest_root);
    fs::create_directories(guest_root);
    c.before();
    bool swapped = false;
    // Captures this iteration's `c` and `swapped` by reference. That holds because the run ends
    // within the iteration and the next one assigns a new function.
    make_guest = [&, this]() -> std::unique_ptr<GuestChannel> {
      struct Swapping final : GuestChannel {
        std::unique_ptr<GuestChannel> inner;
        std::function<void()> swap;
        std::expected<GuestAnswer, std::string> run_script(std::string_view s,
                                                           const std::optional<StandardInput>& given_i) override {
          return inner->run_script(s, given_i);
        }
        std::expected<void, std::string> send_files(const std::vector<std::string>& p, const fs::path& f,
                                                    std::string_view g) override {
          // The swap happens after the run has chosen its files and before the real channel reads
          // them, which is the moment when an earlier check of the folder no longer holds.
          swap();
          return inner->send_files(p, f, g);
        }
      };
      auto channel = std::make_unique<Swapping>();
      channel->inner = std::make_unique<SshGuestChannel>(ssh_runner, (wrapper_dir / "ssh").string(), "vm",
                                                         std::vector<std::string>{});
      channel->swap = [&] {
        // Only the first send swaps. A second attempt would try to rename the link onto `moved`,
        // which by then holds the real folder.
        if (!c.swap_at_send || swapped) return;
        swapped = true;
        fs::rename(service_dir / "src", moved);
        fs::create_directory_symlink(outside / "src", service_dir / "src");
      };
      return channel;
    };
    stop = [this] { return ++cycles > 2; };
    cycles = 0;
    const auto ran = run();
    // The swap case makes no claim about how the run ends; it checks only what reached the VM.
    if (!c.swap_at_send) {
      // Refused before anything is sent, in words that say why.
      ASSERT_FALSE(ran);
      EXPECT_NE(ran.error().message.find("cannot read " + service_dir.string() + ": a link"), std::string::npos)
          << ran.error().message;
    }
    for (const char* leaked : {"id_ed25519", "src/main.ts"}) {
      const fs::path there = in_vm(leaked);
      // The path itself may exist, since src/main.ts is also a file of the service; only the
      // outside content counts as a leak.
      EXPECT_TRUE(!fs::exists(there) || read_file(there) != "the person's key\n") << leaked << " reached the VM";
    }
    // Back as the fixture made it.
    if (fs::is_symlink(checkout / "apps")) {
      // The outermost link has to be looked for first: while apps is a link, apps/frontend is one
      // too, and the next branch would act inside `outside`. Removing a link leaves its target
      // alone, and renaming frees `moved` for the next case.
      fs::remove(checkout / "apps");
      fs::rename(moved, checkout / "apps");
    } else if (fs::is_symlink(service_dir)) {
      fs::remove(service_dir);
      fs::rename(moved, service_dir);
    } else if (fs::is_symlink(service_dir / "src")) {
      fs::remove(service_dir / "src");
      fs::rename(moved, service_dir / "src");
    }
  }
}

}  // namespace
}  // namespace tavrel::dev_site

namespace tavrel::in_site {
namespace {

namespace fs = std::filesystem;

// Resolves one valid service, then changes a copy of it one way per case and compares the exact
// refusal. No guest or VM is involved, only names and a folder on disk.
TEST(InSiteResolve, RefusesInItsOrder) {
  testing::TempDir dir("insite");
  fs::create_directories(dir.path() / "web" / "sub");
  devkit::AppManifest app;
  app.app = "web";
  app.repository = "lab/web";
  app.toolchain = {{"node", "20.11.1", std::nullopt, std::nullopt}};
  app.dev.emplace();
  app.dev->clone = "https://gitlab.com/lab/web";
  devkit::Service base;
  base.in_site = true;
  // The trailing slash must not reach the guest path: the clone's last part "web" and this dir
  // give C:\src\web\web.
  base.dir = "web/";
  base.port = 3000;
  base.run = "npm start";
  base.deps = {{"web/sub", {"npm", "ci"}, false}};
  const std::vector<devkit::AppManifest> catalogue{app};

  auto ok = resolve_in_site_service(dir.path(), "web", base, app, catalogue);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->guest_folder, "C:\\src\\web\\web");
  EXPECT_EQ(ok->node_version, "20.11.1");
  ASSERT_EQ(ok->installs.size(), 1u);
  // The recipe counts from the checkout and the VM from the service's folder, so "web/sub" becomes
  // "sub".
  EXPECT_EQ(ok->installs[0].step.folder, "sub");
  EXPECT_EQ(ok->installs[0].step.command, "npm ci --prefix .");
  EXPECT_EQ(ok->installs[0].lockfile, dir.path() / "web" / "sub" / "package-lock.json");

  struct Case {
    const char* name;
    // Each case edits the service, the app or the checkout flag through references to fresh
    // copies, so no case sees another's change.
    std::function<void(devkit::Service&, std::optional<devkit::AppManifest>&, bool&)> change;
    int code;
    std::string message;
  };
  // Some rows are near misses. "web2" begins with the letters of "web" but is another folder, and
  // "web/../web" is refused for climbing although it leads back to the same place. The empty
  // argument shows as two spaces in "npm  cannot", since the words are joined as given.
  const Case cases[] = {
      {"a Python service", [](auto& s, auto&, bool&) { s.python = true; }, exit_code::kUsage,
       "web does not run in the VM: --in-site is for a Node service whose recipe has in_site"},
      {"no checkout", [](auto&, auto&, bool& checkout) { checkout = false; }, exit_code::kIncomplete,
       "clone the application repository before starting it"},
      {"no app", [](auto&, auto& a, bool&) { a.reset(); }, exit_code::kUsage, "web is not in the app catalog"},
      {"a dir that climbs", [](auto& s, auto&, bool&) { s.dir = "../web"; }, exit_code::kUsage,
       "web's recipe names no folder (dir) to sync to the VM"},
      {"a clone naming no folder", [](auto&, auto& a, bool&) { a->dev->clone = "https://gitlab.com/lab/a:b"; },
       exit_code::kUsage, "https://gitlab.com/lab/a:b cannot name a folder in the VM"},
      {"a configuration outside dir",
       [](auto& s, auto&, bool&) { s.config = devkit::Config{"other/.env", devkit::Format::kDotenv, {}, {}}; },
       exit_code::kUsage, "other/.env is outside web: it would not reach the VM"},
      {"an install outside dir", [](auto& s, auto&, bool&) { s.deps = {{"web2", {"npm", "ci"}, false}}; },
       exit_code::kUsage, "npm ci cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"an install that is not npm", [](auto& s, auto&, bool&) { s.deps = {{"web", {"yarn", "install"}, false}}; },
       exit_code::kUsage, "yarn install cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"a command joined to another", [](auto& s, auto&, bool&) { s.deps = {{"web", {"npm", "ci&echo", "x|y"}, false}}; },
       exit_code::kUsage, "npm ci&echo x|y cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"an argument holding a space", [](auto& s, auto&, bool&) { s.deps = {{"web", {"npm", "ci --x"}, false}}; },
       exit_code::kUsage, "npm ci --x cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"an empty argument", [](auto& s, auto&, bool&) { s.deps = {{"web", {"npm", ""}, false}}; },
       exit_code::kUsage, "npm  cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"an install folder that climbs", [](auto& s, auto&, bool&) { s.deps = {{"web/../web", {"npm", "ci"}, false}}; },
       exit_code::kUsage, "npm ci cannot run in the VM: --in-site installs npm dependencies inside web only"},
      {"a range of Node", [](auto&, auto& a, bool&) { a->toolchain[0].version = ">=20"; }, exit_code::kIncomplete,
       "the catalog gives lab/web no exact Node version for the VM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devkit::Service service = base;
    std::optional<devkit::AppManifest> named = app;
    bool with_checkout = true;
    c.change(service, named, with_checkout);
    // Without an app the catalogue is empty as well, so the service cannot be found there by
    // another way.
    const std::vector<devkit::AppManifest> apps = named ? std::vector{*named} : std::vector<devkit::AppManifest>{};
    auto refused = resolve_in_site_service(with_checkout ? std::optional(dir.path()) : std::nullopt, "web", service,
                                           named, apps);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // From names alone the guest folder is empty where the names give none.
  devkit::Service bad = base;
  bad.dir = "../x";
  // This function has no error to return, so an empty string stands for "no folder", and callers
  // have to check for it before they use the path.
  EXPECT_EQ(in_site_guest_dir(bad, app), "");
  EXPECT_EQ(in_site_guest_dir(base, std::nullopt), "");
  EXPECT_EQ(in_site_guest_dir(base, app), "C:\\src\\web\\web");
}

}  // namespace
}  // namespace tavrel::in_site
