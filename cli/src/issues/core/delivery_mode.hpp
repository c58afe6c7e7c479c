#pragma once
// Which proof a pass asks of a merge request's head: its pipeline (ci) or a local verification
// (local), from the command's --delivery or TAVREL_DELIVERY.

#include <expected>
#include <optional>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/issues/core/issues.hpp"

namespace tavrel {

/// The preset when given; else TAVREL_DELIVERY ("ci", "local"; unset or empty is ci). Any other
/// value fails "TAVREL_DELIVERY is `<value>`: it must be `ci` or `local`" (exit 2).
std::expected<DeliveryMode, CommandError> read_delivery_mode(std::optional<DeliveryMode> preset, const Env& env);

}  // namespace tavrel
