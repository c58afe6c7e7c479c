#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/state_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrel {
namespace {
namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavrel-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST(TemporaryPathTest, ReplacesTheExtensionWithAUniqueTemporaryOne) {
  struct Case {
    std::string target;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"/c/session.json", "/c/session.u1.tmp-tavrel"},
      {"/c/ca.crt", "/c/ca.u1.tmp-tavrel"},
      {"/c/dispatch.off", "/c/dispatch.u1.tmp-tavrel"},
      {"/c/.env", "/c/.env.u1.tmp-tavrel"},
      {"/c/plain", "/c/plain.u1.tmp-tavrel"},
      {"/c/archive.tar.gz", "/c/archive.tar.u1.tmp-tavrel"},
      {"relative.json", "relative.u1.tmp-tavrel"},
      // A name as long as a file name may be still has a temporary one beside it: the stem is
      // cut, never inside a character.
      {"/c/" + std::string(250, 'n') + ".yaml", "/c/" + std::string(200, 'n') + ".u1.tmp-tavrel"},
      {"/c/" + std::string(199, 'x') + "\xc3\xa9y.yaml", "/c/" + std::string(199, 'x') + ".u1.tmp-tavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(temporary_path_for(c.target, "u1").string(), c.expected);
  }
}

TEST_F(StateFileTest, CreatesMissingFoldersOwnerOnlyAndLeavesOnlyTheTarget) {
  const fs::path target = dir_ / "a" / "b" / "config.json";
  ASSERT_TRUE(write_state_file(target, "{}").has_value());
  EXPECT_EQ(read(target), "{}");
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  EXPECT_EQ(names_in(dir_ / "a" / "b"), std::vector<std::string>{"config.json"});
}

TEST_F(StateFileTest, ModeFollowsWhatTheFileMayHold) {
  struct Case {
    const char* name;
    StateFileMode mode;
    unsigned expected;
  };
  const std::vector<Case> cases{
      {"settings.json", StateFileMode::kDefault, 0644},
      {"session.json", StateFileMode::kOwnerOnly, 0600},
      {"fleet.yaml", StateFileMode::kKeepTarget, 0666},  // a person's own file keeps its mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written twice: a replaced file gets the mode of the new write, not the old file's, unless
    // the write keeps the target's.
    ASSERT_TRUE(write_state_file(dir_ / c.name, "one").has_value());
    ::chmod((dir_ / c.name).c_str(), 0666);
    ASSERT_TRUE(write_state_file(dir_ / c.name, "two", c.mode).has_value());
    EXPECT_EQ(mode_of(dir_ / c.name), c.expected);
    EXPECT_EQ(read(dir_ / c.name), "two");
  }
}

// A person's own file: its mode stays, a link to it stays a link, and what is no regular file
// (at the name or at the end of the link) is refused with nothing changed.
TEST_F(StateFileTest, APersonsFileKeepsItsModeAndItsLink) {
  const fs::path real = dir_ / "real.toml";
  const fs::path folder = dir_ / "folder";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool written;
    fs::path holder;  // the file that holds the new bytes
    unsigned mode;
  };
  const std::vector<Case> cases{
      {"plain 0600", [&](const fs::path& at) { std::ofstream(at) << "old"; ::chmod(at.c_str(), 0600); }, true, {}, 0600},
      {"missing", [](const fs::path&) {}, true, {}, 0644},
      {"link to a 0640 file",
       [&](const fs::path& at) {
         std::ofstream(real) << "old";
         ::chmod(real.c_str(), 0640);
         fs::create_symlink(real, at);
       },
       true, real, 0640},
      {"link to a folder", [&](const fs::path& at) { fs::create_directory(folder); fs::create_symlink(folder, at); }, false, {}, 0},
      {"link to nothing", [&](const fs::path& at) { fs::create_symlink(dir_ / "gone", at); }, false, {}, 0},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "profiles.toml";
    c.arrange(target);
    const auto replaced = replace_person_file(target, "new");
    EXPECT_EQ(replaced.has_value(), c.written);
    if (c.written) {
      const fs::path holder = c.holder.empty() ? target : c.holder;
      EXPECT_EQ(read(holder), "new");
      EXPECT_EQ(mode_of(holder), c.mode);
      EXPECT_EQ(fs::is_symlink(target), !c.holder.empty());
    } else {
      EXPECT_EQ(replaced.error().code, 1);
      EXPECT_TRUE(replaced.error().message.starts_with(target.string() + ": ")) << replaced.error().message;
      EXPECT_FALSE(fs::exists(dir_ / "gone"));
    }
    fs::remove_all(target);
    fs::remove_all(real);
    fs::remove_all(folder);
    EXPECT_TRUE(fs::is_empty(dir_));  // no temporary file left behind
  }
}

