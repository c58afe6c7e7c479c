/*
 * Reads, builds and rewrites error envelopes: a JSON header line, then items that each have a JSON
 * header line and a payload. parse_envelope makes an Envelope from received bytes and
 * event_envelope makes one from a single event; relay_error_envelope turns an Envelope into text
 * to send on, keeping its events alone. The parser and the relay share normalize_event_id, so an
 * id spelling that the first accepts is one the second can rewrite.
 */
#include "cli/src/services/errors/envelope.hpp"

#include <array>
#include <cstdint>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/host/ids.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

// The simple form (32 lower-case digits) of an id written simple or hyphenated, any case.
std::optional<std::string> normalize_event_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    // Hyphens are skipped just where the 8-4-4-4-12 form has them; anywhere else they fail the
    // digit test.
    if (c == '-' && id.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
    if (!is_lower_hex_digit(c)) return std::nullopt;
    out += c;
  }
  // 36 characters less four hyphens leave 32 digits; 36 digits without hyphens fail, as does an
  // empty id.
  if (out.size() != 32 || (id.size() != 32 && id.size() != 36)) return std::nullopt;
  return out;
}

std::string dump_compact(const nlohmann::json& value) {
  // Without indentation the output has no line break, which would split an envelope line. Invalid
  // UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string EnvelopeItem::type() const {
  auto it = header.find("type");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string new_event_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_os_random(bytes);
  std::string text = uuid_v4_text(bytes);
  std::erase(text, '-');
  return text;
}

std::expected<Envelope, std::string> parse_envelope(std::string_view bytes) {
  auto next_line = [&bytes](std::size_t& pos) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    // Steps over the break, or stops at the end if there is none, so pos never passes
    // bytes.size().
    pos = end < bytes.size() ? end + 1 : end;
    return line;
  };
  std::size_t pos = 0;
  if (bytes.empty()) return std::unexpected("missing envelope header");
  auto header = records::parse_json_value(next_line(pos));
  if (!header || !header->is_object()) return std::unexpected("invalid envelope header");

  Envelope envelope;
  envelope.header = std::move(*header);
  while (pos < bytes.size()) {
    std::string_view header_line = next_line(pos);
    if (header_line.empty() || header_line == "\r") continue;
    auto item_header = records::parse_json_value(header_line);
    // The object test comes first because operator[] throws on an array or a number. A missing
    // type is inserted as null and fails the string test.
    if (!item_header || !item_header->is_object() || !(*item_header)["type"].is_string())
      return std::unexpected("invalid item header");
    EnvelopeItem item;
    item.header = std::move(*item_header);
    if (auto length = item.header.find("length"); length != item.header.end()) {
      if (!length->is_number_unsigned()) return std::unexpected("invalid item length");
      auto size = length->get<std::uint64_t>();
      // Compares with the bytes left, since pos + size could overflow for a huge length.
      if (size > bytes.size() - pos) return std::unexpected("item payload shorter than its length");
      item.payload = std::string(bytes.substr(pos, size));
      pos += size;
      // A counted payload may contain line breaks itself; the one after it is optional.
      if (pos < bytes.size() && bytes[pos] == '\n') ++pos;
    } else {
      item.payload = std::string(next_line(pos));
    }
    if (item.type() == "event") {
      auto event = records::parse_json_value(item.payload);
      if (!event || !event->is_object()) return std::unexpected("invalid event payload");
      // An event without an id passes; relay_error_envelope gives it a new one.
      if (auto id = event->find("event_id"); id != event->end()) {
        if (!id->is_string() || !normalize_event_id(id->get<std::string>()))
          return std::unexpected("invalid event id");
      }
    }
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

Envelope event_envelope(const nlohmann::json& event) {
  Envelope envelope;
  envelope.header = nlohmann::json::object();
  if (auto id = event.find("event_id"); id != event.end()) envelope.header["event_id"] = *id;
  EnvelopeItem item;
  item.header = {{"type", "event"}};
  item.payload = dump_record(event);
  envelope.items.push_back(std::move(item));
  return envelope;
}

std::optional<std::string> relay_error_envelope(const Envelope& envelope, std::string_view dsn,
                                                const std::optional<ScrubIdentity>& identity) {
  std::string body;
  std::optional<std::string> first_id;
  for (const auto& item : envelope.items) {
    if (item.type() != "event") continue;
    auto event = records::parse_json_value(item.payload);
    if (!event || !event->is_object()) continue;
    std::optional<std::string> id;
    if (auto it = event->find("event_id"); it != event->end() && it->is_string())
      id = normalize_event_id(it->get<std::string>());
    if (!id) id = new_event_id();
    (*event)["event_id"] = *id;
    if (identity) *event = scrub_error_event(*identity, std::move(*event));
    // Serialised after the id and the scrubbing, so that the length below counts the bytes
    // actually sent.
    std::string payload = dump_record(*event);
    // Keeps insertion order, so type comes before length; plain json would sort them.
    nlohmann::ordered_json item_header;
    item_header["type"] = "event";
    item_header["length"] = payload.size();
    body += item_header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n" +
            payload + "\n";
    if (!first_id) first_id = *id;
  }
  if (!first_id) return std::nullopt;
  nlohmann::json header = {{"dsn", dsn}, {"event_id", *first_id}};
  std::string relayed = dump_compact(header) + "\n" + body;
  // The limit covers header and events together, and a larger envelope is given up whole, not cut.
  if (relayed.size() > kMaxEnvelopeBytes) return std::nullopt;
  return relayed;
}

}  // namespace tavrel
