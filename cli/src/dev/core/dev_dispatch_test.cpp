#include <gtest/gtest.h>

#include "cli/src/dev/core/dev.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

class DevDispatchTest : public testing::PortalFamilyTest {
 protected:
  DevDispatchTest() : PortalFamilyTest({{"dev", add_dev_grammar, run_dev_command}}) {}
};

// A PC that names no folder for its VMs says which setting is missing, before the catalogue is
// read or a VM is looked for, on each road of the local site.
TEST_F(DevDispatchTest, ASiteRunWithoutAVmFolderNamesTheSettingBeforeAnythingIsRead) {
  sign_in();
  env_.unset("HOME").unset("XDG_CACHE_HOME").unset("LOCALAPPDATA").unset("TAVREL_VM_DIR");
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"dev", "frontend"}},                   // one service
      {{"dev", "tavrelng"}},                   // a product of the catalogue
      {{"dev", "frontend", "--migrations"}},   // a run in the service's environment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto outcome = run(c.args);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, exit_code::kUnexpected);
    EXPECT_EQ(outcome.error().message,
              "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR");
    EXPECT_FALSE(outcome.error().next);
    EXPECT_EQ(out_.text(), "");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(runner_.calls().empty());
  }
}

}  // namespace
}  // namespace tavrel
