// How much memory `dev <service> --target site --exec` holds while its command prints a lot: runs
// `python3 -c` printing 100,000 lines (the first argument gives another count) through the exec
// runner, every line printed and masked as a run does, and prints the peak resident size against
// a baseline measured in the same run: the same command printing 1,000 lines. The record keeps a
// ring of the last 200 lines, so the ratio stays near 1 whatever the count.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/site/site.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

namespace {

// Takes every byte and keeps none: what is measured is the runner, not a buffer of its output.
class Discard final : public Writer {
 public:
  void write(std::string_view) noexcept override {}
};

struct NoHttp final : HttpClientFactory {
  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    return std::unexpected(ClientBuildError{ClientBuildError::Kind::kHttpClient, "no network here"});
  }
};

// The peak resident size in KiB since the last reset.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Lets the next peak be measured from the memory in use now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::strtol(argv[1], nullptr, 10) : bench::sized(100'000L, 2'000L);
  if (lines <= 0) {
    std::fprintf(stderr, "usage: tavrel_dev_exec_bench [LINES]\n");
    return 2;
  }
  testing::EnvBuilder env_builder;
  env_builder.inherit("PATH");
  testing::set_git_identity(env_builder);
  const fs::path checkout = testing::make_project_clone(env_builder, "shop", env_builder.temp().file("shop"));
  fs::create_directories(checkout / ".tavrel");
  std::ofstream(checkout / ".tavrel" / "dev.yaml")
      << "version: 1\nenvironment: lab\nservices:\n  api:\n    port: 18080\n    run: npm start\n";
  const fs::path vm_root = env_builder.temp().file("vms-root");
  fs::create_directories(vm_root / "vms" / "dev1");
  std::ofstream(vm_root / "vms" / "dev1" / "vm.json")
      << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
  env_builder.cwd(checkout);
  testing::FakeHypervisor hv;
  hv.vms["dev1"] = testing::FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};

  auto run = [&](long count) {
    DevArgs args;
    args.service = "api";
    args.target = DevTarget::kSite;
    args.flags.repo_devfile = true;
    args.exec.exec = true;
    args.exec.command = {"python3", "-c", "import sys\nfor i in range(" + std::to_string(count) +
                                              "): print('line', i, 'of the command output')"};
    const Env env = env_builder.build();
    LocalRunner runner(env);
    SystemClock clock;
    NoHttp http;
    Services services{clock, runner, http};
    Discard out_text, err_text;
    Output out(out_text, err_text, false);
    RunContext ctx{out, env, env_builder.config_dir(), services};
    dev_site::SiteRunWorld world;
    world.hypervisor = &hv;
    world.vm_root = vm_root;
    auto outcome = dev_site::run_dev_service(args, ctx, world);
    if (!outcome) std::fprintf(stderr, "the run failed: %s\n", outcome.error().message.c_str());
    return outcome.has_value();
  };

  reset_peak();
  if (!run(1'000)) return 1;
  const long baseline = peak_kib();
  reset_peak();
  if (!run(lines)) return 1;
  const long peak = peak_kib();
  std::printf("exec of 1000 lines: peak %ld KiB\nexec of %ld lines: peak %ld KiB\nratio: %.3f\n", baseline, lines,
              peak, baseline > 0 ? static_cast<double>(peak) / static_cast<double>(baseline) : 0.0);
  return 0;
}
