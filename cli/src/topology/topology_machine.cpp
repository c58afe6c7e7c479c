// A machine as its role and corrections make it, the publication depth behind the rollout waves,
// and the waves themselves.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/topology/topology.hpp"
#include "cli/src/topology/topology_index.hpp"

namespace tavrel::topology {

using Json = nlohmann::ordered_json;

namespace {

// The merged list of one kind: the role's names then the extra ones, each once, without the
// names the machine leaves out.
std::vector<std::string> machine_kind_list(const std::vector<std::string>& role,
                                           const std::vector<std::string>& extra,
                                           const std::vector<std::string>& without) {
  // `without` wins over both sources: a name in `extra` is dropped too. Machine B in the tests has
  // role [p_a], extra [p_b2, x] and without [p_b2, x], which gives [p_a].
  const std::unordered_set<std::string> dropped(without.begin(), without.end());
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const auto* list : {&role, &extra}) {
    for (const auto& name : *list) {
      if (!seen.insert(name).second) continue;
      if (!dropped.contains(name)) out.push_back(name);
    }
  }
  return out;
}

}  // namespace

std::string upper_site_id(std::string_view text) { return unicode_upper(text); }

// Takes the first machine, role and site that match, in file order, so a repeated id never reaches
// its later entry. The three lookups fail in that order, and only the first failure is reported.
// Subscribed names are not checked here; the walks over publishers do that.
std::expected<ResolvedMachine, std::string> resolve_machine(const Topology& topology, std::string_view id) {
  auto machine = std::find_if(topology.machines.begin(), topology.machines.end(),
                              [&](const MachineDef& m) { return m.id == id; });
  if (machine == topology.machines.end()) return std::unexpected("unknown machine " + std::string(id));
  auto role = std::find_if(topology.roles.begin(), topology.roles.end(),
                           [&](const auto& r) { return r.first == machine->role; });
  if (role == topology.roles.end()) return std::unexpected(std::string(id) + ": unknown role " + machine->role);
  auto site = std::find_if(topology.sites.begin(), topology.sites.end(),
                           [&](const Site& s) { return s.id == machine->site; });
  if (site == topology.sites.end()) return std::unexpected(std::string(id) + ": unknown site " + machine->site);

  ResolvedMachine out;
  out.id = std::string(id);
  // What a machine publishes is stated by the publications alone, so the list follows their order
  // in the file and neither the role nor the corrections can change it.
  for (const auto& publication : topology.publications) {
    if (publication.publisher == id) out.publishes.push_back(publication.name);
  }
  out.local = machine_kind_list(role->second.local, machine->extra.local, machine->without.local);
  // Published databases come before local ones, and a name that is both is held once. Machine A in
  // the tests publishes p_a and has cfg as local, so it holds [p_a, cfg].
  std::unordered_set<std::string> held;
  for (const auto* list : {&out.publishes, &out.local}) {
    for (const auto& name : *list) {
      if (held.insert(name).second) out.holds.push_back(name);
    }
  }
  out.site = machine->site;
  out.site_name = site->name;
  out.role = machine->role;
  // This host comes from the site id and is a different thing from the lab VM's name, which stays
  // in `lab` and is read by `lab_host`.
  out.host = upper_site_id(machine->site);
  out.lab = machine->lab;
  out.subscribes =
      machine_kind_list(role->second.subscribes, machine->extra.subscribes, machine->without.subscribes);
  out.applications =
      machine_kind_list(role->second.applications, machine->extra.applications, machine->without.applications);
  return out;
}

