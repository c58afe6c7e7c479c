/*
 * Checks that a file's digest is answered from the record while the file's identity holds, and
 * worked out afresh once the file or the record no longer fits. A true digest cannot show where it
 * came from, so `plant` swaps the recorded one for 64 equal letters, and the tests see which of
 * the two comes back. The first call of each test writes the record that the later steps change or
 * read.
 */
#include "cli/src/services/release/remembered_digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A record that names a file with a digest of other bytes: what a remembered answer looks like.
void plant(const fs::path& record, const fs::path& file, const std::string& digest) {
  std::string text = *read_file_text(record);
  // The blanks on both sides tie the match to the digest field. Only its 64 characters are
  // replaced, so the identity and the path in that line still match the file.
  const auto at = text.find(' ' + *sha256_file_hex(file) + ' ');
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, 64, digest);
  write(record, text);
}

TEST(RememberedDigestTest, ReadsAFileOnceWhileItsIdentityHolds) {
  testing::TempDir dir;
  const fs::path file = dir.file("tavrel"), record = dir.file("cache/file-digests");
  write(file, "the program");
  const auto first = remembered_sha256_file_hex(file, record);
  ASSERT_EQ(first, sha256_file_hex(file));
  // The second answer comes from the record: a planted digest shows that the file was not read.
  const std::string planted(64, 'a');
  plant(record, file, planted);
  EXPECT_EQ(remembered_sha256_file_hex(file, record), planted);
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RememberedDigestTest, AnyChangeOfTheFileOrADamagedRecordReadsTheFileAgain) {
  struct Case {
    const char* name;
    void (*change)(const fs::path& file, const fs::path& record);
  };
  // "THE PROGRAM" has the size of the old text, so only the file's times can give the change away.
  // Cutting 3 bytes takes the final line feed, and a line without one is dropped.
  const Case cases[] = {
      {"new content, same size", [](const fs::path& f, const fs::path&) { write(f, "THE PROGRAM"); }},
      {"replaced by another file", [](const fs::path& f, const fs::path&) {
         // The bytes, and so the true digest, stay the same. The new file exists beside the old
         // one before the rename, so the identity differs and the planted digest must not come
         // back.
         write(fs::path(f) += ".new", "the program");
         fs::rename(fs::path(f) += ".new", f);
       }},
      {"record cut short", [](const fs::path&, const fs::path& r) { fs::resize_file(r, fs::file_size(r) - 3); }},
      {"record is a link", [](const fs::path&, const fs::path& r) {
         fs::rename(r, fs::path(r) += ".real");
         fs::create_symlink(fs::path(r) += ".real", r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir.file("tavrel"), record = dir.file("file-digests");
    write(file, "the program");
    ASSERT_TRUE(remembered_sha256_file_hex(file, record));
    plant(record, file, std::string(64, 'b'));
    c.change(file, record);
    EXPECT_EQ(remembered_sha256_file_hex(file, record), sha256_file_hex(file));
  }
}

TEST(RememberedDigestTest, KeepsSeveralFilesAndNeverAPathWithALineBreak) {
  testing::TempDir dir;
  const fs::path record = dir.file("file-digests");
  // Each later call rewrites the record with its own line first and carries the other files over.
  // The name with a line break still gets its digest but would split a line of the record.
  for (const char* name : {"tavrel", "tavrel-desktop", "with\nbreak"}) {
    write(dir.file(name), name);
    EXPECT_EQ(remembered_sha256_file_hex(dir.file(name), record), sha256_file_hex(dir.file(name)));
  }
  const std::string text = *read_file_text(record);
  EXPECT_NE(text.find(dir.file("tavrel").string() + '\n'), std::string::npos);
  EXPECT_NE(text.find(dir.file("tavrel-desktop").string() + '\n'), std::string::npos);
  EXPECT_EQ(text.find("with"), std::string::npos);
  EXPECT_FALSE(remembered_sha256_file_hex(dir.file("missing"), record));
}

}  // namespace
}  // namespace tavrel
