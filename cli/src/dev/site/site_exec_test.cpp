// `dev <service> --target site --exec/--task/--task-undo`: the choice of the command, the report,
// the restore point's guest answers, and whole runs of real commands (python3) in a git checkout
// against the VM world's guest scripts answered by marker.

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/dev/site/site_exec.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/words.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/build_dirs.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::dev_site {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A catalogue service built in memory, so the choice of a command can be checked without a
// devfile. Only "revision" takes a parameter and has a database mode; the other three tasks are
// plain two-word commands.
devkit::Service service_with_tasks() {
  devkit::Service service;
  for (const char* name : {"migrate", "history", "current"}) {
    devkit::Task task;
    task.run = std::vector<std::string>{"alembic", name};
    service.tasks.emplace(name, task);
  }
  devkit::Task revision;
  // The placeholder fills one whole argv element, so its value stays one argument whatever it
  // holds: "message=add=col" is cut at the first "=" and the last element becomes "add=col".
  revision.run = std::vector<std::string>{"alembic", "revision", "-m", "{message}"};
  revision.params = {{"message", "Message", true}};
  revision.db = devkit::DbAccess::kWrite;
  service.tasks.emplace("revision", revision);
  return service;
}

// Runs a table of option sets through choose_exec_command. The unknown task "migrat" shows that
// names must match exactly, and its message lists the tasks in alphabetical order, not in the
// order they were added.
TEST(ExecChoice, CommandsAndRefusals) {
  const devkit::Service service = service_with_tasks();
  struct Case {
    const char* name;
    DevExecArgs options;
    std::vector<std::string> argv;  // empty: refused with `error`
    std::string error;
  };
  // Parameters are passed as the raw "key=value" texts of the command line, so cutting them and
  // refusing bad ones is left to the code under test.
  auto task = [](const char* name, std::vector<std::string> params) {
    DevExecArgs o;
    o.task = name;
    o.params = std::move(params);
    return o;
  };
  auto exec = [](std::vector<std::string> words) {
    DevExecArgs o;
    o.exec = true;
    o.command = std::move(words);
    return o;
  };
  const Case cases[] = {
      {"exec words as given", exec({"alembic", "--help"}), {"alembic", "--help"}, ""},
      {"exec without words", exec({}), {}, "--exec needs the command after `--`"},
      {"exec with an empty first word", exec({"", "x"}), {}, "--exec needs the command after `--`"},
      {"a value holding =", task("revision", {"message=add=col"}), {"alembic", "revision", "-m", "add=col"}, ""},
      {"a key given twice", task("revision", {"message=a", "message=b"}), {}, "--param message=b is given twice"},
      {"no =", task("revision", {"message"}), {}, "--param message is not key=value"},
      {"unknown task", task("migrat", {}), {}, "api has no task migrat (it has: current, history, migrate, revision)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_exec_command("api", service, c.options);
    // An empty expected argv marks a refusal. That works as a marker because a run without words,
    // or with an empty first word, is itself refused and so never has an empty argv as its answer.
    if (c.argv.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error().code, 2);
      EXPECT_EQ(chosen.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(chosen->argv, c.argv);
    // The task's name is set only when the command came from the catalogue; an `--exec` run leaves
    // it empty, and its report then shows a null task.
    EXPECT_EQ(chosen->task.has_value(), c.options.task.has_value());
  }
  // The refusal of an empty `--exec` carries an example to copy, and the command in it is the one
  // this service's "current" task runs.
  auto hinted = choose_exec_command("api", service, exec({}));
  EXPECT_EQ(hinted.error().next, "tavrel dev api --target site --exec -- alembic current");
  auto written = choose_exec_command("api", service, task("revision", {"message=x"}));
  // The task's database mode travels with the chosen command. A write mode is what makes a later
  // run take a restore point first, so losing it here would skip the snapshot.
  EXPECT_EQ(written->db, devkit::DbAccess::kWrite);
  EXPECT_EQ(find_catalog_task("web", devkit::Service{}, "x").error().message, "web has no tasks in the catalog");

  // The order is part of the contract: history has to come first, because the revisions that
  // "current" prints are kept only when the history knows them.
  auto migrations = migration_tasks("api", service);
  ASSERT_TRUE(migrations);
  ASSERT_EQ(migrations->size(), 2u);
  EXPECT_EQ((*migrations)[0].argv, (std::vector<std::string>{"alembic", "history"}));
  EXPECT_EQ((*migrations)[1].argv, (std::vector<std::string>{"alembic", "current"}));
}

// The announcement must match in full: "Generating" with its capital letter, and the " ..." after
// the path. The root is compared by folder names, so "/work/shop" is no parent of
// "/work/shopper/m.py". A Windows path comes back with "/" separators.
TEST(ExecChoice, GeneratedFilesAreCheckoutRelative) {
  struct Case {
    const char* line;
    const char* root;
    std::optional<std::string> file;
  };
  const Case cases[] = {
      {"Generating C:\\src\\shop\\api\\migrations\\versions\\1a2b_add_table.py ...  done", "C:\\src\\shop",
       "api/migrations/versions/1a2b_add_table.py"},
      {"Generating /work/shop/api/m.py ... done", "/work/shop", "api/m.py"},
      {"Generating /elsewhere/m.py ... done", "/work/shop", "/elsewhere/m.py"},
      {"Generating /work/shopper/m.py ... done", "/work/shop", "/work/shopper/m.py"},  // components, not text
      {"Generating /work/shop/m.py", "/work/shop", std::nullopt},
      {"generating /work/shop/m.py ... done", "/work/shop", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(generated_file(c.line, c.root), c.file);
  }
}

// The process's exit code can be only 1 to 255 on failure, so 300 and -1 both end as 1 while the
// message still shows the real number. The hexadecimal form is the same 32 bits read as unsigned:
// -1 is 0xffffffff.
TEST(ExecReport, ExitCodesMessagesAndTheUndoHint) {
  struct Case {
    std::optional<std::int32_t> code;
    bool stopped;
    std::optional<std::string> point;
    int exit;
    std::string message;
  };
  // A stopped command is a failure even when it ended with 0: that case reports 1, while a stopped
  // command that ended with 2 keeps its 2.
  const Case cases[] = {
      {0, false, std::nullopt, 0, ""},
      {3, false, std::nullopt, 3, "alembic current exited with 3 (exit code: 3)"},
      {300, false, std::nullopt, 1, "alembic current exited with 300 (exit code: 300)"},
      {-1, false, std::nullopt, 1, "alembic current exited with -1 (exit code: 0xffffffff)"},
      {static_cast<std::int32_t>(0xC000013Au), false, std::nullopt, 1,
       "alembic current exited with -1073741510 (exit code: 0xc000013a)"},
      {std::nullopt, false, std::nullopt, 1, "alembic current exited with no code (signal 9)"},
      {2, true, std::nullopt, 2, "alembic current was stopped"},
      {0, true, std::nullopt, 1, "alembic current was stopped"},
      {4, false, std::string("20261201T101500Z"), 4,
       "alembic current exited with 4 (exit code: 4)\nrestore point 20261201T101500Z: tavrel dev api --target site "
       "--task-undo --restore-point 20261201T101500Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    StringWriter out_text, err_text;
    Output out(out_text, err_text, true);
    ExecOutcome outcome;
    outcome.exit_code = c.code;
    outcome.stopped = c.stopped;
    // The status text comes from the same function a real run uses, and the message quotes it in
    // brackets. With no code the child ended by a signal, here 9, which gives "exited with no code
    // (signal 9)".
    outcome.status = c.code ? child_end_text(ChildEnd{c.code, 0}) : child_end_text(ChildEnd{std::nullopt, 9});
    auto reported = report_exec_run(out, "api", "alembic current", outcome, json{{"k", 1}}, c.point);
    if (c.exit == 0) {
      ASSERT_TRUE(reported);
      EXPECT_EQ(*reported, 0);
      continue;
    }
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().code, c.exit);
    EXPECT_EQ(reported.error().message, c.message);
    // The data handed in comes back unchanged on the failure, so a caller reading JSON gets the
    // full record of the run whether or not the command succeeded.
    EXPECT_EQ(reported.error().data, (json{{"k", 1}}));
    // A next step is offered only when there is a restore point to go back to; a plain failing
    // command has none.
    EXPECT_EQ(reported.error().next.has_value(), c.point.has_value());
  }
}

// 1796120100 seconds are 20788 whole days, which reach 2026-12-01, and 36900 seconds more, which
// are 10:15:00. The id is always in UTC, so the time zone of the PC must not change it.
TEST(RestorePoints, IdsAndDatabaseNames) {
  EXPECT_EQ(restore_point_id(1'796'120'100), "20261201T101500Z");
  struct IdCase {
    const char* id;
    bool ok;
  };
  // Only the form is checked, not the calendar: month 99 passes. What must hold is 8 digits, a
  // capital "T", 6 digits and a capital "Z", which makes exactly 16 characters.
  for (const IdCase& c : {IdCase{"20261201T101500Z", true}, IdCase{"20269999T999999Z", true},
                          IdCase{"20261201T101500", false}, IdCase{"20261201t101500Z", false},
                          IdCase{"2026120aT101500Z", false}, IdCase{"20261201T101500ZZ", false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(restore_point_id_shape(c.id), c.ok);
  }
  struct NameCase {
    std::vector<std::string> names;
    int code;  // 0: accepted
  };
  // Length is tested on both sides of the limit, 100 accepted and 101 refused. Brackets, quotes
  // and semicolons have a meaning in SQL and are refused. An empty list is refused as well, but
  // with code 5 instead of 2, as it is no misspelt name.
  const NameCase names[] = {
      {{"shop", "LAB_VALDRIX", "a-b.c"}, 0}, {{std::string(100, 'd')}, 0}, {{std::string(101, 'd')}, 2},
      {{"shop]"}, 2},  {{"sh'op"}, 2},  {{"shop;DROP"}, 2}, {{""}, 2}, {{}, 5},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.names.empty() ? "none" : c.names.front());
    auto refused = check_database_names(c.names);
    EXPECT_EQ(refused ? refused->code : 0, c.code);
  }
}

// Each wanted answer is a line "tavrel-rp|<status>|<database>|<detail>"; other lines are skipped
// and blanks around a line are ignored. The snapshots come back in the order of the database list,
// not of the guest's lines: stock answers first, yet the result is s1 for shop and then k1 for
// stock.
TEST(RestorePoints, GuestAnswers) {
  const std::vector<std::string> dbs = {"shop", "stock"};
  struct Case {
    const char* name;
    const char* output;
    std::string status;
    std::optional<std::vector<std::string>> snapshots;  // none: no restore point
    std::string error;                                   // set: the failure
  };
  // Three ends must stay apart: a database the guest never mentioned is an error, a "failed" line
  // is an error even when another database succeeded, and "none" for the databases is a valid
  // answer without a restore point.
  const Case cases[] = {
      {"both taken", "noise\ntavrel-rp|taken|stock|k1\n tavrel-rp|taken|shop|s1 \n", "taken",
       std::vector<std::string>{"s1", "k1"}, ""},
      {"a line with only its database confirms", "tavrel-rp|taken|shop\ntavrel-rp|taken|stock|\n", "taken",
       std::vector<std::string>{"", ""}, ""},
      {"one missing", "tavrel-rp|taken|shop|s1\n", "taken", std::nullopt,
       "local VM dev1 did not confirm the taken snapshot of stock"},
      {"a failed line wins", "tavrel-rp|taken|shop|s1\ntavrel-rp|failed|stock|disk full\n", "taken", std::nullopt,
       "no snapshot of stock in local VM dev1: disk full"},
      {"none without detail", "tavrel-rp|none|shop\ntavrel-rp|none|stock|\n", "restored", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_restore_point_answer(GuestAnswer(c.output), dbs, c.status, "no snapshot", "dev1");
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      // The guest's words are marked inside the message so that output can tell them from our own
      // text; the marks are taken out before the plain sentence is compared.
      EXPECT_EQ(without_guest_spans(read.error().message), c.error);
      EXPECT_EQ(read.error().code, 1);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message;
    // Both sides are optional, so this one comparison covers the list of snapshots and the case
    // without a restore point.
    EXPECT_EQ(*read, c.snapshots);
  }
}

// ---- whole runs ----------------------------------------------------------------------------

constexpr const char* kDevfile = R"yaml(version: 1
environment: lab
services:
  api:
    port: 18080
    run: npm start
    routes:
      - path: /api
    config:
      file: .env
      format: dotenv
      keys:
        API_TOKEN: {vault: "shared#token"}
        DB_URL: {db: shop, as: sqlalchemy}
    tasks:
      migrate: {run: [python3, -c, "print('migrated')"], db: write}
      seed: {run: [python3, -c, "print('seeded')"], db: read}
      history: {run: [python3, fake_alembic.py, history], db: read}
      current: {run: [python3, fake_alembic.py, current], db: read}
    task_files:
      - {path: alembic.ini, copy: alembic.model.ini}
)yaml";

// The guest's answer to one batch that runs three steps. Each step ends with its own
// "step|<name>|ok" line, and the data before that line belongs to it. The database granted is the
// one kDevfile's DB_URL names, and the vault line answers its API_TOKEN reference, which the tests
// then see as secretvalue12.
constexpr const char* kBatchAnswer =
    "dev-site-sqlfw|opened|\nstep|sql_firewall|ok|1|\n"
    "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
    R"(tavrel-sql|{"created":true,"restarted":false,"granted":["shop"],"missing":[],"owned":["shop"]})"
    "\nstep|sql_login|ok|2|\n";

// A command that ends at once with exit code 0 and prints nothing.
struct EndedChild final : SupervisedChild {
  std::vector<std::string> take_lines() override { return {}; }
  // A run waits both for the command's end and for the end of its output, so this must be true
  // together with an answer from poll; otherwise the run would keep waiting for lines that never
  // come.
  bool output_done() override { return true; }
  std::optional<ChildEnd> poll() override { return ChildEnd{0, 0}; }
  void request_stop() override {}
  void kill() override {}
};

// The fixture of the whole runs: a real git checkout and real child processes, against a faked
// hypervisor. Tests set the fields below, then call run or run_args. Output text, guest runs,
// installs and probes pile up over the runs of one test, so a test that runs twice clears them or
// compares counts from before and after.
struct ExecRun : ::testing::Test {
  testing::EnvBuilder env_builder;
  fs::path checkout;
  fs::path vm_root;
  testing::FakeHypervisor hv;
  SystemClock clock;  // real commands run here: their end and their output's end are waited for
  StringWriter out_text, err_text;
  // Read through a callback during the run, not copied at its start, so a change made while a run
  // is under way is seen by it.
  bool interrupt = false;
  // Left empty, the run starts real programs. Set, it stands in for the start of the command and
  // gets the launch exactly as it would have been carried out.
  std::function<std::unique_ptr<SupervisedChild>(const ChildSpec&, std::string&)> spawn;
  std::optional<fs::path> device_key;
  std::function<std::unique_ptr<GuestChannel>(const std::string&)> open_guest;
  // The start's dependency installer and interpreter probe, as its own tests stand them in.
  std::vector<dev_deps::InstallRequest> installs;
  // The installer's answer: by default success with no variables to add. A test puts an error here
  // to make the preparation fail.
  std::expected<dev_deps::EnvPairs, CommandError> install_answer = dev_deps::EnvPairs{};
  bool interrupt_during_install = false;  // Ctrl-C while the dependencies install
  std::vector<fs::path> probed;
  ToolPinLookup tool_pins;
  // Whether the run reads the checkout's own .tavrel/dev.yaml; the catalogue test turns it off so
  // that the built-in entry is used.
  bool repo_devfile = true;
  int spawned = 0;
  ChildSpec launched;

  // Commands end at once; the last one's launch is kept.
  void spawn_ended_commands() {
    // Reset on each call, so a table test that calls this for each case counts only that case's
    // commands.
    spawned = 0;
    spawn = [this](const ChildSpec& launch, std::string&) -> std::unique_ptr<SupervisedChild> {
      ++spawned;
      launched = launch;
      return std::make_unique<EndedChild>();
    };
  }

  ExecRun() {
    // The commands of the runs are real, so python3 and git must be found through the PATH of the
    // machine that runs the tests.
    env_builder.inherit("PATH");
    testing::set_git_identity(env_builder);
    checkout = testing::make_project_clone(env_builder, "shop", env_builder.temp().file("shop"));
    fs::create_directories(checkout / ".tavrel");
    // The temporary stream is destroyed, and so flushed and closed, at the end of the statement;
    // the file is complete before a run reads it.
    std::ofstream(checkout / ".tavrel" / "dev.yaml") << kDevfile;
    std::ofstream(checkout / "alembic.model.ini") << "[alembic]\nscript_location = migrations\n";
    // Prints <word>.out and <word>.err, then exits with the number in <word>.code (0 without it).
    std::ofstream(checkout / "fake_alembic.py")
        << "import os, sys\nw = sys.argv[1]\n"
           "for name, stream in ((w + '.out', sys.stdout), (w + '.err', sys.stderr)):\n"
           "    if os.path.exists(name): stream.write(open(name).read())\n"
           "sys.exit(int(open(w + '.code').read()) if os.path.exists(w + '.code') else 0)\n";
    vm_root = env_builder.temp().file("vms-root");
    fs::create_directories(vm_root / "vms" / "dev1");
    // The VM's record on disk, under the root that with_world gives the run. Its name has to be
    // the same as the fake hypervisor's "dev1" below.
    std::ofstream(vm_root / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    // The runs name only the service, so the folder they start in is what leads them to this
    // checkout.
    env_builder.cwd(checkout);
    hv.vms["dev1"] = testing::FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};
    // The fake answers a script by a piece of text found in it. This piece belongs to the script
    // that closes SQL Server's port, and by default the port is reported as gone, so no warning is
    // printed.
    hv.on_guest("dev-site-sqlfw|absent|", std::string("dev-site-sqlfw|absent|\n"));
    hv.on_guest("# tavrel dev: a batch of steps", std::string(kBatchAnswer));
  }

  // Runs the service "api" with these options. Tests that need other flags, or another service,
  // fill a DevArgs themselves and call run_args.
  Outcome run(DevExecArgs exec, bool as_json = true) {
    DevArgs args;
    args.service = "api";
    args.exec = std::move(exec);
    return run_args(std::move(args), as_json);
  }

  // Sets the target and the devfile choice on its own copy of the arguments, so whatever a test
  // put in these two is replaced, and the test's DevArgs can be reused for a further run.
  Outcome run_args(DevArgs args, bool as_json = true) {
    args.flags.repo_devfile = repo_devfile;
    args.target = DevTarget::kSite;
    Outcome outcome;
    with_world(as_json, [&](RunContext& ctx, SiteRunWorld& world) { outcome = run_dev_service(args, ctx, world); });
    return outcome;
  }

  // Runs `body` with this fixture's run context and world, as a run of the command has them.
  void with_world(bool as_json, const std::function<void(RunContext&, SiteRunWorld&)>& body) {
    // The environment is built anew for each run, so a variable a test sets on env_builder between
    // two runs reaches the second one. The objects made here end with the call, so `body` must
    // keep no reference to them.
    const Env env = env_builder.build();
    LocalRunner runner(env);
    // A client that cannot be made turns an unexpected HTTP request into an error of the run,
    // instead of a call to a real network.
    struct NoHttp final : HttpClientFactory {
      std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
        return std::unexpected(ClientBuildError{ClientBuildError::Kind::kHttpClient, "no network in this test"});
      }
    } no_http;
    Services services{clock, runner, no_http};
    Output out(out_text, err_text, as_json);
    const fs::path config = env_builder.config_dir();
    RunContext ctx{out, env, config, services};
    SiteRunWorld world;
    world.hypervisor = &hv;
    world.vm_root = vm_root;
    world.interrupt_requested = [this] { return interrupt; };
    // Assigned only when a test gave one, because an empty function here would replace the world's
    // own way to start programs.
    if (spawn) world.spawn = spawn;
    world.device_key = device_key;
    world.open_guest = open_guest;
    world.install_dependencies = [this](Output&, const dev_deps::InstallRequest& request) {
      installs.push_back(request);
      // The interrupt is raised inside the installer's call, so it arrives at the point a person
      // would press Ctrl-C during an installation: after the run started and before the command
      // does.
      if (interrupt_during_install) interrupt = true;
      return install_answer;
    };
    // Without a test's own lookup the world keeps its default, as for `spawn`.
    if (tool_pins) world.tool_pins = tool_pins;
    world.probe_python = [this](const fs::path& folder, const dev_deps::EnvPairs&,
                                const ToolPins&) -> std::expected<void, CommandError> {
      // Only the folder is recorded, and the interpreter is always accepted: the tests check when
      // and where the probe is made, not what it finds.
      probed.push_back(folder);
      return {};
    };
    body(ctx, world);
  }

  // Counts the guest calls that close the port, over the whole test and not only the last run.
  std::size_t closes() const { return hv.runs_with("dev-site-sqlfw|absent|").size(); }
};

DevExecArgs exec_of(std::vector<std::string> words) {
  DevExecArgs o;
  o.exec = true;
  o.command = std::move(words);
  return o;
}

DevExecArgs task_of(const char* name) {
  DevExecArgs o;
  o.task = name;
  return o;
}

// One real command checks the whole path: its code 3 becomes the run's, both streams are recorded,
// and a configured secret given as an argument is hidden wherever the run repeats it.
TEST_F(ExecRun, TheCommandsCodeEndsTheRunMaskedAndWithoutARoute) {
  auto ran = run(exec_of({"python3", "-c",
                          "import sys; print('token', sys.argv[1]); print('oops', file=sys.stderr); sys.exit(3)",
                          "secretvalue12"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 3);
  const json data = ran.error().data.value_or(json());
  EXPECT_EQ(data["exit_status"], 3);
  EXPECT_EQ(data["task"], nullptr);
  EXPECT_EQ(data["restore_point"], nullptr);
  EXPECT_EQ(data["dir"], checkout.string());
  EXPECT_EQ(data["argv"].size(), 4u);
  // The argument itself is masked in the record too. Masking only the output would still leak the
  // secret through the command line.
  EXPECT_EQ(data["argv"][3].get<std::string>().find("secretvalue12"), std::string::npos);
  ASSERT_EQ(data["output"].size(), 2u) << data.dump();
  // The two streams are separate pipes, so the order of a stdout and a stderr line is not fixed;
  // looking them up by stream keeps the test steady.
  std::map<std::string, std::string> by_stream;
  for (const json& entry : data["output"]) by_stream[entry["stream"]] = entry["line"];
  EXPECT_TRUE(by_stream["stdout"].starts_with("token ")) << by_stream["stdout"];
  EXPECT_EQ(by_stream["stdout"].find("secretvalue12"), std::string::npos);
  EXPECT_EQ(by_stream["stderr"], "oops");
  // The JSON records hold the streamed lines as well as the result, so the whole text is searched
  // for the secret, not just the final data.
  EXPECT_EQ(out_text.text().find("secretvalue12"), std::string::npos);

  // One batch: the port, the values and the login; no route, no Windows service stopped.
  ASSERT_EQ(hv.runs_with("# tavrel dev: a batch of steps").size(), 1u);
  auto input = records::parse_json_value(*hv.runs_with("# tavrel dev: a batch of steps")[0].input);
  ASSERT_TRUE(input);
  std::vector<std::string> steps;
  // The batch script gets its work as JSON on standard input. The step names are read from there,
  // since the script's text is the same whatever the steps are.
  for (const auto& s : (*input)["steps"]) steps.push_back(s["name"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"sql_firewall", "guest_values", "sql_login"}));
  EXPECT_TRUE(hv.runs_with("dev-site|released|").empty());
  EXPECT_EQ(closes(), 1u);  // this run opened the port: it closes it again
  // The generated task file is written from its model.
  std::ifstream ini(checkout / "alembic.ini");
  std::stringstream text;
  text << ini.rdbuf();
  EXPECT_NE(text.str().find("script_location = migrations"), std::string::npos);
}

// The port this run opened is closed at its end; when it stays open the person is told why.
// A VM that is off while a run of a product on it still lives: the service's own run names that
// run, a command run in the checkout is no product run and gets the plain refusal.
TEST_F(ExecRun, AVmOffWithALiveProductRunIsNamedOnlyByTheServiceRun) {
  // The VM is switched off first, so both commands have to stop before any work in the guest, with
  // the same exit code 5 but a different explanation.
  hv.vms["dev1"].running = false;
  RunFile live;
  live.product = "shop";
  live.vm = "dev1";
  live.checkout = checkout.string();
  // The test's own process plays the living run. A process number can be used again after a
  // process ends, so the record also holds the start stamp, and both have to match a real process
  // for the run to count as alive.
  live.pid = current_process_id();
  live.process_start = *process_start_stamp(live.pid);
  live.started = live.updated = 10;
  live.phase = "ready";
  live.phase_state = "done";
  // The record goes to the folder where runs look for each other, below the same configuration
  // folder the tested run uses.
  ASSERT_TRUE(write_run_file(live, dev_runs_dir(env_builder.config_dir()) / "shop-1-10.json"));
  struct Case {
    const char* name;
    DevArgs args;
    std::string message;
    std::string next;
  };
  DevArgs check;
  check.service = "api";
  check.check = true;
  DevArgs exec;
  exec.service = "api";
  exec.exec = exec_of({"echo", "hi"});
  const Case cases[] = {
      {"the service's check", check,
       "The VM dev1 is off or unavailable while shop is still running on this PC. Stop development before starting "
       "the VM again.",
       "tavrel dev shop --target site --vm dev1 --status"},
      {"a command in the checkout", exec, "dev1 is not running", "tavrel vm up --name dev1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `check` has no exec options, so it goes the way of a service's own run and its next step is
    // to look at that run; the exec case is told to start the VM instead.
    const Outcome outcome = run_args(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 5);
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().next, c.next);
  }
}

// "held" gives no warning, because another run still needs the open port and that is a normal end.
// Only a port that waits for a leftover route, or a close that failed, is reported, and the run's
// own result does not matter for this.
TEST_F(ExecRun, APortThatStaysOpenAtTheEndIsAWarningWithItsReason) {
  struct Case {
    const char* name;
    testing::ScriptedAnswer close;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"closed", std::string("dev-site-sqlfw|closed|\n"), std::nullopt},
      {"held by another run", std::string("dev-site-sqlfw|held|\n"), std::nullopt},
      {"a route still in Traefik's folder", std::string("dev-site-sqlfw|waiting|tavrel-dev-web.yml\n"),
       "SQL Server's port in local VM dev1 is still open to this PC (a route is still in Traefik's folder: "
       "tavrel-dev-web.yml): it closes at the next release"},
      {"the guest call failed", std::unexpected(testing::guest_error("the guest did not answer")),
       "SQL Server's port in local VM dev1 is still open to this PC (the guest did not answer): it closes at the "
       "next release"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_text.clear();
    // This answer serves a single call and comes before the standing one from the fixture, so each
    // case scripts just its own close.
    hv.on_guest_next("dev-site-sqlfw|absent|", c.close);
    (void)run(exec_of({"python3", "-c", "print('hello')"}));
    std::vector<std::string> warnings;
    // Under --json each line is a record of its own. The warnings are picked out by type, so the
    // other progress records do not disturb the comparison.
    for (auto line : text_lines(out_text.text())) {
      const json record = json::parse(line);
      if (record.value("type", "") == "warning") warnings.push_back(record.value("message", ""));
    }
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{*c.warning} : std::vector<std::string>{});
  }
}

// The command prints 201 lines, "0" to "200". The ring holds 200, so just the "0" falls out: index
// 0 is then "1" and index 199 is "200".
TEST_F(ExecRun, TheRecordKeepsTheLast200Lines) {
  auto ran = run(exec_of({"python3", "-c", "for i in range(201): print(i)"}));
  ASSERT_TRUE(ran) << ran.error().message;
  const std::string said = out_text.text();
  // The last object that opens with "code" is the final result; searching from the end skips the
  // progress records printed before it.
  const json data = records::parse_json_value(said.substr(said.rfind("{\"code\""))).value()["data"];
  ASSERT_EQ(data["output"].size(), 200u);
  EXPECT_EQ(data["output"][0]["line"], "1");
  EXPECT_EQ(data["output"][199]["line"], "200");
}

// A mise.toml in the checkout is enough to have the command wrapped. The words after "--" are
// passed on untouched, so mise cannot take an option of the command for one of its own.
TEST_F(ExecRun, AToolchainRunsTheCommandThroughMise) {
  std::ofstream(checkout / "mise.toml") << "[tools]\nnode = \"20\"\n";
  // The fake tools come first and supply mise and npm, so the test does not depend on what the
  // machine has installed.
  env_builder.set("PATH", testing::source_dir() + "/testing/fake_programs/dev_tools:/usr/bin:/bin");
  ChildSpec seen;
  // Keeps the launch and ends at once: what matters is how the command would be started, not what
  // npm would do.
  spawn = [&](const ChildSpec& launch, std::string&) -> std::unique_ptr<SupervisedChild> {
    seen = launch;
    return std::make_unique<EndedChild>();
  };
  ASSERT_TRUE(run(exec_of({"npm", "test"})));
  EXPECT_EQ(seen.program, "mise");
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--no-hooks", "exec", "--", "npm", "test"}));
  EXPECT_EQ(seen.cwd, checkout);
  EXPECT_EQ(seen.env.at("API_TOKEN"), "secretvalue12");  // the configuration's values reach the command
}

// mise is not looked up first: without it the start fails, and says so.
TEST_F(ExecRun, AToolchainWithoutMiseIsAStartThatFailed) {
  std::ofstream(checkout / "mise.toml") << "[tools]\nnode = \"20\"\n";
  env_builder.set("PATH", "/usr/bin:/bin");
  auto ran = run(exec_of({"npm", "test"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 2);
  EXPECT_TRUE(ran.error().message.starts_with("mise could not start: ")) << ran.error().message;
}

// The service of these runs, with `lines` below its port and `keys` among its configuration's;
// a Python service names its run line among `lines`.
std::string devfile_of(std::string_view lines, std::string_view keys = "") {
  const std::string_view run = lines.find("python: true") == std::string_view::npos ? "    run: npm start\n" : "";
  // The text passes through fmt::format, so braces that belong to the YAML are doubled; the single
  // pairs are the three places filled with run, lines and keys.
  return fmt::format(R"yaml(version: 1
environment: lab
services:
  api:
    port: 18080
{}{}    config:
      file: .env
      format: dotenv
      keys:
        API_TOKEN: {{vault: "shared#token"}}
        DB_URL: {{db: shop, as: sqlalchemy}}
{}    tasks:
      seed: {{run: [python3, -c, "print('seeded')"], db: read}}
)yaml",
                     run, lines, keys);
}

// An exec or task run readies the service as its start does: its dependencies installed with
// the run's flags, their pairs in the command's environment, a Python service's interpreter
// checked when no environment of its own was made.
TEST_F(ExecRun, AnExecOrTaskRunPreparesTheServiceAsAStartDoes) {
  // A made-up virtual environment with an interpreter in it. The file must be executable, as the
  // program is looked up through the PATH that the dependencies return.
  const fs::path venv = env_builder.temp().file("cache-venv");
  fs::create_directories(venv / "bin");
  std::ofstream(venv / "bin" / "python3") << "#!/bin/sh\n";
  fs::permissions(venv / "bin" / "python3", fs::perms::owner_all);
  fs::create_directories(checkout / "api");
  struct Case {
    const char* name;
    std::string lines;
    DevExecArgs exec;
    bool reinstall;
    dev_deps::EnvPairs installed;
    std::string program;  // where the command is found
    std::vector<std::string> args;
    std::optional<std::string> virtual_env;
    bool python;  // PYTHONHOME and PYTHONPATH are kept from the command
    std::optional<fs::path> probed;
  };
  // The cases differ in who supplies the interpreter. With dependencies that made an environment,
  // python3 is found in its bin folder and no probe is made; without dependencies, the interpreter
  // is probed in the service's folder, which is checkout/api here.
  const Case cases[] = {
      {"an exec run installs the dependencies first; a leading dash and a line break stay one argument each",
       "    deps:\n      - {dir: web, argv: [npm, ci]}\n", exec_of({"python3", "-x", "two\nlines"}), false,
       {{"FROM_DEPS", "yes"}}, "", {"-x", "two\nlines"}, std::nullopt, false, std::nullopt},
      {"--reinstall-deps reaches the installer of a task run", "    deps:\n      - {dir: web, argv: [npm, ci]}\n",
       task_of("seed"), true, {}, "", {"-c", "print('seeded')"}, std::nullopt, false, std::nullopt},
      {"a Python task runs in the environment its dependencies made",
       "    python: true\n    run: python -m uvicorn app:app\n    deps:\n      - {dir: api, argv: [python, -m, pip, install, .]}\n", task_of("seed"), false,
       {{"VIRTUAL_ENV", venv.string()}, {"PATH", (venv / "bin").string() + ":/usr/bin:/bin"}},
       (venv / "bin" / "python3").string(), {"-c", "print('seeded')"}, venv.string(), true, std::nullopt},
      {"a Python service without dependencies has its interpreter checked in its folder",
       "    python: true\n    run: python -m uvicorn app:app\n    dir: api\n", exec_of({"python3", "-V"}), false, {}, "", {"-V"}, std::nullopt, true,
       checkout / "api"},
  };
  // Set on the PC's side for all cases, so that a difference in the command's environment can come
  // only from the service: a Python service loses both, another service keeps them.
  env_builder.set("PYTHONHOME", "/elsewhere").set("PYTHONPATH", "/elsewhere/lib");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(checkout / ".tavrel" / "dev.yaml", std::ios::trunc) << devfile_of(c.lines);
    installs.clear();
    probed.clear();
    install_answer = c.installed;
    spawn_ended_commands();
    const ChildSpec& seen = launched;
    DevArgs args;
    args.service = "api";
    args.exec = c.exec;
    args.reinstall_deps = c.reinstall;
    auto ran = run_args(args);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(spawned, 1);
    // The installer must be asked once when the devfile has `deps` and not at all without them, so
    // an exec run does not install for nothing.
    ASSERT_EQ(installs.size(), c.lines.find("deps:") != std::string::npos ? 1u : 0u);
    if (!installs.empty()) {
      // Compared as folders, not as text, because the run may hold the same place under a resolved
      // path, for example through a linked temporary folder.
      EXPECT_TRUE(fs::equivalent(installs[0].repository_root, checkout));
      EXPECT_EQ(installs[0].reinstall, c.reinstall);
    }
    // An empty program means this case does not care where python3 was found; it depends on the
    // machine's PATH.
    if (!c.program.empty()) {
      EXPECT_EQ(seen.program, c.program);
    }
    EXPECT_EQ(seen.args, c.args);
    for (const auto& [name, value] : c.installed) {
      ASSERT_TRUE(seen.env.contains(name)) << name;
      EXPECT_EQ(seen.env.at(name), value);
    }
    // Turns a missing variable into an empty optional, so a VIRTUAL_ENV that should not be there
    // fails just as a wrong one does.
    EXPECT_EQ(seen.env.contains("VIRTUAL_ENV") ? std::optional(seen.env.at("VIRTUAL_ENV")) : std::nullopt,
              c.virtual_env);
    EXPECT_EQ(seen.env.contains("PYTHONHOME"), !c.python);
    EXPECT_EQ(seen.env.contains("PYTHONPATH"), !c.python);
    ASSERT_EQ(probed.size(), c.probed ? 1u : 0u);
    if (c.probed) {
      EXPECT_TRUE(fs::equivalent(probed[0], *c.probed));
    }
    EXPECT_EQ(seen.env.at("API_TOKEN"), "secretvalue12");  // the connection still renders the configuration
  }
}

// A preparation that fails ends the run with the start's own refusal: nothing runs and the VM is
// not asked to open anything.
TEST_F(ExecRun, AFailedPreparationRunsNothing) {
  struct Case {
    const char* name;
    std::string devfile;
    DevExecArgs exec;
    CommandError refusal;  // what the installer answers
    bool ctrl_c;           // the person stops the run while the dependencies install
    int code;
    std::string message;
    std::optional<std::string> state;
  };
  // One npm step is enough to bring in the installer, whose answer each case then scripts.
  const std::string npm_deps = "    deps:\n      - {dir: web, argv: [npm, ci]}\n";
  const CommandError refused = dev_deps::npm_reinstall_refusal();
  const CommandError stopped = new_command_error(exit_code::kIncomplete, "npm ci was stopped before it ended");
  // In the last case the scripted installer error has code 6 but the run ends with 2: the PATH
  // among the configuration keys is refused by a check of its own, since it could put another
  // interpreter in place of the checked one.
  const Case cases[] = {
      {"an installation that would replace node_modules", devfile_of(npm_deps), task_of("seed"), refused, false,
       refused.code, refused.message, "dependencies_reinstall_required"},
      {"an installation that hangs until Ctrl-C", devfile_of(npm_deps), exec_of({"python3", "-c", "print('ran')"}),
       stopped, true, 6, "npm ci was stopped before it ended", std::nullopt},
      {"a Python service whose configuration sets PATH", devfile_of("    python: true\n    run: python -m uvicorn app:app\n", "        PATH: {value: /x}\n"),
       exec_of({"python3", "-c", "print('ran')"}), stopped, false, 2,
       "Python config cannot override PATH; it would change the verified interpreter or guard", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(checkout / ".tavrel" / "dev.yaml", std::ios::trunc) << c.devfile;
    install_answer = std::unexpected(c.refusal);
    // The case with Ctrl-C leaves this set, and the next run would start as already interrupted.
    interrupt = false;
    interrupt_during_install = c.ctrl_c;
    spawn_ended_commands();
    // Guest runs pile up over the cases, so the number before the run is kept and must not have
    // grown after it.
    const std::size_t guest_before = hv.guest_runs.size();
    // The Ctrl-C case runs in human form, because under --json a run does not react to the
    // interrupt.
    auto ran = run(c.exec, !c.ctrl_c);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(ran.error().message, c.message);
    // Only the refusal to replace node_modules carries data. Its state lets a program offer the
    // reinstallation without reading the message.
    if (c.state) {
      ASSERT_TRUE(ran.error().data);
      EXPECT_EQ((*ran.error().data)["state"], *c.state);
      EXPECT_EQ((*ran.error().data)["service"], "api");
    }
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(hv.guest_runs.size(), guest_before);  // no port opened, nothing rendered
  }
}

// A service of the catalogue runs under the tool pins its start installs (mise's entries before
// the command), and its editors get their files; pins that cannot be had end the run first.
TEST_F(ExecRun, ACatalogueServiceRunsUnderItsPinsWithItsEditorFiles) {
  const Env git_env = env_builder.build();
  // The address of origin tells which repository the checkout is. The lookup of the pins later
  // gets its path, "lab/tavrelng/tavrelng", without host and ".git".
  testing::git_in(checkout, git_env, {"remote", "set-url", "origin", "https://gitlab.com/lab/tavrelng/tavrelng.git"});
  // The checkout's own devfile is removed and its reading switched off below, so the service
  // "frontend" can come only from the built-in catalogue.
  fs::remove_all(checkout / ".tavrel");
  fs::create_directories(checkout / "apps" / "frontend" / "src");
  env_builder.set("TAVREL_CATALOG", "builtin")
      .set("PATH", testing::source_dir() + "/testing/fake_programs/dev_tools:/usr/bin:/bin");
  repo_devfile = false;
  struct Case {
    const char* name;
    std::expected<ToolPins, CommandError> pins;
    std::vector<std::string> args;  // empty: refused with the lookup's error
  };
  const CommandError unpinnable = new_command_error(exit_code::kIncomplete, "mise could not install node@24.14.1");
  const Case cases[] = {
      {"pinned", ToolPins{{"node@24.14.1", "npm@11.6.2"}},
       {"--no-hooks", "exec", "node@24.14.1", "npm@11.6.2", "--", "npm", "-v", "a\nb"}},
      {"the pins cannot be had", std::unexpected(unpinnable), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The editor files of the first case would still be there, and the second case has to prove
    // that a refused run writes none.
    fs::remove_all(checkout / ".vscode");
    installs.clear();
    out_text.clear();
    std::vector<std::pair<fs::path, std::string>> looked_up;
    // The lookup holds references to this loop's locals. It is replaced at the start of each case,
    // before a run can call it, and no run follows the loop.
    tool_pins = [&](const fs::path& folder, std::string_view repository) {
      looked_up.emplace_back(folder, std::string(repository));
      return c.pins;
    };
    spawn_ended_commands();
    const ChildSpec& seen = launched;
    const std::size_t guest_before = hv.guest_runs.size();
    DevArgs args;
    args.service = "frontend";
    args.exec = exec_of({"npm", "-v", "a\nb"});
    auto ran = run_args(args);
    // One lookup for each run: the installer and the command have to share the same pins, so the
    // answer is passed on and not asked for again.
    ASSERT_EQ(looked_up.size(), 1u);
    EXPECT_TRUE(fs::equivalent(looked_up[0].first, checkout));
    EXPECT_EQ(looked_up[0].second, "lab/tavrelng/tavrelng");
    // The pins come before all other work. When they cannot be had, nothing is installed, no guest
    // call is made, no command starts and no editor file appears.
    if (c.args.empty()) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, unpinnable.code);
      EXPECT_EQ(ran.error().message, unpinnable.message);
      EXPECT_EQ(spawned, 0);
      EXPECT_TRUE(installs.empty());
      EXPECT_EQ(hv.guest_runs.size(), guest_before);
      EXPECT_FALSE(fs::exists(checkout / ".vscode"));
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(spawned, 1);
    EXPECT_EQ(seen.program, "mise");
    EXPECT_EQ(seen.args, c.args);
    EXPECT_EQ(seen.cwd, checkout / "apps" / "frontend");
    ASSERT_EQ(installs.size(), 1u);
    // The dependencies are installed with the same tool versions the command later runs under;
    // modules built by another Node version might not load.
    EXPECT_EQ(installs[0].context.toolchain, *c.pins);
    EXPECT_TRUE(fs::exists(checkout / ".vscode" / "launch.json"));
    EXPECT_TRUE(hv.runs_with("dev-site|released|").empty());
  }
}

TEST_F(ExecRun, CtrlCStopsTheCommandInHumanFormOnly) {
  // The interrupt is already pending when the run begins. The command would sleep for two minutes,
  // so the test ends quickly only if the run really stops it.
  interrupt = true;
  auto ran = run(exec_of({"python3", "-c", "import time; time.sleep(120)"}), false);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 1);
  EXPECT_TRUE(ran.error().message.ends_with("was stopped")) << ran.error().message;
  EXPECT_EQ(ran.error().data.value_or(json())["stopped"], true);
  // A stopped run still cleans up: the port it opened is closed exactly once.
  EXPECT_EQ(closes(), 1u);

  // Under --json the program driving this one stops it by its own means: the same interrupt
  // leaves the command to its end.
  out_text.clear();
  auto driven = run(exec_of({"python3", "-c", "print('done')"}), true);
  ASSERT_TRUE(driven) << driven.error().message;
  const std::string said = out_text.text();
  const json data = records::parse_json_value(said.substr(said.rfind("{\"code\""))).value()["data"];
  EXPECT_EQ(data["stopped"], false);
  EXPECT_EQ(data["exit_status"], 0);
}

// The program is missed only after the site is connected, since the search needs the service's
// finished environment; so the port was opened by then and has to be closed again.
TEST_F(ExecRun, AMissingProgramIsNamed) {
  auto ran = run(exec_of({"tavrel-no-such-program"}));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 2);
  EXPECT_EQ(ran.error().message,
            "tavrel-no-such-program is not found in the service's environment (its PATH and virtual environment)");
  EXPECT_EQ(closes(), 1u);
}

// The task "migrate" is marked `db: write`, which alone is the reason for the snapshot. The
// databases come from the service's configuration, where DB_URL names shop.
TEST_F(ExecRun, AWritingTaskTakesARestorePointFirst) {
  hv.on_guest("tavrel-rp|taken|", std::string("tavrel-rp|taken|shop|shop_tavrel_rp_x\n"));
  auto ran = run(task_of("migrate"));
  ASSERT_TRUE(ran) << ran.error().message;
  const auto takes = hv.runs_with("tavrel-rp|taken|");
  ASSERT_EQ(takes.size(), 1u);
  auto input = records::parse_json_value(*takes[0].input);
  ASSERT_TRUE(input);
  EXPECT_EQ((*input)["databases"], json::array({"shop"}));
  // The id is made from the real clock, so the test reads it from the script's input, checks its
  // form and then looks for that same id in the messages and the undo command.
  const std::string id = (*input)["id"];
  EXPECT_TRUE(restore_point_id_shape(id)) << id;
  // The snapshot comes before the command; the record names the undo.
  const std::string said = out_text.text();
  const auto step = said.find("restore point " + id + " taken: a snapshot of shop");
  ASSERT_NE(step, std::string::npos) << said;
  // The final result is taken from the end of the output; it holds both the restore point and the
  // command's own line, which shows that the command ran after a successful take.
  const json result = records::parse_json_value(said.substr(said.rfind("{\"code\""))).value();
  EXPECT_EQ(result["data"]["restore_point"]["snapshots"], json::array({"shop_tavrel_rp_x"}));
  EXPECT_EQ(result["data"]["next"][0], "tavrel dev api --target site --task-undo --restore-point " + id);
  EXPECT_EQ(result["data"]["output"][0]["line"], "migrated");
  // The take is one timed guest call of the run, as every other one is.
  EXPECT_NE(said.find(R"("call":"restore_point","elapsed_ms":)"), std::string::npos) << said;
}

// A writing task must not run without its way back. The guest's failure, code 1 when it is read,
// is reported as code 5 with its text in brackets, and a state that programs can test.
TEST_F(ExecRun, ARefusedRestorePointRunsNothing) {
  hv.on_guest("tavrel-rp|taken|", std::string("tavrel-rp|failed|shop|no space\n"));
  auto ran = run(task_of("migrate"));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().code, 5);
  EXPECT_EQ(without_guest_spans(ran.error().message),
            "task migrate was not run: no restore point could be taken (no snapshot of shop in local VM dev1: no space)");
  EXPECT_EQ(ran.error().data.value_or(json())["state"], "restore_point_unavailable");
  EXPECT_EQ(out_text.text().find("migrated"), std::string::npos);
  EXPECT_EQ(closes(), 1u);

  // The person can give up the restore point with no_restore_point. The guest would still refuse
  // the snapshot here, so success proves that it was not asked; a warning is left in the output.
  DevExecArgs unguarded = task_of("migrate");
  unguarded.no_restore_point = true;
  ASSERT_TRUE(run(unguarded));
  EXPECT_NE(out_text.text().find("task migrate writes to the databases and no restore point was taken"),
            std::string::npos);
  EXPECT_EQ(hv.runs_with("tavrel-rp|taken|").size(), 1u);  // only the refused one
}

// Goes through the three ends of an undo in order: an id of the wrong form, an id without
// snapshots, and a real revert. The guest calls pile up, so the last one is found at index 1.
TEST_F(ExecRun, UndoRevertsOrSaysThereIsNothing) {
  DevExecArgs undo;
  undo.task_undo = true;
  undo.restore_point = "2026-12-01";
  auto bad = run(undo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 2);
  // The form is checked before the VM is touched, so a mistyped id costs no guest call.
  EXPECT_TRUE(hv.guest_runs.empty());

  undo.restore_point = "20261201T101500Z";
  // Answers for one call only, which lets the same undo meet "none" first and "restored" the
  // second time.
  hv.on_guest_next("found|", std::string("tavrel-rp|none|shop\n"));
  auto none = run(undo);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 5);
  EXPECT_EQ(none.error().message, "api has no restore point 20261201T101500Z in local VM dev1: nothing was changed");

  hv.on_guest_next("found|", std::string("tavrel-rp|restored|shop|shop_tavrel_rp_20261201T101500Z\n"));
  ASSERT_TRUE(run(undo));
  const auto reverts = hv.runs_with("found|");
  ASSERT_EQ(reverts.size(), 2u);
  EXPECT_EQ(records::parse_json_value(*reverts[1].input).value()["id"], "20261201T101500Z");
  EXPECT_NE(out_text.text().find(R"("restored":{"databases":["shop"],"id":"20261201T101500Z")"), std::string::npos)
      << out_text.text();
  EXPECT_TRUE(hv.runs_with("# tavrel dev: a batch of steps").empty());  // an undo connects nothing
  EXPECT_NE(out_text.text().find(R"("call":"restore_point","elapsed_ms":)"), std::string::npos) << out_text.text();
}

// The source of a task file must be a regular file of at most 1 MiB. Both sides of the limit are
// tested: 1048576 bytes pass and 1048577 are refused. The refusals share one message, so the cause
// is not told apart.
TEST_F(ExecRun, TaskFileSources) {
  const Env env = env_builder.build();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int code;  // 0: the run goes on
  };
  const fs::path model = checkout / "alembic.model.ini";
  const Case cases[] = {
      {"exactly 1 MiB", [&] { std::ofstream(model, std::ios::trunc) << std::string(kTaskFileSourceLimit, 'a'); }, 0},
      {"1 MiB and one byte",
       [&] { std::ofstream(model, std::ios::trunc) << std::string(kTaskFileSourceLimit + 1, 'a'); }, 6},
      {"missing", [&] { fs::remove(model); }, 6},
      {"a link", [&] {
         std::ofstream(checkout / "real.ini") << "[alembic]\n";
         fs::create_symlink(checkout / "real.ini", model);
       }, 6},
      {"a folder", [&] { fs::create_directory(model); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the case before left at this path, be it a file, a link or a folder. For a
    // link only the link is removed, not the file it leads to.
    fs::remove_all(model);
    c.arrange();
    auto ran = run(task_of("seed"));
    if (c.code == 0) {
      ASSERT_TRUE(ran) << ran.error().message;
      continue;
    }
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().code, c.code);
    EXPECT_EQ(ran.error().message, "alembic.model.ini is not in this checkout: alembic.ini cannot be made from it");
  }

  // A target git tracks is left as it is and listed.
  fs::remove_all(model);
  std::ofstream(model) << "[alembic]\nscript_location = migrations\n";
  std::ofstream(checkout / "alembic.ini", std::ios::trunc) << "mine\n";
  // Once committed, the file belongs to the project. A run that replaced it would leave a change
  // in the person's working tree.
  testing::git_in(checkout, env, {"add", "alembic.ini"});
  testing::git_in(checkout, env, {"commit", "-qm", "ini"});
  out_text.clear();
  ASSERT_TRUE(run(task_of("seed")));
  EXPECT_NE(out_text.text().find(R"("task_files_kept":["alembic.ini"])"), std::string::npos) << out_text.text();
  std::ifstream kept(checkout / "alembic.ini");
  std::string line;
  std::getline(kept, line);
  EXPECT_EQ(line, "mine");
}

// A task file is written only where the runs' own file is or nothing is: a person's file, a FIFO
// and a link out of the checkout are never written through, and the run says which it kept.
TEST_F(ExecRun, TaskFilesReplaceOnlyTheRunsOwn) {
  const Env env = env_builder.build();
  // A folder beside the checkout with one file in it. It must look the same after the run that
  // tries to reach it through a link.
  const fs::path outside = env_builder.temp().file("outside");
  fs::create_directories(outside);
  std::ofstream(outside / "x.ini") << "theirs\n";
  struct Case {
    const char* name;
    std::string path;  // the task file's path in the devfile
    std::function<void()> arrange;
    int code;           // 0: the run goes on
    bool kept;          // listed among the files left alone, with a warning
    std::string first;  // the first line the target holds after the run ("": not a regular file)
  };
  const fs::path target = checkout / "alembic.ini";
  // The cases cover who owns the target. A file the runs did not write is kept with a warning and
  // the run goes on, while a path that leaves the checkout stops the run with 6.
  const Case cases[] = {
      {"the person's own", "alembic.ini", [&] { std::ofstream(target) << "mine\n"; }, 0, true, "mine"},
      {"the run's own, its source moved on", "alembic.ini",
       [&] {
         // The first run writes the file, then its source changes. The second run has to recognise
         // its own earlier file and replace it, not treat it as the person's.
         ASSERT_TRUE(run(task_of("seed")));
         std::ofstream(checkout / "alembic.model.ini", std::ios::trunc) << "[alembic]\nscript_location = moved\n";
       },
       0, false, "generated from the application catalog by `tavrel dev`"},
      {"a FIFO", "alembic.ini", [&] { ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); }, 0, true, ""},
      {"through a link git tracks", "conf/x.ini",
       [&] {
         // The target's folder is itself the link, so checking only the last part of the path
         // would not notice that the file lands outside the checkout.
         fs::create_directory_symlink(outside, checkout / "conf");
         testing::git_in(checkout, env, {"add", "conf"});
         testing::git_in(checkout, env, {"commit", "-qm", "conf"});
       },
       6, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string devfile = kDevfile;
    // The 17 characters replaced are exactly "path: alembic.ini"; the source's name behind it
    // stays as it was.
    devfile.replace(devfile.find("path: alembic.ini"), 17, "path: " + c.path);
    std::ofstream(checkout / ".tavrel" / "dev.yaml", std::ios::trunc) << devfile;
    std::ofstream(checkout / "alembic.model.ini", std::ios::trunc) << "[alembic]\nscript_location = migrations\n";
    // Removes the file, FIFO or link of the case before. For the folder link this deletes the link
    // alone and leaves the outside folder whole.
    fs::remove(target);
    fs::remove(checkout / "conf");
    c.arrange();
    // Cleared only after arrange, because one case makes a full run in there, and its output would
    // be mixed with the output under test.
    out_text.clear();
    auto ran = run(task_of("seed"));
    if (c.code) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().code, c.code);
      // A position of 0 means that the message starts with this text; what follows it is left
      // open.
      EXPECT_EQ(ran.error().message.find(c.path + " is not written: conf leads outside"), 0u) << ran.error().message;
      std::ifstream theirs(outside / "x.ini");
      std::string line;
      std::getline(theirs, line);
      EXPECT_EQ(line, "theirs");
      // Still one entry: no new file, not even a temporary one, was left behind in the outside
      // folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().message;
    const std::string said = out_text.text();
    EXPECT_EQ(said.find(R"("task_files_kept":["alembic.ini"])") != std::string::npos, c.kept) << said;
    EXPECT_EQ(said.find("kept alembic.ini: it is not the file the last run wrote") != std::string::npos, c.kept)
        << said;
    if (c.first.empty()) {
      // The FIFO must still be there as it was. It is checked by its type and never opened, since
      // opening a FIFO waits until the other end is opened too.
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(target)));
      continue;
    }
    // The first line tells whose file it is: the runs put a line about its origin on top of what
    // they generate. The rest of the stream, read below, is the copy of the source.
    std::ifstream written(target);
    std::string line;
    std::getline(written, line);
    EXPECT_NE(line.find(c.first), std::string::npos) << line;
    if (!c.kept) {
      std::stringstream all;
      all << written.rdbuf();
      EXPECT_NE(all.str().find("script_location = moved"), std::string::npos) << all.str();
    }
  }
}

