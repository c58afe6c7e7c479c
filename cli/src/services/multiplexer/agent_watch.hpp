#pragma once
// Handing a prompt to one herdr agent and establishing, within one bounded minute, that this
// very agent took it and works.

#include <expected>
#include <string>
#include <string_view>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"

namespace tavrel {

/// How long one observation may take, herdr's own waits included.
inline constexpr std::chrono::milliseconds kPromptObservation{60000};

/// Sends `prompt` to the agent `name` of kind `kind` with herdr's bounded wait, re-reads the
/// agent's identity after every step and refuses when it changed; success, or an error text.
std::expected<void, std::string> watch_agent(CommandRunner& runner, Clock& clock,
                                             const HerdrContext& herdr, std::string_view name,
                                             std::string_view kind, std::string_view prompt);

}  // namespace tavrel
