#pragma once
// The dependencies phase of a product run: one job per service, all at once on their own
// threads, each reporting into its own buffers that reach the run's output in one piece per
// stream when the job ends; the results are then taken in the product's order and the first
// failure decides.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "devkit/src/devfile/service_env.hpp"

namespace tavrel::dev_product {

/// One service's dependencies job: its index and a private output context; answers the
/// service's environment pairs or its failure.
using DependenciesJob =
    std::function<std::expected<std::vector<devkit::EnvPair>, CommandError>(std::size_t index, Output& out)>;

/// The phase ended on the stop signal: nothing ran.
struct PhaseStopped {};

/// The environment pairs of every service in order, the stop, or the first service's failure.
using DependenciesResult = std::variant<std::vector<std::vector<devkit::EnvPair>>, PhaseStopped, CommandError>;

/// Runs `job` for every one of `services` at once and waits for all; in JSON form one step
/// "dev.dependencies.service" per service up to the first failure, then "done" or "failed".
DependenciesResult run_dependencies_phase(Output& out, Clock& clock, const std::vector<std::string>& services,
                                          const std::function<bool()>& stop_requested, const DependenciesJob& job);

}  // namespace tavrel::dev_product
