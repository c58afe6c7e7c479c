// A test-only program that installs one dependency of a checkout as a separate run would:
//   tavrel_dev_deps_driver <repository> <dependency folder> <toolchain pins> <install command...>
// (the pins separated by commas: "node@20.1.0,npm@10.2.0").
// It prints the install's steps as JSON lines on standard output and exits 0, or prints the
// error's message on standard error and exits with its code. The environment is its own. Its
// installers run supervised: SIGINT or SIGTERM stops them in two stages, as a run's stop does.

#include <iostream>
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc < 5) {
    std::cerr << "usage: tavrel_dev_deps_driver <repository> <folder> <toolchain pins> <install command...>\n";
    return 2;
  }
  FdWriter out(1), err(2);
  Output output(out, err, true);
  const Env env = Env::from_process();
  LocalRunner runner(env);
  const StopWatcher stop;
  dev_deps::ProcessInstallerRunner installers(
      runner, dev_deps::SupervisedInstalls{env.vars(), [&stop] { return stop.requested(); },
                                           [&output](const std::string& text) { output.emit_step(text); }});
  const devkit::Dependency dependency{argv[2], std::vector<std::string>(argv + 4, argv + argc), false};
  std::vector<std::string> pins;
  for (std::string_view rest = argv[3];;) {
    const auto comma = rest.find(',');
    pins.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const dev_deps::InstallRequest request{argv[1], {dependency}, {pins, {}}, false};
  auto done = dev_deps::install_service_dependencies(output, env, runner, installers, request);
  if (!done) {
    std::cerr << done.error().message << "\n";
    return done.error().code;
  }
  return 0;
}
