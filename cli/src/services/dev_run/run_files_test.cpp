/*
 * GoogleTest cases for the JSON records that runs of `tavrel dev` keep in a `dev-runs` folder.
 * They cover a record's text form and strict reading, the scan of the folder, the choice of files
 * that a release or a new run may delete, and the handle that rewrites its file as output steps
 * arrive. Liveness runs through them: a record counts as live when its pid and start stamp match a
 * running process and nothing in it says it ended. The helpers therefore stamp records with this
 * test's own process, and spoil the stamp to stage a crash. Time comes from a fake clock, so
 * timestamps and file names are exact.
 */
#include "cli/src/services/dev_run/run_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run of this very process: live for as long as the test runs, unless its stamp is spoiled.
RunFile run_of(std::string product, std::string vm, bool live = true) {
  // The process group and its stamp stay unset on the service, so a record from here never counts
  // as having a service left running, even when the run is live.
  RunFile r;
  r.product = std::move(product);
  r.vm = std::move(vm);
  r.pid = current_process_id();
  // Adding "0" gives a stamp that cannot equal the real one, so the pid exists but belongs to
  // another process as far as the record can tell. The dereference needs the platform to report a
  // start stamp for the running process.
  r.process_start = *process_start_stamp(r.pid) + (live ? "" : "0");
  r.started = r.updated = 100;
  r.phase = "ready";
  r.phase_state = "done";
  r.services.push_back({"api", "running", 8000, "https://site.tavrel.internal/api/", {"/api"}, std::nullopt, std::nullopt});
  return r;
}

// The caller picks the file name freely here, even one that no run would get. Use put_named where
// the code under test compares the name with the record.
void put(const testing::TempDir& dir, std::string_view name, const RunFile& run) {
  dir.write("dev-runs/" + std::string(name), run_file_text(run));
}

// Writes the run under the name a run gets, started at `started`; answers "dev-runs/<name>".
std::string put_named(const testing::TempDir& dir, RunFile run, std::uint64_t started) {
  // This must precede run_file_name, because the start time goes into both the name and the
  // content. A "site" run started at 1 lands in "dev-runs/site-<pid>-1.json". The record is taken
  // by value, so a caller can store one record under several start times.
  run.started = started;
  const std::string relative = "dev-runs/" + run_file_name(run.product, run.pid, run.started);
  dir.write(relative, run_file_text(run));
  return relative;
}

// A pid alone does not identify a process, since the system hands ids out again, so the record
// must also carry the matching start stamp.
TEST(RunFile, LiveOnlyWhileTheSameProcessRuns) {
  const auto me = current_process_id();
  const auto stamp = process_start_stamp(me);
  ASSERT_TRUE(stamp);
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::string> stamp;
    bool live;
  };
  // Only the first row has both halves right. A missing stamp counts as not live rather than
  // unknown, so a record without one can be cleaned up like a crashed run.
  const Case cases[] = {
      {"this process", me, *stamp, true},
      {"no stamp recorded", me, std::nullopt, false},
      {"the id reused by a later process", me, *stamp + "0", false},
      {"a process that is gone", 0, *stamp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFile record;
    record.pid = c.pid;
    record.process_start = c.stamp;
    EXPECT_EQ(run_record_is_live(record), c.live);
  }
}

