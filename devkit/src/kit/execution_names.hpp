#pragma once
// The names that the issue loop's execution records are read by: the fields of a claim's
// provenance, the attestation's status words, the native providers and the publication lenses.
// Each matcher answers the name's number, or the reader's error text; and the usernames of the
// identity provider's enabled people, which the people hooks read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::kit {

/// One list of names and what a number past its end is called in the error.
struct NameTable {
  std::span<const std::string_view> names;  ///< in their numbered order
  bool fields = false;                      ///< keys of a record (else words of an enumeration)
};

/// The fields of `ExecutionClaimProvenance`.
extern const NameTable kProvenanceFields;
/// The status words of `ExecutionNativeAttestation`.
extern const NameTable kAttestationStatuses;
/// The variants of `ExecutionNativeProvider`.
extern const NameTable kNativeProviders;
/// The variants of `ExecutionPublicationLens`.
extern const NameTable kPublicationLenses;

/// The number of `word` in the table, compared byte for byte; else "unknown field `..`, expected
/// ..." or "unknown variant `..`, expected ..." (ill-formed UTF-8 shown with replacement marks).
std::expected<std::size_t, std::string> match_name(const NameTable& table, std::string_view word);

/// `number` when it is below the count of names; else "invalid value: integer `<n>`, expected
/// field index 0 <= i < <count>" (or "variant index ...").
std::expected<std::size_t, std::string> match_name_index(const NameTable& table, std::uint64_t number);

/// The usernames of the user objects whose "enabled" is the boolean true and whose "username"
/// is a non-empty string, sorted by bytes, each once.
std::set<std::string> enabled_usernames(const std::vector<nlohmann::json>& users);

}  // namespace tavrel::kit
