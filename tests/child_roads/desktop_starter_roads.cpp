// A desktop program that starts a child through one of the host layer's starters instead of
// `CountedChild`: each road, chosen by its macro, is linked as the desktop program is and must
// find the starter defined nowhere; with none chosen it links, so a failure is the road's.
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/core/runner.hpp"

int main(int argc, char**) {
  using namespace tavrel;
  // Never run: the program is only linked.
  if (argc > 0) return 0;
  const Env env = Env::from_process();
  desktop::Cli cli;
  auto counted = desktop::CountedChild::start(cli, "true", {});
  (void)counted;
#if defined(ROAD_captured)
  // A captured run, waited for by nobody's count.
  (void)run_captured(ChildSpec{"true", {}, env.vars(), std::nullopt}, CaptureOptions{});
#elif defined(ROAD_detached)
  // A child in a session of its own, which outlives every end of the desktop's.
  (void)start_detached_child(ChildSpec{"true", {}, env.vars(), std::nullopt}, std::nullopt);
#elif defined(ROAD_runner)
  // The command-line program's runner.
  LocalRunner runner(env);
  (void)runner.run_program("true", {});
#elif defined(ROAD_search)
  // The lookup that asks `reg` for the stored search path on Windows.
  (void)resolve_program(env, "true");
#else
  (void)resolve_program_no_child(env, "true");
#endif
  return 0;
}