TEST_F(StateFileTest, ReplacesTheTargetDespiteALeftoverOfAnOlderCrash) {
  const fs::path target = dir_ / "session.json";
  ASSERT_TRUE(write_state_file(target, "old").has_value());
  std::ofstream(dir_ / "session.tmp-tavrel") << "torn";
  ASSERT_TRUE(write_state_file(target, std::string(100000, 'x')).has_value());
  EXPECT_EQ(read(target), std::string(100000, 'x'));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"session.json", "session.tmp-tavrel"}));
}

TEST_F(StateFileTest, ANewFileIsWrittenOnlyWhereNoneIs) {
  const fs::path outside = dir_ / "outside";
  std::ofstream(outside) << "victim";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    bool written;
    std::string content;  // what the target reads afterwards
  };
  const std::vector<Case> cases{
      {"absent", [](const fs::path&) {}, true, "new"},
      {"present", [](const fs::path& t) { std::ofstream(t) << "old"; }, false, "old"},
      {"present but empty", [](const fs::path& t) { std::ofstream{t}; }, false, ""},
      {"a planted link is not followed", [&](const fs::path& t) { fs::create_symlink(outside, t); }, false, "victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / ("case-" + std::to_string(&c - cases.data()));
    fs::create_directory(folder);
    const fs::path target = folder / "known_hosts";
    c.arrange(target);
    auto result = write_new_state_file(target, "new");
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.written);
    EXPECT_EQ(read(target), c.content);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"known_hosts"});
  }
  EXPECT_EQ(read(outside), "victim");
}

TEST_F(StateFileTest, FailuresNameThePathAndLeaveNothingBehind) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "taken.json");
  const std::string long_name(250, 'n');
  std::ofstream(dir_ / long_name) << "kept";
  struct Case {
    std::string name;
    fs::path target;
    std::string message;
  };
  const std::vector<Case> cases{
      {"folder under a file", dir_ / "file" / "sub" / "x.json",
       (dir_ / "file" / "sub").string() + ": Not a directory"},
      {"target is a folder", dir_ / "taken.json", (dir_ / "taken.json").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = write_state_file(c.target, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().code, exit_code::kUnexpected);
    EXPECT_FALSE(result.error().next.has_value());
  }
  // A name as long as the system allows is replaced like any other, its temporary name beside
  // it no longer than that.
  ASSERT_TRUE(write_state_file(dir_ / long_name, "new")) << long_name;
  EXPECT_EQ(read(dir_ / long_name), "new");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"file", long_name, "taken.json"}));

  // No temporary file can be made beside the target (its path would pass the system's length):
  // the failure names the target as the caller gave it, through a link too, never the
  // temporary file nor the place the link leads to.
  fs::path deep = dir_ / "deep";
  while (deep.string().size() < 3700) deep /= std::string(200, 'd');
  deep /= std::string(3990 - deep.string().size() - 1, 'e');  // leaves a name of 99 for the file
  fs::create_directories(deep);
  const fs::path far = deep / (std::string(4090 - deep.string().size() - 1 - 5, 't') + ".json");
  std::ofstream(far) << "kept";
  ASSERT_TRUE(fs::exists(far));
  fs::create_symlink(far, dir_ / "linked.json");
  struct Shown {
    const char* name;
    std::function<std::expected<void, CommandError>()> write;
    fs::path shown;
  };
  const std::vector<Shown> shown{
      {"state file", [&] { return write_state_file(far, "new"); }, far},
      {"person's file", [&] { return replace_person_file(far, "new"); }, far},
      {"person's file through a link", [&] { return replace_person_file(dir_ / "linked.json", "new"); }, dir_ / "linked.json"},
  };
  for (const auto& c : shown) {
    SCOPED_TRACE(c.name);
    auto failed = c.write();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, c.shown.string() + ": File name too long");
    EXPECT_EQ(read(far), "kept");
    EXPECT_EQ(names_in(deep), std::vector<std::string>{far.filename().string()});
  }
  fs::remove_all(dir_ / "deep");
  fs::remove(dir_ / "linked.json");
}