// ---- apps developed inside the VM -------------------------------------------------------------

TEST(RemoteSsh, CheckoutFolders) {
  struct Case {
    const char* app;
    std::optional<std::string> review;
    std::string folder;  // empty: `error`
    std::string error;
  };
  const Case cases[] = {
      {"ledger", std::nullopt, "Tavrel-ledger", ""},
      {"quarlen", std::string("0123456789abcdef"), "TQ028q5cu4qnjff", ""},
      {"valdrix", std::string("ffffffffffffffff"), "TVfvvvvvvvvvvvv", ""},
      {"quarlen", std::string("0123456789ABCDEF"), "", "Invalid Windows review"},
      {"quarlen", std::string("0123456789abcde"), "", "Invalid Windows review"},
      {"ledger", std::string("0123456789abcdef"), "", "Unsupported Windows project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.app) + " " + c.review.value_or("-"));
    auto folder = windows_checkout_folder(c.app, c.review);
    if (c.folder.empty()) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().message, c.error);
      EXPECT_EQ(folder.error().code, 1);
    } else {
      ASSERT_TRUE(folder) << folder.error().message;
      EXPECT_EQ(*folder, c.folder);
    }
  }
}

// One DevArgs is changed step by step, so each run adds to the flags of the one before. An app
// developed inside the VM gets only a connection to print: no ports, routes or guest scripts are
// involved until a copy is asked for.
TEST_F(ExecRun, ARemoteSshAppGetsItsSshAndEditorConnection) {
  DevArgs args;
  args.service = "ledger";  // a remote_ssh app of the built-in catalogue
  args.check = true;
  auto checked = run_args(args);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, 2);
  EXPECT_EQ(checked.error().next, "tavrel dev ledger --vm dev1 --doctor");
  EXPECT_TRUE(hv.log.empty());  // refused before the hypervisor

  args.check = false;
  // SSH from this PC needs the host-only adapter. Without it the run stops and points to the
  // command that brings the VM up.
  hv.vms["dev1"].adapter = false;
  auto no_adapter = run_args(args);
  ASSERT_FALSE(no_adapter);
  EXPECT_EQ(no_adapter.error().code, 6);
  EXPECT_EQ(no_adapter.error().message, "dev1 has no host-only adapter for SSH");
  EXPECT_EQ(no_adapter.error().next, "tavrel vm up --name dev1");

  hv.vms["dev1"].adapter = true;
  // The connection needs the PC's key and the VM's known host key; both are laid out here so that
  // the editor's host entry can be written.
  device_key = env_builder.temp().file("device_key");
  std::ofstream(*device_key) << "key\n";
  std::ofstream(vm_root / "vms" / "dev1" / "known_hosts") << "172.31.250.10 ssh-ed25519 AAAA\n";
  out_text.clear();
  auto connected = run_args(args);
  ASSERT_TRUE(connected) << connected.error().message;
  const std::string said = out_text.text();
  const json data = records::parse_json_value(said.substr(said.rfind("{\"code\""))).value()["data"];
  EXPECT_EQ(data["mode"], "remote_ssh");
  EXPECT_EQ(data["guest_project"], nullptr);
  EXPECT_EQ(data["ssh"], data["ssh_with_key"]);
  // Drops the four characters "ssh " and keeps the host alias, which both editor links have to use
  // as well, since the editors look the host up by that name.
  const std::string alias = data["ssh"].get<std::string>().substr(4);
  EXPECT_TRUE(alias.starts_with("tavrel-vm-")) << alias;
  EXPECT_EQ(data["vscode_uri"], "vscode://vscode-remote/ssh-remote+" + alias + "/C:/");
  EXPECT_EQ(data["cursor_uri"], "cursor://vscode-remote/ssh-remote+" + alias + "/C:/");
  EXPECT_EQ(data["ssh_key"], device_key->string());
  EXPECT_TRUE(hv.guest_runs.empty());  // nothing is connected or routed for it
  // --in-site changes nothing for it: the answer is its connection, and nothing is synced.
  args.in_site = true;
  out_text.clear();
  auto in_site = run_args(args);
  ASSERT_TRUE(in_site) << in_site.error().message;
  const std::string in_site_said = out_text.text();
  EXPECT_EQ(records::parse_json_value(in_site_said.substr(in_site_said.rfind("{\"code\""))).value()["data"]["ssh"],
            data["ssh"]);
  EXPECT_TRUE(hv.guest_runs.empty());
  args.in_site = false;

  // --clone --run copies the checkout into the VM: an app without a Windows solution has none to
  // copy, and the editor host block stays written.
  struct NoGuest final : GuestChannel {
    std::expected<GuestAnswer, std::string> run_script(std::string_view, const std::optional<StandardInput>&) override {
      return std::unexpected(std::string("no guest in this test"));
    }
    std::expected<void, std::string> send_files(const std::vector<std::string>&, const fs::path&,
                                                 std::string_view) override {
      return std::unexpected(std::string("no guest in this test"));
    }
  };
  std::vector<std::string> opened;
  open_guest = [&opened](const std::string& vm) -> std::unique_ptr<GuestChannel> {
    opened.push_back(vm);
    return std::make_unique<NoGuest>();
  };
  args.clone = true;
  args.run = true;
  auto copied = run_args(args);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message, "no Windows solution for this application");
  // The session is opened before the solution is looked for, as the one opened VM shows although
  // the copy was refused.
  EXPECT_EQ(opened, std::vector<std::string>{"dev1"});

  // The flags clone and run are still set from the step above, which is what makes this a test of
  // precedence.
  args.export_changes = true;  // wins over --clone --run; only the reviewed Windows apps export
  auto exported = run_args(args);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message, "unsupported Windows project");
}

