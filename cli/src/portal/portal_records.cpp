/*
 * Decodes catalogue answers and support events from record nodes into plain structs, and writes
 * events back as JSON. A reader pulls its fields through an ObjectReader and hands the filled
 * struct to finish, which decides whether a value or nothing comes out. The catalogue reader nests
 * the source and application readers, and one word table serves the event kinds in both
 * directions.
 */
#include "cli/src/portal/portal_records.hpp"

#include <utility>

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Lets a record arrive as an object or as an array of its values, for nested records as well.
constexpr auto kForm = ObjectReader::Form::object_or_array;

// Used for reading and for writing: a kind added to the enum needs its row here, or its word is
// refused on input and has no match on output.
constexpr records::Variant<SupportEventKind> kSupportEventKinds[] = {
    {"connected", SupportEventKind::kConnected},
    {"command", SupportEventKind::kCommand},
    {"disconnected", SupportEventKind::kDisconnected},
    {"opened", SupportEventKind::kOpened},
    {"open_failed", SupportEventKind::kOpenFailed},
};

}  // namespace

std::optional<CatalogSource> read_catalog_source(const Node& node) {
  ObjectReader r(node, "CatalogSource", kForm);
  CatalogSource source;
  // A missing or mistyped field does not return here; reading goes on and finish gives the
  // verdict. In the array form ["git","x"] the first value is the kind and the second the
  // location, so the calls keep the declared order.
  source.kind = r.required<std::string>("kind");
  source.location = r.required<std::string>("location");
  return r.finish(std::move(source));
}

std::optional<CatalogApp> read_catalog_app(const Node& node) {
  ObjectReader r(node, "CatalogApp", kForm);
  CatalogApp app;
  app.app = r.required<std::string>("app");
  app.file = r.required<std::string>("file");
  app.yaml = r.required<std::string>("yaml");
  return r.finish(std::move(app));
}

std::optional<CatalogApps> read_catalog_apps(const Node& node) {
  ObjectReader r(node, "CatalogApps", kForm);
  CatalogApps apps;
  apps.source = r.required("source", read_catalog_source);
  // One unreadable application fails the whole answer instead of being left out of the list.
  apps.apps = r.required("apps", [](const Node& n) { return records::decode_sequence(n, read_catalog_app); });
  return r.finish(std::move(apps));
}

std::optional<SupportEvent> read_support_event(const Node& node) {
  ObjectReader r(node, "SupportEvent", kForm);
  SupportEvent event;
  event.id = r.required<std::int64_t>("id");
  event.at = r.required<std::int64_t>("at");
  event.actor = r.required<std::string>("actor");
  event.kind = r.required("kind", records::variants(kSupportEventKinds));
  event.detail = r.required<std::string>("detail");
  return r.finish(std::move(event));
}

std::string_view support_event_kind_word(SupportEventKind kind) {
  return records::variant_word(kSupportEventKinds, kind);
}

nlohmann::json support_event_json(const SupportEvent& event) {
  // The kind is written as its word, not as the enum's number, so read_support_event can take the
  // result back.
  return nlohmann::json{{"id", event.id},
                        {"at", event.at},
                        {"actor", event.actor},
                        {"kind", std::string(support_event_kind_word(event.kind))},
                        {"detail", event.detail}};
}

}  // namespace tavrel
