// The EDMX loader built into a test that has no EDMX module beside it and no build path to fall
// back on: reading a model fails with the reason, every time.

#include <gtest/gtest.h>

#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {
namespace {

TEST(EdmxModule, AMissingModuleFailsOnlyTheRead) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto script = read_ssdl_model("<Edmx/>", "m.edmx", {});
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), "the EDMX module could not be loaded: libtavrel_edmx.so not found beside the program");
  }
}

}  // namespace
}  // namespace tavrel::pack
