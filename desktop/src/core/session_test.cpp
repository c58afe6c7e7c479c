#include "desktop/src/core/session.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(Session, LockIsHeldUntilReleased) {
  testing::TempDir dir("session");
  EXPECT_FALSE(session_lock_held(dir.path(), kTrayLock));
  {
    auto lock = take_session_lock(dir.path(), kTrayLock);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(take_session_lock(dir.path(), kTrayLock).has_value());
    EXPECT_TRUE(session_lock_held(dir.path(), kTrayLock));
    EXPECT_FALSE(session_lock_held(dir.path(), kWizardLock));
  }
  EXPECT_TRUE(take_session_lock(dir.path(), kTrayLock).has_value());
  EXPECT_EQ(dir.mode(std::string(kTrayLock)), 0600u);
}

// The person's twin of a lock is looked at by taking it for a moment (whether a setup runs,
// whether a tray runs): a start meanwhile finds the note an earlier holder left, of this runtime
// folder or another. A twin held for a moment only is no holder; one held on is.
TEST(Session, APersonsLockHeldForAMomentIsNoHolder) {
  testing::TempDir dir("session");
  const auto person = person_dir();
  ASSERT_TRUE(person) << person.error();
  for (const std::string& note : {dir.path().string(), std::string("/run/user/elsewhere")}) {
    SCOPED_TRACE(note);
    auto look = lock_noted_file(*person / kSetupLock, note);
    ASSERT_TRUE(look && look->lock);
    std::thread lets_go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      look->lock.reset();
    });
    std::optional<SessionLock> setup = take_session_lock(dir.path(), kSetupLock);
    lets_go.join();
    EXPECT_TRUE(setup.has_value());
  }
  auto holder = lock_noted_file(*person / kSetupLock, std::string("/run/user/elsewhere"));
  ASSERT_TRUE(holder && holder->lock);
  EXPECT_FALSE(take_session_lock(dir.path(), kSetupLock).has_value());
  EXPECT_EQ(held_elsewhere(dir.path(), kSetupLock), std::filesystem::path("/run/user/elsewhere"));
}

// A look at a session lock (a tray asking whether a wizard runs) holds it for a moment: a wizard
// that starts meanwhile takes it rather than end as if another one ran. One held on is held.
TEST(Session, ASessionLockLookedAtForAMomentIsNoHolder) {
  testing::TempDir dir("session");
  auto look = try_lock_file(dir.file(std::string(kWizardLock)));
  ASSERT_TRUE(look);
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    look.reset();
  });
  auto wizard = take_session_lock(dir.path(), kWizardLock);
  lets_go.join();
  EXPECT_TRUE(wizard.has_value());
  wizard.reset();
  auto holder = try_lock_file(dir.file(std::string(kWizardLock)));
  ASSERT_TRUE(holder);
  EXPECT_FALSE(take_session_lock(dir.path(), kWizardLock).has_value());
}

// A process that ends (a tray that quits, a task's last thread) lets its mark of its runtime
// folder go a moment after it said so: a start beside it under another folder is not refused for
// it. A mark held on names its folder.
TEST(Session, AMarkLetGoInAMomentIsNoHolder) {
  testing::TempDir own("session"), other("session");
  auto ending = mark_session_folder(other.path());
  ASSERT_TRUE(ending);
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ending.reset();
  });
  EXPECT_EQ(session_folder_elsewhere(own.path()), std::nullopt);
  lets_go.join();
  auto held = mark_session_folder(other.path());
  ASSERT_TRUE(held);
  EXPECT_EQ(session_folder_elsewhere(own.path()), other.path());
  EXPECT_EQ(session_folder_elsewhere(other.path()), std::nullopt);
}

