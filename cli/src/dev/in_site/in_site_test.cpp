// The in-site run's path rule, folder scan, mirror planning, dependency stamp and guest answers.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/dev/in_site/in_site.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/temp_dir.hpp"

#include <fmt/format.h>

namespace tavrel::in_site {
namespace {

using testing::TempDir;

TEST(InSitePathRule, AcceptsOnlyWhatWindowsTakesInsideTheFolder) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {"", false},
      {"a//b", false},
      {"./a", false},
      {"a/../b", false},
      {"src/.git/config", false},
      {"web/node_modules/x", false},
      {".next/x", false},
      {"src/.gitignore", true},
      {"docs/readme.", false},
      {"docs/readme ", false},
      {"lpt1.txt", false},
      {"AUX", false},
      {"con .log", false},
      {"lpt10.txt", true},
      {"auxiliary.txt", true},
      {"com0", true},
      {"console", true},
      {"a:b.txt", false},
      {"a\tb.txt", false},
      {"a\\b", false},
      {"what?.md", false},
      {"bell\xc2\x85.txt", false},  // U+0085, a C1 control
      {"caf\xc3\xa9/\xc3\xbc.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_guest_relative_path(c.path), c.ok);
  }
}

TEST(InSiteScan, MapsFilesAndLeavesOutRefusedNamesAndLinks) {
  TempDir dir;
  dir.write("src/app.js", "abc");
  dir.write("src/.gitignore", "x");
  dir.write("node_modules/pkg/index.js", "x");
  dir.write("src/.git/config", "x");
  dir.write("bad:name.txt", "x");
  dir.write("outside/secret.txt", "secret");
  std::filesystem::create_directory_symlink(dir.file("outside"), dir.file("src/linked_dir"));
  std::filesystem::create_symlink(dir.file("src/app.js"), dir.file("src/linked_file.js"));
  dir.write(std::string("raw\xff.txt"), "not utf-8");

  const auto snapshot = scan_local_tree(dir.path());
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  std::vector<std::string> paths;
  for (const auto& [p, stamp] : *snapshot) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"outside/secret.txt", "src/.gitignore", "src/app.js"}));
  EXPECT_EQ(snapshot->at("src/app.js").size, 3u);
  EXPECT_GT(snapshot->at("src/app.js").mtime_ns, 0u);
}

TEST(InSiteScan, AFolderThatCannotBeListedFailsWithItsPath) {
  TempDir dir;
  const auto missing = dir.file("gone");
  const auto snapshot = scan_service_folder(ServiceFolder{dir.path(), "gone"});
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ(snapshot.error().code, exit_code::kUnexpected);
  EXPECT_TRUE(snapshot.error().message.starts_with("cannot read " + missing.string() + ": ")) << snapshot.error().message;
}

TEST(InSiteMirror, ChangesFollowStampsAndFirstPlanRemovesGuestExtras) {
  const FolderSnapshot older = {{"a.js", {1, 1}}, {"b.js", {1, 1}}, {"gone.js", {1, 1}}, {"same.js", {5, 5}}};
  const FolderSnapshot newer = {{"a.js", {2, 1}}, {"b.js", {1, 2}}, {"new.js", {1, 1}}, {"same.js", {5, 5}}};
  const auto changes = snapshot_changes(older, newer);
  EXPECT_EQ(changes.changed, (std::vector<std::string>{"a.js", "b.js", "new.js"}));
  EXPECT_EQ(changes.removed, (std::vector<std::string>{"gone.js"}));
  EXPECT_TRUE(snapshot_changes(newer, newer).empty());

  const auto first = first_sync_plan(newer, {"same.js", "stale/x.js", "b.js"});
  EXPECT_EQ(first.changed, (std::vector<std::string>{"a.js", "b.js", "new.js", "same.js"}));
  EXPECT_EQ(first.removed, (std::vector<std::string>{"stale/x.js"}));
}

TEST(InSiteNames, GuestFolderAndContainment) {
  EXPECT_EQ(guest_service_folder("shop", "apps/web"), "C:\\src\\shop\\apps\\web");
  EXPECT_TRUE(path_within("apps/web", "apps/web"));
  EXPECT_TRUE(path_within("apps/web/.env", "apps/web"));
  EXPECT_FALSE(path_within("apps/website/.env", "apps/web"));
  EXPECT_FALSE(path_within("apps", "apps/web"));
  EXPECT_EQ(in_site_npmrc("https://npm.lab.example/repository/npm/"),
            "registry=https://npm.lab.example/repository/npm/\nreplace-registry-host=registry.npmjs.org\n");
}

