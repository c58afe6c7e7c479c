// Pure helpers of the host folder, and their Windows branches through the fake runner.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/append_file.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/disk_usage.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/host/tcp_probe.hpp"
#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/host/usable_processors.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Atomic because the recorder runs on the threads whose bodies threw while the test's own thread
// polls the count. They are globals because the recorder is handed over as a plain function, which
// can carry no state of its own.
std::atomic<int> g_units_ended{0};
// Starts true and is only ever lowered, so one call with a wrong unit name or reason stays visible
// however many right calls follow it.
std::atomic<bool> g_named_right{true};

// Compares the texts by content through `string_view`, and takes the expected reason from a fresh
// `bad_alloc`, since the library chooses that wording. The flag is lowered before the count goes
// up, so a thread that has seen the fifth count also sees what those five calls found.
void note_ended_unit(const char* unit, const char* why) noexcept {
  if (std::string_view(unit) != "a unit that throws" || std::string_view(why) != std::bad_alloc().what())
    g_named_right = false;
  ++g_units_ended;
}

// Every form of the starter ends a body that throws alone, recorded under its unit's name; the
// program goes on (uncaught on its thread, each would end it through std::terminate).
TEST(GuardedThread, EveryFormEndsAThrowingBodyAloneAndRecordsIt) {
  const UnitFailureRecorder before = set_unit_failure_recorder(note_ended_unit);
  // Counts from zero here, so a repeated run of the test in one process does not start with the
  // units of the run before.
  g_units_ended = 0;
  const auto throws = [] { throw std::bad_alloc(); };
  guarded_thread("a unit that throws", throws).join();
  guarded_thread<std::jthread>("a unit that throws", throws).join();
  auto started = start_guarded_thread<std::jthread>("a unit that throws", throws);
  ASSERT_TRUE(started.has_value()) << started.error();
  started->join();
  detach_guarded_thread("a unit that throws", throws);
  ASSERT_TRUE(try_detach_guarded_thread("a unit that throws", throws));
  // The two detached threads cannot be joined, so the test polls for the fifth record: up to 1000
  // looks 5 ms apart, about 5 s. The five are the plain thread, the `jthread`, the started one and
  // the two detached ones.
  for (int i = 0; i < 1000 && g_units_ended.load() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_units_ended.load(), 5);
  EXPECT_TRUE(g_named_right.load());
  // A unit of many: the thread goes on past the one that threw.
  int ran = 0;
  // `run_guarded_unit` answers false when its unit threw and has already recorded it, so the body
  // goes on: `ran` becomes 1 for the false answer and 2 after it. A plain int is enough, because
  // `join` comes before the read.
  guarded_thread("a unit that throws", [&] {
    if (!run_guarded_unit("a unit that throws", throws)) ++ran;
    ++ran;
  }).join();
  EXPECT_EQ(ran, 2);
  // A task's throw is its caller's, at the future: no thread ends with it.
  auto task = start_async_task([]() -> int { throw std::bad_alloc(); });
  EXPECT_THROW(task.get(), std::bad_alloc);
  // Five from the starters and one from `run_guarded_unit` make six. The async task's throw
  // travelled through its future and was not recorded.
  EXPECT_EQ(g_units_ended.load(), 6);
  set_unit_failure_recorder(before);
}

// A task on a stack of its own size runs there (its stack is the size asked, not the system's
// default, which a data limit counts whole), its throw is its caller's at `get`, and the end of
// its holder waits for it: what the task reads stays alive until it is done.
TEST(StackTask, RunsOnTheStackAskedAndItsHolderWaitsForIt) {
  constexpr std::size_t kStack = std::size_t{256} << 10;
  // The task measures the stack of the thread it runs on, through the GNU call that reads a live
  // thread's attributes. If that call fails, `bytes` stays 0 and the lower bound below reports it.
  auto sized = start_stack_task(kStack, [] {
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
      (void)::pthread_attr_getstacksize(&attributes, &bytes);
      ::pthread_attr_destroy(&attributes);
    }
    return bytes;
  });
  ASSERT_TRUE(sized) << sized.error();
  const std::size_t bytes = sized->get();
  EXPECT_GE(bytes, kStack);
  // The upper bound leaves room for rounding but not for a default stack: 256 KiB was asked, so
  // anything from 512 KiB up fails, and the usual Linux default of 8 MiB is far past that.
  EXPECT_LT(bytes, kStack * 2) << "the default stack instead";

  auto throws = start_stack_task(kStack, []() -> int { throw std::bad_alloc(); });
  ASSERT_TRUE(throws);
  EXPECT_THROW(throws->get(), std::bad_alloc);

  // Declared outside the inner block, so the flag outlives the task that writes it through a
  // reference and can still be read once the holder is gone.
  std::atomic<bool> done = false;
  {
    auto slow = start_stack_task(kStack, [&] {
      // Long enough that a holder which did not wait would leave the block with `done` still
      // false, and the check after the block would catch it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      done = true;
    });
    ASSERT_TRUE(slow);
    // The wait has to move along with the task. `moved` is destroyed before `slow`, and leaving
    // the block must still wait exactly as it would for a holder that was never moved.
    StackTask<void> moved = std::move(*slow);
  }
  EXPECT_TRUE(done.load());
}

// A number setting keeps its range's ends, takes a value past its longest as that longest
// (however many digits: nothing wraps), and tells a bad value from an unset one.
TEST(NumberSetting, EndsOfTheRangeAndPastItNeverWrap) {
  constexpr std::uint64_t kLongest = kLongestWaitSeconds;
  struct Case {
    std::string value;
    // The third part of the bounds chooses what happens past the top: with `{0, 10, true}` the
    // value 11 is bad, while without it a value too large is lowered to the top.
    NumberBounds bounds;
    bool bad;
    std::uint64_t want;
  };
  // The long numbers sit on the edges where 64-bit arithmetic goes wrong: 9223372036854775808 is
  // one more than a signed 64-bit number holds, and 18446744073709551616 is one more than an
  // unsigned one holds, so a parser that wrapped would read it as 0. With default bounds it stops
  // at 18446744073709551615 instead.
  const Case cases[] = {
      {"0", kWaitSeconds, false, 0},
      {"0", kPositiveWaitSeconds, true, 0},
      {"1", kPositiveWaitSeconds, false, 1},
      {std::to_string(kLongest), kWaitSeconds, false, kLongest},
      {std::to_string(kLongest + 1), kWaitSeconds, false, kLongest},
      {"9223372036854775808", kWaitSeconds, false, kLongest},
      {"18446744073709551615", kWaitSeconds, false, kLongest},
      {"18446744073709551616000", kPositiveWaitSeconds, false, kLongest},
      {"18446744073709551615", {}, false, 18446744073709551615ULL},
      {"18446744073709551616", {}, false, 18446744073709551615ULL},
      {" +30 ", kWaitSeconds, false, 30},
      {"11", {0, 10, true}, true, 0},
      {"10", {0, 10, true}, false, 10},
      {"-1", kWaitSeconds, true, 0},
      {"1.5", kWaitSeconds, true, 0},
      {"+", kWaitSeconds, true, 0},
      {"5s", kWaitSeconds, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const NumberSetting setting = read_number_setting(Env({{"N", c.value}}, "/"), "N", c.bounds);
    EXPECT_FALSE(setting.absent);
    EXPECT_EQ(setting.bad, c.bad);
    // The number is compared only for a good setting; a bad one promises nothing here about its
    // `value`.
    if (!c.bad) {
      EXPECT_EQ(setting.value, c.want);
    }
  }
  // A value of blanks alone counts as absent, not as bad, because the blanks around a number are
  // dropped first. That is also why " +30 " reads as 30.
  EXPECT_TRUE(read_number_setting(Env({{"N", " "}}, "/"), "N", kWaitSeconds).absent);
  EXPECT_TRUE(read_number_setting(Env({}, "/"), "N", kWaitSeconds).absent);
  // The longest wait still adds to the steady clock and converts to milliseconds whole.
  const auto longest = std::chrono::seconds(kLongest);
  // The sum is made in the clock's own ticks, nanoseconds in the common libraries, so a limit set
  // too high would overflow a signed 64-bit count and could land before now.
  EXPECT_GT(std::chrono::steady_clock::now() + longest, std::chrono::steady_clock::now());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count(),
            static_cast<std::int64_t>(kLongest) * 1000);
}

