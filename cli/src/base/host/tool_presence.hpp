#pragma once
// Whether a tool is on this computer for the readiness checks: found on PATH, where the
// Microsoft Store's python placeholder does not count.

#include <string_view>

#include "cli/src/base/host/env.hpp"

namespace tavrel {

/// True for python or python3 (".exe" or not) in a folder ending in Microsoft\WindowsApps (any
/// case, either slash): the Store's placeholder that only opens the Store.
bool is_store_python_alias(std::string_view path);

/// Answers whether a program is present in the held environment; it can be asked any number
/// of times and keeps nothing between answers.
class ToolPresenceProbe {
 public:
  /// `env` must outlive the probe.
  explicit ToolPresenceProbe(const Env& env) : env_(env) {}
  /// True when `name` resolves on PATH to something other than the Store's python placeholder.
  bool operator()(std::string_view name) const;

 private:
  const Env& env_;
};

}  // namespace tavrel