TEST(InSiteDepsStamp, HashesTheLockfileDigestsInOrderWithTheNodeVersion) {
  TempDir dir;
  const auto a = dir.write("a/package-lock.json", "one");
  const auto b = dir.write("b/package-lock.json", "two");
  const auto da = sha256("one");
  const auto db = sha256("two");
  std::string joined(reinterpret_cast<const char*>(da.data()), da.size());
  joined.append(reinterpret_cast<const char*>(db.data()), db.size());

  const auto stamp = deps_stamp({a, b}, "20.11.1");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, sha256_hex(joined) + "+node20.11.1");
  EXPECT_NE(*deps_stamp({b, a}, "20.11.1"), *stamp);

  const auto missing = deps_stamp({a, dir.file("c/package-lock.json")}, "20.11.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, exit_code::kIncomplete);
  EXPECT_EQ(missing.error().message, "npm ci needs " + dir.file("c/package-lock.json").string());
}

TEST(InSiteEnv, NodeOptionsGainsTheSystemCaOnce) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(in_site_env({{"A", "1"}}), (Pairs{{"A", "1"}, {"NODE_OPTIONS", "--use-system-ca"}}));
  EXPECT_EQ(in_site_env({{"NODE_OPTIONS", "--max-old-space-size=4096"}, {"Z", "1"}}),
            (Pairs{{"NODE_OPTIONS", "--max-old-space-size=4096 --use-system-ca"}, {"Z", "1"}}));
  EXPECT_EQ(in_site_env({{"NODE_OPTIONS", "--a  --use-system-ca"}}), (Pairs{{"NODE_OPTIONS", "--a  --use-system-ca"}}));
}

// What the guest said, as a record keeps it.
std::vector<std::string> words_of(const std::vector<GuestText>& texts) {
  std::vector<std::string> out;
  for (const GuestText& text : texts) out.push_back(GuestReader::for_checked_reader(text));
  return out;
}

TEST(InSiteAnswers, PrepareOutputGivesNodeStampAndFiles) {
  const auto state = parse_prepare_output(GuestAnswer(
      "noise\r\n  insite|node|installed \r\ninsite|deps|abc+node20|True\r\ninsite|file|src/a.js\r\n"
      "insite|file|b c.txt\r\ninsite|file|../../Windows/x\r\ninsite|file|a\x1b[2K\r\ninsite|\r\n"));
  EXPECT_TRUE(state.node_installed);
  EXPECT_EQ(state.recorded_stamp, "abc+node20");
  EXPECT_TRUE(state.has_node_modules);
  // A name outside the folder or with a control character is no file of it.
  EXPECT_EQ(state.files, (std::vector<std::string>{"src/a.js", "b c.txt"}));

  const auto bare = parse_prepare_output(GuestAnswer("insite|node|present\ninsite|deps|abc\n"));
  EXPECT_FALSE(bare.node_installed);
  EXPECT_EQ(bare.recorded_stamp, "");
  EXPECT_FALSE(bare.has_node_modules);
}

TEST(InSiteAnswers, PollOutputNeedsAUsablePollLine) {
  const Redactor none;
  const auto report =
      parse_poll_output(GuestAnswer("insite|poll|True|False|+120\r\ninsite|log|ready  \r\ninsite|log|x|y\r\n"), none);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->alive);
  EXPECT_FALSE(report->listening);
  EXPECT_EQ(report->end_offset, 120u);
  EXPECT_EQ(words_of(report->log_lines), (std::vector<std::string>{"ready  ", "x|y"}));

  struct Case {
    std::string text;
  };
  const Case unusable[] = {
      {"insite|log|only a log\n"},
      {"insite|poll|True|True|-1\n"},
      {"insite|poll|True|True|\n"},
      {"insite|poll|True|True|12a\n"},
      {"insite|poll|True|True|99999999999999999999999\n"},
  };
  for (const auto& c : unusable) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(parse_poll_output(GuestAnswer(c.text), none).has_value());
  }
  // A poll line with the wrong number of fields does not count; a later good one does.
  const auto later = parse_poll_output(GuestAnswer("insite|poll|True|1\ninsite|poll|False|True|7\n"), none);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->end_offset, 7u);
}

