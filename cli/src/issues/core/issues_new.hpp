#pragma once
// `issues new`: one issue for the loop, filed only when its body is ready, its owners and
// severity are known and exactly one active milestone matches the prefix.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

/// The owner labels in the order given (each once), then the severity's, then the state label;
/// no owner, an unknown owner or an unknown severity refuses (exit 2).
std::expected<std::vector<std::string>, CommandError> build_new_issue_labels(const std::vector<std::string>& owners,
                                                                            const std::optional<std::string>& severity,
                                                                            bool ready, bool hold);

/// The whole body file, else all of the run's standard input, unchanged; an unreadable source
/// or text that is not UTF-8 refuses (exit 2).
std::expected<std::string, CommandError> read_issue_body(const std::optional<std::string>& body_file);

/// The handler: template, checks, dry run, milestone, one POST.
Outcome run_issues_new(const NewArgs& args, RunContext& ctx);

}  // namespace tavrel
