#pragma once
// Tasks and task files of a devfile service: the argument list of a task run, and the generated
// copy of a task file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

/// The task file's `copy` resolved against the service's folder (none: the repository root), as
/// a normalized repository-relative path; none when it is empty, absolute, holds ":" or "\",
/// an empty, "." or control-character segment, or climbs out of the repository.
std::optional<std::string> resolve_copy_path(const TaskFile& file, const std::optional<std::string>& service_dir);

/// The text to write to the task file's `path`: the model with each setting applied (first
/// matching line of its section replaced, continuation lines dropped) behind one marker comment
/// line; fails "<section.key> is not in <copy>" for a setting the model lacks.
std::expected<std::string, std::string> render_task_file(const TaskFile& file, std::string_view model,
                                                         std::string_view marker);

/// The problem of one parameter value, or none: "is empty", "is too long (500 characters at
/// most)", "must be one line of text", "cannot start with '-'".
std::optional<std::string> validate_task_param(std::string_view value);

/// The argument list of a task run with the given values (each value one argument or part of
/// one; words naming an absent parameter dropped), or every problem joined with "; ".
std::expected<std::vector<std::string>, std::string> resolve_task_argv(
    const Task& task, const std::map<std::string, std::string>& values);

}  // namespace tavrel::devkit