// A file last changed before a leftover temporary's age.
void age_file(const std::filesystem::path& file) {
  const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 2 * kLeftoverTemporaryAge);
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(Session, RequestsAreTakenOnlyFromOwnWholeFiles) {
  testing::TempDir dir("session");
  ASSERT_TRUE(ask_tray(dir.path(), "open", "open overview\n").has_value());
  ASSERT_TRUE(ask_tray(dir.path(), "t1", "run {\"id\":\"t1\"}\r\nstop t0\n").has_value());
  dir.write("tavrel-tray-half.ask.Ab12Cd.tmp", "open overview\n", 0600);
  dir.write("tavrel-tray-shared.ask", "open overview\n", 0666);
  dir.write("elsewhere.txt", "open x\n", 0600);
  ASSERT_EQ(::symlink(dir.file("elsewhere.txt").c_str(), dir.file("tavrel-tray-link.ask").c_str()), 0);
  EXPECT_EQ(take_tray_requests(dir.path()),
            (std::vector<std::string>{"open overview", "run {\"id\":\"t1\"}", "stop t0"}));
  EXPECT_FALSE(dir.exists("tavrel-tray-open.ask"));
  EXPECT_TRUE(dir.exists("tavrel-tray-half.ask.Ab12Cd.tmp"));
  EXPECT_TRUE(dir.exists("tavrel-tray-shared.ask"));
  EXPECT_TRUE(dir.exists("tavrel-tray-link.ask"));
  EXPECT_TRUE(take_tray_requests(dir.path()).empty());
  age_file(dir.file("tavrel-tray-half.ask.Ab12Cd.tmp"));
  remove_leftover_temporaries(dir.path());
  EXPECT_FALSE(dir.exists("tavrel-tray-half.ask.Ab12Cd.tmp"));
  EXPECT_TRUE(dir.exists("elsewhere.txt"));
}

// Every start of a desktop process clears the temporaries a killed writer left; a write going on
// in another process meanwhile (the tray's settings or task file while a panel starts) keeps its
// temporary and ends whole. Only an old temporary nobody holds is a leftover.
TEST(Session, LeftoverTemporariesGoAndAWriteGoingOnKeepsItsOwn) {
  testing::TempDir dir("session");
  {
    std::atomic<bool> done{false};
    std::jthread cleaner([&] {
      while (!done.load()) remove_leftover_temporaries(dir.path());
    });
    int failed = 0;
    for (int i = 0; i < 2000; ++i) {
      if (!write_file_atomically(dir.file("settings.json"), std::to_string(i), Durability::kVolatile)) ++failed;
    }
    done.store(true);
    cleaner.join();
    EXPECT_EQ(failed, 0) << "writes whose temporary another start removed";
    EXPECT_EQ(dir.read("settings.json"), "1999");
  }
  struct Case {
    std::string name;
    bool old;
    bool held;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"old, held by nobody: a killed writer's", true, false, true},
      {"old, held: a write that is slow", true, true, false},
      {"just made, not held yet", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "settings.json.Zx81Qp.tmp";
    dir.write(name, "{}", 0600);
    if (c.old) age_file(dir.file(name));
    const int fd = ::open(dir.file(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    }
    remove_leftover_temporaries(dir.path());
    ::close(fd);
    EXPECT_EQ(dir.exists(name), !c.removed);
    std::filesystem::remove(dir.file(name));
  }
}

// The cap holds at the read, not only at the size the system tells first: a file that holds more
// than it said (one of /proc's, one that grows while it is read) is left alone all the same.
TEST(Session, AnOwnFileIsReadWithinItsCapWhateverItsSizeSaid) {
  testing::TempDir dir("session");
  dir.write("whole", std::string(64, 'x'), 0600);
  EXPECT_EQ(read_own_file(dir.file("whole"), 64), std::string(64, 'x'));
  EXPECT_EQ(read_own_file(dir.file("whole"), 63), std::nullopt);
  struct stat told {};
  ASSERT_EQ(::stat("/proc/self/maps", &told), 0);
  ASSERT_EQ(told.st_size, 0);
  EXPECT_FALSE(read_own_file("/proc/self/maps", 64).has_value());
}

TEST(Session, RequestsAreTakenOnlyFromTextFilesWithTextNames) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::vector<std::string> lines;
    bool left;
  };
  const std::vector<Case> cases = {
      {"two lines", "tavrel-tray-a.ask", "open overview\nstop t1", {"open overview", "stop t1"}, false},
      {"empty", "tavrel-tray-a.ask", "", {}, false},
      {"text that is not UTF-8", "tavrel-tray-a.ask", "open over\xffview\nstop t1\n", {}, true},
      {"a cut character", "tavrel-tray-a.ask", "open \xc3", {}, true},
      {"a name that is not UTF-8", "tavrel-tray-\xfe.ask", "open overview\n", {}, true},
      {"another ending", "tavrel-tray-a.asks", "open overview\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("session");
    dir.write(c.file, c.content, 0600);
    EXPECT_EQ(take_tray_requests(dir.path()), c.lines);
    EXPECT_EQ(dir.exists(c.file), c.left);
  }
}