// A folder with write and search rights but no read right takes the rename, yet cannot be
// opened for its sync: the write is done and must be reported as done. Root is never refused a
// folder, so as root the write runs in a child that has given up its rights.
TEST_F(StateFileTest, FolderThatCannotBeOpenedForItsSyncStillReportsTheDoneWrite) {
  const fs::path folder = dir_ / "drop";
  fs::create_directory(folder);
  const fs::path target = folder / "config.json";
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
  auto write = [&] { return write_state_file(target, "new"); };
  if (root) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      // The checkout may lie below a folder that the unprivileged account can't pass.
      if (::access(folder.c_str(), W_OK | X_OK) != 0) ::_exit(77);
      auto result = write();
      ::_exit(result ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      ::chmod(folder.c_str(), 0700);
      GTEST_SKIP() << "the test folder is out of the unprivileged account's reach";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    auto result = write();
    EXPECT_TRUE(result.has_value()) << result.error().message;
  }
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(read(target), "new");
}

TEST_F(StateFileTest, ConcurrentWritersOfOneTargetEachLandWhole) {
  const fs::path target = dir_ / "shared.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.emplace_back(20000, c);
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (const auto& content : contents)
    writers.emplace_back([&, content] {
      for (int i = 0; i < 20; ++i)
        if (!write_state_file(target, content)) ++failures;
    });
  writers.clear();
  EXPECT_EQ(failures.load(), 0);
  const std::string final_content = read(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"shared.json"});
}

// A run reading a state file or a person's file while another run replaces it again and again
// finds one whole content each time, never an empty or cut file: each write of a file that
// another run reads replaces it whole.
TEST_F(StateFileTest, AReaderBesideAWriterFindsOneWholeContent) {
  const std::string older(300000, 'o');
  const std::string newer(200000, 'n');
  const std::function<bool(const fs::path&, const std::string&)> writers[] = {
      [](const fs::path& path, const std::string& bytes) { return write_state_file(path, bytes).has_value(); },
      [](const fs::path& path, const std::string& bytes) { return replace_person_file(path, bytes).has_value(); },
  };
  for (const auto& write : writers) {
    const fs::path target = dir_ / "shared.json";
    ASSERT_TRUE(write(target, older));
    std::atomic<bool> done{false};
    std::atomic<int> cut{0};
    std::jthread reader([&] {
      while (!done) {
        std::ifstream in(target, std::ios::binary);
        const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (seen != older && seen != newer) ++cut;
      }
    });
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(write(target, i % 2 == 0 ? newer : older));
    done = true;
    reader.join();
    EXPECT_EQ(cut.load(), 0);
    fs::remove(target);
  }
}