// The exact text is compared, so reordering, renaming or adding a key in the file form shows up
// here even when the reader would still accept it.
TEST(RunFile, FileFormKeepsDeclarationOrderNullsAndOmissions) {
  RunFile r;
  r.product = "shop";
  r.vm = "dev1";
  r.pid = 41;
  r.started = 17;
  r.updated = 18;
  r.phase = "toolchain";
  r.phase_state = "started";
  r.services.push_back({"api", "pending", 8000, "http://127.0.0.1:8000", {}, std::nullopt, std::nullopt});
  const std::string text = run_file_text(r);
  // Two kinds of unset value appear. "checkout", "process_start", "ended" and "outcome" are
  // written as null, while "replaced", "one_service" and the service's debugger, reason and
  // process fields are left out altogether. Empty "routes" and "test_users" still appear as [].
  EXPECT_EQ(text,
            "{\n"
            "  \"product\": \"shop\",\n"
            "  \"checkout\": null,\n"
            "  \"vm\": \"dev1\",\n"
            "  \"pid\": 41,\n"
            "  \"process_start\": null,\n"
            "  \"started\": 17,\n"
            "  \"updated\": 18,\n"
            "  \"phase\": \"toolchain\",\n"
            "  \"phase_state\": \"started\",\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"service\": \"api\",\n"
            "      \"state\": \"pending\",\n"
            "      \"port\": 8000,\n"
            "      \"url\": \"http://127.0.0.1:8000\",\n"
            "      \"routes\": []\n"
            "    }\n"
            "  ],\n"
            "  \"test_users\": [],\n"
            "  \"ended\": null,\n"
            "  \"outcome\": null\n"
            "}");

  // Every optional part filled: the text reads back to an equal record, non-ASCII unescaped.
  r.checkout = "/home/dév/shop";
  // Any string will do as a stamp here: reading keeps the text and does not check it against a
  // process.
  r.process_start = "123";
  r.replaced = {"Shop.Api"};
  r.test_users = {"alice"};
  r.ended = 20;
  r.outcome = RunOutcome{false, 8, "boom", "tavrel dev shop --release", "service_failed"};
  r.services[0].debug = RunDebugger{"127.0.0.1", 9229, 9230, "node"};
  r.services[0].reason = "ended (1)";
  const std::string full = run_file_text(r);
  EXPECT_NE(full.find("/home/dév/shop"), std::string::npos);
  auto back = parse_run_file(full);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);

  // The value form sorts its keys and keeps the same omissions.
  r.replaced.clear();
  // nlohmann::json keeps object keys in sorted order, so the value starts with "checkout" where
  // the text starts with "product". Code that needs the declared order must use run_file_text.
  const json value = run_file_value(r);
  EXPECT_FALSE(value.contains("replaced"));
  EXPECT_EQ(value.begin().key(), "checkout");
}

