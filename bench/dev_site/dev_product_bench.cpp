// A product run's output: three services each printing 100k lines, read, masked and relayed by
// the product run's own supervision until every service ended. Memory: peak RSS with 100k lines
// each against 1k lines each (at most 1.1x). Time: the run against the same three programs, each
// piped through `sed -u` with the same substitution into /dev/null, side by side (at most 1.3x).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/product/product_supervise.hpp"

namespace {

constexpr const char* kSecret = "secretvalue12";
constexpr int kServices = 3;

std::string lines_program(long lines) {
  return "yes 'a line of ordinary service output, long enough to be typical' | head -n " + std::to_string(lines - 1) +
         "; echo 'token " + kSecret + "'";
}

// The product run over three services printing `lines` lines each; true when it ended as
// expected (every service ended on its own).
bool run_product(long lines) {
  using namespace tavrel;
  using namespace tavrel::dev_product;
  SystemClock clock;
  std::vector<ProductRunService> services;
  std::vector<ChildSpec> launches;
  for (int i = 0; i < kServices; ++i) {
    services.push_back({"svc" + std::to_string(i), static_cast<std::uint16_t>(9000 + i), {}});
    ChildSpec launch;
    launch.program = "sh";
    launch.args = {"-c", lines_program(lines)};
    launch.env = Env::from_process().vars();
    launches.push_back(std::move(launch));
  }
  DiscardWriter out, err;
  Output output(out, err, true);
  ProductRun run = new_product_run(services, {}, Redactor({kSecret}), clock);
  ProductWorld world;
  world.clock = &clock;
  world.port_open = [](std::uint16_t) { return true; };
  world.spawn = [](const ChildSpec& launch, std::string& error) { return spawn_supervised_child(launch, error); };
  world.stop_requested = [] { return false; };
  auto outcome = run_product_services(run, output, launches, world);
  return outcome && outcome->message.starts_with("every service ended") && run.lines_taken == static_cast<std::uint64_t>(kServices * lines);
}

double seconds_of(bool (*work)(long), long lines, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = work(lines);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool sed_baseline(long lines) {
  std::string script;
  for (int i = 0; i < kServices; ++i)
    script += "(" + lines_program(lines) + ") | sed -u 's/" + kSecret + "/***/' > /dev/null & ";
  script += "wait";
  return std::system(script.c_str()) == 0;
}

long peak_rss_of(const char* self, long lines) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "--run", std::to_string(lines).c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--run") return run_product(std::atol(argv[2])) ? 0 : 1;
  const long small = peak_rss_of(argv[0], 1'000);
  const long large = peak_rss_of(argv[0], 100'000);
  const double rss_ratio = static_cast<double>(large) / static_cast<double>(small);
  std::printf("rss: %ld KiB with 3x100k lines, %ld KiB with 3x1k: %.3fx (at most 1.1x)\n", large, small, rss_ratio);

  bool run_ok = false;
  bool sed_ok = false;
  const double sed = seconds_of(sed_baseline, 100'000, sed_ok);
  const double run = seconds_of(run_product, 100'000, run_ok);
  const double time_ratio = run / sed;
  std::printf("time: %.3f s for the run, %.3f s through sed -u: %.3fx (at most 1.3x)%s\n", run, sed, time_ratio,
              run_ok && sed_ok ? "" : " (a run did not end as expected)");
  return rss_ratio <= 1.1 && time_ratio <= 1.3 && run_ok && sed_ok ? 0 : 1;
}
