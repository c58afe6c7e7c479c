// `tavrel dev frontend --clone` against git itself, both started as processes and measured in
// the same run: a fresh clone of a 5,000-file repository served by the fake GitLab over loopback
// HTTPS, through the built program, against the same git commands run directly; and the rerun
// that reuses that checkout against the git calls the reuse makes. Prints both ratios, with MISSED
// after one over its aim; a run that fails fails the bench.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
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
  testing::EnvBuilder env_builder;
  const testing::TempDir& dir = env_builder.temp();
  const fs::path work = dir.mkdir("work");
  for (int i = 0; i < 5000; ++i) {
    const fs::path file = work / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "file " << i << "\n";
  }
  const fs::path home = env_builder.home();
  const fs::path bare = dir.file("served/tavrelng.git");
  const std::string git_env = "GIT_CONFIG_NOSYSTEM=1 HOME=" + quoted(home.string()) + " ";
  const std::string make = "cd " + quoted(work.string()) + " && git init -q -b main && git add -A && " +
                           "git -c user.name=b -c user.email=b@b commit -qm first && git init -q --bare -b main " +
                           quoted(bare.string()) + " && git push -q " + quoted(bare.string()) + " HEAD:main";
  if (std::system((git_env + "sh -c " + quoted(make)).c_str()) != 0) return 1;

  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  // The built-in catalogue's frontend lives in lab/tavrelng/tavrelng.
  gitlab.serve_repository("lab/tavrelng/tavrelng", bare);
  gitlab.require_basic_auth("ann", "secret-password");
  std::ofstream(home / ".gitconfig") << "[http]\n\tsslCAInfo = " << ca.ca_path().string() << "\n";

  const std::string path = testing::source_dir() + "/testing/fake_programs/git_credential_manager:/usr/bin:/bin";
  env_builder.set("PATH", path)
      .set("GIT_CONFIG_NOSYSTEM", "1")
      .set("TAVREL_CATALOG", "builtin")
      .set("TAVREL_NO_ERROR_REPORTS", "1")
      .set("TAVREL_PUBLIC_GITLAB_URL", server.url());
  const Env env = env_builder.build();
  const fs::path checkout = home / "src" / "tavrelng";
  const std::string url = server.url() + "/lab/tavrelng/tavrelng.git";

  // The same git commands the clone runs, from a shell: the clone, then its two checks.
  const std::string prefix = "env -i PATH=" + quoted(path) + " " + git_env +
                             "git -c credential.helper= -c credential.helper=manager -c core.askPass= ";
  const std::string direct_clone = prefix + "clone --quiet -- " + quoted(url) + " " + quoted(checkout.string()) +
                                   " && " + prefix + "-C " + quoted(checkout.string()) +
                                   " rev-parse --verify HEAD >/dev/null && " + prefix + "-C " +
                                   quoted(checkout.string()) + " remote get-url origin >/dev/null";
  const std::string direct_reuse = prefix + "-C " + quoted(checkout.string()) + " remote get-url origin >/dev/null && " +
                                   prefix + "-C " + quoted(checkout.string()) + " rev-parse --verify HEAD >/dev/null";
  auto remove = [&] { fs::remove_all(checkout); };
  auto dev = [&] {
    const testing::ProgramResult run =
        testing::run_tavrel({"dev", "frontend", "--clone", "--json"}, env, {}, std::chrono::minutes(2));
    const bool ok = run.exit_code == 0 && fs::exists(checkout / "d7" / "f7.txt");
    if (!ok) std::fprintf(stderr, "tavrel dev frontend --clone: exit %d\n%s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
    return ok;
  };
  auto shell = [](const std::string& line) {
    return [line] {
      const bool ok = std::system(line.c_str()) == 0;
      if (!ok) std::fprintf(stderr, "%s\n", line.c_str());
      return ok;
    };
  };

  const auto clone_times = paired_seconds(remove, dev, shell(direct_clone), 8);
  const auto reuse_times = clone_times ? paired_seconds([] {}, dev, shell(direct_reuse), 100) : std::nullopt;
  if (!reuse_times) {
    std::fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const auto [cloned, cloned_direct] = *clone_times;
  const auto [reused, reused_direct] = *reuse_times;
  const double clone_ratio = cloned / cloned_direct;
  const double reuse_ratio = reused / reused_direct;
  std::printf("clone of 5000 files: tavrel dev --clone %.3f s, git alone %.3f s, ratio %.2f (limit 1.10)%s\n", cloned,
              cloned_direct, clone_ratio, clone_ratio > 1.10 ? " MISSED" : "");
  std::printf("reuse of the checkout: tavrel dev --clone %.4f s, its git calls %.4f s, ratio %.2f (limit 1.20)%s\n",
              reused, reused_direct, reuse_ratio, reuse_ratio > 1.20 ? " MISSED" : "");
  return 0;
}
