// A path inside a folder the program does not own: links that lead out are refused by the step
// that leads out.

#include "cli/src/base/store/inside_folder.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {
namespace fs = std::filesystem;

// Runs a table of paths that leave a checkout through `resolve_inside`, each on real folders and
// symbolic links in a temporary directory, and expects the same kind of refusal for all. The
// folder outside is shared by the cases and has to stay empty throughout.
TEST(InsideFolderTest, RefusesEveryRoadOutAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link (in the checkout) -> target
    std::string relative;
  };
  testing::TempDir dir;
  const fs::path outside = dir.mkdir("outside");
  const std::string out = outside.string();
  // In the chained case `a` resolves to `real` first, so the next step is looked up as real/b, and
  // that link is the one that leads out.
  const std::vector<Case> cases{
      {"a folder link to an absolute path", {{"config", out}}, "config/app.json"},
      {"a folder link that climbs", {{"config", "../outside"}}, "config/app.json"},
      {"the file itself a link", {{"config/app.json", out + "/app.json"}}, "config/app.json"},
      {"a link inside leading to a link out", {{"a", "real"}, {"real/b", out}}, "a/b/app.json"},
      {"a link that leads nowhere", {{"config", out + "/missing"}}, "config/app.json"},
      {"a link to the checkout's parent", {{"config", ".."}}, "config/outside/app.json"},
      {"a path that climbs", {}, "../outside/app.json"},
      {"an absolute path", {}, out + "/app.json"},
  };
  // A checkout of its own for each case keeps the links of one from affecting the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path root = dir.mkdir("checkout" + std::to_string(i));
    dir.mkdir("checkout" + std::to_string(i) + "/real");
    dir.mkdir("checkout" + std::to_string(i) + "/config");
    for (const auto& [link, target] : c.links) {
      // Clears the empty `config` folder where the link takes its name; for config/app.json there
      // is nothing to remove and the folder stays as the link's parent.
      fs::remove(root / link);
      fs::create_symlink(target, root / link);
    }
    auto written = resolve_inside(root, c.relative);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code, exit_code::kIncomplete);
    EXPECT_TRUE(written.error().message.starts_with(fs::path(c.relative).generic_string() + " is not written: "))
        << written.error().message;
    EXPECT_TRUE(fs::is_empty(outside)) << "something was made outside the checkout";
  }
}

}  // namespace
}  // namespace tavrel