TEST(InSiteAnswers, MarkersAndLogLines) {
  const GuestAnswer answer("x\r\n insite|started|4242 \r\ninsite|log|a\r\r\ninsite|stopped|1\r\ninsite|stop|done\r\n");
  EXPECT_EQ(find_in_site_marker(answer, "started"), "4242");
  EXPECT_EQ(find_in_site_marker(answer, "stop"), "done");
  EXPECT_EQ(find_in_site_marker(answer, "busy"), std::nullopt);
  EXPECT_EQ(words_of(in_site_log_lines(answer)), (std::vector<std::string>{"a"}));
}

TEST(InSiteStartBatch, WritesTheBatchAndRefusesWhatCmdWouldChange) {
  const auto batch = in_site_start_batch("C:\\src\\tools\\node-v20.11.1-win-x64", "C:\\src\\shop\\web",
                                         "C:\\src\\tools\\tavrel\\web.log", {{"NODE_OPTIONS", "--use-system-ca"}},
                                         "npm run dev");
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(*batch,
            "@echo off\r\n"
            "set \"PATH=C:\\src\\tools\\node-v20.11.1-win-x64;%PATH%\"\r\n"
            "set \"npm_config_cache=C:\\src\\tools\\npm-cache\"\r\n"
            "set \"NEXT_TELEMETRY_DISABLED=1\"\r\n"
            "if exist \"C:\\Program Files\\Ovantis Labs\\Traefik\\tls\\site.crt\" set "
            "\"NODE_EXTRA_CA_CERTS=C:\\Program Files\\Ovantis Labs\\Traefik\\tls\\site.crt\"\r\n"
            "set \"NODE_OPTIONS=--use-system-ca\"\r\n"
            "cd /d \"C:\\src\\shop\\web\"\r\n"
            "npm run dev > \"C:\\src\\tools\\tavrel\\web.log\" 2>&1\r\n");

  struct Case {
    std::string name, value, run, refusal;
  };
  const Case refused[] = {
      {"A", "100%", "npm start", "A cannot be given to the VM's start script"},
      {"B", "caf\xc3\xa9", "npm start", "B cannot be given to the VM's start script"},
      {"C=D", "x", "npm start", "C=D cannot be given to the VM's start script"},
      {"E", "a\r\nexit", "npm start", "E cannot be given to the VM's start script"},
      {"F", "ok", "npm start \"x\"", "the run line cannot be given to the VM's start script"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto r = in_site_start_batch("n", "g", "l", {{c.name, c.value}}, c.run);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.refusal);
  }
}

}  // namespace
}  // namespace tavrel::in_site

namespace tavrel::in_site {
namespace {

TEST(InSiteScripts, QuoteEveryValueAndCarryTheirPieces) {
  const InSiteTarget target{"20.11.1", "C:\\src\\o'shop\\web", "web"};
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> holds;
  };
  const Case cases[] = {
      {"prepare",
       in_site_prepare_script(target),
       {"# tavrel in-site: prepare\n", "$dir = 'C:\\src\\o''shop\\web'\n", "$ver = '20.11.1'\n",
        "$base = 'https://nodejs.org/dist/v20.11.1'", "$got -cne $want", "'insite|node|installed'"}},
      {"deps",
       in_site_deps_script(target, {{"", "npm ci"}, {"packages/ui", "npm ci --ignore-scripts"}}, "ab'c+node20.11.1"),
       {"Push-Location -LiteralPath $dir\n& cmd.exe /d /c ('npm ci' + ' > ' + $dlog + ' 2>&1')",
        "Push-Location -LiteralPath (Join-Path $dir 'packages\\ui')\n& cmd.exe /d /c ('npm ci --ignore-scripts'",
        "-Value 'ab''c+node20.11.1' -Encoding ascii\n'insite|deps|installed'\n"}},
      {"start",
       in_site_start_script(target, 3000),
       {"# tavrel in-site: start\n", "Get-NetTCPConnection -LocalPort 3000 -State Listen", "\"insite|stopped|$old\"",
        "\"insite|started|$($r.ProcessId)\""}},
      {"poll", in_site_poll_script(target, 3000), {"ConnectAsync('127.0.0.1', 3000).Wait(300)", "byte[] 65536"}},
      {"stop", in_site_stop_script(target), {"taskkill.exe /PID $old /T /F", "'insite|stop|done'\n"}},
      {"delete", in_site_delete_script(target), {"throw \"refused: $rel is outside the service's folder\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.script.starts_with("# tavrel in-site: " + c.name + "\n"));
    EXPECT_NE(c.script.find("$ErrorActionPreference = 'Stop'\n$tools = 'C:\\src\\tools'\n"), std::string::npos);
    for (const auto& piece : c.holds) EXPECT_NE(c.script.find(piece), std::string::npos) << piece;
  }
  // The stop part runs before a start and ends a stop; the deps step order follows the plan.
  const auto start = in_site_start_script(target, 3000);
  EXPECT_LT(start.find("Stop-Process"), start.find("Invoke-CimMethod"));
  const auto deps = cases[1].script;
  EXPECT_LT(deps.find("'npm ci'"), deps.find("'npm ci --ignore-scripts'"));
}

}  // namespace
}  // namespace tavrel::in_site

namespace tavrel::in_site {
namespace {

// A guest that answers each script by its action line and records what it was sent.
class ScriptedGuest final : public GuestChannel {
 public:
  std::string poll_answer = "insite|poll|True|True|0\n";
  std::string stop_answer = "insite|stop|done\n";
  int failing_sends = 0;  // how many sends fail before they succeed
  std::vector<std::string> actions;
  std::vector<std::vector<std::string>> sent;
  std::vector<std::string> deleted_inputs;
  const std::chrono::steady_clock::time_point* clock = nullptr;  // when set, the polls' times
  std::vector<std::chrono::steady_clock::time_point> poll_times;

