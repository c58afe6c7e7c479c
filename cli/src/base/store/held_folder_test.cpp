#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/held_folder_walk.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <ctime>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "cli/src/base/store/state_file.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Every entry below `folder` whose name says it is a writer's temporary file.
std::vector<fs::path> temporaries_below(const fs::path& folder) {
  std::vector<fs::path> found;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none); it != fs::end(it); ++it)
    if (it->path().filename().string().find(".tmp-tavrel") != std::string::npos) found.push_back(it->path());
  return found;
}

// Runs `body` on a thread of its own (and the threads it starts) under a seccomp filter that
// answers `openat2` with `error`, as a container's filter does; `error` 0 runs it unfiltered.
void with_openat2_refused(int error, const std::function<void()>& body) {
  std::thread([&] {
    if (error != 0) {
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
      ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
      ASSERT_EQ(::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0), -1);
      ASSERT_EQ(errno, error);
    }
    body();
  }).join();
}

// The two roads to a folder below a held one, the one-step open and the walk it falls back to,
// give the same answers: a real folder opens, and a link anywhere on the way, a file, a climb or
// an absolute path is refused before anything is opened past it.
TEST(HeldFolder, AFolderBelowIsOpenedOnlyThroughRealFoldersInsideIt) {
  testing::TempDir dir;
  dir.mkdir("root/a/b");
  dir.mkdir("outside/b");
  dir.write("root/file", "x");
  fs::create_directory_symlink(dir.file("outside"), dir.file("root/out"));
  fs::create_directory_symlink("a", dir.file("root/in"));
  struct Case {
    const char* relative;
    std::optional<std::errc> refused;
  };
  const Case cases[] = {
      {"a/b", std::nullopt},
      {"a/./b", std::nullopt},
      {"", std::nullopt},
      {"out/b", std::errc::too_many_symbolic_link_levels},
      {"in/b", std::errc::too_many_symbolic_link_levels},
      {"in", std::errc::too_many_symbolic_link_levels},
      {"file", std::errc::not_a_directory},
      {"file/x", std::errc::not_a_directory},
      {"a/missing", std::errc::no_such_file_or_directory},
      {"a/../a", std::errc::invalid_argument},
      {"/tmp", std::errc::invalid_argument},
  };
  auto root = hold_folder(dir.file("root"));
  ASSERT_TRUE(root) << root.error().message();
  const int root_fd = ::open(dir.file("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  using Open = int (*)(int, const fs::path&, std::error_code&);
  const std::pair<const char*, Open> roads[] = {{"one step", held_folder_walk::open_folder_beneath},
                                                {"walk", held_folder_walk::open_folder_by_walk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    for (const auto& [road, open] : roads) {
      SCOPED_TRACE(road);
      std::error_code error;
      const int fd = open(root_fd, c.relative, error);
      if (fd >= 0) ::close(fd);
      if (c.refused) {
        EXPECT_LT(fd, 0);
        EXPECT_EQ(error, *c.refused) << error.message();
      } else {
        EXPECT_GE(fd, 0) << error.message();
      }
    }
    auto held = root->folder_below(c.relative);
    EXPECT_EQ(held.has_value(), !c.refused);
    if (!held && c.refused) {
      EXPECT_EQ(held.error(), *c.refused);
    }
  }
  ::close(root_fd);
  EXPECT_EQ(root->folder("in").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(root->folder("a/b").error(), std::errc::invalid_argument);
  // A reader that lets a link in gets the folder it leads to, and below it no link again.
  auto followed = root->folder_following_link("out");
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->identity(), hold_folder(dir.file("outside"))->identity());
  EXPECT_EQ(root->folder_following_link("file").error(), std::errc::not_a_directory);
  EXPECT_EQ(root->folder_following_link("..").error(), std::errc::invalid_argument);
}

// A file is read only when it is a regular file within the cap: a link is never followed, a FIFO
// is refused without waiting for a writer, a folder and a larger file are refused by name.
TEST(HeldFolder, OnlyARegularFileWithinItsCapIsRead) {
  testing::TempDir dir;
  dir.write("root/small", "12345");
  dir.write("outside", "secret");
  fs::create_symlink(dir.file("outside"), dir.file("root/link"));
  dir.mkdir("root/sub");
  ASSERT_EQ(::mkfifo(dir.file("root/fifo").c_str(), 0600), 0);
  auto root = hold_folder(dir.file("root"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->read_file("small", 5).value_or("?"), "12345");
  struct Case {
    const char* name;
    std::size_t cap;
    std::errc refused;
  };
  const Case cases[] = {
      {"small", 4, std::errc::file_too_large},       {"link", 100, std::errc::too_many_symbolic_link_levels},
      {"fifo", 100, std::errc::invalid_argument},    {"sub", 100, std::errc::is_a_directory},
      {"missing", 100, std::errc::no_such_file_or_directory}, {"..", 100, std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = root->read_file(c.name, c.cap);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.refused) << read.error().message();
    // Opened to be read at offsets, the same refusals (but the cap, which the reader keeps).
    auto opened = root->open_file(c.name);
    EXPECT_EQ(opened.has_value(), c.refused == std::errc::file_too_large);
    if (!opened && c.refused != std::errc::file_too_large) {
      EXPECT_EQ(opened.error(), c.refused);
    }
  }
  auto small = root->open_file("small");
  ASSERT_TRUE(small);
  char bytes[5];
  EXPECT_TRUE(small->size() == 5 && small->read_at(0, 5, bytes) && std::string_view(bytes, 5) == "12345");
  const auto kind = [&](const char* name) { return root->look(name).value().kind; };
  EXPECT_EQ(kind("small"), HeldKind::kFile);
  EXPECT_EQ(kind("link"), HeldKind::kLink);
  EXPECT_EQ(kind("sub"), HeldKind::kFolder);
  EXPECT_EQ(kind("fifo"), HeldKind::kOther);
  EXPECT_EQ(kind("missing"), HeldKind::kAbsent);
}

// What is written through a held folder lands in it with the mode asked for: a link at the name
// is replaced as itself (what it points at keeps its bytes), a new file never takes the place of
// anything (a dangling link included), and a refused write leaves no temporary file behind.
TEST(HeldFolder, WritesLandInTheFolderAsFilesOfTheirOwnMode) {
  testing::TempDir dir;
  dir.write("outside", "person's");
  auto root = hold_folder(dir.mkdir("root"));
  ASSERT_TRUE(root);
  ::umask(022);

  fs::create_symlink(dir.file("outside"), dir.file("root/link"));
  EXPECT_FALSE(root->replace_file("link", "ours", HeldMode::owner_only()));
  EXPECT_EQ(dir.read("outside"), "person's");
  EXPECT_EQ(dir.read("root/link"), "ours");
  EXPECT_EQ(dir.mode("root/link"), 0600u);

  struct Case {
    const char* name;
    HeldMode mode;
    unsigned before;  // 0: no file there yet
    unsigned after;
  };
  const Case cases[] = {
      {"plain", HeldMode::plain(0666), 0, 0644},
      {"exact", HeldMode::exactly(0750), 0, 0750},
      {"kept", HeldMode::of_replaced(), 0640, 0640},
      {"kept new", HeldMode::of_replaced(0640), 0, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before != 0) dir.write(std::string("root/") + c.name, "old", c.before);
    ASSERT_FALSE(root->replace_file(c.name, "new", c.mode));
    EXPECT_EQ(dir.read(std::string("root/") + c.name), "new");
    EXPECT_EQ(dir.mode(std::string("root/") + c.name), c.after);
  }

  fs::create_symlink(dir.file("nowhere"), dir.file("root/dangling"));
  EXPECT_EQ(root->create_new_file("dangling", "ours", HeldMode::plain()), false);
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));
  EXPECT_EQ(root->create_new_file("plain", "again", HeldMode::plain()), false);
  EXPECT_EQ(dir.read("root/plain"), "new");
  EXPECT_EQ(root->create_new_file("fresh", "made", HeldMode::owner_only()), true);
  EXPECT_EQ(dir.mode("root/fresh"), 0600u);

  // An append goes to a regular file of the folder only.
  ASSERT_FALSE(root->append_file("exclude", "/a\n", HeldMode::plain()));
  ASSERT_FALSE(root->append_file("exclude", "/b\n", HeldMode::plain()));
  EXPECT_EQ(dir.read("root/exclude"), "/a\n/b\n");
  fs::create_symlink(dir.file("outside"), dir.file("root/exclude-link"));
  EXPECT_EQ(root->append_file("exclude-link", "/c\n", HeldMode::plain()), std::errc::too_many_symbolic_link_levels);
  ASSERT_EQ(::mkfifo(dir.file("root/fifo").c_str(), 0600), 0);
  EXPECT_EQ(root->append_file("fifo", "/c\n", HeldMode::plain()), std::errc::invalid_argument);
  EXPECT_EQ(dir.read("outside"), "person's");

  dir.mkdir("root/folder");
  EXPECT_TRUE(root->replace_file("folder", "x", HeldMode::plain()));
  EXPECT_EQ(root->create_file("fresh", "x", HeldMode::plain()), std::errc::file_exists);
  EXPECT_EQ(root->replace_file("../outside", "x", HeldMode::plain()), std::errc::invalid_argument);
  EXPECT_TRUE(temporaries_below(dir.path()).empty());
}

// A folder is made inside the held one or refused: a link at its name leads nothing elsewhere,
// one already there is opened only when asked for, and its mode is the one asked for.
TEST(HeldFolder, AFolderIsMadeInsideOrRefused) {
  testing::TempDir dir;
  dir.mkdir("outside");
  auto root = hold_folder(dir.mkdir("root"));
  ASSERT_TRUE(root);
  fs::create_directory_symlink(dir.file("outside"), dir.file("root/glab"));
  EXPECT_EQ(root->make_folder("glab", HeldMode::owner_only(), IfThere::kOpen).error(),
            std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(root->make_folder("glab", HeldMode::owner_only(), IfThere::kRefuse).error(), std::errc::file_exists);

  auto made = root->make_folder("state", HeldMode::owner_only(), IfThere::kRefuse);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(dir.mode("root/state"), 0700u);
  EXPECT_EQ(root->make_folder("state", HeldMode::owner_only(), IfThere::kRefuse).error(), std::errc::file_exists);
  ASSERT_TRUE(root->make_folder("state", HeldMode::plain(), IfThere::kOpen));
  EXPECT_EQ(dir.mode("root/state"), 0700u);
  ASSERT_FALSE(made->replace_file("token", "t", HeldMode::owner_only()));
  EXPECT_EQ(dir.read("root/state/token"), "t");
  EXPECT_TRUE(fs::is_empty(dir.file("outside")));

  // Removing a folder takes a link inside it as itself.
  dir.write("outside/keep", "k");
  fs::create_directory_symlink(dir.file("outside"), dir.file("root/state/out"));
  EXPECT_FALSE(root->remove_entry("state"));
  EXPECT_FALSE(fs::exists(dir.file("root/state")));
  EXPECT_EQ(dir.read("outside/keep"), "k");
  EXPECT_FALSE(root->remove_entry("state"));
}

// The held folder is the one that was opened, whatever happens to its path afterwards: moved
// away, its writes follow it; its name taken by a link, none of them go through that link.
TEST(HeldFolder, WritesFollowTheFolderOpenedNotItsPath) {
  testing::TempDir dir;
  dir.mkdir("root/a/b");
  dir.mkdir("outside");
  auto root = hold_folder(dir.file("root"));
  ASSERT_TRUE(root);
  auto b = root->folder_below("a/b");
  ASSERT_TRUE(b);
  const auto identity = b->identity();
  fs::rename(dir.file("root/a"), dir.file("root/moved"));
  fs::create_directory_symlink(dir.file("outside"), dir.file("root/a"));
  ASSERT_FALSE(b->replace_file("app.env", "A=1\n", HeldMode::plain()));
  EXPECT_EQ(dir.read("root/moved/b/app.env"), "A=1\n");
  EXPECT_TRUE(fs::is_empty(dir.file("outside")));
  auto again = root->folder_below("moved/b");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->identity(), identity);
  EXPECT_FALSE(root->folder_below("a/b"));
}

// A held folder's path is words for messages: nothing turns it, or an entry's words joined to it,
// back into a path a file call or a child takes, so no act can go by the joined string, where a
// link swapped in after the hold would be followed.
static_assert(!std::is_convertible_v<HeldPlace, fs::path> && !std::is_constructible_v<fs::path, HeldPlace>);
static_assert(!std::is_convertible_v<HeldPlace, std::string> && !std::is_convertible_v<HeldPlace, std::string_view>);
static_assert(std::is_same_v<decltype(std::declval<const HeldFolder&>().path() / "name"), HeldPlace>);

TEST(HeldFolder, ItsPathWordsThePlaceItWasReachedBy) {
  testing::TempDir dir;
  dir.mkdir("root/a");
  auto root = hold_folder(dir.file("root"));
  ASSERT_TRUE(root);
  auto a = root->folder("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path().string(), dir.file("root/a").string());
  EXPECT_EQ((a->path() / "b" / "app.env").string(), dir.file("root/a/b/app.env").string());
}

// A swapper exchanging a folder with a link beside many writes: every write lands in the real
// folder or fails, none goes through the link (to a folder inside the checkout or outside it),
// and no temporary file is left anywhere; so too where a filter refuses the one-step open and
// the walk takes its place.
TEST(HeldFolder, AFolderSwappedForALinkNeverTakesAWrite) {
  struct Road {
    const char* name;
    int openat2_error;  // what a filter answers the one-step open; 0: no filter
  };
  for (const Road road : {Road{"one step", 0}, Road{"walk, the call missing", ENOSYS},
                          Road{"walk, the call refused", EPERM}}) {
    for (const char* target : {"settings", "../outside"}) {
      const std::string row = std::string(road.name) + ", a link to " + target;
      SCOPED_TRACE(row);
      testing::TempDir dir;
      dir.mkdir("root/config/deeper");
      dir.write("root/settings/app.env", "TRACKED=1\n");
      dir.mkdir("root/settings/deeper");
      dir.write("outside/app.env", "OTHER=1\n");
      dir.mkdir("outside/deeper");
      fs::create_directory_symlink(target, dir.file("root/cfgswap"));
      auto root = hold_folder(dir.file("root"));
      ASSERT_TRUE(root);
      int written = 0;
      int swaps = 0;
      with_openat2_refused(road.openat2_error, [&] {
        SCOPED_TRACE(row);  // a trace holds for its own thread only
        std::atomic<bool> stop = false;
        std::atomic<int> swapped = 0;
        std::thread swapper([&] {
          const int at = ::open(dir.file("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          while (!stop) {
            if (::renameat2(at, "config", at, "cfgswap", RENAME_EXCHANGE) == 0) ++swapped;
          }
          ::close(at);
        });
        // 250 rounds, and on a loaded machine, where one side may be starved, on until both the
        // swapper and the writes had their turn (within a bound).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int round = 0; round < 250 || ((written == 0 || swapped == 0) && std::chrono::steady_clock::now() < until);
             ++round) {
          // The folder itself and one below it, reached through the swapped name.
          for (const char* below : {"config", "config/deeper"}) {
            auto config = root->folder_below(below);
            if (!config) {
              // The walk's open cannot tell a link from a file: a name swapped meanwhile may read as either.
              EXPECT_TRUE(config.error() == std::errc::too_many_symbolic_link_levels ||
                          config.error() == std::errc::not_a_directory)
                  << config.error().message();
              continue;
            }
            if (!config->replace_file("app.env", "SECRET=1\n", HeldMode::owner_only())) ++written;
            EXPECT_FALSE(config->create_new_file("app.env", "SECRET=2\n", HeldMode::owner_only()).value_or(true));
          }
        }
        stop = true;
        swapper.join();
        swaps = swapped.load();
      });
      EXPECT_GT(swaps, 0);
      EXPECT_GT(written, 0);
      EXPECT_EQ(dir.read("root/settings/app.env"), "TRACKED=1\n");
      EXPECT_EQ(dir.read("outside/app.env"), "OTHER=1\n");
      EXPECT_FALSE(fs::exists(dir.file("root/settings/deeper/app.env")));
      EXPECT_FALSE(fs::exists(dir.file("outside/deeper/app.env")));
      const fs::path real = fs::is_symlink(dir.file("root/config")) ? dir.file("root/cfgswap") : dir.file("root/config");
      EXPECT_EQ(testing::read_file(real / "app.env"), "SECRET=1\n");
      if (fs::exists(real / "deeper/app.env")) {
        EXPECT_EQ(testing::read_file(real / "deeper/app.env"), "SECRET=1\n");
      }
      EXPECT_TRUE(temporaries_below(dir.path()).empty());
    }
  }
}

// One holder of a folder's lock at a time; the lock goes with the folder that took it.
TEST(HeldFolder, ItsLockIsHeldAsLongAsTheFolder) {
  testing::TempDir dir;
  dir.mkdir("root");
  std::string error;
  auto first = hold_folder(dir.file("root"));
  auto second = hold_folder(dir.file("root"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock(error), LockTake::kHeld);
  EXPECT_EQ(second->try_lock(error), LockTake::kBusy);
  { [[maybe_unused]] HeldFolder gone = std::move(*first); }
  EXPECT_EQ(second->try_lock(error), LockTake::kHeld);
}


// The writes of a file through a held folder and by its path, each as one call.
struct FileWriter {
  const char* name;
  std::function<bool(const fs::path& folder, const std::string& bytes)> write;
};

const FileWriter kFileWriters[] = {
    {"replace_file",
     [](const fs::path& folder, const std::string& bytes) {
       return !hold_folder(folder)->replace_file(".env", bytes, HeldMode::owner_only());
     }},
    {"create_new_file",
     [](const fs::path& folder, const std::string& bytes) {
       const HeldFolder held = *hold_folder(folder);
       (void)held.remove_entry(".env");
       return held.create_new_file(".env", bytes, HeldMode::owner_only()).value_or(false);
     }},
    {"write_state_file",
     [](const fs::path& folder, const std::string& bytes) {
       return write_state_file(folder / ".env", bytes, StateFileMode::kOwnerOnly).has_value();
     }},
};

// Ctrl-C, a termination request or a hang-up that ends a write between its temporary's creation
// and its rename takes the temporary with it: none is left for `git add -A` to take, whichever
// moment of the write the signal meets. The child writes without end and is ended once a
// temporary of it is there.
TEST(HeldFolder, AWriteEndedByASignalLeavesNoTemporary) {
  for (const FileWriter& writer : kFileWriters) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(writer.name) + " ended by " + strsignal(signal));
      testing::TempDir dir;
      const fs::path folder = dir.mkdir("checkout");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        const std::string bytes(std::size_t{32} << 20, 's');
        for (;;)
          if (!writer.write(folder, bytes)) ::_exit(3);
      }
      bool seen = false;
      for (int wait = 0; wait < 20000 && !seen; ++wait) {
        seen = !temporaries_below(folder).empty();
        if (!seen) ::usleep(500);
      }
      ::kill(child, signal);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_EQ(temporaries_below(folder), std::vector<fs::path>{});
    }
  }
}

