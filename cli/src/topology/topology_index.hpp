#pragma once
// What one computation over a topology looks up again and again: the first publication of each
// name, the resolved machines and their publication depths, each found once.

#include <expected>
#include <string>
#include <unordered_map>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/topology/topology.hpp"

namespace tavrel::topology {

/// The value as plain JSON: tags dropped, tagged keys as their text; "key must be a string" for a
/// mapping key that is null, which no JSON object key can stand for.
std::expected<nlohmann::ordered_json, std::string> plain_json(const nlohmann::ordered_json& value);

/// The text of `value`, looking through a kept tag; none for anything else. A lab host is read
/// through `lab_host`, which checks it.
std::optional<std::string> lab_text(const nlohmann::ordered_json& lab, std::string_view key);

/// The site id in capitals by Unicode's full case mapping (`unicode_upper`).
std::string upper_site_id(std::string_view text);

/// Lookups over one topology for the length of one computation.
class TopologyIndex {
 public:
  /// Indexes `topology`, which must outlive the index.
  explicit TopologyIndex(const Topology& topology);
  /// The first publication named `name`, or none.
  const Publication* publication(const std::string& name) const;
  /// The machine `id` resolved (once), or the resolution's message.
  std::expected<const ResolvedMachine*, std::string> machine(const std::string& id);
  /// The publication depth of `id` (each machine's measured once), or the first failure.
  std::expected<std::size_t, std::string> depth(const std::string& id);

 private:
  const Topology& topology_;
  std::unordered_map<std::string, std::size_t> first_publication_;
  std::unordered_map<std::string, ResolvedMachine> resolved_;
  std::unordered_map<std::string, std::size_t> depths_;
};

}  // namespace tavrel::topology
