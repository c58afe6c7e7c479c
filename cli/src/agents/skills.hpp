#pragma once
// `agents skills`: the skills this program carries, checked against the same build's registry
// of commands and tools, then installed into the agents' skill folder, versioned by a record.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/agents/agents.hpp"

namespace tavrel {

/// The version of the carried skill set.
inline constexpr std::string_view kSkillsVersion = "0.1.0";

/// One carried skill: its short name and its SKILL.md text.
struct EmbeddedSkill {
  std::string_view name;
  std::string_view text;
};

/// The carried skills, in their fixed order.
std::span<const EmbeddedSkill> embedded_skills();

/// What a registry offers a skill check: command words and tool names.
struct SkillRegistry {
  std::span<const std::string_view> commands;
  std::span<const std::string_view> tools;
};

/// This build's registry.
SkillRegistry build_skill_registry();

/// The problems of one skill text against a registry; empty when it is sound.
std::vector<std::string> check_skill(std::string_view name, std::string_view text, const SkillRegistry& registry);

/// The skills folder: --dir, else $CLAUDE_CONFIG_DIR/skills, else ~/.claude/skills (HOME, then
/// USERPROFILE); a usage error without any.
std::expected<std::filesystem::path, CommandError> resolve_skills_folder(const Env& env,
                                                                         const std::optional<std::filesystem::path>& dir);

/// The install record of a skills folder, or none when it cannot be read as JSON.
std::optional<nlohmann::json> read_skills_record(const std::filesystem::path& folder);

/// One {"skill", "state"} per carried skill: current, outdated, modified or missing.
nlohmann::json check_skills(const std::filesystem::path& folder, const std::optional<nlohmann::json>& record,
                            std::span<const EmbeddedSkill> skills);

/// Whether `recorded` names a newer skill set than `ours` (dotted whole numbers).
bool is_newer_skills_version(std::string_view recorded, std::string_view ours);

/// `agents skills` over the given skills and registry (the carried ones for the command).
Outcome install_skills(const AgentsSkills& skills, RunContext& ctx, std::span<const EmbeddedSkill> carried,
                       const SkillRegistry& registry);

/// `agents skills` with the carried skills and this build's registry.
Outcome install_skills(const AgentsSkills& skills, RunContext& ctx);

}  // namespace tavrel
