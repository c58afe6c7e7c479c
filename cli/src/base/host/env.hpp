#pragma once
// The environment snapshot: the process's variables and current folder, taken once in main.
// Nothing else in the program reads the live environment.

#include <chrono>
#include <cstdint>
#include <limits>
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

/// The longest wait the program makes, in seconds (about a century): a point of the steady
/// clock this far ahead, in nanoseconds, and the same wait in milliseconds stay inside 64 bits.
inline constexpr std::uint64_t kLongestWaitSeconds = 3'155'760'000;

/// What a number setting takes: values from `min` (below it the value is bad) up to `max`; a
/// value past `max` is `max` (a wait longer than the program can make is the longest it
/// makes), or bad when `past_max_is_bad`.
struct NumberBounds {
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool past_max_is_bad = false;
  /// Whether blanks about the number are passed over; where the setting's rule allows none, a
  /// value with a blank is bad.
  bool blanks_around = true;
};

/// Seconds of a wait: any whole number up to the longest wait.
inline constexpr NumberBounds kWaitSeconds{0, kLongestWaitSeconds};
/// Seconds of a wait that must not be nought.
inline constexpr NumberBounds kPositiveWaitSeconds{1, kLongestWaitSeconds};

/// A number setting as it was found.
struct NumberSetting {
  /// Unset or empty.
  bool absent = true;
  /// Set to something that is no number in its bounds.
  bool bad = false;
  std::uint64_t value = 0;
};

/// The one reader of a number setting from the environment: blanks around it (unless the bounds
/// say otherwise) and a leading "+" allowed, then ASCII digits only (however many: a number past 64 bits is past any `max`).
NumberSetting read_number_setting(const Env& env, std::string_view name, NumberBounds bounds);

/// `read_number_setting` where a bad value counts as unset: either gives `fallback`.
std::uint64_t number_setting_or(const Env& env, std::string_view name, std::uint64_t fallback, NumberBounds bounds);

/// A whole-number setting above zero: unset, empty, 0, more than 64 bits or anything else give the
/// fallback.
std::uint64_t read_env_number(const Env& env, std::string_view variable, std::uint64_t fallback);

}  // namespace tavrel
