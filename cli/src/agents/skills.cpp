#include "cli/src/agents/skills.hpp"

#include <algorithm>
#include <charconv>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/registry/registry.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The text split at Unicode white space.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    const std::size_t step = length == 0 ? 1 : length;
    if (is_unicode_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(i, step));
    }
    i += step;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool starts_with_space(std::string_view text) {
  if (text.empty()) return false;
  return is_unicode_white_space(decode_utf8(text, 0).first);
}

std::string trim_citation_word(std::string_view word) {
  constexpr std::string_view kTrim = "\"),.:;`}";
  while (!word.empty() && kTrim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kTrim.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return std::string(word);
}

// The command citations of one line: for each "tavrel" followed by white space, its words.
std::vector<std::vector<std::string>> citations_of(std::string_view line) {
  std::vector<std::vector<std::string>> citations;
  for (std::size_t at = line.find("tavrel"); at != std::string_view::npos; at = line.find("tavrel", at + 6)) {
    const std::string_view rest = line.substr(at + 6);
    if (!starts_with_space(rest)) continue;
    std::vector<std::string> kept;
    for (const std::string& word : split_words(rest)) {
      if (word.starts_with('<') || word.starts_with('[')) break;
      const std::string trimmed = trim_citation_word(word);
      if (trimmed.empty() || trimmed.starts_with('-')) continue;
      if (trimmed == "and" || trimmed == "or" || trimmed == "|") break;
      kept.push_back(trimmed);
    }
    if (!kept.empty()) citations.push_back(std::move(kept));
  }
  return citations;
}

bool registered(const std::vector<std::string>& citation, const SkillRegistry& registry) {
  for (std::string_view words : registry.commands) {
    const std::vector<std::string> parts = split_words(words);
    if (parts.size() <= citation.size() && std::equal(parts.begin(), parts.end(), citation.begin())) return true;
  }
  return false;
}

// The tool names of one line: backtick spans after "MCP:", separated by "," or "|".
std::vector<std::string> tools_of(std::string_view line) {
  std::vector<std::string> tools;
  const std::size_t mcp = line.find("MCP:");
  if (mcp == std::string_view::npos) return tools;
  std::string_view rest = line.substr(mcp + 4);
  for (;;) {
    const std::size_t open = rest.find('`');
    if (open == std::string_view::npos) break;
    const std::size_t close = rest.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string inside(trim_unicode_space(rest.substr(open + 1, close - open - 1)));
    if (!inside.empty() && split_words(inside).size() == 1 && !inside.starts_with("tavrel ")) tools.push_back(inside);
    rest = rest.substr(close + 1);
    while (starts_with_space(rest)) rest.remove_prefix(std::max<std::size_t>(1, decode_utf8(rest, 0).second));
    if (rest.empty() || (rest.front() != ',' && rest.front() != '|')) break;
    rest.remove_prefix(1);
  }
  return tools;
}

std::uint64_t version_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return part.empty() || ec != std::errc() || ptr != part.data() + part.size() ? 0 : value;
}

