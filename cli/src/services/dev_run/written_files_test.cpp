#include "cli/src/services/dev_run/written_files.hpp"

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "Written by `tavrel dev ";

// A run knows its own file by what it holds: a record of the content a run wrote at that path of
// a checkout, or, for the writers that keep none, the marker of the first line. A file the person
// changed, and one no record stands for (written before records were kept, or recorded in
// another configuration folder), is the person's.
TEST(WrittenFiles, OnlyTheRunsOwnFileIsReplaced) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path root = dir.path() / "shop";
  fs::create_directories(root);
  const std::string ours = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=1\n";
  const std::string next = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=2\n";
  const auto state = [&](const fs::path& config_dir, std::string_view marker) {
    auto looked = look_at_checkout_file(config_dir, root, ".env", next, marker);
    EXPECT_TRUE(looked) << looked.error().message;
    return looked ? looked->state() : CheckoutFileState::kNotAFile;
  };
  EXPECT_EQ(state(config, kMarker), CheckoutFileState::kAbsent);
  auto first = look_at_checkout_file(config, root, ".env", ours, kMarker);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_checkout_file(*first));
  EXPECT_EQ(state(config, kMarker), CheckoutFileState::kRunsOwn);

  struct Case {
    const char* name;
    std::string content;
    CheckoutFileState recorded;     // a writer that keeps records, in `config`
    CheckoutFileState by_marker;    // a writer judged by its marker
  };
  const Case cases[] = {
      {"what the run wrote", ours, CheckoutFileState::kRunsOwn, CheckoutFileState::kRunsOwn},
      {"the person added a key", ours + "MY_KEY=mine\n", CheckoutFileState::kPersons, CheckoutFileState::kRunsOwn},
      {"a file of the person's own", "MY_KEY=mine\n", CheckoutFileState::kPersons, CheckoutFileState::kPersons},
      {"one the runs wrote before records were kept",
       "# Written by `tavrel dev api --target site` for VM x.\nA=0\n", CheckoutFileState::kPersons,
       CheckoutFileState::kRunsOwn},
      {"the header further down only", "MY_KEY=mine\n# Written by `tavrel dev api`\n", CheckoutFileState::kPersons,
       CheckoutFileState::kPersons},
  };
  const fs::path other_config = dir.path() / "fresh-config";  // nothing recorded there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("shop/.env", c.content);
    EXPECT_EQ(state(config, kMarker), c.recorded);
    EXPECT_EQ(state({}, kMarker), c.by_marker);
    EXPECT_EQ(state(other_config, kMarker), CheckoutFileState::kPersons);
    EXPECT_EQ(state({}, ""), CheckoutFileState::kPersons);
  }
}

// A run's record follows the checkout: moved, or reached through a second path, the file the
// run wrote is still its own, and a line the person added is still the person's.
TEST(WrittenFiles, AMovedCheckoutKeepsWhatTheRunsWroteApartFromThePersons) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const std::string ours = "# Written by `tavrel dev api --target lab`\nA=1\n";
  dir.mkdir("shop/conf");
  auto first = look_at_checkout_file(config, dir.path() / "shop", "conf/.env", ours, kMarker);
  ASSERT_TRUE(first);
  ASSERT_TRUE(write_checkout_file(*first));
  fs::rename(dir.path() / "shop", dir.path() / "moved");
  fs::create_directory_symlink(dir.path() / "moved", dir.path() / "second");
  for (const char* root : {"moved", "second"}) {
    SCOPED_TRACE(root);
    auto runs = look_at_checkout_file(config, dir.path() / root, "conf/.env", "A=2\n", kMarker);
    ASSERT_TRUE(runs);
    EXPECT_EQ(runs->state(), CheckoutFileState::kRunsOwn);
    dir.write(std::string(root) + "/conf/.env", ours + "MY_OWN=keep-me\n");
    auto persons = look_at_checkout_file(config, dir.path() / root, "conf/.env", "A=2\n", kMarker);
    ASSERT_TRUE(persons);
    EXPECT_EQ(persons->state(), CheckoutFileState::kPersons);
    dir.write(std::string(root) + "/conf/.env", ours);
  }
}