// The VM's SSH session opens before any guest work, and when it cannot, the cause is the error:
// a device key this PC lacks, or what ssh said of the sign-in.
TEST_F(ExecRun, AGuestSessionThatCannotOpenSaysWhy) {
  const fs::path tools = env_builder.temp().file("tools");
  fs::create_directories(tools);
  // Stands in for ssh: it prints the refusal a server gives on the error stream and ends with 255,
  // the code ssh uses for its own failures.
  env_builder.temp().write("tools/ssh", "#!/bin/sh\necho 'Administrator@172.31.250.10: Permission denied (publickey).' >&2\nexit 255\n", 0755);
  // The folder goes in front of the existing PATH, so this ssh is found before a real one while
  // other programs stay available.
  env_builder.set("PATH", tools.string() + ":" + std::string(env_builder.build().get("PATH").value_or("")));
  // An empty home folder keeps a device key of the person running the tests from being found.
  env_builder.set("HOME", env_builder.temp().file("keyless-home").string());
  with_world(true, [&](RunContext& ctx, SiteRunWorld& world) {
    // With a required key the missing key is the answer, before ssh is started; the same call
    // without that need goes on and fails at the sign-in.
    auto keyless = open_vm_guest_channel(ctx, world, "dev1", DeviceKeyNeed::kRequired);
    ASSERT_FALSE(keyless);
    EXPECT_TRUE(keyless.error().message.starts_with("this PC has no device SSH key (")) << keyless.error().message;
    EXPECT_EQ(keyless.error().next, "tavrel vm up");

    // Without the key ssh tries its own identities; with it, the session's refusal is the cause.
    for (const bool keyed : {false, true}) {
      SCOPED_TRACE(keyed);
      if (keyed) world.device_key = env_builder.temp().file("device_key");
      auto refused = open_vm_guest_channel(ctx, world, "dev1");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, 1);
      EXPECT_NE(refused.error().message.find("the SSH session to Administrator@172.31.250.10 could not be opened (exit "),
                std::string::npos)
          << refused.error().message;
      // What ssh printed has to survive in the message, because the exit code alone does not tell
      // a refused key from an unreachable VM.
      EXPECT_NE(refused.error().message.find("Permission denied (publickey)."), std::string::npos)
          << refused.error().message;
    }
  });
}

