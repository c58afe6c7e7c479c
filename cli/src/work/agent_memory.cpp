/*
 * Decides whether the machine has room for another agent. Settings from the environment, the
 * memory figure, the disk use and the number of running agents go into an AgentAdmission, whose
 * answer check_agent_memory turns into success or an error with a hint. Memory and disk are handed
 * over as callbacks, so they are read only when a decision asks for them. A source that cannot be
 * read gives an empty optional rather than a zero.
 */
#include "cli/src/work/agent_memory.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/multiplexer/herdr_inventory.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/plumbing/record_readers.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// The whole trimmed text has to be one finite number: " 1.5 " gives 1.5, "2GB" gives nothing. The
// isfinite check is needed because from_chars also accepts "inf" and "nan".
std::optional<double> parse_gb(std::string_view text) {
  text = trim_ascii_space(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::uint64_t gb_to_mib(double gb) {
  const double mib = std::round(gb * 1024.0);
  if (mib <= 0) return 0;
  // The constant rounds to 2^64 as a double, so this catches each value whose cast to 64 bits
  // would be undefined.
  if (mib >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mib);
}

std::optional<fs::path> path_var(const Env& env, std::string_view name) {
  if (auto value = env.get_nonempty(name)) return fs::path(std::string(*value));
  return std::nullopt;
}

// Splits at runs of Unicode white space. The views point into line and live no longer than its
// text. A decoded length of 0 counts as 1, or the loops would never advance.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    auto [cp, len] = decode_utf8(line, i);
    if (len == 0) len = 1;
    if (is_unicode_white_space(cp)) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < line.size()) {
      auto [c, l] = decode_utf8(line, i);
      if (l == 0) l = 1;
      if (is_unicode_white_space(c)) break;
      i += l;
    }
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

AdmissionSettings read_agent_memory_settings(const Env& env) {
  AdmissionSettings settings;
  auto positive_gb = [&env](std::string_view name) -> std::optional<std::uint64_t> {
    auto value = env.get(name);
    auto gb = value ? parse_gb(*value) : std::nullopt;
    if (!gb || *gb <= 0) return std::nullopt;
    // A tiny positive size still counts: 0.0001 GB rounds to 0 MiB and is raised to 1, while 1.5
    // GB gives 1536.
    return std::max<std::uint64_t>(1, gb_to_mib(*gb));
  };
  if (auto mib = positive_gb("TAVREL_AGENT_GB")) settings.agent_mib = *mib;
  if (auto mib = positive_gb("TAVREL_AUTHOR_AGENT_GB")) settings.author_mib = *mib;
  if (auto value = env.get("TAVREL_AGENT_MARGIN_GB")) {
    // Unlike the agent sizes, a margin of 0 is accepted; a negative or unreadable one leaves the
    // default.
    if (auto gb = parse_gb(*value); gb && *gb >= 0) settings.margin_mib = gb_to_mib(*gb);
  }
  settings.person_reserve = number_setting_or(env, "TAVREL_AGENT_PERSON_RESERVE", settings.person_reserve, {0, std::numeric_limits<std::uint64_t>::max(), true});
  return settings;
}

std::optional<std::uint64_t> available_memory_linux(const std::optional<fs::path>& file) {
  auto text = read_file_text(file.value_or("/proc/meminfo"));
  if (!text) return std::nullopt;
  auto bytes = kit::meminfo_bytes(*text, "MemAvailable");
  if (!bytes) return std::nullopt;
  return *bytes / 1048576;
}

std::optional<std::uint64_t> parse_df_used_percent(std::string_view listing) {
  bool header = true;
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!header) {
      const auto fields = fields_of(line);
      // For "/dev/sda1 100 40 60 40% /" the fifth field gives 40. A line that does not fit, or
      // whose number does not parse, is passed over and the search goes on.
      if (fields.size() >= 6 && fields.back() == "/" && fields[4].size() > 0 &&
          fields[4].ends_with('%')) {
        if (auto value = parse_unsigned_decimal(fields[4].substr(0, fields[4].size() - 1))) return value;
      }
    }
    header = false;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> root_disk_used_percent(CommandRunner& runner,
                                                    const std::optional<fs::path>& file) {
  // A given file replaces df altogether; when it cannot be read the result is none, without a
  // fallback to df.
  if (file) {
    auto text = read_file_text(*file);
    if (!text) return std::nullopt;
    return parse_df_used_percent(*text);
  }
  RunRequest request;
  request.program = "df";
  request.args = {"-P", "-k", "/"};
  request.raw_stdout = true;
  auto run = runner.run(request);
  // The output was requested raw, so it is checked as UTF-8 before the field splitter decodes it.
  if (!run || !is_valid_utf8(run->stdout_text)) return std::nullopt;
  return parse_df_used_percent(run->stdout_text);
}

AgentAdmission build_agent_admission_probe(CommandRunner& runner, const Env& env,
                                           std::uint64_t running) {
  auto meminfo = path_var(env, "TAVREL_MEMINFO_FILE");
  auto disk = path_var(env, "TAVREL_DISK_FILE");
  // The paths are copied into the callbacks but runner is captured by reference, so it has to
  // outlive the returned AgentAdmission.
  return AgentAdmission([meminfo] { return available_memory_linux(meminfo); },
                        [&runner, disk] { return root_disk_used_percent(runner, disk); },
                        read_agent_memory_settings(env), running);
}

nlohmann::json agent_memory_record(const AdmissionRefusal& refusal) {
  return {{"available_mib", refusal.available_mib},
          {"free_mib", refusal.free_mib},
          {"needed_mib", refusal.needed_mib},
          {"running", refusal.agents_running},
          {"per_agent_mib", refusal.settings.agent_mib},
          {"margin_mib", refusal.settings.margin_mib},
          {"person_reserve", refusal.settings.person_reserve},
          {"disk_used_percent", refusal.disk_used_percent}};
}

std::expected<void, CommandError> check_agent_memory(CommandRunner& runner, const Env& env,
                                                     bool no_agent) {
  const WorkspaceContext context = build_herdr_environment(env, false);
  // Outside a herdr session, or when no agent is wanted, the check passes without measuring
  // anything.
  if (!context.herdr || no_agent) return {};
  const auto inventory = list_herdr_agents(runner, *context.herdr);
  const std::uint64_t running = inventory ? inventory->agents.size() : 0;
  AgentAdmission probe = build_agent_admission_probe(runner, env, running);
  const AdmissionOutcome outcome = probe.admit_agent_run(true, true);
  if (std::holds_alternative<Admitted>(outcome)) return {};
  // A refusal carries its figures into the message and into data.memory; the remaining outcome
  // means that memory could not be read, which also stops the start of an agent.
  if (const auto* refusal = std::get_if<AdmissionRefusal>(&outcome)) {
    CommandError error = with_next_hint(
        new_command_error(exit_code::kUnavailable,
                          "not enough memory for another agent: " + agent_memory_note(*refusal)),
        "close an agent you do not need (tavrel work rm, or its herdr tab) and run it again; "
        "--no-agent only makes the worktree");
    return fail(with_error_data(std::move(error), {{"memory", agent_memory_record(*refusal)}}));
  }
  return fail(with_next_hint(
      new_command_error(exit_code::kUnavailable,
                        "memory (MemAvailable) cannot be read; no agent is started"),
      "check /proc/meminfo; --no-agent only makes the worktree"));
}

}  // namespace tavrel
