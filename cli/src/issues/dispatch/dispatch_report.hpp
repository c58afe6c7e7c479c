#pragma once
// The human text of a dispatcher pass, built from the same record lists its JSON result holds.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

namespace tavrel {

/// One line per reconciled issue, claim, started agent, failure and skipped or waiting issue; a
/// dry run begins with "dry run: nothing was changed" and says "would " before each action; a
/// pass with nothing in it says "nothing to do".
std::string render_pass_report(bool dry_run, const nlohmann::json& reconciled, const nlohmann::json& claimed,
                               const nlohmann::json& started, const nlohmann::json& failed,
                               const nlohmann::json& skipped);

/// The memory a start was deferred for: available, free and needed MiB, and the agents running.
struct MemoryDeferral {
  std::uint64_t available_mib = 0;
  std::uint64_t free_mib = 0;
  std::uint64_t needed_mib = 0;
  std::uint64_t running = 0;
};

/// Journals a start the pass deferred because the host lacked memory ("deferred_memory").
void append_deferred_memory_event(JournalContext& ctx, std::string_view project, const MemoryDeferral& memory);

}  // namespace tavrel
