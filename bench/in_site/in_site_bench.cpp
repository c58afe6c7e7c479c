// The in-site folder scan against `find` over the same 20,000-file tree, both measured in the
// same run and in turns, and the check that a cycle over the unchanged tree sends nothing.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/src/dev/in_site/in_site.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

int main() {
  testing::TempDir dir("in-site-bench");
  const fs::path tree = dir.mkdir("web");
  for (int i = 0; i < 20000; ++i) {
    const fs::path file = tree / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".js");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "export const n = " << i << ";\n";
  }
  const std::string find = "find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null";

  constexpr int kRounds = 10;
  double scan_total = 0, find_total = 0;
  in_site::FolderSnapshot last;
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto snapshot = in_site::scan_local_tree(tree);
    scan_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!snapshot || snapshot->size() != 20000) {
      std::fprintf(stderr, "the scan failed or missed files\n");
      return 1;
    }
    if (i > 0 && !in_site::snapshot_changes(last, *snapshot).empty()) {
      std::fprintf(stderr, "a cycle over the unchanged tree would send something\n");
      return 1;
    }
    last = std::move(*snapshot);
    start = std::chrono::steady_clock::now();
    if (std::system(find.c_str()) != 0) {
      std::fprintf(stderr, "find failed (package findutils)\n");
      return 1;
    }
    find_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double scan = scan_total / kRounds, direct = find_total / kRounds;
  std::printf("scan of 20000 files: %.4f s, find %.4f s, ratio %.2f (limit 1.20)\n", scan, direct, scan / direct);
  std::printf("unchanged cycle: nothing to send\n");
  return scan / direct <= 1.2 ? 0 : 1;
}
