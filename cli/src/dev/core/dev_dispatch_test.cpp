#include <gtest/gtest.h>

#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/core/lab_recipe.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

class DevDispatchTest : public testing::PortalFamilyTest {
 protected:
  DevDispatchTest() : PortalFamilyTest({{"dev", add_dev_grammar, run_dev_command}}) {}
};

// An environment's route takes the id and the service (a devfile's name, which a checkout may
// hold) each as one segment; a value that would leave its segment is refused, nothing built.
TEST(DevRoutePath, EachValueIsOneSegmentOrTheRouteIsRefused) {
  EXPECT_EQ(dev_core::route_path("u-main", "web api"), "/api/dev/environments/u-main/routes/web%20api");
  EXPECT_EQ(dev_core::route_path("u-main", "a%2F.."), "/api/dev/environments/u-main/routes/a%252F..");
  EXPECT_EQ(dev_core::route_path("u-main", "a/b"), "/api/dev/environments/u-main/routes/a%2Fb");
  EXPECT_EQ(dev_core::route_path("u-main?x", "web\nHost: x"), "/api/dev/environments/u-main%3Fx/routes/web%0AHost%3A%20x");
  struct Case {
    std::string id, service, value, what;
  };
  const Case cases[] = {{"u-main", "..", "..", "service"},
                        {"u-main", "", "", "service"},
                        {"..", "web", "..", "environment id"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto path = dev_core::route_path(c.id, c.service);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code, 2);
    EXPECT_TRUE(path.error().message.starts_with(tavrel::quoted(c.value) + " is not a usable " + c.what + ":"))
        << path.error().message;
  }
}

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