std::optional<std::string> lab_text(const Json& lab, std::string_view key) {
  if (!lab.is_object()) return std::nullopt;
  auto it = lab.find(key);
  if (it == lab.end()) return std::nullopt;
  const Json* value = &*it;
  // A tagged value is wrapped, so the wrapper is opened before the type test: `host: !h LAB-C`
  // reads as LAB-C, while `host: 7` is a number and gives none.
  if (auto tagged = records::yaml_tagged(*value)) value = &tagged->value;
  if (!value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The empty test comes first because front() and back() need a character. size() counts bytes,
// which equals characters for a name that passes, since only ASCII is let through below. A name of
// digits alone is refused: "123" fails, "LAB-1" and "1-2" pass.
bool is_lab_host_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-' || name.back() == '-') return false;
  const bool letters = std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
  return letters && !std::all_of(name.begin(), name.end(), is_ascii_digit);
}

// An absent host and a host that is no text give the same message, because `lab_text` returns none
// for both; a text off the grammar is quoted in a message of its own.
std::expected<std::string, std::string> lab_host(const ResolvedMachine& machine) {
  auto host = lab_text(machine.lab, "host");
  if (!host) return std::unexpected(machine.id + " has no lab VM");
  if (!is_lab_host_name(*host))
    return std::unexpected(machine.id + ": " + tavrel::quoted(*host) +
                           " cannot be a Windows computer name (1 to 15 letters, digits or hyphens)");
  return std::move(*host);
}

// Only a boolean true counts, tagged or not. A missing key, a text such as "true" or a lab that is
// no mapping means an ordinary machine.
bool is_reference(const Json& lab) {
  if (!lab.is_object()) return false;
  auto it = lab.find("reference");
  if (it == lab.end()) return false;
  const Json* value = &*it;
  if (auto tagged = records::yaml_tagged(*value)) value = &tagged->value;
  return value->is_boolean() && value->get<bool>();
}

TopologyIndex::TopologyIndex(const Topology& topology) : topology_(topology) {
  for (std::size_t i = 0; i < topology.publications.size(); ++i) {
    // try_emplace leaves an existing entry alone, so the lowest position wins for a repeated name.
    first_publication_.try_emplace(topology.publications[i].name, i);
  }
}

const Publication* TopologyIndex::publication(const std::string& name) const {
  auto it = first_publication_.find(name);
  return it == first_publication_.end() ? nullptr : &topology_.publications[it->second];
}

// The returned pointer stays good while the index lives: an unordered_map does not move its
// elements when it grows, and nothing here erases them. The walks rely on this, holding one
// machine while resolving others. A failure is not stored.
std::expected<const ResolvedMachine*, std::string> TopologyIndex::machine(const std::string& id) {
  if (auto it = resolved_.find(id); it != resolved_.end()) return &it->second;
  auto resolved = resolve_machine(topology_, id);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return &resolved_.emplace(id, std::move(*resolved)).first->second;
}

// Depth is 0 for a machine without subscriptions and otherwise one more than its deepest
// publisher: in the tests A is 0, B is 1 and C is 2.
std::expected<std::size_t, std::string> TopologyIndex::depth(const std::string& start) {
  if (auto it = depths_.find(start); it != depths_.end()) return it->second;
  // Depth first with an explicit stack, so that a long chain of publishers cannot exhaust the
  // call stack; every depth found is kept, so that shared publishers are measured once.
  struct Frame {
    std::string id;
    std::vector<std::string> publishers;
    std::size_t next = 0;
    std::size_t deepest = 0;
    bool any = false;
  };
  std::vector<Frame> stack;
  std::unordered_set<std::string> on_path;
  // Enters `id`: the cycle check, the resolution and the publishers, in that order.
  auto enter = [&](const std::string& id) -> std::expected<void, std::string> {
    // `on_path` holds only machines still being measured. A publisher shared by two subscribers
    // has left it by the second visit and is found in `depths_`, so only a true loop is reported.
    if (on_path.contains(id)) return std::unexpected("publication cycle through " + id);
    const ResolvedMachine* machine = TAVREL_TRY(this->machine(id));
    Frame frame{id, {}, 0, 0, false};
    std::unordered_set<std::string> seen;
    for (const auto& name : machine->subscribes) {
      const Publication* found = publication(name);
      if (!found) return std::unexpected(id + " subscribes to " + name + ", which nobody publishes");
      // Several subscriptions to one publisher add it once, in the order first met.
      if (seen.insert(found->publisher).second) frame.publishers.push_back(found->publisher);
    }
    on_path.insert(id);
    stack.push_back(std::move(frame));
    return {};
  };
  if (auto entered = enter(start); !entered) return std::unexpected(std::move(entered.error()));
  std::size_t result = 0;
  while (!stack.empty()) {
    Frame& top = stack.back();
    // `enter` may grow the stack and leave `top` dangling, so `next` is advanced before the call,
    // and the loop fetches `top` afresh after it.
    if (top.next < top.publishers.size()) {
      const std::string publisher = top.publishers[top.next++];
      if (auto known = depths_.find(publisher); known != depths_.end()) {
        top.deepest = std::max(top.deepest, known->second);
        top.any = true;
        continue;
      }
      if (auto entered = enter(publisher); !entered) return std::unexpected(std::move(entered.error()));
      continue;
    }
    // Reached once the publishers are all measured. For C, whose only publisher B has depth 1,
    // this gives 2.
    const std::size_t depth = top.any || !top.publishers.empty() ? top.deepest + 1 : 0;
    on_path.erase(top.id);
    depths_[top.id] = depth;
    stack.pop_back();
    // The start lies at the bottom of the stack and leaves it last, so the final value of `result`
    // is the start's depth.
    result = depth;
    if (!stack.empty()) {
      stack.back().deepest = std::max(stack.back().deepest, depth);
      stack.back().any = true;
    }
  }
  return result;
}

std::expected<std::size_t, std::string> publication_depth(const Topology& topology, std::string_view id) {
  TopologyIndex index(topology);
  return index.depth(std::string(id));
}

// Hosts within a wave keep the order of `ids`, and the first failure ends the whole computation.
// Depth counts publishers outside `ids` as well, but only depths that occur make a wave: C alone,
// at depth 2, gives one wave and no empty ones.
std::expected<std::vector<std::vector<std::string>>, std::string> compute_waves(const Topology& topology,
                                                                                const std::vector<std::string>& ids) {
  TopologyIndex index(topology);
  std::vector<std::pair<std::size_t, std::vector<std::string>>> groups;  // by depth, ascending
  std::vector<std::string> reference;
  for (const auto& id : ids) {
    const ResolvedMachine* machine = TAVREL_TRY(index.machine(id));
    // A wave is written as a flow sequence of host names: a name off their grammar ("LAB-A,
    // LAB-B", a quoted one) would read there as other hosts.
    const std::string host = TAVREL_TRY(lab_host(*machine));
    // The depth of a reference machine is not measured, since it goes into the last wave whatever
    // it subscribes to.
    if (is_reference(machine->lab)) {
      reference.push_back(host);
      continue;
    }
    const std::size_t depth = TAVREL_TRY(index.depth(id));
    // Finds the first group not shallower than `depth`, where a new group keeps the list
    // ascending. Depths arriving as 2, 0, 1 grow it as [2], [0, 2], [0, 1, 2].
    auto at = std::lower_bound(groups.begin(), groups.end(), depth,
                               [](const auto& group, std::size_t d) { return group.first < d; });
    if (at == groups.end() || at->first != depth) at = groups.insert(at, {depth, {}});
    at->second.push_back(host);
  }
  std::vector<std::vector<std::string>> waves;
  for (auto& [depth, hosts] : groups) waves.push_back(std::move(hosts));
  if (!reference.empty()) waves.push_back(std::move(reference));
  return waves;
}

}  // namespace tavrel::topology
