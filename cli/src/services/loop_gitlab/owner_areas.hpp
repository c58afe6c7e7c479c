#pragma once
// The owner areas of the repository the loop's agents work on, each with the path prefixes it
// owns: one table that the brief, the dispatcher, the gate, the main-red pause and the trust and
// delivery checks all read.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// An area and the path prefixes it owns, in order.
struct OwnerAreaPaths {
  std::string_view area;
  std::vector<std::string_view> prefixes;
};
/// corvexa, portal and miltrane, in this order.
extern const OwnerAreaPaths kOwnerAreaTable[3];
/// The paths of the owner text's areas ("corvexa+portal"), in table order, without repeats;
/// unknown names add nothing.
std::vector<std::string> resolve_owner_paths(std::string_view owner);

}  // namespace tavrel
