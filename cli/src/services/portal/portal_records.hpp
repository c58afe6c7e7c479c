#pragma once
// Records of the portal's API that several commands read from its answers: the app catalogue and
// the development environments with their host's queue. Unknown keys are skipped; every listed field is
// required and typed; an array of the field values in declared order stands for the object.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"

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

/// One development environment as the portal gives it. Its fields belong to the environment
/// commands; here it is kept whole, as the object that came.
struct DevEnvironment {
  nlohmann::json fields = nlohmann::json::object();
  bool operator==(const DevEnvironment&) const = default;
};

/// One environment in a host's queue, running or waiting. `since` and `need_bytes` are passed on
/// as the portal counts them; `state` is the environment's state word, one of "queued", "preparing",
/// "ready", "stopped" and "failed" (any other word fails the read).
struct QueueEntry {
  std::string id;
  std::string owner;
  std::string profile;
  std::string state;
  std::uint64_t since = 0;
  std::uint64_t need_bytes = 0;
  bool operator==(const QueueEntry&) const = default;
};

/// The queue of the environments' host.
struct QueueView {
  std::string host;
  std::uint64_t max_running = 0;
  std::vector<QueueEntry> running;
  std::vector<QueueEntry> waiting;
  bool operator==(const QueueView&) const = default;
};

/// The person's development environments with the queue of their host.
struct DevList {
  std::vector<DevEnvironment> environments;
  QueueView queue;
  bool operator==(const DevList&) const = default;
};

/// Readers for `decode_portal_json`; each records its problem on the node and gives none.
std::optional<CatalogSource> read_catalog_source(const records::Node& node);
std::optional<CatalogApp> read_catalog_app(const records::Node& node);
std::optional<CatalogApps> read_catalog_apps(const records::Node& node);
/// An object, kept whole; anything else is a wrong type.
std::optional<DevEnvironment> read_dev_environment(const records::Node& node);
std::optional<QueueEntry> read_queue_entry(const records::Node& node);
std::optional<QueueView> read_queue_view(const records::Node& node);
std::optional<DevList> read_dev_list(const records::Node& node);

/// Every field written, empty lists as empty arrays; the environments as they came.
nlohmann::json queue_entry_json(const QueueEntry& entry);
nlohmann::json queue_view_json(const QueueView& queue);
nlohmann::json dev_list_json(const DevList& list);

}  // namespace tavrel
