#pragma once
// One pass over GitLab and the checkout's history, in the reading's order, into a report:
// merges and pipelines first, then git, then the gate and the board, then the computations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/health/health_report.hpp"

namespace tavrel {
class Output;
}

namespace tavrel::health {

/// The bot user when TAVREL_BOT_USER is empty or unset.
inline constexpr std::string_view kDefaultBotUser = "tavrel-agent";

/// What one reading works with, fixed before its first request.
struct ReadingSetup {
  const GitLabApi& api;
  CommandRunner& runner;
  std::filesystem::path checkout;
  std::string git_ref = "origin/main";
  std::int64_t now = 0;
  std::uint64_t days = 7;
  std::string bot_user = std::string(kDefaultBotUser);
  /// The supply chain section, given the gate's findings text; its failure ends the reading.
  /// Without it the section stays empty.
  std::function<std::expected<SupplyReport, CommandError>(const std::optional<std::string>& gate_osv_text,
                                                          ReadingNotes& notes)>
      read_supply;
};

/// Reads GitLab and git, the supply chain through `setup.read_supply`, and computes every
/// section; a listing the reading needs, any git command or the supply's failure ends it.
std::expected<HealthReport, CommandError> read_repository(const ReadingSetup& setup, Output& out);

}  // namespace tavrel::health
