#pragma once
// What a task's record makes of the command-line program's lines while it runs (steps by key,
// the progress bar, the log, a renewal's sign-in hint) and of its final answer (the summary the
// record keeps).

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/tray/task.hpp"

namespace tavrel::desktop {

/// The step key a "step" line's message names ("pulling ..." gives "vm.pulling"), or none.
std::optional<std::string_view> step_key_for_message(std::string_view message);

/// {"done", "id", "phase", "rate", "total"} of the line, else of its `data`: the first that is an
/// object with a text "id" and a text "phase"; a member it lacks is null. None otherwise.
std::optional<nlohmann::json> component_progress(const nlohmann::json& line);

/// The Unix seconds a line that moves a task to another step stamps it with: read only then, as
/// most lines of a long run move no step and a clock read on each cost more than the line itself.
using TaskClock = std::function<std::uint64_t()>;

/// Applies one line other than the result line: a development task's through `apply_dev_line`;
/// any other's message to the log, a renewal's https browser page to `result`, its progress and
/// its step (the steps before it done, the one it names now, its `since` at `now`). Members of
/// the wrong type are passed over without a word.
void apply_task_line(Task& task, const nlohmann::json& line, const TaskClock& now);
/// `apply_task_line` at the known second `now`.
inline void apply_task_line(Task& task, const nlohmann::json& line, std::uint64_t now) {
  apply_task_line(task, line, TaskClock([now] { return now; }));
}

/// What the record keeps of the final answer: the kind's listed members (null where missing),
/// the whole answer for the kinds that keep it, else null.
nlohmann::json task_result_summary(TaskKind kind, const nlohmann::json& answer);

}  // namespace tavrel::desktop
