#pragma once
// Keeps the fleet agent's tool ov.exe in a site VM at the newest build the lab registry
// publishes: a probe script asks the guest which tool it has and which the registry offers; an
// update script checks the download's digest, swaps the file while the agent is idle, checks the
// new tool's version and puts the old one back when it does not answer as expected. Never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel {

class Output;

inline constexpr std::string_view kAgentToolPath = R"(C:\Program Files\Ovantis Labs\OV\ov.exe)";
/// The tool's repository under the lab registry's host.
inline constexpr std::string_view kAgentToolRepository = "ov-tools/ov-windows-amd64";

/// What the probe script reports, in the guest's words.
struct AgentToolProbe {
  bool installed = false;
  GuestText current;
  GuestText wanted;
  GuestText digest;
  GuestText error;
};

/// (major, minor, patch) of "1.2.3", "ov version 1.2.3" (the words may repeat), "+1.2.3"...
std::optional<std::tuple<unsigned, unsigned, unsigned>> parse_tool_version(std::string_view text);
/// The same of what a guest said.
std::optional<std::tuple<unsigned, unsigned, unsigned>> parse_tool_version(const GuestText& text);

/// The probe line's JSON (what follows "ov-probe|"); nothing installed when it does not read.
AgentToolProbe read_probe(const GuestText& line);

/// The update script's answer: what follows "ov-update|" on its first answer line.
std::optional<GuestText> read_tool_update_answer(const GuestAnswer& output);

/// The probe script; `repository` is "<registry host>/ov-tools/ov-windows-amd64".
std::string agent_tool_probe_script(std::string_view repository);

/// The update script.
std::string agent_tool_update_script(std::string_view repository, std::string_view digest, std::string_view wanted,
                                     std::string_view current, const GuestText& activity_json);

/// {from, to, outcome, reason}; warns "ov in the VM stays at <to>: <reason>" when there is a reason.
nlohmann::json tool_update_result(Output& out, std::string_view from, std::string_view to, std::string_view outcome,
                                  std::string_view reason);

/// Probes and, when the tool is behind and the agent idle, updates the tool; the record.
nlohmann::json update_guest_fleet_agent(Output& out, Hypervisor& hypervisor, std::string_view name,
                                        const GuestCredential& credential, std::uint32_t minutes,
                                        std::string_view repository);

}  // namespace tavrel
