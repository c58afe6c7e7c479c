// The reader in a test that has no zip module beside it and no build folder to fall back on:
// opening an archive fails naming the missing file, and nothing before that needed the module.

#include <gtest/gtest.h>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/base/zip/zip_reader.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_fixture.hpp"

namespace tavrel {
namespace {

TEST(ZipModule, AMissingModuleFailsOnlyTheOpen) {
  set_program_module_fallback({});
  testing::TempDir dir;
  const auto zip = dir.file("a.zip");
  testing::make_zip(zip, {{"f", "data"}});
  EXPECT_TRUE(zip_entry_path("sub/file"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto archive = ZipArchive::open(zip);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error(), "the zip module is missing: " +
                                   (running_executable()->parent_path() / "libtavrel_zip.so").string() +
                                   " is not there: reinstall or update");
  }
}

}  // namespace
}  // namespace tavrel