std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = version.find('.', start);
    parts.push_back(version_part(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string skill_folder_name(std::string_view name) { return "tavrel-" + std::string(name); }

// What the skills folder's files are read with: a skill is a page of text.
constexpr std::size_t kSkillFileCap = std::size_t{16} << 20;

// The skills folder held, so that nothing below it is reached through a link: none when it is
// not there (or cannot be opened), which reads as no skill and no record.
std::optional<HeldFolder> held_skills_folder(const fs::path& folder) {
  auto held = hold_folder(folder);
  if (!held) return std::nullopt;
  return std::move(*held);
}

// The text of `name` in the skill folder `inside` of the skills folder (`inside` empty: the
// skills folder itself), neither of them through a link.
std::optional<std::string> read_skills_file(const std::optional<HeldFolder>& folder, std::string_view inside,
                                            std::string_view name) {
  if (!folder) return std::nullopt;
  std::optional<HeldFolder> skill;
  if (!inside.empty()) {
    auto opened = folder->folder(inside);
    if (!opened) return std::nullopt;
    skill = std::move(*opened);
  }
  auto text = (skill ? *skill : *folder).read_file(name, kSkillFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Replaces the file `name` in `folder` whole and crash-safely: a temporary of a fresh name made
// beside it exclusively, renamed over it (a link there replaced as itself, never followed).
std::expected<void, std::string> write_skill_file(const HeldFolder& folder, std::string_view name,
                                                  std::string_view bytes) {
  if (auto error = folder.replace_file(name, bytes, HeldMode::plain())) return std::unexpected(error.message());
  return {};
}

// The folder of one skill, made when missing; a link or a file at its name is refused.
std::expected<HeldFolder, std::string> skill_folder(const HeldFolder& folder, std::string_view name) {
  auto made = folder.make_folder(name, HeldMode::plain(0777), IfThere::kOpen);
  if (made) return std::move(*made);
  if (made.error() == std::errc::too_many_symbolic_link_levels)
    return std::unexpected(std::string(name) + " is a link, and nothing is written through it");
  if (made.error() == std::errc::not_a_directory) return std::unexpected(std::string(name) + " is not a folder");
  return std::unexpected(made.error().message());
}

}  // namespace

SkillRegistry build_skill_registry() { return {registry_command_words(), registry_tool_names()}; }

std::vector<std::string> check_skill(std::string_view name, std::string_view text, const SkillRegistry& registry) {
  std::vector<std::string> problems;
  const std::vector<std::string_view> lines = text_lines(text);
  if (lines.empty() || lines.front() != "---") problems.push_back("no frontmatter");
  std::optional<std::string> declared;
  for (std::string_view line : lines)
    if (line.size() >= 6 && line.starts_with("name: ")) {
      declared = std::string(trim_unicode_space(line.substr(6)));
      break;
    }
  if (declared != skill_folder_name(name)) problems.push_back("its name is not tavrel-" + std::string(name));
  for (std::string_view line : lines)
    for (const auto& citation : citations_of(line))
      if (!registered(citation, registry))
        problems.push_back("cites the unregistered command `tavrel " + join_texts(citation, " ") + "`");
  for (std::string_view line : lines)
    for (const std::string& tool : tools_of(line))
      if (std::find(registry.tools.begin(), registry.tools.end(), tool) == registry.tools.end())
        problems.push_back("cites the unregistered MCP tool `" + tool + "`");
  return problems;
}

std::expected<fs::path, CommandError> resolve_skills_folder(const Env& env, const std::optional<fs::path>& dir) {
  if (dir) return *dir;
  if (auto config = env.get_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(std::string(*config)) / "skills";
  if (auto home = env.get_nonempty("HOME")) return fs::path(std::string(*home)) / ".claude" / "skills";
  if (auto profile = env.get_nonempty("USERPROFILE")) return fs::path(std::string(*profile)) / ".claude" / "skills";
  return std::unexpected(new_command_error(exit_code::kUsage, "no HOME: say where with --dir"));
}

std::optional<json> read_skills_record(const fs::path& folder) {
  auto text = read_skills_file(held_skills_folder(folder), "", ".tavrel-skills.json");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  auto value = records::parse_json_value(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json check_skills(const fs::path& folder, const std::optional<json>& record, std::span<const EmbeddedSkill> skills) {
  json states = json::array();
  const std::optional<HeldFolder> held = held_skills_folder(folder);
  for (const EmbeddedSkill& skill : skills) {
    const std::string name = skill_folder_name(skill.name);
    auto text = read_skills_file(held, name, "SKILL.md");
    std::string state;
    if (!text || !is_valid_utf8(*text)) {
      state = "missing";
    } else if (*text == skill.text) {
      state = "current";
    } else {
      json recorded;
      if (record && record->is_object()) {
        const json known = record->value("skills", json());
        if (known.is_object()) recorded = known.value(name, json());
      }
      state = recorded.is_string() && recorded.get<std::string>() == sha256_hex(*text) ? "outdated" : "modified";
    }
    states.push_back({{"skill", name}, {"state", state}});
  }
  return states;
}

bool is_newer_skills_version(std::string_view recorded, std::string_view ours) {
  return version_parts(recorded) > version_parts(ours);
}

Outcome install_skills(const AgentsSkills& options, RunContext& ctx, std::span<const EmbeddedSkill> carried,
                       const SkillRegistry& registry) {
  const fs::path folder = TAVREL_TRY(resolve_skills_folder(ctx.env, options.dir));
  json refused = json::array();
  for (const EmbeddedSkill& skill : carried) {
    const std::vector<std::string> problems = check_skill(skill.name, skill.text, registry);
    if (!problems.empty()) refused.push_back({{"skill", skill_folder_name(skill.name)}, {"problems", problems}});
  }
  if (!refused.empty())
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kUnexpected, "this CLI carries skills that cite commands or tools "
                                                                 "it does not have; nothing was written"),
                       "tavrel update"),
        json{{"refused", refused}}));
  const std::optional<json> record = read_skills_record(folder);
  if (record && record->is_object() && record->value("version", json()).is_string()) {
    const std::string recorded = (*record)["version"].get<std::string>();
    if (is_newer_skills_version(recorded, kSkillsVersion))
      return fail(with_next_hint(new_command_error(exit_code::kRefused, "the skills in " + folder.string() +
                                                                            " come from tavrel " + recorded +
                                                                            ", newer than this " +
                                                                            std::string(kSkillsVersion)),
                                 "tavrel update"));
  }
  const json states = check_skills(folder, record, carried);
  if (options.check) {
    bool current = true;
    std::string text;
    for (const json& entry : states) {
      current = current && entry["state"] == "current";
      text += entry["skill"].get<std::string>() + ": " + entry["state"].get<std::string>() + "\n";
    }
    ctx.out.emit_result(json{{"version", kSkillsVersion}, {"dir", folder.string()}, {"skills", states}, {"current", current}},
                        text);
    return current ? 0 : exit_code::kDoctorFailed;
  }
  std::vector<std::string> modified;
  for (const json& entry : states)
    if (entry["state"] == "modified") modified.push_back(entry["skill"].get<std::string>());
  if (!modified.empty() && !options.force)
    return fail(with_error_data(
        with_next_hint(new_command_error(exit_code::kRefused, "not overwriting skills that were edited here: " +
                                                                  join_texts(modified, ", ")),
                       "tavrel agents skills --force"),
        json{{"modified", modified}}));
  // The folder named (or the agent's own) is the person's place; below it nothing is written
  // through a link, whoever put it there.
  const auto failed = [&](const std::string& error) { return fail(exit_code::kUnexpected, folder.string() + ": " + error); };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failed(ec.message());
  auto held = hold_folder(folder);
  if (!held) return failed(held.error().message());
  json digests = json::object();
  for (const EmbeddedSkill& skill : carried) {
    auto inside = skill_folder(*held, skill_folder_name(skill.name));
    if (!inside) return failed(inside.error());
    if (auto written = write_skill_file(*inside, "SKILL.md", skill.text); !written) return failed(written.error());
    digests[skill_folder_name(skill.name)] = sha256_hex(skill.text);
  }
  const json new_record = {{"skills", digests}, {"version", kSkillsVersion}};
  if (auto written = write_skill_file(*held, ".tavrel-skills.json", new_record.dump(2) + "\n"); !written)
    return failed(written.error());
  const json after = check_skills(folder, read_skills_record(folder), carried);
  return ctx.out.emit_result(
      json{{"version", kSkillsVersion}, {"dir", folder.string()}, {"skills", after}, {"installed", carried.size()}},
      std::to_string(carried.size()) + " skills installed in " + folder.string() + " (tavrel " +
          std::string(kSkillsVersion) + ")\n");
}

Outcome install_skills(const AgentsSkills& skills, RunContext& ctx) {
  return install_skills(skills, ctx, embedded_skills(), build_skill_registry());
}

}  // namespace tavrel
