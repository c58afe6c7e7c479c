/*
 * Checks the embedded pages against the source folder they were built from. Requests are compared
 * with the files on disk byte for byte, the policy with the embedded script hashes, and the
 * table's paths with a walk of the folder. The tests therefore need the source tree at run time.
 */
#include "desktop/src/pages/pages.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "desktop/src/pages/asset_table.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::desktop {
namespace {

// Binary mode keeps line ends as they are on disk, which the comparison of bytes depends on. A
// file that cannot be opened reads as empty.
std::string source_file(const std::string& relative) {
  std::ifstream in(tavrel::testing::source_dir() + "/desktop/ui/" + relative, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Pages, AnswersCarryTheirTypeAndOnlyPagesThePolicy) {
  struct Case {
    std::string path;
    int status;
    std::string type;
    bool policy;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"/index.html", 200, "text/html", true, "index.html"},
      {"/wizard.html?x=1", 200, "text/html", true, "wizard.html"},
      {"/style.css", 200, "text/css", false, "style.css"},
      {"/app.js", 200, "text/javascript", false, "app.js"},
      {"/../CMakeLists.txt", 404, "text/plain", false, ""},
      {"/missing.js", 404, "text/plain", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PageAnswer a = answer_page_request(c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_EQ(a.policy.has_value(), c.policy);
    // The 404 cases name no file, so their body is not compared.
    if (!c.file.empty()) {
      EXPECT_EQ(a.body, source_file(c.file));
    }
  }
}

TEST(Pages, PolicyAdmitsOnlyOwnScriptsAndNoFetching) {
  const std::string policy = content_security_policy();
  EXPECT_NE(policy.find("connect-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(policy.find("form-action 'none'"), std::string::npos);
  // Counting the scripts shows that each has a hash: a ".js" file without one would make the
  // numbers differ.
  std::size_t scripts = 0;
  for (const auto& asset : embedded_assets()) scripts += asset.path.ends_with(".js") ? 1 : 0;
  EXPECT_EQ(embedded_script_hashes().size(), scripts);
  for (auto hash : embedded_script_hashes()) EXPECT_NE(policy.find(hash), std::string::npos);
  // Rules out source words such as 'unsafe-inline' and 'unsafe-eval' in any directive.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
}

// The pages are every file of the front-end folder: a file added there but not to the build's list
// would be missing from the program (its module fails to load), one left in the list after it
// went would fail the build. The page tests and the catalogue tools beside them are no page files.
TEST(Pages, EveryFileOfTheFrontEndFolderIsEmbedded) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(tavrel::testing::source_dir()) / "desktop" / "ui";
  std::set<std::string> files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    // The generic form has forward slashes on every platform, as the table's paths do.
    const std::string relative = fs::relative(it->path(), folder).generic_string();
    if (it->is_directory() && (relative == "tests" || relative == "tools" || relative == "node_modules")) {
      // Keeps the walk out of these folders. The whole relative path is compared, so a "tests"
      // folder deeper down would still be walked.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.insert("/" + relative);
  }
  std::set<std::string> embedded;
  for (const auto& asset : embedded_assets()) embedded.insert(std::string(asset.path));
  // Equal sets show both directions: no file is left out, and no embedded path lacks its file.
  EXPECT_EQ(embedded, files);
  const PageAnswer logo = answer_page_request("/logo.png");
  EXPECT_EQ(logo.status, 200);
  // This type comes from the file's leading bytes, so it also shows that the image was
  // decompressed before it was typed.
  EXPECT_EQ(logo.content_type, "image/png");
  EXPECT_EQ(logo.body, source_file("logo.png"));
}

}  // namespace
}  // namespace tavrel::desktop