// The poll between looks again takes any whole number; a bad one is the default of 5 s.
TEST(NumberSetting, ThePollIntervalIsBoundedAndABadValueIsAbsent) {
  // Zero is a real interval and is not replaced by the default. A number too large is lowered to
  // the longest wait, while "-1" and "x" are no whole numbers at all and give 5.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"0", 0}, {"2", 2}, {"9223372036854775808", kLongestWaitSeconds}, {"18446744073709551615", kLongestWaitSeconds},
      {"-1", 5}, {"x", 5},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(poll_interval_secs(Env({{"TAVREL_POLL_SECONDS", value}}, "/")), want);
  }
}
namespace fs = std::filesystem;
using tavrel::testing::FakeAnswer;
using tavrel::testing::FakeRunner;

Env env_of(Env::Vars vars) { return Env(std::move(vars), "."); }

TEST(TextDecode, ReplacesInvalidBytesAndTrimsUnicodeSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal "a\xFF" is split from "b" because a hex escape takes every hex digit after it, and
  // b is one. The cut-off sequence E2 82 gives one replacement character, while in ED A0 80 each
  // byte is wrong by itself and gives its own, three in all.
  const Case cases[] = {
      {"  hello\r\n", "hello"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                    // no-break and ideographic spaces
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // a cut-off sequence is one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_and_trim(c.in), c.out);
  }
}

// The reason a start failed is shown inside one line of a record or a health reading: Windows
// ends its messages with a line break and may hold several lines or stray bytes.
TEST(StartFailure, TheSystemsMessageBecomesOneLineKeptPerThread) {
  struct Case {
    std::string message;
    std::string reason;
  };
  // Line breaks at the end go, and one between two lines becomes a single space. The escape byte
  // 1B turns into '?', so a message cannot steer a terminal, and the stray byte FF becomes the
  // replacement character. A message of nothing but a line break leaves an empty reason.
  const Case cases[] = {
      {"No such file or directory", "No such file or directory"},
      {"The system cannot find the file specified.\r\n", "The system cannot find the file specified."},
      {"%1 is not a valid Win32 application.\r\n", "%1 is not a valid Win32 application."},
      {"The first line.\r\nThe second line.\r\n", "The first line. The second line."},
      {"Access\x1b[2J denied\xFF\n", "Access?[2J denied\xEF\xBF\xBD"},
      {"\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(start_failure_text(c.message), c.reason);
    // Noting a failure cleans the message just as `start_failure_text` does, and each note
    // replaces the one before it on this thread.
    note_start_failure(c.message);
    EXPECT_EQ(last_start_failure(), c.reason);
  }
  note_start_failure("Exec format error\n");
  // Begins as "unset" so that an empty result proves the other thread really asked and got
  // nothing. The join makes the string readable here.
  std::string elsewhere = "unset";
  std::thread([&] { elsewhere = last_start_failure(); }).join();
  EXPECT_EQ(elsewhere, "");  // another thread's start never answers for this one
  EXPECT_EQ(last_start_failure(), "Exec format error");
  clear_start_failure();
  EXPECT_EQ(last_start_failure(), "");
}

TEST(SearchPath, SplitsAndJoinsByPlatform) {
  struct Case {
    const char* value;
    bool windows;
    std::vector<std::string> folders;
  };
  // An empty part between two separators is kept as an empty folder, so "/a:/b::/c" has four
  // parts. By the Windows rules, quotes shield a ';' inside a folder's name and are themselves
  // dropped. An empty value still splits into one empty part; `find_on_path` is what treats an
  // empty variable as no folders.
  const Case cases[] = {
      {"/a:/b::/c", false, {"/a", "/b", "", "/c"}},
      {"C:\\a;\"C:\\b;c\";D:\\", true, {"C:\\a", "C:\\b;c", "D:\\"}},
      {"", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(split_search_path(c.value, c.windows), c.folders);
  }
  EXPECT_EQ(join_search_path({"/a", "/b"}, false), "/a:/b");
  // A folder that holds the separator would split in two when read back, so joining fails rather
  // than give a list that means something else. By the Windows rules a quote inside a folder's
  // name fails too.
  EXPECT_FALSE(join_search_path({"/a:b"}, false));
  EXPECT_FALSE(join_search_path({"C:\\\"x"}, true));
  // The name comes back in the spelling the variables already use, so whoever sets it replaces
  // that entry instead of adding a second one in another case. With none present it is "PATH".
  EXPECT_EQ(search_path_name({{"HOME", "h"}, {"Path", "p"}}), "Path");
  EXPECT_EQ(search_path_name({}), "PATH");
}

// The answer of `reg query <key> /v Path` for a stored value.
FakeAnswer reg_path_answer(std::string_view key, std::string_view value) {
  // Lays the output out as the parser expects it: the key on a line of its own, then name, type
  // and value set apart by four blanks, with CRLF line ends and an empty line before and after.
  return FakeAnswer::ok("\r\n" + std::string(key) + "\r\n    Path    REG_EXPAND_SZ    " + std::string(value) + "\r\n\r\n");
}

TEST(SearchPath, MergesTheStoredUserPathOnce) {
  const Env env = env_of({{"Path", "C:\\bin;C:\\tools"}, {"LOCALAPPDATA", "C:\\L"}});
  FakeRunner runner;
  runner.on("reg", {"query", "HKCU\\Environment", "/v", "Path"},
            reg_path_answer("HKEY_CURRENT_USER\\Environment", "C:\\tools;%localappdata%\\x;%MISSING%\\y;;C:\\new"));
  // Traced: `C:\tools` is in both lists and keeps its first place, `%localappdata%` is found
  // whatever its case and becomes `C:\L`, the unset `%MISSING%` stays as written, the empty part
  // between the two semicolons is dropped, and `C:\new` goes last.
  EXPECT_EQ(find_on_path(env, runner, true), (std::vector<fs::path>{"C:\\bin", "C:\\tools", "C:\\L\\x",
                                                                     "%MISSING%\\y", "C:\\new"}));
  // No stored path (or no registry): the process PATH alone.
  FakeRunner silent;
  silent.on("reg", {"query", "HKCU\\Environment", "/v", "Path"}, FakeAnswer::not_started());
  EXPECT_EQ(find_on_path(env, silent, true), (std::vector<fs::path>{"C:\\bin", "C:\\tools"}));
  // The lone '%' after 100 must not pair up with the one that opens the name: "% %" encloses a
  // blank that names no variable, so the second sign still has to open `%LOCALAPPDATA%`.
  EXPECT_EQ(expand_percent_vars("100% %LOCALAPPDATA%", env), "100% C:\\L");
}

TEST(SearchPath, EveryLookupReadsTheStoredUserPathItself) {
  // A lookup that is handed no runner still asks the registry, through the run's own PATH.
  testing::TempDir temp;
  // A script stands in for `reg` and prints whatever `STORED` holds, so a right answer shows both
  // that the program was found through this environment's `PATH` and that it was started with this
  // environment's variables.
  temp.write("bin/reg", "#!/bin/sh\nprintf '    Path    REG_SZ    %s\\r\\n' \"$STORED\"\n", 0755);
  temp.write("stored/late-agent", "x", 0755);
  const Env env = env_of({{"PATH", temp.file("bin").string()}, {"STORED", temp.file("stored").string()}});
  // The flag alone decides whether the registry is asked: with it the stored folder follows the
  // process's own, without it the same environment gives just its own `PATH`. Each list holds one
  // folder, so the different separators play no part.
  EXPECT_EQ(find_on_path(env, true), (std::vector<fs::path>{temp.file("bin"), temp.file("stored")}));
  EXPECT_EQ(find_on_path(env, false), (std::vector<fs::path>{temp.file("bin")}));
  EXPECT_EQ(user_tool_dirs(true, env).search_path, (std::vector<fs::path>{temp.file("bin"), temp.file("stored")}));
}

TEST(SearchPath, TheWiderSearchFindsAProgramOnlyTheRegistrysPathsHold) {
  testing::TempDir temp;
  // The extensions are written in capitals because the environment below sets no `PATHEXT`; the
  // default list with `.EXE` and `.CMD` is appended as it stands, and a file system that minds
  // case would not find "agent.cmd".
  temp.write("user/agent.CMD", "x", 0755);
  temp.write("machine/winget-tool.EXE", "x", 0755);
  temp.write("path/git", "x", 0755);
  const Env env = env_of({{"PATH", temp.file("path").string()}});
  ToolSearch context;
  context.search_path = {temp.file("path")};
  context.windows = true;
  FakeRunner runner;
  runner.on("reg", {"query", "HKCU\\Environment", "/v", "Path"},
            reg_path_answer("HKEY_CURRENT_USER\\Environment", temp.file("user").string()));
  runner.on("reg", {"query", std::string(kMachineEnvironmentKey), "/v", "Path"},
            reg_path_answer(kMachineEnvironmentKey, temp.file("machine").string()));
  // Three lookups, each answered from another place: "git" from the process's own path, "agent"
  // from the user's stored path and "winget-tool" from the machine's. A name that none of them
  // holds gives no result.
  EXPECT_EQ(refresh_path_from_registry(runner, env, context, "git"), temp.file("path/git"));
  EXPECT_EQ(refresh_path_from_registry(runner, env, context, "agent"), temp.file("user/agent.CMD"));
  EXPECT_EQ(refresh_path_from_registry(runner, env, context, "winget-tool"), temp.file("machine/winget-tool.EXE"));
  EXPECT_FALSE(refresh_path_from_registry(runner, env, context, "absent"));
  // Elsewhere there is no registry to ask.
  context.windows = false;
  // The machine folder still holds this very program and the runner would still answer for it, so
  // the empty result comes from the platform flag alone.
  EXPECT_FALSE(refresh_path_from_registry(runner, env, context, "winget-tool"));
}

TEST(SearchPath, FoldersCompareByPartsAndHelpersPreferTheBareName) {
  struct Case {
    std::vector<fs::path> folders;
    fs::path folder;
    bool contains;
  };
  // A trailing slash and a "." part make no difference, but case does, and a folder inside a
  // listed one is not itself listed. An empty list contains nothing.
  const Case cases[] = {
      {{"/usr/bin"}, "/usr/bin/", true},   {{"/usr/./bin/"}, "/usr/bin", true}, {{"/usr/bin"}, "/usr/Bin", false},
      {{"/usr/bin"}, "/usr/bin/x", false}, {{}, "/usr/bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(folder_list_contains(c.folders, c.folder), c.contains);
  }
  const Env env = env_of({{"PATH", "/bin:/tools/"}});

  testing::TempDir temp;
  const fs::path dir = temp.path();
  // The earlier folder holds only the name with an extension and the later one the bare name, so
  // the test can tell a search for the bare name in every folder from one that goes folder by
  // folder and takes the first thing that fits.
  temp.write("a/clip.exe", "x");
  temp.write("b/clip", "x");
  const std::string search = (dir / "a").string() + ":" + (dir / "b").string();
  const auto found = find_helper_program(search, "clip", {"-i"}, false);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, dir / "b" / "clip");
  EXPECT_EQ(found->second, std::vector<std::string>{"-i"});
  // A name given with its extension is looked up as it is, so `clip.exe` is found in the first
  // folder.
  EXPECT_EQ(find_helper_program(search, "clip.exe", {}, false)->first, dir / "a" / "clip.exe");
  EXPECT_FALSE(find_helper_program(search, "none", {}, false));
}

TEST(SearchPath, UserPathComesFromTheRegistryOnWindowsOnly) {
  FakeRunner runner;
  runner.on("reg", {"query", "HKCU\\Environment", "/v", "Path"},
            FakeAnswer::ok("\r\nHKEY_CURRENT_USER\\Environment\r\n    Path    REG_EXPAND_SZ    "
                           "%USERPROFILE%\\bin;C:\\x\r\n\r\n"));
  // The value comes back as stored, with `%USERPROFILE%` still in it; expanding is left to the
  // lookup that knows the environment.
  EXPECT_EQ(registry_user_path(runner, true), "%USERPROFILE%\\bin;C:\\x");
  EXPECT_FALSE(registry_user_path(runner, false));
  // One call after two lookups: the one for the other platform answered without starting anything.
  EXPECT_EQ(runner.calls().size(), 1u);
  // An error text has no value line and gives no result, whereas a value line with nothing after
  // its type gives an empty string. Callers can tell a missing value from an empty one.
  EXPECT_FALSE(parse_reg_path_value("ERROR: The system was unable to find the value.\r\n"));
  EXPECT_EQ(parse_reg_path_value("    Path    REG_SZ    \r\n"), "");
}

TEST(SearchPath, RegistryValueOfEveryTypeIsTakenTrimmed) {
  struct Case {
    const char* output;
    std::optional<std::string> value;
  };
  // The name must match whole but in any case, so "PATH" and "path" pass and "Paths" does not. Any
  // type that begins with "REG_" is taken, even the bare prefix, while "REG" and "SZ" are not.
  // Tabs separate as well as blanks, and blanks after the value are cut.
  const Case cases[] = {
      {"    Path    REG_MULTI_SZ    C:\\a;%X%\\b\r\n", "C:\\a;%X%\\b"},
      {"    PATH\tREG_SZ\tC:\\a   \r\n", "C:\\a"},
      {"    path    REG_    C:\\a\r\n", "C:\\a"},
      {"    Path    REG    C:\\a\r\n", std::nullopt},
      {"    Paths    REG_SZ    C:\\a\r\n", std::nullopt},
      {"    Path    SZ    C:\\a\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_reg_path_value(c.output), c.value);
  }
}

TEST(SearchPath, AnEmptyVariableCountsAsUnset) {
  // `Path` and `path` are both here to show that an empty match counts as unset and is not passed
  // over in favour of "/later" under the other spelling.
  const Env env = env_of({{"PATHEXT", ""}, {"Path", ""}, {"path", "/later"}, {"EMPTY", ""}});
  EXPECT_FALSE(env.get_case_insensitive("PATHEXT"));
  EXPECT_FALSE(env.get_case_insensitive("Path"));
  EXPECT_EQ(path_extensions(env, true), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  // An empty search path is no folder at all, not the working directory.
  EXPECT_TRUE(find_on_path(env_of({{"PATH", ""}}), false).empty());
  // An empty variable is treated as an unset one here too: its reference stays in the text, since
  // replacing it with nothing would turn the folder into `\x`, a different place.
  EXPECT_EQ(expand_percent_vars("%EMPTY%\\x", env), "%EMPTY%\\x");
}

TEST(ProgramCandidates, NameFirstThenEachExtension) {
  EXPECT_EQ(program_candidates("/d", "git", path_extensions(env_of({}), true)),
            (std::vector<fs::path>{"/d/git", "/d/git.COM", "/d/git.EXE", "/d/git.BAT",
                                   "/d/git.CMD"}));
  // The variable is found whatever its case, empty parts are dropped, and the extensions keep the
  // order and the letters they were written in. A list that is set replaces the default four.
  EXPECT_EQ(path_extensions(env_of({{"PathExt", ";.PS1;;.exe"}}), true),
            (std::vector<std::string>{".PS1", ".exe"}));
  EXPECT_TRUE(path_extensions(env_of({{"PATHEXT", ".EXE"}}), false).empty());
}

// The file test follows the links in `followed` to their targets, as the real probe follows a
// symbolic link; the other links it cannot read, as a reparse point that is no symbolic link.
class ProbeMap final : public FileProbe {
 public:
  std::vector<fs::path> files;
  // Maps a link's own path to its target as stored, which may be relative to the link's folder.
  std::map<fs::path, fs::path> links;
  // Each path listed here needs an entry in `links` as well, because `is_file` looks its target up
  // with `at`, which throws for a missing key.
  std::vector<fs::path> followed;
  // A followed link is answered by asking again about its target, so a chain of followed links is
  // walked to its end; the data must therefore hold no loop. Joining the parent folder resolves a
  // relative target, and an absolute one replaces the parent. A link that is not followed is a
  // file only if `files` names it.
  bool is_file(const fs::path& p) const override {
    if (std::find(followed.begin(), followed.end(), p) != followed.end())
      return is_file((p.parent_path() / links.at(p)).lexically_normal());
    return std::find(files.begin(), files.end(), p) != files.end();
  }
  // Returns the target unresolved, so `resolve_program_file` has to do the joining, the
  // normalising and the prefix stripping that the cases test.
  std::optional<fs::path> link_target(const fs::path& p) const override {
    auto it = links.find(p);
    if (it == links.end()) return std::nullopt;
    return it->second;
  }
};

TEST(ResolveProgramFile, FollowsWingetLinksOnlyIntoPackages) {
  ProbeMap probe;
  // The targets outside `Packages` really exist in this list, so when a link to one of them is
  // refused, the cause is where it points and not a missing file.
  probe.files = {"/any/where/tool.exe", "/u/WinGet/Packages/Tool/tool.exe", "/u/elsewhere/t.exe",
                 "/u/winget/Packages/Tool/tool.exe", "/u/WinGet/elsewhere/t.exe", "/u/WinGet/Links/plain.exe"};
  probe.links = {{"/u/winget/links/tool.exe", "../Packages/Tool/tool.exe"},
                 {"/u/WinGet/Links/a.exe", "/u/WinGet/Packages/Tool/tool.exe"},
                 {"/u/WinGet/Links/climb.exe", "../Packages/../elsewhere/t.exe"},
                 {"/u/WinGet/Links/out.exe", "/u/elsewhere/t.exe"},
                 {"/u/WinGet/Links/gone.exe", "../Packages/Tool/missing.exe"},
                 {"/u/Other/Links/x.exe", "../Packages/Tool/tool.exe"},
                 {"/u/WinGet/Links/v.exe", "\\\\?\\/u/WinGet/Packages/Tool/tool.exe"},
                 {"/u/WinGet/Links/readable.exe", "/u/elsewhere/t.exe"}};
  probe.followed = {"/u/WinGet/Links/readable.exe"};
  struct Case {
    fs::path candidate;
    std::optional<fs::path> file;
  };
  // Traced: `/u/winget/links/tool.exe` with `../Packages/Tool/tool.exe` becomes
  // `/u/winget/Packages/Tool/tool.exe`, a listed file. `climb.exe` also begins with `../Packages`
  // but normalises to `/u/WinGet/elsewhere/t.exe`, so the check has to come after the normalising.
  // `v.exe` carries the verbatim prefix, which must go before its target can match.
  const Case cases[] = {
      {"/any/where/tool.exe", fs::path("/any/where/tool.exe")},
      {"/u/winget/links/tool.exe", fs::path("/u/winget/Packages/Tool/tool.exe")},
      {"/u/WinGet/Links/a.exe", fs::path("/u/WinGet/Packages/Tool/tool.exe")},
      {"/u/WinGet/Links/climb.exe", std::nullopt},
      {"/u/WinGet/Links/out.exe", std::nullopt},
      {"/u/WinGet/Links/plain.exe", fs::path("/u/WinGet/Links/plain.exe")},
      // A link the file test reads as a file is that file, wherever it points.
      {"/u/WinGet/Links/readable.exe", fs::path("/u/WinGet/Links/readable.exe")},
      {"/u/WinGet/Links/gone.exe", std::nullopt},
      {"/u/Other/Links/x.exe", std::nullopt},
      {"/u/WinGet/Links/v.exe", fs::path("/u/WinGet/Packages/Tool/tool.exe")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.string());
    EXPECT_EQ(resolve_program_file(probe, c.candidate), c.file);
  }
}

TEST(ProgramSearch, FindsWhatTheRunnerStarts) {
  // The process id keeps test runs going on at once out of each other's folder, and removing it
  // first clears what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("tavrel-search-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a" / "tool");  // a folder named like the program
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "c");
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\necho b\n";  // no execute right
  std::ofstream(dir / "b" / "tool.EXE") << "";                // an extension means nothing here
  std::ofstream(dir / "c" / "tool") << "#!/bin/sh\necho c\n";
  fs::permissions(dir / "c" / "tool", fs::perms::owner_all);
  const std::string path =
      (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  // The search passes over `a`, where the name is a folder, and `b`, where the file has no execute
  // right, and stops at `c`. Taking the first name that merely exists would give a program that
  // cannot be started.
  EXPECT_EQ(resolve_program(env_of({{"PATH", path}}), "tool"), dir / "c" / "tool");
  // Neither file in `b` will do: `tool` cannot be executed, and `tool.EXE` is another name on this
  // platform.
  EXPECT_FALSE(find_program_on_path(env_of({{"PATH", (dir / "b").string()}}), "tool"));
  EXPECT_FALSE(find_program_on_path(env_of({}), "tool"));
  // The runner's own search and `find_program` agree on the same folders.
  LocalRunner runner(env_of({{"PATH", path}}));
  EXPECT_EQ(runner.find_program("tool"), dir / "c" / "tool");
  EXPECT_TRUE(runner.has_program("tool"));
  auto ran = runner.run_program("tool", {});
  ASSERT_TRUE(ran);
  // The script prints "c" and a line break; the runner hands the output over without the break.
  EXPECT_EQ(ran->stdout_text, "c");
  // The ".." part is resolved against folders that exist. For a path that is not there,
  // `canonicalize_path` fails, as the missing folder below shows.
  auto canonical = canonicalize_path(dir / "a" / ".." / "b");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, fs::canonical(dir / "b"));
  EXPECT_FALSE(canonicalize_path(dir / "missing"));
  fs::remove_all(dir);
}

TEST(AppendToFile, AppendsCreatesAndRefusesLinksOnRequest) {
  const fs::path dir = fs::temp_directory_path() / ("tavrel-append-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "journal";
  ASSERT_TRUE(append_to_file(file, "one\n"));
  // Refusing links does not stand in the way of a plain file: the same call that fails on the link
  // further down appends here.
  ASSERT_TRUE(append_to_file(file, "two\n", AppendLinks::kRefuse));
  fs::create_symlink(file, dir / "link");
  ASSERT_TRUE(append_to_file(dir / "link", "three\n"));
  // A planted link must not redirect a write that refuses links, and says it failed to open.
  const auto refused = append_to_file(dir / "link", "four\n", AppendLinks::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().at_open);
  const auto missing = append_to_file(dir / "no-folder" / "journal", "x");
  ASSERT_FALSE(missing);
  // The file itself is created when missing, as the first append showed, but its folder is not, so
  // the system's own error for a missing path comes through.
  EXPECT_EQ(missing.error().error, ENOENT);
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole content shows the order of the writes, that the default mode wrote "three" through
  // the link, and that the refused "four" never reached the file behind it.
  EXPECT_EQ(text, "one\ntwo\nthree\n");
  fs::remove_all(dir);
}

// Every look at a path itself reads a link as a link, whether it names a file, a folder or
// nothing, and the listed entry's look agrees with the path's.
TEST(LinkLooks, ALinkReadsAsALinkWhateverItNames) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  { std::ofstream(root / "file") << "x"; }
  fs::create_directory(root / "folder");
  fs::create_symlink(root / "file", root / "to-file");
  fs::create_directory_symlink(root / "folder", root / "to-folder");
  // The target never exists. Creating the link does not check that, and a look that followed the
  // link would find nothing where this one must find a link.
  fs::create_symlink(root / "gone", root / "dangling");
  struct Row {
    const char* name;
    fs::file_type type;
    bool link, folder, file;
  };
  const Row rows[] = {
      {"file", fs::file_type::regular, false, false, true},
      {"folder", fs::file_type::directory, false, true, false},
      {"to-file", fs::file_type::symlink, true, false, false},
      {"to-folder", fs::file_type::symlink, true, false, false},
      {"dangling", fs::file_type::symlink, true, false, false},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    // The error code has to stay clear even for the dangling link, because the look stops at the
    // link and never needs its target.
    EXPECT_EQ(link_status(root / row.name, ec).type(), row.type) << row.name;
    EXPECT_FALSE(ec) << row.name;
    // This form takes a directory entry instead of a path. An entry may hold a type it already
    // knows, so its answer is checked against the same row.
    EXPECT_EQ(is_link(link_status(fs::directory_entry(root / row.name), ec)), row.link) << row.name;
    EXPECT_EQ(is_link_or_junction(root / row.name), row.link) << row.name;
    EXPECT_EQ(is_real_directory(root / row.name), row.folder) << row.name;
    EXPECT_EQ(is_real_file(root / row.name), row.file) << row.name;
  }
  // Each entry as a listing gives it, whose type the listing read: a link to a folder stays a link.
  std::size_t listed = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const Row* row = std::find_if(std::begin(rows), std::end(rows),
                                  [&](const Row& r) { return entry.path().filename() == r.name; });
    ASSERT_NE(row, std::end(rows)) << entry.path();
    std::error_code listed_ec;
    EXPECT_EQ(link_status(entry, listed_ec).type(), row->type) << row->name;
    EXPECT_FALSE(listed_ec) << row->name;
    ++listed;
  }
  // Every entry found its row above, and the equal count shows that the listing left none out, the
  // dangling link included.
  EXPECT_EQ(listed, std::size(rows));
  std::error_code ec;
  // A name with nothing behind it differs from a dangling link: the type is `not_found` and the
  // error code is set. `is_link_or_junction` takes no error code and simply answers false.
  EXPECT_EQ(link_status(root / "missing", ec).type(), fs::file_type::not_found);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(is_link_or_junction(root / "missing"));
}

// A tree is removed whole, and a link inside it goes as itself: the folder it names, outside the
// tree, keeps what it holds.
TEST(LinkLooks, RemovingATreeTakesItsLinksAsThemselves) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(tree / "inner");
  fs::create_directories(outside);
  { std::ofstream(outside / "kept") << "x"; }
  { std::ofstream(tree / "inner" / "file") << "y"; }
  fs::create_directory_symlink(outside, tree / "inner" / "to-outside");
  fs::create_symlink(outside / "kept", tree / "to-kept");
  std::error_code ec;
  // Five entries: `tree`, `inner`, the file in it and the two links. A removal that went through
  // `to-outside` would have counted `kept` as well and deleted it.
  EXPECT_EQ(remove_tree(tree, ec), 5u);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(link_status(tree, ec)));
  EXPECT_TRUE(fs::exists(outside / "kept"));
  EXPECT_EQ(remove_tree(tree, ec), 0u);
  EXPECT_FALSE(ec) << "nothing there is no error";
}

#ifdef __linux__
// The looks at a long listing, shared out among threads or made on the one processor a pinned
// process has, answer each name in its place: a plain file as a lone look at it sees it, and no
// answer for a name through a linked folder, with an empty, "." or ".." part, or of nothing.
TEST(FilesBelow, EveryNameIsAnsweredInItsPlaceOnOneProcessorOrMany) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "a");
  fs::create_directories(root / "b" / "deep");
  fs::create_directory_symlink(root / "a", root / "to-a");
  std::vector<std::string> names;
  std::vector<bool> answered;
  // Keeps the two lists in step: the flag at an index says whether the name at the same index
  // should be answered.
  auto add = [&](std::string name, bool answers) {
    names.push_back(std::move(name));
    answered.push_back(answers);
  };
  for (int i = 0; i < 3000; ++i) {
    // Spreads the files over three folders in turn: 0 goes to `a/f0`, 1 to `b/f1`, 2 to
    // `b/deep/f2`, 3 to `a/f3`. Neighbours in the list are thus never in the same folder.
    const std::string name = (i % 3 == 0 ? "a/f" : i % 3 == 1 ? "b/f" : "b/deep/f") + std::to_string(i);
    std::ofstream(root / name) << i;
    add(name, true);
    // True for 7, 507, 1007 and so on up to 2507, six times, which puts 36 unanswered names among
    // the 3000 files; an answer that slipped by one place would show. `a/f0` and `b/f1` exist by
    // then, so the names that reach them another way are refused for their form alone.
    if (i % 500 == 7) {
      add("to-a/f0", false);
      add("b/../a/f0", false);
      add("b//f1", false);
      add("./a/f0", false);
      add("a/missing", false);
      add("b/deep/", false);
    }
  }
  // Made only after the last name was added: the views point into the strings, and a vector that
  // grows moves its strings, which would leave earlier views dangling.
  const std::vector<std::string_view> views(names.begin(), names.end());
  auto check = [&](std::string_view how) {
    SCOPED_TRACE(how);
    const std::vector<std::optional<FileIdentity>> seen = look_files_below(root, views);
    ASSERT_EQ(seen.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (answered[i])
        EXPECT_EQ(seen[i], file_identity(root / names[i])) << names[i];
      else
        EXPECT_EQ(seen[i], std::nullopt) << names[i];
    }
  };
  check("every processor");
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Picks the processor this thread is on at the moment, which is surely one it may use; a fixed
  // number such as 0 could lie outside the set a container allows.
  CPU_SET(sched_getcpu(), &one);
  // Process id 0 means the calling thread, and threads started from it inherit the mask, so
  // whatever the second check starts is held to the one processor too.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  check("one processor");
  // Puts the first mask back, or the tests that run later in this process would stay on one
  // processor.
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
#endif

