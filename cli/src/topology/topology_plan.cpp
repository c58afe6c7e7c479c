// The simulator's plan: the asked machines in rebuild order (every asked publisher before its
// subscribers), each bound to one lab SQL instance, with the publications between them.

#include <algorithm>
#include <unordered_set>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/topology/topology.hpp"
#include "cli/src/topology/topology_index.hpp"

namespace tavrel::topology {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kYamlNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kYamlSeqTag = "tag:yaml.org,2002:seq";
constexpr std::string_view kYamlMapTag = "tag:yaml.org,2002:map";

// The separator goes in only once there is text before it: A and B with a space give "A B", and no
// words give an empty text.
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : std::string(separator)) + word;
  return out;
}

CommandError plan_error(std::string message) { return new_command_error(exit_code::kUnexpected, std::move(message)); }

// Places `start` and, before it, every asked publisher it depends on, depth first in the order of
// its subscriptions; without recursion, so that a long chain cannot exhaust the call stack.
std::expected<void, std::string> order_plan_machines(TopologyIndex& index, const std::string& start,
                                                     const std::unordered_set<std::string>& asked,
                                                     std::unordered_set<std::string>& placed,
                                                     std::vector<std::string>& order) {
  struct Frame {
    std::string id;
    // Borrowed from the index, whose resolved machines stay in place while further ones are added.
    const ResolvedMachine* machine;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::unordered_set<std::string> on_path;
  auto enter = [&](const std::string& id) -> std::expected<void, std::string> {
    // A placed machine is finished and adds no frame. When `start` itself was placed by an earlier
    // call, the stack stays empty and the loop below does not run.
    if (placed.contains(id)) return {};
    // With X and Y both asked and subscribing to each other, the walk enters X, then Y, then meets
    // X still on the path.
    if (on_path.contains(id)) return std::unexpected("publication cycle through " + id);
    const ResolvedMachine* machine = TAVREL_TRY(index.machine(id));
    on_path.insert(id);
    stack.push_back(Frame{id, machine, 0});
    return {};
  };
  if (auto entered = enter(start); !entered) return entered;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.machine->subscribes.size()) {
      // `name` lives in the resolved machine and `publication` in the topology, so both survive a
      // growing stack. `top` may not, and is not used again after `enter`.
      const std::string& name = top.machine->subscribes[top.next++];
      const Publication* publication = index.publication(name);
      if (!publication) return std::unexpected(top.id + " subscribes to " + name + ", which nobody publishes");
      // A publisher that was not asked for is passed over together with everything behind it. If C
      // depends on A only through B, asking for C and A without B leaves them in the caller's
      // order.
      if (asked.contains(publication->publisher)) {
        if (auto entered = enter(publication->publisher); !entered) return entered;
      }
      continue;
    }
    // A machine is placed only when its subscriptions are used up, which puts its asked publishers
    // ahead of it in `order`.
    on_path.erase(top.id);
    placed.insert(top.id);
    order.push_back(top.id);
    stack.pop_back();
  }
  return {};
}

}  // namespace

// Works down through nested values, opening tags at each level, so `!x kept` becomes "kept". A
// failure anywhere inside refuses the whole value.
std::expected<Json, std::string> plain_json(const Json& value) {
  if (auto tagged = records::yaml_tagged(value)) return plain_json(tagged->value);
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(TAVREL_TRY(plain_json(item)));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Appending to the underlying sequence of an ordered object keeps the source order and skips
    // the search by key that operator[] would make for each entry.
    auto& entries = out.get_ref<Json::object_t&>();
    for (const auto& [key, item] : value.items()) {
      auto tagged_key = records::yaml_tagged_key(key);
      // A number or a boolean names its key by its text; a null, a sequence or a mapping names none.
      if (tagged_key && (tagged_key->tag == kYamlNullTag || tagged_key->tag == kYamlSeqTag || tagged_key->tag == kYamlMapTag))
        return std::unexpected(std::string("key must be a string"));
      entries.emplace_back(tagged_key ? std::string(tagged_key->value) : key, TAVREL_TRY(plain_json(item)));
    }
    return out;
  }
  return value;
}

