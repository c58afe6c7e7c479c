#pragma once
// The blocking findings of a reviewer's note: lines "FINDING {json}" below the verdict line.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::kit {

/// One blocking finding of a review.
struct Finding {
  std::string id;                      ///< unique within the note
  std::string path;                    ///< the file concerned
  std::optional<std::uint64_t> line;   ///< the line concerned
  std::string description;
  std::string fix;                     ///< the change asked for; never blank

  friend bool operator==(const Finding&, const Finding&) = default;
};

/// The findings of `note` in line order (none is fine). Fails with "a FINDING line is not the
/// findings schema: <reader's error>", "a finding has an empty id", "finding <id> has no fix" or
/// "finding id <id> is used twice"; the first failure ends the reading.
std::expected<std::vector<Finding>, std::string> parse_finding_line(std::string_view note);

}  // namespace tavrel::kit