TEST(PathHelpers, VerbatimPrefixHomesAndToolFolders) {
  struct Strip {
    const char* in;
    const char* out;
  };
  // A drive path just loses the prefix, and a UNC path gets its two leading backslashes back in
  // place of `UNC\`. A volume name keeps the prefix, because without it the rest would be read as
  // a relative path.
  const Strip strips[] = {{"\\\\?\\C:\\x", "C:\\x"},
                          {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
                          {"\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
                          {"C:\\x", "C:\\x"}};
  for (const auto& s : strips) {
    SCOPED_TRACE(s.in);
    EXPECT_EQ(strip_verbatim_prefix(s.in), s.out);
  }
  // An empty `CODEX_HOME` counts as unset and falls back to the home folder with `.codex` added.
  // When it is set, as in the next check, it is the folder itself and nothing is added.
  // `USERPROFILE` serves where there is no `HOME`.
  EXPECT_EQ(home_dir(env_of({{"CODEX_HOME", ""}, {"HOME", "/h"}}), "CODEX_HOME", ".codex"),
            fs::path("/h/.codex"));
  EXPECT_EQ(home_dir(env_of({{"CODEX_HOME", "/c"}}), "CODEX_HOME", ".codex"), fs::path("/c"));
  EXPECT_EQ(home_dir(env_of({{"USERPROFILE", "/u"}}), "X", ".claude"), fs::path("/u/.claude"));
  EXPECT_FALSE(home_dir(env_of({}), "CODEX_HOME", ".codex"));

  // The empty `ProgramFiles` must add no folder: joined as it is, it would give a path relative to
  // the working directory. One user folder is left, the one under `LOCALAPPDATA`.
  const auto win = user_tool_dirs(true, env_of({{"LOCALAPPDATA", "L"}, {"ProgramFiles", ""}}));
  EXPECT_EQ(win.user_dirs, (std::vector<fs::path>{fs::path("L") / "Microsoft" / "WinGet" / "Links"}));
  EXPECT_EQ(win.mise_installs, fs::path("L") / "mise" / "installs");
  const auto posix = user_tool_dirs(false, env_of({{"HOME", "/h"}, {"PATH", "/bin"}}));
  EXPECT_EQ(posix.user_dirs, (std::vector<fs::path>{"/h/.local/bin"}));
  EXPECT_EQ(posix.search_path, (std::vector<fs::path>{"/bin"}));
  EXPECT_EQ(posix.mise_installs, fs::path("/h/.local/share/mise/installs"));
}

TEST(CacheFolders, ChooseTheirBaseOrFail) {
  struct Case {
    Env::Vars vars;
    std::optional<fs::path> cache;
    std::optional<fs::path> run;
  };
  // The two folders do not share all their bases: `LOCALAPPDATA` is enough for the cache, but a
  // run's folder needs `XDG_CACHE_HOME` or `HOME`, so the first case has a cache and no run
  // folder. An empty `XDG_CACHE_HOME` is passed over.
  const Case cases[] = {
      {{{"XDG_CACHE_HOME", ""}, {"LOCALAPPDATA", "/l"}}, fs::path("/l/tavrel"), std::nullopt},
      {{{"XDG_CACHE_HOME", "/x"}, {"LOCALAPPDATA", "/l"}}, fs::path("/x/tavrel"),
       fs::path("/x/tavrel/agent-runs/r1")},
      {{{"HOME", "/h"}}, fs::path("/h/.cache/tavrel"), fs::path("/h/.cache/tavrel/agent-runs/r1")},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache ? c.cache->string() : "none");
    auto cache = cache_dir(env_of(c.vars));
    auto run = agent_run_cache_dir(env_of(c.vars), "r1");
    if (c.cache) {
      EXPECT_EQ(cache.value(), *c.cache);
    } else {
      EXPECT_EQ(cache.error().message, "no cache directory (HOME or LOCALAPPDATA)");
      EXPECT_EQ(cache.error().code, 1);
    }
    if (c.run) {
      EXPECT_EQ(run.value(), *c.run);
    } else {
      EXPECT_EQ(run.error().message, "No private cache directory");
      EXPECT_EQ(run.error().code, 2);
    }
  }
  // `HOME` is set, so a base exists and the failure comes from the run's name. An empty name would
  // be the shared folder itself, ".." parts would climb out of it, and a backslash separates
  // folders on Windows.
  for (const char* bad : {"", "..", "a/../../b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(agent_run_cache_dir(env_of({{"HOME", "/h"}}), bad).error().code, 2);
  }
}

TEST(Ipv4Cidr, AcceptsOnlyDottedQuadsWithAPrefix) {
  using Octets = std::array<std::uint8_t, 4>;
  struct Case {
    const char* text;
    std::optional<std::pair<Octets, std::uint8_t>> parsed;
  };
  const Case cases[] = {
      {"10.8.0.0/16", std::pair{Octets{10, 8, 0, 0}, std::uint8_t{16}}},
      {"  100.64.0.0/10 ", std::pair{Octets{100, 64, 0, 0}, std::uint8_t{10}}},
      {"10.1.2.3/+8", std::pair{Octets{10, 1, 2, 3}, std::uint8_t{8}}},
      {"10.8.0.0", std::nullopt},      {"10.8.0.0/33", std::nullopt},
      {"10.8.0/16", std::nullopt},     {"10.8.0.0/16/1", std::nullopt},
      {"10.8.0.0/", std::nullopt},     {"10.8.0.0/-1", std::nullopt},
      {"256.0.0.0/8", std::nullopt},   {"::/0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4_cidr(c.text), c.parsed);
  }
}

TEST(Ipv4Routes, ReadPowershellAndProcTables) {
  FakeRunner runner;
  // The last argument is how many calls an answer serves, so the three answers are used up in
  // order. This first one is a bare object because `ConvertTo-Json` writes a single route without
  // an array around it, and the reader has to take both shapes.
  runner.on_any("powershell",
                FakeAnswer::ok(R"({"DestinationPrefix":"10.8.0.0/16","InterfaceAlias":"wt0"})"),
                1);
  // Only the third row is a route to keep: the first is IPv6, the second has no prefix length, and
  // the last names its interface with a number. One unusable row does not spoil the others.
  runner.on_any("powershell",
                FakeAnswer::ok(R"([{"DestinationPrefix":"::/0","InterfaceAlias":"e"},
                  {"DestinationPrefix":"0.0.0.0","InterfaceAlias":"e"},
                  {"DestinationPrefix":"192.168.1.0/24","InterfaceAlias":"Ethernet"},
                  {"DestinationPrefix":"1.0.0.0/8","InterfaceAlias":7}])"),
                1);
  runner.on_any("powershell", FakeAnswer::exit(1, "", "denied"));
  const auto one = powershell_ipv4_routes(runner);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].interface_alias, "wt0");
  EXPECT_EQ(one[0].prefix_length, 16);
  const auto many = powershell_ipv4_routes(runner);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many[0].interface_alias, "Ethernet");
  EXPECT_TRUE(powershell_ipv4_routes(runner).empty());
  // The last argument is the script itself. Its selected property names are the keys the reader
  // looks for, so the two have to change together.
  EXPECT_EQ(runner.calls()[0].args.back(),
            "Get-NetRoute -AddressFamily IPv4 | Select-Object DestinationPrefix,InterfaceAlias | "
            "ConvertTo-Json -Compress");

  // The kernel prints each address as a hex number, which on a little-endian machine puts the
  // first octet last: `0000400A` is read from its end as 0A 40 00 00, which is 10.64.0.0. The mask
  // `0000FFFF` has 16 bits set, so the prefix is 16. The default route, with mask 0, is kept with
  // prefix 0.
  const auto proc = routes_from_proc_net_route(
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "wt0\t0000400A\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n");
  ASSERT_EQ(proc.size(), 2u);
  EXPECT_EQ(proc[1].interface_alias, "wt0");
  EXPECT_EQ(proc[1].network, (std::array<std::uint8_t, 4>{10, 64, 0, 0}));
  EXPECT_EQ(proc[1].prefix_length, 16);
  EXPECT_EQ(proc[0].prefix_length, 0);
}

