// The main watch (`tavrel ops main-watch`, the built program as a process) reading 100 pipelines
// of 100 jobs each through the fake glab (against the kit's
// fake GitLab on loopback), against a shell loop that runs the same glab calls one after
// another, measured in the same run. Aim: at most 1.2x. Run by hand:
// build/bench/main_watch/tavrel_main_watch_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace {

const int kPipelines = tavrel::bench::sized(100, 3);
const int kJobs = tavrel::bench::sized(100, 5);

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : tavrel::bench::sized(3, 1);
  tavrel::testing::LoopbackServer server;
  tavrel::testing::FakeGitlab gitlab(server);
  const std::string project = "lab/infra";
  for (int p = kPipelines; p >= 1; --p) {
    gitlab.add_pipeline(project, {{"id", p}, {"web_url", "https://gl/p/" + std::to_string(p)}});
    for (int j = 0; j < kJobs; ++j)
      gitlab.add_job(project, static_cast<std::uint64_t>(p),
                     {{"id", p * 1000 + j}, {"name", "job-" + std::to_string(j)}, {"status", "success"}}, "");
  }
  tavrel::testing::TempDir dir("main-watch-bench");
  auto vars = tavrel::Env::from_process().vars();
  vars["PATH"] = tavrel::testing::source_dir() + "/testing/fake_programs/watches:" + vars["PATH"];
  vars["FAKE_GLAB_URL"] = server.url();
  vars["FAKE_GLAB_LOG"] = dir.file("glab.log").string();
  vars["DISK_WATCH_PROJECT"] = project;
  // The watch's lock lives in a runtime folder of the bench's own.
  const auto runtime = dir.mkdir("runtime");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  vars["XDG_RUNTIME_DIR"] = runtime.string();
  const tavrel::Env env(vars, dir.path().string());

  // The shell loop: the same calls the watch makes when main is green.
  std::string script = "glab api 'projects/lab%2Finfra/pipelines?ref=main&source=push&order_by=id&sort=desc&per_page=100' >/dev/null\n";
  script += "for id in $(seq 1 " + std::to_string(kPipelines) + "); do glab api \"projects/lab%2Finfra/pipelines/$id/jobs?per_page=100\" >/dev/null; done\n";
  script += "glab issue list -R lab/infra --label alert --search 'Main is red:' --output json >/dev/null\n";
  const auto loop = dir.write("loop.sh", script, 0755);

  std::vector<double> watch;
  std::vector<double> shell;
  for (int i = 0; i < runs; ++i) {
    tavrel::LocalRunner runner(env);
    bool ok = false;
    tavrel::testing::ProgramResult run;
    watch.push_back(time_ms([&] {
      run = tavrel::testing::run_tavrel({"--json", "ops", "main-watch", "--pipelines", std::to_string(kPipelines)}, env, {}, std::chrono::minutes(5));
      ok = run.exit_code == 0;
    }));
    if (!ok) {
      std::fprintf(stderr, "main watch failed (exit %d): %s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
      return 1;
    }
    tavrel::RunRequest request;
    request.program = "sh";
    request.args = {loop.string()};
    request.time_limit = std::chrono::minutes(5);
    bool shell_ok = false;
    shell.push_back(time_ms([&] {
      const auto done = runner.run(request);
      shell_ok = done && done->success;
    }));
    if (!shell_ok) {
      std::fprintf(stderr, "shell loop failed\n");
      return 1;
    }
  }
  const double w = median_ms(watch);
  const double s = median_ms(shell);
  std::printf("main watch, %d pipelines of %d jobs: %.0f ms; shell loop of the same glab calls: %.0f ms; ratio %.2f (aim <= 1.2)\n",
              kPipelines, kJobs, w, s, w / s);
  return 0;
}