// Each row changes one spot in a valid file, so a refusal can be put down to that change.
TEST(RunFile, ReadingRules) {
  const std::string base = run_file_text(run_of("shop", "dev1"));
  // Replaces the first match only. The expectation matters because a pattern that no longer occurs
  // in the written form would leave the text unchanged, and a row that should read would then pass
  // without testing anything.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // The numbers sit at the edges of their types: 65536 is one past the largest 16-bit port,
  // 4294967295 is the largest 32-bit pid and still reads, and 2147483648 is one past the largest
  // signed 32-bit code. A repeated key is refused only where the reader knows it; inside an
  // unknown key's value even two "vm" keys pass, because that value is skipped.
  const Case cases[] = {
      {"as written", base, true},
      {"no test_users", with("  \"test_users\": [],\n", ""), false},
      {"no checkout reads as none", with("  \"checkout\": null,\n", ""), true},
      {"port past 16 bits", with("\"port\": 8000", "\"port\": 65536"), false},
      {"the largest pid", with("\"pid\": " + std::to_string(current_process_id()), "\"pid\": 4294967295"), true},
      {"a negative pid", with("\"pid\": " + std::to_string(current_process_id()), "\"pid\": -1"), false},
      {"a pid as text", with("\"pid\": " + std::to_string(current_process_id()), "\"pid\": \"7\""), false},
      {"replaced null", with("\"test_users\"", "\"replaced\": null, \"test_users\""), false},
      {"unknown keys anywhere", with("\"service\": \"api\"", "\"x\": {\"y\": [1]}, \"service\": \"api\""), true},
      {"a known key twice", with("\"vm\": \"dev1\"", "\"vm\": \"dev1\", \"vm\": \"dev2\""), false},
      {"an unknown key twice", with("\"vm\": \"dev1\"", "\"x\": 1, \"x\": {\"vm\": 1, \"vm\": 2}, \"vm\": \"dev1\""), true},
      {"a service's known key twice", with("\"service\": \"api\"", "\"service\": \"api\", \"port\": 1"), false},
      {"an outcome's known key twice",
       with("\"outcome\": null", "\"outcome\": {\"ok\": true, \"ok\": true, \"code\": 0, \"message\": \"m\"}"), false},
      {"code past 32 bits",
       with("\"outcome\": null", "\"outcome\": {\"ok\": false, \"code\": 2147483648, \"message\": \"m\"}"), false},
      {"outcome without next and state",
       with("\"outcome\": null", "\"outcome\": {\"ok\": true, \"code\": 0, \"message\": \"stopped\"}"), true},
      {"a second value after the object", base + " {}", false},
      {"a list, not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_run_file(c.text);
    EXPECT_EQ(read.has_value(), c.reads) << (read ? std::string() : read.error());
  }
  // Unknown keys are tolerated but not kept: reading a file and writing it again drops them.
  auto unknown = parse_run_file(with("\"service\": \"api\"", "\"x\": 1, \"service\": \"api\""));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(run_file_text(*unknown).find("\"x\""), std::string::npos);
}

// The product part is reduced to characters that suit a file name, so the name cannot be turned
// back into the product; the record inside holds the real one.
TEST(RunFile, NameOfTheFile) {
  struct Case {
    const char* product;
    std::uint32_t pid;
    std::uint64_t started;
    const char* name;
  };
  // In "Caf--3-4.json" the first dash replaces "é", which is two bytes in UTF-8 but gives one
  // dash, and the second dash separates the pid.
  const Case cases[] = {
      {"Site admin", 41, 17, "Site-admin-41-17.json"},
      {"shop.v2", 1, 2, "shop-v2-1-2.json"},
      {"Café", 3, 4, "Caf--3-4.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    EXPECT_EQ(run_file_name(c.product, c.pid, c.started), c.name);
  }
}

// Unsuitable entries are skipped without an error, so one bad file does not hide the good ones.
TEST(RunFolder, ReadsOnlyWholeRegularJsonFiles) {
  testing::TempDir dir;
  const fs::path runs = dir.mkdir("dev-runs");
  put(dir, "good.json", run_of("shop", "dev1"));
  // These hold valid records, so only their names can rule them out: a bare ".json" has no stem,
  // the ending is matched by case, and ".json" must come last.
  for (const char* name : {".json", "upper.JSON", "more.json.bak"}) put(dir, name, run_of("other", "dev1"));
  dir.write("dev-runs/broken.json", "{\"product\":");
  // 2u << 20 is 2 MiB of spaces. Leading blanks are legal JSON and a valid record follows, so it
  // is the size that keeps this file out.
  dir.write("dev-runs/huge.json", std::string(2u << 20, ' ') + run_file_text(run_of("huge", "dev1")));
  // Following the link would report the same run twice.
  fs::create_symlink(runs / "good.json", runs / "link.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a scan that opened this
  // one like a regular file would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((runs / "pipe.json").c_str(), 0600), 0);

  const auto read = read_dev_run_files(runs);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].path.filename(), "good.json");
  // A folder that does not exist means no runs yet, not a failure.
  EXPECT_TRUE(read_dev_run_files(dir.file("missing")).empty());
  EXPECT_TRUE(live_run_products(dir.file("missing"), std::nullopt).empty());
}

// Five of the six records carry this process's valid stamp; "C" is the crashed one, and "D" shows
// that an outcome outweighs a live process.
TEST(RunFolder, LiveProductsAndTheRunThatReplacedServices) {
  testing::TempDir dir;
  RunFile b = run_of("B", "dev1");
  b.replaced = {"Shop.Api", "Shop.Web"};
  put(dir, "b1.json", b);
  put(dir, "b2.json", run_of("B", "dev2"));
  put(dir, "a.json", run_of("A", "dev1"));
  put(dir, "gone.json", run_of("C", "dev1", false));
  RunFile ended = run_of("D", "dev1");
  ended.outcome = RunOutcome{true, 0, "stopped", std::nullopt, std::nullopt};
  put(dir, "ended.json", ended);
  RunFile starting = run_of("E", "dev1");
  starting.phase = "start";
  starting.replaced = {"Shop.Api"};
  put(dir, "starting.json", starting);

  // The answer is sorted by product and has one entry per run, so "B" appears twice for its runs
  // on dev1 and dev2. "E" counts although it is still in phase "start". The argument is the folder
  // that holds `dev-runs`, while read_dev_run_files takes `dev-runs` itself.
  EXPECT_EQ(live_run_products(dir.path(), std::nullopt), (std::vector<std::string>{"A", "B", "B", "E"}));
  EXPECT_EQ(live_run_products(dir.path(), "dev1"), (std::vector<std::string>{"A", "B", "E"}));
  // VM names are compared by exact case, unlike the product name in remove_released_runs.
  EXPECT_TRUE(live_run_products(dir.path(), "DEV1").empty());

  struct Case {
    const char* name;
    std::vector<std::string> services;
    std::optional<std::string> product;
  };
  // One run must have replaced all the names asked for: {"Shop.Api", "Other"} finds nothing
  // although "Shop.Api" alone was replaced. The empty list needs its own rule, since "all of no
  // names" would otherwise match any run.
  const Case cases[] = {
      {"every name replaced", {"Shop.Api", "Shop.Web"}, "B"},
      {"one of them", {"Shop.Web"}, "B"},
      {"a name no ready run replaced", {"Shop.Api", "Other"}, std::nullopt},
      {"no names", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = check_dev_runs(dir.path(), "dev1", c.services);
    EXPECT_EQ(found ? std::optional(found->product) : std::nullopt, c.product);
  }
  // Pairs are not merged. The runs in b1, a and starting each give dev1 with "api" and b2 gives
  // dev2 with "api", which makes four entries but only two distinct pairs.
  const auto pairs = live_dev_services(read_dev_run_files(dev_runs_dir(dir.path())));
  EXPECT_EQ(pairs.size(), 4u);
}

// The commands the runs' hints give keep a name from the catalogue one word when pasted: a name a
// shell splits or ends at a ";" would run another command, and one that begins with "-" would be
// read as an option.
TEST(RunHints, ANameStaysTheOneNameOfTheShownCommand) {
  struct Case {
    std::string name;
    std::string release;  // in the VM
    std::string status;
    std::string exec;
  };
  // Plain words stay bare and others get single quotes; a quote inside closes the string, adds an
  // escaped quote and reopens it, so it's becomes 'it'\''s'. Quoting cannot help "--all", because
  // the program would still see an option, so the name moves behind "--". With --exec it goes
  // right after the "--" already there, ahead of the command to run.
  const Case cases[] = {
      {"shop", "tavrel dev shop --target site --vm dev1 --release --in-site",
       "tavrel dev shop --target site --vm dev1 --status", "tavrel dev shop --exec -- alembic current"},
      {"shop; rm -rf ~", "tavrel dev 'shop; rm -rf ~' --target site --vm dev1 --release --in-site",
       "tavrel dev 'shop; rm -rf ~' --target site --vm dev1 --status",
       "tavrel dev 'shop; rm -rf ~' --exec -- alembic current"},
      {"it's", "tavrel dev 'it'\\''s' --target site --vm dev1 --release --in-site",
       "tavrel dev 'it'\\''s' --target site --vm dev1 --status", "tavrel dev 'it'\\''s' --exec -- alembic current"},
      {"--all", "tavrel dev --target site --vm dev1 --release --in-site -- --all",
       "tavrel dev --target site --vm dev1 --status -- --all", "tavrel dev --exec -- --all alembic current"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(site_release_command(c.name, "dev1", true), c.release);
    // The refusal offers the status command as its next step, so that hint has to go through the
    // same quoting.
    const auto refused = refuse_vm_off_with_runs("dev1", {c.name});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->next, c.status);
    EXPECT_EQ(shown_dev_command(c.name, {"--exec", "--", "alembic", "current"}), c.exec);
  }
}

TEST(RunFolder, ARunThatSaysItEndedHasNoLiveServicesWhileItsProcessRuns) {
  testing::TempDir dir;
  put(dir, "running.json", run_of("A", "dev1"));
  RunFile closed = run_of("B", "dev1");
  closed.ended = 150;  // written by hand or by an older program: no outcome beside it
  put(dir, "closed.json", closed);
  // The process stamp of "B" is still valid, so `ended` alone has to take its service off the
  // list.
  const auto pairs = live_dev_services(read_dev_run_files(dev_runs_dir(dir.path())));
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"dev1", "api"}}));
}

