/*
 * Measures JSON values for the byte budget of `read_peer_pages` and words the failure of a capped
 * walk. The walk sums `json_text_bytes` over the items it keeps, and `over_budget` then decides
 * which limit the text names.
 */
#include "cli/src/base/records/peer_pages.hpp"

namespace tavrel {

std::uint64_t json_text_bytes(const nlohmann::json& value) {
  // A peer's value may nest as deep as its bytes allow: walked with a list of its own.
  std::uint64_t bytes = 0;
  // Holds pointers into `value`, so nothing is copied; the order of visits does not matter to a
  // sum.
  std::vector<const nlohmann::json*> left{&value};
  while (!left.empty()) {
    const nlohmann::json& one = *left.back();
    left.pop_back();
    switch (one.type()) {
      case nlohmann::json::value_t::object:
        // Two braces and the commas between members; each key adds two quotes and a colon.
        // {"id":1} counts 2 + 0 + 5 + 8 = 15, a number costing 8 whatever its digits.
        bytes += 2 + (one.empty() ? 0 : one.size() - 1);
        for (const auto& [key, member] : one.items()) {
          bytes += key.size() + 3;
          left.push_back(&member);
        }
        break;
      case nlohmann::json::value_t::array:
        bytes += 2 + (one.empty() ? 0 : one.size() - 1);
        for (const auto& member : one) left.push_back(&member);
        break;
      case nlohmann::json::value_t::string: bytes += one.get_ref<const std::string&>().size() + 2; break;
      case nlohmann::json::value_t::boolean: bytes += one.get<bool>() ? 4 : 5; break;
      case nlohmann::json::value_t::null: bytes += 4; break;
      case nlohmann::json::value_t::binary: bytes += one.get_binary().size(); break;
      default: bytes += 8; break;  // a number
    }
  }
  return bytes;
}

std::string walk_cap_text(const PeerPageGuards& guards, const PeerPages& pages) {
  if (!pages.over_budget) return page_cap_text(guards);
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // 256 << 20 reads as "256 MiB", 126 as "126 bytes".
  const bool whole = guards.max_bytes % kMiB == 0;
  return guards.label + ": more than " + std::to_string(whole ? guards.max_bytes / kMiB : guards.max_bytes) +
         (whole ? " MiB" : " bytes");
}

}  // namespace tavrel