// Needs root: the file is given to another user.
TEST(Session, RequestOfAnotherUserIsLeftAloneAsRoot) {
  ASSERT_EQ(::geteuid(), 0u) << "this test gives a file to another user: run it as root";
  testing::TempDir dir("session");
  dir.write("tavrel-tray-foreign.ask", "open overview\n", 0600);
  ASSERT_EQ(::chown(dir.file("tavrel-tray-foreign.ask").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(take_tray_requests(dir.path()).empty());
  EXPECT_TRUE(dir.exists("tavrel-tray-foreign.ask"));
  dir.mkdir("theirs");
  ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
  dir.set_mode("theirs", 0700);
  auto refused = runtime_dir(Env({{"XDG_RUNTIME_DIR", dir.file("theirs").string()},
                                  {"XDG_CACHE_HOME", dir.file("cache").string()}},
                                 "/"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, dir.file("cache/ov.tavrel.desktop/run"));
}

TEST(Session, RuntimeFolderIsPrivateOrRefused) {
  testing::TempDir dir("runtime");
  dir.mkdir("run");
  dir.set_mode("run", 0700);
  dir.mkdir("open");
  dir.set_mode("open", 0777);
  ASSERT_EQ(::symlink(dir.file("run").c_str(), dir.file("linked").c_str()), 0);
  const std::string home = dir.file("home").string();
  struct Case {
    std::string name;
    Env::Vars vars;
    std::string expect;  // the folder, or the start of the error
  };
  const std::vector<Case> cases = {
      {"private", {{"XDG_RUNTIME_DIR", dir.file("run").string()}, {"HOME", home}}, dir.file("run").string()},
      {"writable by others", {{"XDG_RUNTIME_DIR", dir.file("open").string()}, {"HOME", home}},
       home + "/.cache/ov.tavrel.desktop/run"},
      {"a link", {{"XDG_RUNTIME_DIR", dir.file("linked").string()}, {"HOME", home}},
       home + "/.cache/ov.tavrel.desktop/run"},
      {"unset", {{"XDG_CACHE_HOME", dir.file("cache").string()}, {"HOME", home}},
       dir.file("cache").string() + "/ov.tavrel.desktop/run"},
      {"bad cache too", {{"XDG_RUNTIME_DIR", dir.file("open").string()}, {"XDG_CACHE_HOME", dir.file("open").string()}},
       "no private runtime folder: "},
      {"no home", {}, "no private runtime folder: "},
  };
  // A cache folder whose run folder others may write is refused as well.
  dir.mkdir("open/ov.tavrel.desktop/run");
  dir.set_mode("open/ov.tavrel.desktop/run", 0777);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runtime_dir(Env(c.vars, "/"));
    if (got) {
      EXPECT_EQ(got->string(), c.expect);
      EXPECT_EQ(std::filesystem::status(*got).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
    } else {
      EXPECT_TRUE(got.error().starts_with(c.expect)) << got.error();
    }
  }
}

// Every file the desktop makes (a lock, a log, a held claim, a whole file) is made only in a
// folder of this person, judged at the making: in a folder others may write nothing is made.
TEST(Session, EveryFileIsMadeOnlyInAFolderOfThisPerson) {
  using Make = std::function<bool(const std::filesystem::path&)>;
  const std::vector<std::pair<std::string, Make>> makers = {
      {"a lock", [](const auto& p) { auto l = lock_file(p); return l && *l; }},
      {"a log", [](const auto& p) {
         auto f = open_private_append(p);
         if (f) std::fclose(*f);
         return f.has_value();
       }},
      {"a held file", [](const auto& p) { return make_held_file(p, "x").has_value(); }},
      {"a whole file", [](const auto& p) { return write_file_atomically(p, "x", Durability::kVolatile).has_value(); }},
  };
  for (const auto& [what, make] : makers) {
    SCOPED_TRACE(what);
    testing::TempDir dir("made");
    dir.mkdir("own");
    dir.set_mode("own", 0700);
    dir.mkdir("open");
    dir.set_mode("open", 0777);
    EXPECT_TRUE(make(dir.file("own/f")));
    EXPECT_FALSE(make(dir.file("open/f")));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("open"))) << "nothing is made there";
  }
}

TEST(Log, FileRotatesPastOneMebibyte) {
  for (std::uintmax_t size : {kLogRotateBytes, kLogRotateBytes + 1}) {
    SCOPED_TRACE(size);
    testing::TempDir dir("logs");
    dir.write("logs/tray.log", std::string(size, 'x'), 0600);
    dir.write("logs/tray.log.1", "older", 0600);
    open_log_file(dir.file("logs"), "tray");
    log_line("hello");
    close_log_file();
    const std::string now = dir.read("logs/tray.log");
    EXPECT_TRUE(now.ends_with(" hello\n"));
    EXPECT_EQ(now.size() > size, size == kLogRotateBytes);
    EXPECT_EQ(dir.read("logs/tray.log.1") == "older", size == kLogRotateBytes);
  }
  // A log file that cannot be opened leaves the process without one, not with the earlier one.
  testing::TempDir earlier("logs");
  open_log_file(earlier.file("logs"), "tray");
  testing::TempDir dir("logs");
  dir.write("logs", "a file");
  open_log_file(dir.file("logs"), "panel");
  EXPECT_TRUE(recent_log_lines().back().starts_with("no log file: "));
  log_line("after the failed open");
  close_log_file();
  EXPECT_EQ(earlier.read("logs/tray.log"), "");
}

// A text another program or a file wrote may hold any byte: it stays one line of the log, in
// the file, on standard error and in the kept lines, and forges no line nor moves a terminal.
TEST(Log, EachTextIsOneLineWhateverItHolds) {
  struct Case {
    std::string text;
    std::string kept;
  };
  const Case cases[] = {
      {"kind a\n1767400000 forged", "kind a 1767400000 forged"},
      {"kind a\r\n1767400000 forged", "kind a  1767400000 forged"},
      {"kind a\r1767400000 forged", "kind a 1767400000 forged"},
      {"kind a\x1b[2J\x1b[Hcleared", "kind a [2J [Hcleared"},
      {std::string("kind a\0b\x7f", 9), "kind a b "},
  };
  testing::TempDir dir("logs");
  open_log_file(dir.file("logs"), "tray");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    log_line(c.text);
    EXPECT_EQ(recent_log_lines().back(), c.kept);
  }
  close_log_file();
  const std::string file = dir.read("logs/tray.log");
  std::size_t lines = 0;
  for (std::size_t start = 0; start < file.size(); ++lines) {
    const std::size_t end = file.find('\n', start);
    const std::string line = file.substr(start, end - start);
    EXPECT_NE(line.find(" kind a"), std::string::npos) << line;
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        << line;
    start = end + 1;
  }
  EXPECT_EQ(lines, std::size(cases));
}

TEST(Session, WizardStartAsksForTheSetupPanelAndLogsAFailure) {
  std::vector<std::string> asked;
  std::filesystem::path cli;
  open_setup_wizard("/opt/tavrel/bin/tavrel", [&](const std::filesystem::path& path, const std::vector<std::string>& args)
                                                  -> std::expected<void, std::string> {
    cli = path;
    asked = args;
    return std::unexpected(std::string("no such file"));
  });
  EXPECT_EQ(cli, "/opt/tavrel/bin/tavrel");
  EXPECT_EQ(asked, (std::vector<std::string>{"--panel", "setup"}));
  EXPECT_EQ(recent_log_lines().back(), "cannot start the wizard: no such file");
}

}  // namespace
}  // namespace tavrel::desktop