// All the records share this process's pid, so the start times 1 to 5 are what keep their file
// names apart.
TEST(RunFolder, ReleaseRemovesOnlyEndedLeftoversOfThatProductAndVm) {
  testing::TempDir dir;
  RunFile incomplete = run_of("site", "dev1", false);
  // "stop_incomplete" marks a run that ended with something left over, so a later release settles
  // it and its file may go. An outcome such as "service_failed" is a finished result and stays on
  // record.
  incomplete.outcome = RunOutcome{false, 6, "left", std::nullopt, "stop_incomplete"};
  RunFile failed = run_of("site", "dev1", false);
  failed.outcome = RunOutcome{false, 8, "failed", std::nullopt, "service_failed"};
  const std::string crashed = put_named(dir, run_of("site", "dev1", false), 1);
  const std::string left = put_named(dir, incomplete, 2);
  const std::string ended = put_named(dir, failed, 3);
  const std::string live = put_named(dir, run_of("site", "dev1"), 4);
  const std::string other_vm = put_named(dir, run_of("site", "dev2", false), 5);
  // A crashed run's content under a name no run is written to is not this program's to remove.
  put(dir, "notes.json", run_of("site", "dev1", false));

  // "SITE" clears records of "site", so the product matches whatever its case. Two files go: the
  // crashed run without an outcome and the incomplete stop.
  remove_released_runs(dir.path(), "SITE", "dev1");
  EXPECT_FALSE(dir.exists(crashed));
  EXPECT_FALSE(dir.exists(left));
  for (const auto& kept : {ended, live, other_vm, std::string("dev-runs/notes.json")}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(dir.exists(kept));
  }
}