// ---- migrations ----------------------------------------------------------------------------

constexpr const char* kHistory =
    "Rev: c3 (head)\n"
    "Parent: b2\n"
    "Path: /x/versions/c3.py\n"
    "\n"
    "    add orders\n"
    "\n"
    "    Revision ID: c3\n"
    "    Create Date: 2026-11-02 10:00:00.000000\n"
    "\n"
    "Rev: b2\n"
    "Parent: a1\n"
    "\n"
    "    add customers\n"
    "    Create Date: 2026-10-01 09:00:00\n"
    "Rev: a1\n"
    "Parent: <base>\n"
    "    first\n";

// Makes owned copies of the lines, because the parsers take a vector of strings, as
// read_stdout_lines gives them in a real run.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_at(text, '\n')) lines.emplace_back(line);
  return lines;
}

// The history lists the newest revision first, but what is to apply is listed oldest first, the
// order in which it would be applied. With a1 current, b2 and then c3 are pending.
TEST(Migrations, HistoryCurrentAndPending) {
  const auto entries = parse_migration_history(lines_of(kHistory));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].rev, "c3");
  EXPECT_TRUE(entries[0].head);
  EXPECT_EQ(entries[0].parents, (std::vector<std::string>{"b2"}));
  // The message is the first line of the description; the "Revision ID" and "Create Date" lines
  // further down are not part of it. The date is cut to its day, so the time of 10:00:00 is
  // dropped.
  EXPECT_EQ(entries[0].message, "add orders");
  EXPECT_EQ(entries[0].date, "2026-11-02");
  EXPECT_EQ(entries[2].parents, std::vector<std::string>{});  // <base> is no parent
  EXPECT_EQ(entries[2].date, std::nullopt);

  struct Case {
    const char* name;
    std::string current_output;
    std::vector<std::string> current;
    std::vector<std::string> pending;
  };
  // Log lines and revisions the history does not know are dropped by the same rule: "zz" leaves
  // nothing current, so the whole history is pending. The brackets after a revision are ignored,
  // and b2 printed twice counts once.
  const Case cases[] = {
      {"at head", "INFO  [alembic.runtime.migration] Context impl MSSQLImpl.\nc3 (head)\n", {"c3"}, {}},
      {"behind", "a1\n", {"a1"}, {"b2", "c3"}},
      {"unknown revision and log lines are dropped", "zz (head)\nWill assume transactional DDL.\n", {}, {"a1", "b2", "c3"}},
      {"effective head, repeated", "b2 (effective head)\nb2\n", {"b2"}, {"c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto current = parse_current_revisions(lines_of(c.current_output), entries);
    EXPECT_EQ(current, c.current);
    const json data = migrations_data(entries, current);
    std::vector<std::string> pending;
    for (const json& p : data["pending"]) pending.push_back(p["rev"]);
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(data["up_to_date"], c.pending.empty());
    // An empty list means the database was read and has no migration yet. This differs from a
    // failed read, where the current state is not known and nothing can be said about what is
    // pending.
    EXPECT_EQ(data["current"].is_null(), c.current.empty());
  }
  EXPECT_EQ(report_migrations(migrations_data(entries, std::vector<std::string>{"a1"})),
            "current: a1 first (no date)\n2 to apply:\n  b2 add customers\n  c3 add orders");
  EXPECT_EQ(report_migrations(migrations_data(entries, std::vector<std::string>{})),
            "no migration applied yet\n3 to apply:\n  a1 first\n  b2 add customers\n  c3 add orders");
}

// From r0 go three branches: x1, y1 and z1, and m9 merges x1 and y1. With x1 current, x1 and its
// ancestor r0 count as applied. The history is m9, x1, y1, z1, r0; read backwards without those
// two it gives z1, y1, m9.
TEST(Migrations, TwoHeadsAndAMerge) {
  const auto entries = parse_migration_history(lines_of(
      "Rev: m9 (head)\nMerges: x1, y1\n    merge\nRev: x1\nParent: r0\n    x\nRev: y1\nParent: r0\n    y\n"
      "Rev: z1 (head)\nParent: r0\nRev: r0\nParent: <base>\n"));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].parents, (std::vector<std::string>{"x1", "y1"}));
  // z1 has no description lines; its message is empty and is not taken from the entry after it.
  EXPECT_EQ(entries[3].message, "");
  const json data = migrations_data(entries, std::vector<std::string>{"x1"});
  EXPECT_EQ(data["heads"], json::array({"m9", "z1"}));
  std::vector<std::string> pending;
  for (const json& p : data["pending"]) pending.push_back(p["rev"]);
  EXPECT_EQ(pending, (std::vector<std::string>{"z1", "y1", "m9"}));  // oldest first, r0 and x1 applied
  // For a merge the single "parent" field holds the first of the parents, x1 and not y1.
  EXPECT_EQ(data["history"][0]["parent"], "x1");
  EXPECT_EQ(data["history"][2]["current"], false);
  EXPECT_EQ(data["history"][1]["current"], true);
}

