/*
 * Works out which level decides the version of each pinned server, and whether the pins agree with
 * it. build_layer_model gives each pin one origin: the server's own exception, else the first of
 * its sites that has one, else the environment. Servers with the same environment, application and
 * origin form a group, which applies its exact version or else the version most of its servers
 * pin. The check turns disagreements within groups into problems, and the resolve functions answer
 * from the same model, also for levels that have no servers.
 */
#include "devkit/src/fleet_versions/model.hpp"

#include <algorithm>
#include <chrono>

#include "cli/src/base/text/time.hpp"
#include "devkit/src/kit/version_order.hpp"

namespace tavrel::fleet_versions {
namespace {

// The owner is a host or a site, depending on the map passed in. The result points into that map,
// so it must not outlive the layers; null means that the owner, the environment or the application
// has no entry.
const LayerException* find_exception(const std::map<std::string, ExceptionMap>& all, const std::string& owner,
                                     std::string_view env, std::string_view app) {
  const auto o = all.find(owner);
  if (o == all.end()) return nullptr;
  const auto e = o->second.find(std::string(env));
  if (e == o->second.end()) return nullptr;
  const auto a = e->second.find(std::string(app));
  return a == e->second.end() ? nullptr : &a->second;
}

// An application without an entry of its own takes the environment's default value. An environment
// the layers do not know counts as Pinned.
LevelValue environment_value(const VersionLayers& layers, std::string_view env, std::string_view app) {
  const auto e = layers.environments.find(std::string(env));
  if (e == layers.environments.end()) return Pinned{};
  const auto v = e->second.versions.find(std::string(app));
  return v == e->second.versions.end() ? e->second.default_value : v->second;
}

std::string level_name(const std::string& env, const Origin& origin) {
  switch (origin.kind) {
    case OriginKind::environment: return "the environment " + env;
    case OriginKind::site: return "the site " + origin.name;
    case OriginKind::server: return "the server " + origin.name;
  }
  // Reached only by a value outside the cases above; without the throw the function would end
  // without returning anything.
  throw std::logic_error("unknown origin kind");
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Exact and Pinned values pass, and so does latest on the stable line. An environment the layers
// do not know is treated as one that does not allow prereleases. The application is used for the
// message alone, which is why the caller can pass default for the environment's default value.
void check_prerelease_line(const VersionLayers& layers, const std::string& env, const std::string& app,
                           const LevelValue& value, const std::string& path, std::vector<LayerProblem>& problems) {
  const auto* latest = std::get_if<Latest>(&value);
  if (latest == nullptr || latest->line == Line::stable) return;
  const auto e = layers.environments.find(env);
  if (e != layers.environments.end() && e->second.allow_prerelease) return;
  problems.push_back({path, "versions." + env + "." + app + ": follows the " + std::string(line_name(latest->line)) +
                                " line, but " + env + " does not allow prereleases (allow_prerelease)"});
}

// An exception without a reason still decides versions in the model; it is only here that it
// becomes a problem.
void check_layer_exceptions(const VersionLayers& layers, const ExceptionMap& exceptions, const std::string& path,
                            std::vector<LayerProblem>& problems) {
  for (const auto& [env, apps] : exceptions) {
    for (const auto& [app, exception] : apps) {
      if (!exception.reason) problems.push_back({path, "versions." + env + "." + app + ": an exception needs a reason"});
      check_prerelease_line(layers, env, app, exception.value, path, problems);
    }
  }
}

}  // namespace

std::string utc_timestamp_text(std::int64_t seconds) { return format_signed_unix_time(seconds); }

// The date is that of UTC, not of the local time zone, so near midnight it can differ from the
// date on the machine's clock.
std::string today_date() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Rounds down before 1970 too, where plain division would round towards zero: -1500 ms gives
  // -((1500 + 999) / 1000) = -2, not -1.
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  return utc_timestamp_text(seconds).substr(0, 10);
}

// An exact value answers by itself, even if the servers pin something else. Otherwise the most
// frequent pin wins: 4.2.0 on three servers beats 4.1.3 on one. A group without servers and
// without an exact value gives nullopt.
std::optional<std::string> group_applied_version(const LevelGroup& group) {
  if (const auto* exact = std::get_if<Exact>(&group.value)) return exact->version;
  std::map<std::string, std::size_t> counts;
  for (const auto& [host, version] : group.servers) ++counts[version];
  // The const key matches the map's own entry type, so this points at the entry in counts and not
  // at a copy.
  const std::pair<const std::string, std::size_t>* best = nullptr;
  for (const auto& entry : counts) {
    // On equal counts the later entry takes over if it is not the lower version, so 3.0.0 and
    // 3.1.0 with one server each give 3.1.0. Without this the text order of the map would decide,
    // which puts 1.10.0 before 1.9.0.
    if (best == nullptr || entry.second > best->second ||
        (entry.second == best->second && kit::compare_versions(best->first, entry.first) <= 0)) {
      best = &entry;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->first;
}

// Returns the set itself, and the check takes its size. Pins are compared as text, so two
// spellings of one version count as two.
std::set<std::string> count_distinct_pins(const LevelGroup& group) {
  std::set<std::string> out;
  for (const auto& [host, version] : group.servers) out.insert(version);
  return out;
}

std::vector<std::string> list_server_pins(const std::map<std::string, std::string>& servers) {
  std::vector<std::string> out;
  for (const auto& [host, version] : servers) out.push_back(host + " " + version);
  return out;
}

// A Pinned level has no version of its own to show, so its text is the applied version when there
// is one. If applied is empty it is passed on empty, and the text then describes the value alone.
LevelResolution make_level_resolution(const LevelValue& value, const std::optional<std::string>& applied) {
  LevelResolution r;
  r.value = (std::holds_alternative<Pinned>(value) && applied) ? *applied : level_value_text(value);
  if (const auto* latest = std::get_if<Latest>(&value)) r.follows = latest->line;
  r.applied = applied;
  return r;
}

// Must run after the groups are complete, since a majority taken while servers are still being
// added could change. Each level needs a group under the same origin, or this throws.
std::map<PinKey, ServerVersion> build_server_versions(const std::map<PinKey, ServerLevel>& levels,
                                                      const std::map<GroupKey, LevelGroup>& groups,
                                                      const VersionLayers& layers) {
  std::map<PinKey, ServerVersion> rows;
  for (const auto& [key, level] : levels) {
    const auto& [env, app, host] = key;
    const auto group = groups.find(GroupKey{env, app, level.origin});
    if (group == groups.end()) throw std::logic_error("a pinned server without its level group");
    ServerVersion row;
    // A group of server origin holds just that one host, so when its exception follows latest, its
    // own pin is the version to show.
    if (level.origin.kind == OriginKind::server && std::holds_alternative<Latest>(level.value)) {
      row.version = layers.pins.at(key);
    } else {
      // This is what the level applies, which can differ from the server's own pin;
      // check_version_layers reports that difference.
      row.version = group_applied_version(group->second).value_or(std::string());
    }
    row.origin = level.origin;
    const auto sites = layers.server_sites.find(host);
    // The first listed site is shown for the server, whichever level decided its version.
    if (sites != layers.server_sites.end() && !sites->second.empty()) row.site = sites->second.front();
    row.reason = level.reason;
    row.until = level.until;
    row.expired = level.expired;
    if (const auto* latest = std::get_if<Latest>(&group->second.value)) row.follows = latest->line;
    rows.emplace(key, std::move(row));
  }
  return rows;
}

// Walks the pins, so an exception for an application that the server does not pin forms no group.
// Problems met while reading stay in model.layers.problems, where the check picks them up.
LayerModel build_layer_model(const FleetFiles& files, std::string_view day) {
  LayerModel model;
  model.layers = read_version_layers(files);
  model.day = std::string(day);
  const VersionLayers& layers = model.layers;
  std::map<PinKey, ServerLevel> levels;
  for (const auto& [key, version] : layers.pins) {
    const auto& [env, app, host] = key;
    ServerLevel level;
    const LayerException* exception = find_exception(layers.server_exceptions, host, env, app);
    if (exception != nullptr) {
      level.origin = {OriginKind::server, host};
    } else if (const auto sites = layers.server_sites.find(host); sites != layers.server_sites.end()) {
      // The sites are tried in their listed order and the first with a matching exception ends the
      // search, so that order decides when two sites both have one.
      for (const std::string& site : sites->second) {
        exception = find_exception(layers.site_exceptions, site, env, app);
        if (exception != nullptr) {
          level.origin = {OriginKind::site, site};
          break;
        }
      }
    }
    if (exception != nullptr) {
      level.value = exception->value;
      level.reason = exception->reason;
      level.until = exception->until;
      // Dates written as YYYY-MM-DD compare correctly as text. The last day still counts: until
      // 2026-03-01 is not expired on that day, but is on 2026-03-02. An expired exception goes on
      // deciding the version; only the flag changes.
      level.expired = exception->until && *exception->until < day;
    } else {
      // The origin is left as constructed and stands for the environment. version_for_new_server
      // relies on the same default to find this group.
      level.value = environment_value(layers, env, app);
    }
    // try_emplace keeps a group that an earlier server opened. Servers with the same key take
    // their value from the same place, so the first one's value fits them all.
    auto [group, created] = model.groups.try_emplace(GroupKey{env, app, level.origin}, LevelGroup{level.value, {}});
    group->second.servers.insert_or_assign(host, version);
    levels.emplace(key, std::move(level));
  }
  model.server_versions = build_server_versions(levels, model.groups, layers);
  return model;
}

LayerModel fleet_layer_model(const FleetFiles& files) { return build_layer_model(files, today_date()); }

// The day only reaches the model, where it sets the expired flags; no problem is made from them
// here.
std::vector<LayerProblem> check_version_layers(const FleetFiles& files, std::string_view day) {
  const LayerModel model = build_layer_model(files, day);
  const VersionLayers& layers = model.layers;
  std::vector<LayerProblem> problems = layers.problems;

  for (const auto& [env, level] : layers.environments) {
    // An environment without a file of its own is reported against fleet.yaml.
    const std::string path = level.path.value_or("fleet.yaml");
    check_prerelease_line(layers, env, "default", level.default_value, path, problems);
    for (const auto& [app, value] : level.versions) check_prerelease_line(layers, env, app, value, path, problems);
  }
  for (const auto& [site, exceptions] : layers.site_exceptions) {
    const std::string path = "sites/" + site + ".yaml";
    for (const auto& [env, apps] : exceptions) {
      const auto e = layers.environments.find(env);
      // A site may hold exceptions only for environments that list it among their places, and an
      // unknown environment lists none.
      const bool placed = e != layers.environments.end() &&
                          std::find(e->second.places.begin(), e->second.places.end(), site) != e->second.places.end();
      if (!placed) {
        problems.push_back({path, "versions." + env + ": " + site + " is not a place of " + env + " (environments/" +
                                      env + ".yaml places)"});
      }
    }
    check_layer_exceptions(layers, exceptions, path, problems);
  }
  for (const auto& [host, exceptions] : layers.server_exceptions) {
    const auto file = layers.server_files.find(host);
    // The migration builds a host's path by the same rule; change both together, or a problem will
    // name another file than the one that gets written.
    const std::string path = file != layers.server_files.end() ? file->second : "hosts/" + host + ".yaml";
    check_layer_exceptions(layers, exceptions, path, problems);
  }
  for (const auto& [key, group] : model.groups) {
    const auto& [env, app, origin] = key;
    const std::string level = level_name(env, origin);
    // An exact version gives each server something to be measured against, so there is one problem
    // for each pin that differs. The comparison is by text.
    if (const auto* exact = std::get_if<Exact>(&group.value)) {
      for (const auto& [host, pin] : group.servers) {
        if (pin != exact->version) {
          problems.push_back({"fleet.yaml", "hosts." + host + ".environments." + env + "." + app + ": pins " + pin +
                                                ", but " + level + " says " + exact->version});
        }
      }
    } else if (origin.kind != OriginKind::server && count_distinct_pins(group).size() > 1) {
      // Without an exact version no single server can be called wrong, so the group gets one
      // problem listing its servers, as in p1 4.2.0, p4 4.1.3. Server groups are left out because
      // they hold one host.
      const std::string how = std::holds_alternative<Latest>(group.value) ? "following the latest of"
                                                                            : "keeping the version they run under";
      problems.push_back({"fleet.yaml", app + " in " + env + ": the servers " + how + " " + level +
                                            " pin different versions (" + join(list_server_pins(group.servers), ", ") +
                                            "); a server that differs needs an exception with its reason"});
    }
  }
  std::stable_sort(problems.begin(), problems.end());
  problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
  return problems;
}

std::vector<LayerProblem> check_fleet_layers(const FleetFiles& files) {
  return check_version_layers(files, today_date());
}

// A level with pinned servers answers from its group. For one without, the value is looked up at
// that level alone, with no fallback from a server to its site or environment.
LevelResolution resolve_level_version(const LayerModel& model, std::string_view environment,
                                      std::string_view application, const Origin& origin) {
  const auto group = model.groups.find(GroupKey{std::string(environment), std::string(application), origin});
  if (group != model.groups.end()) {
    return make_level_resolution(group->second.value, group_applied_version(group->second));
  }
  const VersionLayers& layers = model.layers;
  // Stays Pinned when the named site or server has no such exception, and the result then has no
  // applied version.
  LevelValue value = Pinned{};
  switch (origin.kind) {
    case OriginKind::site:
      if (const auto* e = find_exception(layers.site_exceptions, origin.name, environment, application)) value = e->value;
      break;
    case OriginKind::server:
      if (const auto* e = find_exception(layers.server_exceptions, origin.name, environment, application)) value = e->value;
      break;
    case OriginKind::environment:
      value = environment_value(layers, environment, application);
      break;
  }
  std::optional<std::string> applied;
  if (const auto* exact = std::get_if<Exact>(&value)) {
    applied = exact->version;
  } else if (std::holds_alternative<Latest>(value) && origin.kind == OriginKind::server) {
    const auto pin = layers.pins.find(PinKey{std::string(environment), std::string(application), origin.name});
    if (pin != layers.pins.end()) applied = pin->second;
  }
  return make_level_resolution(value, applied);
}

// Takes the same path as build_layer_model without the server step: the first site with a matching
// exception, else the environment. Where three servers run 4.2.0 and a fourth has its own
// exception for 4.1.3, a new server gets 4.2.0. The result is nullopt if the level has neither an
// exact version nor a server to go by.
std::optional<std::string> version_for_new_server(const LayerModel& model, std::string_view environment,
                                                  std::string_view application, const std::vector<std::string>& sites) {
  Origin origin;
  for (const std::string& site : sites) {
    if (find_exception(model.layers.site_exceptions, site, environment, application) != nullptr) {
      origin = {OriginKind::site, site};
      break;
    }
  }
  return resolve_level_version(model, environment, application, origin).applied;
}

}  // namespace tavrel::fleet_versions
