#pragma once
// The inputs of the memory and disk admission of a new agent (settings, MemAvailable, the root
// disk, running agents), the check that `work` runs, and the two forms of a refusal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/admit/admit.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The sizes of TAVREL_AGENT_GB, TAVREL_AUTHOR_AGENT_GB, TAVREL_AGENT_MARGIN_GB (GB as 1024
/// MiB, rounded) and TAVREL_AGENT_PERSON_RESERVE; unset or unreadable values take the defaults.
AdmissionSettings read_agent_memory_settings(const Env& env);

/// MemAvailable of the file (else /proc/meminfo) in MiB; none when unreadable or absent.
std::optional<std::uint64_t> available_memory_linux(const std::optional<std::filesystem::path>& file);

/// The root file system's used percentage of a `df -P -k /` listing (the header line is
/// skipped; a qualifying line ends in "/" and has its percentage fifth).
std::optional<std::uint64_t> parse_df_used_percent(std::string_view listing);

/// The used percentage of the file's text, else of `df -P -k /`; none when nothing reads.
std::optional<std::uint64_t> root_disk_used_percent(CommandRunner& runner,
                                                    const std::optional<std::filesystem::path>& file);

/// The admission context of one command or pass: TAVREL_MEMINFO_FILE and TAVREL_DISK_FILE are
/// read now, the files and `df` only when a decision asks.
AgentAdmission build_agent_admission_probe(CommandRunner& runner, const Env& env,
                                           std::uint64_t running);

/// The refusal's figures as unsigned integers.
nlohmann::json agent_memory_record(const AdmissionRefusal& refusal);

/// Inside a herdr session and unless `no_agent`: room for one more light agent of the person,
/// else exit 7 (refused with data.memory, or "memory (MemAvailable) cannot be read ...").
std::expected<void, CommandError> check_agent_memory(CommandRunner& runner, const Env& env,
                                                     bool no_agent);

}  // namespace tavrel
