#pragma once
// Error-tracker envelopes: reading the line format, and rebuilding one so that it carries only
// scrubbed events under the header the portal's tunnel needs.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/errors/scrub.hpp"

namespace tavrel {

/// The largest relayed envelope, and the largest report `errors send` reads (1 MiB).
inline constexpr std::size_t kMaxEnvelopeBytes = 1048576;

/// One item: its header line (a JSON object with "type") and its payload bytes.
struct EnvelopeItem {
  nlohmann::json header;
  std::string payload;
  /// The header's "type", or "" when it has none.
  std::string type() const;
};

/// A parsed envelope: its header line and its items in order.
struct Envelope {
  nlohmann::json header;
  std::vector<EnvelopeItem> items;
};

/// Reads the protocol's line format: a header line, then per item a header line and a payload
/// (of "length" bytes, or up to the next line feed). An event item must hold a JSON object with
/// a valid "event_id" when it has one. Fails with a short reason that never quotes the input.
std::expected<Envelope, std::string> parse_envelope(std::string_view bytes);

/// An envelope that holds one event (the program's own reports).
Envelope event_envelope(const nlohmann::json& event);

/// The relayed form: header {"dsn","event_id"} (the first event's id) and the event items only,
/// each scrubbed with `identity` when given. None when there is no event or the result is over
/// `kMaxEnvelopeBytes`.
std::optional<std::string> relay_error_envelope(const Envelope& envelope, std::string_view dsn,
                                                const std::optional<ScrubIdentity>& identity);

/// A fresh event id: 32 lower-case hexadecimal digits.
std::string new_event_id();

}  // namespace tavrel
