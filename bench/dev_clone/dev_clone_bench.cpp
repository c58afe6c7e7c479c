// `dev --clone` against git itself, both measured in the same run: a fresh clone of a 5,000-file
// repository through the clone step against the same git commands run directly, and the reuse
// of that checkout against the git calls the reuse makes. Prints both ratios.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/clone/clone.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

namespace {

// The mean seconds of `a` and of `b`, taken in turns so that a change of the machine's load
// falls on both; `before` runs ahead of each, untimed. None when a run fails.
std::optional<std::pair<double, double>> paired_seconds(const std::function<void()>& before, const std::function<bool()>& a,
                                         const std::function<bool()>& b, int rounds) {
  double total[2] = {0, 0};
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 2; ++k) {
      before();
      const auto start = std::chrono::steady_clock::now();
      if (!(k == 0 ? a : b)()) return std::nullopt;
      total[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  return std::pair{total[0] / rounds, total[1] / rounds};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int main() {
  testing::TempDir dir("dev-clone-bench");
  const fs::path work = dir.mkdir("work");
  for (int i = 0; i < 5000; ++i) {
    const fs::path file = work / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "file " << i << "\n";
  }
  const fs::path bare = dir.file("served/shop-web.git");
  const std::string git_env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + quoted(dir.file("home").string()) + " ";
  const std::string make = "cd " + quoted(work.string()) + " && git init -q -b main && git add -A && " +
                           "git -c user.name=b -c user.email=b@b commit -qm first && git init -q --bare -b main " +
                           quoted(bare.string()) + " && git push -q " + quoted(bare.string()) + " HEAD:main";
  if (std::system((git_env + "sh -c " + quoted(make)).c_str()) != 0) return 1;

  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  gitlab.serve_repository("lab/shop/shop-web", bare);
  gitlab.require_basic_auth("ann", "secret-password");
  fs::create_directories(dir.file("home"));
  std::ofstream(dir.file("home/.gitconfig")) << "[http]\n\tsslCAInfo = " << ca.ca_path().string() << "\n";

  const std::string path = testing::source_dir() + "/testing/fake_programs/git_credential_manager:/usr/bin:/bin";
  const Env env({{"PATH", path},
                 {"HOME", dir.file("home").string()},
                 {"GIT_CONFIG_NOSYSTEM", "1"},
                 {std::string(dev_clone::kServiceUrlVariable), server.url()}},
                dir.path().string());
  LocalRunner runner(env);
  DiscardWriter discard;
  Output out(discard, discard, true);
  devkit::AppManifest app;
  app.app = "shop";
  app.repository = "lab/shop/shop-web";
  devkit::DevFile recipe;
  recipe.clone = "https://gitlab.com/lab/shop/shop-web.git";
  recipe.services["web"] = {};
  app.dev = recipe;
  const std::vector<devkit::AppManifest> catalogue = {app};
  const fs::path checkout = dir.file("home/src/shop-web");
  const std::string url = server.url() + "/lab/shop/shop-web.git";

  // The same git commands the clone step runs, from a shell: the clone, then its two checks.
  const std::string prefix = "env -i PATH=" + quoted(path) + " " + git_env +
                             "git -c credential.helper= -c credential.helper=manager -c core.askPass= ";
  const std::string direct_clone = prefix + "clone --quiet -- " + quoted(url) + " " + quoted(checkout.string()) +
                                   " && " + prefix + "-C " + quoted(checkout.string()) +
                                   " rev-parse --verify HEAD >/dev/null && " + prefix + "-C " +
                                   quoted(checkout.string()) + " remote get-url origin >/dev/null";
  const std::string direct_reuse = prefix + "-C " + quoted(checkout.string()) + " remote get-url origin >/dev/null && " +
                                   prefix + "-C " + quoted(checkout.string()) + " rev-parse --verify HEAD >/dev/null";
  auto remove = [&] { fs::remove_all(checkout); };
  auto step = [&] { return dev_clone::clone_product_repository(out, env, runner, catalogue, "shop", std::nullopt).has_value(); };
  auto shell = [](const std::string& line) {
    return [line] {
      const bool ok = std::system(line.c_str()) == 0;
      if (!ok) std::fprintf(stderr, "%s\n", line.c_str());
      return ok;
    };
  };

  const auto clone_times = paired_seconds(remove, step, shell(direct_clone), 8);
  const auto reuse_times = clone_times ? paired_seconds([] {}, step, shell(direct_reuse), 100) : std::nullopt;
  if (!reuse_times) {
    std::fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const auto [cloned, cloned_direct] = *clone_times;
  const auto [reused, reused_direct] = *reuse_times;
  std::printf("clone of 5000 files: %.3f s, git alone %.3f s, ratio %.2f (limit 1.10)\n", cloned, cloned_direct,
              cloned / cloned_direct);
  std::printf("reuse of the checkout: %.4f s, its git calls %.4f s, ratio %.2f (limit 1.20)\n", reused, reused_direct,
              reused / reused_direct);
  return 0;
}
