// A person's product run as they start it: the built `tavrel dev shop --target site
// --repo-devfile --run --json`, as a process, over three services that each print 100k lines and
// then listen on their port until stopped, against the fake virsh. The run must get ready, stop
// on "stop" with exit 0, and its records must account for every line of the three. Memory: the
// run's peak RSS with 100k lines each against 1k lines each (at most 1.1x). Reading: the run's own
// processor time for 3x100k lines over 3x1k, against plain `sed` with one substitution over the
// same lines (at most 1.3x).

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dev_lab.hpp"
#include "testing/loopback_server.hpp"

namespace {

using namespace tavrel;
constexpr int kServices = 3;

struct RunFigures {
  double cpu = 0;
  long rss_kib = 0;
};

// The guest's answers to the product's connect batch (Traefik and a route each) and its release.
nlohmann::json product_rules() {
  std::string connect = "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n";
  std::string release;
  for (int i = 0; i < kServices; ++i) {
    connect += "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-svc" + std::to_string(i) + ".yml|\nstep|route:" +
               std::to_string(i) + "|ok|9|\n";
    release += "dev-site|released|true|\nstep|release:" + std::to_string(i) + "|ok|3|\n";
  }
  return nlohmann::json::array({{{"marker", "# tavrel dev: a batch of steps"}, {"answer", connect}, {"times", 1}},
                                {{"marker", "# tavrel dev: a batch of steps"}, {"answer", release}}});
}

std::optional<RunFigures> run_product(bench::ServiceScripts& scripts, long lines) {
  std::string devfile = "version: 1\nenvironment: shop\nservices:\n";
  for (int i = 0; i < kServices; ++i) {
    const int port = testing::free_tcp_port();
    devfile += "  svc" + std::to_string(i) + ":\n    port: " + std::to_string(port) + "\n    run: " +
               bench::devfile_run(scripts.write(port, bench::lines_body(lines) + bench::kExecListen + "\n")) +
               "\n    routes:\n      - path: /svc" + std::to_string(i) + "\n";
  }
  bench::SiteLab lab(devfile, product_rules());
  lab.env().set("TAVREL_CATALOG", "builtin");
  bench::DevRun run({"dev", "shop", "--target", "site", "--repo-devfile", "--run", "--json"}, lab.env().build());
  if (!run.wait_for("\"dev.ready\"")) {
    std::fprintf(stderr, "the product run did not get ready:\n%s", run.said().c_str());
    return std::nullopt;
  }
  // Long enough for every line to be read; a small run waits only until the records hold them all.
  std::this_thread::sleep_for(bench::sized(std::chrono::seconds(3), std::chrono::seconds(0)));
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       bench::log_lines(run.records()).first < kServices * lines && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunFigures figures;
  figures.cpu = bench::own_cpu_seconds(run.pid()).value_or(0);
  figures.rss_kib = bench::peak_rss_kib(run.pid()).value_or(0);
  (void)run.say("stop\n");
  if (!run.finish()) {
    std::fprintf(stderr, "the product run did not end with exit 0 on its stop:\n%s", run.said().c_str());
    return std::nullopt;
  }
  const auto [counted, last] = bench::log_lines(run.records());
  if (counted != kServices * lines) {
    std::fprintf(stderr, "the product run's records hold %ld of %ld lines (the last: %s)\n", counted, kServices * lines,
                 last.c_str());
    return std::nullopt;
  }
  return figures;
}

}  // namespace

int main() {
  bench::ServiceScripts scripts;
  const auto small = run_product(scripts, 1'000);
  const long many = bench::sized(100'000L, 5'000L);
  const auto large = run_product(scripts, many);
  if (!small || !large) return 1;
  const auto sed_one = scripts.sed_cpu_over(many, 1'000, bench::sized(5, 1));
  if (!sed_one) {
    std::fprintf(stderr, "sed failed\n");
    return 1;
  }
  const double sed = kServices * *sed_one;
  const double rss_ratio = static_cast<double>(large->rss_kib) / static_cast<double>(small->rss_kib);
  std::printf("rss: the run's peak %ld KiB with 3x%ld lines, %ld KiB with 3x1k: %.3fx (at most 1.1x)\n", large->rss_kib,
              many, small->rss_kib, rss_ratio);
  const double run = large->cpu - small->cpu;
  // A small run's lines can cost sed less than the clock of its processor time tells apart.
  if (sed <= 0)
    std::printf("reading: the run's own processor time for 3x%ld lines over 3x1k %.3f s; sed's too small to time "
                "at this size: no ratio\n",
                many, run);
  else
    std::printf("reading: the run's own processor time for 3x%ld lines over 3x1k %.3f s, sed %.3f s: %.3fx (at most 1.3x)\n",
                many, run, sed, run / sed);
  return 0;
}
