// tavrel-desktop: the tray, panels and setup wizard over the tavrel command-line program.

#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/fatal_signals.hpp"
#include "desktop/src/app/entry.hpp"

int main(int argc, char** argv) {
  tavrel::ignore_broken_pipe();
  std::vector<std::string> args(argv, argv + argc);
  return tavrel::desktop::start_desktop(args, tavrel::Env::from_process());
}
