#pragma once
// Records of the portal's API that several commands read from its answers: the app catalogue
// and the events of a remote support session. Unknown keys are skipped; every listed field is
// required and typed; an array of the field values in declared order stands for the object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/records/record_reader.hpp"

namespace tavrel {

/// Where the portal took its app catalogue from.
struct CatalogSource {
  std::string kind;
  std::string location;
  bool operator==(const CatalogSource&) const = default;
};

/// One application of the catalogue: its id, the manifest's file name and the manifest's YAML.
struct CatalogApp {
  std::string app;
  std::string file;
  std::string yaml;
  bool operator==(const CatalogApp&) const = default;
};

/// The answer of GET /api/catalog/apps.
struct CatalogApps {
  CatalogSource source;
  std::vector<CatalogApp> apps;
  bool operator==(const CatalogApps&) const = default;
};

/// What happened in a support session.
enum class SupportEventKind { kConnected, kCommand, kDisconnected, kOpened, kOpenFailed };

/// One event of a support session.
struct SupportEvent {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string actor;
  SupportEventKind kind = SupportEventKind::kOpened;
  std::string detail;
  bool operator==(const SupportEvent&) const = default;
};

/// Readers for `decode_portal_json`; each records its problem on the node and gives none.
std::optional<CatalogSource> read_catalog_source(const records::Node& node);
std::optional<CatalogApp> read_catalog_app(const records::Node& node);
std::optional<CatalogApps> read_catalog_apps(const records::Node& node);
std::optional<SupportEvent> read_support_event(const records::Node& node);

/// "connected", "command", "disconnected", "opened" or "open_failed".
std::string_view support_event_kind_word(SupportEventKind kind);

/// {"actor","at","detail","id","kind"}, every field written.
nlohmann::json support_event_json(const SupportEvent& event);

}  // namespace tavrel
