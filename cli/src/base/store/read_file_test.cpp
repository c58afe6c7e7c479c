#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/setting_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <type_traits>

#include "testing/file_kinds.hpp"
#include "testing/pasted_command.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Both readers take a regular file whole and name every other case; neither waits on a FIFO
// with no writer, and a file a person names is refused by its kind before anything is read.
TEST(ReadFileTest, ReadsRegularFilesAndNamesEveryOtherCase) {
  testing::TempDir dir;
  dir.write("file", "content");
  dir.write("empty", "");
  dir.mkdir("folder");
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);

  using Reader = std::expected<std::string, FileReadError> (*)(const std::filesystem::path&, std::size_t);
  const struct {
    const char* name;
    Reader read;
  } readers[] = {{"read_file_text", read_file_text}, {"read_named_file_text", read_named_file_text}};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(reader.read(dir.file("file"), 100), "content");
    EXPECT_EQ(reader.read(dir.file("empty"), 100), "");
    EXPECT_EQ(reader.read(dir.file("pipe"), 100).error().error, EINVAL);

    struct Case {
      std::string name;
      std::size_t cap;
      int error;
    } cases[] = {
        {"missing", 100, ENOENT},
        {"folder", 100, EISDIR},
        {"file", 3, EFBIG},
        {"file/below", 100, ENOTDIR},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto read = reader.read(dir.file(c.name), c.cap);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().error, c.error);
      EXPECT_TRUE(read.error().message.starts_with(dir.file(c.name).string() + ": "));
      EXPECT_EQ(read.error().missing(), c.error == ENOENT || c.error == ENOTDIR);
    }
  }
}

TEST(ReadFileTest, ANamedFileIsReadOnlyWhenItIsARegularFile) {
  testing::TempDir dir;
  testing::FileKinds kinds(dir.path(), "text");
  for (const auto& c : kinds.cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_named_file_text(c.path);
    if (!c.kind) {
      EXPECT_EQ(read, "text");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.path.string() + ": " + *c.kind + ", not a regular file");
    EXPECT_FALSE(read.error().missing());
  }
}

// A `PersonPath` comes only from `person_path`, which refuses a name the system would cut short
// at a NUL (opening another file than the one named); what it makes is read as a named file.
static_assert(!std::is_constructible_v<PersonPath, std::filesystem::path>);
static_assert(!std::is_constructible_v<PersonPath, std::string>);

TEST(ReadFileTest, APersonPathIsMadeOnlyOfAWholeName) {
  testing::TempDir dir;
  dir.write("file", "content");
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const auto read = [](const std::filesystem::path& named) -> std::expected<std::string, FileReadError> {
    auto path = person_path(named);
    if (!path) return std::unexpected(path.error());
    return read_named_file_text(*path, 100);
  };
  EXPECT_EQ(read(dir.file("file")), "content");
  EXPECT_EQ(read(dir.file("pipe")).error().message, dir.file("pipe").string() + ": a FIFO, not a regular file");
  // The name cut at its NUL would be "file", which is there.
  const std::string cut = dir.file("file").string() + std::string("\0x", 2);
  for (const auto& refused : {read(cut), read_named_file_text(cut, 100)}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, EINVAL);
  }
}

TEST(ReadSettingFileTest, TrimsTheValueAndNamesVariableAndPathWhenUnreadable) {
  testing::TempDir dir;
  dir.write("token", "  s3cret\r\n");
  dir.write("binary", "\xFF\xFE");
  dir.mkdir("folder");
  EXPECT_EQ(read_setting_file("HOOKS_TOKEN_FILE", dir.file("token")), "s3cret");

  struct Case {
    std::string file;
    std::string kind;
  } cases[] = {
      {"missing", "entity not found"},
      {"folder", "is a directory"},
      {"binary", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto read = read_setting_file("HOOKS_CA_FILE", dir.file(c.file));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, exit_code::kIncomplete);
    EXPECT_EQ(read.error().message, "HOOKS_CA_FILE (" + dir.file(c.file).string() + ") unreadable: " + c.kind);
    EXPECT_FALSE(read.error().next);
  }
}


TEST(SecretFileModeWarningTest, NamesTheModeAndACommandToPaste) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    unsigned mode;
    bool warns;
  };
  // The command is judged by what a shell does with it: names with a space or a quote, and the
  // test's own folder wherever it lies, must come out as one word.
  const Case cases[] = {
      {"owner-only", 0600, false}, {"read-only", 0400, false}, {"group", 0640, true},
      {"others", 0604, true},      {"with space", 0644, true}, {"it's", 0644, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(c.name, "{}", c.mode);
    const auto warning = secret_file_mode_warning(path);
    if (!c.warns) {
      EXPECT_EQ(warning, std::nullopt);
      continue;
    }
    ASSERT_TRUE(warning);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", c.mode);
    const std::string head = path.string() + " can be read by others than its owner (mode " + mode + "): ";
    ASSERT_TRUE(warning->starts_with(head + "chmod 600 ")) << *warning;
    EXPECT_EQ(testing::mode_after_pasting(warning->substr(head.size()), path), 0600) << *warning;
    dir.set_mode(c.name, c.mode);
  }
  // A link is judged by the file it leads to, which is what a read gets.
  std::filesystem::create_symlink(dir.file("group"), dir.file("link"));
  EXPECT_NE(secret_file_mode_warning(dir.file("link")), std::nullopt);
  EXPECT_EQ(secret_file_mode_warning(dir.file("missing")), std::nullopt);
}

}  // namespace
}  // namespace tavrel
