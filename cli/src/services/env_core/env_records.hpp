#pragma once
// The portal's development-environment records under /api/dev/: the environment with its
// progress, queue place, routes and parts, the person's list with its host's queue, the
// definitions, the rendered configuration, and the two request bodies. Unknown keys are skipped
// everywhere (a route path too, so that a portal that adds a key to it keeps every listing
// readable); the written forms leave out what the records say to leave out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/portal/portal_records.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::lab {

/// The state of an environment, in the portal's order.
enum class DevState { kQueued, kPreparing, kReady, kStopped, kFailed };

/// "queued", "preparing", "ready", "stopped" or "failed".
std::string_view dev_state_word(DevState state);

/// How far the preparation of an environment is.
struct Progress {
  std::uint8_t percent = 0;
  std::uint64_t remaining_seconds = 0;
  std::string step;
};

/// Where a queued environment stands.
struct QueuePlace {
  std::uint64_t position = 0;
  std::vector<QueueEntry> ahead;
  std::vector<QueueEntry> running;
  std::optional<std::uint64_t> estimated_wait_seconds;
  std::string reason;
};

/// Another profile of the environment's definition.
struct Alternative {
  std::string profile;
  std::string title;
  std::uint64_t need_bytes = 0;
  bool fits_now = false;
};

/// One routed path (the devfile's and the portal's are the same record).
struct RoutePath {
  std::string path;
  bool strip_prefix = false;
  std::vector<std::string> except;
  friend bool operator==(const RoutePath&, const RoutePath&) = default;
};

/// A route that sends paths of the environment to a machine.
struct Route {
  std::string service;
  std::vector<RoutePath> paths;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> replaces;
  std::uint64_t updated_at = 0;
};

/// One part of an environment; its state is the portal's free text.
struct Part {
  std::string id;
  std::string title;
  std::string state;
  std::optional<std::string> detail;
};

/// One development environment.
struct DevEnvironment {
  std::string id;
  std::string owner;
  std::string branch;
  std::optional<std::string> repo;
  std::string definition;
  std::string profile;
  DevState state = DevState::kQueued;
  std::string host;
  std::string url;
  bool simulated = false;
  std::uint64_t need_bytes = 0;
  std::uint64_t created_at = 0;
  std::uint64_t active_at = 0;
  std::optional<std::uint64_t> idle_stop_at;
  std::optional<Progress> progress;
  std::optional<QueuePlace> queue;
  std::vector<Alternative> alternatives;
  std::vector<Route> routes;
  std::vector<Part> parts;
  std::vector<std::string> replaced;
  std::optional<std::string> error;
  std::optional<std::string> workspace;
  std::optional<std::string> placed_on;
  std::uint64_t expires_at = 0;
  bool expiring = false;
  std::optional<std::string> expiry_warning;
  bool recreating = false;
};

/// The person's environments with the queue of their host.
struct DevList {
  std::vector<DevEnvironment> environments;
  QueueView queue;
};

/// The minimal row of one of the person's environments.
struct OwnDevEnvironment {
  std::string id;
  DevState state = DevState::kQueued;
  std::string url;
  bool simulated = false;
};

/// The answer of GET /api/dev/own-environments.
struct OwnDevEnvironments {
  std::vector<OwnDevEnvironment> environments;
};

/// An application's configuration as the portal renders it for an environment.
struct RenderedConfig {
  std::string app;
  std::map<std::string, std::string, std::less<>> keys;
  bool simulated = false;
};

/// How one service of a definition can be served from a machine.
struct ReplaceableInfo {
  std::vector<RoutePath> routes;
  std::uint16_t port = 0;
  bool migrates_at_start = false;
  std::optional<std::uint16_t> site_port;
};

/// One profile of a definition.
struct ProfileInfo {
  std::string id;
  std::string title;
  std::uint64_t need_bytes = 0;
  std::vector<std::string> parts;
  std::vector<std::string> services;
};

/// One environment definition.
struct DefinitionInfo {
  std::string id;
  std::string title;
  std::string default_profile;
  std::vector<ProfileInfo> profiles;
  std::map<std::string, ReplaceableInfo> replaceable;
};

/// The answer of GET /api/dev/definitions.
struct DevDefinitions {
  std::vector<DefinitionInfo> definitions;
};

/// The body that creates or resumes an environment.
struct DevStartRequest {
  std::string branch;
  std::string definition;
  std::optional<std::string> profile;
  std::optional<std::string> repo;
};

/// The body that sets a route.
struct RouteRequest {
  std::vector<RoutePath> paths;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> replaces;
};

/// Readers for `decode_portal_json`: each records its problem on the node and gives none.
std::optional<DevEnvironment> read_dev_environment(const records::Node& node);
std::optional<DevList> read_dev_list(const records::Node& node);
std::optional<OwnDevEnvironments> read_own_environments(const records::Node& node);
std::optional<RenderedConfig> read_rendered_config(const records::Node& node);
std::optional<DevDefinitions> read_dev_definitions(const records::Node& node);
std::optional<RoutePath> read_route_path(const records::Node& node);

/// The written forms (sorted keys come from the output).
nlohmann::json route_path_json(const RoutePath& path);
nlohmann::json route_json(const Route& route);
nlohmann::json dev_environment_json(const DevEnvironment& environment);
nlohmann::json dev_list_json(const DevList& list);
nlohmann::json own_environments_json(const OwnDevEnvironments& own);
nlohmann::json dev_start_request_json(const DevStartRequest& request);
nlohmann::json route_request_json(const RouteRequest& request);

/// The label of an environment's state: the state word, or for a queued one its queue label.
std::string state_label(const DevEnvironment& environment);
/// "queued, position 3, about 3 min (reason)"; "" without a queue place.
std::string queue_place_label(const DevEnvironment& environment);

}  // namespace tavrel::lab
