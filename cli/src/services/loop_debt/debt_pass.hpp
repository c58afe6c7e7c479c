#pragma once
// The weekly debt pass: at most once a week it reads the checkout's debt signals and files at most
// two refactoring issues for the files that cost the most to change and no open refactoring issue
// covers yet. A step of the dispatcher's select phase; it never fails its caller.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_debt/debt_issues.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

/// A pass runs at most once in this many seconds.
inline constexpr std::uint64_t kDebtPassInterval = 604800;
/// The most issues one pass files.
inline constexpr std::size_t kDebtPassMostIssues = 2;

/// What the select phase hands the pass.
struct DebtPassInputs {
  Output& out;                              ///< step and warning lines
  JournalContext& journal;                  ///< where an applying pass records itself
  std::string_view project;                 ///< the project path, as journaled
  const GitLabApi& api;                     ///< the project, as whom the pass acts
  CommandRunner& runner;                    ///< runs git in the checkout
  std::filesystem::path checkout;           ///< the project's checkout; empty: there is none
  const std::vector<nlohmann::json>& events;  ///< the dispatch journal as the select phase read it
  std::uint64_t now = 0;                    ///< Unix seconds
  bool apply = false;                       ///< false: a dry run, which writes nothing
};

/// False when an event is a "debt_pass" whose "ts" (a whole number of seconds) lies less than a
/// week before `now` (a future "ts" counts as now); true otherwise.
bool debt_pass_due(const std::vector<nlohmann::json>& events, std::uint64_t now);

/// Appends the "debt_pass" event with the project and the summaries of the issues filed.
void record_debt_pass_event(JournalContext& journal, std::string_view project, const nlohmann::json& filed);

/// Writes "debt pass failed: <message>" as a warning and marks `result` as the error.
void report_debt_pass_failure(nlohmann::json& result, Output& out, std::string_view message);

/// One pass: the result object ("due", "action", "reason", "open_refactors", "filed" or
/// "would_file", "error"). Every failure becomes a warning and an "error" result (a checkout
/// without its own ".git" is one); GitLab is
/// written before the journal, and a dry run writes nothing and asks for no label.
nlohmann::json run_debt_pass(const DebtPassInputs& inputs);

}  // namespace tavrel
