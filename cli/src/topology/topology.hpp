#pragma once
// The lab's production replication topology, read offline from `lab/topology/sites.yaml` of a
// checkout of the lab repository: the file's records, a machine as its role and corrections make
// it, rollout waves and the simulator's plan, and the `topology` command over them. The fleet's
// offline edits of a fleet checkout use the reader, the resolution and the waves too.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel::topology {

/// One replication publication.
struct Publication {
  std::string name;
  std::string publisher;  ///< the publishing machine's id
  std::string type;       ///< "merge" or "transactional" for a valid file
  nlohmann::ordered_json further = nlohmann::ordered_json::object();  ///< other keys, file order, tags kept
};

/// The three name lists of a role or of a machine's corrections, flattened in file order.
struct Kinds {
  std::vector<std::string> subscribes;
  std::vector<std::string> local;
  std::vector<std::string> applications;
};

/// One site: its id and name.
struct Site {
  std::string id;
  std::string name;
};

/// One machine as the file writes it.
struct MachineDef {
  std::string id;
  std::string site;
  std::string role;
  Kinds extra;
  Kinds without;
  nlohmann::ordered_json lab = nlohmann::ordered_json::object();  ///< kept whole, tags kept
};

/// The whole file; every list keeps file order, repeated names included (lookups take the first).
struct Topology {
  std::vector<Publication> publications;
  std::vector<std::string> databases;
  std::vector<std::pair<std::string, Kinds>> roles;
  std::vector<Site> sites;
  std::vector<MachineDef> machines;
};

/// A machine with its role's lists merged with its corrections.
struct ResolvedMachine {
  std::string id;
  std::string site;
  std::string site_name;
  std::string role;
  std::string host;  ///< the site id upper-cased (not the lab VM's computer name)
  std::vector<std::string> publishes;
  std::vector<std::string> holds;
  nlohmann::ordered_json lab = nlohmann::ordered_json::object();
  std::vector<std::string> subscribes;
  std::vector<std::string> local;
  std::vector<std::string> applications;
  std::optional<std::string> slot;
};

/// Parses the text of a topology file; "<message>" of the YAML reader or of the shape, naming the
/// key, the unexpected type or the line and column.
std::expected<Topology, std::string> parse_topology(std::string_view text);
/// Reads and parses the file at `path`; failures are "<path>: <why>".
std::expected<Topology, std::string> read_topology(const std::filesystem::path& path);

/// A list of names and nested lists as the names it holds, depth first in file order; "data did
/// not match any variant of untagged enum Item" for an entry that is neither.
std::expected<std::vector<std::string>, std::string> flatten_items(const nlohmann::ordered_json& items);

/// The machine `id` resolved: "unknown machine <id>", "<id>: unknown role <role>" or "<id>: unknown
/// site <site>" when it cannot be.
std::expected<ResolvedMachine, std::string> resolve_machine(const Topology& topology, std::string_view id);

/// Whether `name` can be a lab VM's computer name, which the fleet also takes as the host's name
/// (its key in fleet.yaml, its file hosts/<name>.yaml, an item of a wave): 1 to 15 ASCII letters,
/// digits or "-", not all digits, neither the first nor the last a "-".
bool is_lab_host_name(std::string_view name);
/// The computer name of the machine's lab VM: "<id> has no lab VM" when its `lab` mapping has no
/// text `host`, "<id>: <host, quoted> cannot be a Windows computer name (1 to 15 letters, digits
/// or hyphens)" for one that `is_lab_host_name` refuses. Every host the program writes or lists as
/// a wave is read through it.
std::expected<std::string, std::string> lab_host(const ResolvedMachine& machine);
/// Whether `lab` marks a lab reference machine (`reference` is the boolean true, through a tag).
bool is_reference(const nlohmann::ordered_json& lab);

/// How many publication hops lie above machine `id` (0 for a machine subscribing to nothing).
std::expected<std::size_t, std::string> publication_depth(const Topology& topology, std::string_view id);
/// The lab hosts of `ids` in waves: publishers first, lab reference machines last.
std::expected<std::vector<std::vector<std::string>>, std::string> compute_waves(const Topology& topology,
                                                                                const std::vector<std::string>& ids);

/// The simulator's plan for `ids` bound in plan order to `slots`, as an ordered JSON value.
std::expected<nlohmann::ordered_json, CommandError> build_plan(const Topology& topology,
                                                               const std::vector<std::string>& ids,
                                                               const std::vector<std::string>& slots);

/// Prints the plan of `ids` as the run's result: the JSON value as data, and as human text the
/// same plan indented by two spaces per level in the plan's own key order.
Outcome plan_topology(Output& out, const Topology& topology, const std::vector<std::string>& ids,
                      const std::vector<std::string>& slots);

/// The fleet checkout's `hosts/<host>.yaml` text of machine `id`.
std::expected<std::string, std::string> render_fleet_host(const Topology& topology, std::string_view id);

/// The problems `topology check` finds, in the order it finds them.
std::vector<std::string> check_topology(const Topology& topology);

/// The first `lab/topology/sites.yaml` file in `start` or above; "no lab/topology/sites.yaml here or
/// above <start>" (exit 2, next "run it in the Tavrel repository").
std::expected<std::filesystem::path, CommandError> find_topology_file(const std::filesystem::path& start);

/// Adds `check`, `machines`, `plan`, `lab-ip`, `lab-host`, `fleet-host` and `waves`.
void add_topology_grammar(grammar::Command& topology);
/// The `topology` command: finds the file (that failure goes back to the common handling), then
/// runs the subcommand and prints its own failure; returns the exit code.
Outcome run_topology_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::topology