TEST(Ipv4Routes, ReadsTheKernelTable) {
  // procfs reports a size of 0 for a table that has rows; the runner reads to the end.
  std::ifstream table("/proc/net/route");
  std::string header, row;
  // Takes the heading off first, so the lines counted further down are routes only and can be
  // compared with what the runner returns.
  ASSERT_TRUE(std::getline(table, header));
  LocalRunner runner(env_of({}));
  const auto routes = runner.ipv4_routes();
  std::size_t rows = 0;
  while (std::getline(table, row)) ++rows;
  EXPECT_EQ(routes.size(), rows);
  // A tail is usually found by stepping back from the file's size, which is no help where that
  // size is reported as 0. The result must hold something and still keep to the 16 bytes asked.
  const auto tail = runner.read_file_tail("/proc/net/route", 16);
  ASSERT_TRUE(tail);
  EXPECT_LE(tail->size(), 16u);
  EXPECT_FALSE(tail->empty());
}

TEST(Browser, OpensOnlyWebAddressesInAGraphicalSession) {
  struct Case {
    bool windows;
    Env::Vars vars;
    const char* address;
    std::optional<std::string> program;
  };
  // Windows needs no display variable. Elsewhere either display variable will do, and an empty one
  // counts as unset. The scheme is matched in any case, and an address that does not begin with a
  // web scheme, such as "--help", never gets as far as being an argument that the opener could
  // read as an option.
  const Case cases[] = {
      {true, {}, "https://lab.example/x", "rundll32"},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "w"}}, "https://lab.example", "xdg-open"},
      {false, {{"DISPLAY", ":0"}}, "HTTP://lab.example", "xdg-open"},
      {false, {}, "https://lab.example", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "file:///etc/passwd", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "--help", std::nullopt},
      {true, {}, "https://x\n y", std::nullopt},
      // A user or password before the host goes to the browser and the site, and a name before an
      // '@' reads as the host it is not; an '@' after the host is the path's or the query's.
      {false, {{"DISPLAY", ":0"}}, "https://portal.lab.example@elsewhere.example/sign-in", std::nullopt},
      {true, {}, "HTTPS://ann:pw@lab.example", std::nullopt},
      {true, {}, "https://tok@lab.example\\x", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "https://lab.example/@ann?by=a@b#c@d", "xdg-open"},
      // Only what a URI holds: a quote would end the address inside the handler's "%1" and start
      // words of its own; a format character or bytes that are no UTF-8 are none either.
      {true, {}, "https://lab.example/a\"-new-window\"file:///c:/x", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "https://lab.example/<b>", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "https://lab.example/\xFF", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "https://lab.example/\u202Efdp.exe", std::nullopt},
      {false, {{"DISPLAY", ":0"}}, "https://b\u00FCcher.example/d?q=%C3%A9&x=[1]&v={a,b}|c", "xdg-open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto opener = browser_command(c.windows, env_of(c.vars), c.address);
    ASSERT_EQ(opener.has_value(), c.program.has_value());
    // A refused address has no command to look into. The assertion before this has already made
    // sure that the case expected none.
    if (!opener) continue;
    EXPECT_EQ(opener->program, *c.program);
    // The address goes last and unchanged, as one argument of its own, so no part of it is
    // rewritten on the way to the opener.
    EXPECT_EQ(opener->args.back(), c.address);
  }
  FakeRunner runner;
  runner.on("rundll32", {"url.dll,FileProtocolHandler", "https://a"}, FakeAnswer::ok());
  runner.on("xdg-open", {"https://a"}, FakeAnswer::exit(3));
  EXPECT_TRUE(open_in_browser(runner, true, env_of({}), "https://a"));
  // The opener did start but ended with code 3, and that counts as a failure just as much as
  // having no opener at all.
  EXPECT_FALSE(open_in_browser(runner, false, env_of({{"DISPLAY", ":0"}}), "https://a"));
  EXPECT_FALSE(open_in_browser(runner, false, env_of({}), "https://a"));  // nothing started
  // Two calls for three attempts: without a display the address was turned down before the runner
  // was asked.
  EXPECT_EQ(runner.calls().size(), 2u);
}