// A link at the file's name is never the runs' own, whatever a record says of what it leads to.
TEST(WrittenFiles, ALinkOrAFolderIsNeverReplaced) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path root = dir.mkdir("shop");
  auto first = look_at_checkout_file(config, root, "real.env", "A=1\n", "");
  ASSERT_TRUE(first && write_checkout_file(*first));
  fs::create_symlink(root / "real.env", root / ".env");
  fs::create_directories(root / "folder");
  for (const char* name : {".env", "folder"}) {
    SCOPED_TRACE(name);
    auto looked = look_at_checkout_file(config, root, name, "A=2\n", kMarker);
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->state(), CheckoutFileState::kNotAFile);
    EXPECT_FALSE(write_checkout_file(*looked));
  }
  EXPECT_EQ(testing::read_file(root / "real.env"), "A=1\n");
}

// Every file a run puts into a checkout goes through the one writer: it writes the runs' own
// file or none, never a person's, never through a link and never into a FIFO, and a link on the
// way out of the checkout stops it before anything is made.
TEST(WrittenFiles, TheCheckoutWriterWritesOnlyTheRunsOwnInsideTheCheckout) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path root = dir.path() / "shop";
  const fs::path outside = dir.path() / "outside";
  const std::string text = "# Written by `tavrel dev api`\nA=2\n";
  struct Case {
    const char* name;
    std::string relative;
    std::function<void()> arrange;
    std::optional<CheckoutFileState> state;  // none: refused before anything is made
    bool written;
  };
  const Case cases[] = {
      {"nothing there", "conf/app.ini", [] {}, CheckoutFileState::kAbsent, true},
      {"the runs' own", "app.ini",
       [&] {
         auto earlier = look_at_checkout_file(config, root, "app.ini", "A=1\n", "");
         ASSERT_TRUE(earlier && write_checkout_file(*earlier));
       },
       CheckoutFileState::kRunsOwn, true},
      {"the person's own", "app.ini", [&] { dir.write("shop/app.ini", "MINE=1\n"); }, CheckoutFileState::kPersons,
       false},
      {"already the same", "app.ini", [&] { dir.write("shop/app.ini", text); }, CheckoutFileState::kSame, true},
      {"a link inside the checkout", "app.ini",
       [&] {
         dir.write("shop/real.ini", "A=1\n");
         fs::create_symlink(root / "real.ini", root / "app.ini");
       },
       CheckoutFileState::kNotAFile, false},
      {"a folder on the way that is a link inside", "sub/app.ini",
       [&] {
         fs::create_directories(root / "real");
         fs::create_directory_symlink(root / "real", root / "sub");
       },
       CheckoutFileState::kNotAFile, false},
      {"a FIFO", "app.ini", [&] { ASSERT_EQ(::mkfifo((root / "app.ini").c_str(), 0600), 0); },
       CheckoutFileState::kNotAFile, false},
      {"a link out of the checkout on the way", "conf/x.ini",
       [&] { fs::create_directory_symlink(outside, root / "conf"); }, std::nullopt, false},
      {"a climb out of the checkout", "../x.ini", [] {}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::remove_all(outside);
    fs::remove_all(config);
    fs::create_directories(root);
    fs::create_directories(outside);
    c.arrange();
    auto looked = look_at_checkout_file(config, root, c.relative, text, "");
    if (!c.state) {
      ASSERT_FALSE(looked);
      EXPECT_EQ(looked.error().code, 6);
      EXPECT_EQ(looked.error().message.find(c.relative + " is not written: "), 0u) << looked.error().message;
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_FALSE(fs::exists(dir.path() / "x.ini"));
      continue;
    }
    ASSERT_TRUE(looked) << looked.error().message;
    EXPECT_EQ(looked->state(), *c.state);
    const auto status_before = fs::symlink_status(root / c.relative).type();
    auto done = write_checkout_file(*looked);
    EXPECT_EQ(done.has_value(), c.written);
    if (c.written) {
      EXPECT_EQ(testing::read_file(root / c.relative), text);
      // Written once, the file is the runs' own for the next run.
      auto again = look_at_checkout_file(config, root, c.relative, "A=3\n", "");
      ASSERT_TRUE(again);
      EXPECT_EQ(again->state(), CheckoutFileState::kRunsOwn);
    } else {
      EXPECT_EQ(fs::symlink_status(root / c.relative).type(), status_before);
    }
  }
}

