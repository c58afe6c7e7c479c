#include "desktop/src/core/runner.hpp"

#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/error_report_setting.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/child.hpp"
#include "testing/address_space.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// The fake command-line program and the handle that starts it.
class FakeCli : public testing::FakeTavrel {
 public:
  FakeCli() { cli_.path = program(); }
  std::string argv_log() const { return calls(); }
  Cli& cli() { return cli_; }

 private:
  Cli cli_;
};

// Gone or a zombie; a process just sent its end may take a moment to get there on a busy machine.
bool process_gone(pid_t pid) {
  const auto ended = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  for (int i = 0; i < 400; ++i) {
    if (ended()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(RunCli, ResultLinesAndFailuresFollowTheirRules) {
  struct Case {
    std::string name;
    std::string lines;
    bool ok;
    std::int32_t code;
    std::string text;  // describe_cli_error or cli_error_text of the run
  };
  const std::vector<Case> cases = {
      {"banner, steps and result", "tavrel 1.0 banner\n{\"type\":\"step\",\"key\":\"a\"}\n{\"type\":\"result\",\"ok\":true,\"code\":0,\"data\":{\"x\":1}}\n",
       true, 0, ""},
      {"last result wins", "{\"type\":\"result\",\"ok\":true,\"code\":0}\n{\"type\":\"result\",\"ok\":false,\"code\":4,\"error\":\"no session\",\"next\":\"tavrel login\"}\n",
       false, 4, "no session (next: tavrel login)"},
      {"ok not a boolean, code past 32 bits", "{\"type\":\"result\",\"ok\":\"yes\",\"code\":4294967297}\n", false, 1, "tavrel failed"},
      {"fractional code", "{\"type\":\"result\",\"ok\":false,\"code\":2.5}\n", false, 1, "tavrel failed"},
      {"text code", "{\"type\":\"result\",\"ok\":false,\"code\":\"3\"}\n", false, 1, "tavrel failed"},
      {"negative code", "{\"type\":\"result\",\"ok\":false,\"code\":-2}\n", false, -2, "tavrel failed"},
      {"no result, clean exit", "just text\n", false, 0, "tavrel ended without a result (exit Some(0))"},
      {"no result, exit 2", "@exit 2\n", false, 0, "tavrel ended without a result (exit Some(2))"},
      {"a line that is not UTF-8 ends the reading: the result after it is not read",
       "@byte 377\n\n{\"type\":\"result\",\"ok\":true}\n", false, 0, "tavrel ended without a result (exit "},
      {"a result before a line that is not UTF-8 stands", "{\"type\":\"result\",\"ok\":true,\"code\":0}\n@byte 377\n\n",
       true, 0, ""},
      {"last line without a line feed", "@raw {\"type\":\"result\",\"ok\":true,\"code\":0}\n", true, 0, ""},
      {"carriage returns", "{\"type\":\"result\",\"ok\":true,\"code\":7}\r\n", true, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCli fake;
    fake.answer("vm list", c.lines);
    std::vector<nlohmann::json> observed, progressed;
    fake.cli().on_line = std::make_shared<LineObserver>([&](const nlohmann::json& v) { observed.push_back(v); });
    auto run = run_cli(fake.cli(), {"vm", "list"}, std::nullopt, std::chrono::seconds(120),
                       [&](const nlohmann::json& v) { progressed.push_back(v); });
    EXPECT_EQ(fake.argv_log(), "vm list --json\n");
    EXPECT_EQ(observed, progressed);
    if (c.text.starts_with("tavrel ended")) {
      ASSERT_FALSE(run.has_value());
      EXPECT_TRUE(describe_cli_error(run.error()).starts_with(c.text)) << describe_cli_error(run.error());
      continue;
    }
    ASSERT_TRUE(run.has_value()) << describe_cli_error(run.error());
    EXPECT_EQ(run->ok, c.ok);
    EXPECT_EQ(run->code, c.code);
    if (!c.ok) {
      EXPECT_EQ(cli_error_text(*run), c.text);
    }
    if (c.name == "banner, steps and result") {
      EXPECT_EQ(run->data, (nlohmann::json{{"x", 1}}));
      ASSERT_EQ(observed.size(), 1u);
      EXPECT_EQ(observed[0]["key"], "a");
    }
  }
}

// Lines of any length around each other in one read: a long line is handed over as the reader's
// own buffer, so what follows it in that buffer must stay whole and in order.
TEST(RunCli, LongLinesBesideShortOnesComeWholeAndInOrder) {
  const std::string big(256 * 1024, 'x');
  const auto line = [](const std::string& key) { return "{\"type\":\"step\",\"key\":\"" + key + "\"}"; };
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string end;  // after each line
  };
  const std::vector<Case> cases = {
      {"a long line, then short ones", {big, "b", "c"}, "\n"},
      {"short, long, short", {"a", big, "c"}, "\n"},
      {"two long lines", {big, big + "y"}, "\n"},
      {"a long line ended by a carriage return", {big, "b"}, "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCli fake;
    std::string lines;
    for (const std::string& key : c.keys) lines += line(key) + c.end;
    fake.answer("vm list", lines + "{\"type\":\"result\",\"ok\":true,\"code\":0}\n");
    std::vector<std::string> keys;
    auto run = run_cli(fake.cli(), {"vm", "list"}, std::nullopt, std::chrono::seconds(120),
                       [&](const nlohmann::json& v) { keys.push_back(v.value("key", "")); });
    ASSERT_TRUE(run.has_value()) << describe_cli_error(run.error());
    EXPECT_TRUE(run->ok);
    EXPECT_EQ(keys, c.keys);
  }
}

// A program of the test's own, written as a shell script into `dir`; it writes its id (its
// group's too) to NAME.pid before it runs `body`.
Cli script_cli(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  dir.write(name, "#!/bin/sh\necho $$ > \"$0.pid\"\n" + body, 0755);
  Cli cli;
  cli.path = dir.file(name);
  return cli;
}

// The run on a thread of its own, given up after `bound`: a run that never ends fails the test
// instead of holding it.
std::optional<CliResult> run_bounded(std::function<CliResult()> run, std::chrono::seconds bound) {
  auto done = std::make_shared<std::promise<CliResult>>();
  auto answer = done->get_future();
  std::thread([done, run = std::move(run)] { done->set_value(run()); }).detach();
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// Whatever the program does with its output (closes it and goes on, floods it, cuts it with a
// line that is not UTF-8), the run ends within its limit or on its stop, and the program's
// group is stopped: TERM first, then KILL for a program that ignores TERM.
TEST(RunCli, EveryRunEndsWithinItsLimitOrOnItsStop) {
  using Kind = CliRunError::Kind;
  const std::string closed_and_on = "exec >&-\nsleep 100000\n";
  const std::string flood = "yes '{\"type\":\"step\",\"key\":\"a\"}'\n";
  struct Case {
    std::string name;
    std::string script;
    RunLimit limit;
    bool stop;  // the flag is raised 300 ms after the start
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"output closed, the program goes on", closed_and_on, std::chrono::seconds(1), false, Kind::kTimedOut,
       "tavrel did not answer in time"},
      {"a result, then the output closed while the program goes on",
       "echo '{\"type\":\"result\",\"ok\":true}'\n" + closed_and_on, std::chrono::seconds(1), false, Kind::kTimedOut,
       "tavrel did not answer in time"},
      {"output closed, the program goes on, no limit, stopped", closed_and_on, RunLimit::task(), true, Kind::kStopped,
       "stopped"},
      {"a flood of lines", flood, std::chrono::seconds(1), false, Kind::kTimedOut, "tavrel did not answer in time"},
      {"a flood of lines, no limit, stopped", flood, RunLimit::task(), true, Kind::kStopped, "stopped"},
      {"a line that is not UTF-8, then the program goes on", "printf '\\377\\n'\nsleep 100000\n",
       std::chrono::seconds(1), false, Kind::kTimedOut, "tavrel did not answer in time"},
      {"TERM ignored, output closed", "trap 'echo term >> \"$0.term\"' TERM\nexec >&-\nwhile :; do sleep 1; done\n",
       std::chrono::seconds(1), false, Kind::kTimedOut, "tavrel did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("run-ends");
    Cli cli = script_cli(dir, "tavrel", c.script);
    cli.cancel = std::make_shared<std::atomic<bool>>(false);
    std::jthread stopper;
    if (c.stop) {
      stopper = std::jthread([flag = cli.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
      });
    }
    const auto run = run_bounded([cli, limit = c.limit] { return run_cli(cli, {"doctor"}, std::nullopt, limit, {}); },
                                 std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value()) << "the run did not end";
    ASSERT_FALSE(run->has_value());
    EXPECT_EQ(run->error().kind, c.kind);
    EXPECT_EQ(describe_cli_error(run->error()), c.text);
    EXPECT_TRUE(process_gone(std::stoi(dir.read("tavrel.pid"))));
    if (c.name.starts_with("TERM ignored")) {
      EXPECT_EQ(dir.read("tavrel.term"), "term\n");
    }
  }
}

// Peak memory of this process, in bytes, from a point the test sets.
struct PeakMemory {
  static std::size_t status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    }
    return 0;
  }
  std::size_t at_start = 0;
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    at_start = status_bytes("VmRSS:");
  }
  std::size_t grown() const {
    const std::size_t peak = status_bytes("VmHWM:");
    return peak > at_start ? peak - at_start : 0;
  }
};

// A line is read whole up to the cap; past it the run fails with its own words and the
// program's group is stopped, and what the run held stays near the cap, however long the line
// goes on.
TEST(RunCli, ALinePastTheCapFailsTheRunAndHoldsNoMore) {
  const std::string xs = "head -c %s /dev/zero | tr '\\0' x\necho\necho '{\"type\":\"result\",\"ok\":true}'\n";
  const auto of_length = [&](std::size_t n) {
    std::string script = xs;
    script.replace(script.find("%s"), 2, std::to_string(n));
    return script;
  };
  struct Case {
    std::string name;
    std::string script;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a line at the cap", of_length(kMaxLineBytes), true},
      {"one byte past the cap, then a result", of_length(kMaxLineBytes + 1), false},
      {"a line without end", "tr '\\0' x < /dev/zero\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("line-cap");
    const Cli cli = script_cli(dir, "tavrel", c.script);
    const PeakMemory memory;
    const auto run = run_bounded([cli] { return run_cli(cli, {"vm", "list"}, std::nullopt, RunLimit::task(), {}); },
                                 std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << "the run did not end";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's redzones and quarantine hold more than the line: the bound is for real builds.
    EXPECT_LT(memory.grown(), kMaxLineBytes + (std::size_t{32} << 20));
#endif
    if (c.ok) {
      ASSERT_TRUE(run->has_value()) << describe_cli_error(run->error());
      EXPECT_TRUE((*run)->ok);
      continue;
    }
    ASSERT_FALSE(run->has_value());
    EXPECT_EQ(run->error().kind, CliRunError::Kind::kTooLarge);
    EXPECT_EQ(describe_cli_error(run->error()), "answer too large: a line of tavrel's output passed 128 MiB");
    EXPECT_TRUE(process_gone(std::stoi(dir.read("tavrel.pid"))));
  }
}

// A line of many small values fails its run as too large once it holds more than the budget, long
// before its bytes reach the cap; a listing of 10,000 sites fits, and its data reaches the caller.
// What the run takes while it reads any one line stays within 512 MB.
TEST(RunCli, ALineOfManyValuesIsBoundedByItsBudget) {
  // A step line whose array holds COUNT copies of ITEM (each with its comma), then a result.
  const auto line_of = [](const std::string& item, std::size_t bytes) {
    const std::size_t count = bytes / item.size();
    return "printf '{\"type\":\"step\",\"v\":['\nyes '" + item + "' | head -n " + std::to_string(count) +
           " | tr -d '\\n'\nprintf '0]}\\n'\necho '{\"type\":\"result\",\"ok\":true}'\n";
  };
  struct Case {
    std::string name;
    std::string script;
    bool ok;
  };
  std::vector<Case> cases;
  for (const std::string item : {"[],", "{},", "\"x\","}) {
    for (const auto& [part, bytes] : {std::pair{"a quarter of the cap", kMaxLineBytes / 4},
                                      std::pair{"half the cap", kMaxLineBytes / 2},
                                      std::pair{"just under the cap", kMaxLineBytes - 64}}) {
      cases.push_back({item + " to " + part, line_of(item, bytes), false});
    }
  }
  cases.push_back({"{} just under the budget", line_of("{},", 3 * (records::kMaxJsonLineValues - 8)), true});
  // An object of COUNT members, each a 58-byte key with ITEM, then a result.
  const auto keyed = [](std::size_t count, const std::string& item) {
    return "printf '{\"type\":\"step\",\"v\":{'\nseq -w 1 " + std::to_string(count) + " | sed 's/^/\"" +
           std::string(51, 'k') + "/; s/$/\":" + item + ",/' | tr -d '\\n'\nprintf '\"z\":0}}\\n'\n" +
           "echo '{\"type\":\"result\",\"ok\":true}'\n";
  };
  cases.push_back({"1,990,000 58-byte keys with {}", keyed(1'990'000, "{}"), false});
  cases.push_back({"58-byte keys with {} just under the budget", keyed(records::kMaxJsonLineValues / 2 - 8, "{}"), true});
  cases.push_back({"64-byte strings to the cap, just under the budget",
                   line_of("\"" + std::string(64, 's') + "\",", 67 * (records::kMaxJsonLineValues - 8)), true});
  // 10,000 sites of 20 values each.
  const std::string site = "{\"name\":\"site-0001\",\"state\":\"running\",\"ip\":\"10.0.0.1\",\"cpus\":4,"
                           "\"memory_gib\":8,\"disk\":{\"used\":1,\"size\":64},\"tags\":[\"a\",\"b\",\"c\"],"
                           "\"owner\":\"ana\",\"image\":\"v1\",\"ports\":[80,443],\"ok\":true,\"note\":null},";
  cases.push_back({"10,000 sites", "printf '{\"type\":\"result\",\"ok\":true,\"data\":['\nyes '" + site +
                                       "' | head -n 10000 | tr -d '\\n'\nprintf '0]}\\n'\n",
                   true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("line-budget");
    const Cli cli = script_cli(dir, "tavrel", c.script);
    const PeakMemory memory;
    const auto run = run_bounded([cli] { return run_cli(cli, {"vm", "list"}, std::nullopt, RunLimit::task(), {}); },
                                 std::chrono::seconds(120));
    ASSERT_TRUE(run.has_value()) << "the run did not end";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(memory.grown(), std::size_t{512} << 20);
#endif
    if (c.ok) {
      ASSERT_TRUE(run->has_value()) << describe_cli_error(run->error());
      EXPECT_TRUE((*run)->ok);
      if (c.name == "10,000 sites") {
        EXPECT_EQ((*run)->data.size(), 10001u);
      }
      continue;
    }
    ASSERT_FALSE(run->has_value());
    EXPECT_EQ(run->error().kind, CliRunError::Kind::kTooLarge);
    EXPECT_EQ(describe_cli_error(run->error()),
              "answer too large: a line of tavrel's output holds more than 2000000 JSON values");
    EXPECT_TRUE(process_gone(std::stoi(dir.read("tavrel.pid"))));
  }
}

// The keyed line of a million members' worth past the budget is refused before anything of it is
// built: a reader whose address space may grow by 32 MB refuses it, where its value alone would
// take some 500 MB.
TEST(RunCli, AKeyedLinePastTheBudgetIsRefusedWithoutBeingBuilt) {
  std::string text = "{\"type\":\"step\",\"v\":{";
  const std::string key(51, 'k');
  for (std::size_t i = 0; i < 1'990'000; ++i) {
    const std::string digits = std::to_string(1'000'000 + i);
    text.append("\"").append(key).append(digits).append("\":{},");
  }
  text += "\"z\":0}}";
  const records::JsonLine line(std::move(text));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_TRUE(testing::holds_within(std::size_t{32} << 20, [&] {
    const auto parsed = parse_answer_line(line);
    return !parsed && parsed.error().kind == CliRunError::Kind::kTooLarge;
  }));
#endif
}

// The runner's own failure texts, as real runs give them, are the page's table
// (desktop/ui/tests/runner-failures.json): the page's test shows each of them as a failure's
// reason, so a text changed here fails one or the other.
TEST(RunCli, FailureTextsAreThePagesTable) {
  std::ifstream table_file(testing::source_dir() + "/desktop/ui/tests/runner-failures.json");
  const auto table = nlohmann::json::parse(table_file);
  const std::map<std::string, std::pair<std::string, RunLimit>> scripts = {
      {"timed_out", {"sleep 100000\n", std::chrono::seconds(0)}},
      {"exited", {"exit 2\n", RunLimit::question()}},
      {"killed", {"kill -9 $$\n", RunLimit::question()}},
      {"too_large", {"printf '['\nyes '[],' | head -n 2000001 | tr -d '\\n'\necho '0]'\n", RunLimit::question()}},
      {"not_utf8", {"printf '\\377\\n'\n", RunLimit::question()}},
  };
  for (const auto& row : table) {
    const std::string kind = row["kind"].get<std::string>();
    SCOPED_TRACE(kind);
    testing::TempDir dir("runner-texts");
    Cli cli;
    RunLimit limit = RunLimit::question();
    if (kind == "spawn") {
      cli.path = dir.file("missing/tavrel");
    } else {
      ASSERT_TRUE(scripts.contains(kind));
      cli = script_cli(dir, "tavrel", scripts.at(kind).first);
      limit = scripts.at(kind).second;
    }
    const auto run = run_cli(cli, {"vm", "list"}, std::nullopt, limit, {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(describe_cli_error(run.error()), row["text"].get<std::string>());
  }
}

TEST(RunCli, ProgramThatCannotStartIsASpawnFailure) {
  Cli cli;
  cli.path = "/nonexistent/tavrel";
  auto run = run_cli(cli, {"errors", "status"}, std::nullopt, std::chrono::seconds(120), {});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(describe_cli_error(run.error()).starts_with("tavrel could not be started: "));
  auto status = read_error_reports_status(cli);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("tavrel could not be started: "));
}

TEST(RunCli, ResultWithOutputKeptOpenEndsAtTheLimit) {
  FakeCli fake;
  fake.answer("vm up", "{\"type\":\"result\",\"ok\":true}\n@hang\n");
  auto run = run_cli(fake.cli(), {"vm", "up"}, std::nullopt, std::chrono::seconds(0), {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(describe_cli_error(run.error()), "tavrel did not answer in time");
}

// A helper that inherits the program's output (an ssh master kept for later) is not the run: once
// the program has ended and what it printed is read, the run ends as the program did.
TEST(RunCli, TheProgramsEndEndsTheRunWhateverKeepsItsOutput) {
  struct Case {
    std::string name;
    std::string lines;
    bool ok;
    std::string text;  // the failure's text
  };
  const std::vector<Case> cases = {
      {"a result, then a helper left holding the output", "@grandchild\n{\"type\":\"result\",\"ok\":true}\n@exit 0\n",
       true, ""},
      {"no result, a helper left holding the output", "@grandchild\n@exit 4\n", false,
       "tavrel ended without a result (exit Some(4))"},
      {"a result, then a helper that keeps writing lines", "@chatter\n{\"type\":\"result\",\"ok\":true}\n@exit 0\n", true,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCli fake;
    fake.answer("vpn up", c.lines);
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_bounded([cli = fake.cli()] { return run_cli(cli, {"vpn", "up"}, std::nullopt, RunLimit::task(), {}); },
                                 std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value()) << "the run did not end";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(run->has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(describe_cli_error(run->error()), c.text);
    }
    ::kill(std::stoi(fake.read("grandchild.pid")), SIGKILL);
  }
}

// A burst of output before the result: the program has ended while much of it still waits in
// the pipe, and in the reader, behind a reader that takes its time with each line, or a long time
// with one of them (a busy tray publishing a record); all of it, and the result, are read.
TEST(RunCli, ABurstBeforeTheResultIsReadToTheResult) {
  struct Case {
    const char* name;
    int lines;
    std::function<void(int)> take_time;  // given the line's number, from 1
  };
  const std::vector<Case> cases = {
      {"every line a little", 20000, [](int) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }},
      // Less than a pipe holds, so the program has ended while the first line holds the reader;
      // the last before the result holds it longer than a helper's silence may last.
      {"one line long after the end", 2000,
       [](int n) {
         if (n == 1 || n == 2000) std::this_thread::sleep_for(kLeftOutputIdle * 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCli fake;
    std::string lines;
    for (int i = 0; i < c.lines; ++i) lines += "{\"type\":\"log\",\"n\":1}\n";
    fake.answer("vm up", lines + "{\"type\":\"result\",\"ok\":true}\n@exit 0\n");
    int seen = 0;
    auto run = run_cli(fake.cli(), {"vm", "up"}, std::nullopt, RunLimit::task(), [&](const nlohmann::json&) { c.take_time(++seen); });
    ASSERT_TRUE(run.has_value()) << describe_cli_error(run.error());
    EXPECT_TRUE(run->ok);
    EXPECT_EQ(seen, c.lines);
  }
}

// A run that its stop does not reach (its owner waits on the child alone) is ended by the
// process's end all the same, with what it left running.
TEST(RunCli, TheProcessEndEndsARunItsStopDoesNotReach) {
  FakeCli fake;
  fake.answer("errors send", "@grandchild\n@hang\n");
  fake.cli().runs = std::make_shared<RunsInFlight>();
  std::thread holding([&] {
    auto started = CountedChild::start(fake.cli(), fake.cli().path, {"errors", "send"}, {.input = ChildStart::Input::kFed});
    ASSERT_TRUE(started.has_value()) << started.error();
    (void)started->child().wait();
  });
  while (!fake.dir().exists("grandchild.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(end_process_runs(fake.cli()));
  holding.join();
  EXPECT_TRUE(process_gone(std::stoi(fake.read("grandchild.pid"))));
}

// A handle left without a counter counts its runs in the process's one counter all the same, so
// that the process's end waits for them and stops them.
TEST(CountedChild, AHandleWithoutACounterCountsInTheProcesssOne) {
  FakeCli fake;
  fake.answer("vm up", "@hang\n");
  fake.cli().runs = nullptr;
  fake.cli().cancel = std::make_shared<std::atomic<bool>>(false);
  const auto running = [] {
    std::lock_guard lock(process_runs()->mutex);
    return process_runs()->running;
  };
  const int before = running();
  std::thread run([&] { (void)run_cli(fake.cli(), {"vm", "up"}, std::nullopt, RunLimit::task(), {}); });
  while (!fake.dir().exists("argv.log")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(running(), before + 1);
  fake.cli().cancel->store(true);
  run.join();
  EXPECT_EQ(running(), before);
}

// The road no handler needs: a child dies with the thread that started it, as it dies with a
// desktop killed outright (SIGKILL, the memory killer). Its owner is let go of without its end,
// as a killed process lets go of it.
TEST(CountedChild, DiesWithTheThreadThatStartedIt) {
  FakeCli fake;
  fake.answer("vm up", "@hang\n");
  fake.cli().runs = std::make_shared<RunsInFlight>();
  CountedChild* left = nullptr;
  std::thread starting([&] {
    auto started = CountedChild::start(fake.cli(), fake.cli().path, {"vm", "up"});
    ASSERT_TRUE(started.has_value()) << started.error();
    left = new CountedChild(std::move(*started));
  });
  starting.join();
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(process_gone(static_cast<pid_t>((*left)->id())));
  delete left;
}

TEST(RunCli, CancelStopsTheProgramAndWhatItLeftRunning) {
  FakeCli fake;
  fake.answer("vm create", "@grandchild\n{\"type\":\"step\",\"key\":\"ready\"}\n@hang\n");
  fake.cli().cancel = std::make_shared<std::atomic<bool>>(false);
  auto flag = fake.cli().cancel;
  auto run = run_cli(fake.cli(), {"vm", "create"}, std::nullopt, RunLimit::task(),
                     [&](const nlohmann::json&) { flag->store(true); });
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(describe_cli_error(run.error()), "stopped");
  const pid_t grandchild = std::stoi(fake.read("grandchild.pid"));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunCli, FlagRaisedBeforeTheRunStopsIt) {
  FakeCli fake;
  fake.answer("default", "@hang\n");
  fake.cli().cancel = std::make_shared<std::atomic<bool>>(true);
  auto run = run_cli(fake.cli(), {}, std::nullopt, RunLimit::task(), {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, CliRunError::Kind::kStopped);
}

TEST(RunCli, ChildGetsDefaultSignalsAndAnEmptyMask) {
  FakeCli fake;
  fake.answer("doctor", "@signals\n{\"type\":\"result\",\"ok\":true}\n");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {}, old_term {};
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGTERM, &ignore, &old_term);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto run = run_cli(fake.cli(), {"doctor"}, std::nullopt, std::chrono::seconds(120), {});
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(run.has_value());
  // The masks of the signals the test set: SIGINT (2), SIGPIPE (13), SIGTERM (15).
  const std::string masks = fake.read("signals.txt");
  for (const char* field : {"SigIgn:\t", "SigBlk:\t"}) {
    SCOPED_TRACE(field);
    const auto at = masks.find(field);
    ASSERT_NE(at, std::string::npos);
    const auto bits = std::stoull(masks.substr(at + 8, 16), nullptr, 16);
    EXPECT_EQ(bits & ((1ull << 1) | (1ull << 12) | (1ull << 14)), 0u);
  }
}

TEST(RunCli, WrappersShapeTheirAnswers) {
  FakeCli fake;
  fake.answer("ws list", "{\"type\":\"result\",\"ok\":true,\"data\":[1]}\n");
  fake.answer("ws rm", "{\"type\":\"result\",\"ok\":false,\"next\":\"tavrel login\"}\n");
  EXPECT_EQ(run_cli_json(fake.cli(), {"ws", "list"}).value(), nlohmann::json::array({1}));
  EXPECT_EQ(run_cli_json(fake.cli(), {"ws", "rm"}).error(), "tavrel failed (next: tavrel login)");
  auto unbounded = run_cli_unbounded(fake.cli(), {"ws", "rm"});
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_FALSE(unbounded->ok);
  EXPECT_EQ(run_cli_in_dev_folder(fake.cli(), "  -x", {"dev"}).error(), "\"-x\" is not a valid folder path");
  EXPECT_EQ(fake.argv_log(), "ws list --json\nws rm --json\nws rm --json\n");
  std::vector<nlohmann::json> seen;
  emit_cli_step(nullptr, "vm.remove");
  emit_cli_step(std::make_shared<LineObserver>([&](const nlohmann::json& v) { seen.push_back(v); }), "vm.remove");
  EXPECT_EQ(seen, (std::vector<nlohmann::json>{{{"type", "step"}, {"key", "vm.remove"}}}));
  EXPECT_EQ(command_description({}), "tavrel ");
  EXPECT_EQ(command_description({"vm", "list", "--all"}), "tavrel vm list");
}

// A run in a development folder starts the program this process found, never a file of the same
// name in that folder (a checkout anyone who pushes to it wrote): a program named relatively, by
// a folder or by a relative or empty PATH entry, is read against this process's folder.
TEST(RunCli, ARunInAFolderStartsThisProcesssProgramNotTheFolders) {
  struct Case {
    std::string name;
    std::string program;
    std::string path;  // PATH while it starts
  };
  const std::vector<Case> cases = {
      {"a relative path", "bin/tavrel", "/usr/bin:/bin"},
      {"a bare name, a relative PATH entry", "tavrel", "bin:/usr/bin:/bin"},
      {"a bare name, an empty PATH entry", "tavrel", ":/usr/bin:/bin"},
  };
  const std::string result = "echo '{\"type\":\"result\",\"ok\":true,\"data\":\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir here("run-here");
    testing::TempDir checkout("run-checkout");
    const std::string program_dir = c.path.starts_with(':') ? "" : "bin/";
    for (const auto* dir : {&here, &checkout}) {
      const std::string who = dir == &here ? "found" : "planted";
      dir->write(program_dir + "tavrel", "#!/bin/sh\n" + result + who + "\"}'\n", 0755);
    }
    const std::filesystem::path before = std::filesystem::current_path();
    const char* old_path = std::getenv("PATH");
    const std::string kept_path = old_path != nullptr ? old_path : "";
    std::filesystem::current_path(here.path());
    ::setenv("PATH", c.path.c_str(), 1);
    Cli cli;
    cli.path = c.program;
    const auto run = run_cli_in_dev_folder(cli, checkout.path().string(), {"dev"});
    ::setenv("PATH", kept_path.c_str(), 1);
    std::filesystem::current_path(before);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->data, "found");
  }
}

// An error report is fed to `tavrel errors send` on its input; a program that ends without reading
// it (one that knows no such command, one that fails at once) must not end the window process
// that wrote it: SIGPIPE, held through the start, was delivered once it was over.
TEST(CountedChild, AFedChildThatReadsNothingEndsNoProcess) {
  testing::TempDir dir("fed");
  const Cli cli = script_cli(dir, "tavrel", "exec 0<&-\nexit 2\n");
  ChildStart how;
  how.input = ChildStart::Input::kFed;
  how.fed = std::string(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 3; ++i) {
    auto started = CountedChild::start(cli, cli.path, {"errors", "send", "--json"}, how);
    EXPECT_FALSE(started.has_value());
  }
}

TEST(ErrorReportSetting, ChangeThenStatus) {
  struct Case {
    std::string name;
    bool on;
    std::string set_answer;
    std::string expect_log;
    std::string expect;  // data dump or failure text
  };
  const std::string status = "{\"type\":\"result\",\"ok\":false,\"data\":{\"on\":true}}\n";
  const std::vector<Case> cases = {
      {"on", true, "{\"type\":\"result\",\"ok\":true}\n",
       "config set error_reports on --json\nerrors status --json\n", "{\"on\":true}"},
      {"off", false, "{\"type\":\"result\",\"ok\":true}\n",
       "config set error_reports off --json\nerrors status --json\n", "{\"on\":true}"},
      {"refused without text", true, "{\"type\":\"result\",\"ok\":false}\n",
       "config set error_reports on --json\n", "refused"},
      {"refused with a hint", true, "{\"type\":\"result\",\"ok\":false,\"error\":\"no\",\"next\":\"n\"}\n",
       "config set error_reports on --json\n", "no"},
      {"no result", true, "@exit 3\n", "config set error_reports on --json\n",
       "tavrel ended without a result (exit Some(3))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCli fake;
    fake.answer(std::string("config set error_reports ") + (c.on ? "on" : "off"), c.set_answer);
    fake.answer("errors status", status);
    auto answer = set_error_reports(fake.cli(), c.on);
    EXPECT_EQ(answer ? answer->dump() : answer.error(), c.expect);
    EXPECT_EQ(fake.argv_log(), c.expect_log);
  }
}

TEST(CliVersion, AskedOnceAndRead) {
  FakeCli fake;
  fake.answer("--version", "{\"type\":\"result\",\"ok\":true,\"data\":{\"version\":\"1.2.3\",\"pipeline_iid\":\"+77\"}}\n");
  Cli copy = fake.cli();
  auto first = get_cli_version(fake.cli());
  auto second = get_cli_version(copy);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(fake.argv_log(), "--version --json\n");
  auto v = parse_cli_version(*first);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->version, "1.2.3");
  EXPECT_EQ(v->build, 77u);
  EXPECT_TRUE(v->from_json);
}

// The version question reads the answer as the runner reads lines (bytes that are not UTF-8
// replaced), and a program that never ends is stopped with the handle's flag like any run.
TEST(CliVersion, ReadLossilyAndStoppedWithItsHandle) {
  {
    FakeCli fake;
    fake.answer("--version", "@byte 377\n\ntavrel 2.0.1\n");
    auto answer = get_cli_version(fake.cli());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, "\xEF\xBF\xBD\ntavrel 2.0.1");
    EXPECT_EQ(parse_cli_version(*answer)->version, "2.0.1");
  }
  // Its output kept open by what it left running, or closed while it goes on.
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "output closed" : "output kept open");
    FakeCli fake;
    fake.answer("--version", "@grandchild\n@hang\n");
    if (closed) fake.cli() = script_cli(fake.dir(), "closing", "exec >&-\nsleep 100000 &\necho $! > \"$0.child\"\nwait\n");
    const std::string started = closed ? "closing.child" : "grandchild.pid";
    fake.cli().cancel = std::make_shared<std::atomic<bool>>(false);
    fake.cli().runs = std::make_shared<RunsInFlight>();
    std::expected<std::string, std::string> answer;
    std::thread asking([&] { answer = get_cli_version(fake.cli()); });
    while (!fake.dir().exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(stop_runs(fake.cli(), std::chrono::seconds(5)));
    asking.join();
    EXPECT_EQ(answer, std::unexpected(std::string("stopped")));
    EXPECT_TRUE(process_gone(std::stoi(fake.read(started))));
  }
}

// The version question is one the tray's rounds, the overview and the components wait on: a
// program that hangs, drips its answer or closes its output and goes on is ended at the limit,
// its group gone, and the failure is not kept, so the next question asks again.
TEST(CliVersion, EndsAtItsLimitWhateverTheProgramDoes) {
  struct Case {
    std::string name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"hangs", "sleep 100000\n"},
      {"drips", "while :; do printf 't'; sleep 0.1; done\n"},
      {"output closed, goes on", "exec >&-\nsleep 100000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("version-limit");
    Cli cli = script_cli(dir, "tavrel", "echo \"$@\" >> \"$0.calls\"\n" + c.script);
    auto asked = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = asked->get_future();
    std::thread([asked, cli] { asked->set_value(get_cli_version(cli, std::chrono::seconds(1))); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the question did not end";
    EXPECT_EQ(answer.get(), std::unexpected(std::string("tavrel did not answer in time")));
    EXPECT_TRUE(process_gone(std::stoi(dir.read("tavrel.pid"))));
    dir.write("tavrel", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\necho 'tavrel 2.0.1'\n", 0755);
    const auto again = get_cli_version(cli);
    EXPECT_EQ(again.value_or(again.error()), "tavrel 2.0.1");
    EXPECT_EQ(dir.read("tavrel.calls"), "--version --json\n--version --json\n");
  }
}

// A program a signal ended (a crash, or a file replaced as it started) gives what it printed, but
// it is not kept: the tray would have shown no version for the rest of its life.
TEST(CliVersion, AnAnswerASignalCutIsNotKept) {
  testing::TempDir dir("version-signal");
  Cli cli = script_cli(dir, "tavrel", "echo \"$@\" >> \"$0.calls\"\necho 'tavrel 2'\nkill -SEGV $$\n");
  EXPECT_EQ(get_cli_version(cli).value_or("failed"), "tavrel 2");
  dir.write("tavrel", "#!/bin/sh\necho \"$@\" >> \"$0.calls\"\necho 'tavrel 2.0.1'\n", 0755);
  EXPECT_EQ(get_cli_version(cli).value_or("failed"), "tavrel 2.0.1");
  EXPECT_EQ(get_cli_version(cli).value_or("failed"), "tavrel 2.0.1");
  EXPECT_EQ(dir.read("tavrel.calls"), "--version --json\n--version --json\n");
}

// The runs of a quitting tray: every counted run ends its program's group, a task's copy of the
// handle with a stop flag of its own among them, and a run asked for after the stop starts
// nothing.
TEST(RunCli, StopRunsEndsEveryRunOfTheHandleAndWaitsForThem) {
  FakeCli fake;
  fake.answer("doctor --no-workspace", "@grandchild\n@hang\n");
  fake.cli().cancel = std::make_shared<std::atomic<bool>>(false);
  fake.cli().runs = std::make_shared<RunsInFlight>();
  Cli copy = fake.cli();
  copy.cancel = std::make_shared<std::atomic<bool>>(false);
  CliResult run;
  std::thread looking([&] { run = run_cli(copy, {"doctor", "--no-workspace"}, std::nullopt, std::chrono::seconds(120), {}); });
  while (!fake.dir().exists("grandchild.pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stop_runs(fake.cli(), std::chrono::seconds(5)));
  looking.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, CliRunError::Kind::kStopped);
  EXPECT_TRUE(process_gone(std::stoi(fake.read("grandchild.pid"))));
  auto later = run_cli(copy, {"whoami"}, std::nullopt, std::chrono::seconds(120), {});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind, CliRunError::Kind::kStopped);
  EXPECT_EQ(fake.argv_log(), "doctor --no-workspace --json\n");
}

TEST(CliVersion, AnswersAndBuildNumbers) {
  struct Case {
    std::string answer;
    std::optional<std::string> version;
    std::optional<std::uint64_t> build;
  };
  auto record = [](std::string iid) {
    return "{\"type\":\"result\",\"data\":{\"version\":\"1.0\",\"pipeline_iid\":" + iid + "}}";
  };
  const std::vector<Case> cases = {
      {"{\"type\":\"result\",\"data\":{}}\n  tavrel 1.0.0  \n", "1.0.0", std::nullopt},
      {record("-5"), "1.0", std::nullopt},
      {record("7.5"), "1.0", std::nullopt},
      {record("18446744073709551615"), "1.0", 18446744073709551615ull},
      {record("\"18446744073709551616\""), "1.0", std::nullopt},
      {record("\"12a\""), "1.0", std::nullopt},
      {"nothing here\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto v = parse_cli_version(c.answer);
    ASSERT_EQ(v.has_value(), c.version.has_value());
    if (!v) continue;
    EXPECT_EQ(v->version, *c.version);
    EXPECT_EQ(v->build, c.build);
  }
  const std::string text = "0.8.0-dev.5504+a84d84999";
  EXPECT_EQ(split_cli_version_parts({text, 5504, true}),
            (nlohmann::json{{"key", "build"}, {"args", {{"release", "0.8.0"}, {"build", 5504}}}, {"title", text}}));
  EXPECT_EQ(split_cli_version_parts({text, std::nullopt, true}),
            (nlohmann::json{{"key", "release"}, {"args", {{"release", "0.8.0"}}}, {"title", text}}));
}

TEST(FindCli, PathListsSplitByEachPlatformsRules) {
  using Entries = std::vector<std::string>;
  struct Case {
    const char* list;
    PathListRules rules;
    Entries want;
  };
  const std::vector<Case> cases = {
      {"/a:/b c::/d", PathListRules::kPosix, {"/a", "/b c", "", "/d"}},
      {"/a;/b:/c", PathListRules::kPosix, {"/a;/b", "/c"}},
      {"\"/a\":/b", PathListRules::kPosix, {"\"/a\"", "/b"}},
      {"C:\\a;\"C:\\b c\";;D:\\", PathListRules::kWindows, {"C:\\a", "C:\\b c", "", "D:\\"}},
      {"\"C:\\x;y\";C:\\z", PathListRules::kWindows, {"C:\\x;y", "C:\\z"}},
      {"C:\\Program\" \"Files;C:\\bin:x", PathListRules::kWindows, {"C:\\Program Files", "C:\\bin:x"}},
      {"\"C:\\open;D:\\", PathListRules::kWindows, {"C:\\open;D:\\"}},
      {"", PathListRules::kWindows, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(split_path_list(c.list, c.rules), c.want);
  }
}

TEST(FindCli, SearchOrder) {
  testing::TempDir dir("find-cli");
  dir.write("bin1/tavrel", "", 0755);
  dir.mkdir("bin0/tavrel");  // a folder of that name does not count
  const std::string path = dir.file("bin0").string() + ":" + dir.file("bin1").string();
  struct Case {
    std::string name;
    Env::Vars vars;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"set and missing", {{"TAVREL_DESKTOP_CLI", "/missing/tavrel"}, {"PATH", path}}, "/missing/tavrel"},
      {"empty counts as unset", {{"TAVREL_DESKTOP_CLI", ""}, {"PATH", path}}, dir.file("bin1/tavrel").string()},
      {"home", {{"HOME", dir.path().string()}}, "tavrel"},
      {"nothing", {}, "tavrel"},
  };
  dir.write("home/.local/bin/tavrel", "", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_cli(Env(c.vars, "/")).path.string(), c.expect);
  }
  EXPECT_EQ(find_cli(Env({{"HOME", dir.file("home").string()}}, "/")).path, dir.file("home/.local/bin/tavrel"));
  // An empty HOME is no home: the working folder's ".local/bin" is never searched.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.file("home"));
  const std::string found = find_cli(Env({{"HOME", ""}}, dir.file("home").string())).path.string();
  // A relative PATH entry names the file it finds here, wherever the path is handed on.
  std::filesystem::current_path(dir.path());
  const std::filesystem::path relative = find_cli(Env({{"PATH", "bin0:bin1"}}, dir.path().string())).path;
  std::filesystem::current_path(before);
  EXPECT_EQ(found, "tavrel");
  EXPECT_EQ(relative, dir.file("bin1/tavrel"));
}

}  // namespace
TEST(WindowsChildPath, WingetsLinksComeLastOnceAndOnlyWhenTheyCanBeJoined) {
  const std::string links = (std::filesystem::path("/u/Local") / "Microsoft" / "WinGet" / "Links").string();
  struct Case {
    const char* name;
    std::optional<std::string_view> path;
    std::optional<std::string_view> local;
    bool exists;
    std::optional<std::string> want;
  };
  const std::string listed = "/bin;" + links;
  const std::string listed_quoted = "/bin;\"" + links + "\"";
  const std::vector<Case> cases = {
      {"added last", "/bin;/usr/bin", "/u/Local", true, "/bin;/usr/bin;" + links},
      {"no PATH: the links alone", std::nullopt, "/u/Local", true, links},
      {"no LOCALAPPDATA", "/bin", std::nullopt, true, std::nullopt},
      {"no links folder", "/bin", "/u/Local", false, std::nullopt},
      {"already listed", listed, "/u/Local", true, std::nullopt},
      {"already listed in quotes", listed_quoted, "/u/Local", true, std::nullopt},
      {"an entry with ';' is quoted again", "\"/a;b\";/bin", "/u/Local", true, "\"/a;b\";/bin;" + links},
      {"letter case counts", "/bin;/u/local/microsoft/winget/links", "/u/Local", true,
       "/bin;/u/local/microsoft/winget/links;" + links},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::filesystem::path> asked;
    auto got = windows_child_path(c.path, c.local, [&](const std::filesystem::path& p) {
      asked.push_back(p);
      return c.exists;
    });
    EXPECT_EQ(got, c.want);
    if (c.local) {
      ASSERT_EQ(asked.size(), 1U);
      EXPECT_EQ(asked.front().string(), links);
    }
  }
}

}  // namespace tavrel::desktop
