/*
 * Turns decoded environment records into the values and texts that the command line prints.
 * Nothing here reads a clock or asks the portal: the caller passes `now`, and the functions share
 * no state. The listing takes the seconds left from expires_in_json and the state column from
 * state_label, and ids, branches and similar fields go through one_line before they enter a row.
 */
#include "cli/src/services/env_core/env_model.hpp"

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel::lab {

nlohmann::json expires_in_json(const DevEnvironment& environment, std::uint64_t now) {
  // Zero stands for no expiry, so it is tested first; the comparison below would report it as
  // already passed.
  if (environment.expires_at == 0) return nullptr;
  // The subtraction is unsigned and runs only for a later expiry: 1000 against 400 gives 600, 1000
  // against 1000 gives 0.
  return environment.expires_at > now ? environment.expires_at - now : 0;
}

std::optional<std::string> expiry_warning(const DevEnvironment& environment) {
  if (!environment.expiring) return std::nullopt;
  if (environment.expiry_warning) return *environment.expiry_warning;
  return fmt::format("{} expires soon: {}", environment.id, shown_command({"tavrel", "env", "recreate", environment.id}));
}

std::string env_ls_text(const DevList& list, std::uint64_t now) {
  std::string text;
  // The hint does not end the text: the queue line is still added below.
  if (list.environments.empty())
    text += "no lab environments (local: tavrel dev <service>, lab: tavrel dev <service> --target lab)\n";
  for (const auto& e : list.environments) {
    const nlohmann::json left = expires_in_json(e, now);
    const std::string time_left = left.is_null() ? "?" : kit::format_time_left(left.get<std::uint64_t>());
    // The widths are minimums, so a longer id is not cut but pushes the later columns right.
    text += fmt::format("{:<32} {:<24} {:<8} {}  {}  expires in {}\n", one_line(e.id), one_line(e.branch),
                        one_line(e.profile), state_label(e), one_line(e.url), time_left);
  }
  text += fmt::format("your environments on {}: {} running, {} waiting\n", one_line(list.queue.host), list.queue.running.size(),
                      list.queue.waiting.size());
  return text;
}

std::string env_show_text(const DevEnvironment& e) {
  std::string label = state_label(e);
  // Without progress a preparing environment keeps the plain state word.
  if (e.state == DevState::kPreparing && e.progress)
    label = fmt::format("preparing, {} % ({})", e.progress->percent, one_line(e.progress->step));
  return fmt::format("{:<32} {:<24} {:<8} {}  {}", one_line(e.id), one_line(e.branch), one_line(e.profile), label,
                     one_line(e.url));
}

std::string format_own_overview(const OwnDevEnvironments& own) {
  std::string text;
  for (const auto& row : own.environments)
    text += fmt::format("{}  {}  {}\n", one_line(row.id), dev_state_word(row.state), one_line(row.url));
  return text;
}

std::string format_config_keys(const std::map<std::string, std::string, std::less<>>& keys) {
  std::string text;
  for (const auto& [key, value] : keys) text += fmt::format("  {} = {}\n", one_line(key), one_line(value));
  return text;
}

std::optional<std::string> repository_name(const std::filesystem::path& root) {
  std::filesystem::path name = root.filename();
  // A root written with a final separator has an empty file name; its folder's name counts.
  if (name.empty()) name = root.parent_path().filename();
  // A bare "/" ends here, because its parent path is "/" again.
  if (name.empty()) return std::nullopt;
  return name.string();
}

std::string without_final_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace tavrel::lab
