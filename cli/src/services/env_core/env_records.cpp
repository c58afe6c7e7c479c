/*
 * Converts between the portal's JSON and the environment structs, and words an environment's state
 * for people. The record readers open an ObjectReader on a node, pull the keys one by one and
 * return what finish gives, handing nested lists to smaller readers through list_of. The writers
 * go the other way and map nested records with list_json. Both directions take the state words
 * from kStates. No call leaves state behind for another, so the functions can be used in any
 * order.
 */
#include "cli/src/services/env_core/env_records.hpp"

#include <utility>

#include <fmt/format.h>

namespace tavrel::lab {

namespace {

using records::Node;
using records::ObjectReader;

// Serves both directions: the readers turn a word into a DevState through this table, and
// dev_state_word turns the state back into its word. A new enumerator needs a row here, or it can
// be neither read nor written.
constexpr records::Variant<DevState> kStates[] = {
    {"queued", DevState::kQueued},   {"preparing", DevState::kPreparing}, {"ready", DevState::kReady},
    {"stopped", DevState::kStopped}, {"failed", DevState::kFailed},
};

// Lifts a reader for one item to a reader for a list, so that a list field can be passed to
// required or defaulted in the same way as a single record.
template <class Fn>
auto list_of(Fn&& read) {
  // The item reader is captured by copy, so the returned callable does not depend on the
  // parameter, which is gone once list_of returns.
  return [read](const Node& n) { return records::decode_sequence(n, read); };
}

std::optional<std::vector<std::string>> read_texts(const Node& n) {
  return records::decode<std::vector<std::string>>(n);
}

// Shows the pattern of the record readers: values go straight into plain fields with no check
// after each, and finish decides whether the filled record or none comes back. Returning the
// struct directly would skip that decision.
std::optional<Progress> read_progress(const Node& node) {
  ObjectReader r(node, "Progress");
  Progress p;
  p.percent = r.required<std::uint8_t>("percent");
  p.remaining_seconds = r.required<std::uint64_t>("remaining_seconds");
  p.step = r.required<std::string>("step");
  return r.finish(std::move(p));
}

std::optional<QueuePlace> read_queue_place(const Node& node) {
  ObjectReader r(node, "QueuePlace");
  QueuePlace q;
  q.position = r.required<std::uint64_t>("position");
  q.ahead = r.required("ahead", list_of(read_queue_entry));
  q.running = r.required("running", list_of(read_queue_entry));
  // The wait may be unknown. It then stays empty, queue_place_json writes null for it, and
  // queue_place_label leaves the estimate out.
  q.estimated_wait_seconds = r.optional<std::uint64_t>("estimated_wait_seconds");
  q.reason = r.required<std::string>("reason");
  return r.finish(std::move(q));
}

std::optional<Alternative> read_alternative(const Node& node) {
  ObjectReader r(node, "Alternative");
  Alternative a;
  a.profile = r.required<std::string>("profile");
  a.title = r.required<std::string>("title");
  a.need_bytes = r.required<std::uint64_t>("need_bytes");
  a.fits_now = r.required<bool>("fits_now");
  return r.finish(std::move(a));
}

std::optional<Route> read_route(const Node& node) {
  ObjectReader r(node, "Route");
  Route route;
  route.service = r.required<std::string>("service");
  route.paths = r.required("paths", list_of(read_route_path));
  route.address = r.required<std::string>("address");
  route.port = r.required<std::uint16_t>("port");
  // An answer without this key gives an empty list, while the paths above have to be present.
  route.replaces = r.defaulted("replaces", std::vector<std::string>{}, read_texts);
  route.updated_at = r.required<std::uint64_t>("updated_at");
  return r.finish(std::move(route));
}

std::optional<Part> read_part(const Node& node) {
  ObjectReader r(node, "Part");
  Part part;
  part.id = r.required<std::string>("id");
  part.title = r.required<std::string>("title");
  // Read as plain text and not matched against kStates, so a word that DevState does not have is
  // kept as it came.
  part.state = r.required<std::string>("state");
  part.detail = r.optional<std::string>("detail");
  return r.finish(std::move(part));
}

std::optional<OwnDevEnvironment> read_own_environment(const Node& node) {
  ObjectReader r(node, "OwnDevEnvironment");
  OwnDevEnvironment row;
  row.id = r.required<std::string>("id");
  // Goes through the table, unlike the state of a part, because the field is a DevState and
  // dev_state_word must find its word again.
  row.state = r.required("state", records::variants(kStates));
  row.url = r.required<std::string>("url");
  row.simulated = r.required<bool>("simulated");
  return r.finish(std::move(row));
}

std::optional<ReplaceableInfo> read_replaceable(const Node& node) {
  ObjectReader r(node, "ReplaceableInfo");
  ReplaceableInfo info;
  info.routes = r.required("routes", list_of(read_route_path));
  info.port = r.required<std::uint16_t>("port");
  info.migrates_at_start = r.required<bool>("migrates_at_start");
  info.site_port = r.optional<std::uint16_t>("site_port");
  return r.finish(std::move(info));
}

std::optional<ProfileInfo> read_profile(const Node& node) {
  ObjectReader r(node, "ProfileInfo");
  ProfileInfo p;
  p.id = r.required<std::string>("id");
  p.title = r.required<std::string>("title");
  p.need_bytes = r.required<std::uint64_t>("need_bytes");
  p.parts = r.required("parts", read_texts);
  p.services = r.defaulted("services", std::vector<std::string>{}, read_texts);
  return r.finish(std::move(p));
}

std::optional<DefinitionInfo> read_definition(const Node& node) {
  ObjectReader r(node, "DefinitionInfo");
  DefinitionInfo d;
  d.id = r.required<std::string>("id");
  d.title = r.required<std::string>("title");
  d.default_profile = r.required<std::string>("default_profile");
  d.profiles = r.required("profiles", list_of(read_profile));
  // This field is an object with one entry per key, not an array, so list_of does not fit; the
  // lambda gives decode_map the reader for the entries' values. Without the key the map stays
  // empty.
  d.replaceable = r.defaulted("replaceable", std::map<std::string, ReplaceableInfo>{},
                              [](const Node& n) { return records::decode_map(n, read_replaceable); });
  return r.finish(std::move(d));
}

// Starting from array() matters for an empty list: a default json value is null, and with no
// push_back it would be written as null instead of [].
nlohmann::json texts_json(const std::vector<std::string>& texts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Keeps the order of the items and, like texts_json, gives [] for an empty vector. The writer
// handles one item at a time, so the same functions serve single records and lists.
template <class T, class Fn>
nlohmann::json list_json(const std::vector<T>& items, Fn&& write) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

nlohmann::json progress_json(const Progress& p) {
  // A braced list whose elements are all pairs with a string in front becomes a JSON object, not
  // an array; the other writers rely on this too. The std::uint8_t percent is stored as a number,
  // so 40 is written as 40.
  return {{"percent", p.percent}, {"remaining_seconds", p.remaining_seconds}, {"step", p.step}};
}

// An unknown wait keeps its key here and is written as null. Both arms of that conditional are
// made json values, because a number and a null have no common type.
nlohmann::json queue_place_json(const QueuePlace& q) {
  return {{"position", q.position},
          {"ahead", list_json(q.ahead, queue_entry_json)},
          {"running", list_json(q.running, queue_entry_json)},
          {"estimated_wait_seconds",
           q.estimated_wait_seconds ? nlohmann::json(*q.estimated_wait_seconds) : nlohmann::json(nullptr)},
          {"reason", q.reason}};
}

nlohmann::json alternative_json(const Alternative& a) {
  return {{"profile", a.profile}, {"title", a.title}, {"need_bytes", a.need_bytes}, {"fits_now", a.fits_now}};
}

nlohmann::json part_json(const Part& p) {
  nlohmann::json out{{"id", p.id}, {"title", p.title}, {"state", p.state}};
  // Without a detail the key is left out altogether, and read_part turns that absence back into an
  // empty optional.
  if (p.detail) out["detail"] = *p.detail;
  return out;
}

}  // namespace

std::string_view dev_state_word(DevState state) { return records::variant_word(kStates, state); }

std::optional<RoutePath> read_route_path(const Node& node) {
  ObjectReader r(node, "RoutePath");
  RoutePath p;
  p.path = r.required<std::string>("path");
  p.strip_prefix = r.defaulted("strip_prefix", false);
  p.except = r.defaulted("except", std::vector<std::string>{}, read_texts);
  // Unlike the other records of the answer, a routed path takes no key it does not know: a
  // portal that sends one means a routing rule this program would leave out.
  r.deny_unknown();
  return r.finish(std::move(p));
}

// The choice between required, optional and defaulted sets which answers are accepted: a required
// key must be there for the environment to be read, the others may be missing. Moving a field
// between these groups changes which portal answers can still be listed.
std::optional<DevEnvironment> read_dev_environment(const Node& node) {
  ObjectReader r(node, "DevEnvironment");
  DevEnvironment e;
  e.id = r.required<std::string>("id");
  e.owner = r.required<std::string>("owner");
  e.branch = r.required<std::string>("branch");
  e.repo = r.optional<std::string>("repo");
  e.definition = r.required<std::string>("definition");
  e.profile = r.required<std::string>("profile");
  e.state = r.required("state", records::variants(kStates));
  e.host = r.required<std::string>("host");
  e.url = r.required<std::string>("url");
  e.simulated = r.required<bool>("simulated");
  e.need_bytes = r.required<std::uint64_t>("need_bytes");
  e.created_at = r.required<std::uint64_t>("created_at");
  e.active_at = r.required<std::uint64_t>("active_at");
  e.idle_stop_at = r.optional<std::uint64_t>("idle_stop_at");
  e.progress = r.optional("progress", read_progress);
  e.queue = r.optional("queue", read_queue_place);
  e.alternatives = r.defaulted("alternatives", std::vector<Alternative>{}, list_of(read_alternative));
  e.routes = r.defaulted("routes", std::vector<Route>{}, list_of(read_route));
  e.parts = r.defaulted("parts", std::vector<Part>{}, list_of(read_part));
  e.replaced = r.defaulted("replaced", std::vector<std::string>{}, read_texts);
  e.error = r.optional<std::string>("error");
  e.workspace = r.optional<std::string>("workspace");
  e.placed_on = r.optional<std::string>("placed_on");
  // Without the key the expiry is 0, which expires_in_json reports as null and env_ls_text prints
  // as "?".
  e.expires_at = r.defaulted<std::uint64_t>("expires_at", 0);
  e.expiring = r.defaulted("expiring", false);
  e.expiry_warning = r.optional<std::string>("expiry_warning");
  e.recreating = r.defaulted("recreating", false);
  return r.finish(std::move(e));
}

std::optional<DevList> read_dev_list(const Node& node) {
  // A record of the shared portal API: an array of its two values stands for the object too.
  ObjectReader r(node, "DevList", ObjectReader::Form::object_or_array);
  DevList list;
  // The list uses the same reader as a single environment, so a change to its required keys
  // affects both.
  list.environments = r.required("environments", list_of(read_dev_environment));
  list.queue = r.required("queue", read_queue_view);
  return r.finish(std::move(list));
}

std::optional<OwnDevEnvironments> read_own_environments(const Node& node) {
  ObjectReader r(node, "OwnDevEnvironments");
  OwnDevEnvironments own;
  own.environments = r.required("environments", list_of(read_own_environment));
  return r.finish(std::move(own));
}

std::optional<RenderedConfig> read_rendered_config(const Node& node) {
  ObjectReader r(node, "RenderedConfig");
  RenderedConfig config;
  config.app = r.required<std::string>("app");
  // The decoded map and the field differ in their comparator and so in type, which rules out a
  // plain assignment; the pairs are copied over instead. Both maps order strings alike, so no key
  // is lost.
  auto keys = r.required("keys", [](const Node& n) { return records::decode<std::map<std::string, std::string>>(n); });
  config.keys.insert(keys.begin(), keys.end());
  config.simulated = r.required<bool>("simulated");
  return r.finish(std::move(config));
}

std::optional<DevDefinitions> read_dev_definitions(const Node& node) {
  ObjectReader r(node, "DevDefinitions");
  DevDefinitions defs;
  defs.definitions = r.required("definitions", list_of(read_definition));
  return r.finish(std::move(defs));
}

nlohmann::json route_path_json(const RoutePath& path) {
  nlohmann::json out{{"path", path.path}};
  // A false strip_prefix and an empty except are left out, matching the defaults in
  // read_route_path: {"path": "/api"} reads back as the same record.
  if (path.strip_prefix) out["strip_prefix"] = true;
  if (!path.except.empty()) out["except"] = texts_json(path.except);
  return out;
}

nlohmann::json route_json(const Route& route) {
  return {{"service", route.service},
          {"paths", list_json(route.paths, route_path_json)},
          {"address", route.address},
          {"port", route.port},
          {"replaces", texts_json(route.replaces)},
          {"updated_at", route.updated_at}};
}

nlohmann::json dev_environment_json(const DevEnvironment& e) {
  // These keys are written whatever their value: an environment without routes carries an empty
  // array, and one without an expiry carries "expires_at": 0.
  nlohmann::json out{{"id", e.id},
                     {"owner", e.owner},
                     {"branch", e.branch},
                     {"definition", e.definition},
                     {"profile", e.profile},
                     {"state", std::string(dev_state_word(e.state))},
                     {"host", e.host},
                     {"url", e.url},
                     {"simulated", e.simulated},
                     {"need_bytes", e.need_bytes},
                     {"created_at", e.created_at},
                     {"active_at", e.active_at},
                     {"routes", list_json(e.routes, route_json)},
                     {"parts", list_json(e.parts, part_json)},
                     {"replaced", texts_json(e.replaced)},
                     {"expires_at", e.expires_at},
                     {"expiring", e.expiring}};
  // From here on a key appears just when it has something to say. Unset optionals, an empty list
  // of alternatives and a false recreating are left out, and read_dev_environment restores the
  // same values from their absence.
  if (e.repo) out["repo"] = *e.repo;
  if (e.idle_stop_at) out["idle_stop_at"] = *e.idle_stop_at;
  if (e.progress) out["progress"] = progress_json(*e.progress);
  // Depends on the queue place being there, not on the state, so the output repeats what the
  // record holds.
  if (e.queue) out["queue"] = queue_place_json(*e.queue);
  if (!e.alternatives.empty()) out["alternatives"] = list_json(e.alternatives, alternative_json);
  if (e.error) out["error"] = *e.error;
  if (e.workspace) out["workspace"] = *e.workspace;
  if (e.placed_on) out["placed_on"] = *e.placed_on;
  if (e.expiry_warning) out["expiry_warning"] = *e.expiry_warning;
  if (e.recreating) out["recreating"] = true;
  return out;
}

nlohmann::json dev_list_json(const DevList& list) {
  return {{"environments", list_json(list.environments, dev_environment_json)}, {"queue", queue_view_json(list.queue)}};
}

nlohmann::json own_environments_json(const OwnDevEnvironments& own) {
  // The lambda names nlohmann::json because no return type can be deduced from a bare braced list.
  return {{"environments", list_json(own.environments, [](const OwnDevEnvironment& row) {
             return nlohmann::json{{"id", row.id},
                                   {"state", std::string(dev_state_word(row.state))},
                                   {"url", row.url},
                                   {"simulated", row.simulated}};
           })}};
}

// An unset profile or repo is left out of the body, so the portal sees a missing key and not a
// null.
nlohmann::json dev_start_request_json(const DevStartRequest& request) {
  nlohmann::json out{{"branch", request.branch}, {"definition", request.definition}};
  if (request.profile) out["profile"] = *request.profile;
  if (request.repo) out["repo"] = *request.repo;
  return out;
}

nlohmann::json route_request_json(const RouteRequest& request) {
  return {{"paths", list_json(request.paths, route_path_json)},
          {"address", request.address},
          {"port", request.port},
          {"replaces", texts_json(request.replaces)}};
}

std::string queue_place_label(const DevEnvironment& environment) {
  // Guards the dereference below, since state_label calls this for a queued environment without
  // looking for a place first.
  if (!environment.queue) return {};
  const QueuePlace& q = *environment.queue;
  std::string wait;
  if (q.estimated_wait_seconds) {
    const std::uint64_t s = *q.estimated_wait_seconds;
    // Rounds up to whole minutes: 120 seconds give 2, 121 give 3 and 0 give 0. Adding the extra
    // minute after the division avoids the overflow that s + 59 could meet near the top of the
    // range.
    wait = fmt::format(", about {} min", s / 60 + (s % 60 != 0 ? 1 : 0));
  }
  // Position 3 with 150 seconds gives "queued, position 3, about 3 min (reason)"; without an
  // estimate `wait` is empty and the text is "queued, position 3 (reason)".
  return fmt::format("queued, position {}{} ({})", q.position, wait, q.reason);
}

std::string state_label(const DevEnvironment& environment) {
  // The state decides, not the queue place: an environment in another state that still carries a
  // place gets its plain word.
  if (environment.state == DevState::kQueued) return queue_place_label(environment);
  return std::string(dev_state_word(environment.state));
}

}  // namespace tavrel::lab
