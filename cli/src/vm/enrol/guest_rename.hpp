#pragma once
// The guest's Windows computer name made the fleet host's: renamed, restarted, waited for under
// the new name, and this computer's SSH access and pins renewed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/vm/enrol/eph_records.hpp"

namespace tavrel::eph {

/// 1 to 15 ASCII letters, digits or "-", not all digits, no "-" first or last.
bool is_windows_computer_name(std::string_view name);

/// The previous computer name when the guest was renamed (its restart scheduled), none when it
/// already had the name (letter case ignored).
std::expected<std::optional<GuestText>, CommandError> rename_guest_if_needed(const EnrolContext& ctx,
                                                                               std::string_view wanted);
/// Polls the guest's name every 10 seconds for the guest wait, then renews the guest access.
std::expected<void, CommandError> wait_for_guest_name(const EnrolContext& ctx, std::string_view wanted);
/// The whole rename with its progress record and its report in the context.
std::expected<void, CommandError> rename_guest_computer(Output& out, EnrolContext& ctx, std::string_view wanted);

}  // namespace tavrel::eph
