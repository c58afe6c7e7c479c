// The running check over fixture listings, and once over the real process folder with a child
// whose command name is "dbdelve".

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/src/dbdelve/dbdelve.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::TempDir;

// A listing of fixed items that counts how many were taken.
class FixedListing final : public FolderListing {
 public:
  explicit FixedListing(std::vector<ListingItem> items) : items_(std::move(items)) {}
  std::optional<ListingItem> next() override {
    if (taken_ == items_.size()) return std::nullopt;
    return items_[taken_++];
  }
  std::size_t taken() const { return taken_; }

 private:
  std::vector<ListingItem> items_;
  std::size_t taken_ = 0;
};

TEST(DbdelveRunning, FixtureListings) {
  TempDir proc("proc");
  proc.write("1/comm", "bash\n");
  proc.write("2/comm", "dbdelve\n");
  proc.write("3/comm", " \tdbdelve\r\n");
  proc.write("4/comm", "DBDelve\n");
  proc.write("5/comm", "dbdelve.exe\n");
  proc.write("6/comm", "xdbdelve\n");
  proc.write("7/comm", "dbdelve\xff\n");
  proc.write("plain", "dbdelve\n");
  proc.mkdir("8");
  const ListingItem error = std::unexpected(std::make_error_code(std::errc::permission_denied));
  auto at = [&](const char* name) { return ListingItem(proc.file(name)); };
  struct Case {
    const char* name;
    std::vector<ListingItem> items;
    bool running;
    std::size_t taken;
  };
  const Case cases[] = {
      {"empty", {}, false, 0},
      {"name and line end", {at("2")}, true, 1},
      {"white space around", {at("3")}, true, 1},
      {"other names", {at("1"), at("4"), at("5"), at("6"), at("7")}, false, 5},
      {"after errors, plain files and missing comm", {error, at("plain"), at("8"), at("9"), at("2"), at("1")}, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixedListing listing(c.items);
    EXPECT_EQ(is_dbdelve_running(listing), c.running);
    EXPECT_EQ(listing.taken(), c.taken);  // nothing is read past a match
  }
  EXPECT_FALSE(dbdelve_running_here(proc.file("no-such-folder")));
}

// A DBDelve of another user (a shared host's neighbour, or a process of another account named so)
// shows nothing on this person's desktop: only this user's own processes count.
TEST(DbdelveRunning, AnotherUsersProcessIsNotThisPersonsBrowser) {
  TempDir proc("proc");
  proc.write("20/comm", "dbdelve\n");
  proc.write("21/comm", "dbdelve\n");
  const uid_t other = ::geteuid() + 4242;
  if (::chown(proc.file("21").c_str(), other, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a folder away here";
  FixedListing theirs({ListingItem(proc.file("21"))});
  EXPECT_FALSE(is_dbdelve_running(theirs));
  FixedListing both({ListingItem(proc.file("21")), ListingItem(proc.file("20"))});
  EXPECT_TRUE(is_dbdelve_running(both));
}

// On Windows the task list names every session's processes: only the person's own account's
// browser counts, and an account the filter cannot take asks nothing.
TEST(DbdelveRunning, TheTaskListIsAskedForThisAccountOnly) {
  const std::string listed = "\"dbdelve.exe\",\"4242\",\"Console\",\"1\",\"80,000 K\"";
  struct Case {
    std::string name;
    std::optional<std::string> account;
    std::string answer;
    bool asked;
    bool running;
  };
  const Case cases[] = {
      {"this account's browser", "alice", listed, true, true},
      {"no browser of this account", "alice", "INFO: No tasks are running which match the specified criteria.", true,
       false},
      {"an account of two words", "Alice Smith", listed, true, true},
      {"no account", std::nullopt, listed, false, false},
      {"an account with a quote", "al\"ice", listed, false, false},
      {"an account with a line break", "alice\r\nbob", listed, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EnvBuilder builder;
    if (c.account) builder.set("USERNAME", *c.account);
    else builder.unset("USERNAME");
    testing::FakeRunner runner;
    if (c.account)
      runner.on("tasklist",
                {"/FI", "IMAGENAME eq dbdelve.exe", "/FI", "USERNAME eq " + *c.account, "/FO", "CSV", "/NH"},
                testing::FakeAnswer::ok(c.answer));
    EXPECT_EQ(dbdelve_in_task_list(runner, builder.build()), c.running);
    EXPECT_EQ(runner.calls().size(), c.asked ? 1u : 0u);
  }
}

TEST(DbdelveRunning, RealChildNamedDbdelve) {
  TempDir dir("dbdelve");
  const auto program = dir.file("dbdelve");
  std::filesystem::copy_file(testing::require_program("sleep"), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The pipe's write end closes on exec: end of file says the child now runs as "dbdelve".
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), "dbdelve", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  const bool named = ::read(ready[0], &byte, 1) == 0;
  ::close(ready[0]);
  ASSERT_TRUE(named);
  EXPECT_TRUE(dbdelve_running_here());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tavrel
