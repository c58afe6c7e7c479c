/*
 * Builds the steps an SSH repair run reports and turns them into JSON. Each factory fixes the
 * state word and leaves the step not optional; only needs_you carries a next action.
 * record_connect_step then prints a step, keeps it in the run's list and returns an error when
 * that step must stop the run.
 */
#include "cli/src/services/connect_ssh/connect_step.hpp"

#include "cli/src/base/output/output.hpp"

namespace tavrel {

using nlohmann::json;

ConnectStep ConnectStep::ok(std::string name, std::string message) {
  return {std::move(name), "ok", std::move(message), std::nullopt, false};
}

ConnectStep ConnectStep::fixed(std::string name, std::string message) {
  return {std::move(name), "fixed", std::move(message), std::nullopt, false};
}

ConnectStep ConnectStep::skip(std::string name, std::string message) {
  return {std::move(name), "skip", std::move(message), std::nullopt, false};
}

ConnectStep ConnectStep::needs_you(std::string name, std::string message, std::optional<std::string> next) {
  return {std::move(name), "needs_you", std::move(message), std::move(next), false};
}

json connect_step_line(const ConnectStep& step) {
  return {{"message", step.message},
          {"name", step.name},
          {"next", step.next ? json(*step.next) : json(nullptr)},
          {"optional", step.optional},
          {"state", step.state}};
}

json connect_step_lines(const ConnectSteps& steps) {
  json lines = json::array();
  for (const auto& step : steps) lines.push_back(connect_step_line(step));
  return lines;
}

std::optional<CommandError> record_connect_step(Output& out, ConnectSteps& steps, ConnectStep step) {
  out.emit_check_step(step.name, step.state, json::object(), step.message, step.next);
  // The step is printed before this move empties it; from here on it is read through steps.back().
  // Appending first also puts the failing step last in the error's own "steps" data.
  steps.push_back(std::move(step));
  const ConnectStep& last = steps.back();
  if (last.state != "needs_you" || last.optional) return std::nullopt;
  CommandError error = new_command_error(exit_code::kSetupInTerminal, last.name + ": " + last.message);
  error.next = last.next;
  error.data = json{{"steps", connect_step_lines(steps)}};
  return error;
}

}  // namespace tavrel
