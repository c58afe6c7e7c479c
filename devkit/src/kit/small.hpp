#pragma once
// Small pure functions of the kit: port ranges, the precise clock, the Linux memory report,
// short durations, loose app lookup and relative locations.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/text/ascii.hpp"

namespace tavrel::kit {

/// An inclusive range of ports.
struct PortRange {
  std::uint16_t low;
  std::uint16_t high;
  friend bool operator==(const PortRange&, const PortRange&) = default;
};

/// "3000-3010, 8080": items split at ",", each "low[-high]" (optional "+", 16-bit numbers),
/// low >= 1024 and high >= low. None when any item breaks a rule or there is no item.
std::optional<std::vector<PortRange>> parse_port_ranges(std::string_view text);

/// True when some range holds `port`.
bool port_in_ranges(std::uint16_t port, std::span<const PortRange> ranges);

/// The wall clock as whole seconds since 1970, rounded toward negative infinity.
std::int64_t precise_unix_seconds();

/// The value of `key` in a /proc/meminfo text, in bytes (the number is in kB; an optional unit
/// must be "kB"); none when no line of that key reads or the number is 2^54 or more.
std::optional<std::uint64_t> meminfo_bytes(std::string_view meminfo, std::string_view key);

/// "2d 3h", "2d", "5h" or "12m" (at least 1m for a non-zero time, "0m" for zero).
std::string format_time_left(std::uint64_t seconds);

/// True when `number` is in 1 .. 2^53-1 and `path` has at most 200 bytes of "/"-separated
/// segments, each non-empty, neither "." nor "..", of ASCII letters, digits, ".", "-", "_".
bool valid_relative_location(std::string_view path, std::uint64_t number);

/// The last "/"-separated segment of a repository path (all of it without "/").
std::string_view repository_last_segment(std::string_view repository);

/// The first manifest whose `app` or `product` equals `name`, or whose repository's last
/// segment does, ignoring ASCII case; any record with those three text members will do.
template <class Manifest>
const Manifest* find_app_loosely(std::span<const Manifest> manifests, std::string_view name) {
  for (const Manifest& m : manifests) {
    if (ascii_iequal(m.app, name) || ascii_iequal(m.product, name) ||
        ascii_iequal(repository_last_segment(m.repository), name)) {
      return &m;
    }
  }
  return nullptr;
}

/// The first remaining candidate of a repository lookup that matches the name segment by the
/// rule of `find_app_loosely` (app, product or the repository's last segment, ASCII case ignored).
template <class Manifest>
const Manifest* find_app_by_segment(std::span<const Manifest> candidates, std::string_view segment) {
  return find_app_loosely(candidates, segment);
}

/// The names trimmed, blank ones dropped, ASCII letters lowered, as an ordered set.
std::set<std::string> lowercase_name_set(std::span<const std::string> names);

/// The candidates, in their order, that carry a name which, ASCII-lower-cased (not trimmed),
/// is in the `lowercase_name_set` of `requested`; `names_of(candidate)` gives a candidate's
/// names. None when no requested name is left after trimming.
template <class Candidate, class NamesOf>
std::vector<const Candidate*> select_by_names(std::span<const Candidate> candidates,
                                              std::span<const std::string> requested, NamesOf names_of) {
  const std::set<std::string> wanted = lowercase_name_set(requested);
  std::vector<const Candidate*> selected;
  if (wanted.empty()) return selected;
  for (const Candidate& candidate : candidates) {
    for (const auto& name : names_of(candidate)) {
      if (wanted.contains(ascii_lower(name))) {
        selected.push_back(&candidate);
        break;
      }
    }
  }
  return selected;
}

}  // namespace tavrel::kit
