// A current rerun of an npm dependency against the bare listing and digest it cannot do
// without, both measured in the same run; prints the ratio (it should stay within 1.2x).
// in-process-bench: no command runs the dependency step alone. It runs inside `tavrel dev
// <service> --exec` or `--run`, after the catalogue, the toolchain and the VM's connection, and
// only for a catalogue app (the toolchain pins are the app's), whose recipe also asks the lab's
// npm proxy; a current check costs about 6 ms there, under the noise of the rest of such a run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/run_quiet.hpp"
#include "bench/lib/shell_line.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tavrel;
using namespace tavrel::dev_deps;

namespace {

// Plays npm ci once; any later installer or probe is a fault of the rerun.
class CountingInstallers final : public InstallerRunner {
 public:
  std::optional<InstallerFailure> run_installer(std::string_view, const std::vector<std::string>&, const fs::path& cwd,
                                                const fs::path&, const EnvPairs&) override {
    ++started;
    fs::create_directories(cwd / "node_modules");
    std::ofstream(cwd / "node_modules" / ".package-lock.json") << "{}";
    return std::nullopt;
  }
  std::optional<std::string> capture_tool_output(std::string_view, const std::vector<std::string>& args,
                                                 const fs::path&) override {
    ++started;
    return args[args.size() - 2] == "node" ? "v20.1.0\n" : "10.2.0\n";
  }
  std::expected<PythonIdentity, CommandError> guard_venv_python(const fs::path&, const fs::path&,
                                                                const std::optional<std::vector<std::string>>&) override {
    return std::unexpected(new_command_error(1, "no Python here"));
  }
  int started = 0;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The median seconds of `a` and of `b`, run in turns so that a burst of load on a shared
// machine falls on both alike.
std::pair<double, double> median_seconds(const std::function<void()>& a, const std::function<void()>& b, int rounds) {
  std::vector<double> as, bs;
  auto time = [](const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < rounds; ++i) {
    as.push_back(time(a));
    bs.push_back(time(b));
  }
  std::sort(as.begin(), as.end());
  std::sort(bs.begin(), bs.end());
  return {as[as.size() / 2], bs[bs.size() / 2]};
}

}  // namespace

int main() {
  testing::TempDir dir("dev-deps-bench");
  const fs::path repo = dir.mkdir("repo");
  for (int i = 0; i < bench::sized(2000, 20); ++i)
    write(repo / "web" / "src" / ("d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".js"),
          "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
  write(repo / "web/package.json", R"({"name":"web","version":"1.0.0"})");
  write(repo / "web/package-lock.json", R"({"name":"web","lockfileVersion":3,"packages":{}})");
  write(repo / ".gitignore", "node_modules/\n");
  const auto sources_written = std::chrono::steady_clock::now();
  for (const std::vector<std::string>& git : {std::vector<std::string>{"git", "-C", repo.string(), "init", "-q"},
                                              {"git", "-C", repo.string(), "add", "-A"},
                                              {"git", "-C", repo.string(), "-c", "user.name=b", "-c", "user.email=b@b",
                                               "commit", "-qm", "first"}})
    if (bench::run_quiet(git) != 0) return 1;
  Env::Vars vars{{"PATH", "/usr/bin:/bin"}, {"XDG_CACHE_HOME", dir.file("cache").string()},
                 {"HOME", dir.file("home").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  vars["MISE_DATA_DIR"] = dir.file("mise").string();
  fs::create_directories(dir.file("mise/installs/node/20.1.0"));
  fs::create_directories(dir.file("mise/installs/npm/10.2.0"));
  const Env env(vars, repo.string());
  LocalRunner runner(env);
  DiscardWriter discard;
  Output out(discard, discard, true);
  CountingInstallers installers;
  InstallRequest request{repo, {devkit::Dependency{"web", {"npm", "ci"}, false}}, {std::vector<std::string>{"node@20.1.0", "npm@10.2.0"}, {}}, false};
  if (!install_service_dependencies(out, env, runner, installers, request)) return 1;
  for (int i = 0; i < bench::sized(30000, 300); ++i)
    write(repo / "web/node_modules" / ("p" + std::to_string(i % 300)) / ("m" + std::to_string(i) + ".js"), "x\n");
  // A rerun meets a checkout whose files were not changed in the last moments: the content key
  // is remembered only for files older than two seconds, so the checkout is let age past that
  // and one rerun remembers it before the timed ones.
  std::this_thread::sleep_until(sources_written + std::chrono::milliseconds(2'100));
  if (!install_service_dependencies(out, env, runner, installers, request)) return 1;
  const int before = installers.started;
  const auto bare = bench::shell_command(
      "cd \"$1\" && git ls-files -z --cached --others --exclude-standard -- web | sha256sum >/dev/null", {repo.string()});
  const auto [rerun, direct] = median_seconds(
      [&] {
        if (!install_service_dependencies(out, env, runner, installers, request)) std::exit(1);
      },
      [&] {
        if (bench::run_quiet(bare) != 0) std::exit(1);
      },
      bench::sized(31, 1));
  if (installers.started != before) {
    std::printf("a current rerun started %d installer or probe runs\n", installers.started - before);
    return 1;
  }
  const double ratio = rerun / direct;
  std::printf("current rerun %.1f ms, git ls-files | sha256sum %.1f ms\n", rerun * 1000, direct * 1000);
  std::printf("ratio %.3f (limit 1.2): %s\n", ratio, ratio <= 1.2 ? "ok" : "over");
  return 0;
}