TEST(UsableProcessors, ControlGroupQuotasRoundUpAndNoneMeansNoLimit) {
  struct Case {
    std::string_view cpu_max;
    std::optional<unsigned> processors;
  };
  // The first number is the quota and the second the period. 150000 over 100000 is 1.5 and becomes
  // 2, and 1000 over 100000 is 0.01 and becomes 1, so a small quota never yields zero processors.
  // A quota of zero or less, a missing period and a period of 0, which cannot be divided by, all
  // mean no limit.
  const Case cases[] = {
      {"max 100000\n", std::nullopt}, {"150000 100000\n", 2u}, {"200000 100000", 2u},
      {"1000 100000", 1u},             {"0 100000", std::nullopt}, {"-1 100000", std::nullopt},
      {"100000", std::nullopt},        {"", std::nullopt},       {"50000 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpu_max);
    EXPECT_EQ(processors_of_cpu_max(c.cpu_max), c.processors);
  }
  // The older control groups keep quota and period in two files and write -1 for no limit. The
  // rounding is the same: 250000 over 100000 is 2.5 and gives 3.
  EXPECT_EQ(processors_of_cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(processors_of_cfs_quota("250000\n", "100000\n"), 3u);
  EXPECT_GE(usable_processors(), 1u);
}

TEST(DiskUsage, ReadsTheCapacityColumn) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::optional<std::uint64_t> percent;
  };
  // The percentage is the fifth column. A second '%' and a carriage return do no harm, but a dash,
  // a row that ends before the column, or a heading with no row under it gives no value, which a
  // caller must not take for 0 percent used.
  const Case cases[] = {
      {header + "/dev/sda1 100 87 13 87% /\n", 87},
      {header + "/dev/sda1 100 87 13 87%% /\r\n", 87},
      {header + "/dev/sda1 100 87 13 - /\n", std::nullopt},
      {header + "/dev/sda1 100 87\n", std::nullopt},
      {header, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(disk_usage_from_df(c.output), c.percent);
  }
  FakeRunner fake;
  // The fake answers only for `./-rf`, so the reading of 5 proves that the path was given its "./"
  // before it reached `df`.
  fake.on("df", {"-P", "-k", "./-rf"}, FakeAnswer::ok(header + "x 1 1 0 5% /"));
  EXPECT_EQ(read_disk_usage(fake, "-rf"), 5u);  // never read as an option
  LocalRunner real(env_of({{"PATH", "/usr/bin:/bin"}}));
  auto root = read_disk_usage(real, "/");
  ASSERT_TRUE(root);
  EXPECT_LE(*root, 100u);
  // Without a `PATH` the runner finds no `df`, and the result is empty instead of an error thrown.
  // Dereferencing the pointer gives an lvalue to pass, and the runner lives until the call is
  // over.
  EXPECT_FALSE(read_disk_usage(*std::make_unique<LocalRunner>(env_of({})), "/"));  // no df
}

// The probe resolves the name within its limit, then connects: a listening loopback port
// answers, the same port once closed does not, and a name that does not resolve does not.
TEST(TcpProbe, ConnectsOnlyWhereSomethingListens) {
  using namespace std::chrono_literals;
  // Kept outside the block so the number outlives the server: leaving the block closes the
  // listener, and the same port is then tried with nothing behind it.
  std::uint16_t closed_port = 0;
  {
    testing::LoopbackServer server;
    closed_port = static_cast<std::uint16_t>(server.port());
    EXPECT_TRUE(tcp_connects("127.0.0.1", closed_port, 5s, 5s));
  }
  EXPECT_FALSE(tcp_connects("127.0.0.1", closed_port, 5s, 5s));
  // The ending `.invalid` is reserved and never names a real host, so the failure comes from
  // resolving the name and not from a refused connection.
  EXPECT_FALSE(tcp_connects("no-such-host.invalid", 80, 5s, 5s));
}

// The port probe takes only a whole address literal: a name, or a literal with a blank around it,
// is refused before any connection, even where something listens.
TEST(TcpProbe, PortProbeTakesOnlyAWholeAddressLiteral) {
  // Listens through all the cases, so each false below is due to the form of the address.
  // "localhost" would normally reach this same server if the probe resolved names.
  testing::LoopbackServer server;
  const auto port = static_cast<std::uint16_t>(server.port());
  struct Case {
    const char* address;
    bool open;
  };
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.1 ", false}, {" 127.0.0.1", false},
                        {"localhost", false}, {"127.0.0.1:80", false}, {"", false}};
  for (const auto& c : cases) {
    // The brackets make a blank before or after the address visible in a failure message, and give
    // the empty address something to show.
    SCOPED_TRACE(std::string("[") + c.address + "]");
    EXPECT_EQ(probe_tcp_port(c.address, port), c.open);
  }
}

}  // namespace
}  // namespace tavrel