// What a writer killed outright left (SIGKILL runs no handler) goes with a later write of the
// same file once it is a minute old; a writer's that is younger may still be renamed into place
// and stays, and so do another file's temporary and a link or folder under a temporary's name.
TEST(HeldFolder, ALaterWriteSweepsOnlyItsFilesOldTemporaries) {
  const std::string old_one = ".env.4242-0badc0de.tmp-tavrel";
  const std::string young = ".env.4243-00c0ffee.tmp-tavrel";
  const std::string others = "app.4242-0badc0de.tmp-tavrel";
  const std::string link = ".env.4244-01234567.tmp-tavrel";
  const std::string folder_named = ".env.4245-89abcdef.tmp-tavrel";
  for (const FileWriter& writer : kFileWriters) {
    SCOPED_TRACE(writer.name);
    testing::TempDir dir;
    const fs::path folder = dir.mkdir("checkout");
    const std::string outside = dir.write("outside", "KEEP").string();
    for (const std::string& name : {old_one, young, others}) dir.write("checkout/" + name, "S=1\n");
    fs::create_symlink(outside, folder / link);
    fs::create_directory(folder / folder_named);
    const struct timespec two_minutes_ago[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    for (const std::string& name : {old_one, others, link, folder_named})
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder / name).c_str(), two_minutes_ago, AT_SYMLINK_NOFOLLOW), 0) << name;
    ASSERT_TRUE(writer.write(folder, "S=2\n"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / old_one)));
    for (const std::string& name : {young, others, link, folder_named})
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder / name))) << name;
    EXPECT_EQ(testing::read_file(outside), "KEEP");
  }
}

}  // namespace
}  // namespace tavrel
