#pragma once
// What every command handler gets: plain references built once per run. A function takes the
// narrowest piece it needs; the services are interfaces so that tests can fake the outside world.

#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

class Clock;
class CommandRunner;
class HttpClientFactory;

/// The host services of a run (real in main, fakes in tests). Families that need another
/// service add a reference here and build it in main.
struct Services {
  Clock& clock;
  CommandRunner& runner;
  HttpClientFactory& http;
};

/// Runs a further command line (`args[0]` the program) in this process with its own writers,
/// empty non-terminal input and the same environment; returns its exit code. Set by the entry.
using NestedRun = std::function<int(std::span<const std::string> args, Writer& out, Writer& err)>;

/// One run's context: the output, the environment snapshot, the configuration folder (empty
/// for the few commands that may run without one) and the host services.
struct RunContext {
  Output& out;
  const Env& env;
  const std::filesystem::path& config_dir;
  Services& services;
  /// The entry's `run`, for commands that run others (the MCP server's tool calls).
  const NestedRun* nested_run = nullptr;
};

}  // namespace tavrel