// The reasons are tried in a fixed order, so a line that shows both a failed login and a missing
// driver is reported as the driver. The cause is the last line that says something: the link line
// and the row of marks under a traceback are passed over.
TEST(Migrations, CausesOfAFailedRead) {
  auto out = [](std::vector<std::string> lines) {
    json o = json::array();
    for (auto& l : lines) o.push_back(json{{"stream", "stderr"}, {"line", l}});
    return o;
  };
  struct Case {
    const char* name;
    json output;
    const char* reason;
    // These three are JSON and not strings, because null is an expected answer: only the driver
    // rule names a driver, and with no output there is no cause either.
    json driver;
    json cause;
    json component;  // null: no install record
  };
  const Case cases[] = {
      {"driver named with +",
       out({"Traceback", "pyodbc.Error: ('01000', \"[01000] [unixODBC][Driver Manager]Can't open lib 'ODBC+Driver+18+for+SQL+Server' : file not found (0) (SQLDriverConnect)\")",
            "(Background on this error at: https://sqlalche.me/e/20/dbapi)", "   ^^^^~~"}),
       "odbc_driver_missing", "ODBC Driver 18 for SQL Server",
       "pyodbc.Error: ('01000', \"[01000] [unixODBC][Driver Manager]Can't open lib 'ODBC+Driver+18+for+SQL+Server' : file "
       "not found (0) (SQLDriverConnect)\")",
       true},
      {"another major version", out({"Can't open lib 'ODBC Driver 17 for SQL Server'"}), "odbc_driver_missing",
       "ODBC Driver 17 for SQL Server", "Can't open lib 'ODBC Driver 17 for SQL Server'", false},
      {"the driver rule comes first", out({"Login failed for user 'x'. Can't open lib 'odbc driver 18 for sql server'"}),
       "odbc_driver_missing", "odbc driver 18 for sql server",
       "Login failed for user 'x'. Can't open lib 'odbc driver 18 for sql server'", true},
      {"login", out({"[28000] denied"}), "login_failed", nullptr, "[28000] denied", nullptr},
      {"unreachable", out({"Login timeout expired"}), "database_unreachable", nullptr, "Login timeout expired", nullptr},
      {"nothing said", json::array(), "unknown", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json record = explain_sql_failure(c.output, "api");
    EXPECT_EQ(record["current_reason"], c.reason);
    EXPECT_EQ(record["current_driver"], c.driver);
    EXPECT_EQ(record["current_cause"], c.cause);
    if (c.component.is_null()) {
      EXPECT_TRUE(record["current_install"].is_null());
    } else {
      // Only version 18 is offered as a component, and its name is compared without regard to
      // case; version 17 gets the download page alone. No system commands are suggested in either
      // case.
      EXPECT_EQ(record["current_install"]["component"], c.component);
      EXPECT_EQ(record["current_install"]["commands"], json::array());
    }
  }
  // With version 17 the next step names the driver as the line wrote it and the page to get it
  // from; without a known reason it points to the doctor.
  EXPECT_EQ(explain_sql_failure(out({"Can't open lib 'ODBC Driver 17 for SQL Server'"}), "api")["current_next"],
            "ODBC Driver 17 for SQL Server is not installed on this PC: install it as Microsoft explains for this "
            "system: https://learn.microsoft.com/sql/connect/odbc/download-odbc-driver-for-sql-server, then read the "
            "migrations again");
  EXPECT_EQ(explain_sql_failure(json::array(), "api")["current_next"],
            "read the cause above; `tavrel dev api --doctor` checks the site, its database and the driver");
}

// The name ends at the first closing character, so "}", "&", a quote or ")" keeps the rest of a
// connection string out of it. Blanks at the end are cut, giving "odbc driver" for "odbc driver
// ;rest", but more than one blank between the two words is no match.
TEST(Migrations, TheDriverATextNamesAndTheInstallHintsJson) {
  struct Case {
    const char* text;
    std::optional<std::string> driver;
  };
  const Case cases[] = {
      {"DRIVER={ODBC Driver 18 for SQL Server};SERVER=172.31.250.10,1433", "ODBC Driver 18 for SQL Server"},
      {"mssql+pyodbc://h:1433/db?driver=ODBC+Driver+18+for+SQL+Server&TrustServerCertificate=yes",
       "ODBC Driver 18 for SQL Server"},
      {"mssql+pyodbc://h/db?driver=odbc%20DRIVER%2017%20for%20SQL%20Server", "odbc DRIVER 17 for SQL Server"},
      {"Can't open lib 'ODBC Driver 17 for SQL Server' : file not found", "ODBC Driver 17 for SQL Server"},
      {"(ODBC Driver 18 for SQL Server), then", "ODBC Driver 18 for SQL Server"},
      {"Server=db;Database=shop;User Id=sa", std::nullopt},
      {"odbc driver  ;rest", "odbc driver"},
      {"an ODBC   driver", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(odbc_driver_in_line(c.text), c.driver);
  }
  EXPECT_EQ(odbc_install_json(OdbcInstall{{"sudo apt-get install msodbcsql18"}, "https://x", std::nullopt, true}),
            json::parse(R"({"commands":["sudo apt-get install msodbcsql18"],"component":true,"package":null,
                            "url":"https://x"})"));
  EXPECT_EQ(odbc_install_json(OdbcInstall{{}, "https://x", "msodbcsql18", false})["package"], "msodbcsql18");
}

// Three runs on the same checkout, steered by the files that fake_alembic.py reads. Each step adds
// a file and leaves the earlier ones, so the order of the steps matters.
TEST_F(ExecRun, MigrationsReadTheHistoryAndTheCurrentRevision) {
  DevExecArgs migrations;
  migrations.migrations = true;
  std::ofstream(checkout / "history.out") << kHistory;
  std::ofstream(checkout / "current.out") << "b2\n";
  auto ran = run(migrations);
  ASSERT_TRUE(ran) << ran.error().message;
  const std::string said = out_text.text();
  const json data = records::parse_json_value(said.substr(said.rfind("{\"code\""))).value()["data"];
  EXPECT_EQ(data["current"]["rev"], "b2");
  // b2 is current and only c3 comes after it in the history, hence one pending revision.
  EXPECT_EQ(data["pending"].size(), 1u);
  EXPECT_EQ(data["current_error"], nullptr);
  EXPECT_EQ(said.find("dev.log"), std::string::npos);  // quiet: no line is printed
  EXPECT_EQ(closes(), 1u);

  // A failing current is reported, with exit 0, through its cause.
  std::ofstream(checkout / "current.err") << "pyodbc.Error: Can't open lib 'ODBC Driver 18 for SQL Server'\n";
  // current.out still says b2, but a command that ended with 1 is not believed: the current
  // revision and the pending list become unknown, while the history already read stays in the
  // report.
  std::ofstream(checkout / "current.code") << "1";
  out_text.clear();
  auto unknown = run(migrations);
  ASSERT_TRUE(unknown) << unknown.error().message;
  const std::string again = out_text.text();
  const json failed = records::parse_json_value(again.substr(again.rfind("{\"code\""))).value()["data"];
  EXPECT_EQ(failed["current_known"], false);
  EXPECT_EQ(failed["pending"], nullptr);
  EXPECT_EQ(failed["current_reason"], "odbc_driver_missing");
  EXPECT_EQ(failed["current_install"]["component"], true);
  EXPECT_EQ(failed["current_error"], "python3 fake_alembic.py current exited with exit code: 1");
  EXPECT_EQ(failed["history"].size(), 3u);

  // A failing history ends with its own code; current is not run.
  std::ofstream(checkout / "history.code") << "4";
  fs::remove(checkout / "current.out");
  auto broken = run(migrations);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 4);
  EXPECT_EQ(broken.error().data.value_or(json())["app"], "api");
  // Each printed line ends with a line break, so the breaks in kHistory give the number of lines
  // to expect, which is 17 and well below the ring's 200.
  const auto history_lines = static_cast<std::size_t>(std::ranges::count(std::string_view(kHistory), '\n'));
  EXPECT_EQ(broken.error().data.value_or(json())["output"].size(), history_lines);  // quiet: all of it is kept
}

}  // namespace
}  // namespace tavrel::dev_site