// Starting a run tidies up after crashed ones, but only where product, VM and checkout all match
// and the process is gone. Each kept file breaks one of these conditions or has an outcome.
TEST(RunHandle, CreationClearsOnlyStaleFilesOfTheSameRun) {
  testing::TempDir dir;
  RunFile ended = run_of("shop", "dev1");
  ended.outcome = RunOutcome{true, 0, "stopped", std::nullopt, std::nullopt};
  RunFile elsewhere = run_of("shop", "dev1", false);
  elsewhere.checkout = "/other";
  const std::string crashed = put_named(dir, run_of("shop", "dev1", false), 1);
  const std::vector<std::string> kept_files{put_named(dir, ended, 2), put_named(dir, run_of("shop", "dev1"), 3),
                                            put_named(dir, run_of("shop", "dev2", false), 4), put_named(dir, elsewhere, 5)};

  // The clock's 500 becomes the new run's start time and so the end of its file name, clear of the
  // start times 1 to 5 used above.
  testing::FakeClock clock(500);
  // Services are given as name, port and routes, and the URL is derived from them: "api" with the
  // route "/api/" is shown under the site's address, while "worker" has no route and gets the
  // loopback address with its port 8100.
  auto handle = create_run_file(dev_runs_dir(dir.path()), RunStart{"shop", "dev1", std::nullopt},
                                {{"api", 8000, {"/api/"}}, {"worker", 8100, {}}}, clock);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_FALSE(dir.exists(crashed));
  for (const auto& kept : kept_files) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(dir.exists(kept));
  }
  // A run with an outcome is ended, whatever its process does; the new run is live.
  EXPECT_EQ(live_run_products(dir.path(), "dev1"), (std::vector<std::string>{"shop", "shop"}));

  const RunFile& run = (*handle)->run;
  EXPECT_EQ((*handle)->path.filename(), "shop-" + std::to_string(current_process_id()) + "-500.json");
  EXPECT_EQ(run.services[0].url, "https://site.tavrel.internal/api/");
  EXPECT_EQ(run.services[1].url, "http://127.0.0.1:8100");
  EXPECT_TRUE(run_record_is_live(run));
}

// A service that outlived its killed run: its group leader is this very process.
RunServiceState left_running(std::string name) {
  RunServiceState s{std::move(name), "running", 8000, "u", {"/api"}, std::nullopt, std::nullopt};
  // A process group's id is the pid of its leader, so the group and the leader's start stamp
  // together tell whether the service survived, just as pid and stamp do for a run.
  s.process_group = current_process_id();
  s.process_start = process_start_stamp(current_process_id());
  return s;
}

