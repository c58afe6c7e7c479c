// tavrel-desktop: the tray, panels and setup wizard over the tavrel command-line program.

#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "cli/src/base/host/process_start.hpp"
#include "desktop/src/app/entry.hpp"
#include "desktop/src/core/session.hpp"

int main(int argc, char** argv) {
  // The fatal signals' handlers are installed from a helper thread: this thread's own overflow
  // needs a stack of its own to be reported on.
  const tavrel::ThreadSignalStack signal_stack;
  tavrel::ignore_broken_pipe();
  // Read before anything may replace the program's file.
  (void)tavrel::desktop::program_to_start();
  const std::vector<std::string> args = tavrel::process_arguments(argc, argv);
  return tavrel::desktop::start_desktop(args, tavrel::Env::from_process());
}