  std::expected<GuestAnswer, std::string> run_script(std::string_view script,
                                                     const std::optional<StandardInput>& given_input) override {
    const std::optional<std::string> input = given_input ? std::optional(given_input->bytes()) : std::nullopt;
    const auto action = std::string(script.substr(18, script.find('\n') - 18));
    actions.push_back(action);
    if (action == "poll") {
      if (clock) poll_times.push_back(*clock);
      return GuestAnswer(poll_answer);
    }
    if (action == "stop") return GuestAnswer(stop_answer);
    if (action == "delete") deleted_inputs.push_back(input.value_or(""));
    return GuestAnswer();
  }
  std::expected<void, std::string> send_files(const std::vector<std::string>& paths, const std::filesystem::path&,
                                              std::string_view) override {
    if (failing_sends > 0) {
      --failing_sends;
      return std::unexpected(std::string("ssh: connection reset"));
    }
    sent.push_back(paths);
    return {};
  }
};

struct WatchFixture {
  TempDir dir;
  ScriptedGuest guest;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  MirrorService service;
  FolderSnapshot last;
  int cycles = 0;
  int stop_after = -1;  // cycles before the person stops; -1 never
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> each_cycle;  // what the person does during a pause

  WatchFixture() {
    service.name = "web";
    dir.mkdir("web");
    service.folder = ServiceFolder{dir.path(), "web"};
    service.target = {"20.11.1", "C:\\src\\shop\\web", "web"};
    service.port = 3000;
    dir.write("web/a.js", "a");
    last = *scan_local_tree(service.folder.shown());
  }
  std::expected<WatchEnd, CommandError> watch(const Redactor& mask = Redactor()) {
    WatchHooks hooks{[this] { return stop_after >= 0 && cycles >= stop_after; },
                     [this](std::chrono::milliseconds pause) {
                       ++cycles;
                       pauses.push_back(pause);
                       clock += pause;
                       if (each_cycle) each_cycle();
                     },
                     [this] { return clock; }};
    return watch_in_site(out, guest, service, last, mask, hooks);
  }
  int count(std::string_view needle) const {
    int n = 0;
    for (auto at = out_text.text().find(needle); at != std::string::npos; at = out_text.text().find(needle, at + 1)) ++n;
    return n;
  }
};

TEST(InSiteWatch, TenFailedSyncsInARowEndTheWatchWithTheFailure) {
  WatchFixture f;
  f.dir.write("web/b.js", "new");
  f.guest.failing_sends = 100;
  const auto end = f.watch();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message, "ssh: connection reset");
  EXPECT_EQ(f.count("a sync to the VM failed ("), 9);
  EXPECT_EQ(f.count("(9/10), trying again: ssh: connection reset"), 1);
  EXPECT_TRUE(f.guest.sent.empty());
}

TEST(InSiteWatch, NineFailedSyncsThenASuccessKeepTheWatchAndPushOnlyChanges) {
  WatchFixture f;
  f.dir.write("web/b.js", "new");
  std::filesystem::remove(f.dir.file("web/a.js"));
  f.guest.failing_sends = 9;
  f.stop_after = 12;
  const auto end = f.watch();
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_TRUE(end->stopped);
  EXPECT_EQ(end->syncs, 1);
  ASSERT_EQ(f.guest.sent.size(), 1u);
  EXPECT_EQ(f.guest.sent[0], (std::vector<std::string>{"b.js"}));
  EXPECT_EQ(f.guest.deleted_inputs.back(), "a.js");
  EXPECT_EQ(f.count("\"dev.in_site.sync\""), 1);
  EXPECT_TRUE(f.last.contains("b.js"));
}

// A person saving again and again: each save is pushed after a short pause, and no poll of the
// process comes within a second of a push unless the last one is five seconds old; once the saves
// stop, the pauses and the polls come back to their pace.
TEST(InSiteWatch, SavesInARowArePushedSoonAndHoldThePollsBack) {
  using std::chrono::milliseconds;
  WatchFixture f;
  f.guest.clock = &f.clock;
  int saves = 0;
  const auto since_start = [&] { return std::chrono::duration_cast<milliseconds>(f.clock.time_since_epoch()); };
  f.each_cycle = [&] {
    // A save every 300 ms for ten seconds, each of a size of its own.
    if (since_start() < std::chrono::seconds(10) && since_start() >= milliseconds(300) * (saves + 1))
      f.dir.write("web/a.js", std::string(static_cast<std::size_t>(++saves) % 7 + 1, 'x'));
  };
  f.stop_after = 400;
  const auto end = f.watch();
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_EQ(end->syncs, saves);
  milliseconds at{0};
  for (const milliseconds pause : f.pauses) {
    if (at >= std::chrono::seconds(1) && at < std::chrono::seconds(10)) {
      EXPECT_EQ(pause, kBusyWatchCycle) << at.count();
    }
    if (at >= std::chrono::seconds(13)) {
      EXPECT_EQ(pause, kWatchCycle) << at.count();
    }
    at += pause;
  }
  ASSERT_GT(at, std::chrono::seconds(20));
  std::vector<milliseconds> while_saving, after;
  for (const auto when : f.guest.poll_times) {
    const auto ms = std::chrono::duration_cast<milliseconds>(when.time_since_epoch());
    if (ms >= std::chrono::seconds(1) && ms < std::chrono::seconds(10)) while_saving.push_back(ms);
    if (ms >= std::chrono::seconds(12)) after.push_back(ms);
  }
  EXPECT_GE(while_saving.size(), 1u);
  EXPECT_LE(while_saving.size(), 2u);
  ASSERT_GE(after.size(), 5u);
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_LE(after[i] - after[i - 1], milliseconds(1200));
}

TEST(InSiteWatch, AProcessThatEndsGivesItsLastMaskedLines) {
  WatchFixture f;
  f.service.browse = "https://site.try.example/web";
  std::string answer = "insite|poll|False|True|+900\n";
  for (int i = 0; i < 14; ++i) answer += fmt::format("insite|log|line {}\n", i);
  answer += "insite|log|token hunter2 refused\n";
  f.guest.poll_answer = answer;
  const auto end = f.watch(Redactor({"hunter2"}));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->stopped);
  ASSERT_EQ(end->last_lines.size(), kLogRing);
  EXPECT_EQ(words_of(end->last_lines).front(), "line 3");
  EXPECT_EQ(words_of(end->last_lines).back(), "token *** refused");
  EXPECT_EQ(f.out_text.text().find("hunter2"), std::string::npos);
  EXPECT_EQ(f.count("\"dev.in_site.ready\""), 1);
}

TEST(InSiteWatch, AnUnreadablePollFailsUnlessThePersonStoppedMeanwhile) {
  WatchFixture f;
  f.guest.poll_answer = "nothing useful\n";
  const auto failed = f.watch();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "the VM did not say how the service is");

  WatchFixture g;
  g.guest.poll_answer = "nothing useful\n";
  g.stop_after = 1;
  const auto stopped = g.watch();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->stopped);
}

TEST(InSiteStop, OnlyTheDoneMarkerConfirms) {
  ScriptedGuest guest;
  const InSiteTarget target{"-", "", "web"};
  EXPECT_TRUE(stop_in_site_process(&guest, target).has_value());
  guest.stop_answer = "insite|stopped|12\n";
  const auto unconfirmed = stop_in_site_process(&guest, target);
  ASSERT_FALSE(unconfirmed.has_value());
  EXPECT_EQ(unconfirmed.error().message, "guest did not confirm shutdown");
  const auto closed = stop_in_site_process(std::unexpected(new_command_error(exit_code::kUnavailable, "no VM")), target);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().code, exit_code::kUnavailable);
}

}  // namespace
}  // namespace tavrel::in_site