TEST(RunFile, ServiceProcessesAndTheOneServiceMarkRoundTrip) {
  RunFile run = run_of("api", "dev1");
  run.one_service = true;
  run.services[0] = left_running("api");
  const std::string text = run_file_text(run);
  EXPECT_NE(text.find("\"one_service\": true"), std::string::npos);
  EXPECT_NE(text.find("\"process_group\": " + std::to_string(current_process_id())), std::string::npos);
  auto back = parse_run_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, run);
  EXPECT_TRUE(service_left_running(back->services[0]));

  // A product run's file keeps its old form, and a spoiled stamp is a process that is gone.
  const std::string plain = run_file_text(run_of("shop", "dev1"));
  // Both keys are written only when set, so files of ordinary product runs do not change shape.
  for (const char* key : {"one_service", "process_group"}) EXPECT_EQ(plain.find(key), std::string::npos) << key;
  RunServiceState reused = left_running("api");
  reused.process_start = *reused.process_start + "0";
  EXPECT_FALSE(service_left_running(reused));
  // Without a recorded process group there is nothing to check, and the service counts as not
  // running even though its state says "running".
  EXPECT_FALSE(service_left_running(run_of("shop", "dev1").services[0]));
  // The mark has to be a JSON boolean; the text "yes" makes the whole file unreadable rather than
  // being taken as true.
  EXPECT_FALSE(parse_run_file(R"({"product":"a","one_service":"yes","vm":"v","pid":1,"started":1,"updated":1,)"
                              R"("phase":"p","phase_state":"s","services":[],"test_users":[]})"));
}

// The mark hides the run from the product lists, yet check_dev_runs still finds it, because it
// really did take over the services it names in `replaced`.
TEST(RunFolder, AOneServiceRunIsReadAsItsServiceNeverAsAProduct) {
  testing::TempDir dir;
  RunFile service = run_of("api", "dev1");
  service.one_service = true;
  service.replaced = {"W3SVC"};
  put_named(dir, service, 1);
  EXPECT_EQ(live_run_products(dir.path(), "dev1"), std::vector<std::string>{});
  EXPECT_EQ(live_run_products(dir.path(), std::nullopt), std::vector<std::string>{});
  auto serving = check_dev_runs(dir.path(), "dev1", {"W3SVC"});
  ASSERT_TRUE(serving);
  EXPECT_EQ(serving->product, "api");

  // A product of the same name as the service is another run: neither clears the other.
  RunFile crashed_service = service;
  crashed_service.process_start = *service.process_start + "0";
  const std::string kept = put_named(dir, crashed_service, 2);
  // Without the last argument the release means the product called "api", so the crashed service
  // record stays; passing true addresses the one-service run and removes it.
  remove_released_runs(dir.path(), "api", "dev1");
  EXPECT_TRUE(dir.exists(kept));
  remove_released_runs(dir.path(), "api", "dev1", true);
  EXPECT_FALSE(dir.exists(kept));
}

