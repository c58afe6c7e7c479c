#include "cli/src/services/dev_run/written_files.hpp"

#include <functional>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "Written by `tavrel dev ";

TEST(WrittenFiles, OnlyTheRunsOwnFileIsReplaced) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path env = dir.path() / "shop" / ".env";
  const std::string ours = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=1\n";
  const std::string next = "# Written by `tavrel dev api --target site` for local VM dev1.\nA=2\n";

  // Nothing there yet, then the same text again.
  EXPECT_TRUE(may_replace_written_file(config, env, ours, kMarker));
  dir.write("shop/.env", ours);
  remember_written_file(config, env, ours);
  EXPECT_TRUE(may_replace_written_file(config, env, ours, kMarker));
  EXPECT_TRUE(may_replace_written_file(config, env, next, kMarker));

  // The person added a key of their own: even with the run's header the file is theirs now.
  dir.write("shop/.env", ours + "MY_KEY=mine\n");
  EXPECT_FALSE(may_replace_written_file(config, env, next, kMarker));

  struct Case {
    const char* name;
    const char* content;
    bool replaced;
  };
  const Case cases[] = {
      {"a file of the person's own", "MY_KEY=mine\n", false},
      {"one the runs wrote before digests were kept", "# Written by `tavrel dev api --target site` for VM x.\nA=0\n",
       true},
      {"the header further down only", "MY_KEY=mine\n# Written by `tavrel dev api`\n", false},
  };
  const fs::path other_config = dir.path() / "fresh-config";  // no digest recorded there
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("shop/.env", c.content);
    EXPECT_EQ(may_replace_written_file(other_config, env, next, kMarker), c.replaced);
    EXPECT_FALSE(may_replace_written_file(other_config, env, next, ""));
  }
}

TEST(WrittenFiles, ALinkOrAFolderIsNeverReplaced) {
  testing::TempDir dir;
  dir.write("elsewhere", "A=1\n");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".env");
  remember_written_file(dir.path(), dir.path() / ".env", "A=1\n");
  EXPECT_FALSE(may_replace_written_file(dir.path(), dir.path() / ".env", "A=2\n", kMarker));
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(may_replace_written_file(dir.path(), dir.path() / "folder", "A=2\n", kMarker));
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
         dir.write("shop/app.ini", "A=1\n");
         remember_written_file(config, root / "app.ini", "A=1\n");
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
}

}  // namespace
}  // namespace tavrel
