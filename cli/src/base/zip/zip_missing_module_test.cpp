// The reader built into a test that has no zip module beside it and no build path to fall back
// on: opening an archive fails with the reason, and nothing before that needed the module.

#include <gtest/gtest.h>

#include "cli/src/base/zip/zip_reader.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_fixture.hpp"

namespace tavrel {
namespace {

TEST(ZipModule, AMissingModuleFailsOnlyTheOpen) {
  testing::TempDir dir;
  const auto zip = dir.file("a.zip");
  testing::make_zip(zip, {{"f", "data"}});
  EXPECT_TRUE(zip_entry_path("sub/file"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto archive = ZipArchive::open(zip);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), "the zip module could not be loaded: libtavrel_zip.so not found beside the program");
  }
}

}  // namespace
}  // namespace tavrel