TEST(RunHandle, ALeftoverServiceKeepsItsRecordAndStaleTemporariesGo) {
  testing::TempDir dir;
  // The run's own process counts as gone while its service still runs. Deleting this record would
  // lose the only note of which process group has to be stopped.
  RunFile holding = run_of("shop", "dev1", false);
  holding.services[0] = left_running("api");
  const std::string leftover = put_named(dir, holding, 1);
  const std::string gone = put_named(dir, run_of("shop", "dev1", false), 2);
  dir.write("dev-runs/shop-1-1.old.tmp-tavrel", "{");
  dir.write("dev-runs/shop-1-1.new.tmp-tavrel", "{");
  // File times use file_clock, whose epoch need not be the Unix one, so the fake clock's seconds
  // must be converted before they are set on a file.
  const auto at = [](std::int64_t unix) {
    return std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix)));
  };
  testing::FakeClock clock(10'000);
  // The two temporaries are 61 and 5 seconds old by the fake clock. The older is treated as
  // abandoned and removed, the younger is left alone, so the limit lies somewhere between the two.
  fs::last_write_time(dir.path() / "dev-runs/shop-1-1.old.tmp-tavrel", at(10'000 - 61));
  fs::last_write_time(dir.path() / "dev-runs/shop-1-1.new.tmp-tavrel", at(10'000 - 5));

  auto handle = create_run_file(dev_runs_dir(dir.path()), RunStart{"shop", "dev1", std::nullopt}, {{"api", 8000, {}}}, clock);
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_TRUE(dir.exists(leftover));  // `--release` still has to end its service
  EXPECT_FALSE(dir.exists(gone));
  EXPECT_FALSE(dir.exists("dev-runs/shop-1-1.old.tmp-tavrel"));
  EXPECT_TRUE(dir.exists("dev-runs/shop-1-1.new.tmp-tavrel"));  // a writer may be about to rename it

  // Nor does a release remove it while the service still runs.
  remove_released_runs(dir.path(), "shop", "dev1");
  EXPECT_TRUE(dir.exists(leftover));

  record_service_process(**handle, "api", current_process_id());
  // A service the run does not have is ignored: no entry is added and the call does not fail.
  record_service_process(**handle, "nobody", 1);
  // Reading the file back, not the handle's copy, shows that the process was saved at once. That
  // matters because a killed run gets no later chance to write it. TempDir takes paths relative to
  // its root, hence the conversion.
  auto written = parse_run_file(dir.read((*handle)->path.lexically_relative(dir.path()).string()));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->services[0].process_group, current_process_id());
  EXPECT_EQ(written->services[0].process_start, process_start_stamp(current_process_id()));
}

// Steps emitted on the output reach the run file without further calls on the handle, because
// start_run_file subscribes it to them.
TEST(RunHandle, FollowsTheRunsStepsAndItsEnd) {
  testing::TempDir dir;
  testing::FakeClock clock(500);
  StringWriter out, err;
  Output output(out, err, true);
  auto handle = start_run_file(output, dir.path(), RunStart{"shop", "dev1", fs::path("/src/shop")},
                               {{"api", 8000, {"/api"}}, {"web", 8001, {"/ng/web"}}}, clock);
  ASSERT_TRUE(handle);
  // Goes through the folder scan each time, so the expectations see what another process would
  // see; the size check also catches a second file left behind by a rewrite.
  auto on_disk = [&] {
    auto read = read_dev_run_files(dev_runs_dir(dir.path()));
    EXPECT_EQ(read.size(), 1u);
    return read.empty() ? RunFile{} : read[0].run;
  };

  clock.advance(std::chrono::seconds(1));
  output.emit_keyed_step("dev.route", json{{"state", "started"}}, "route");
  EXPECT_EQ(on_disk().phase, "route");
  EXPECT_EQ(on_disk().updated, 501u);

  // The clock moves to 502 first, so a needless write would show as a changed `updated`.
  clock.advance(std::chrono::seconds(1));
  output.emit_keyed_step("other.step", json::object(), "x");
  output.emit_keyed_step("dev.unknown", json::object(), "x");
  EXPECT_EQ(on_disk().updated, 501u) << "steps that change nothing write nothing";

  output.emit_keyed_step("dev.start", json::object(), "start");
  // The reason ends up in a file, so secrets are masked before it is stored. The next event then
  // tries to turn "failed" into "stopped": the failure stays, but the new URL is still taken.
  output.emit_keyed_step("dev.service", json{{"service", "api"}, {"state", "failed"}, {"reason", "password=hunter2"}}, "");
  output.emit_keyed_step("dev.service", json{{"service", "api"}, {"state", "stopped"}, {"url", "http://x"}}, "");
  output.emit_keyed_step("dev.service", json{{"service", "web"}}, "");
  // `replaced` grows from event to event and skips entries that are not strings, giving {"A",
  // "B"}. Test users are treated differently: the number 1 in the ready step becomes an empty
  // name.
  output.emit_keyed_step("dev.replaced", json{{"stopped", json::array({"A", 3})}}, "");
  output.emit_keyed_step("dev.replaced", json{{"stopped", json::array({"B"})}}, "");
  // A debugger is attached to the service whose port it names: 8001 belongs to "web", and the
  // entry without a port goes nowhere. The attach port 70000 does not fit in 16 bits and is stored
  // as 0, while the rest of the entry is kept.
  output.emit_keyed_step("dev.debug",
                         json{{"debuggers", json::array({json{{"address", "127.0.0.1"}},
                                                         json{{"port", 8001}, {"address", "127.0.0.1"}, {"listen", 9229},
                                                              {"attach", 70000}, {"runtime", "node"}}})}},
                         "");
  output.emit_keyed_step("dev.ready", json{{"test_users", json::array({"alice", 1})}}, "ready");
  RunFile run = on_disk();
  EXPECT_EQ(run.phase, "ready");
  EXPECT_EQ(run.phase_state, "done");
  EXPECT_EQ(run.test_users, (std::vector<std::string>{"alice", ""}));
  EXPECT_EQ(run.replaced, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(run.services[0].state, "failed");
  EXPECT_EQ(run.services[0].url, "http://x");
  EXPECT_EQ(run.services[0].reason.value_or("").find("hunter2"), std::string::npos);
  EXPECT_EQ(run.services[1].state, "");
  EXPECT_EQ(run.services[1].debug, (RunDebugger{"127.0.0.1", 9229, 0, "node"}));
  EXPECT_FALSE(run.services[0].debug);
  EXPECT_EQ(run.checkout, "/src/shop");

  clock.advance(std::chrono::seconds(5));
  // The error supplies the whole outcome: its code 6, the masked message, the hint as `next` and
  // the "state" from its data. The end time is 500 + 1 + 1 + 5 = 507. Services close too: "web"
  // becomes "stopped", but "api" stays "failed" so the cause is not lost.
  finish_run_file(output, *handle,
                  with_error_data(with_next_hint(new_command_error(6, "left token=abc123"), "tavrel dev shop --release"),
                                  json{{"state", "stop_incomplete"}}));
  // A late step must not reopen a finished record, so the phase read back below is still "ended".
  output.emit_keyed_step("dev.start", json{{"state", "started"}}, "after the end");
  run = on_disk();
  EXPECT_EQ(run.phase, "ended");
  EXPECT_EQ(run.phase_state, "failed");
  EXPECT_EQ(run.ended, 507u);
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.outcome->code, 6);
  EXPECT_EQ(run.outcome->state, "stop_incomplete");
  EXPECT_EQ(run.outcome->next, "tavrel dev shop --release");
  EXPECT_EQ(run.outcome->message.find("abc123"), std::string::npos);
  EXPECT_EQ(run.services[0].state, "failed");
  EXPECT_EQ(run.services[1].state, "stopped");
}

TEST(RunHandle, AFolderThatCannotBeWrittenWarnsOnce) {
  testing::TempDir dir;
  // A regular file in the folder's place makes creation fail whatever rights the test runs with.
  dir.write("dev-runs", "a file where the folder belongs");
  testing::FakeClock clock;
  StringWriter out, err;
  Output output(out, err, true);
  // Failing to record a run does not stop it: the caller gets a null handle and one warning, and
  // has to cope with null from then on.
  EXPECT_EQ(start_run_file(output, dir.path(), RunStart{"shop", "dev1", std::nullopt}, {}, clock), nullptr);
  ASSERT_EQ(output.warnings().size(), 1u);
  EXPECT_TRUE(output.warnings()[0].starts_with("`tavrel dev --status` will not see this run: "));
  // If the failed start had left an observer registered, this step would reach a handle that no
  // longer exists.
  output.emit_keyed_step("dev.start", json::object(), "no observer is left behind");
}

TEST(RunHandle, AReaderSeesWholeFilesWhileTheRunRewritesIt) {
  testing::TempDir dir;
  testing::FakeClock clock;
  auto handle = create_run_file(dev_runs_dir(dir.path()), RunStart{"shop", "dev1", std::nullopt},
                                {{"api", 8000, {"/api"}}}, clock);
  ASSERT_TRUE(handle);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each round uses a new state text because an event that changes nothing writes nothing; this
    // way there are 1000 real rewrites to race with.
    for (int i = 0; i < 1000; ++i)
      apply_run_event(**handle, "dev.service", json{{"service", "api"}, {"state", "s" + std::to_string(i)}});
    done = true;
  });
  int reads = 0;
  int whole = 0;
  // The second condition forces at least one read even if the writer finishes first, so the
  // comparison below cannot pass as 0 == 0.
  while (!done || reads == 0) {
    const auto read = read_dev_run_files(dev_runs_dir(dir.path()));
    ++reads;
    // A scan finds one file, or none if it caught the record half written or absent. The sum
    // therefore falls behind the number of reads as soon as one scan misses the file.
    whole += static_cast<int>(read.size());
  }
  // The thread uses the handle and the flag by reference, so it must finish before they go out of
  // scope; destroying a thread that is still joinable would also end the program.
  writer.join();
  EXPECT_EQ(whole, reads) << "a read that found no whole run file";
}

}  // namespace
}  // namespace tavrel
