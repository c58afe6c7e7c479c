#pragma once
// Which level governs each pinned server's version (its own exception, its site's, or its
// environment), what each level applies, and the check that a checkout's layers agree with
// fleet.yaml. Nothing here fails: every finding is a LayerProblem.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "devkit/src/fleet_versions/layers.hpp"

namespace tavrel::fleet_versions {

/// The kind of level that governs a version, in this order.
enum class OriginKind : std::uint8_t { environment, site, server };

/// A governing level: its kind and the site's name or the server's HOST (empty for environment).
struct Origin {
  OriginKind kind = OriginKind::environment;
  std::string name;
  friend bool operator==(const Origin&, const Origin&) = default;
  friend auto operator<=>(const Origin&, const Origin&) = default;
};

/// The level of one pinned (environment, application, HOST).
struct ServerLevel {
  Origin origin;
  LevelValue value;
  std::optional<std::string> reason;  ///< of a site or server exception
  std::optional<std::string> until;
  bool expired = false;  ///< `until` sorts before the day
};

/// The servers one level governs, with what fleet.yaml pins for each.
struct LevelGroup {
  LevelValue value;
  std::map<std::string, std::string> servers;  ///< HOST → pinned version
};

/// (environment, application, origin).
using GroupKey = std::tuple<std::string, std::string, Origin>;

/// What one pinned server gets.
struct ServerVersion {
  std::string version;                ///< the version it gets
  Origin origin;                      ///< where that comes from
  std::optional<std::string> site;    ///< the first site of its host file
  std::optional<std::string> reason;  ///< of its governing exception
  std::optional<std::string> until;
  bool expired = false;
  std::optional<Line> follows;        ///< the line of a latest-following level
};

/// The layers with every pinned server resolved, judged against `day`.
struct LayerModel {
  VersionLayers layers;
  std::string day;  ///< YYYY-MM-DD
  std::map<PinKey, ServerVersion> server_versions;
  std::map<GroupKey, LevelGroup> groups;
};

/// What a level gives: its text ("latest", "pinned" or a version; a pinned level with servers
/// shows the version it applies), the version it applies and the line it follows.
struct LevelResolution {
  std::string value;
  std::optional<std::string> applied;
  std::optional<Line> follows;
  friend bool operator==(const LevelResolution&, const LevelResolution&) = default;
};

/// Today's date in UTC, YYYY-MM-DD.
std::string today_date();

/// YYYY-MM-DDTHH:MM:SSZ of signed Unix seconds (before 1970 included).
std::string utc_timestamp_text(std::int64_t seconds);

/// The model of `files` judged against `day`.
LayerModel build_layer_model(const FleetFiles& files, std::string_view day);

/// `build_layer_model` against today.
LayerModel fleet_layer_model(const FleetFiles& files);

/// Every problem of the layers, sorted by path then message, duplicates dropped; empty when the
/// layers agree with fleet.yaml.
std::vector<LayerProblem> check_version_layers(const FleetFiles& files, std::string_view day);

/// `check_version_layers` against today.
std::vector<LayerProblem> check_fleet_layers(const FleetFiles& files);

/// The version a group applies: an exact value's version, else the most frequent pin, a tie
/// going to the greater version (and, between versions that order equal, the later text).
std::optional<std::string> group_applied_version(const LevelGroup& group);

/// The distinct versions the group's servers pin.
std::set<std::string> count_distinct_pins(const LevelGroup& group);

/// "HOST version" per server, in HOST order.
std::vector<std::string> list_server_pins(const std::map<std::string, std::string>& servers);

/// The resolution of a level from its value and the version it applies.
LevelResolution make_level_resolution(const LevelValue& value, const std::optional<std::string>& applied);

/// What the level (environment, application, origin) gives, whether or not it governs a server.
LevelResolution resolve_level_version(const LayerModel& model, std::string_view environment,
                                      std::string_view application, const Origin& origin);

/// The version a new server of `sites` gets in the environment: its first site's exception, else
/// what the environment applies to its servers; none for a latest or pinned level without servers.
std::optional<std::string> version_for_new_server(const LayerModel& model, std::string_view environment,
                                                  std::string_view application, const std::vector<std::string>& sites);

/// The server version rows from each pinned server's level and the groups.
std::map<PinKey, ServerVersion> build_server_versions(const std::map<PinKey, ServerLevel>& levels,
                                                      const std::map<GroupKey, LevelGroup>& groups,
                                                      const VersionLayers& layers);

// The same operations under the names the fleet commands use for them.

/// `today_date`.
inline std::string fleet_today() { return today_date(); }
/// `build_layer_model` with the checkout files and a day.
inline LayerModel resolve_fleet_versions(const FleetFiles& files, std::string_view day) {
  return build_layer_model(files, day);
}
/// `check_version_layers`.
inline std::vector<LayerProblem> check_fleet_versions(const FleetFiles& files, std::string_view day) {
  return check_version_layers(files, day);
}
/// `group_applied_version`: the version a level applies.
inline std::optional<std::string> applied_version(const LevelGroup& level) { return group_applied_version(level); }
/// `list_server_pins`.
inline std::vector<std::string> server_version_pairs(const std::map<std::string, std::string>& servers) {
  return list_server_pins(servers);
}

}  // namespace tavrel::fleet_versions