// What changes between the look and the write is judged again at the write: a file that
// appeared meanwhile is not replaced, and a link put on the way is not followed, not even one
// that stays inside and leads into another file of the checkout.
TEST(WrittenFiles, TheCheckoutWriterJudgesThePathAgainWhenItWrites) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path root = dir.path() / "shop";
  const std::string text = "A=2\n";
  struct Case {
    const char* name;
    std::string relative;
    std::function<void()> meanwhile;
    fs::path kept;  // a file that keeps its text "MINE=1\n"
  };
  const Case cases[] = {
      {"a file appeared", "app.env", [&] { dir.write("shop/app.env", "MINE=1\n"); }, "app.env"},
      {"a link inside appeared on the way", "config/app.env",
       [&] {
         dir.write("shop/settings/app.env", "MINE=1\n");
         fs::create_directory_symlink("settings", root / "config");
       },
       "settings/app.env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    auto looked = look_at_checkout_file(config, root, c.relative, text, "");
    ASSERT_TRUE(looked) << looked.error().message;
    ASSERT_EQ(looked->state(), CheckoutFileState::kAbsent);
    c.meanwhile();
    auto done = write_checkout_file(*looked);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, 6);
    EXPECT_EQ(done.error().message.find(c.relative + " is not written: "), 0u) << done.error().message;
    EXPECT_EQ(testing::read_file(root / c.kept), "MINE=1\n");
  }

  // Two starts of one checkout at once both find the file absent and write the same text: the
  // later one finds its own bytes there and is done, a secret file its owner's only still.
  for (const StateFileMode mode : {StateFileMode::kDefault, StateFileMode::kOwnerOnly}) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto first = look_at_checkout_file(config, root, "conf/.env", text, "");
    auto second = look_at_checkout_file(config, root, "conf/.env", text, "");
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->state(), CheckoutFileState::kAbsent);
    ASSERT_TRUE(write_checkout_file(*first, mode));
    const auto done = write_checkout_file(*second, mode);
    EXPECT_TRUE(done) << done.error().message;
    EXPECT_EQ(testing::read_file(root / "conf/.env"), text);
    if (mode == StateFileMode::kOwnerOnly) {
      EXPECT_EQ(fs::status(root / "conf/.env").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Another text that appeared there is still not this run's to replace.
    auto third = look_at_checkout_file(config, root, "conf/other.env", text, "");
    dir.write("shop/conf/other.env", text + "MINE=1\n");
    ASSERT_FALSE(write_checkout_file(*third, mode));
  }

  // A swapper beside many runs' writes: it exchanges the folder `config` with a link (to a folder
  // of the checkout whose file is tracked, or to one outside), or keeps putting a link where the
  // writer makes a missing folder. Each write fails or lands in the folder the writer looked at;
  // none goes through the link, and no temporary file is left.
  struct Race {
    const char* name;
    const char* relative;
    const char* link_to;
    bool exchange;  // exchanged with the real folder; otherwise put where the writer makes one
  };
  const Race races[] = {
      {"a folder exchanged with a link inside", "config/app.env", "settings", true},
      {"a folder exchanged with a link outside", "config/app.env", "../outside", true},
      {"a link where a missing folder is made", "made/app.env", "settings", false},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.name);
    fs::remove_all(root);
    fs::remove_all(config);
    fs::remove_all(dir.path() / "outside");
    dir.write("shop/settings/app.env", "TRACKED=1\n");
    dir.write("outside/app.env", "OTHER=1\n");
    if (race.exchange) {
      fs::create_directories(root / "config");
      fs::create_directory_symlink(race.link_to, root / "cfgswap");
    }
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
      const int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      while (!stop) {
        if (race.exchange) {
          (void)::renameat2(at, "config", at, "cfgswap", RENAME_EXCHANGE);
        } else if (::symlinkat(race.link_to, at, "made") == 0) {
          (void)::unlinkat(at, "made", 0);
        }
      }
      ::close(at);
    });
    for (int round = 0; round < 400; ++round) {
      if (!race.exchange && fs::is_directory(fs::symlink_status(root / "made"))) fs::remove_all(root / "made");
      const std::string secret = "SECRET=" + std::to_string(round) + "\n";
      auto looked = look_at_checkout_file(config, root, race.relative, secret, "");
      if (looked && looked->writable()) (void)write_checkout_file(*looked, StateFileMode::kOwnerOnly);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(testing::read_file(root / "settings/app.env"), "TRACKED=1\n");
    EXPECT_EQ(testing::read_file(dir.path() / "outside/app.env"), "OTHER=1\n");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-tavrel"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace tavrel
