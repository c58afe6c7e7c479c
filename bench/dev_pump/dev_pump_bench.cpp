// Peak memory of the lab run's output pump: each service runs in a fresh copy of this program
// (so that its peak is its own), which supervises it to its end; the parent reads its peak RSS. The
// flood should stay within 1.1x of the short service.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/dev/run/run_watch.hpp"
#include "testing/fake_clock.hpp"

namespace {

long supervise(const char* script) {
  tavrel::ChildSpec launch{"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
  std::string error;
  auto child = tavrel::spawn_supervised_child(launch, error);
  if (!child) {
    std::fprintf(stderr, "cannot start the service: %s\n", error.c_str());
    return -1;
  }
  tavrel::testing::FakeClock clock;
  tavrel::DiscardWriter out_text, err_text;
  tavrel::Output out(out_text, err_text, true);
  std::vector<std::string> last;
  tavrel::dev_run::RunWatch watch{*child, {}, clock, out, last, "web"};
  tavrel::dev_run::pump_until_exit(watch);
  tavrel::dev_run::drain_run_output(watch);
  if (last.empty() || last.back() != "end") {
    std::fprintf(stderr, "the service's last line was not kept\n");
    return -1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long measure(const char* self, const char* which) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, which, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "short") == 0)
    return supervise("i=0; while [ $i -lt 1000 ]; do echo line $i; i=$((i+1)); done; echo end") < 0;
  if (argc == 2 && std::strcmp(argv[1], "flood") == 0)
    return supervise(tavrel::bench::sized("seq 1 100000; head -c 10000000 /dev/zero | tr '\\0' a; echo; echo end",
                                          "seq 1 2000; head -c 100000 /dev/zero | tr '\\0' a; echo; echo end")) < 0;
  // The smallest peak of five runs each: one run's peak moves with how the threads meet.
  long short_kib = 0, flood_kib = 0;
  for (int i = 0; i < tavrel::bench::sized(5, 1); ++i) {
    const long s = measure(argv[0], "short");
    const long f = measure(argv[0], "flood");
    if (s <= 0 || f <= 0) return 1;
    short_kib = i == 0 ? s : std::min(short_kib, s);
    flood_kib = i == 0 ? f : std::min(flood_kib, f);
  }
  if (short_kib <= 0 || flood_kib <= 0) {
    std::fprintf(stderr, "a measured run failed\n");
    return 1;
  }
  const double ratio = static_cast<double>(flood_kib) / static_cast<double>(short_kib);
  std::printf("peak RSS: 1k short lines %ld KiB, 100k lines and a 10 MB line %ld KiB\n", short_kib, flood_kib);
  std::printf("ratio %.3f (limit 1.1): %s\n", ratio, ratio <= 1.1 ? "ok" : "over");
  return tavrel::bench::aims_exit(ratio <= 1.1);
}
