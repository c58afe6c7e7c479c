#pragma once
// One repair step of `connect`, `ssh-config` and the workspace checks: what was looked at, the
// state it was left in, what was seen and what the person should do next; and the one place
// where a step is printed, kept and, when only the person can go on, turned into the failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class Output;

/// One step. `optional` marks a needs_you step that must not stop the run.
struct ConnectStep {
  std::string name;
  std::string state;  // "ok", "fixed", "needs_you" or "skip"
  std::string message;
  std::optional<std::string> next;
  bool optional = false;

  static ConnectStep ok(std::string name, std::string message);
  static ConnectStep fixed(std::string name, std::string message);
  static ConnectStep skip(std::string name, std::string message);
  static ConnectStep needs_you(std::string name, std::string message, std::optional<std::string> next);
  bool operator==(const ConnectStep&) const = default;
};

/// The steps of one run, in the order they were recorded.
using ConnectSteps = std::vector<ConnectStep>;

/// {"message", "name", "next" (null when none), "optional", "state"}.
nlohmann::json connect_step_line(const ConnectStep& step);
/// The steps as a JSON array of their lines.
nlohmann::json connect_step_lines(const ConnectSteps& steps);

/// Prints the step as a check line (empty args), appends it to `steps` and, for a needs_you
/// step that is not optional, gives the run's failure: "<name>: <message>", the step's next,
/// data {"steps": [...]} and exit code 12.
std::optional<CommandError> record_connect_step(Output& out, ConnectSteps& steps, ConnectStep step);

}  // namespace tavrel