// The checks run in a fixed order, unknown ids, then repeats, then too few slots, and the first
// that fails gives the message. X, A, X with X unknown is therefore reported as unknown, not as
// listed twice. Spare slots are left unused.
std::expected<Json, CommandError> build_plan(const Topology& topology, const std::vector<std::string>& ids,
                                             const std::vector<std::string>& slots) {
  // Collected in full so that one message names them all; an unknown id given twice appears twice.
  std::vector<std::string> unknown;
  for (const auto& id : ids) {
    if (std::none_of(topology.machines.begin(), topology.machines.end(),
                     [&](const MachineDef& m) { return m.id == id; })) {
      unknown.push_back(id);
    }
  }
  if (!unknown.empty()) {
    return std::unexpected(plan_error("unknown machines: " + joined(unknown, " ") + " (tavrel topology machines)"));
  }
  const std::unordered_set<std::string> asked(ids.begin(), ids.end());
  if (asked.size() != ids.size()) return std::unexpected(plan_error("a machine is listed twice"));
  if (ids.size() > slots.size()) {
    return std::unexpected(plan_error(std::to_string(ids.size()) + " machines but only " +
                                      std::to_string(slots.size()) + " lab SQL instances (" + joined(slots, " ") +
                                      ")"));
  }

  TopologyIndex index(topology);
  // Shared by all the walks, so a machine reached early as someone's publisher is not placed again
  // when its own turn comes.
  std::unordered_set<std::string> placed;
  std::vector<std::string> order;
  for (const auto& id : ids) {
    if (auto done = order_plan_machines(index, id, asked, placed, order); !done) {
      return std::unexpected(plan_error(done.error()));
    }
  }

  Json machines = Json::array();
  Json outside = Json::array();
  // Runs parallel to `order`: entry i belongs to the machine order[i], and the publications below
  // find their subscribers through it.
  std::vector<std::vector<std::string>> subscribed(order.size());  // the planned subscriptions' names
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto resolved = index.machine(order[i]);
    if (!resolved) return std::unexpected(plan_error(resolved.error()));
    const ResolvedMachine& m = **resolved;
    Json subscriptions = Json::array();
    for (const auto& name : m.subscribes) {
      const Publication* publication = index.publication(name);
      if (!publication) {
        return std::unexpected(plan_error(m.id + " subscribes to " + name + ", which nobody publishes"));
      }
      // A subscription goes to exactly one side: into the machine's own list when the publisher is
      // in the plan, otherwise into `outside` with the machine's id.
      if (asked.contains(publication->publisher)) {
        subscriptions.push_back(Json{{"db", name}, {"publisher", publication->publisher}, {"type", publication->type}});
        subscribed[i].push_back(name);
      } else {
        outside.push_back(Json{{"machine", m.id}, {"db", name}, {"publisher", publication->publisher}});
      }
    }
    auto lab = plain_json(m.lab);
    if (!lab) return std::unexpected(plan_error(lab.error()));
    // `publishes` starts empty and is filled with the publications below, while `holds` names all
    // the machine's databases at once. The slot follows the rebuild position, not the caller's:
    // asking for C, B with slots PUB, DIST gives B the slot PUB.
    machines.push_back(Json{{"id", m.id},
                            {"site", m.site},
                            {"site_name", m.site_name},
                            {"role", m.role},
                            {"host", m.host},
                            {"publishes", Json::array()},
                            {"holds", m.holds},
                            {"lab", std::move(*lab)},
                            {"subscribes", std::move(subscriptions)},
                            {"local", m.local},
                            {"applications", m.applications},
                            {"slot", slots[i]}});
  }

  Json publications = Json::array();
  for (const auto& publication : topology.publications) {
    if (!asked.contains(publication.publisher)) continue;
    Json subscribers = Json::array();
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (std::find(subscribed[i].begin(), subscribed[i].end(), publication.name) != subscribed[i].end()) {
        subscribers.push_back(order[i]);
      }
    }
    // A publication nobody in the plan subscribes to is left out here and from its publisher's
    // `publishes`. It still appears in the catalog.
    if (subscribers.empty()) continue;
    Json entry = Json{{"db", publication.name}, {"publisher", publication.publisher}, {"type", publication.type}};
    // Fields are appended so that they print in this order: db, publisher, type, the further
    // fields as the file has them, then subscribers.
    auto& fields = entry.get_ref<Json::object_t&>();
    auto further = plain_json(publication.further);
    if (!further) return std::unexpected(plan_error(further.error()));
    for (const auto& [key, value] : further->items()) fields.emplace_back(key, value);
    fields.emplace_back("subscribers", std::move(subscribers));
    for (auto& machine : machines) {
      if (machine["id"] == publication.publisher) machine["publishes"].push_back(publication.name);
    }
    publications.push_back(std::move(entry));
  }

  // The catalog covers the whole topology whatever was asked, so a further key that cannot be a
  // JSON key refuses even a plan with no machines.
  Json catalog = Json::object();
  auto& catalog_entries = catalog.get_ref<Json::object_t&>();
  for (const auto& publication : topology.publications) {
    Json entry = Json{{"publisher", publication.publisher}, {"type", publication.type}};
    auto& fields = entry.get_ref<Json::object_t&>();
    auto further = plain_json(publication.further);
    if (!further) return std::unexpected(plan_error(further.error()));
    for (const auto& [key, value] : further->items()) fields.emplace_back(key, value);
    catalog_entries.emplace_back(publication.name, std::move(entry));
  }
  Json site_hosts = Json::array();
  for (const auto& site : topology.sites) {
    // Looks at the machine entries as written, repeats included. In the tests north has the core
    // machine A, while süd has only the edge machine C and is listed as SÜD.
    const bool has_core = std::any_of(topology.machines.begin(), topology.machines.end(),
                                      [&](const MachineDef& m) { return m.site == site.id && m.role == "core"; });
    if (!has_core) site_hosts.push_back(upper_site_id(site.id));
  }
  return Json{{"machines", std::move(machines)},
              {"publications", std::move(publications)},
              {"outside", std::move(outside)},
              {"catalog", std::move(catalog)},
              {"site_hosts", std::move(site_hosts)}};
}

}  // namespace tavrel::topology
