#pragma once
// The doctor's lines about this computer itself: setup.json, the operating system, Windows long
// paths and Defender, the dev-forward rule, a pending restart, Tailscale, the lab network's
// addresses, the lab CA, and the program's own copies and agents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/checks/check_model.hpp"
#include "cli/src/doctor/check_context.hpp"

namespace tavrel {

class Output;

/// "setup.json keeps the old portal URL <portal>; the apex is <apex>".
std::string old_portal_message(std::string_view portal, std::string_view apex);
/// Where to install Netbird by hand when setup does not support this system.
std::string netbird_by_hand_hint();
/// `tailscale` on PATH, or an interface named tailscale0 (any case).
bool tailscale_installed(SetupHost& host);
/// On Windows, the per-user copy of the program that hides the desktop application's own copy
/// (both must exist as files); none elsewhere.
std::optional<std::filesystem::path> desktop_cli_shadow_copy(const Env& env, bool windows);

/// Each appends its lines (or none where it does not apply) and never fails.
void check_setup_state(Output& out, const CheckContext& context, StepList& steps);
void check_os(Output& out, const CheckContext& context, StepList& steps);
void check_long_paths(Output& out, const CheckContext& context, StepList& steps);
void check_defender(Output& out, const CheckContext& context, StepList& steps);
void check_dev_forward(Output& out, const CheckContext& context, StepList& steps);
void check_reboot_pending(Output& out, const CheckContext& context, StepList& steps);
void check_tailscale(Output& out, const CheckContext& context, StepList& steps);
void check_lab_network(Output& out, const CheckContext& context, StepList& steps);
void check_lab_ca(Output& out, const CheckContext& context, StepList& steps);
void check_cli_copies(Output& out, const CheckContext& context, StepList& steps);
void check_cli_pinned(Output& out, const CheckContext& context, StepList& steps);
void check_agents(Output& out, const CheckContext& context, StepList& steps);

}  // namespace tavrel
