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

#include "bench/lib/bench_size.hpp"
#include "bench/lib/run_quiet.hpp"
#include "bench/lib/shell_line.hpp"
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

}  // namespace

int main() {
  testing::EnvBuilder env_builder;
  const testing::TempDir& dir = env_builder.temp();
  const fs::path work = dir.mkdir("work");
  const int files = bench::sized(5000, 50);
  for (int i = 0; i < files; ++i) {
    const fs::path file = work / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "file " << i << "\n";
  }
  const fs::path home = env_builder.home();
  const fs::path bare = dir.file("served/tavrelng.git");
  // git as the bench's own commands run it: no system configuration, the bench's home.
  const std::vector<std::string> git_env = {"env", "GIT_CONFIG_NOSYSTEM=1", "HOME=" + home.string(), "git"};
  auto git_in = [&](const fs::path& where, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", where.string()});
    args.insert(args.begin(), git_env.begin(), git_env.end());
    return bench::run_quiet(args) == 0;
  };
  if (!git_in(work, {"init", "-q", "-b", "main"}) || !git_in(work, {"add", "-A"}) ||
      !git_in(work, {"-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "first"}) ||
      !git_in(work, {"init", "-q", "--bare", "-b", "main", bare.string()}) ||
      !git_in(work, {"push", "-q", bare.string(), "HEAD:main"}))
    return 1;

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

  // The same git commands the clone runs, typed at a shell one after another: the clone, then its
  // two checks. The paths reach the shell as its positional parameters.
  const std::string git =
      "env -i PATH=\"$1\" GIT_CONFIG_NOSYSTEM=1 HOME=\"$2\" git -c credential.helper= -c credential.helper=manager "
      "-c core.askPass=";
  const auto direct_clone = bench::shell_command(git + " clone --quiet -- \"$3\" \"$4\" && " + git +
                                                     " -C \"$4\" rev-parse --verify HEAD >/dev/null && " + git +
                                                     " -C \"$4\" remote get-url origin >/dev/null",
                                                 {path, home.string(), url, checkout.string()});
  const auto direct_reuse = bench::shell_command(git + " -C \"$4\" remote get-url origin >/dev/null && " + git +
                                                     " -C \"$4\" rev-parse --verify HEAD >/dev/null",
                                                 {path, home.string(), url, checkout.string()});
  auto remove = [&] { fs::remove_all(checkout); };
  auto dev = [&] {
    const testing::ProgramResult run =
        testing::run_tavrel({"dev", "frontend", "--clone", "--json"}, env, {}, std::chrono::minutes(2));
    const bool ok = run.exit_code == 0 && fs::exists(checkout / "d7" / "f7.txt");
    if (!ok) std::fprintf(stderr, "tavrel dev frontend --clone: exit %d\n%s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
    return ok;
  };
  auto direct = [](const std::vector<std::string>& command) {
    return [command] {
      const bool ok = bench::run_quiet(command) == 0;
      if (!ok) std::fprintf(stderr, "the git commands by hand failed: %s\n", command[2].c_str());
      return ok;
    };
  };

  const auto clone_times = paired_seconds(remove, dev, direct(direct_clone), bench::sized(8, 1));
  const auto reuse_times =
      clone_times ? paired_seconds([] {}, dev, direct(direct_reuse), bench::sized(100, 2)) : std::nullopt;
  if (!reuse_times) {
    std::fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const auto [cloned, cloned_direct] = *clone_times;
  const auto [reused, reused_direct] = *reuse_times;
  const double clone_ratio = cloned / cloned_direct;
  const double reuse_ratio = reused / reused_direct;
  std::printf("clone of %d files: tavrel dev --clone %.3f s, git alone %.3f s, ratio %.2f (limit 1.10)%s\n", files, cloned,
              cloned_direct, clone_ratio, clone_ratio > 1.10 ? " MISSED" : "");
  std::printf("reuse of the checkout: tavrel dev --clone %.4f s, its git calls %.4f s, ratio %.2f (limit 1.20)%s\n",
              reused, reused_direct, reuse_ratio, reuse_ratio > 1.20 ? " MISSED" : "");
  return 0;
}
