#include "cli/src/base/host/env.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "cli/src/base/text/ascii.hpp"

extern char** environ;

namespace tavrel {

Env Env::from_process() {
  Vars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    vars.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
  }
  std::string cwd = ".";
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
      break;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  return Env(std::move(vars), std::move(cwd));
}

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

std::uint64_t read_env_number(const Env& env, std::string_view variable, std::uint64_t fallback) {
  auto raw = env.get_nonempty(variable);
  if (!raw) return fallback;
  std::string_view text = trim_ascii_space(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return fallback;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return fallback;
  return value;
}

}  // namespace tavrel
