#pragma once
// The environment snapshot: the process's variables and current folder, taken once in main.
// Nothing else in the program reads the live environment.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// The variables (sorted by name) and the current folder at start of the run.
class Env {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;

  Env() = default;
  Env(Vars vars, std::string cwd) : vars_(std::move(vars)), cwd_(std::move(cwd)) {}

  /// Snapshots the live process environment and current folder ("." when it can't be read).
  static Env from_process();

  /// The variable's value, exactly as set (empty text included), or none when unset.
  std::optional<std::string_view> get(std::string_view name) const;
  /// The variable's value when set and not empty; an empty value counts as unset.
  std::optional<std::string_view> get_nonempty(std::string_view name) const;
  /// Looks up a name exactly, then (for PATH-like names) with ASCII case ignored; an empty value
  /// is none.
  std::optional<std::string_view> get_case_insensitive(std::string_view name) const;

  const Vars& vars() const { return vars_; }
  const std::string& cwd() const { return cwd_; }

 private:
  Vars vars_;
  std::string cwd_ = ".";
};

/// A whole-number setting above zero: blanks around it and a leading "+" allowed; unset, empty, 0,
/// anything else or more than 64 bits give the fallback.
std::uint64_t read_env_number(const Env& env, std::string_view variable, std::uint64_t fallback);

}  // namespace tavrel
