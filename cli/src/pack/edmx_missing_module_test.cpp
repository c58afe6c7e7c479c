// The EDMX loader in a test that has no EDMX module beside it and no build folder to fall back on:
// reading a model fails naming the missing file, every time.

#include <gtest/gtest.h>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/stale_copies.hpp"
#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {
namespace {

TEST(EdmxModule, AMissingModuleFailsOnlyTheRead) {
  set_program_module_fallback({});
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto script = read_ssdl_model("<Edmx/>", "m.edmx", {});
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), "the EDMX module is missing: " +
                                  (running_executable()->parent_path() / "libtavrel_edmx.so").string() +
                                  " is not there: reinstall or update");
  }
}

}  // namespace
}  // namespace tavrel::pack
