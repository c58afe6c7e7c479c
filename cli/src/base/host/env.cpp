#include "cli/src/base/host/env.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

std::optional<std::string_view> Env::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> Env::get_nonempty(std::string_view name) const {
  auto v = get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string_view> Env::get_case_insensitive(std::string_view name) const {
  // Windows cannot hold an empty variable, so an empty one found here means none: an empty
  // PATHEXT keeps the default extensions and an empty PATH names no folder (not the cwd).
  auto found = get(name);
  if (!found) {
    for (const auto& [k, v] : vars_) {
      if (ascii_iequal(k, name)) {
        found = std::string_view(v);
        break;
      }
    }
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

NumberSetting read_number_setting(const Env& env, std::string_view name, NumberBounds bounds) {
  NumberSetting setting;
  const auto raw = env.get(name);
  if (!raw) return setting;
  std::string_view text = bounds.blanks_around ? trim_ascii_space(*raw) : std::string_view(*raw);
  if (text.empty()) return setting;
  setting.absent = false;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) {
    setting.bad = true;
    return setting;
  }
  // Digits are added up to the first past `max`: a value of any length stops there, so none wraps.
  std::uint64_t value = 0;
  bool past = false;
  for (char c : text) {
    if (c < '0' || c > '9') {
      setting.bad = true;
      return setting;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!past && (digit > bounds.max || value > (bounds.max - digit) / 10)) past = true;
    if (!past) value = value * 10 + digit;
  }
  if (past && bounds.past_max_is_bad) {
    setting.bad = true;
    return setting;
  }
  setting.value = past ? bounds.max : value;
  setting.bad = setting.value < bounds.min;
  return setting;
}

std::uint64_t number_setting_or(const Env& env, std::string_view name, std::uint64_t fallback, NumberBounds bounds) {
  const NumberSetting setting = read_number_setting(env, name, bounds);
  return setting.absent || setting.bad ? fallback : setting.value;
}

std::uint64_t read_env_number(const Env& env, std::string_view variable, std::uint64_t fallback) {
  return number_setting_or(env, variable, fallback, {1, std::numeric_limits<std::uint64_t>::max(), true});
}

}  // namespace tavrel
