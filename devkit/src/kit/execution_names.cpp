// Name matchers of the execution records and the enabled people's usernames.

#include "devkit/src/kit/execution_names.hpp"

#include <fmt/format.h>

#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::kit {

namespace {

// A name's place is the number that `match_name` returns ("nonce" is 3), so inserting or
// reordering names changes the numbers. The tables below only view these arrays, which must
// therefore live as long as the tables do.
constexpr std::string_view kProvenanceNames[] = {"epoch",      "run_id",      "generation",      "nonce",
                                                 "host",       "agent",       "invocation",      "task_sha256",
                                                 "template_sha256", "attestation"};
constexpr std::string_view kStatusNames[] = {"unknown", "pinned_config", "native_telemetry"};
constexpr std::string_view kProviderNames[] = {"openai", "anthropic", "google"};
constexpr std::string_view kLensNames[] = {"general", "security-scope"};

}  // namespace

// The flag picks the word "field" or "variant" in the error texts and has no effect on matching.
const NameTable kProvenanceFields{kProvenanceNames, true};
const NameTable kAttestationStatuses{kStatusNames, false};
const NameTable kNativeProviders{kProviderNames, false};
const NameTable kPublicationLenses{kLensNames, false};

std::expected<std::size_t, std::string> match_name(const NameTable& table, std::string_view word) {
  for (std::size_t i = 0; i < table.names.size(); ++i)
    if (table.names[i] == word) return i;
  // The search compared the raw bytes; this copy with replacement marks serves only the message,
  // so ill-formed input cannot match by way of it.
  const std::string shown = utf8_lossy(word);
  if (table.fields) {
    std::vector<std::string> names(table.names.begin(), table.names.end());
    return std::unexpected(records::unknown_field_message(shown, names));
  }
  return std::unexpected(records::unknown_variant_message(shown, table.names));
}

std::expected<std::size_t, std::string> match_name_index(const NameTable& table, std::uint64_t number) {
  // The comparison is made in 64 bits before the cast, so a large number cannot be narrowed into
  // range. An empty table refuses every number.
  if (number < table.names.size()) return static_cast<std::size_t>(number);
  return std::unexpected(fmt::format("invalid value: integer `{}`, expected {} index 0 <= i < {}", number,
                                     table.fields ? "field" : "variant", table.names.size()));
}

std::set<std::string> enabled_usernames(const std::vector<nlohmann::json>& users) {
  std::set<std::string> names;
  for (const auto& user : users) {
    if (!user.is_object()) continue;
    auto enabled = user.find("enabled");
    // The type is tested before the value is read because `get<bool>` throws on anything but a
    // boolean. A 1 or the string "true" therefore counts as not enabled.
    if (enabled == user.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto name = user.find("username");
    // `get_ref` also throws on another type, so the string test has to come before the test for an
    // empty name.
    if (name == user.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    names.insert(name->get<std::string>());
  }
  return names;
}

}  // namespace tavrel::kit
