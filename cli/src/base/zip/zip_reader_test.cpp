// The zip reader over archives made here: entry names judged as paths, data read back in order,
// and damaged data (a CRC-32 that does not match) refused.

#include <gtest/gtest.h>

#include "cli/src/base/zip/zip_reader.hpp"
#include "cli/src/base/store/tool_paths.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

TEST(ZipEntryPath, SafeAndUnsafeNames) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"a.txt", "a.txt"},
      {"sub/file", "sub/file"},
      {"sub\\file", "sub/file"},
      {"./a//b/", "a/b"},
      {"sub/", "sub"},
      {"a..b", "a..b"},
      {"", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"..\\x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"C:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = zip_entry_path(c.name);
    ASSERT_EQ(path.has_value(), c.path.has_value());
    if (path) {
      EXPECT_EQ(path->generic_string(), *c.path);
    }
  }
}

TEST(ZipArchive, EntriesInOrderWithTheirData) {
  testing::TempDir dir;
  const fs::path zip = dir.file("a.zip");
  const std::string big(200000, 'x');
  testing::make_zip(zip, {{"z-last-name", "stored", false}, {"dir/", ""}, {"dir/big", big}, {"../up", "u"}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  const auto& entries = archive->entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "z-last-name");
  EXPECT_FALSE(entries[0].folder);
  EXPECT_TRUE(entries[1].folder);
  EXPECT_EQ(entries[2].path->generic_string(), "dir/big");
  EXPECT_FALSE(entries[3].path);
  ASSERT_TRUE(archive->extract(entries[0], dir.file("out0")));
  EXPECT_EQ(dir.read("out0"), "stored");
  dir.write("out2", "an older, longer file to be replaced entirely");
  ASSERT_TRUE(archive->extract(entries[2], dir.file("out2")));
  EXPECT_EQ(dir.read("out2"), big);
}

// An archive a tool call named is judged where it is opened: the name was harmless when the call
// was judged, then a link to an archive in the program's own folders took its place. The archive
// the call named as it was, and the same link outside a call, open as ever.
TEST(ZipArchive, AnArchiveTheCallNamedIsJudgedWhereItIsOpened) {
  testing::TempDir dir;
  const fs::path own = dir.file("config/kept.zip");
  fs::create_directories(own.parent_path());
  testing::make_zip(own, {{"session.json", "secret"}});
  const fs::path named = dir.file("agent/backups.zip");
  fs::create_directories(named.parent_path());
  testing::make_zip(named, {{"a.bak", "backup"}});
  const std::vector<ResolvedPlace> folders{resolve_place(dir.file("config"))};
  ASSERT_FALSE(tool_path_refusal("vm_restore", {"file", named.string()}, folders).has_value());
  {
    const ToolCallPaths running("vm_restore", folders, {{"file", named.string()}});
    auto archive = ZipArchive::open(named);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->entries().at(0).name, "a.bak");
    fs::remove(named);
    fs::create_symlink(own, named);
    const auto refused = ZipArchive::open(named);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "vm_restore: file \"" + named.string() +
                                   "\" lies inside this program's own folders (configuration, state, runtime or SSH "
                                   "keys), which a tool call may not name");
  }
  auto outside = ZipArchive::open(named);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(outside->entries().at(0).name, "session.json");
}

TEST(ZipArchive, DamageIsRefused) {
  testing::TempDir dir;
  struct Case {
    const char* label;
    bool deflate;
  };
  for (const Case c : {Case{"stored", false}, Case{"deflate", true}}) {
    SCOPED_TRACE(c.label);
    const fs::path zip = dir.file(std::string(c.label) + ".zip");
    testing::make_zip(zip, {{"f", "the data of the file", c.deflate}});
    // The CRC-32 of the data, little-endian as both headers carry it, is changed in one bit.
    const std::string good = "the data of the file";
    auto crc = [](std::string_view text) {
      std::uint32_t value = 0xffffffffu;
      for (unsigned char ch : text) {
        value ^= ch;
        for (int k = 0; k < 8; ++k) value = (value >> 1) ^ (0xedb88320u & (0u - (value & 1u)));
      }
      return ~value;
    };
    const std::uint32_t sum = crc(good);
    const std::string le{static_cast<char>(sum), static_cast<char>(sum >> 8), static_cast<char>(sum >> 16),
                         static_cast<char>(sum >> 24)};
    std::string wrong = le;
    wrong[0] = static_cast<char>(wrong[0] ^ 0x01);
    testing::patch_bytes(zip, le, wrong);
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    const auto extracted = archive->extract(archive->entries().at(0), dir.file("out"));
    ASSERT_FALSE(extracted);
    EXPECT_NE(extracted.error().find("CRC"), std::string::npos) << extracted.error();
    EXPECT_FALSE(fs::exists(dir.file("out")));
  }
  dir.write("not.zip", "plain text, no zip directory");
  EXPECT_FALSE(ZipArchive::open(dir.file("not.zip")));
  EXPECT_FALSE(ZipArchive::open(dir.file("missing.zip")));
}

// A small archive may stand for any amount of data: what one archive unpacks is counted over all
// its entries, and the entry that goes past the cap is refused and leaves no file.
TEST(ZipArchive, WhatItUnpacksInAllIsCapped) {
  constexpr std::uint64_t kCap = 1 << 20;
  struct Case {
    const char* label;
    std::vector<std::size_t> sizes;
    std::size_t refused;  // the index of the refused entry; sizes.size() when none is
  };
  const Case cases[] = {
      {"one entry past the cap", {2u << 20}, 0},
      {"two entries past it together", {600u << 10, 600u << 10}, 1},
      {"exactly the cap", {512u << 10, 512u << 10}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    std::vector<testing::ZipFile> files;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) files.push_back({"f" + std::to_string(i), std::string(c.sizes[i], '\0')});
    const fs::path zip = dir.file("bomb.zip");
    testing::make_zip(zip, files);
    ASSERT_LT(fs::file_size(zip), 64u << 10);
    auto archive = ZipArchive::open(zip, kCap);
    ASSERT_TRUE(archive) << archive.error();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const fs::path out = dir.file("out" + std::to_string(i));
      const auto extracted = archive->extract(archive->entries().at(i), out);
      if (i < c.refused) {
        ASSERT_TRUE(extracted) << extracted.error();
        EXPECT_EQ(fs::file_size(out), c.sizes[i]);
      } else {
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error(), "f" + std::to_string(i) + ": the archive unpacks to more than 1048576 bytes");
        EXPECT_FALSE(fs::exists(out));
        break;
      }
    }
  }
}

TEST(ZipArchive, NameWithNulByteIsUnsafe) {
  testing::TempDir dir;
  const fs::path zip = dir.file("nul.zip");
  testing::make_zip(zip, {{"good", "g"}, {"evilQQname", "x"}});
  testing::patch_bytes(zip, "evilQQname", std::string("evil\0Qname", 10));
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_TRUE(archive->entries()[0].path);
  EXPECT_EQ(archive->entries()[1].name, std::string("evil\0Qname", 10));
  EXPECT_FALSE(archive->entries()[1].path);
}

}  // namespace
}  // namespace tavrel