// A writer killed at any moment leaves the old content or the new one whole, never a part: the
// child rewrites the file without end and is killed once it has replaced it a few times.
TEST_F(StateFileTest, AWriterKilledMidwayLeavesOneWholeContent) {
  const fs::path target = dir_ / "fleet.yaml";
  const std::string old_text(1 << 20, 'o'), new_text(1 << 20, 'n');
  ASSERT_TRUE(write_state_file(target, old_text).has_value());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    for (int round = 0;; ++round) {
      if (!write_state_file(target, round % 2 ? old_text : new_text)) ::_exit(3);
      if (round == 3) (void)!::write(ready[1], "r", 1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string left = read(target);
  EXPECT_TRUE(left == old_text || left == new_text) << left.size();
}

TEST_F(StateFileTest, LockIsExclusiveUntilReleasedAndReleaseEmptiesTheFile) {
  const fs::path path = dir_ / "locks" / "run.lock";
  const auto busy = new_command_error(exit_code::kUnavailable, "Run lock unavailable");

  auto first = wait_lock_file(path, std::chrono::milliseconds(0), busy);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(::write(first->fd(), "pid 42\n", 7), 7);

  const auto start = std::chrono::steady_clock::now();
  auto second = wait_lock_file(path, std::chrono::milliseconds(150), busy);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Run lock unavailable");
  EXPECT_EQ(second.error().code, exit_code::kUnavailable);
  EXPECT_GE(waited, std::chrono::milliseconds(150));

  // A waiter that started while the lock was held gets it once the holder lets go.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    first->release();
  });
  auto third = wait_lock_file(path, std::chrono::seconds(5), busy);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(StateFileTest, ClosingALockKeepsItsContent) {
  const fs::path path = dir_ / "session.lock";
  const auto busy = new_command_error(exit_code::kUnavailable, "busy");
  {
    auto lock = wait_lock_file(path, std::chrono::milliseconds(0), busy);
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(::write(lock->fd(), "holder", 6), 6);
  }
  EXPECT_EQ(read(path), "holder");
  EXPECT_TRUE(wait_lock_file(path, std::chrono::milliseconds(0), busy).has_value());
}

TEST_F(StateFileTest, SharesAreHeldTogetherAndKeepTheLockFromAnyoneAlone) {
  const fs::path path = dir_ / "open.lock";
  LockAttempt one = try_share_lock_file(path);
  LockAttempt two = try_share_lock_file(path);
  ASSERT_EQ(one.take, LockTake::kHeld) << one.error;
  ASSERT_EQ(two.take, LockTake::kHeld) << two.error;
  EXPECT_EQ(try_lock_file(path).take, LockTake::kBusy);
  one.lock.reset();
  EXPECT_EQ(try_lock_file(path).take, LockTake::kBusy);  // the other share still stands
  two.lock.reset();
  LockAttempt alone = try_lock_file(path);
  ASSERT_EQ(alone.take, LockTake::kHeld);
  EXPECT_EQ(try_share_lock_file(path).take, LockTake::kBusy);
  alone.lock.reset();

  // A holder killed with SIGKILL leaves no share behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LockAttempt held = try_share_lock_file(path);
    const char word = held.take == LockTake::kHeld ? 'y' : 'n';
    (void)::write(ready[1], &word, 1);
    ::pause();
    std::_Exit(0);
  }
  char word = 0;
  ASSERT_EQ(::read(ready[0], &word, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(word, 'y');
  EXPECT_EQ(try_lock_file(path).take, LockTake::kBusy);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(try_lock_file(path).take, LockTake::kHeld);
}

TEST_F(StateFileTest, LockFileThatCannotBeOpenedNamesItsPath) {
  std::ofstream(dir_ / "file") << "x";
  auto lock = wait_lock_file(dir_ / "file" / "a.lock", std::chrono::milliseconds(0),
                             new_command_error(exit_code::kUnavailable, "busy"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, (dir_ / "file").string() + ": Not a directory");
  EXPECT_EQ(lock.error().code, exit_code::kUnexpected);
}

}  // namespace
}  // namespace tavrel
