// The install lock beside node_modules: what it refuses, what it takes over, and that it goes.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string own_record() {
  return "pid " + std::to_string(current_process_id()) + "\nstart " + *process_start_stamp(current_process_id()) + "\n";
}

TEST(InstallLockTest, ALiveRecordIsRefusedAndAStaleOneTakenOver) {
  struct Case {
    const char* name;
    std::optional<std::string> left;  // what an earlier run left in the file; none: no file
    bool refused;
  };
  const Case cases[] = {
      {"no lock yet", std::nullopt, false},
      {"an empty lock a run let go", "", false},
      {"its process still runs (this one)", own_record(), true},
      {"its id now names another process", "pid " + std::to_string(current_process_id()) + "\nstart 1:other\n", false},
      {"its process is gone", "pid 2147480000\nstart 5:boot\n", false},
      {"a torn record", "pid 12", false},
      {"an id that reaches every process", "pid 1\nstart 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::tavrel::testing::TempDir dir;
    const fs::path lock_path = dir.path() / ".tavrel-install.lock";
    if (c.left) std::ofstream(lock_path) << *c.left;
    {
      auto lock = take_install_lock(dir.path(), dir.path(), "web");
      ASSERT_EQ(!lock, c.refused);
      if (!lock) {
        EXPECT_EQ(lock.error().code, exit_code::kRefused);
        EXPECT_EQ(lock.error().message,
                  "an installer an earlier run started still works in web (process " +
                      std::to_string(current_process_id()) + "); refusing a second installation at once");
        EXPECT_EQ(read_file(lock_path), *c.left) << "a refused run changed the record";
        continue;
      }
      EXPECT_EQ(read_file(lock_path), own_record());
      lock->record(current_process_id());
      EXPECT_EQ(read_file(lock_path), own_record());
    }
    EXPECT_FALSE(fs::exists(lock_path)) << "letting go leaves the lock";
  }
}

TEST(InstallLockTest, AHeldLockOrALinkIsRefused) {
  ::tavrel::testing::TempDir dir;
  {
    auto first = take_install_lock(dir.path(), dir.path(), "web");
    ASSERT_TRUE(first) << first.error().message;
    // The same folder from another open file, as a second run in another process takes it.
    auto second = take_install_lock(dir.path(), dir.path(), "web");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, exit_code::kRefused);
    EXPECT_EQ(second.error().message, "another run installs dependencies in web (process " +
                                          std::to_string(current_process_id()) +
                                          "); refusing a second installation at once");
    auto moved = std::move(*first);
    EXPECT_TRUE(fs::exists(dir.path() / ".tavrel-install.lock")) << "a move let the lock go";
  }
  EXPECT_FALSE(fs::exists(dir.path() / ".tavrel-install.lock"));

  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, dir.path() / ".tavrel-install.lock");
  auto linked = take_install_lock(dir.path(), dir.path(), "web");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message.find("is not a plain file; refusing to install"), std::string::npos);
  EXPECT_EQ(read_file(target), "kept");
  EXPECT_TRUE(fs::is_symlink(dir.path() / ".tavrel-install.lock"));
}

// Whoever works in the checkout may put a link at the lock's name, or swap the dependency folder
// for a link, while a run takes the lock: the lock is taken in the folder itself or refused, and
// nothing a link leads to is opened, emptied, written or removed.
TEST(InstallLockTest, ALinkPutThereMeanwhileIsNeverTakenForTheLock) {
  struct Race {
    const char* name;
    bool swap_folder;  // the folder exchanged with a link; otherwise a link put at the lock's name
  };
  for (const Race race : {Race{"a link at the lock's name", false}, Race{"the folder swapped for a link", true}}) {
    SCOPED_TRACE(race.name);
    ::tavrel::testing::TempDir dir;
    const fs::path root = dir.path() / "shop";
    fs::create_directories(root / "web");
    fs::create_directories(dir.path() / "outside");
    const fs::path persons = dir.path() / "outside" / ".tavrel-install.lock";
    std::ofstream(persons) << "mine";
    if (race.swap_folder) fs::create_directory_symlink("../outside", root / "swap");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      const int at = ::open((race.swap_folder ? root : root / "web").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      while (!stop) {
        if (race.swap_folder) {
          (void)::renameat2(at, "web", at, "swap", RENAME_EXCHANGE);
        } else if (::symlinkat(persons.c_str(), at, ".tavrel-install.lock") == 0) {
          (void)::unlinkat(at, ".tavrel-install.lock", 0);
        }
      }
      ::close(at);
    });
    for (int round = 0; round < 1000; ++round) {
      auto lock = take_install_lock(root, root / "web", "web");
      if (lock) lock->record(current_process_id());
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(read_file(persons), "mine");
  }
}

}  // namespace
}  // namespace tavrel::dev_deps
