// A desktop program that starts a child through one of the host layer's starters instead of
// `CountedChild`: each road, chosen by its macro, is linked as the desktop program is and must
// find the starter defined nowhere; with none chosen it links, so a failure is the road's. The
// detached roads start a program that outlives the desktop outside its named roads (this
// program's command line, a path of its own as the person's program): they must not compile, and
// the source check of tests/process_ends, given this file, names them. Nor can a chooser be
// handed a program of the caller's to find.
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/person_program.hpp"
#include "desktop/src/ops/workspace_editor.hpp"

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
#elif defined(ROAD_detached_own)
  // This program's own command line, detached: it would run on uncounted after every end.
  (void)desktop::DetachedStarts::start_detached(cli.path, {"vm", "up"}, {});
#elif defined(ROAD_person_path)
  // A path of its own handed over as the person's program.
  (void)desktop::start_program(desktop::PersonProgram(cli.path), {"vm", "up"});
#elif defined(ROAD_editor_program)
  // A program of its own named as an editor's, which the editors' chooser would find and hand over.
  if (auto program = desktop::find_workspace_editor(env, desktop::WorkspaceEditor{"vscode", "tavrel"})) {
    (void)desktop::start_program(*program, {"vm", "up"});
  }
#else
  (void)resolve_program_no_child(env, "true");
#endif
  return 0;
}
